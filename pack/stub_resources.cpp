// stub_resources.cpp - the package's icon, version information and
// manifest, and the rebuild of the stub's resource section (see
// stub_resources.h).
#include "stub_resources.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <functional>
#include <tuple>

#include "cab_format.h"
#include "pack.h"
#include "safename.h"
#include "settings.h"
#include "sfxsize.h"

namespace stubres {

// apply replaces the settings by this type together with SETTINGS_RESOURCE_NAME, and keeps other
// RT_RCDATA resources.
static_assert(type_rcdata == SETTINGS_RESOURCE_TYPE, "the settings are an RT_RCDATA resource");

namespace {

// Little-endian fields, as in the cabinet format (cab_format.h).
using cabfmt::load_le16;
using cabfmt::load_le32;
using cabfmt::put_le16;
using cabfmt::put_le32;
using cabfmt::store_le16;
using cabfmt::store_le32;

// PNG stores its numbers big-endian; callers check that the four bytes lie inside b.
uint32_t be32(const bytes &b, uint64_t at) {
    return (uint32_t)b[at] << 24 | (uint32_t)b[at + 1] << 16 | (uint32_t)b[at + 2] << 8 | b[at + 3];
}

// a must be nonzero. For example, align_up(13, 8) = 16 and align_up(16, 8) = 16.
uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

using pack::to_utf16;

// In an icon directory a width or height byte of 0 stands for 256.
std::string size_text(uint8_t width, uint8_t height) {
    return std::to_string(width ? width : 256) + "x" + std::to_string(height ? height : 256);
}

} // namespace

// ------------------------------------------------------------------ tree

bool build_tree(std::vector<pe::resource> resources, uint32_t rva, bytes &out, std::string &error) {
    // resources is a copy, sorted by type, name and language. The runs that split finds, the
    // directory order and the data entries' order all rely on this sort.
    out.clear();
    auto key = [](const pe::resource &r) { return std::make_tuple(r.type, r.id, r.language); };
    std::sort(resources.begin(), resources.end(),
              [&](const pe::resource &a, const pe::resource &b) { return key(a) < key(b); });
    const size_t n = resources.size();
    for (size_t i = 0; i < n; i++) {
        const pe::resource &r = resources[i];
        // The high bit of an entry's name marks a name string; every
        // resource here is numbered.
        if ((r.type | r.id | r.language) & 0x80000000u) {
            error = "a resource with a name instead of a number (type " + std::to_string(r.type) +
                    "): only numbered resources can be rebuilt";
            return false;
        }
        // Once sorted, a duplicate key lies next to its twin, so comparing neighbours finds any.
        if (i > 0 && key(resources[i - 1]) == key(r)) {
            error = "two resources of type " + std::to_string(r.type) + ", name " + std::to_string(r.id) +
                    " and language " + std::to_string(r.language);
            return false;
        }
    }

    // The level's number of resource i: type, name or language.
    auto field = [&](size_t i, int level) {
        // Level 0 is the type, level 1 the name, level 2 the language.
        return level == 0 ? resources[i].type : level == 1 ? resources[i].id : resources[i].language;
    };
    // The runs of [begin, end) that share the level's number.
    auto split = [&](size_t begin, size_t end, int level) {
        // For example, types 3, 3, 14 over [0, 3) give the runs [0, 2) and [2, 3).
        std::vector<std::pair<size_t, size_t>> parts;
        for (size_t i = begin; i < end;) {
            size_t j = i + 1;
            while (j < end && field(j, level) == field(i, level)) j++;
            parts.push_back({i, j});
            i = j;
        }
        return parts;
    };
    // A directory is 16 bytes and 8 a child; the children's directories
    // follow their parent's, each subtree whole before the next.
    std::function<uint64_t(size_t, size_t, int)> tree_size = [&](size_t begin, size_t end, int level) {
        // For example, two icons (type 3, names 1 and 2) and one group (type 14), each in one
        // language: root 32, type 3's names 32, two language directories 24 each, type 14's names
        // 24 and its language directory 24, for 160 bytes in all.
        auto parts = split(begin, end, level);
        uint64_t size = 16 + 8 * (uint64_t)parts.size();
        if (level < 2)
            for (const auto &p : parts) size += tree_size(p.first, p.second, level + 1);
        return size;
    };
    // The 16-byte data entries follow the directories, one per resource in sorted order, and the
    // data comes after them.
    const uint64_t entries = tree_size(0, n, 0);
    std::vector<uint64_t> data_at(n);
    // Each resource's data starts on 8 bytes, and end includes the padding after the last one.
    // With the 160 bytes above and three resources, data starts at 208; 5 bytes of data end at
    // 213, so the next data starts at 216.
    uint64_t end = entries + 16 * (uint64_t)n;
    for (size_t i = 0; i < n; i++) {
        data_at[i] = end;
        end = align_up(end + resources[i].data.size(), 8);
    }
    // The arithmetic is 64-bit, so the sum cannot wrap before it is compared.
    if ((uint64_t)rva + end > 0x7fffffffu) {
        error = "the resources would take " + std::to_string(end) + " bytes, more than an image holds";
        return false;
    }
    // The buffer is zero-filled, so characteristics, time stamps, versions, the named-entry count,
    // the code page fields and all padding stay 0.
    out.assign(end, 0);

    // write_dir lays directories out depth-first, in the order tree_size counted them, so every
    // directory lands below entries.
    uint64_t next_dir = 0;
    std::function<void(size_t, size_t, int)> write_dir = [&](size_t begin, size_t end_, int level) {
        auto parts = split(begin, end_, level);
        uint64_t at = next_dir;
        next_dir += 16 + 8 * (uint64_t)parts.size();
        // Offset 12, the named-entry count, stays 0.
        store_le16(&out[at + 14], (uint32_t)parts.size()); // numbered entries; no named ones
        for (size_t k = 0; k < parts.size(); k++) {
            store_le32(&out[at + 16 + 8 * k], field(parts[k].first, level));
            if (level < 2) {
                // next_dir has already moved past this directory, so it is exactly where the child
                // written next begins; the high bit marks a subdirectory.
                store_le32(&out[at + 20 + 8 * k], 0x80000000u | (uint32_t)next_dir);
                write_dir(parts[k].first, parts[k].second, level + 1);
            } else {
                // Keys are unique, so each language run holds one resource, and parts[k].first is
                // its index: its data entry lies at entries + 16 times that index.
                store_le32(&out[at + 20 + 8 * k], (uint32_t)(entries + 16 * parts[k].first));
            }
        }
    };
    write_dir(0, n, 0);
    for (size_t i = 0; i < n; i++) {
        const bytes &d = resources[i].data;
        // A data entry holds the data's RVA (the tree's rva plus the offset), then its size; the
        // code page and reserved field stay 0.
        store_le32(&out[entries + 16 * i], rva + (uint32_t)data_at[i]);
        store_le32(&out[entries + 16 * i + 4], (uint32_t)d.size());
        std::copy(d.begin(), d.end(), out.begin() + (std::ptrdiff_t)data_at[i]);
    }
    return true;
}

// ----------------------------------------------------------------- icons

bool parse_ico(const bytes &f, std::vector<icon_image> &images, std::string &error) {
    images.clear();
    // The header is reserved 0, then type 1 for an icon or 2 for a cursor, then the image count; a
    // cursor gets a message of its own.
    if (f.size() < 6 || load_le16(&f[0]) != 0 || (load_le16(&f[2]) != 1 && load_le16(&f[2]) != 2)) {
        error = "not an icon file (.ico): it does not start with an icon header";
        return false;
    }
    if (load_le16(&f[2]) == 2) {
        error = "a cursor file, not an icon (.ico)";
        return false;
    }
    const uint32_t count = load_le16(&f[4]);
    if (count == 0) {
        error = "an icon file with no images";
        return false;
    }
    // The 16-byte entries follow the 6-byte header; three images end the directory at 54.
    const uint64_t directory_end = 6 + 16ull * count;
    if (directory_end > f.size()) {
        error = "its directory of " + std::to_string(count) + " images runs past the end of the file";
        return false;
    }
    for (uint32_t i = 0; i < count; i++) {
        const uint64_t e = 6 + 16ull * i;
        icon_image img;
        img.width = f[e];
        img.height = f[e + 1];
        img.colours = f[e + 2];
        const uint32_t size = load_le32(&f[e + 8]), offset = load_le32(&f[e + 12]);
        const uint32_t width = img.width ? img.width : 256, height = img.height ? img.height : 256;
        const std::string which = "image " + std::to_string(i + 1) + " (" + size_text(img.width, img.height) + ")";
        // The data must be nonzero in size, must start after the directory and must end within the
        // file; the 64-bit sum keeps a large offset from wrapping.
        if (size == 0 || offset < directory_end || (uint64_t)offset + size > f.size()) {
            error = which + " lies outside the file's image data (" + std::to_string(size) + " bytes at " +
                    std::to_string(offset) + ")";
            return false;
        }
        img.data.assign(f.begin() + offset, f.begin() + offset + size);
        const bytes &d = img.data;
        static const uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
        if (d.size() >= 8 && memcmp(d.data(), png_signature, 8) == 0) {
            // The first chunk of a PNG is IHDR: width, height (big-endian),
            // bit depth, colour type.
            if (d.size() < 8 + 8 + 13 || be32(d, 8) != 13 || memcmp(&d[12], "IHDR", 4) != 0) {
                error = which + " is a PNG without its header chunk";
                return false;
            }
            const uint32_t w = be32(d, 16), h = be32(d, 20);
            if (w != width || h != height) {
                error = which + " is a " + std::to_string(w) + "x" + std::to_string(h) +
                        " PNG; the directory says otherwise";
                return false;
            }
            // Samples per pixel for colour types 0 (grey), 2 (RGB), 3 (palette), 4 (grey and
            // alpha) and 6 (RGBA); 1 and 5 are no PNG type. For example, 8-bit RGBA gives
            // bit_count 32.
            static const uint8_t channels[7] = {1, 0, 3, 1, 2, 0, 4}; // by colour type
            const uint8_t depth = d[24], type = d[25];
            if (type > 6 || channels[type] == 0 || depth == 0) {
                error = which + " is a PNG of an unknown colour type";
                return false;
            }
            img.planes = 1;
            img.bit_count = (uint16_t)(depth * channels[type]);
        } else if (d.size() >= 40 && load_le32(&d[0]) == 40) {
            // BITMAPINFOHEADER; the height counts the colour image and the
            // mask, one above the other.
            const int32_t w = (int32_t)load_le32(&d[4]), h2 = (int32_t)load_le32(&d[8]);
            const uint16_t planes = load_le16(&d[12]), bits = load_le16(&d[14]);
            const uint32_t compression = load_le32(&d[16]), used = load_le32(&d[32]);
            // For example, a 32x32 image must have biWidth 32 and biHeight 64.
            if (w != (int32_t)width || h2 != 2 * (int32_t)height) {
                error = which + " holds a " + std::to_string(w) + "x" + std::to_string(h2 / 2) +
                        " bitmap; the directory says otherwise";
                return false;
            }
            // A colour table follows the header: every colour of 1 to 8
            // bits, or the ones used (an optional table at 16 bits and more).
            if (planes != 1 || compression != 0 ||
                (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) ||
                used > (bits <= 8 ? 1u << bits : 256u)) {
                error = which + " is a bitmap of a kind icons do not use (" + std::to_string(bits) +
                        " bits, compression " + std::to_string(compression) + ")";
                return false;
            }
            // The palette size follows the used count when given; otherwise it is 2^bits entries
            // up to 8 bits, and none above. A 4-bit image with used 0 gets 64 bytes.
            const uint64_t palette = 4ull * (used ? used : bits <= 8 ? 1u << bits : 0);
            // Rows are padded to 32 bits. For a 32x32 4-bit image the colour row is 16 bytes and
            // the mask row 4, so it needs 40 + 64 + 20 * 32 = 744 bytes.
            const uint64_t colour_row = ((uint64_t)width * bits + 31) / 32 * 4, mask_row = ((uint64_t)width + 31) / 32 * 4;
            const uint64_t needed = 40 + palette + (colour_row + mask_row) * height;
            if (d.size() < needed) {
                error = which + " is " + std::to_string(d.size()) + " bytes; its bitmap and mask need " +
                        std::to_string(needed);
                return false;
            }
            img.planes = 1;
            img.bit_count = bits;
        } else {
            error = which + " is neither a bitmap nor a PNG";
            return false;
        }
        images.push_back(std::move(img));
    }
    return true;
}

// The icons get ids first_id upward and are appended before their group. For example, three images
// give a group of 6 + 3 * 14 = 48 bytes.
void icon_resources(const std::vector<icon_image> &images, uint32_t group_id, uint32_t first_id,
                    std::vector<pe::resource> &out) {
    // The group: reserved, type 1 (icons), count; then 14 bytes an image,
    // its directory entry with the resource's name in place of the offset.
    pe::resource group;
    group.type = type_group_icon;
    group.id = group_id;
    group.language = language_en_us;
    put_le16(group.data, 0);
    put_le16(group.data, 1);
    put_le16(group.data, (uint32_t)images.size());
    for (size_t i = 0; i < images.size(); i++) {
        const icon_image &img = images[i];
        pe::resource icon;
        icon.type = type_icon;
        icon.id = first_id + (uint32_t)i;
        icon.language = language_en_us;
        icon.data = img.data;
        out.push_back(icon);
        group.data.push_back(img.width);
        group.data.push_back(img.height);
        group.data.push_back(img.colours);
        // A reserved byte.
        group.data.push_back(0);
        put_le16(group.data, img.planes);
        put_le16(group.data, img.bit_count);
        put_le32(group.data, (uint32_t)img.data.size());
        // The entry ends with the icon resource's id, written as 16 bits.
        put_le16(group.data, icon.id);
    }
    out.push_back(group);
}

// --------------------------------------------------------------- version

const char *const version_keys[7] = {"CompanyName",      "FileDescription", "FileVersion",   "LegalCopyright",
                                     "OriginalFilename", "ProductName",     "ProductVersion"};

namespace {

// Four dotted decimal numbers from 0 to 65535, nothing else.
bool parse_version(const std::string &text, uint16_t parts[4]) {
    size_t at = 0;
    for (int k = 0; k < 4; k++) {
        if (k > 0) {
            if (at >= text.size() || text[at] != '.') return false;
            at++;
        }
        uint32_t v = 0;
        size_t digits = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 6) {
            v = v * 10 + (uint32_t)(text[at++] - '0');
            digits++;
        }
        if (digits == 0 || v > 0xffff) return false;
        parts[k] = (uint16_t)v;
    }
    return at == text.size();
}

std::string version_text(const uint16_t parts[4]) {
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]) + "." +
           std::to_string(parts[3]);
}

