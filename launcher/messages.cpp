// messages.cpp - the stub's only way to stop: one message box, status 0.
#include "pellor.h"

namespace {

[[noreturn]] void show_and_exit(const char *text) {
    // The formatter keeps a message within MESSAGE_BUFFER units and
    // well-formed, so it always converts.
    WCHAR wide[MESSAGE_BUFFER];
    ToWide(text, wide, MESSAGE_BUFFER);
    MessageBoxW(NULL, wide, L"Pellor", 0);
    ExitProcess(0);
}

} // namespace

void FatalMessage(const char *format, ...) {
    char text[UTF8_BYTES(MESSAGE_BUFFER)];
    va_list args;
    va_start(args, format);
    FormatTextV(text, MESSAGE_BUFFER, format, args);
    va_end(args);
    show_and_exit(text);
}

void InternalError(const char *where, int value) {
    // Read first: formatting must not get the chance to change it.
    unsigned code = (unsigned)GetLastError();
    char text[UTF8_BYTES(MESSAGE_BUFFER)];
    FormatText(text, MESSAGE_BUFFER, "Internal Error for %s %d(%x)", where, value, code);
    show_and_exit(text);
}
