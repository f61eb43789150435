// safename.h - which names read from a cabinet may be joined to a
// directory: the stored file names the stub creates in its work directory,
// and the next-cabinet names the library opens beside a cabinet; and how
// their UTF-8 is read.
//
// A cabinet is untrusted input. Its names are joined to a directory, so a
// name that is not one plain file name could reach outside it
// ("..\\..\\x", "C:\\x", "\\\\server\\share\\x"), open a device instead
// of a file ("CON", "lpt1.txt"), or reach an alternate data stream
// ("a:b"). The check runs before anything touches the disk.
//
// Names are checked as UTF-8, the form every text takes inside the stub: a
// name stored in the ANSI code page is decoded before it gets here, so the
// check sees the characters Windows will see, not bytes that merely look
// like them.
//
// Part of the cabinet library, and like it portable and freestanding (no
// windows.h, no C library): the stub, pellor-extract and the host tests
// use it from here.
#ifndef PELLOR_SAFENAME_H
#define PELLOR_SAFENAME_H

#include <stdint.h>

// Windows error codes the refusal is reported with, so a refused name reads
// like any other failure to create the file.
enum : unsigned {
    NAME_ERROR_PATH_NOT_FOUND = 3,  // ERROR_PATH_NOT_FOUND: holds a path separator
    NAME_ERROR_INVALID_NAME = 123,  // ERROR_INVALID_NAME: anything else refused
};

// 0 when `name`, UTF-8, is a plain file name the stub may create, otherwise
// the error code to report. Bytes that are not well-formed UTF-8 are an
// invalid name.
unsigned CheckPlainFileName(const char *name);

// The length (1 to 4) of the well-formed UTF-8 sequence `text` starts with,
// and in *code the character it encodes; 0 when there is none: the
// terminator, a stray continuation byte, a sequence cut short, an overlong
// form (which could smuggle in a NUL or a separator), a surrogate or a value
// beyond U+10FFFF. Never reads past a terminator.
unsigned Utf8Sequence(const char *text, uint32_t *code);

#endif