// Returns the key's position in version_keys, and 7 for a key not among them, which is what the
// strings are sorted by.
size_t key_index(const std::string &key) {
    for (size_t i = 0; i < 7; i++)
        if (key == version_keys[i]) return i;
    return 7;
}

} // namespace

bool add_version_value(version_info &info, const std::string &key_value, std::string &error) {
    // The first '=' splits, so a value may itself hold '='.
    size_t eq = key_value.find('=');
    if (eq == std::string::npos) {
        error = "--version-info \"" + key_value + "\": give KEY=VALUE, such as ProductName=\"My App\"";
        return false;
    }
    std::string key = key_value.substr(0, eq), value = key_value.substr(eq + 1);
    size_t index = 7;
    for (size_t i = 0; i < 7; i++)
        if (strcasecmp(key.c_str(), version_keys[i]) == 0) index = i;
    if (index == 7) {
        error = "--version-info: unknown key \"" + key + "\"; the keys are";
        for (size_t i = 0; i < 7; i++) error += std::string(i ? ", " : " ") + version_keys[i];
        return false;
    }
    // The key is matched without case, then stored in its canonical spelling, so "productname=X"
    // is kept as ProductName and a repeat is caught in any spelling.
    key = version_keys[index];
    for (const auto &s : info.strings) {
        if (s.first == key) {
            error = "--version-info: " + key + " is given twice; give it once";
            return false;
        }
    }
    std::u16string wide;
    if (value.empty()) {
        error = "--version-info: " + key + " is empty; give it a value or leave it out";
        return false;
    }
    if (!to_utf16(value, wide)) {
        error = "--version-info: the value of " + key + " is not valid UTF-8";
        return false;
    }
    // The two version keys also fill the fixed block's numbers, and their text is stored as
    // version_text writes it.
    if (key == "FileVersion" || key == "ProductVersion") {
        uint16_t parts[4];
        if (!parse_version(value, parts)) {
            error = "--version-info: " + key + " \"" + value +
                    "\" is not four numbers from 0 to 65535 separated by dots, such as 2.1.0.37";
            return false;
        }
        bool file = key == "FileVersion";
        std::copy(parts, parts + 4, file ? info.file_version : info.product_version);
        (file ? info.has_file_version : info.has_product_version) = true;
        value = version_text(parts);
    }
    // Sorting after each addition keeps the strings in version_keys order, whatever the command
    // line order. Keys are unique, so the order is fully determined.
    info.strings.push_back({key, value});
    std::sort(info.strings.begin(), info.strings.end(),
              [](const std::pair<std::string, std::string> &a, const std::pair<std::string, std::string> &b) {
                  return key_index(a.first) < key_index(b.first);
              });
    return true;
}

