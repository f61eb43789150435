// cabwriter.h - builds cabinets byte by byte for tests, tools and benchmarks.
//
// The writer lays out exactly what it is given: compressed payloads are
// made by the caller (zlib, our LZX or Quantum writers, hand-made damage),
// so any cabinet the format allows, and many it does not, can be built.
#ifndef PELLOR_TESTS_CABWRITER_H
#define PELLOR_TESTS_CABWRITER_H

#include <stdint.h>

#include <string>
#include <vector>

#include "cab_format.h"

namespace cabw {

typedef std::vector<uint8_t> bytes;

struct block {
    bytes data;              // payload as stored
    uint16_t uncomp = 0;     // uncompressed size (0 for the first half of a split block)
    bytes reserve;           // per-block reserved area (size must match cabinet::data_reserve)
    bool checksum = true;    // false stores 0 ("not checked")
    int32_t checksum_xor = 0; // non-zero damages the stored checksum
};

struct folder {
    uint16_t comp_type = 0;  // method in bits 0-3, window in 8-12
    std::vector<block> blocks;
    bytes reserve;
};

enum : uint16_t {
    continued_from_prev = cabfmt::folder_continued_from_prev,
    continued_to_next = cabfmt::folder_continued_to_next,
    continued_prev_and_next = cabfmt::folder_continued_prev_and_next,
};

struct file {
    std::string name;
    uint32_t size = 0;
    uint32_t offset = 0;     // in the folder's uncompressed stream
    uint16_t folder = 0;
    uint16_t date = 0x5a21;  // 2025-01-01
    uint16_t time = 0x6000;  // 12:00:00
    uint16_t attribs = cabfmt::attr_archive;
};

struct cabinet {
    std::vector<folder> folders;
    std::vector<file> files;
    uint16_t set_id = 0x1234;
    uint16_t index = 0;
    std::string prev_cab, prev_disk, next_cab, next_disk; // flags follow from these
    bool reserve_present = false; // also set when any reserve size is non-zero
    bytes header_reserve;
    uint8_t folder_reserve = 0;
    uint8_t data_reserve = 0;
    uint8_t version_major = 1, version_minor = 3;
};

// Cabinet data-block checksum: XOR of little-endian 32-bit words, the
// 1-3 trailing bytes folded in big-endian order. Written apart from the
// library's fdi::block_checksum on purpose, as the plainest loop: the
// cabinets made here check the library's word-at-a-time version, and a
// unit test holds the two equal over every length and alignment.
uint32_t checksum(const uint8_t *p, size_t n, uint32_t seed);

bytes write(const cabinet &cab);

// Splits `data` into stored blocks of at most block_size bytes.
folder stored_folder(const bytes &data, size_t block_size = 32768);

// MSZIP folder made with zlib: one raw deflate stream per block, each
// primed with the previous 32 KiB as its dictionary. level 0 gives stored
// deflate blocks.
folder mszip_folder(const bytes &data, int level = 6, size_t block_size = 32768);

// Links `set` into one cabinet set: cabinet i gets index i and names
// names[i - 1] and names[i + 1] (on disks "disk <index>") as its neighbours.
void chain(std::vector<cabinet> &set, const std::vector<std::string> &names);

// One folder holding the given files back to back.
cabinet single_folder(const std::vector<std::pair<std::string, bytes>> &files, folder (*make)(const bytes &) = nullptr);

} // namespace cabw

#endif
