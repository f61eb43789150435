// safename.h - which names read from a cabinet may be joined to a
// directory: the stored file names the stub creates in its work directory,
// and the next-cabinet names the library opens beside a cabinet.
//
// A cabinet is untrusted input. Its names are joined to a directory, so a
// name that is not one plain file name could reach outside it
// ("..\\..\\x", "C:\\x", "\\\\server\\share\\x"), open a device instead
// of a file ("CON", "lpt1.txt"), or reach an alternate data stream
// ("a:b"). The check runs before anything touches the disk.
//
// Part of the cabinet library, and like it portable and freestanding (no
// windows.h, no C library): the stub, pellor-extract and the host tests
// use it from here.
#ifndef PELLOR_SAFENAME_H
#define PELLOR_SAFENAME_H

// Windows error codes the refusal is reported with, so a refused name reads
// like any other failure to create the file.
enum : unsigned {
    NAME_ERROR_PATH_NOT_FOUND = 3,  // ERROR_PATH_NOT_FOUND: holds a path separator
    NAME_ERROR_INVALID_NAME = 123,  // ERROR_INVALID_NAME: anything else refused
};

// 0 when `name` is a plain file name the stub may create, otherwise the
// error code to report.
unsigned CheckPlainFileName(const char *name);

#endif