namespace {

// The nodes of a version block: wLength, wValueLength, wType (1 text,
// 0 binary), the key in UTF-16 with its NUL, padding to 4 bytes, then the
// value and the children, each starting on 4 bytes. wLength covers the
// node up to its last byte, no padding after it.
struct version_writer {
    // The block being built; each node's offset, returned by begin, is what end needs later.
    bytes out;

    // wLength starts as a 0 placeholder. The key is written one 16-bit unit per character, which
    // suits the ASCII keys here. The caller then writes the value and any children before calling
    // end.
    size_t begin(const char *key, uint32_t value_length, uint32_t type) {
        while (out.size() % 4) out.push_back(0);
        size_t at = out.size();
        put_le16(out, 0);
        put_le16(out, value_length);
        put_le16(out, type);
        for (const char *k = key; *k; k++) put_le16(out, (uint8_t)*k);
        put_le16(out, 0);
        while (out.size() % 4) out.push_back(0);
        return at;
    }
    // end is called after the children, so wLength covers them; padding added by a later begin
    // falls outside it. For example, "Translation" has a 30-byte header and key, padded to 32,
    // plus a 4-byte value, giving 36.
    void end(size_t at) { store_le16(&out[at], (uint32_t)(out.size() - at)); }
};

} // namespace

