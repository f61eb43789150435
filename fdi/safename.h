// safename.h - which names read from a cabinet may be joined to a
// directory: the stored file names the stub creates in its work directory,
// and the next-cabinet names the library opens beside a cabinet; and how
// their UTF-8 is read.
//
// A cabinet is untrusted input. Its names are joined to a directory, so a
// name that is not one plain file name could reach outside it
// ("..\\..\\x", "C:\\x", "\\\\server\\share\\x"), open a device instead
// of a file ("CON", "lpt1.txt"), or reach an alternate data stream
// ("a:b"), or be created under another name than the one read (Win32 drops
// trailing dots and spaces: "setup.exe." is setup.exe). The check runs
// before anything touches the disk. pellor-pack and pellor-extract apply
// the same rule, so what they list is what the stub creates.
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

// Where a name's characters come from. C1 control characters (U+0080 to
// U+009F) are refused only in names that were UTF-8 to begin with: a name
// flagged as UTF-8 in the cabinet, a next-cabinet name, a file name on
// Linux. No code page is involved there, so such a character can only be a
// control character put there on purpose (U+009B starts a terminal
// escape). A stored name without the flag is in the code page of the
// system that made it and reaches the check decoded through the ANSI code
// page of the one that reads it. Its bytes 0x80-0x9F are letters and
// punctuation in the OEM code pages (cp437 and cp850: "M\x81ller" is
// Mueller with u-umlaut) and in most ANSI ones, and Windows decodes the
// bytes an ANSI code page leaves undefined (in cp1252: 81, 8D, 8F, 90, 9D)
// as the C1 controls of the same value. Refusing those would refuse names
// written in an OEM code page that extract today, under the names Windows
// gives them; so decoded names keep them, and a tool printing such a name
// escapes it.
enum NameSource : unsigned {
    NAME_AS_UTF8 = 0,        // UTF-8 as stored or given
    NAME_FROM_CODE_PAGE = 1, // decoded from a code page (unflagged stored names)
};

// 0 when `name`, UTF-8, is a plain file name the stub may create, otherwise
// the error code to report. Bytes that are not well-formed UTF-8 are an
// invalid name.
unsigned CheckPlainFileName(const char *name, NameSource source = NAME_AS_UTF8);

// The length (1 to 4) of the well-formed UTF-8 sequence `text` starts with,
// and in *code the character it encodes; 0 when there is none: the
// terminator, a stray continuation byte, a sequence cut short, an overlong
// form (which could smuggle in a NUL or a separator), a surrogate or a value
// beyond U+10FFFF. Never reads past a terminator.
unsigned Utf8Sequence(const char *text, uint32_t *code);

#endif
