// safename.cpp - plain file name check (see safename.h for why and where).
#include "safename.h"

namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c; }

// True when the first `len` characters of `text` equal `word` (upper case),
// ignoring ASCII case.
bool same_word(const char *text, unsigned len, const char *word) {
    unsigned i = 0;
    for (; i < len; ++i) {
        if (word[i] == '\0' || upper(text[i]) != word[i]) return false;
    }
    return word[i] == '\0';
}

// Win32 maps these names to devices in every directory, whatever follows
// the first dot, and ignores spaces before that dot ("con .txt" is CON too).
// CONIN$ and CONOUT$ open the console's input and output; newer systems
// read them as the others, so they are refused in the same forms.
bool is_device_name(const char *name) {
    unsigned len = 0;
    while (name[len] != '\0' && name[len] != '.') ++len;
    while (len > 0 && name[len - 1] == ' ') --len;

    static const char *const plain[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char *word : plain) {
        if (same_word(name, len, word)) return true;
    }
    // COM1-COM9 and LPT1-LPT9, and the same with the superscript digits
    // ¹ ² ³ (U+00B9, U+00B2, U+00B3), which Windows also reads as port
    // numbers. COM0 and LPT0 are ordinary names.
    const unsigned char *number = (const unsigned char *)name + 3;
    bool digit = len == 4 && number[0] >= '1' && number[0] <= '9';
    bool superscript = len == 5 && number[0] == 0xC2 &&
                       (number[1] == 0xB9 || number[1] == 0xB2 || number[1] == 0xB3);
    return (digit || superscript) && (same_word(name, 3, "COM") || same_word(name, 3, "LPT"));
}

// Characters no Win32 file name may hold: control characters (which would
// also hide the real name in the message), ':' (a drive or a stream), and
// the wildcard and redirection characters the system reserves; and C1
// control characters when the name was UTF-8 to begin with (safename.h).
bool is_reserved(uint32_t c, NameSource source) {
    if (c < 0x20) return true;
    if (c >= 0x80 && c <= 0x9F) return source == NAME_AS_UTF8;
    for (const char *r = ":*?\"<>|"; *r; ++r) {
        if (c == (uint32_t)*r) return true;
    }
    return false;
}

} // namespace

unsigned Utf8Sequence(const char *text, uint32_t *code) {
    const unsigned char *p = (const unsigned char *)text;
    unsigned length;
    uint32_t value, least;
    if (p[0] < 0x80) {
        *code = p[0];
        return p[0] != 0 ? 1 : 0;
    } else if (p[0] >= 0xC2 && p[0] <= 0xDF) {
        length = 2, value = p[0] & 0x1F, least = 0x80;
    } else if ((p[0] & 0xF0) == 0xE0) {
        length = 3, value = p[0] & 0x0F, least = 0x800;
    } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
        length = 4, value = p[0] & 0x07, least = 0x10000;
    } else {
        return 0; // a continuation byte, C0 or C1 (always overlong), F5-FF
    }
    for (unsigned i = 1; i < length; ++i) {
        // A terminator is not a continuation byte: the loop stops on it.
        if ((p[i] & 0xC0) != 0x80) return 0;
        value = value << 6 | (p[i] & 0x3F);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *code = value;
    return length;
}

unsigned CheckPlainFileName(const char *name, NameSource source) {
    if (!name || name[0] == '\0') return NAME_ERROR_INVALID_NAME;

    // Separators first: a name that is a path is refused as a path whatever
    // else is wrong with it. The bytes of '\\' and '/' never occur inside
    // another UTF-8 character, so the bytes can be scanned as they stand.
    // Look-alikes (U+FF0F FULLWIDTH SOLIDUS, U+2215 DIVISION SLASH) are
    // ordinary characters to the wide calls and pass.
    for (const char *p = name; *p; ++p) {
        if (*p == '\\' || *p == '/') return NAME_ERROR_PATH_NOT_FOUND;
    }
    if ((name[0] == '.' && name[1] == '\0') ||
        (name[0] == '.' && name[1] == '.' && name[2] == '\0'))
        return NAME_ERROR_INVALID_NAME;
    for (const char *p = name; *p;) {
        uint32_t c;
        unsigned length = Utf8Sequence(p, &c);
        if (length == 0 || is_reserved(c, source)) return NAME_ERROR_INVALID_NAME;
        p += length;
    }
    if (is_device_name(name)) return NAME_ERROR_INVALID_NAME;
    // Win32 drops a name's trailing dots and spaces: "setup.exe." and
    // "setup.exe " would create setup.exe, another name than the one read.
    const char *last = name;
    while (last[1]) ++last;
    if (*last == '.' || *last == ' ') return NAME_ERROR_INVALID_NAME;
    return 0;
}