bool build_version_info(const version_info &info, bytes &out, std::string &error) {
    version_writer w;
    // The value length 52 is the 13 32-bit fields of the fixed block below.
    size_t root = w.begin("VS_VERSION_INFO", 52, 0);
    // VS_FIXEDFILEINFO: signature, structure version 1.0, the versions as
    // high and low words, flags mask and flags, VOS_NT_WINDOWS32,
    // VFT_APP, no subtype, no date.
    const uint32_t fixed[13] = {0xfeef04bd,
                                0x00010000,
                                (uint32_t)info.file_version[0] << 16 | info.file_version[1],
                                (uint32_t)info.file_version[2] << 16 | info.file_version[3],
                                (uint32_t)info.product_version[0] << 16 | info.product_version[1],
                                (uint32_t)info.product_version[2] << 16 | info.product_version[3],
                                0x3f,
                                0,
                                0x00040004,
                                1,
                                0,
                                0,
                                0};
    for (uint32_t v : fixed) put_le32(w.out, v);
    // StringFileInfo is written only when some string was given; VarFileInfo always is.
    if (!info.strings.empty()) {
        size_t file_info = w.begin("StringFileInfo", 0, 1);
        // English (United States), UTF-16 (code page 1200).
        size_t table = w.begin("040904b0", 0, 1);
        for (const auto &s : info.strings) {
            std::u16string value;
            to_utf16(s.second, value);
            // The value's length counts UTF-16 units with the NUL.
            size_t str = w.begin(s.first.c_str(), (uint32_t)value.size() + 1, 1);
            for (char16_t c : value) put_le16(w.out, c);
            put_le16(w.out, 0);
            w.end(str);
        }
        w.end(table);
        w.end(file_info);
    }
    size_t var_info = w.begin("VarFileInfo", 0, 1);
    // The value is binary (type 0): the language and the code page as two 16-bit words, 4 bytes.
    size_t var = w.begin("Translation", 4, 0);
    put_le16(w.out, language_en_us);
    put_le16(w.out, 1200);
    w.end(var);
    w.end(var_info);
    // Every length field is 16 bits; the whole block's is the largest.
    if (w.out.size() > 0xffff) {
        error = "--version-info: the values take " + std::to_string(w.out.size()) +
                " bytes as version information, which holds at most 65,535; shorten them";
        return false;
    }
    // The root's length is stored only after the size check, so it fits its 16 bits. Each inner
    // length is smaller than the whole.
    w.end(root);
    out = std::move(w.out);
    return true;
}

