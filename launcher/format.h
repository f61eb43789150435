// format.h - the stub's own bounded text formatter.
//
// wsprintf writes up to 1024 characters whatever the buffer, and the stub's
// texts must fit buffers of 256 or 260 UTF-16 units, so every message and
// path goes through this formatter instead. It knows only what the stub's
// texts use: %s, %d, %x and %%. It never writes past its buffer, always
// terminates the text, and says whether the whole text fitted, so path
// builders can refuse a path that would have been cut.
//
// Texts are UTF-8; limits are counted as the wide system calls count them,
// in UTF-16 units, so a text that fits here fits the call it is made for.
// A character is written whole or not at all: a cut never splits a UTF-8
// sequence or a surrogate pair. Bytes of a %s argument that are not
// well-formed UTF-8 are written as U+FFFD, one per byte, so the result is
// always well-formed and converts to exactly the units counted.
//
// Portable (no windows.h): the host unit tests compile it too.
#ifndef PELLOR_FORMAT_H
#define PELLOR_FORMAT_H

#include <stdarg.h>
#include <stddef.h>

// The bytes a UTF-8 buffer needs for a text of `units` UTF-16 units,
// terminator included: a unit takes at most three bytes (characters of the
// Basic Multilingual Plane take one to three bytes and one unit, the others
// four bytes and two units).
#define UTF8_BYTES(units) (3 * (units))

// `out` holds UTF8_BYTES(units) bytes; the text takes at most units - 1
// UTF-16 units plus the terminator. %s takes a const char * (NULL prints
// "(null)"), %d an int, %x an unsigned int printed in lower-case hex; pass
// DWORD values cast to unsigned. Returns true when the whole text fitted,
// false when it was cut (the cut text is still written and terminated when
// units > 0).
bool FormatTextV(char *out, size_t units, const char *format, va_list args);
bool FormatText(char *out, size_t units, const char *format, ...);

#endif
