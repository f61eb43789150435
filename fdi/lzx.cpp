// lzx.cpp - LZX folders (type 3, windows of 2^15 to 2^21 bytes).
//
// How the stream meets the data blocks. The compressor works in 32 KiB
// frames and pads its bit stream to a 16-bit boundary at the end of each, so
// every data block holds exactly one frame and starts on a fresh 16-bit
// unit. LZX blocks (one set of Huffman codes) know nothing of frames: a block
// may span several data blocks, a data block may end inside a block, and an
// uncompressed block's raw bytes simply continue at the start of the next
// data block. So the decoder keeps the block state (codes, bytes left, R0-R2)
// across calls and restarts only the bit reader on each data block. No match
// may cross a frame or block end. An odd-sized uncompressed block is followed
// by one pad byte; when such a block ends exactly at a frame end, the pad may
// sit at the end of that data block or at the start of the next, and both
// are accepted.
//
// Why it is fast:
//  - The bit reader loads a word of the data block at a time and puts its
//    16-bit units in reading order in registers. A refill leaves at least
//    48 bits on 64-bit hosts, enough for a main symbol and any offset
//    (16 + 17, or 16 + 14 + 7 in aligned blocks). So the fast loop refills
//    once per symbol, and after a length symbol only when an offset's bits
//    are not left; after a literal it looks the next symbol up before
//    refilling, keeping the load off the symbol-to-symbol chain.
//  - Huffman symbols come from one lookup on the next 12 (main) or 11
//    (length) bits; table sizes are fixed at compile time. A main entry also
//    carries the match header, slot and extra-bit count, so a match needs
//    no second table. Only codes longer than the table (each used less than
//    once in 2^12 symbols) take a short canonical-code walk.
//  - In aligned blocks the entry says whether the offset takes an aligned
//    symbol, and the loop applies it with masks rather than a branch.
//  - The fast loop runs while the longest match plus a 32-byte copy
//    overshoot still fits before the end of the run, so it neither checks
//    lengths nor copies byte by byte (16 bytes a move when the offset
//    allows). The careful loop finishes each run exactly.
//  - The window is one frame larger than the LZX window. Bytes ahead of the
//    write position within the current frame are then older than any match
//    can reach, so the copy overshoot never destroys live history. The
//    window follows the state, so the loop addresses everything from one
//    base register.
//  - Frames without an E8 byte are returned straight from the window; E8
//    translation scans 32 bytes a step where SSE2 exists.
//
// Why it is safe:
//  - Every match is checked against the bytes produced so far (which also
//    bounds it by the window) and against the end of the run; repeated
//    offsets loaded from an uncompressed block header are range-checked when
//    loaded and poisoned if out of range, so they fail when used.
//  - Codes must be complete or empty (the length and aligned codes may be
//    empty); decoding a symbol with an empty code is an error.
//  - The bit reader supplies zeros past the end of the input and counts
//    them; each loop is bounded by output size, and overrun is checked at
//    every block header and frame end, so a truncated stream fails.
//  - Raw bytes are copied only after checking the input holds them.
//  - After any error the state refuses further blocks until reset().
#include "bitreader.h"
#include "decoder.h"
#include "lz_copy.h"
#include "lzx_format.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace fdi {
namespace {

using namespace lzx_format;

constexpr unsigned max_code_len = 16;

enum : uint8_t { block_none = 0, block_verbatim = 1, block_aligned = 2, block_uncompressed = 3 };


constexpr bool slots_fit_windows() {
    for (unsigned b = min_window_bits; b <= max_window_bits; b++) {
        unsigned n = window_slots[b - min_window_bits];
        uint32_t last = slots.base[n - 1] + (1u << slots.extra[n - 1]) - 1 - 2;
        uint32_t before = slots.base[n - 2] + (1u << slots.extra[n - 2]) - 1 - 2;
        if (last != (1u << b) - 3 || before >= (1u << b) - 3) return false;
    }
    return true;
}
static_assert(slots_fit_windows(), "slot counts must reach exactly window - 3");

// ---------------------------------------------------------------------------
// Bits
// ---------------------------------------------------------------------------

// LZX packs its bits into 16-bit little-endian units, first bit on top.
typedef msb_bits<2, true> lzx_bits;
constexpr bool wide = bitbuf_bits >= 64;
static_assert(!wide || lzx_bits::min_avail >= 16 + 17, "one refill covers a main symbol and an offset");
static_assert(!wide || lzx_bits::min_avail >= 16 + 16, "one refill covers a main and a length symbol");
static_assert(lzx_bits::min_avail >= 16, "one refill covers any field but a 17-bit offset");

// n (0..17) offset bits after a refill. A 32-bit host's refill may leave
// only 16 bits, so there 17 bits come in two parts.
FDI_INLINE uint32_t pop_offset_bits(lzx_bits &b, unsigned n) {
    if (!wide && n > 16) {
        uint32_t hi = (uint32_t)b.pop(n - 16) << 16;
        b.refill();
        return hi | (uint32_t)b.pop(16);
    }
    return (uint32_t)b.pop0(n);
}

// ---------------------------------------------------------------------------
// Huffman decoding
// ---------------------------------------------------------------------------

// Table entries hold the code length in their low 5 bits; length 0 marks a
// prefix of a longer code (or an empty code), resolved by decode_long().
constexpr unsigned entry_len_bits = 5;
constexpr unsigned entry_len_mask = (1u << entry_len_bits) - 1;
static_assert(max_code_len <= entry_len_mask, "lengths fit the entry");

// Plain codes (length, pretree): symbol << 5 | length. An empty code's
// table holds `empty`, a miss.
struct plain_entry {
    typedef uint16_t type;
    static constexpr uint16_t empty = 0;
    static constexpr uint16_t make(unsigned sym, unsigned len) { return (uint16_t)(sym << entry_len_bits | len); }
};
static_assert(num_length_syms - 1 <= 0xffffu >> entry_len_bits, "plain entries are 16-bit");

// The aligned code: as plain, in 32 bits, so that an empty code's entries
// can carry a symbol too large for any offset. The fast loop adds the
// symbol of a miss without a test, and the offset check then refuses the
// match (an empty aligned code may only go unused).
struct aligned_entry {
    typedef uint32_t type;
    static constexpr uint32_t empty = 0xffffu << 16;
    static constexpr uint32_t make(unsigned sym, unsigned len) { return sym << entry_len_bits | len; }
};
static_assert((aligned_entry::empty & entry_len_mask) == 0 &&
                  (aligned_entry::empty >> entry_len_bits) > 2 * ((1u << max_window_bits) + frame_size),
              "an empty aligned code's entry is a miss whose symbol no offset check accepts");

// Main code: everything the loop needs about a symbol comes with its
// lookup, so nothing waits on a second table. A literal: its byte in bits
// 8-15. A match: bit 7 set, the length header in bits 8-10, the number n of
// offset bits read directly in 11-15 and offset_shift(n) in 17-22 (the shift
// that extracts them; n is 0 for R0-R2), the slot in 26-31. In aligned
// blocks, slots with 3 or more extra bits send the low 3 through the aligned
// code: their entries count 3 bits fewer and set bit 6. Bits 5 and 16 stay
// clear, so the entry and the entry >> 11 are counts for remove_field().
constexpr uint32_t match_flag = 1u << 7;
constexpr unsigned aligned_flag_bit = 6;

// The loops take n offset bits off the top of the buffer as
// (buf >> 1) >> offset_shift(n), which gives 0 for n = 0 without a branch.
// A shift count must stay below the word's width, so this one follows the
// word size: 46..63 on 64-bit hosts, 14..31 on the x86 stub.
constexpr unsigned offset_shift(unsigned n) { return bitbuf_bits - 1 - n; }
static_assert(offset_shift(17) < offset_shift(0) && offset_shift(0) < bitbuf_bits && offset_shift(0) <= 63,
              "every shift, n = 0 to 17, is below the word's width and fits its 6-bit field");

struct main_entry {
    typedef uint32_t type;
    static constexpr uint32_t empty = 0;
    static constexpr uint32_t make(unsigned sym, unsigned len, bool aligned_block) {
        if (sym < num_chars) return sym << 8 | len;
        unsigned m = sym - num_chars, slot = m >> 3;
        unsigned extra = slot < 3 ? 0 : slots.extra[slot];
        uint32_t split = aligned_block && extra >= 3;
        unsigned n = extra - 3 * split;
        return slot << 26 | offset_shift(n) << 17 | n << 11 | (m & 7) << 8 | match_flag | split << aligned_flag_bit |
               len;
    }
};
static_assert(main_entry::make(max_main_syms - 1, 16, false) == (0xc4008f90u | offset_shift(17) << 17),
              "main entry layout");
static_assert(main_entry::make(max_main_syms - 1, 16, true) == (0xc40077d0u | offset_shift(14) << 17),
              "main entry layout");
static_assert(max_slots <= 64 && max_code_len < match_flag, "fields fit");

// Plain codes ignore the block type.
inline constexpr uint16_t make_entry(plain_entry, unsigned sym, unsigned len, bool) { return plain_entry::make(sym, len); }
inline constexpr uint32_t make_entry(aligned_entry, unsigned sym, unsigned len, bool) {
    return aligned_entry::make(sym, len);
}
inline constexpr uint32_t make_entry(main_entry, unsigned sym, unsigned len, bool aligned_block) {
    return main_entry::make(sym, len, aligned_block);
}

template <unsigned NSyms, unsigned TableBits, class Entry = plain_entry>
struct huff_code {
    typedef Entry entry;
    static constexpr unsigned table_bits = TableBits;
    typename Entry::type table[1u << TableBits];
    bool aligned_block; // what the entries were made for
    // Canonical walk for codes longer than TableBits: per length, the first
    // code, how many codes, and where their symbols start in `sorted`.
    uint16_t first[max_code_len + 1];
    uint16_t count[max_code_len + 1];
    uint16_t start[max_code_len + 1];
    uint16_t sorted[NSyms];
};

// Table bits: the main code's 12 bits (16 KiB of entries) cover all but the
// rarest symbols, each used less than once in 2^12; the length code is
// smaller and skewed, 11 bits; aligned lengths are at most 7 (3-bit
// fields), so its table is exact; pretree lengths reach 15, but it decodes
// only a few hundred symbols a block.
typedef huff_code<max_main_syms, 12, main_entry> main_code;
typedef huff_code<num_length_syms, 11> length_code;
typedef huff_code<aligned_syms, 7, aligned_entry> aligned_code;
typedef huff_code<pretree_syms, 8> pre_code;
static_assert(sizeof(main_code::table) == 16384, "main table is 2^12 entries");
static_assert(sizeof(length_code::table) == 4096, "length table is 2^11 entries");
static_assert(sizeof(aligned_code::table) == 512, "aligned table covers its longest code");

enum build_result { code_bad, code_empty, code_ok };

// Writes e to the n entries at p (n a power of two) and returns p + n, in
// stores of sixteen or eight bytes (a word on 32-bit hosts) where the run
// is that long: the short codes' runs make most of a table.
template <class T>
FDI_INLINE T *fill_entries(T *p, T e, unsigned n) {
    static_assert(sizeof(T) == 2 || sizeof(T) == 4, "16- or 32-bit entries");
    T *const end = p + n;
#if UINTPTR_MAX > 0xffffffffu
    uint64_t v = (uint64_t)e * (sizeof(T) == 2 ? 0x0001000100010001ull : 0x0000000100000001ull);
    if (n * sizeof(T) >= 16) {
        const uint64_t v2[2] = {v, v};
        for (; p < end; p += 16 / sizeof(T)) __builtin_memcpy(p, v2, 16);
    } else if (n * sizeof(T) == 8) {
        __builtin_memcpy(p, &v, 8);
    } else {
        for (; p < end; p++) *p = e;
    }
#else
    // 32-bit x86: word stores (optimising for size, GCC would make a 16- or
    // 8-byte memcpy a `rep movsd`, slow to start).
    const uint32_t v = (uint32_t)e * (sizeof(T) == 2 ? 0x00010001u : 1u);
    if (n * sizeof(T) >= 4) {
        for (; p < end; p += 4 / sizeof(T)) __builtin_memcpy(p, &v, 4);
    } else {
        *p = e;
    }
#endif
    return end;
}

// Builds the decoding table from code lengths (each 0..16). Accepts complete
// codes and the empty code; rejects over-subscribed and incomplete ones.
template <class Code>
build_result build_code(Code &c, const uint8_t *lens, unsigned nsyms, bool aligned_block = false) {
    typedef typename Code::entry::type entry_t;
    c.aligned_block = aligned_block;
    unsigned count[max_code_len + 1] = {0};
    for (unsigned s = 0; s < nsyms; s++) {
        if (lens[s] > max_code_len) return code_bad;
        count[lens[s]]++;
    }
    int left = 1;
    for (unsigned len = 1; len <= max_code_len; len++) {
        left = 2 * left - (int)count[len];
        if (left < 0) return code_bad;
    }
    if (left != 0) {
        if (count[0] != nsyms) return code_bad;
        for (unsigned i = 0; i < (1u << Code::table_bits); i++) c.table[i] = Code::entry::empty;
        for (unsigned len = 0; len <= max_code_len; len++) c.count[len] = 0;
        return code_empty;
    }
    unsigned offs[max_code_len + 1];
    unsigned code = 0, at = 0;
    for (unsigned len = 1; len <= max_code_len; len++) {
        c.first[len] = (uint16_t)code;
        c.count[len] = (uint16_t)count[len];
        c.start[len] = (uint16_t)at;
        offs[len] = at;
        at += count[len];
        code = (code + count[len]) << 1;
    }
    for (unsigned s = 0; s < nsyms; s++)
        if (lens[s]) c.sorted[offs[lens[s]]++] = (uint16_t)s;

    // Canonical codes of length <= table_bits cover consecutive runs of the
    // table in symbol order; the rest stays 0 for decode_long().
    entry_t *p = c.table;
    unsigned si = 0;
    for (unsigned len = 1; len <= Code::table_bits; len++) {
        unsigned step = 1u << (Code::table_bits - len);
        for (unsigned n = count[len]; n; n--) {
            entry_t e = make_entry(typename Code::entry(), c.sorted[si++], len, aligned_block);
            p = fill_entries(p, e, step);
        }
    }
    entry_t *table_end = c.table + (1u << Code::table_bits);
    while (p < table_end) *p++ = 0;
    return code_ok;
}

// Resolves a table miss: walks the canonical codes longer than the table on
// the next 16 bits. Returns the symbol and sets *len, or -1 when no code
// matches (only with an empty code).
template <class Code>
#if defined(__GNUC__)
__attribute__((noinline))
#endif
int decode_long(const Code &c, bitbuf_t buf, unsigned *len) {
    unsigned v = (unsigned)(buf >> (bitbuf_bits - max_code_len));
    for (unsigned l = Code::table_bits + 1; l <= max_code_len; l++) {
        unsigned idx = (v >> (max_code_len - l)) - c.first[l];
        if (idx < c.count[l]) {
            *len = l;
            return c.sorted[c.start[l] + idx];
        }
    }
    return -1;
}

// The table entry for the next bits, long codes resolved; 0 when no code
// matches. Does not consume. The caller guarantees 16 bits in the reader.
template <class Code>
FDI_INLINE typename Code::entry::type lookup(const Code &c, const lzx_bits &b) {
    typename Code::entry::type e = c.table[b.peek(Code::table_bits)];
    if (FDI_LIKELY(e & entry_len_mask)) return e;
    unsigned len;
    int sym = decode_long(c, b.buf, &len);
    return sym < 0 ? 0 : make_entry(typename Code::entry(), (unsigned)sym, len, c.aligned_block);
}

// Next symbol of a plain code, or -1 for a bit pattern no code matches.
template <class Code>
FDI_INLINE int decode_sym(const Code &c, lzx_bits &b) {
    unsigned e = lookup(c, b);
    if (!e) return -1;
    b.remove(e & entry_len_mask);
    return (int)(e >> entry_len_bits);
}

// ---------------------------------------------------------------------------
// Decoder state
// ---------------------------------------------------------------------------

// Runs of the pretree may write past the end of the range being read (up to
// 50 entries: a run of 51 zeros starting at the last entry). The surplus
// lands in the next range, as the reference decoders have it, or here.
constexpr unsigned lens_slack = 64;

// Repeated offsets loaded from an uncompressed block are either usable or
// replaced by this, which every match check rejects.
constexpr uint32_t bad_offset = 0xffffffffu;

// Copies may write past a match and read as far past its source
// (lz_copy.h); the window carries that much slack and more.
constexpr unsigned copy_overshoot = 32;
static_assert(copy_overshoot >= lz_copy_overshoot, "match copy overrun");
constexpr unsigned window_slack = 64;
constexpr uint32_t fast_margin = max_match + copy_overshoot;

struct lzx_state {
    uint32_t window_size;  // the LZX window W
    uint32_t buf_size;     // W plus one frame: the ring the window lives in
    uint32_t num_main;     // main code symbols for this window
    uint32_t frame_pos;    // ring offset of the next frame
    uint32_t history;      // bytes before that frame a match may reach (<= W)
    uint32_t frame_index;  // frames decoded, saturating at e8_frame_limit
    uint32_t folder_pos;   // folder offset of the next frame (E8 positions)
    int32_t e8_size;       // translation size from the stream header; 0 = off
    uint32_t block_remaining;
    uint32_t block_size;
    uint32_t r[3];
    uint8_t block_type;
    bool header_read;
    bool e8_seen;          // an E8 byte may have been produced
    bool pad_pending;      // an odd uncompressed block still owes its pad byte
    bool short_frame;      // a frame under 32 KiB was seen: nothing may follow
    bool failed;

