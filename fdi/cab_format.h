// cab_format.h - the cabinet format ("MSCF" 1.3) in one place: record
// layouts and field offsets, flags, attributes, compression types, limits,
// and the little-endian reads and writes every field takes. The library's
// reader (fdi/cabinet.cpp), the packer's writer (compress/cab_writer.cpp),
// the tools, the tests' writers and the fuzz seeds all take the format from
// here.
//
// A cabinet, all fields little-endian:
//   header   36 bytes; with flag_reserve_present the reserve sizes (4
//            bytes) and the header's reserved area; with flag_prev_cabinet
//            the previous cabinet's and disk's names, with
//            flag_next_cabinet the next ones' (each NUL-terminated)
//   folders  n_folders entries: first data block, block count, type word,
//            then the folder reserve
//   files    n_files entries at files_at: size, offset in the folder's
//            bytes, folder index, DOS date, time, attributes, then the
//            NUL-terminated name
//   data     per folder, its blocks: checksum, payload size, size unpacked,
//            the data reserve, the payload
//
// Part of the cabinet library, and like it freestanding: no C library, no
// system headers beyond <stdint.h> and <stddef.h>.
#ifndef PELLOR_FDI_CAB_FORMAT_H
#define PELLOR_FDI_CAB_FORMAT_H

#include <stddef.h>
#include <stdint.h>

namespace cabfmt {

// ---------------------------------------------------------------- fields

inline uint16_t load_le16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }

inline uint32_t load_le32(const uint8_t *p) {
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint32_t v;
    __builtin_memcpy(&v, p, 4);
    return v;
#else
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
#endif
}

