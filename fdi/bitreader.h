// bitreader.h - the bit readers shared by the folder methods.
//
// Three bit orders appear in cabinets:
//   MSZIP (deflate)  bits packed from the least significant bit of each byte
//   LZX              16-bit little-endian units, read from their top bit
//   Quantum          bytes, read from their top bit
// lsb_bits serves the first, msb_bits<2> the second and msb_bits<1> the
// third. msb_bits loads a word at a time and puts its units in reading
// order in registers, so neither method copies its input first.
//
// Contract, for both readers:
//  - The input is [in, in + len), followed by input_slack readable zero
//    bytes (decoder.h). Word loads may touch the slack; nothing past it.
//  - refill() guarantees at least `min_avail` valid bits in the buffer.
//    Callers peek/consume at most that many bits between refills.
//  - Past the end of the input the reader supplies zero bits and counts
//    them. overrun() turns true as soon as a caller has consumed any bit
//    that does not exist. Decoders check it at block ends; since their
//    loops are bounded by output size, a truncated stream can neither hang
//    a decoder nor make it read out of bounds.
//
// Callers copy a reader into a local for hot loops so its fields stay in
// registers, and copy it back when they are done.
#ifndef PELLOR_FDI_BITREADER_H
#define PELLOR_FDI_BITREADER_H

#include <stddef.h>
#include <stdint.h>

#include "cab_format.h"
#include "decoder.h"

#if defined(__SSE2__) && UINTPTR_MAX > 0xffffffffu
#include <emmintrin.h>
#endif

#if defined(__GNUC__)
// The stub (FDI_SMALL_CODE) is built for size and leaves inlining to the
// compiler, except in the decoders' fast loops (FDI_HOT_LOOP): at -Os every
// refill, table lookup and match copy there became a call, which costs more
// than its bytes where it runs once a symbol. So the stub builds the fast
// loops for speed, everything they call inlined into them (2.5 KiB more in
// the x86 stub; on i686 from about 0.6 to about 0.9 of the -O2 build's
// instruction count, on x86-64 0.9 or more of its speed; without O2, 512
// bytes smaller, MSZIP is slower on x86-64 and LZX under 32-bit Wine), and
// keeps their rare paths (FDI_RARE) out of line. The other builds inline
// everything the loops call anyway.
#if defined(FDI_SMALL_CODE)
#define FDI_INLINE inline
#define FDI_HOT_LOOP __attribute__((flatten, optimize("O2")))
#define FDI_RARE inline __attribute__((noinline))
#else
#define FDI_INLINE inline __attribute__((always_inline))
#define FDI_HOT_LOOP
#define FDI_RARE FDI_INLINE
#endif
#define FDI_NOINLINE __attribute__((noinline))
#define FDI_LIKELY(x) __builtin_expect(!!(x), 1)
#define FDI_UNLIKELY(x) __builtin_expect(!!(x), 0)
#else
#define FDI_INLINE inline
#define FDI_HOT_LOOP
#define FDI_RARE inline
#define FDI_NOINLINE
#define FDI_LIKELY(x) (x)
#define FDI_UNLIKELY(x) (x)
#endif

namespace fdi {

// The bit buffer is a machine word: 64 bits on x86-64, 32 on the x86 stub.
typedef uintptr_t bitbuf_t;
constexpr unsigned bitbuf_bits = sizeof(bitbuf_t) * 8;

using cabfmt::load_le16;
using cabfmt::load_le32;

FDI_INLINE bitbuf_t load_le_word(const uint8_t *p) {
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    bitbuf_t v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
#else
    bitbuf_t v = 0;
    for (unsigned i = 0; i < sizeof v; i++) v |= (bitbuf_t)p[i] << (8 * i);
    return v;
#endif
}

static_assert(input_slack >= 2 * sizeof(bitbuf_t), "word loads must stay in the slack");

// ---------------------------------------------------------------------------
// lsb_bits: deflate's order. The next bit is bit 0 of `buf`.
// ---------------------------------------------------------------------------
struct lsb_bits {
    // Whole bytes are added while fewer than bitbuf_bits bits are held, so
    // refill() leaves avail in [bitbuf_bits - 8, bitbuf_bits - 1]. As a bonus
    // every bit of buf is a true input bit (or slack zero) right after a
    // refill, so a peek of up to bitbuf_bits - consumed bits is also sound.
    static constexpr unsigned min_avail = bitbuf_bits - 8;
    // avail's byte count goes up to bitbuf_bits/8 - 1 whole bytes, which in
    // binary is avail | (bitbuf_bits - 8): refill() sets those bits at once.
    static constexpr unsigned fill_bits = bitbuf_bits - 8;

