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
bool is_device_name(const char *name) {
    unsigned len = 0;
    while (name[len] != '\0' && name[len] != '.') ++len;
    while (len > 0 && name[len - 1] == ' ') --len;

    static const char *const plain[] = {"CON", "PRN", "AUX", "NUL"};
    for (const char *word : plain) {
        if (same_word(name, len, word)) return true;
    }
    // COM1-COM9 and LPT1-LPT9 (COM0 and LPT0 are ordinary names).
    if (len == 4 && name[3] >= '1' && name[3] <= '9' &&
        (same_word(name, 3, "COM") || same_word(name, 3, "LPT")))
        return true;
    return false;
}

} // namespace

unsigned CheckPlainFileName(const char *name) {
    if (!name || name[0] == '\0') return NAME_ERROR_INVALID_NAME;

    // Separators first: a name that is a path is refused as a path whatever
    // else is wrong with it.
    for (const char *p = name; *p; ++p) {
        if (*p == '\\' || *p == '/') return NAME_ERROR_PATH_NOT_FOUND;
    }
    if ((name[0] == '.' && name[1] == '\0') ||
        (name[0] == '.' && name[1] == '.' && name[2] == '\0'))
        return NAME_ERROR_INVALID_NAME;
    for (const char *p = name; *p; ++p) {
        unsigned char c = (unsigned char)*p;
        // ':' names a drive or a stream; control characters are not valid
        // in Win32 names and would only hide the real name in the message.
        if (c == ':' || c < 0x20) return NAME_ERROR_INVALID_NAME;
    }
    if (is_device_name(name)) return NAME_ERROR_INVALID_NAME;
    return 0;
}
