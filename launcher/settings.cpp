// settings.cpp - reading a package's settings (settings.h).
#include "settings.h"

#include "safename.h"

namespace {

// Assembles the value from two bytes, low byte first, so the result is the same whatever the
// host's byte order.
uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

// Whether the program's name passes the stub's name rule (safename.h),
// which reads UTF-8, and ends in ".exe" or ".msi" (any case). A NUL or a
// lone surrogate fails.
bool plain_program(const uint8_t *name, uint32_t units, bool *msi) {
    // Each UTF-16 unit gives at most three UTF-8 bytes, and a surrogate pair gives four from two
    // units, so 3 × 255 bytes plus the terminator hold the longest name taken.
    char utf8[3 * SETTINGS_MAX_PROGRAM + 1], *to = utf8;
    for (uint32_t i = 0; i < units; ++i) {
        uint32_t c = le16(name + 2 * i);
        // Unsigned wrap-around makes this true only for 0xd800–0xdfff; a low surrogate first, or a
        // high one not followed by a low one, fails. Example: d83d de00 gives 0x10000 + (0x3d <<
        // 10) + 0x200 = 0x1f600.
        if (c - 0xd800 < 0x800) {
            uint32_t low = i + 1 < units ? le16(name + 2 * i + 2) : 0;
            if (c >= 0xdc00 || low - 0xdc00 >= 0x400) return false;
            c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
            ++i;
        }
        if (c == 0) return false;
        // Lead byte, then continuation bytes from the top six bits down.
        int more = c < 0x80 ? 0 : c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
        *to++ = (char)(more ? 0xff << (7 - more) | c >> (6 * more) : c);
        while (more--) *to++ = (char)(0x80 | (c >> (6 * more) & 0x3f));
    }
    *to = 0;
    // Every unit yields at least one byte, so four units guarantee the four bytes read back
    // through to[-4].
    if (units < 4 || CheckPlainFileName(utf8) != 0) return false;
    char tail[4];
    // OR-ing 0x20 folds ASCII capitals to lower case and leaves '.' as it is; a byte of a
    // multi-byte character stays at 0x80 or above and never matches.
    for (int i = 0; i < 4; ++i) tail[i] = (char)(to[i - 4] | 0x20);
    *msi = tail[0] == '.' && tail[1] == 'm' && tail[2] == 's' && tail[3] == 'i';
    return *msi || (tail[0] == '.' && tail[1] == 'e' && tail[2] == 'x' && tail[3] == 'e');
}

} // namespace

void DefaultSettings(RunSettings *out) {
    out->flags = 0;
    out->msi = false;
    out->program = nullptr;
    out->program_units = 0;
    out->arguments = nullptr;
    out->argument_units = 0;
}

bool ReadSettings(const uint8_t *data, uint32_t size, RunSettings *out) {
    // Defaults come first, so *out is the default on every false return below.
    DefaultSettings(out);
    if (size < SETTINGS_HEADER_BYTES || data[0] != 'P' || data[1] != 'S' || data[2] != 'E' || data[3] != 'T')
        return false;
    uint16_t flags = le16(data + 4);
    uint32_t program = le16(data + 6), arguments = le16(data + 8);
    // The size must match exactly. Example: an 11-unit program and 5 argument units need 12 + 2 ×
    // 16 = 44 bytes.
    if ((flags & ~SETTINGS_KNOWN_FLAGS) || le16(data + 10) != 0 || program > SETTINGS_MAX_PROGRAM ||
        arguments > SETTINGS_MAX_ARGUMENTS || size != SETTINGS_HEADER_BYTES + 2 * (program + arguments))
        return false;
    const uint8_t *name = data + SETTINGS_HEADER_BYTES, *args = name + 2 * program;
    // The arguments go into a NUL-terminated command line, so an embedded NUL would cut it short.
    for (uint32_t i = 0; i < arguments; ++i)
        if (le16(args + 2 * i) == 0) return false;
    bool msi = false;
    // A length of 0 means setup.exe, so the name rule is skipped.
    if (program && !plain_program(name, program, &msi)) return false;
    out->flags = flags;
    out->msi = msi;
    // Both pointers point into `data`, so they hold only as long as those bytes do.
    out->program = program ? name : nullptr;
    out->program_units = program;
    out->arguments = args;
    out->argument_units = arguments;
    return true;
}

// Example: `"C:\a b\x.exe"  /q` returns "/q". An unclosed quote runs to the NUL and returns the
// empty tail.
const uint16_t *ArgumentsOf(const uint16_t *line) {
    if (*line == '"') {
        ++line;
        while (*line && *line != '"') ++line;
        if (*line) ++line;
    } else {
        while (*line && *line != ' ' && *line != '\t') ++line;
    }
    while (*line == ' ' || *line == '\t') ++line;
    return line;
}

bool MessageBoxesSeen(uint16_t flags, bool station_known, uint32_t station_flags, uint32_t session,
                      uint32_t os_major) {
    // This is the window station's visible flag, spelled out because this header has no windows.h.
    const uint32_t WSF_VISIBLE = 1;
    if (flags & SETTING_NO_MESSAGE_BOXES) return false;
    if (!station_known || !(station_flags & WSF_VISIBLE)) return false;
    // Before Vista the interactive user may sit in session 0, so only Vista and later exclude it.
    return !(session == 0 && os_major >= 6);
}
