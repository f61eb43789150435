// mszip.cpp - MSZIP folders: each data block is "CK" and a raw deflate
// stream ending in a final deflate block, whose 32 KiB window carries over
// from the previous data blocks of the folder.
//
// Why it is fast
//  - One table lookup decodes most symbols outright. A litlen entry holds the
//    literal byte, or the match length base and its extra-bit count, plus how
//    many bits to drop; dropping codeword and extra bits is one shift, and
//    the extra bits are then cut from the word saved before the shift.
//    Codewords longer than the main table take one more lookup in a
//    subtable. Distances work the same way.
//  - The main loop runs only while input and output both have room for the
//    most one iteration can read or write. Inside it the bit buffer refills
//    with one unconditional word load, nothing is bounds-checked except the
//    match distance, and matches are copied a word at a time, running past
//    their end into slack the state owns.
//  - The next litlen entry is looked up before the refill and the match copy,
//    so their latencies overlap; on 64-bit builds a refill covers three
//    literals or a whole match.
//  - Blocks decode straight into a window laid out as [32 KiB history][block
//    + copy slack], so a match is plain pointer arithmetic with no wrap;
//    before a block that would not fit, the last 32 KiB move down to become
//    the history (see window_blocks).
//
// Why it is safe on hostile input
//  - Every match distance is checked against the bytes this folder has
//    really produced; lengths are checked against the block's size, either
//    by the main loop's margin or one by one in the careful loop that
//    finishes each block.
//  - Code lengths must form a complete prefix code, except the distance code,
//    which may be empty or a single one-bit codeword (as deflate allows).
//    Codewords no symbol owns and the unused symbols (286, 287 and distances
//    30, 31) land on entries that fail the block.
//  - Truncated input reads as zero bits from the slack; the reader's overrun
//    check at every deflate block start and at the end fails the block. Every
//    loop is bounded by output produced or input consumed.
#include "bitreader.h"
#include "cpu.h"
#include "decoder.h"
#include "lz_copy.h"