    uint32_t base[max_slots]; // slot bases less 2, next to the tables
    uint8_t main_lens[max_main_syms + lens_slack];
    uint8_t length_lens[num_length_syms + lens_slack];
    uint8_t aligned_lens[aligned_syms];
    uint8_t pre_lens[pretree_syms];

    main_code main;
    length_code length;
    aligned_code aligned;
    pre_code pre;

    uint8_t e8_out[frame_size];

    uint8_t *window() { return reinterpret_cast<uint8_t *>(this + 1); }
};


uint32_t lzx_state_size(uint16_t comp_type) {
    unsigned bits = comp_window_bits(comp_type);
    if (bits < min_window_bits || bits > max_window_bits) return 0;
    return (uint32_t)sizeof(lzx_state) + (1u << bits) + frame_size + window_slack;
}

void lzx_reset(void *state, uint16_t comp_type) {
    lzx_state &s = *static_cast<lzx_state *>(state);
    unsigned bits = comp_window_bits(comp_type);
    if (bits < min_window_bits || bits > max_window_bits) bits = min_window_bits; // state_size refused it
    s.window_size = 1u << bits;
    s.buf_size = s.window_size + frame_size;
    s.num_main = num_chars + window_slots[bits - min_window_bits] * 8;
    s.frame_pos = 0;
    s.history = 0;
    s.frame_index = 0;
    s.folder_pos = 0;
    s.e8_size = 0;
    s.block_remaining = 0;
    s.block_size = 0;
    s.r[0] = s.r[1] = s.r[2] = 1;
    s.block_type = block_none;
    for (unsigned i = 0; i < max_slots; i++) s.base[i] = slots.base[i] - 2;
    s.header_read = false;
    s.e8_seen = false;
    s.pad_pending = false;
    s.short_frame = false;
    s.failed = false;
    // Code lengths are sent as deltas from the previous block's, starting
    // from all zero.
    for (unsigned i = 0; i < sizeof s.main_lens; i++) s.main_lens[i] = 0;
    // Verbatim blocks peek at the aligned table without using it.
    for (unsigned i = 0; i < (1u << aligned_code::table_bits); i++) s.aligned.table[i] = 0;
    for (unsigned i = 0; i < sizeof s.length_lens; i++) s.length_lens[i] = 0;
}

// ---------------------------------------------------------------------------
// Block headers
// ---------------------------------------------------------------------------

// Reads code lengths [first, last) as deltas through a fresh pretree.
bool read_lengths(lzx_state &s, lzx_bits &b, uint8_t *lens, unsigned first, unsigned last) {
    for (unsigned i = 0; i < pretree_syms; i++) {
        b.refill();
        s.pre_lens[i] = (uint8_t)b.pop(4);
    }
    if (build_code(s.pre, s.pre_lens, pretree_syms) != code_ok) return false;
    unsigned x = first;
    while (x < last) {
        b.refill();
        int sym = decode_sym(s.pre, b);
        if (sym < 0) return false;
        if (sym <= 16) {
            lens[x] = (uint8_t)((lens[x] + 17 - sym) % 17);
            x++;
            continue;
        }
        b.refill();
        unsigned run;
        uint8_t v = 0;
        if (sym == 17) {
            run = 4 + (unsigned)b.pop(4);
        } else if (sym == 18) {
            run = 20 + (unsigned)b.pop(5);
        } else {
            run = 4 + (unsigned)b.pop(1);
            b.refill();
            int d = decode_sym(s.pre, b);
            // 17 as a delta means "unchanged", as both reference decoders
            // read it; 18 and 19 would make lengths out of range.
            if (d < 0 || d > 17) return false;
            v = (uint8_t)((lens[x] + 17 - d) % 17);
        }
        // x < last <= alphabet size and run <= 51: stays within lens_slack.
        while (run--) lens[x++] = v;
    }
    return true;
}

// Where the current data block is read from: raw bytes from `in`, and
// bits from `bits_at` on, where bit reading (re)started: at the data block,
// or after the raw bytes of an uncompressed block, which may leave an odd
// offset.
struct block_input {
    const uint8_t *in, *end;
    size_t bits_at;
};

// Starts reading bits at input offset `at`.
void start_bits(block_input &bi, lzx_bits &b, size_t at) {
    bi.bits_at = at;
    b.init(bi.in + at, (uint32_t)((size_t)(bi.end - bi.in) - at));
}

// Skips the 1 to 16 bits that take the reader to the next unit boundary
// (a whole unit when it is on one already) and returns the input offset
// there, or -1 when the bits ran out.
long align_for_raw(block_input &bi, lzx_bits &b) {
    size_t consumed = b.consumed(bi.in + bi.bits_at);
    unsigned pad = 16 - (unsigned)(consumed & 15);
    b.refill();
    b.remove(pad);
    if (b.overrun()) return -1;
    return (long)(bi.bits_at + (consumed + pad) / 8);
}

// Uncompressed blocks restate R0-R2; offsets outside [1, W] cannot be used.
FDI_INLINE uint32_t checked_offset(const lzx_state &s, uint32_t r) {
    return (r == 0 || r > s.window_size) ? bad_offset : r;
}

// Reads a block header at the reader's position. For an uncompressed block
// also reads R0-R2 and sets *raw to the first raw byte.
bool read_block_header(lzx_state &s, lzx_bits &b, block_input &bi, const uint8_t **raw) {
    b.refill();
    if (!s.header_read) {
        // The folder's stream opens with the E8 translation flag and, if
        // set, the 32-bit translation size, high half first.
        s.header_read = true;
        if (b.pop(1)) {
            b.refill();
            uint32_t hi = (uint32_t)b.pop(16);
            b.refill();
            uint32_t lo = (uint32_t)b.pop(16);
            s.e8_size = (int32_t)(hi << 16 | lo);
        }
        b.refill();
    }
    unsigned type = (unsigned)b.pop(3);
    b.refill();
    uint32_t size = (uint32_t)b.pop(16) << 8;
    b.refill();
    size |= (uint32_t)b.pop(8);

    switch (type) {
    case block_aligned:
        for (unsigned i = 0; i < aligned_syms; i++) {
            b.refill();
            s.aligned_lens[i] = (uint8_t)b.pop(3);
        }
        if (build_code(s.aligned, s.aligned_lens, aligned_syms) == code_bad) return false;
        [[fallthrough]]; // the rest is a verbatim header
    case block_verbatim:
        if (!read_lengths(s, b, s.main_lens, 0, num_chars)) return false;
        if (!read_lengths(s, b, s.main_lens, num_chars, s.num_main)) return false;
        if (build_code(s.main, s.main_lens, s.num_main, type == block_aligned) == code_bad) return false;
        if (!read_lengths(s, b, s.length_lens, 0, num_length_syms)) return false;
        // Blocks without long matches send an empty length code.
        if (build_code(s.length, s.length_lens, num_length_syms) == code_bad) return false;
        // No E8 byte can appear unless the main code can emit the literal.
        if (s.main_lens[0xe8]) s.e8_seen = true;
        if (b.overrun()) return false;
        break;
    case block_uncompressed: {
        long at = align_for_raw(bi, b);
        if (at < 0 || bi.end - bi.in - at < 12) return false;
        const uint8_t *p = bi.in + at;
        s.r[0] = checked_offset(s, load_le32(p));
        s.r[1] = checked_offset(s, load_le32(p + 4));
        s.r[2] = checked_offset(s, load_le32(p + 8));
        *raw = p + 12;
        s.e8_seen = true;
        break;
    }
    default:
        return false;
    }
    s.block_type = (uint8_t)type;
    s.block_size = size;
    s.block_remaining = size;
    return true;
}

// ---------------------------------------------------------------------------
// Matches
// ---------------------------------------------------------------------------

// The fast loop of decode_run: symbols from ring offset `at` while it is
// below fast_end, which leaves room for the longest match and the copy
// overshoot before the run's end, so only the offsets are checked. Moves
// `at` on; false on bad data. The stub builds it for speed (FDI_HOT_LOOP),
// the careful loop for size. Out of line in every build: inlined into
// decode_run, GCC 12 gives the fast loop a register allocation that runs
// 3% more instructions on the corpus.
//
// Bit budget on 64-bit hosts: a refill leaves >= 48 bits, enough for a main
// symbol and an offset (16 + 17 verbatim, 16 + 14 + 7 aligned) or a main
// and a length symbol, after which it refills if fewer than an offset's
// bits remain. After a literal at least 32 remain, so the next entry is
// looked up before the refill, whose load then stays off the chain that
// runs from one symbol to the next. (The refill only adds bits below those
// the lookup reads.) On 32-bit hosts (>= 16 bits a refill) every field
// refills, and 17 offset bits come in two parts.
template <bool Aligned>
FDI_HOT_LOOP FDI_NOINLINE bool decode_fast(lzx_state &s, lzx_bits &reader, size_t &at_io, const size_t fast_end,
                                           const size_t reach) {
    lzx_bits b = reader;
    uint8_t *const win = s.window();
    const size_t buf_size = s.buf_size;
    size_t at = at_io;
    uint32_t r0 = s.r[0], r1 = s.r[1], r2 = s.r[2];
    bool ok = false;

    b.refill();
    uint32_t e = lookup(s.main, b);
    while (at < fast_end) {
        if (FDI_UNLIKELY(!e)) goto done;
        b.remove_field(e);
        if (!(e & match_flag)) {
            win[at++] = (uint8_t)(e >> 8);
            if (wide) {
                e = lookup(s.main, b);
                b.refill();
            } else {
                b.refill();
                e = lookup(s.main, b);
            }
            continue;
        }
        if (!wide) b.refill();

        // Length: header 7 adds a length symbol.
        unsigned len = ((e >> 8) & 7) + min_match;
        if (len == num_primary_lengths + min_match) {
            unsigned le = lookup(s.length, b);
            if (FDI_UNLIKELY(!le)) goto done;
            len += le >> entry_len_bits;
            b.remove(le & entry_len_mask);
            // The offset needs at most 17 + 7 bits; short codes usually
            // leave them, so the refill is rarely taken.
            if (wide && FDI_UNLIKELY((b.avail & lzx_bits::avail_mask) < 17 + 7)) b.refill();
        }
        if (!wide) b.refill();

        // Offset. In aligned blocks the aligned symbol is read, and on
        // 64-bit hosts counted only where the entry says so, without a
        // branch.
        unsigned slot = e >> 26;
        uint32_t dist;
        if (FDI_LIKELY(slot >= 3)) {
            uint32_t v;
            if (wide) {
                v = (uint32_t)((b.buf >> 1) >> ((e >> 17) & 63));
                b.remove_field(e >> 11);
            } else {
                v = pop_offset_bits(b, (e >> 11) & 31);
            }
            dist = s.base[slot];
            if (Aligned && wide) {
                uint32_t split = 0u - ((e >> aligned_flag_bit) & 1);
                uint32_t ae = s.aligned.table[b.peek(aligned_code::table_bits)];
                b.remove(ae & entry_len_mask & split);
                dist += (v << (split & 3)) + ((ae >> entry_len_bits) & split);
            } else if (Aligned && ((e >> aligned_flag_bit) & 1)) {
                // On 32-bit hosts the aligned symbol needs a refill of
                // its own: a branch then spares it every offset that
                // takes none (all of them in verbatim blocks, which the
                // stub decodes here too).
                b.refill();
                uint32_t ae = s.aligned.table[b.peek(aligned_code::table_bits)];
                b.remove(ae & entry_len_mask);
                dist += (v << 3) + (ae >> entry_len_bits);
            } else {
                dist += v;
            }
            r2 = r1;
            r1 = r0;
        } else {
            dist = slot == 0 ? r0 : slot == 1 ? r1 : r2;
            if (slot == 1) r1 = r0;
            if (slot == 2) r2 = r0;
        }
        r0 = dist;

        // The source, wrapped into the ring without a branch. When it
        // wrapped and still ends before the ring does, it lies a frame
        // or more ahead of `at` and the match is shorter than dist: a
        // plain forward copy of it is right.
        if (FDI_UNLIKELY(dist > at + reach)) goto done;
        size_t from = at - dist;
        from += buf_size & (0 - (size_t)(from > at));
        if (FDI_LIKELY(from + len <= buf_size))
            lz_copy_fast(win + at, win + from, len, dist);
        else
            lz_copy_from_ring(win, buf_size, at, from, len);
        at += len;
        b.refill();
        e = lookup(s.main, b);
    }
    ok = true;
done:
    s.r[0] = r0;
    s.r[1] = r1;
    s.r[2] = r2;
    reader = b;
    at_io = at;
    return ok;
}

// Decodes verbatim or aligned-offset symbols from `pos` up to exactly
// `run_end` (inside the current frame and block). Returns false on bad data.
// Aligned lets the compiler drop the aligned paths from verbatim blocks;
// decode_run<true> also decodes them, as their main entries never ask for
// an aligned symbol.
template <bool Aligned>
bool decode_run(lzx_state &s, lzx_bits &reader, uint8_t *const pos_in, uint8_t *const run_end, uint8_t *const frame) {
    uint8_t *const win = s.window();
    const size_t buf_size = s.buf_size;
    // Positions are ring offsets: the window sits right after the state, so
    // every access is s-relative and the loop needs fewer registers.
    size_t at = (size_t)(pos_in - win);
    const size_t end_at = (size_t)(run_end - win);
    // A match may reach back over what this frame has produced plus the
    // history before it: dist <= (at - frame offset) + history, that is
    // dist <= at + reach, in wrapping arithmetic.
    const size_t reach = s.history - (size_t)(frame - win);
    if (end_at - at > fast_margin && !decode_fast<Aligned>(s, reader, at, end_at - fast_margin, reach))
        return false;

    lzx_bits b = reader;
    uint32_t r0 = s.r[0], r1 = s.r[1], r2 = s.r[2];
    bool ok = false;

    // Careful loop: checks every length against the run end and copies
    // exactly, so nothing is written past run_end.
    while (at < end_at) {
        b.refill();
        uint32_t e = lookup(s.main, b);
        if (!e) goto done;
        b.remove(e & entry_len_mask);
        if (!(e & match_flag)) {
            win[at++] = (uint8_t)(e >> 8);
            continue;
        }
        unsigned len = ((e >> 8) & 7) + min_match;
        if (len == num_primary_lengths + min_match) {
            b.refill();
            int ls = decode_sym(s.length, b);
            if (ls < 0) goto done;
            len += (unsigned)ls;
        }
        unsigned slot = e >> 26;
        unsigned extra = (e >> 11) & 31;
        bool split = (e >> aligned_flag_bit) & 1;
        uint32_t dist;
        if (slot < 3) {
            dist = slot == 0 ? r0 : slot == 1 ? r1 : r2;
            if (slot == 1) r1 = r0;
            else if (slot == 2) r2 = r0;
            r0 = dist;
        } else {
            dist = s.base[slot];
            b.refill();
            if (Aligned && split) {
                dist += (uint32_t)b.pop0(extra) << 3; // extra <= 14
                b.refill();
                int a = decode_sym(s.aligned, b);
                if (a < 0) goto done;
                dist += (unsigned)a;
            } else {
                dist += pop_offset_bits(b, extra);
            }
            r2 = r1;
            r1 = r0;
            r0 = dist;
        }
        if (len > end_at - at) goto done;
        if (dist > at + reach) goto done;
        size_t from = dist <= at ? at - dist : at + buf_size - dist;
        lz_copy_from_ring(win, buf_size, at, from, len);
        at += len;
    }
    ok = true;
done:
    s.r[0] = r0;
    s.r[1] = r1;
    s.r[2] = r2;
    reader = b;
    return ok;
}

// ---------------------------------------------------------------------------
// E8 translation
// ---------------------------------------------------------------------------

// Turns the absolute CALL targets the compressor wrote back into relative
// ones. Leaders in the last 10 bytes of a frame are left alone (their
// operand would reach into the last 6 bytes, which are never translated),
// and the four operand bytes after any leader are skipped whether or not
// they were translated.
FDI_INLINE void undo_e8_at(uint8_t *p, int32_t cur, int32_t e8_size) {
    int32_t operand = (int32_t)load_le32(p + 1);
    if (e8_to_relative(operand, cur, e8_size)) cabfmt::store_le32(p + 1, (uint32_t)operand);
}

// Offset of the first E8 byte before `limit`, or limit: frames without one
// are returned from the window uncopied.
#if defined(__SSE2__)
// A mask of the E8 bytes among the 32 at p, bit n for p[n].
FDI_INLINE uint32_t e8_mask32(const uint8_t *p) {
    const __m128i e8s = _mm_set1_epi8((char)0xe8);
    uint32_t lo = (uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)p), e8s));
    uint32_t hi = (uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)(p + 16)), e8s));
    return lo | hi << 16;
}
#endif

