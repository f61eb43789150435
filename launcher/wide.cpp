// wide.cpp - between the stub's UTF-8 texts and the wide system calls.
//
// The ANSI calls read and write names through the ANSI code page, which
// cannot hold most characters: a package path, a temporary directory or a
// stored name outside it would turn into question marks. So every call
// that takes or gives a name is a wide one, and the texts cross over here.
#include "pellor.h"

bool ToWide(const char *text, WCHAR *out, int units) {
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, out, units) != 0;
}

void FromWide(const WCHAR *text, char *out, int units) {
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out, UTF8_BYTES(units), NULL, NULL);
}