namespace fdi {
namespace {

// ---------------------------------------------------------------------------
// Deflate's alphabets.
// ---------------------------------------------------------------------------
constexpr uint32_t max_distance = 32768; // deflate's window
constexpr uint32_t max_match = 258;
constexpr unsigned max_codeword = 15;
constexpr unsigned num_litlen_syms = 288; // 256 literals, end, 29 lengths, 2 unused
constexpr unsigned num_dist_syms = 32;    // 30 distances, 2 unused
constexpr unsigned num_precode_syms = 19;
constexpr unsigned end_of_block = 256;

// Main table sizes. 11 bits catch nearly every litlen codeword of real data
// while the table (8 KiB) stays in L1; 8 bits do the same for distances.
// The precode's codewords are at most 7 bits, so its table is direct.
constexpr unsigned litlen_table_bits = 11;
constexpr unsigned dist_table_bits = 8;
constexpr unsigned precode_bits = 7;

// Capacity of a main table plus its subtables. A subtable of 2^s entries
// belongs to a prefix whose subtree is filled by codewords reaching s bits
// below the main table, and a filled subtree that deep holds at least s + 1
// codewords. With n symbols and s at most S = 15 - table_bits, that makes at
// most ceil(n / (S + 1)) subtables of at most 2^S entries: litlen 2048 +
// 58 * 16, distance 256 + 4 * 128. Building also checks capacity, so a
// mistake here could only refuse a stream, never overflow.
constexpr uint32_t table_capacity(unsigned syms, unsigned table_bits) {
    return (1u << table_bits) + (syms + max_codeword - table_bits) / (max_codeword - table_bits + 1) *
                                    (1u << (max_codeword - table_bits));
}
static_assert(table_capacity(288, 11) == 2048 + 58 * 16 && table_capacity(32, 8) == 256 + 4 * 128,
              "table capacities");
constexpr uint32_t litlen_capacity = table_capacity(num_litlen_syms, litlen_table_bits);
constexpr uint32_t dist_capacity = table_capacity(num_dist_syms, dist_table_bits);

// ---------------------------------------------------------------------------
// Table entries, 32 bits:
//   bits 0-7   bits to drop: the codeword (or its part past the main table)
//              plus, for lengths and distances, the extra bits
//   bits 8-11  the codeword part alone, where the extra bits start; in a
//              subtable pointer, the subtable's index bits
//   bit 13     end of block          } both with exceptional
//   bit 14     subtable pointer      }
//   bit 15     exceptional: end of block, subtable pointer, or no symbol
//   bits 16-30 literal byte, length base, distance base or subtable start
//   bit 31     literal (a sign test)
// A symbol's entry is its template plus len * 0x101, which fills both
// length fields at once.
// ---------------------------------------------------------------------------
constexpr uint32_t e_eob = 1u << 13;
constexpr uint32_t e_subtable = 1u << 14;
constexpr uint32_t e_exceptional = 1u << 15;
constexpr uint32_t e_literal = 1u << 31;
constexpr uint32_t e_invalid = e_exceptional;

// Templates of the length symbols (257..285) and the distance symbols:
// base << 16 | extra-bit count.
struct length_templates {
    uint32_t v[29];
};
struct dist_templates {
    uint32_t v[30];
};

constexpr length_templates make_length_templates() {
    length_templates t{};
    // Lengths 3..10 by one, then four codes per extra bit, then 258 alone.
    uint32_t base = 3;
    for (unsigned i = 0; i < 28; i++) {
        unsigned extra = i < 8 ? 0 : (i - 4) / 4;
        t.v[i] = base << 16 | extra;
        base += 1u << extra;
    }
    t.v[28] = max_match << 16;
    return t;
}

constexpr dist_templates make_dist_templates() {
    dist_templates t{};
    // Distances 1..4 by one, then two codes per extra bit (up to 13).
    uint32_t base = 1;
    for (unsigned i = 0; i < 30; i++) {
        unsigned extra = i < 4 ? 0 : (i - 2) / 2;
        t.v[i] = base << 16 | extra;
        base += 1u << extra;
    }
    return t;
}

constexpr length_templates length_tmpl = make_length_templates();
constexpr dist_templates dist_tmpl = make_dist_templates();
static_assert(length_tmpl.v[27] >> 16 == 227 && (length_tmpl.v[27] & 0xff) == 5, "length bases");
static_assert(dist_tmpl.v[29] >> 16 == 24577 && (dist_tmpl.v[29] & 0xff) == 13, "distance bases");

// The alphabet a table decodes, which gives each symbol its template. Each
// names where its templates start in sym_templates below.
enum alphabet : unsigned {
    alpha_precode = 0,
    alpha_litlen = num_precode_syms,
    alpha_dist = num_precode_syms + num_litlen_syms,
};

constexpr uint32_t sym_template(alphabet a, unsigned sym) {
    if (a == alpha_precode) return sym << 16;
    if (a == alpha_dist) return sym < 30 ? dist_tmpl.v[sym] : e_invalid;
    if (sym < 256) return e_literal | sym << 16;
    if (sym == end_of_block) return e_exceptional | e_eob;
    return sym < 286 ? length_tmpl.v[sym - 257] : e_invalid;
}

// Host builds look the templates up, all three alphabets in one table; the
// stub computes them per symbol instead and saves the 1.3 KiB.
struct all_templates {
    uint32_t v[num_precode_syms + num_litlen_syms + num_dist_syms];
};
constexpr all_templates make_all_templates() {
    all_templates t{};
    for (unsigned i = 0; i < num_precode_syms; i++) t.v[alpha_precode + i] = sym_template(alpha_precode, i);
    for (unsigned i = 0; i < num_litlen_syms; i++) t.v[alpha_litlen + i] = sym_template(alpha_litlen, i);
    for (unsigned i = 0; i < num_dist_syms; i++) t.v[alpha_dist + i] = sym_template(alpha_dist, i);
    return t;
}
constexpr all_templates sym_templates = make_all_templates();

// Order in which the precode lengths are sent.
constexpr uint8_t precode_order[num_precode_syms] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                     11, 4,  12, 3, 13, 2, 14, 1, 15};

// ---------------------------------------------------------------------------
// State: decode tables, then the window.
// ---------------------------------------------------------------------------

// The fast loop writes up to two literals plus one literal or match per
// iteration; it runs while that much still fits in the block.
constexpr uint32_t fast_out_margin = 2 + max_match;

// Match copies in the fast loop may run past a match's end, and so past
// the block's last byte (lz_copy.h); this slack after the block takes
// those stores.
constexpr uint32_t copy_slack = 64;
static_assert(copy_slack >= lz_copy_overshoot, "match copy overrun");

// Blocks the window holds after its history before the history must move
// down (one 32 KiB move per window_blocks full blocks). Two halve the moves:
// on gcab's corpus cabinet a third fewer D1 misses (cachegrind) and about
// 1% less time through FDICopy, for 32 KiB more state (157 KiB of heap in
// all). Three are no faster than two and would take the heap to 189 KiB.
constexpr uint32_t window_blocks = 2;
constexpr uint32_t window_size = max_distance + window_blocks * max_block_out + copy_slack;

struct mszip_state {
    // The litlen table, then the distance table: the decode loop reaches
    // both from one base register.
    uint32_t tables[litlen_capacity + dist_capacity];
    uint32_t precode[1u << precode_bits];
    uint8_t lens[num_litlen_syms + num_dist_syms];
    uint16_t sorted[num_litlen_syms];