FDI_HOT_LOOP uint32_t first_e8(const uint8_t *data, uint32_t limit) {
    uint32_t i = 0;
#if defined(__SSE2__)
    for (; limit - i >= 32; i += 32) {
        uint32_t m = e8_mask32(data + i);
        if (m) return i + (uint32_t)__builtin_ctz(m);
    }
#endif
    while (i < limit && data[i] != 0xe8) i++;
    return i;
}

// Translates the calls of a frame of `size` (> 10) bytes whose first
// leader is at `start`.
FDI_HOT_LOOP void undo_e8(uint8_t *data, uint32_t size, uint32_t start, uint32_t folder_pos, int32_t e8_size) {
    uint8_t *p = data + start;
    uint8_t *const end = data + size - 10;
#if defined(__SSE2__)
    // Thirty-two bytes a step: a mask of the E8 bytes, each handled in turn;
    // `skip` carries the operand bytes of a call into the next step.
    unsigned skip = 0;
    while (end - p >= 32) {
        uint32_t m = e8_mask32(p);
        m &= ~0u << skip;
        skip = 0;
        while (m) {
            unsigned i = (unsigned)__builtin_ctz(m);
            undo_e8_at(p + i, (int32_t)(folder_pos + (uint32_t)(p + i - data)), e8_size);
            // The operand's bytes are never leaders.
            if (i + 5 >= 32) {
                skip = i + 5 - 32;
                m = 0;
            } else {
                m &= ~0u << (i + 5);
            }
        }
        p += 32;
    }
    p += skip;
#endif
    while (p < end) {
        if (*p != 0xe8) {
            p++;
            continue;
        }
        undo_e8_at(p, (int32_t)(folder_pos + (uint32_t)(p - data)), e8_size);
        p += 5;
    }
}

