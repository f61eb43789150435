// settings.cpp - reading a package's settings (settings.h).
#include "settings.h"

namespace {

uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

// Whether the program's name is one plain file name ending in ".exe" or
// ".msi" (any case): no path, drive, stream or wildcard, no control
// character, not starting with a dot. pellor-pack holds names to the whole
// name rule (safename.h); this is what the stub checks again, cheaply.
bool plain_program(const uint8_t *name, uint32_t units, bool *msi) {
    if (units < 5 || le16(name) == '.') return false;
    for (uint32_t i = 0; i < units; ++i) {
        uint16_t c = le16(name + 2 * i);
        if (c < 0x20 || c == 0x7f) return false;
        for (const char *bad = "\\/:*?\"<>|"; *bad; ++bad)
            if (c == (uint8_t)*bad) return false;
    }
    char tail[4];
    for (uint32_t i = 0; i < 4; ++i) {
        uint16_t c = le16(name + 2 * (units - 4 + i));
        tail[i] = (char)(c >= 'A' && c <= 'Z' ? c + 32 : c > 0x7f ? 0 : c);
    }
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
    DefaultSettings(out);
    if (size < SETTINGS_HEADER_BYTES || data[0] != 'P' || data[1] != 'S' || data[2] != 'E' || data[3] != 'T')
        return false;
    uint16_t flags = le16(data + 4);
    uint32_t program = le16(data + 6), arguments = le16(data + 8);
    if ((flags & ~SETTINGS_KNOWN_FLAGS) || le16(data + 10) != 0 || program > SETTINGS_MAX_PROGRAM ||
        arguments > SETTINGS_MAX_ARGUMENTS || size != SETTINGS_HEADER_BYTES + 2 * (program + arguments))
        return false;
    const uint8_t *name = data + SETTINGS_HEADER_BYTES, *args = name + 2 * program;
    for (uint32_t i = 0; i < arguments; ++i)
        if (le16(args + 2 * i) == 0) return false;
    bool msi = false;
    if (program && !plain_program(name, program, &msi)) return false;
    out->flags = flags;
    out->msi = msi;
    out->program = program ? name : nullptr;
    out->program_units = program;
    out->arguments = args;
    out->argument_units = arguments;
    return true;
}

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
    const uint32_t WSF_VISIBLE = 1;
    if (flags & SETTING_NO_MESSAGE_BOXES) return false;
    if (!station_known || !(station_flags & WSF_VISIBLE)) return false;
    return !(session == 0 && os_major >= 6);
}