    const uint8_t *next;
    const uint8_t *end;
    bitbuf_t buf;
    unsigned avail;     // valid bits in buf
    uint32_t zero_fill; // bytes supplied past the end of the input

    void init(const uint8_t *in, uint32_t len) {
        next = in;
        end = in + len;
        buf = 0;
        avail = 0;
        zero_fill = 0;
    }

    // Bits above `avail` in buf are either zero or the true next bits, so
    // OR-ing in a whole word at `avail` is idempotent: this refill needs no
    // per-byte loop and no branch on the byte count.
    // The byte count (bitbuf_bits - 1 - avail) / 8 and the new avail
    // (avail | fill_bits) come straight from avail, so the pointer update and
    // the count update do not wait on each other.
    FDI_INLINE void refill() {
        if (FDI_LIKELY(next <= end)) {
            buf |= load_le_word(next) << avail;
            next += (bitbuf_bits - 1 - avail) >> 3;
            avail |= fill_bits;
        } else {
            refill_past_end();
        }
    }

    // Past the end the slack supplies zeros already in buf; just count them.
    void refill_past_end() {
        zero_fill += (bitbuf_bits - 1 - avail) >> 3;
        avail |= fill_bits;
    }

    FDI_INLINE bitbuf_t peek(unsigned n) const { return buf & (((bitbuf_t)1 << n) - 1); }
    FDI_INLINE void remove(unsigned n) { buf >>= n; avail -= n; }
    FDI_INLINE bitbuf_t pop(unsigned n) { bitbuf_t v = peek(n); remove(n); return v; }

    // Bytes consumed past the end of the input, counting those still in buf
    // as unconsumed.
    FDI_INLINE bool overrun() const {
        size_t past = (next > end ? (size_t)(next - end) : 0) + zero_fill;
        return past * 8 > avail;
    }

    // Drops the bits up to the next byte boundary, gives the unread bytes
    // back to the input and empties the buffer. Returns the byte position,
    // or null when the reader has already run past the end.
    const uint8_t *align_to_byte() {
        remove(avail & 7);
        if (overrun()) return nullptr;
        const uint8_t *p = next - avail / 8 + zero_fill;
        next = p;
        zero_fill = 0;
        buf = 0;
        avail = 0;
        return p;
    }

    // Resumes reading bits at p (after raw bytes were copied by the caller).
    void restart_at(const uint8_t *p) {
        next = p;
        buf = 0;
        avail = 0;
        zero_fill = 0;
    }
};

// ---------------------------------------------------------------------------
// msb_bits: the next bit is the top bit of `buf`. Input comes in units of
// `Unit` bytes, each read from its top bit: bytes (1) or 16-bit
// little-endian units (2). With FieldCounts, remove_field() takes a count
// straight from a packed table entry, junk above it and all.
// ---------------------------------------------------------------------------
template <unsigned Unit, bool FieldCounts = false>
struct msb_bits {
    static_assert(Unit == 1 || Unit == 2, "bytes or 16-bit units");
    static constexpr unsigned unit_bits = 8 * Unit;
    // Whole units are added while they fit below the word's top bit, so
    // refill() leaves avail in [bitbuf_bits - unit_bits, bitbuf_bits - 1].
    // In binary that is avail | fill_bits: refill() sets those bits at once.
    static constexpr unsigned min_avail = bitbuf_bits - unit_bits;
    static constexpr unsigned fill_bits = bitbuf_bits - unit_bits;
    // With FieldCounts avail is the count modulo bitbuf_bits:
    // remove_field() leaves junk above, and every use masks it off.
    static constexpr unsigned avail_mask = FieldCounts ? bitbuf_bits - 1 : ~0u;

    const uint8_t *next;
    const uint8_t *end;    // end of the whole units
    uintptr_t last_word;   // the last address a word load may start at, or 0
    bitbuf_t buf;
    unsigned avail;        // valid bits in buf (avail & avail_mask)
    uint32_t zero_fill;    // bytes supplied past the end

