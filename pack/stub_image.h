// stub_image.h - the reader of stub images (PE files): headers, sections,
// imports and the resource tree; where a package's cabinet starts; and the
// post-link step that writes the stub's file size into SfxSize.
//
// Shared by buildtools/set-sfxsize.cpp (run by the cross build after every
// link of the stub), pellor-pack (the stub it is given, its resources),
// pellor-extract (a package's cabinet) and the tests. Reads only what
// those need. Every offset read from the file is bounds-checked, so a
// damaged or foreign file gives an error message, never a crash.
#ifndef PELLOR_PACK_STUB_IMAGE_H
#define PELLOR_PACK_STUB_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../cabinet/sfxsize.h"

namespace pe {

constexpr uint16_t machine_i386 = 0x014c;
constexpr uint16_t machine_amd64 = 0x8664;
constexpr uint16_t subsystem_windows_gui = 2;
constexpr uint16_t resource_icon = 3;        // RT_ICON
constexpr uint16_t resource_group_icon = 14; // RT_GROUP_ICON

struct section {
    std::string name;
    uint32_t virtual_address = 0;
    uint32_t virtual_size = 0;
    uint32_t raw_offset = 0;
    uint32_t raw_size = 0;
    uint32_t characteristics = 0;
};

// One leaf of the resource tree: type / name / language, all numeric here
// (a named entry is reported with id 0xFFFFFFFF).
struct resource {
    uint32_t type = 0;
    uint32_t id = 0;
    uint32_t language = 0;
    std::vector<uint8_t> data;
};

struct image {
    uint16_t machine = 0;
    bool pe32_plus = false;
    uint16_t characteristics = 0;     // the COFF header's
    uint16_t subsystem = 0;
    uint16_t dll_characteristics = 0; // the optional header's
    uint32_t entry_point = 0;
    std::vector<section> sections;
    uint32_t import_rva = 0;
    std::vector<std::string> imported_dlls;
    uint32_t reloc_rva = 0, reloc_size = 0; // base relocations
    std::vector<resource> resources;
    // Where the headers lie in the file, for tools that rewrite them.
    uint64_t optional_header = 0;     // file offset of the optional header
    uint64_t data_directories = 0;    // file offset of the first data directory
    uint32_t data_directory_count = 0;
    uint64_t section_table = 0;       // file offset of the first section header
};

constexpr uint16_t file_relocs_stripped = 0x0001;     // IMAGE_FILE_RELOCS_STRIPPED
constexpr uint16_t dll_high_entropy_va = 0x0020;      // IMAGE_DLLCHARACTERISTICS_*
constexpr uint16_t dll_dynamic_base = 0x0040;
constexpr uint16_t dll_nx_compat = 0x0100;
constexpr uint16_t dll_no_seh = 0x0400;
constexpr uint16_t dll_terminal_server_aware = 0x8000;

namespace detail {

inline bool get16(const std::vector<uint8_t> &f, uint64_t at, uint16_t &v) {
    if (at + 2 > f.size()) return false;
    v = (uint16_t)(f[at] | f[at + 1] << 8);
    return true;
}

inline bool get32(const std::vector<uint8_t> &f, uint64_t at, uint32_t &v) {
    if (at + 4 > f.size()) return false;
    v = (uint32_t)f[at] | (uint32_t)f[at + 1] << 8 | (uint32_t)f[at + 2] << 16 |
        (uint32_t)f[at + 3] << 24;
    return true;
}

// File offset of `length` bytes at `rva`, all inside one section's raw data.
inline bool rva_to_offset(const image &img, uint32_t rva, uint32_t length, uint64_t &offset) {
    for (const section &s : img.sections) {
        uint64_t start = s.virtual_address, end = start + s.raw_size;
        if (rva >= start && (uint64_t)rva + length <= end) {
            offset = s.raw_offset + (uint64_t)(rva - s.virtual_address);
            return true;
        }
    }
    return false;
}

// NUL-terminated ANSI string at `rva`, at most 256 characters.
inline bool get_name(const std::vector<uint8_t> &f, const image &img, uint32_t rva,
                     std::string &out) {
    out.clear();
    for (uint32_t i = 0; i < 256; ++i) {
        uint64_t at;
        if (!rva_to_offset(img, rva + i, 1, at)) return false;
        if (f[at] == 0) return true;
        out.push_back((char)f[at]);
    }
    return false;
}

inline bool read_resources(const std::vector<uint8_t> &f, image &img, uint32_t root_rva,
                           uint32_t root_size, std::string &error) {
    uint64_t root;
    if (!rva_to_offset(img, root_rva, root_size, root)) {
        error = "resource directory outside the sections";
        return false;
    }
    // Three levels: type, name, language. Entries point at subdirectories
    // (high bit set) or, at the last level, at data entries. Offsets are
    // relative to the root and must stay inside the directory's size.
    struct level_entry {
        uint32_t id;
        uint32_t target;
    };
    // A tree reaches each entry and each byte of data once. Entries that
    // share a directory or data would let a small file make the walk, and
    // the copies, grow with the cube of its entry count, so the entries
    // read must fit in the directory and the data copied in the file.
    uint64_t entries_read = 0, data_copied = 0;
    auto entries = [&](uint32_t dir, std::vector<level_entry> &out) {
        out.clear();
        uint16_t named, numbered;
        if ((uint64_t)dir + 16 > root_size || !get16(f, root + dir + 12, named) ||
            !get16(f, root + dir + 14, numbered))
            return false;
        uint32_t count = (uint32_t)named + numbered;
        if ((uint64_t)dir + 16 + 8ull * count > root_size) return false;
        entries_read += count;
        if (8 * entries_read > root_size) return false;
        for (uint32_t i = 0; i < count; ++i) {
            level_entry e = {0, 0};
            get32(f, root + dir + 16 + 8 * i, e.id);
            get32(f, root + dir + 20 + 8 * i, e.target);
            if (e.id & 0x80000000u) e.id = 0xFFFFFFFFu;
            out.push_back(e);
        }
        return true;
    };
    std::vector<level_entry> types, names, languages;
    if (!entries(0, types)) {
        error = "damaged resource directory";
        return false;
    }
    for (const level_entry &t : types) {
        if (!(t.target & 0x80000000u) || !entries(t.target & 0x7FFFFFFFu, names)) {
            error = "damaged resource directory (types)";
            return false;
        }
        for (const level_entry &n : names) {
            if (!(n.target & 0x80000000u) || !entries(n.target & 0x7FFFFFFFu, languages)) {
                error = "damaged resource directory (names)";
                return false;
            }
            for (const level_entry &l : languages) {
                uint32_t data_rva, data_size;
                uint64_t data;
                if ((l.target & 0x80000000u) || (uint64_t)l.target + 16 > root_size ||
                    !get32(f, root + l.target, data_rva) ||
                    !get32(f, root + l.target + 4, data_size) ||
                    !rva_to_offset(img, data_rva, data_size, data) ||
                    (data_copied += data_size) > f.size()) {
                    error = "damaged resource data entry";
                    return false;
                }
                resource r;
                r.type = t.id;
                r.id = n.id;
                r.language = l.id;
                r.data.assign(f.begin() + (std::ptrdiff_t)data, f.begin() + (std::ptrdiff_t)(data + data_size));
                img.resources.push_back(r);
            }
        }
    }
    return true;
}

} // namespace detail

// Parses the headers, sections, imported DLL names and resources.
inline bool parse(const std::vector<uint8_t> &f, image &img, std::string &error) {
    using namespace detail;
    img = image();
    uint32_t pe_offset, signature;
    if (f.size() < 64 || f[0] != 'M' || f[1] != 'Z' || !get32(f, 0x3c, pe_offset) ||
        !get32(f, pe_offset, signature) || signature != 0x00004550) {
        error = "not a PE file";
        return false;
    }
    uint64_t coff = (uint64_t)pe_offset + 4;
    uint16_t section_count, optional_size, magic;
    if (!get16(f, coff, img.machine) || !get16(f, coff + 2, section_count) ||
        !get16(f, coff + 16, optional_size) || !get16(f, coff + 18, img.characteristics) ||
        !get16(f, coff + 20, magic)) {
        error = "truncated COFF header";
        return false;
    }
    uint64_t opt = coff + 20;
    if (magic != 0x10b && magic != 0x20b) {
        error = "unknown optional header";
        return false;
    }
    img.pe32_plus = magic == 0x20b;
    // The data directories follow the fixed part, which PE32+ makes 16
    // bytes longer (64-bit image base and stack/heap sizes).
    uint64_t dirs = opt + (img.pe32_plus ? 112 : 96);
    uint32_t dir_count, import_rva = 0, import_size = 0, res_rva = 0, res_size = 0;
    if (!get32(f, opt + 16, img.entry_point) || !get16(f, opt + 68, img.subsystem) ||
        !get16(f, opt + 70, img.dll_characteristics) || !get32(f, dirs - 4, dir_count) ||
        dirs + 8ull * dir_count > opt + optional_size) {
        error = "truncated optional header";
        return false;
    }
    img.optional_header = opt;
    img.data_directories = dirs;
    img.data_directory_count = dir_count;
    img.section_table = opt + optional_size;
    if (dir_count > 1) {
        get32(f, dirs + 8, import_rva);
        get32(f, dirs + 12, import_size);
    }
    if (dir_count > 2) {
        get32(f, dirs + 16, res_rva);
        get32(f, dirs + 20, res_size);
    }
    if (dir_count > 5) {
        get32(f, dirs + 40, img.reloc_rva);
        get32(f, dirs + 44, img.reloc_size);
    }
    img.import_rva = import_rva;

    uint64_t table = opt + optional_size;
    for (uint16_t i = 0; i < section_count; ++i) {
        uint64_t at = table + 40ull * i;
        if (at + 40 > f.size()) {
            error = "truncated section table";
            return false;
        }
        section s;
        for (int c = 0; c < 8 && f[at + c]; ++c) s.name.push_back((char)f[at + c]);
        get32(f, at + 8, s.virtual_size);
        get32(f, at + 12, s.virtual_address);
        get32(f, at + 16, s.raw_size);
        get32(f, at + 20, s.raw_offset);
        get32(f, at + 36, s.characteristics);
        if ((uint64_t)s.raw_offset + s.raw_size > f.size()) {
            error = "section " + s.name + " runs past the end of the file";
            return false;
        }
        // Bytes past the virtual size are file padding, not image data.
        if (s.virtual_size != 0 && s.virtual_size < s.raw_size) s.raw_size = s.virtual_size;
        img.sections.push_back(s);
    }

    if (import_rva != 0) {
        // Import descriptors are 20 bytes; the list ends with an all-zero one.
        for (uint32_t i = 0;; ++i) {
            uint64_t at;
            uint32_t lookup, name_rva;
            if (i > 64 || !rva_to_offset(img, import_rva + 20 * i, 20, at)) {
                error = "damaged import directory";
                return false;
            }
            get32(f, at, lookup);
            get32(f, at + 12, name_rva);
            if (lookup == 0 && name_rva == 0) break;
            std::string name;
            if (!get_name(f, img, name_rva, name)) {
                error = "damaged import name";
                return false;
            }
            img.imported_dlls.push_back(name);
        }
    }
    if (res_rva != 0 && !read_resources(f, img, res_rva, res_size, error)) return false;
    return true;
}

// The names of the functions the image imports from imported_dlls[index],
// "#<n>" for one imported by ordinal. Apart from parse, as only the image
// tests need them.
inline bool imported_functions(const std::vector<uint8_t> &f, const image &img, size_t index,
                               std::vector<std::string> &out, std::string &error) {
    using namespace detail;
    out.clear();
    uint64_t at;
    uint32_t lookup = 0, bound = 0;
    if (index >= img.imported_dlls.size() ||
        !rva_to_offset(img, img.import_rva + 20 * (uint32_t)index, 20, at)) {
        error = "no such import";
        return false;
    }
    get32(f, at, lookup);
    get32(f, at + 16, bound);
    // The lookup table, or where a linker left none, the address table,
    // which holds the same entries until the loader binds it.
    uint32_t table = lookup != 0 ? lookup : bound;
    const uint32_t width = img.pe32_plus ? 8 : 4;
    for (uint32_t i = 0;; ++i) {
        uint32_t low = 0, high = 0;
        if (i > 4096 || !rva_to_offset(img, table + width * i, width, at)) {
            error = "damaged import lookup table";
            return false;
        }
        get32(f, at, low);
        if (width == 8) get32(f, at + 4, high);
        if (low == 0 && high == 0) return true;
        bool by_ordinal = width == 8 ? (high & 0x80000000u) != 0 : (low & 0x80000000u) != 0;
        std::string name;
        if (by_ordinal) {
            name = "#" + std::to_string(low & 0xffff);
        } else if (!get_name(f, img, (low & 0x7fffffffu) + 2, name)) {
            error = "damaged import name";
            return false;
        }
        out.push_back(name);
    }
}

// The resources of one type and name, in whatever languages the image has
// them.
inline std::vector<const resource *> find_resources(const image &img, uint32_t type, uint32_t id) {
    std::vector<const resource *> found;
    for (const resource &r : img.resources)
        if (r.type == type && r.id == id) found.push_back(&r);
    return found;
}

// Offsets of every occurrence of `pattern` in the file.
inline std::vector<uint64_t> find_bytes(const std::vector<uint8_t> &f, const char *pattern,
                                        size_t length) {
    std::vector<uint64_t> hits;
    for (uint64_t i = 0; i + length <= f.size(); ++i) {
        if (std::memcmp(&f[i], pattern, length) == 0) hits.push_back(i);
    }
    return hits;
}

// The section whose raw data holds [offset, offset + length), or null.
inline const section *section_at(const image &img, uint64_t offset, uint64_t length) {
    for (const section &s : img.sections) {
        if (offset >= s.raw_offset && offset + length <= (uint64_t)s.raw_offset + s.raw_size)
            return &s;
    }
    return nullptr;
}

constexpr uint32_t section_code = 0x00000020;    // IMAGE_SCN_CNT_CODE
constexpr uint32_t section_write = 0x80000000u;  // IMAGE_SCN_MEM_WRITE

// Finds SfxSize: the four bytes after its tag, which must occur exactly
// once, in read-only data (cabinet/sfxsize.h). Sets `offset` to the value.
inline bool find_sfxsize(const std::vector<uint8_t> &f, const image &img, const char *tag,
                         size_t tag_length, uint64_t &offset, std::string &error) {
    std::vector<uint64_t> hits = find_bytes(f, tag, tag_length);
    if (hits.size() != 1) {
        error = "the SfxSize tag occurs " + std::to_string(hits.size()) +
                " times in the stub; it must occur exactly once";
        return false;
    }
    offset = hits[0] + tag_length;
    const section *s = section_at(img, hits[0], tag_length + 4);
    if (!s || (s->characteristics & (section_code | section_write))) {
        error = "SfxSize is not in read-only data";
        return false;
    }
    return true;
}

inline uint32_t value_at(const std::vector<uint8_t> &f, uint64_t offset) {
    return (uint32_t)f[offset] | (uint32_t)f[offset + 1] << 8 | (uint32_t)f[offset + 2] << 16 |
           (uint32_t)f[offset + 3] << 24;
}

// Where a package's cabinet starts: the SfxSize of the stub it begins
// with. `head` is the package's start (a stub's headers and SfxSize lie in
// its first megabyte). False with the reason when it does not start with a
// Pellor stub. The one place that finds a package's cabinet. `img`, when
// given, receives the stub as parsed (its resources included).
inline bool package_cabinet(const std::vector<uint8_t> &head, uint32_t &offset, std::string &why,
                            image *parsed = nullptr) {
    image own;
    image &img = parsed ? *parsed : own;
    uint64_t at;
    if (!parse(head, img, why) ||
        !find_sfxsize(head, img, PELLOR_SFXSIZE_TAG, PELLOR_SFXSIZE_TAG_LENGTH, at, why))
        return false;
    offset = value_at(head, at);
    return true;
}

// The post-link step: checks the linked stub and writes its file size into
// SfxSize. Refuses (false, with a reason, the file unchanged) a stub that
// imports from any DLL but KERNEL32, USER32 and ADVAPI32, or whose SfxSize
// cannot be found or does not hold the placeholder, so a wrong stub never
// leaves the build.
inline bool set_sfxsize(std::vector<uint8_t> &f, const char *tag, size_t tag_length,
                        uint32_t placeholder, std::string &error) {
    image img;
    if (!parse(f, img, error)) return false;
    for (const std::string &dll : img.imported_dlls) {
        std::string upper;
        for (char c : dll) upper.push_back((c >= 'a' && c <= 'z') ? (char)(c - 32) : c);
        if (upper != "KERNEL32.DLL" && upper != "USER32.DLL" && upper != "ADVAPI32.DLL") {
            error = "the stub imports from " + dll +
                    "; only KERNEL32.dll, USER32.dll and ADVAPI32.dll are allowed";
            return false;
        }
    }
    if (f.size() >= placeholder) {
        error = "the stub is implausibly large";
        return false;
    }
    uint64_t at;
    if (!find_sfxsize(f, img, tag, tag_length, at, error)) return false;
    if (value_at(f, at) != placeholder) {
        error = "SfxSize does not hold the placeholder: patched already?";
        return false;
    }
    uint32_t size = (uint32_t)f.size();
    for (int i = 0; i < 4; ++i) f[at + i] = (uint8_t)(size >> (8 * i));
    return true;
}

} // namespace pe

#endif