// -------------------------------------------------------------- manifest

bool parse_run_level(const std::string &text, run_level &level, std::string &error) {
    // Matched without case; anything else is an error and level is left unchanged.
    for (run_level l : {run_level::as_invoker, run_level::highest_available, run_level::require_administrator}) {
        if (strcasecmp(text.c_str(), run_level_name(l)) == 0) {
            level = l;
            return true;
        }
    }
    error = "--manifest \"" + text + "\": give asInvoker, highestAvailable or requireAdministrator";
    return false;
}

const char *run_level_name(run_level level) {
    switch (level) {
    case run_level::as_invoker: return "asInvoker";
    case run_level::highest_available: return "highestAvailable";
    case run_level::require_administrator: return "requireAdministrator";
    }
    // Reached only for a value outside the enumeration.
    return "asInvoker";
}

std::string manifest_text(run_level level) {
    // The supportedOS identifiers: Vista, 7, 8, 8.1, and 10 (which 11
    // shares). dpiAware is read by Vista to 8.1 (system-wide awareness),
    // dpiAwareness by 10 from 1607 on (per monitor, version 2, which also
    // scales the message box when it moves to another monitor).
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
                       "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\r\n"
                       "  <trustInfo xmlns=\"urn:schemas-microsoft-com:asm.v3\">\r\n"
                       "    <security>\r\n"
                       "      <requestedPrivileges>\r\n"
                       "        <requestedExecutionLevel level=\"") +
           run_level_name(level) +
           "\" uiAccess=\"false\"/>\r\n"
           "      </requestedPrivileges>\r\n"
           "    </security>\r\n"
           "  </trustInfo>\r\n"
           "  <compatibility xmlns=\"urn:schemas-microsoft-com:compatibility.v1\">\r\n"
           "    <application>\r\n"
           "      <supportedOS Id=\"{e2011457-1546-43c5-a5fe-008deee3d3f0}\"/>\r\n"
           "      <supportedOS Id=\"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}\"/>\r\n"
           "      <supportedOS Id=\"{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}\"/>\r\n"
           "      <supportedOS Id=\"{1f676c76-80e1-4239-95bb-83d0f6d0da78}\"/>\r\n"
           "      <supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>\r\n"
           "    </application>\r\n"
           "  </compatibility>\r\n"
           "  <application xmlns=\"urn:schemas-microsoft-com:asm.v3\">\r\n"
           "    <windowsSettings>\r\n"
           "      <dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true</dpiAware>\r\n"
           "      <dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2</dpiAwareness>\r\n"
           "    </windowsSettings>\r\n"
           "  </application>\r\n"
           "</assembly>\r\n";
}

// --------------------------------------------------------------- rebuild

uint32_t pe_checksum(const bytes &f, uint64_t field) {
    // 16-bit words summed with their carries folded back in, the field
    // itself counted as zero, then the file's length added.
    uint64_t sum = 0;
    // Bytes pair little-endian, and an odd last byte pairs with a high 0. The four bytes of the
    // field read as 0, so the result does not depend on the old checksum. Folding at each step
    // keeps the sum within 17 bits.
    for (uint64_t i = 0; i < f.size(); i += 2) {
        uint32_t lo = i >= field && i < field + 4 ? 0 : f[i];
        uint32_t hi = i + 1 >= f.size() || (i + 1 >= field && i + 1 < field + 4) ? 0 : f[i + 1];
        sum += lo | hi << 8;
        sum = (sum & 0xffff) + (sum >> 16);
    }
    sum = (sum & 0xffff) + (sum >> 16);
    // A last fold, then the file's length is added.
    return (uint32_t)(sum + f.size());
}