// ---------------------------------------------------------------------------
// One data block = one frame
// ---------------------------------------------------------------------------

decode_result fail(lzx_state &s) {
    s.failed = true;
    return decode_bad_data;
}

decode_result lzx_decode(void *state, const uint8_t *in, uint32_t in_len, uint32_t out_len, const uint8_t **out) {
    lzx_state &s = *static_cast<lzx_state *>(state);
    if (s.failed || s.short_frame || out_len == 0 || out_len > frame_size || in_len > max_block_in) return fail(s);
    if (out_len < frame_size) s.short_frame = true;

    uint8_t *const frame = s.window() + s.frame_pos;
    uint8_t *const frame_end = frame + out_len;
    uint8_t *pos = frame;
    const uint8_t *const in_end = in + in_len;
    block_input bi = {in, in_end, 0};
    // Input position: `raw` while between bit-coded parts (at the start of
    // the data block, inside and right after uncompressed blocks), the bit
    // reader while `bits` is set.
    const uint8_t *raw = in;
    bool bits = false;
    lzx_bits b;
    b.init(in, 0);

    while (pos < frame_end) {
        if (s.block_remaining == 0) {
            if (!bits) {
                if (s.pad_pending) {
                    if (raw >= in_end) return fail(s);
                    raw++;
                    s.pad_pending = false;
                }
                start_bits(bi, b, (size_t)(raw - in));
                bits = true;
            }
            if (!read_block_header(s, b, bi, &raw)) return fail(s);
            if (s.block_type == block_uncompressed) bits = false;
            continue;
        }
        uint32_t run = s.block_remaining;
        if (run > (uint32_t)(frame_end - pos)) run = (uint32_t)(frame_end - pos);
        if (s.block_type == block_uncompressed) {
            if ((size_t)(in_end - raw) < run) return fail(s);
            __builtin_memcpy(pos, raw, run);
            raw += run;
            pos += run;
            s.block_remaining -= run;
            if (s.block_remaining == 0 && (s.block_size & 1)) s.pad_pending = true;
            continue;
        }
        if (!bits) {
            start_bits(bi, b, (size_t)(raw - in));
            bits = true;
        }
#if defined(FDI_SMALL_CODE)
        // The stub keeps one copy of the loops.
        bool ok = decode_run<true>(s, b, pos, pos + run, frame);
#else
        bool ok = s.block_type == block_aligned ? decode_run<true>(s, b, pos, pos + run, frame)
                                                : decode_run<false>(s, b, pos, pos + run, frame);
#endif
        if (!ok) return fail(s);
        pos += run;
        s.block_remaining -= run;
    }

    // The frame's bits must all have been in this data block.
    if (bits) {
        if (b.overrun()) return fail(s);
    } else if (s.pad_pending && raw < in_end) {
        s.pad_pending = false; // the pad closes this data block
    }

    const uint32_t index = s.frame_index;
    const uint32_t folder_pos = s.folder_pos;
    s.frame_pos += out_len;
    if (s.frame_pos == s.buf_size) s.frame_pos = 0;
    s.history = s.history + out_len > s.window_size ? s.window_size : s.history + out_len;
    if (s.frame_index < e8_frame_limit) s.frame_index++;
    s.folder_pos += out_len;

    *out = frame;
    if (s.e8_size != 0 && s.e8_seen && index < e8_frame_limit && out_len > 10) {
        uint32_t start = first_e8(frame, out_len - 10);
        if (start < out_len - 10) {
            // The window keeps the untranslated bytes later matches copy.
            __builtin_memcpy(s.e8_out, frame, out_len);
            undo_e8(s.e8_out, out_len, start, folder_pos, s.e8_size);
            *out = s.e8_out;
        }
    }
    return decode_ok;
}

} // namespace

const decoder_ops lzx_ops = {lzx_state_size, lzx_reset, lzx_decode};

} // namespace fdi