    uint32_t pos;      // window offset where the next block goes
    uint32_t hist_len; // bytes before pos this folder has produced
    uint8_t litlen_bits; // main litlen table bits of the current code
    bool fixed_loaded; // the tables hold the fixed codes

    uint8_t window[window_size];
};

// ---------------------------------------------------------------------------
// Table building.
// ---------------------------------------------------------------------------

// Builds the decode table of a canonical code from its lengths. Returns the
// main table's bits, or 0 when the lengths are not a code deflate accepts:
// over-subscribed, or incomplete other than the empty or one-codeword codes
// `incomplete_ok` allows. With max_bits_fixed the main table has exactly
// max_bits bits; otherwise it shrinks to the longest codeword, so short codes
// (the fixed ones, small blocks) fill fewer entries.
unsigned build_table(uint32_t *table, uint32_t capacity, const uint8_t *lens, unsigned num_syms,
                     alphabet alpha, unsigned max_bits, bool max_bits_fixed,
                     bool incomplete_ok, uint16_t *sorted) {
    uint32_t count[max_codeword + 1] = {};
    for (unsigned s = 0; s < num_syms; s++) count[lens[s]]++;

    // Kraft sum: `left` is the unused code space at each length.
    int32_t left = 1;
    unsigned max_len = 0;
    uint32_t used = 0;
    for (unsigned len = 1; len <= max_codeword; len++) {
        left = left * 2 - (int32_t)count[len];
        if (left < 0) return 0;
        if (count[len]) max_len = len;
        used += count[len];
    }
    bool incomplete = left != 0;
    if (incomplete && !(incomplete_ok && (used == 0 || (used == 1 && count[1] == 1)))) return 0;

    unsigned bits = max_bits;
    if (!max_bits_fixed && max_len < max_bits) bits = max_len ? max_len : 1;
    const uint32_t main_size = 1u << bits;

    // Symbols sorted by length, then by value: the canonical order. The
    // unused symbols sort too, to the front, where they are skipped: a
    // branch on each length would be taken at random in a sparse code.
    uint32_t offs[max_codeword + 1];
    offs[0] = 0;
    for (unsigned len = 0; len < max_codeword; len++) offs[len + 1] = offs[len] + count[len];
    for (unsigned s = 0; s < num_syms; s++) sorted[offs[lens[s]]++] = (uint16_t)s;
    const uint16_t *sym = sorted + count[0];
#if defined(FDI_SMALL_CODE)
    auto tmpl = [alpha](unsigned sy) { return sym_template(alpha, sy); };
#else
    const uint32_t *const tv = sym_templates.v + alpha;
    auto tmpl = [tv](unsigned sy) { return tv[sy]; };
#endif

    // Walk the codewords in canonical order, keeping each one bit-reversed
    // (`rev`), since deflate sends codewords from their top bit and the
    // table is indexed by the bits as they arrive. Going one length longer
    // appends a zero to the codeword, which leaves the reversed value alone.
    //
    // The next codeword adds one at the top bit of the reversed value,
    // carrying downwards: the carry stops at the highest clear bit below
    // len, found with one bit scan (a loop over the set bits would branch a
    // different number of times per codeword, which the branch predictor
    // cannot follow). Only the last codeword has no clear bit; the `| 1`
    // keeps the scan defined there, and rev is not used after it.
    uint32_t rev = 0;
    auto next_codeword = [&rev](unsigned len) {
        const uint32_t bit = 1u << (31 ^ __builtin_clz((~rev & ((1u << len) - 1)) | 1));
        rev = (rev & (bit - 1)) | bit;
    };

    // The main table grows by doubling: while codewords of length `len` are
    // placed, only its first 2^len entries exist, each codeword in one
    // entry. Copying those entries up doubles the table and repeats every
    // shorter codeword where it belongs, so each entry is written about
    // twice in block copies instead of once per codeword in a strided loop.
    // Entries no codeword reaches stay invalid (an incomplete code), or
    // become subtable pointers once the main table is whole.
    table[0] = e_invalid;
    unsigned len = 1;
    for (; len <= bits; len++) {
        __builtin_memcpy(table + (1u << (len - 1)), table, sizeof(uint32_t) << (len - 1));
        for (uint32_t n = count[len]; n; n--) {
            table[rev] = tmpl(*sym++) + len * 0x101;
            next_codeword(len);
        }
    }

    // Codewords longer than the main table go to subtables, one for each
    // prefix of the main table's bits they share.
    uint32_t next_sub = main_size;
    uint32_t sub_prefix = ~0u, sub_start = 0, sub_bits = 0;
    for (; len <= max_len; len++) {
        for (uint32_t n = count[len]; n; n--) {
            const uint32_t prefix = rev & (main_size - 1);
            if (prefix != sub_prefix) {
                // The first codeword under a new prefix: size its subtable
                // by how deep the codewords left in order (n at this
                // length, all of each longer one) go before they fill the
                // prefix's subtree.
                sub_bits = len - bits;
                int32_t room = (1 << sub_bits) - (int32_t)n;
                while (room > 0 && bits + sub_bits < max_codeword) {
                    sub_bits++;
                    room = room * 2 - (int32_t)count[bits + sub_bits];
                }
                if (next_sub + (1u << sub_bits) > capacity) return 0;
                sub_prefix = prefix;
                sub_start = next_sub;
                next_sub += 1u << sub_bits;
                table[prefix] = e_exceptional | e_subtable | sub_start << 16 | sub_bits << 8 | bits;
            }
            const uint32_t e = tmpl(*sym++) + (len - bits) * 0x101;
            for (uint32_t j = rev >> bits; j < (1u << sub_bits); j += 1u << (len - bits))
                table[sub_start + j] = e;
            next_codeword(len);
        }
    }
    return bits;
}

// The litlen code must be complete; its main table shrinks with short codes.
bool build_litlen_table(mszip_state *s, const uint8_t *lens) {
    unsigned bits = build_table(s->tables, litlen_capacity, lens, num_litlen_syms, alpha_litlen,
                                litlen_table_bits, false, false, s->sorted);
    s->litlen_bits = (uint8_t)bits;
    return bits != 0;
}

// The distance code may be empty or one codeword; its main table is fixed.
bool build_dist_table(mszip_state *s, const uint8_t *lens) {
    return build_table(s->tables + litlen_capacity, dist_capacity, lens, num_dist_syms, alpha_dist,
                       dist_table_bits, true, true, s->sorted) != 0;
}

bool load_fixed_tables(mszip_state *s) {
    uint8_t *lens = s->lens;
    unsigned i = 0;
    for (; i < 144; i++) lens[i] = 8;
    for (; i < 256; i++) lens[i] = 9;
    for (; i < 280; i++) lens[i] = 7;
    for (; i < 288; i++) lens[i] = 8;
    for (i = 0; i < num_dist_syms; i++) lens[num_litlen_syms + i] = 5;
    s->fixed_loaded = build_litlen_table(s, lens) && build_dist_table(s, lens + num_litlen_syms);
    return s->fixed_loaded;
}

// Reads a dynamic block's header and builds its tables.
bool read_dynamic_tables(mszip_state *s, lsb_bits &br) {
    br.refill();
    const unsigned nlit = 257 + (unsigned)br.pop(5);
    const unsigned ndist = 1 + (unsigned)br.pop(5);
    const unsigned nprecode = 4 + (unsigned)br.pop(4);

    uint8_t pre_lens[num_precode_syms] = {};
    for (unsigned i = 0; i < nprecode; i++) {
        br.refill();
        pre_lens[precode_order[i]] = (uint8_t)br.pop(3);
    }
    if (!build_table(s->precode, 1u << precode_bits, pre_lens, num_precode_syms, alpha_precode,
                     precode_bits, true, false, s->sorted))
        return false;

    // Code lengths, run-length coded across both codes together.
    uint8_t *lens = s->lens;
    const unsigned total = nlit + ndist;
    unsigned i = 0;
    while (i < total) {
        // A precode codeword (7 bits) and its extra bits (7): a refill
        // covers two such symbols on 32-bit builds, four on 64-bit.
        if (br.avail < precode_bits + 7) br.refill();
        uint32_t e = s->precode[br.peek(precode_bits)];
        br.remove(e & 0xff);
        unsigned sym = e >> 16;
        if (sym < 16) {
            lens[i++] = (uint8_t)sym;
            continue;
        }
        uint8_t val = 0;
        unsigned rep;
        if (sym == 16) {
            if (i == 0) return false; // nothing to repeat
            val = lens[i - 1];
            rep = 3 + (unsigned)br.pop(2);
        } else if (sym == 17) {
            rep = 3 + (unsigned)br.pop(3);
        } else {
            rep = 11 + (unsigned)br.pop(7);
        }
        if (rep > total - i) return false;
        while (rep--) lens[i++] = val;
    }
    if (lens[end_of_block] == 0) return false; // the block could never end

    // The distance lengths move out, since they follow the litlen lengths
    // at nlit, not at 288; unsent litlen lengths are zero.
    uint8_t dist_lens[num_dist_syms] = {};
    for (unsigned d = 0; d < ndist; d++) dist_lens[d] = lens[nlit + d];
    for (unsigned l = nlit; l < num_litlen_syms; l++) lens[l] = 0;

    s->fixed_loaded = false;
    return build_dist_table(s, dist_lens) && build_litlen_table(s, lens);
}

// ---------------------------------------------------------------------------
// Huffman block decoding.
// ---------------------------------------------------------------------------

// The decode loop is compiled once for the baseline instruction set and, on
// x86-64 hosts, once more with BMI2, picked at run time (decode_huffman,
// cpu.h).

// The low n bits of v. In the BMI2 loop this is one bzhi, written out
// because the compiler, having hoisted the all-ones constant out of the
// loop, builds the mask in three instructions instead.
template <bool Bmi2>
FDI_INLINE bitbuf_t low_bits(bitbuf_t v, unsigned n) {
#if FDI_CPU_VARIANTS
    if (Bmi2) {
        bitbuf_t r;
        __asm__("bzhi %2, %1, %0" : "=r"(r) : "rm"(v), "r"((bitbuf_t)n));
        return r;
    }
#endif
    return v & (((bitbuf_t)1 << n) - 1);
}

// A length or distance: the entry's base plus the extra bits that followed
// its codeword in `saved`, the buffer before the entry was dropped.
// The shift count is masked to the word's shift range (six bits on 64-bit
// builds), not to four bits: bits 12-13 are clear in every length and
// distance entry, and x86 shifts mask their count that way themselves, so
// this mask costs no instruction.
template <bool Bmi2>
FDI_INLINE uint32_t entry_value(uint32_t entry, bitbuf_t saved) {
    return (entry >> 16) + (uint32_t)(low_bits<Bmi2>(saved, entry & 0xff) >> ((entry >> 8) & (bitbuf_bits - 1)));
}

// Bit budgets of the fast loop. After a refill the buffer holds fast_fill
// bits (56 on 64-bit builds); between refills an iteration may use, worst
// case:
//   three main-table literals, then a peek for the next entry
//   two literals, then a length through a subtable (pointer, then the
//     codeword's rest and the extra bits)
//   a distance through a subtable, then a peek for the next entry
// On 32-bit builds (24 bits) every part gets a refill of its own; the
// largest part is a main-table distance and its extra bits.
constexpr unsigned max_length_extra = 5;
constexpr unsigned max_dist_extra = 13;
constexpr bool wide_bits = bitbuf_bits >= 64;
constexpr unsigned fast_fill = lsb_bits::fill_bits;
constexpr unsigned litlen_sub_part = max_codeword - litlen_table_bits + max_length_extra;
constexpr unsigned dist_sub_part = max_codeword - dist_table_bits + max_dist_extra;
static_assert(!wide_bits || fast_fill >= 4 * litlen_table_bits, "three literals and a peek");
static_assert(!wide_bits || fast_fill >= 3 * litlen_table_bits + litlen_sub_part,
              "two literals and a length through a subtable");
static_assert(!wide_bits || fast_fill >= litlen_table_bits + max_length_extra + 2 * litlen_table_bits,
              "two literals and a main-table length");
static_assert(!wide_bits || fast_fill >= dist_table_bits + dist_sub_part + litlen_table_bits,
              "a distance through a subtable and a peek");
static_assert(fast_fill >= dist_table_bits + max_dist_extra && fast_fill >= dist_sub_part &&
                  fast_fill >= 2 * litlen_table_bits,
              "each part of a symbol after its own refill");

// Refills in one fast-loop iteration: two on 64-bit (after the distance
// lookup and after the next litlen lookup), up to four on 32-bit (also
// around each subtable lookup).
constexpr uint32_t fast_refills = wide_bits ? 2 : 4;
// The fast loop may start an iteration while `next` is this far before the
// end of the slack: the first iteration follows one more refill, each refill
// advances `next` by at most a word less a byte, and the last loads a word.
constexpr uint32_t fast_in_margin = fast_refills * (sizeof(bitbuf_t) - 1) + sizeof(bitbuf_t);
static_assert(fast_in_margin <= input_slack, "fast loop loads stay in the slack");

// The fast loop's bit reader, held in locals. `bits` counts valid bits in
// its low byte only: subtracting whole entries (whose low byte is the
// length to drop) leaves junk above it, which saves masking the drop
// counts (no borrow: every drop is within the budget).
struct fast_reader {
    bitbuf_t buf;
    uint32_t bits;
    const uint8_t *next;