namespace {

// The data directory indices for the resources, the security entry and the base relocations.
constexpr uint32_t dir_resources = 2, dir_security = 4, dir_relocations = 5;
constexpr uint32_t section_initialized_data = 0x00000040;

// The section's fields as its header holds them (the reader trims the raw
// size to the virtual size; the rebuild needs the file's own numbers).
struct raw_section {
    uint32_t virtual_size, virtual_address, raw_size, raw_offset, characteristics;
};

// Reads the header itself, untrimmed; parse has already checked that every section header lies in
// the file.
raw_section read_section(const bytes &f, const pe::image &img, size_t i) {
    uint64_t at = img.section_table + 40ull * i;
    return {load_le32(&f[at + 8]), load_le32(&f[at + 12]), load_le32(&f[at + 16]), load_le32(&f[at + 20]),
            load_le32(&f[at + 36])};
}

// A directory past the header's count reads as 0, 0 and succeeds; false means only that the
// entry's bytes run past the file.
bool directory(const bytes &f, const pe::image &img, uint32_t k, uint32_t &rva, uint32_t &size) {
    rva = size = 0;
    if (k >= img.data_directory_count) return true;
    return pe::detail::get32(f, img.data_directories + 8ull * k, rva) &&
           pe::detail::get32(f, img.data_directories + 8ull * k + 4, size);
}

// Every target of the base relocations lies below `limit`, and each block
// is well formed; the types are those of 32- and 64-bit images.
bool relocations_below(const bytes &f, uint64_t at, uint32_t size, uint32_t limit, std::string &error) {
    // Each block is a page RVA and its size (8-byte header included), followed by 16-bit entries:
    // the type in the top 4 bits and the page offset in the low 12.
    uint64_t end = at + size;
    while (at < end) {
        if (at + 8 > end) {
            error = "a damaged relocation block";
            return false;
        }
        uint32_t page = load_le32(&f[at]), block = load_le32(&f[at + 4]);
        // An odd size would split an entry, and a size below 8 could never advance the loop.
        if (block < 8 || block % 2 || at + block > end) {
            error = "a damaged relocation block";
            return false;
        }
        for (uint64_t e = at + 8; e < at + block; e += 2) {
            uint32_t entry = load_le16(&f[e]), type = entry >> 12, target = page + (entry & 0xfff);
            if (type == 0) continue; // padding
            // Type 3 patches 4 bytes and type 10 patches 8.
            uint32_t width = type == 3 ? 4 : type == 10 ? 8 : 0;
            if (width == 0) {
                error = "a relocation of type " + std::to_string(type) + ", which this rebuild does not know";
                return false;
            }
            // The whole patched field must lie below limit. With limit 0x5000, a 4-byte target at
            // 0x4ffc passes and one at 0x4ffd is refused.
            if ((uint64_t)target + width > limit) {
                error = "a relocation that points into the resources or past them";
                return false;
            }
        }
        at += block;
    }
    return true;
}

} // namespace

