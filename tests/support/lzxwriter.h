// lzxwriter.h - makes LZX folders for tests and benchmarks.
//
// The writer is built to exercise the format, not to compress well: a
// greedy hash-chain matcher, with options that force every block type (and
// mixes of them), E8 translation, each window size, repeated offsets, long
// matches, LZX blocks that span data blocks or end inside them, and both
// places an uncompressed block's pad byte may take at a frame end. Its
// streams follow the layout other compressors use: one data block per
// 32 KiB frame, each frame's bits padded to a 16-bit boundary.
//
// Also here, for the same users: a reader that lists the folders and data
// blocks of a cabinet file, and a loop that runs a folder through a
// decoder_ops.
#ifndef PELLOR_TESTS_LZXWRITER_H
#define PELLOR_TESTS_LZXWRITER_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "bitwriter.h"
#include "cabwriter.h"
#include "decoder.h"

namespace lzxw {

typedef cabw::bytes bytes;

enum kind : uint8_t { verbatim = 1, aligned = 2, uncompressed = 3 };

struct options {
    unsigned window_bits = 16;              // 15..21
    std::vector<kind> kinds{verbatim};      // block types, used in turn
    std::vector<uint32_t> block_sizes{32768}; // LZX block sizes in bytes, used in turn (>= 1)
    bool e8 = false;                        // set the stream's translation flag...
    uint32_t e8_size = 0;                   // ...with this translation size (1..2^31-1)
    unsigned max_match = 257;               // 2..257; up to 8 leaves every length code empty
    bool repeats = true;                    // code offsets equal to R0-R2 as repeats
    unsigned chain = 32;                    // hash-chain depth
    bool pad_in_next = false;               // odd uncompressed block ending a frame: pad byte
                                            // opens the next data block instead of closing this one
};

// What a folder exercised, so tests can check a case covers what it claims.
struct stats {
    unsigned blocks[4] = {0, 0, 0, 0};      // by kind
    unsigned frames = 0;
    uint64_t literals = 0;
    uint64_t matches = 0;
    uint64_t repeat_matches[3] = {0, 0, 0}; // coded as R0, R1, R2
    unsigned longest = 0;
    uint32_t farthest = 0;
    unsigned empty_length_codes = 0;        // compressed blocks sending an empty length code
    unsigned blocks_spanning_frames = 0;
    unsigned frames_ending_inside_blocks = 0;
    unsigned odd_pads_at_frame_end = 0;
    size_t e8_translated = 0;               // call operands rewritten before compression
};

// One LZX folder (type 3 | window_bits << 8) holding `data`.
cabw::folder folder(const bytes &data, const options &o = options(), stats *st = nullptr);

// Canonical code lengths for symbol frequencies, none over `limit` bits:
// complete when any symbol is used (a lone symbol gets a partner), empty
// when none is.
std::vector<uint8_t> code_lengths(const std::vector<uint32_t> &freq, unsigned limit);

// The position slot that codes a match offset (>= 1) explicitly, with the
// value of its extra bits.
struct slot_code {
    unsigned slot, extra_bits;
    uint32_t extra;
};
slot_code slot_for(uint32_t offset);

// Writes an LZX stream piece by piece, for streams the encoder would never
// make (damaged codes, bad matches, odd layouts). Nothing is checked: the
// caller decides what each data block holds.
class stream {
public:
    explicit stream(unsigned window_bits);

    unsigned window_bits() const { return window_bits_; }
    unsigned num_main() const;

    void bits(uint32_t v, unsigned n);      // n <= 32, MSB first
    void align();                           // zero bits up to a unit boundary
    bool aligned() const { return bw_.aligned(); }
    void byte(uint8_t b);                   // raw byte; the stream must be aligned
    void raw(const uint8_t *p, size_t n);
    void le32(uint32_t v);

    void e8_header(bool on, uint32_t size = 0);
    void block_header(kind k, uint32_t size);
    // Pretree-coded deltas against the lengths this stream sent last for
    // the same code (all zero at first): main code in its two ranges, then
    // the length code. `lens` covers the whole code.
    void main_lengths(const std::vector<uint8_t> &lens);
    void length_lengths(const std::vector<uint8_t> &lens);
    void aligned_lengths(const std::vector<uint8_t> &lens); // 8 x 3 bits
    // Pretree-coded deltas as given, pretree lengths as given (may be
    // damaged): pre_syms are (symbol, extra bits value) pairs.
    void pretree_raw(const std::vector<uint8_t> &pre_lens, const std::vector<std::pair<unsigned, unsigned>> &pre_syms);
    // Padding of 1-16 bits and R0-R2, as an uncompressed block header ends.
    void uncompressed_tail(uint32_t r0, uint32_t r1, uint32_t r2);

    // A symbol of the canonical code with these lengths.
    void sym(const std::vector<uint8_t> &lens, unsigned s);

    // Closes the data block (padding its bits to a unit boundary) with
    // this uncompressed size.
    void end_block(uint16_t uncomp);
    bytes &current() { return bw_.bytes(); }
    pcomp::bitwriter &writer() { return bw_; }
    std::vector<cabw::block> &blocks() { return blocks_; }
    cabw::folder folder() const;

private:
    void lengths(std::vector<uint8_t> &prev, const std::vector<uint8_t> &lens, unsigned first, unsigned last);
    unsigned window_bits_;
    pcomp::bitwriter bw_; // the current data block
    std::vector<cabw::block> blocks_;
    std::vector<uint8_t> prev_main_, prev_length_;
    std::vector<std::pair<std::vector<uint8_t>, std::vector<uint32_t>>> code_cache_;
};

// A cabinet file's folders with their data blocks as stored (split blocks
// are not joined). Throws std::runtime_error on a cabinet it cannot follow.
std::vector<cabw::folder> read_folders(const bytes &cab);

// Runs a folder's data blocks through `ops` (input padded with the slack the
// decoders may read), handing each block's output to `sink`. Returns the
// index of the first block that failed with its result in *err, or -1.
long decode_folder(const fdi::decoder_ops &ops, const cabw::folder &f,
                   const std::function<void(const uint8_t *, size_t)> &sink, int *err = nullptr);

// As above, collecting the output.
long decode_folder(const fdi::decoder_ops &ops, const cabw::folder &f, bytes &out, int *err = nullptr);

} // namespace lzxw

#endif
