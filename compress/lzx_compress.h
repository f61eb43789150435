// lzx_compress.h - LZX compression for cabinet folders.
//
// One compressor makes a series of folders. Bytes are fed in any pieces;
// each completed 32 KiB frame (and the shorter last frame of a folder) is
// handed to the sink as one data block payload with its uncompressed size,
// ready to be stored as a CFDATA block. Memory is bounded by the window
// plus a few frames, whatever the size of the input.
#ifndef PELLOR_COMPRESS_LZX_COMPRESS_H
#define PELLOR_COMPRESS_LZX_COMPRESS_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>

#include "cab_format.h"

namespace pcomp {

enum class lzx_level {
    fast, // lazy parsing over hash buckets
    best, // near-optimal parsing over binary trees
};

struct lzx_options {
    unsigned window_bits = 21;      // 15..21
    lzx_level level = lzx_level::best;
    bool e8 = true;                 // translate x86 CALL operands
    uint32_t e8_size = 12000000;    // translation size written to the stream (1..2^31-1)
};

// A folder holds at most 65535 data blocks of 32 KiB.
constexpr uint64_t lzx_max_folder_bytes = (uint64_t)cabfmt::max_folder_blocks * cabfmt::frame_size;

// The input buffer a compressor of this window keeps: the window behind the
// block being coded, the longest block (32 frames), the frame after it, the
// frame being filled, and room so that sliding is rare.
constexpr uint32_t lzx_input_buffer_bytes(unsigned window_bits) {
    return (1u << window_bits) + (32 + 2) * 32768u + (512u << 10);
}

struct lzx_stats {
    uint64_t in_bytes = 0;          // fed, all folders
    uint64_t out_bytes = 0;         // payload bytes handed to the sink
    uint64_t data_blocks = 0;
    uint64_t folders = 0;           // finished folders that held data
};

// Receives each data block: payload, its size (<= 32768 + 6144) and its
// uncompressed size (32768, except for the last block of a folder).
typedef std::function<void(const uint8_t *payload, uint32_t size, uint32_t uncomp)> lzx_sink;

class lzx_compressor {
public:
    // nullptr when the options are out of range.
    static std::unique_ptr<lzx_compressor> create(const lzx_options &opt, lzx_sink sink);
    ~lzx_compressor();

    // The folder type word: 3 | window_bits << 8.
    uint16_t comp_type() const;

    // Adds bytes to the current folder. False, taking nothing, when the
    // folder would grow past max_folder_bytes: finish it first.
    bool feed(const uint8_t *data, size_t n);

    // Ends the folder: the rest of its bytes go out, the last data block
    // shorter than 32 KiB when they do not fill it. The next byte fed starts
    // a new folder (a fresh window). A folder that was fed nothing produces
    // no data blocks.
    void finish_folder();

    // Bytes fed to the current folder so far.
    uint64_t folder_bytes() const;

    const lzx_stats &stats() const;

    struct state;

private:
    explicit lzx_compressor(state *s);
    std::unique_ptr<state> s_;
};

} // namespace pcomp

#endif