bool replace_resources(bytes &stub, const std::vector<pe::resource> &resources, std::string &error) {
    pe::image img;
    std::string why;
    if (!pe::parse(stub, img, why)) {
        error = "the stub: " + why;
        return false;
    }
    const uint64_t opt = img.optional_header;
    uint32_t section_alignment = 0, file_alignment = 0; // 0 (refused below) if the header is cut short
    pe::detail::get32(stub, opt + 32, section_alignment);
    pe::detail::get32(stub, opt + 36, file_alignment);
    // x & (x - 1) is zero only for a power of two. The section alignment rounds the new addresses
    // and the image size; the file alignment rounds the new raw size.
    if (!section_alignment || (section_alignment & (section_alignment - 1)) || !file_alignment ||
        (file_alignment & (file_alignment - 1)) || file_alignment > section_alignment) {
        error = "the stub's alignments are not powers of two";
        return false;
    }
    uint32_t res_rva, res_size, reloc_rva, reloc_size, sec_rva, sec_size;
    if (!directory(stub, img, dir_resources, res_rva, res_size) ||
        !directory(stub, img, dir_relocations, reloc_rva, reloc_size) ||
        !directory(stub, img, dir_security, sec_rva, sec_size)) {
        error = "the stub's data directories are cut short";
        return false;
    }
    // A security entry means the stub is signed.
    if (sec_rva || sec_size) {
        error = "the stub is signed; give the stub as built and sign the finished package";
        return false;
    }

    // The layout this rebuild handles, the one the linker gives the stub:
    // the resources in a section of their own, followed (in the table, in
    // memory and in the file) only by the base relocations, and nothing in
    // the file after the last section.
    const size_t count = img.sections.size();
    std::vector<raw_section> s;
    for (size_t i = 0; i < count; i++) s.push_back(read_section(stub, img, i));
    // The resource section is the one that starts at the resource directory's RVA; if res_rva is
    // 0, none matches.
    size_t rsrc = count;
    for (size_t i = 0; i < count; i++)
        if (res_rva != 0 && s[i].virtual_address == res_rva) rsrc = i;
    if (rsrc == count) {
        error = "the stub has no resource section of its own";
        return false;
    }
    for (size_t i = rsrc + 1; i < count; i++) {
        // Only one section may follow, and it must start exactly at the relocation directory and
        // hold it within its virtual size.
        if (i != rsrc + 1 || reloc_rva != s[i].virtual_address || (uint64_t)reloc_size > s[i].virtual_size) {
            error = "the stub has a section after its resources other than its base relocations";
            return false;
        }
    }
    for (size_t i = 0; i < rsrc; i++) {
        // A section with no raw data is checked in memory only.
        if ((uint64_t)s[i].virtual_address + s[i].virtual_size > res_rva ||
            (s[i].raw_size && (uint64_t)s[i].raw_offset + s[i].raw_size > s[rsrc].raw_offset)) {
            error = "the stub has a section laid out behind its resources";
            return false;
        }
    }
    for (size_t i = rsrc; i < count; i++) {
        if (i > rsrc && s[i].raw_offset != s[i - 1].raw_offset + s[i - 1].raw_size) {
            error = "the stub's last sections do not follow one another in the file";
            return false;
        }
    }
    // The rebuilt file ends with its last section, so bytes past it would not be carried over;
    // such a stub is refused.
    if ((uint64_t)s[count - 1].raw_offset + s[count - 1].raw_size != stub.size()) {
        error = "the stub has data after its last section";
        return false;
    }
    // Nothing else the loader reads may lie in what moves, and no
    // relocation may point there: code and data keep their addresses.
    const bool relocations_follow = rsrc + 1 < count;
    // Only the 16 standard directories are checked, each of which must end at or before the
    // resources.
    for (uint32_t k = 0; k < img.data_directory_count && k < 16; k++) {
        uint32_t rva, size;
        directory(stub, img, k, rva, size);
        if (k == dir_resources || (k == dir_relocations && relocations_follow) || rva == 0) continue;
        if ((uint64_t)rva + size > res_rva) {
            error = "the stub's data directory " + std::to_string(k) + " lies in or after its resources";
            return false;
        }
    }
    // Targets below the resources keep their addresses. A target into the moved part would no
    // longer point at what it did.
    if (reloc_rva != 0) {
        uint64_t at;
        if (!pe::detail::rva_to_offset(img, reloc_rva, reloc_size, at)) {
            error = "the stub's base relocations lie outside its sections";
            return false;
        }
        if (!relocations_below(stub, at, reloc_size, res_rva, why)) {
            error = "the stub has " + why;
            return false;
        }
    }
    // SfxSize lies in read-only data before the resources, so it keeps its
    // place in the file.
    uint64_t sfx;
    if (!pe::find_sfxsize(stub, img, PELLOR_SFXSIZE_TAG, PELLOR_SFXSIZE_TAG_LENGTH, sfx, why) ||
        sfx >= s[rsrc].raw_offset) {
        error = "the stub's SfxSize cannot be found before its resources" + (why.empty() ? "" : ": " + why);
        return false;
    }

    bytes tree;
    if (!build_tree(resources, res_rva, tree, error)) return false;

    // The new file: everything before the resources as it was, the new
    // tree padded to the file alignment, then the relocations, moved up in
    // memory behind the tree.
    bytes out(stub.begin(), stub.begin() + s[rsrc].raw_offset);
    // Kept for the initialised-data total, adjusted below.
    const uint32_t old_raw = s[rsrc].raw_size;
    // The virtual size is the tree's exact length, and the raw size is rounded up. A 1000-byte
    // tree with file alignment 512 takes 1024 bytes, and the resize below zero-fills the rest.
    s[rsrc].virtual_size = (uint32_t)tree.size();
    s[rsrc].raw_size = (uint32_t)align_up(tree.size(), file_alignment);
    out.insert(out.end(), tree.begin(), tree.end());
    out.resize(s[rsrc].raw_offset + (uint64_t)s[rsrc].raw_size, 0);
    uint32_t reloc_moved = 0;
    for (size_t i = rsrc + 1; i < count; i++) {
        const uint64_t from = s[i].raw_offset;
        // The relocations move to the next section-aligned address after the tree. For example, a
        // tree of 0x1234 bytes at 0x6000 with alignment 0x1000 moves them to 0x8000.
        const uint32_t va = (uint32_t)align_up((uint64_t)s[i - 1].virtual_address + s[i - 1].virtual_size,
                                               section_alignment);
        // If the tree shrank, this difference wraps as unsigned, and adding it to the old RVA
        // still yields the new one.
        reloc_moved = va - s[i].virtual_address;
        s[i].virtual_address = va;
        // The relocations land right after the padded tree, keeping the file contiguous.
        s[i].raw_offset = (uint32_t)out.size();
        out.insert(out.end(), stub.begin() + (std::ptrdiff_t)from, stub.begin() + (std::ptrdiff_t)(from + s[i].raw_size));
    }
    // Only these fields change; names and characteristics keep their bytes.
    for (size_t i = rsrc; i < count; i++) {
        uint64_t at = img.section_table + 40ull * i;
        store_le32(&out[at + 8], s[i].virtual_size);
        store_le32(&out[at + 12], s[i].virtual_address);
        store_le32(&out[at + 16], s[i].raw_size);
        store_le32(&out[at + 20], s[i].raw_offset);
    }
    // The resource directory's RVA stays the same; only its size changes.
    store_le32(&out[img.data_directories + 8ull * dir_resources + 4], (uint32_t)tree.size());
    // The relocation directory moves with its section; its size stays the same.
    if (rsrc + 1 < count) store_le32(&out[img.data_directories + 8ull * dir_relocations], reloc_rva + reloc_moved);
    const raw_section &last = s[count - 1];
    // SizeOfImage: the last section's end in memory, rounded to the section alignment.
    store_le32(&out[opt + 56],
               (uint32_t)align_up((uint64_t)last.virtual_address + last.virtual_size, section_alignment));
    // SizeOfInitializedData follows the change in raw size when the resource section counts as
    // initialised data.
    if (s[rsrc].characteristics & section_initialized_data)
        store_le32(&out[opt + 8], load_le32(&out[opt + 8]) - old_raw + s[rsrc].raw_size);

    // The cabinet will follow the rebuilt stub, so SfxSize takes the new length. This comes before
    // the checksum, which covers it.
    store_le32(&out[sfx], (uint32_t)out.size());
    // The checksum is computed last, over the finished bytes.
    store_le32(&out[opt + 64], pe_checksum(out, opt + 64));

    // The result must read back as the tools read a stub: SfxSize found in
    // the same place (its tag once), and exactly the resources asked for.
    pe::image moved;
    uint64_t sfx_again;
    if (!pe::parse(out, moved, why) ||
        !pe::find_sfxsize(out, moved, PELLOR_SFXSIZE_TAG, PELLOR_SFXSIZE_TAG_LENGTH, sfx_again, why) ||
        sfx_again != sfx) {
        error = "the rebuilt stub does not read back: " + (why.empty() ? "SfxSize moved" : why);
        return false;
    }
    // Both lists are sorted the same way, so the order the tree stored them in does not matter.
    std::vector<pe::resource> want = resources, got = moved.resources;
    auto before = [](const pe::resource &a, const pe::resource &b) {
        return std::make_tuple(a.type, a.id, a.language) < std::make_tuple(b.type, b.id, b.language);
    };
    std::sort(want.begin(), want.end(), before);
    std::sort(got.begin(), got.end(), before);
    bool same = want.size() == got.size();
    for (size_t i = 0; same && i < want.size(); i++)
        same = want[i].type == got[i].type && want[i].id == got[i].id && want[i].language == got[i].language &&
               want[i].data == got[i].data;
    if (!same) {
        error = "the rebuilt stub's resources do not read back as built";
        return false;
    }
    // stub changes only here, after every check passed; on any failure the caller's bytes stay as
    // they were.
    stub.swap(out);
    return true;
}