inline void store_le16(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

inline void store_le32(uint8_t *p, uint32_t v) {
    store_le16(p, v);
    store_le16(p + 2, v >> 16);
}

// Appends to any byte container with push_back (a std::vector<uint8_t> on
// the host).
template <class Bytes> void put_le16(Bytes &b, uint32_t v) {
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}

template <class Bytes> void put_le32(Bytes &b, uint32_t v) {
    put_le16(b, v);
    put_le16(b, v >> 16);
}

// ---------------------------------------------------------------- header

constexpr uint8_t signature[4] = {'M', 'S', 'C', 'F'};
constexpr uint32_t signature_word = 'M' | 'S' << 8 | 'C' << 16 | (uint32_t)'F' << 24; // read with load_le32
constexpr uint8_t version_major = 1, version_minor = 3;

constexpr uint32_t header_size = 36;
enum : uint32_t {
    hdr_signature = 0,
    hdr_cabinet_size = 8, // u32: the whole cabinet
    hdr_files_at = 16,    // u32: the first file entry
    hdr_version_minor = 24,
    hdr_version_major = 25,
    hdr_folders = 26,     // u16
    hdr_files = 28,       // u16
    hdr_flags = 30,       // u16
    hdr_set_id = 32,      // u16
    hdr_index = 34,       // u16: the cabinet's number in its set
};

enum : uint16_t {
    flag_prev_cabinet = 0x0001,
    flag_next_cabinet = 0x0002,
    flag_reserve_present = 0x0004,
};

// With flag_reserve_present, right after the header: the header's reserve
// (u16, up to 60,000 bytes), each folder's and each data block's (u8).
constexpr uint32_t reserve_sizes_size = 4;
enum : uint32_t { rsv_header = 0, rsv_folder = 2, rsv_data = 3 };

// ---------------------------------------------------------------- records

constexpr uint32_t folder_size = 8; // before the folder reserve
enum : uint32_t {
    fol_data_at = 0,   // u32: the first data block
    fol_blocks = 4,    // u16
    fol_comp_type = 6, // u16
};

constexpr uint32_t file_size = 16; // before the name and its NUL
enum : uint32_t {
    file_bytes = 0,   // u32: the file's size
    file_offset = 4,  // u32: where it starts in its folder's bytes
    file_folder = 8,  // u16: its folder, or one of the continuation values
    file_date = 10,   // u16: DOS date
    file_time = 12,   // u16: DOS time, 2-second steps
    file_attribs = 14 // u16
};

// Folder indices of files that run across cabinets of a set.
enum : uint16_t {
    folder_continued_from_prev = 0xfffd,
    folder_continued_to_next = 0xfffe,
    folder_continued_prev_and_next = 0xffff,
};

enum : uint16_t {
    attr_readonly = 0x01,
    attr_hidden = 0x02,
    attr_system = 0x04,
    attr_archive = 0x20,
    attr_exec = 0x40,
    attr_name_is_utf8 = 0x80, // the name is UTF-8, not in a code page
    attr_run_after_extract = 0x100,
};

constexpr uint32_t data_header_size = 8; // before the data reserve
enum : uint32_t {
    dat_checksum = 0,     // u32, 0 when not kept
    dat_payload_size = 4, // u16
    dat_uncomp_size = 6,  // u16; 0 for the first part of a block split across cabinets
};

// ---------------------------------------------------------------- methods

// A folder's type word: the method in bits 0-3, the window in bits 8-12
// (LZX and Quantum).
enum : uint16_t {
    comp_none = 0,
    comp_mszip = 1,
    comp_quantum = 2,
    comp_lzx = 3,
    comp_mask = 0x000f,
};

inline unsigned comp_window_bits(uint16_t comp_type) { return (comp_type >> 8) & 0x1f; }
inline uint16_t comp_type_with_window(uint16_t method, unsigned window_bits) {
    return (uint16_t)(method | window_bits << 8);
}

// ---------------------------------------------------------------- limits

// The bytes one data block unpacks to: every block of a folder but its last
// holds this many.
constexpr uint32_t frame_size = 32768;

// Counts are 16-bit.
constexpr uint32_t max_folders = 65535, max_files = 65535, max_folder_blocks = 65535;

// Names and the set's cabinet and disk names, their terminator included.
constexpr uint32_t name_max = 256;

// ---------------------------------------------------------------- layout

// Where the records of a cabinet held whole in memory lie, from its header.
struct layout {
    uint16_t n_folders, n_files, flags;
    uint16_t header_reserve;
    uint8_t folder_reserve, data_reserve;
    uint32_t folders_at; // the folder table
    uint32_t files_at;   // the file entries
};

// Reads the layout of the `size` bytes at `b`; false when they are not a
// cabinet's start ("MSCF" and a header) or end inside the set's names.
inline bool read_layout(const uint8_t *b, size_t size, layout &l) {
    if (size < header_size) return false;
    for (int i = 0; i < 4; i++)
        if (b[i] != signature[i]) return false;
    l.n_folders = load_le16(b + hdr_folders);
    l.n_files = load_le16(b + hdr_files);
    l.flags = load_le16(b + hdr_flags);
    l.files_at = load_le32(b + hdr_files_at);
    l.header_reserve = 0;
    l.folder_reserve = l.data_reserve = 0;
    size_t at = header_size;
    if (l.flags & flag_reserve_present) {
        if (size < at + reserve_sizes_size) return false;
        l.header_reserve = load_le16(b + at + rsv_header);
        l.folder_reserve = b[at + rsv_folder];
        l.data_reserve = b[at + rsv_data];
        at += reserve_sizes_size + l.header_reserve;
    }
    int names = ((l.flags & flag_prev_cabinet) ? 2 : 0) + ((l.flags & flag_next_cabinet) ? 2 : 0);
    for (; names > 0; names--) {
        while (at < size && b[at]) at++;
        if (at++ >= size) return false;
    }
    if (at > size) return false;
    l.folders_at = (uint32_t)at;
    return true;
}

// Folder i's entry, with the layout's reserve; null when it lies past `size`.
inline const uint8_t *folder_entry(const uint8_t *b, size_t size, const layout &l, uint32_t i) {
    size_t at = l.folders_at + (size_t)i * (folder_size + l.folder_reserve);
    return at + folder_size <= size ? b + at : nullptr;
}

} // namespace cabfmt

#endif
