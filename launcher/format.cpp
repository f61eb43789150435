// format.cpp - bounded %s/%d/%x formatting (see format.h for why).
#include "format.h"
#include "safename.h"

namespace {

struct sink {
    char *out;
    size_t units;  // the limit, terminator included
    size_t used;   // UTF-16 units written so far, excluding the terminator
    size_t len;    // bytes written so far, excluding the terminator
    bool cut;
};

// Appends one character, `length` bytes of UTF-8 that take `units` UTF-16
// units, if it fits with one unit left for the terminator. After the first
// character that does not fit nothing more is written, so a shorter one
// further on cannot make a cut text look whole.
void put_char(sink &s, const char *bytes, unsigned length, unsigned units) {
    if (s.cut || s.used + units >= s.units) {
        s.cut = true;
        return;
    }
    for (unsigned i = 0; i < length; ++i) s.out[s.len++] = bytes[i];
    s.used += units;
}

void put(sink &s, char c) { put_char(s, &c, 1, 1); }

void put_text(sink &s, const char *text) {
    if (!text) text = "(null)";
    while (*text) {
        uint32_t code;
        unsigned length = Utf8Sequence(text, &code);
        if (length == 0) {
            put_char(s, "\xEF\xBF\xBD", 3, 1); // U+FFFD for the stray byte
            ++text;
        } else {
            put_char(s, text, length, code >= 0x10000 ? 2 : 1);
            text += length;
        }
    }
}

void put_number(sink &s, unsigned value, unsigned base) {
    // 32 bits need at most 10 decimal or 8 hex digits.
    char digits[10];
    unsigned n = 0;
    do {
        unsigned d = value % base;
        digits[n++] = (char)(d < 10 ? '0' + d : 'a' + (d - 10));
        value /= base;
    } while (value != 0);
    while (n > 0) put(s, digits[--n]);
}

} // namespace

bool FormatTextV(char *out, size_t units, const char *format, va_list args) {
    sink s = {out, units, 0, 0, false};
    if (units == 0) return false;
    for (const char *p = format; *p; ++p) {
        if (*p != '%') {
            put(s, *p);
            continue;
        }
        switch (p[1]) {
        case 's':
            put_text(s, va_arg(args, const char *));
            ++p;
            break;
        case 'd': {
            int v = va_arg(args, int);
            // Negate in unsigned arithmetic so INT_MIN prints too.
            unsigned magnitude = (unsigned)v;
            if (v < 0) {
                put(s, '-');
                magnitude = 0u - magnitude;
            }
            put_number(s, magnitude, 10);
            ++p;
            break;
        }
        case 'x':
            put_number(s, va_arg(args, unsigned), 16);
            ++p;
            break;
        case '%':
            put(s, '%');
            ++p;
            break;
        default:
            // Unknown conversion or a trailing '%': print it as it stands
            // rather than guess at an argument.
            put(s, '%');
            break;
        }
    }
    out[s.len] = '\0';
    return !s.cut;
}

bool FormatText(char *out, size_t units, const char *format, ...) {
    va_list args;
    va_start(args, format);
    bool fitted = FormatTextV(out, units, format, args);
    va_end(args);
    return fitted;
}