// ------------------------------------------------------- pellor-pack's part

bool is_option(const std::string &option) {
    return option == "--icon" || option == "--version-info" || option == "--manifest";
}

// --icon and --manifest may be given once each; --version-info may repeat, adding one key each
// time.
bool add_option(branding &b, const std::string &option, const std::string &value, std::string &error) {
    if (option == "--icon") {
        bytes file;
        if (b.has_icon) {
            error = "--icon is given twice; give one icon file";
            return false;
        }
        if (!pack::read_whole(value, file, error)) return false;
        if (!parse_ico(file, b.icon, error)) {
            error = value + ": " + error;
            return false;
        }
        b.has_icon = true;
        return true;
    }
    if (option == "--version-info") {
        if (!add_version_value(b.version, value, error)) return false;
        // Checked whole now, so a value too long fails before any work.
        bytes block;
        // The block is built only to check its size, then discarded; apply builds it again.
        if (!build_version_info(b.version, block, error)) return false;
        b.has_version = true;
        return true;
    }
    if (option == "--manifest") {
        if (b.has_manifest) {
            error = "--manifest is given twice; give one run level";
            return false;
        }
        if (!parse_run_level(value, b.level, error)) return false;
        b.has_manifest = true;
        return true;
    }
    error = "unknown option " + option;
    return false;
}

bool apply(const branding &b, bytes &stub, std::string &error) {
    // With nothing to apply, the stub is not even parsed.
    if (!b.any()) return true;
    pe::image img;
    std::string why;
    if (!pe::parse(stub, img, why)) {
        error = "the stub: " + why;
        return false;
    }
    std::vector<pe::resource> resources;
    for (const pe::resource &r : img.resources) {
        // A replaced kind loses all its existing entries, in every name and language, so an icon
        // drops every RT_ICON and RT_GROUP_ICON. For the settings, only the RT_RCDATA resource of
        // that name goes.
        bool replaced = (b.has_icon && (r.type == type_icon || r.type == type_group_icon)) ||
                        (b.has_version && r.type == type_version) || (b.has_manifest && r.type == type_manifest) ||
                        (b.has_settings && r.type == type_rcdata && r.id == SETTINGS_RESOURCE_NAME);
        if (!replaced) resources.push_back(r);
    }
    // The group and its first icon both take id 1; their types differ, so their keys do.
    if (b.has_icon) icon_resources(b.icon, 1, 1, resources);
    if (b.has_version) {
        pe::resource v;
        v.type = type_version;
        v.id = 1;
        v.language = language_en_us;
        if (!build_version_info(b.version, v.data, error)) return false;
        resources.push_back(v);
    }
    if (b.has_manifest) {
        // Name 1: the manifest the loader reads when it starts a program.
        pe::resource m;
        m.type = type_manifest;
        m.id = 1;
        m.language = language_en_us;
        std::string text = manifest_text(b.level);
        m.data.assign(text.begin(), text.end());
        resources.push_back(m);
    }
    if (b.has_settings) {
        pe::resource r;
        r.type = type_rcdata;
        r.id = SETTINGS_RESOURCE_NAME;
        r.language = language_en_us;
        r.data = b.settings;
        resources.push_back(r);
    }
    // The rebuild and its read-back check both happen in replace_resources, which leaves stub
    // untouched on failure.
    return replace_resources(stub, resources, error);
}

} // namespace stubres