    void init(const uint8_t *in, uint32_t len) {
        next = in;
        end = in + (len - len % Unit); // a trailing part of a unit is not input
        last_word = end - in >= (ptrdiff_t)sizeof(bitbuf_t) ? (uintptr_t)end - sizeof(bitbuf_t) : 0;
        buf = 0;
        avail = 0;
        zero_fill = 0;
    }

    // The word at p with its units in reading order, the first on top. The
    // load is little-endian, first byte lowest: bytes take a byte swap,
    // 16-bit units a reversal of their order.
    static FDI_INLINE bitbuf_t load_units(const uint8_t *p) {
#if UINTPTR_MAX > 0xffffffffu
        if (Unit == 1) return __builtin_bswap64(load_le_word(p));
#if defined(__SSE2__)
        // One shuffle reverses the four units.
        __m128i v = _mm_shufflelo_epi16(_mm_loadl_epi64((const __m128i *)p), 0x1b);
        return (bitbuf_t)_mm_cvtsi128_si64(v);
#else
        bitbuf_t w = load_le_word(p);
        w = w << 32 | w >> 32;
        return (w & 0x0000ffff0000ffffull) << 16 | (w >> 16 & 0x0000ffff0000ffffull);
#endif
#else
        bitbuf_t w = load_le_word(p);
        if (Unit == 1) return __builtin_bswap32(w);
        return w << 16 | w >> 16;
#endif
    }

    // Away from the end one word load brings in every whole unit that
    // fits. A unit that only partly fits lands below `avail` as its true
    // bits and is OR-ed in again, to the same value, by the next refill, so
    // no per-unit loop is needed. The unit count (bitbuf_bits - 1 - avail)
    // / unit_bits and the new avail come straight from avail, so the
    // pointer update and the count update do not wait on each other.
    // Within a word of the end, units come one at a time, and zeros past it.
    FDI_INLINE void refill() {
        if (FDI_LIKELY((uintptr_t)next <= last_word)) {
            buf |= load_units(next) >> (avail & avail_mask);
            next += ((bitbuf_bits - 1) ^ (avail & avail_mask)) / unit_bits * Unit;
            avail |= fill_bits;
            return;
        }
        avail &= avail_mask;
        while (avail < min_avail) {
            bitbuf_t u = 0;
            if (FDI_LIKELY(next < end)) {
                u = Unit == 1 ? next[0] : load_le16(next);
                next += Unit;
            } else {
                zero_fill += Unit;
            }
            buf |= u << (bitbuf_bits - unit_bits - avail);
            avail += unit_bits;
        }
    }

    // n >= 1 and n <= avail.
    FDI_INLINE bitbuf_t peek(unsigned n) const { return buf >> (bitbuf_bits - n); }
    FDI_INLINE void remove(unsigned n) { buf <<= n; avail -= n; }
    // remove() for a count in the low bits of `field` with anything above
    // them (bits 0-5 on 64-bit hosts, 0-4 on 32-bit): the shift takes the
    // count modulo the word's width, and avail keeps the rest as junk above
    // its low bits. A decoder that packs counts into table entries so saves
    // masking them.
    FDI_INLINE void remove_field(uint32_t field) {
        static_assert(FieldCounts, "only readers made for field counts tolerate the junk");
        buf <<= field & avail_mask;
        avail -= field;
    }
    FDI_INLINE bitbuf_t pop(unsigned n) { bitbuf_t v = peek(n); remove(n); return v; }
    // As pop(), also for n == 0 (n < bitbuf_bits): the top n bits as
    // (buf >> 1) >> (bitbuf_bits - 1 - n), which gives 0 for n = 0 with no
    // branch and keeps both shift counts below the word's width.
    FDI_INLINE bitbuf_t pop0(unsigned n) {
        bitbuf_t v = (buf >> 1) >> (bitbuf_bits - 1 - n);
        remove(n);
        return v;
    }

    FDI_INLINE bool overrun() const { return (size_t)zero_fill * 8 > (avail & avail_mask); }

    // Bits consumed since init(in, ...).
    FDI_INLINE size_t consumed(const uint8_t *in) const {
        return (size_t)(next - in + zero_fill) * 8 - (avail & avail_mask);
    }
};

} // namespace fdi

#endif
