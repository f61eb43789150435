// lzx_stream.h - writing an LZX stream, the parts the compressor
// (lzx_compress.cpp) and the tests' writer (tests/support/lzxwriter.cpp)
// share: the stream and block headers, code lengths as pretree tokens, the
// slot of an offset, and items (literals and matches) under a block's
// codes, all through the bit writer. How to parse, and which blocks to
// send, stays with each: the tests' writer forces layouts the compressor
// would never choose, and none of that enters the compressor.
#ifndef PELLOR_COMPRESS_LZX_STREAM_H
#define PELLOR_COMPRESS_LZX_STREAM_H

#include <stdint.h>

#include <algorithm>
#include <vector>

#include "bitwriter.h"
#include "huffman.h"
#include "lzx_format.h"

namespace pcomp {
namespace lzx_stream {

using namespace fdi::lzx_format;

enum : unsigned { block_verbatim = 1, block_aligned = 2, block_uncompressed = 3 };

// R0-R2, the repeated offsets.
constexpr unsigned num_reps = 3;

// The pretree's lengths are 4-bit fields.
constexpr unsigned pretree_limit = 15;

// The position slot of a formatted offset (the match offset plus 2; 0-2
// stand for R0-R2 and are their own slots).
inline unsigned slot_of(uint32_t f) {
    if (f < 4) return f;
    if (f >= slots.base[36]) return 36 + ((f - slots.base[36]) >> 17);
    unsigned k = 31 - (unsigned)__builtin_clz(f);
    return 2 * k + ((f >> (k - 1)) & 1);
}

constexpr bool slot_of_agrees() {
    for (unsigned s = 4; s < max_slots; s++) {
        uint32_t f = slots.base[s], last = f + (1u << slots.extra[s]) - 1;
        unsigned k = 31 - (unsigned)__builtin_clz(f), kl = 31 - (unsigned)__builtin_clz(last);
        unsigned sf = f >= slots.base[36] ? 36 + ((f - slots.base[36]) >> 17) : 2 * k + ((f >> (k - 1)) & 1);
        unsigned sl = last >= slots.base[36] ? 36 + ((last - slots.base[36]) >> 17) : 2 * kl + ((last >> (kl - 1)) & 1);
        if (sf != s || sl != s) return false;
    }
    return true;
}
static_assert(slot_of_agrees(), "slot_of follows the slot table");

// The stream's first bits: E8 translation on or off, and its size.
inline void put_e8_header(bitwriter &bw, bool on, uint32_t size) {
    bw.put(on ? 1 : 0, 1);
    if (on) {
        bw.put(size >> 16, 16);
        bw.put(size & 0xffff, 16);
    }
}

// A block's type and its size in bytes (24 bits).
inline void put_block_header(bitwriter &bw, unsigned type, uint32_t size) {
    bw.put(type, 3);
    bw.put(size >> 8, 16);
    bw.put(size & 0xff, 8);
}

// The rest of an uncompressed block's header: 1 to 16 bits to the next unit
// boundary, then R0-R2.
inline void put_uncompressed_tail(bitwriter &bw, uint32_t r0, uint32_t r1, uint32_t r2) {
    bw.put(0, 16 - bw.pending());
    bw.le32(r0);
    bw.le32(r1);
    bw.le32(r2);
}

// Bits to send, n at most 32.
struct token {
    uint32_t bits;
    unsigned n;
};

// Code lengths [first, last) as the format sends them: deltas from `prev`
// (which is then updated) coded through a pretree, with runs of zeros and
// runs of equal lengths shortened. Appends the pretree's 20 lengths, then
// the coded symbols with their extra bits.
inline void length_tokens(const uint8_t *lens, uint8_t *prev, unsigned first, unsigned last,
                          std::vector<token> &out) {
    struct sym {
        uint8_t s, extra_n;
        uint8_t extra;
    };
    sym syms[max_main_syms * 2];
    unsigned ns = 0;
    uint32_t freq[pretree_syms] = {0};
    auto emit = [&](unsigned s, unsigned extra, unsigned n) {
        syms[ns++] = sym{(uint8_t)s, (uint8_t)n, (uint8_t)extra};
        freq[s]++;
    };
    auto delta = [&](unsigned i, unsigned v) { return (prev[i] + 17 - v) % 17; };
    for (unsigned i = first; i < last;) {
        unsigned v = lens[i], run = 1;
        while (i + run < last && lens[i + run] == v) run++;
        if (v == 0 && run >= 4) {
            while (run >= 20) {
                unsigned k = std::min(run, 51u);
                emit(18, k - 20, 5);
                i += k;
                run -= k;
            }
            if (run >= 4) {
                emit(17, run - 4, 4);
                i += run;
                run = 0;
            }
        } else {
            while (run >= 4) {
                unsigned k = std::min(run, 5u);
                emit(19, k - 4, 1);
                emit(delta(i, v), 0, 0);
                i += k;
                run -= k;
            }
        }
        for (; run; run--, i++) emit(delta(i, v), 0, 0);
    }
    for (unsigned i = first; i < last; i++) prev[i] = lens[i];

    uint8_t plens[pretree_syms];
    uint32_t pcodes[pretree_syms];
    make_code_lengths(freq, pretree_syms, pretree_limit, plens);
    make_codewords(plens, pretree_syms, pcodes);
    for (unsigned s = 0; s < pretree_syms; s++) out.push_back(token{plens[s], 4});
    for (unsigned k = 0; k < ns; k++) {
        out.push_back(token{pcodes[syms[k].s], plens[syms[k].s]});
        if (syms[k].extra_n) out.push_back(token{syms[k].extra, syms[k].extra_n});
    }
}

// A block's codes: lengths and codewords of the main, length and aligned
// codes.
struct codes {
    const uint8_t *main_lens;
    const uint32_t *main_codes;
    const uint8_t *length_lens;
    const uint32_t *length_codes;
    const uint8_t *aligned_lens;
    const uint32_t *aligned_codes;
};

inline void put_literal(bitwriter &bw, const codes &c, uint8_t b) { bw.put(c.main_codes[b], c.main_lens[b]); }

// A match of `len` bytes from R0-R2 (data 0-2) or from a formatted offset
// (data >= 3). In an aligned block the low three bits of offsets with three
// or more extra bits go through the aligned code.
inline void put_match(bitwriter &bw, const codes &c, unsigned len, uint32_t data, bool aligned_block) {
    unsigned slot = data < num_reps ? data : slot_of(data);
    unsigned hdr = len - min_match;
    unsigned sym = num_chars + slot * 8 + (hdr < num_primary_lengths ? hdr : num_primary_lengths);
    bw.put(c.main_codes[sym], c.main_lens[sym]);
    if (hdr >= num_primary_lengths) {
        unsigned ls = hdr - num_primary_lengths;
        bw.put(c.length_codes[ls], c.length_lens[ls]);
    }
    if (data >= num_reps) {
        unsigned extra = slots.extra[slot];
        uint32_t v = data - slots.base[slot];
        if (aligned_block && extra >= 3) {
            bw.put(v >> 3, extra - 3);
            bw.put(c.aligned_codes[v & 7], c.aligned_lens[v & 7]);
        } else {
            bw.put(v, extra);
        }
    }
}

} // namespace lzx_stream
} // namespace pcomp

#endif