    // One unconditional word load; the whole bytes that fit are counted in.
    FDI_INLINE void refill() {
        buf |= load_le_word(next) << (bits & (bitbuf_bits - 1));
        next += (bitbuf_bits / 8 - 1) - ((bits >> 3) & (bitbuf_bits / 8 - 1));
        bits |= fast_fill;
    }

    // Drops the bits an entry (or a plain count) names; returns the buffer
    // from before, whose low bits hold the extra bits that went with it.
    FDI_INLINE bitbuf_t drop(uint32_t e) {
        bitbuf_t before = buf;
        buf >>= (uint8_t)e;
        bits -= e;
        return before;
    }

    void store(lsb_bits &br) const {
        br.buf = buf;
        br.avail = bits & 0xff;
        br.next = next;
    }
};

// The fast loop of a Huffman-coded deflate block: runs while input and
// output have room for the most one iteration reads or writes. Returns the
// new output position, with *block_end set at the block's end, or null on
// bad data. The stub builds it apart from the careful loop, for speed
// (FDI_HOT_LOOP), and the careful loop for size.
template <bool Bmi2>
FDI_HOT_LOOP FDI_INLINE uint8_t *decode_fast(const mszip_state *s, lsb_bits &br, uint8_t *out,
                                             uint8_t *const out_end, const uint8_t *const window_lo,
                                             bool *block_end) {
    const uint32_t *const lt = s->tables;
    auto dt = [lt](bitbuf_t i) { return lt[litlen_capacity + i]; };
    const unsigned ltb = s->litlen_bits;
    const bitbuf_t lmask = ((bitbuf_t)1 << ltb) - 1;
    constexpr bitbuf_t dmask = ((bitbuf_t)1 << dist_table_bits) - 1;
    uint32_t entry;
    bitbuf_t saved;

    // -- Fast loop. ----------------------------------------------------------
    // Locals hold the reader (fast_reader).
    if ((uint32_t)(out_end - out) >= fast_out_margin) {
        uint8_t *const out_fast_last = out_end - fast_out_margin;
        const uint8_t *const in_fast_last = br.end + input_slack - fast_in_margin;
        if (br.next <= in_fast_last) {
            fast_reader f = {br.buf, br.avail, br.next};

            // Invariant at the top: a refill was the last thing done to f.buf
            // (f.bits >= fast_fill), and `entry` is the main-table entry for
            // the next bits.
            f.refill();
            entry = lt[f.buf & lmask];
            do {
                saved = f.drop(entry);
                if ((int32_t)entry < 0) { // literal
                    if (wide_bits) {
                        uint8_t lit = (uint8_t)(entry >> 16);
                        entry = lt[f.buf & lmask];
                        saved = f.drop(entry);
                        *out++ = lit;
                        if ((int32_t)entry < 0) {
                            lit = (uint8_t)(entry >> 16);
                            entry = lt[f.buf & lmask];
                            saved = f.drop(entry);
                            *out++ = lit;
                            if ((int32_t)entry < 0) {
                                lit = (uint8_t)(entry >> 16);
                                entry = lt[f.buf & lmask];
                                f.refill();
                                *out++ = lit;
                                continue;
                            }
                        }
                        // `entry` (dropped) is a length, pointer or end.
                    } else {
                        uint8_t lit = (uint8_t)(entry >> 16);
                        entry = lt[f.buf & lmask];
                        f.refill();
                        *out++ = lit;
                        continue;
                    }
                }
                if (FDI_UNLIKELY(entry & e_exceptional)) {
                    if (entry & e_eob) goto fast_block_end;
                    if (!(entry & e_subtable)) goto fast_bad;
                    if (!wide_bits) f.refill();
                    entry = lt[(entry >> 16) + low_bits<Bmi2>(f.buf, (entry >> 8) & 0xf)];
                    saved = f.drop(entry);
                    if ((int32_t)entry < 0) {
                        uint8_t lit = (uint8_t)(entry >> 16);
                        f.refill();
                        entry = lt[f.buf & lmask];
                        *out++ = lit;
                        continue;
                    }
                    if (entry & e_exceptional) {
                        if (entry & e_eob) goto fast_block_end;
                        goto fast_bad;
                    }
                }
                {
                    // A match. Its length's extra bits were dropped with the
                    // codeword; entry_value() cuts them from `saved`.
                    const uint32_t length = entry_value<Bmi2>(entry, saved);
                    // Look the distance up before refilling (enough bits are
                    // left), so the lookup does not wait for the refill.
                    entry = dt(f.buf & dmask);
                    f.refill();
                    if (FDI_UNLIKELY(entry & e_exceptional)) {
                        if (!(entry & e_subtable)) goto fast_bad;
                        f.drop(dist_table_bits);
                        if (!wide_bits) f.refill();
                        entry = dt((entry >> 16) + low_bits<Bmi2>(f.buf, (entry >> 8) & 0xf));
                        if (entry & e_exceptional) goto fast_bad;
                    }
                    saved = f.drop(entry);
                    const uint32_t dist = entry_value<Bmi2>(entry, saved);
                    // The source stays inside the window array even when it
                    // is bad (dist <= max_distance <= s->pos), so comparing
                    // pointers is sound, and one instruction shorter.
                    const uint8_t *const src = out - dist;
                    if (FDI_UNLIKELY(src < window_lo)) goto fast_bad;

                    if (!wide_bits) f.refill();
                    entry = lt[f.buf & lmask];
                    if (wide_bits) f.refill();

                    lz_copy_fast(out, src, length, dist);
                    out += length;
                }
            } while (out <= out_fast_last && f.next <= in_fast_last);

            // Leaving the fast loop with `entry` looked up but not dropped:
            // the careful loop looks it up again.
            f.store(br);
            return out;

        fast_block_end:
            f.store(br);
            *block_end = true;
            return out;

        fast_bad:
            return nullptr;
        }
    }
    return out;
}

// Decodes one Huffman-coded deflate block into [out, out_end). Returns the
// new output position, or null on bad data. Matches may reach back to
// window_lo.
template <bool Bmi2>
FDI_INLINE uint8_t *decode_huffman_body(const mszip_state *s, lsb_bits &br, uint8_t *out,
                                        uint8_t *const out_end, const uint8_t *const window_lo) {
    bool block_end = false;
    out = decode_fast<Bmi2>(s, br, out, out_end, window_lo, &block_end);
    if (!out || block_end) return out;

    const uint32_t *const lt = s->tables;
    auto dt = [lt](bitbuf_t i) { return lt[litlen_capacity + i]; };
    const unsigned ltb = s->litlen_bits;
    uint32_t entry;
    bitbuf_t saved;

    // -- Careful loop: every symbol checked, the bit reader refills with
    // its end check, matches copied exactly. Covers each block's last
    // few hundred bytes of output and input.
    for (;;) {
        br.refill();
        entry = lt[br.peek(ltb)];
        if (entry & e_subtable) {
            br.remove(entry & 0xff);
            br.refill();
            entry = lt[(entry >> 16) + br.peek((entry >> 8) & 0xf)];
        }
        saved = br.buf;
        br.remove(entry & 0xff);
        if ((int32_t)entry < 0) {
            if (out == out_end) return nullptr;
            *out++ = (uint8_t)(entry >> 16);
            continue;
        }
        if (entry & e_exceptional) {
            if (entry & e_eob) return out;
            return nullptr;
        }
        const uint32_t length = entry_value<Bmi2>(entry, saved);
        if (length > (uintptr_t)(out_end - out)) return nullptr;

        br.refill();
        entry = dt(br.peek(dist_table_bits));
        if (entry & e_exceptional) {
            if (!(entry & e_subtable)) return nullptr;
            br.remove(dist_table_bits);
            br.refill();
            entry = dt((entry >> 16) + br.peek((entry >> 8) & 0xf));
            if (entry & e_exceptional) return nullptr;
        }
        saved = br.buf;
        br.remove(entry & 0xff);
        const uint32_t dist = entry_value<Bmi2>(entry, saved);
        if (dist > (uintptr_t)(out - window_lo)) return nullptr;
        lz_copy_exact(out, out - dist, length);
        out += length;
    }
}

// BMI2's shifts take their count from any register and its bzhi cuts the
// extra bits in one instruction, which shortens the chain from one symbol
// to the next (the loop is mostly variable shifts and masks).
uint8_t *decode_huffman_base(const mszip_state *s, lsb_bits &br, uint8_t *out, uint8_t *const out_end,
                             const uint8_t *const window_lo) {
    return decode_huffman_body<false>(s, br, out, out_end, window_lo);
}

#if FDI_CPU_VARIANTS
__attribute__((target("bmi2"))) uint8_t *decode_huffman_bmi2(const mszip_state *s, lsb_bits &br, uint8_t *out,
                                                             uint8_t *const out_end,
                                                             const uint8_t *const window_lo) {
    return decode_huffman_body<true>(s, br, out, out_end, window_lo);
}
#endif

uint8_t *decode_huffman(const mszip_state *s, lsb_bits &br, uint8_t *out, uint8_t *const out_end,
                        const uint8_t *const window_lo) {
#if FDI_CPU_VARIANTS
    if (cpu_has_bmi2()) return decode_huffman_bmi2(s, br, out, out_end, window_lo);
#endif
    return decode_huffman_base(s, br, out, out_end, window_lo);
}

// ---------------------------------------------------------------------------
// One data block: a deflate stream up to and including its final block.
// ---------------------------------------------------------------------------
bool inflate_block(mszip_state *s, const uint8_t *in, uint32_t in_len, uint8_t *out,
                   uint8_t *const out_end, const uint8_t *const window_lo) {
    lsb_bits br;
    br.init(in, in_len);
    for (;;) {
        // A block header past the input means the last block ran over it;
        // checking here also stops an endless run of empty blocks in zeros.
        br.refill();
        if (br.overrun()) return false;
        const unsigned final = (unsigned)br.pop(1);
        const unsigned type = (unsigned)br.pop(2);
        if (type == 0) {
            // Stored: byte-aligned LEN, NLEN = ~LEN, then LEN raw bytes.
            const uint8_t *p = br.align_to_byte();
            if (!p || br.end - p < 4) return false;
            const uint32_t len = load_le16(p);
            if ((len ^ load_le16(p + 2)) != 0xffff) return false;
            p += 4;
            if (len > (uintptr_t)(br.end - p) || len > (uintptr_t)(out_end - out)) return false;
            __builtin_memcpy(out, p, len);
            out += len;
            br.restart_at(p + len);
        } else {
            if (type == 1) {
                if (!s->fixed_loaded && !load_fixed_tables(s)) return false;
            } else if (type == 2) {
                if (!read_dynamic_tables(s, br)) return false;
            } else {
                return false;
            }
            out = decode_huffman(s, br, out, out_end, window_lo);
            if (!out) return false;
        }
        if (final) break;
    }
    // Bytes after the final block are padding; the stream must not have
    // needed more than there was, and must fill the block exactly.
    return !br.overrun() && out == out_end;
}

// ---------------------------------------------------------------------------
// decoder_ops.
// ---------------------------------------------------------------------------
uint32_t mszip_state_size(uint16_t) { return sizeof(mszip_state); }

void mszip_reset(void *state, uint16_t) {
    mszip_state *s = static_cast<mszip_state *>(state);
    s->pos = max_distance;
    s->hist_len = 0;
    s->fixed_loaded = false;
    s->litlen_bits = 0;
}

decode_result mszip_decode(void *state, const uint8_t *in, uint32_t in_len, uint32_t out_len,
                           const uint8_t **out) {
    mszip_state *s = static_cast<mszip_state *>(state);
    if (out_len == 0 || out_len > max_block_out) return decode_bad_data;
    if (in_len < 2 || in[0] != 'C' || in[1] != 'K') return decode_bad_data;

    // Make room for a whole block and its copy slack after pos, moving the
    // last 32 KiB of history down to the start when there is none.
    if (s->pos + max_block_out + copy_slack > window_size) {
        const uint32_t keep = s->hist_len < max_distance ? s->hist_len : max_distance;
        __builtin_memmove(s->window + max_distance - keep, s->window + s->pos - keep, keep);
        s->pos = max_distance;
        s->hist_len = keep;
    }

    uint8_t *const start = s->window + s->pos;
    if (!inflate_block(s, in + 2, in_len - 2, start, start + out_len, start - s->hist_len))
        return decode_bad_data;
    s->pos += out_len;
    s->hist_len += out_len;
    *out = start;
    return decode_ok;
}

} // namespace

const decoder_ops mszip_ops = {mszip_state_size, mszip_reset, mszip_decode};

} // namespace fdi
