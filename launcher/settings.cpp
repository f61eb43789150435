// settings.cpp - reading a package's settings (settings.h).
#include "settings.h"

#include "safename.h"

namespace {

uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

// The UTF-16 name as UTF-8 into `out` (room for 3 bytes a unit and the
// terminator); false for a lone surrogate.
bool name_as_utf8(const uint8_t *name, uint32_t units, char *out) {
    for (uint32_t i = 0; i < units; ++i) {
        uint32_t c = le16(name + 2 * i);
        if (c >= 0xdc00 && c < 0xe000) return false;
        if (c >= 0xd800 && c < 0xdc00) {
            uint32_t low = i + 1 < units ? le16(name + 2 * (i + 1)) : 0;
            if (low < 0xdc00 || low >= 0xe000) return false;
            c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
            ++i;
        }
        if (c < 0x80) {
            *out++ = (char)c;
        } else if (c < 0x800) {
            *out++ = (char)(0xc0 | c >> 6);
            *out++ = (char)(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            *out++ = (char)(0xe0 | c >> 12);
            *out++ = (char)(0x80 | (c >> 6 & 0x3f));
            *out++ = (char)(0x80 | (c & 0x3f));
        } else {
            *out++ = (char)(0xf0 | c >> 18);
            *out++ = (char)(0x80 | (c >> 12 & 0x3f));
            *out++ = (char)(0x80 | (c >> 6 & 0x3f));
            *out++ = (char)(0x80 | (c & 0x3f));
        }
    }
    *out = 0;
    return true;
}

// Whether the name ends in `suffix` (lower-case ASCII), in any case.
bool ends_with(const uint8_t *name, uint32_t units, const char *suffix, uint32_t length) {
    if (units < length) return false;
    const uint8_t *tail = name + 2 * (units - length);
    for (uint32_t i = 0; i < length; ++i) {
        uint16_t c = le16(tail + 2 * i);
        if (c >= 'A' && c <= 'Z') c = (uint16_t)(c + 32);
        if (c != (uint8_t)suffix[i]) return false;
    }
    return true;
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
    if (program) {
        char utf8[3 * SETTINGS_MAX_PROGRAM + 1];
        msi = ends_with(name, program, ".msi", 4);
        if (!name_as_utf8(name, program, utf8) || CheckPlainFileName(utf8) != 0 ||
            !(msi || ends_with(name, program, ".exe", 4)))
            return false;
    }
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
