// quantum.cpp - Quantum folders: LZ77 tokens under an adaptive arithmetic
// coder.
//
// Each data block is one frame of at most 32 KiB of output. Every frame
// starts the arithmetic coder afresh from the block's first two bytes; the
// models and the window carry over from frame to frame. A block may end in
// a few bytes no symbol needs (other readers re-synchronise on them); since
// we are handed whole blocks we simply ignore them.
//
// Why it is fast: the coder is serial, one symbol's bounds feeding the
// next, so what counts is the chain of work per symbol, and decoding a
// symbol takes no branch that follows the data (only the choice between a
// literal and the match kinds does). The coder keeps its 16-bit
// low/high/code registers in locals and renormalises with one shift per
// symbol (the bits on which low and high agree and the run of underflow
// bits together). The host library compares eight cumulative counts at once
// to find a symbol and to adapt the model, skips the division for the
// selector, and divides by a model's total with a multiplication by its
// reciprocal from a table.
//
// How it is safe: the search cannot fail, because the code value always
// lies between low and high whatever bits arrive, and every symbol keeps a
// count of at least one. The loop is bounded by the frame's output size;
// every match is checked against the frame end and against the bytes
// produced so far, and the window holds a whole frame, so a frame never
// wraps. Bits read past the end of the block come back as zeros and are
// counted, and a frame that needed any of them fails.
#include "bitreader.h"
#include "cpu.h"
#include "decoder.h"
#include "lz_copy.h"

// The vector search and the reciprocal table are for the host library; the
// stubs keep the plain loops, which are smaller. On x86-64 the decode loop
// is also built a second time for processors with AVX2, BMI1/2 and LZCNT
// (zero counts, shifts and broadcasts in one instruction each instead of
// two or three), picked at run time (cpu.h).
#if defined(__SSE2__) && !defined(FDI_SMALL_CODE)
#define QTM_SSE2 1
#include <emmintrin.h>
#endif

namespace fdi {
namespace {

constexpr uint32_t frame_size = 32768;
constexpr unsigned min_window_bits = 10;
constexpr unsigned max_window_bits = 21;

// Model adaptation: a coded symbol adds this to its own count, and when the
// total passes the limit every count is halved. Every fiftieth halving (the
// first after four) also reorders the symbols by count.
constexpr uint16_t count_step = 8;
constexpr uint16_t count_limit = 3800;
constexpr uint8_t first_reorder = 4;
constexpr uint8_t reorder_period = 50;

// Matches: offsets are coded as a slot (from a model) plus raw bits, slots
// doubling in width every two steps, 42 of them to reach 2 MiB. Variable
// lengths are the same with widths doubling every four steps, plus a last
// slot for the one longest length. Fixed-length matches of 3 and 4 bytes
// reach only 24 and 36 slots (4 KiB and 256 KiB back).
constexpr unsigned position_slots = 42;
constexpr unsigned length_slots = 27;
constexpr unsigned len3_slots = 24;
constexpr unsigned len4_slots = 36;
constexpr unsigned min_var_length = 5;

struct slot_tables {
    uint32_t position_base[position_slots];
    uint8_t position_extra[position_slots];
    uint8_t length_base[length_slots];
    uint8_t length_extra[length_slots];
};

constexpr slot_tables make_slot_tables() {
    slot_tables t{};
    uint32_t base = 0;
    for (unsigned i = 0; i < position_slots; i++) {
        t.position_base[i] = base;
        t.position_extra[i] = (uint8_t)((i < 2 ? 0 : i - 2) / 2);
        base += 1u << t.position_extra[i];
    }
    base = 0;
    for (unsigned i = 0; i + 1 < length_slots; i++) {
        t.length_base[i] = (uint8_t)base;
        t.length_extra[i] = (uint8_t)((i < 2 ? 0 : i - 2) / 4);
        base += 1u << t.length_extra[i];
    }
    t.length_base[length_slots - 1] = (uint8_t)base; // 254: length 259 exactly
    t.length_extra[length_slots - 1] = 0;
    return t;
}

constexpr slot_tables slots = make_slot_tables();
static_assert(slots.position_base[position_slots - 1] + (1u << slots.position_extra[position_slots - 1]) ==
                  1u << max_window_bits,
              "the last offset slot ends at the largest window");
static_assert(slots.length_base[length_slots - 1] == 254, "the longest match is 259 bytes");

// An adaptive model: symbols in coding order with their cumulative counts,
// cum[i] = total count of entries i..n-1, so cum[0] is the total and
// cum[n] = 0. Sized for the largest model (a literal quarter of 64 bytes);
// the counts past cum[n] stay zero, so the symbol search may scan whole
// groups of eight counts (below) without looking at n.
constexpr unsigned max_entries = 64;
constexpr unsigned count_group = 8;

struct model {
    uint16_t cum[max_entries + count_group];
    uint8_t sym[max_entries];
    uint8_t entries;
    uint8_t to_reorder;
};

void init_model(model &m, unsigned first, unsigned n) {
    m.entries = (uint8_t)n;
    m.to_reorder = first_reorder;
    for (unsigned i = 0; i < max_entries + count_group; i++) m.cum[i] = (uint16_t)(i < n ? n - i : 0);
    for (unsigned i = 0; i < n; i++) m.sym[i] = (uint8_t)(first + i);
}

// Called when the total passed count_limit. The decoder and any encoder
// must agree on every detail, down to the order in which equal counts end
// up after the reorder.
void rescale(model &m) {
    unsigned n = m.entries;
    if (--m.to_reorder) {
        // Halve the cumulative counts, keeping each entry's own count >= 1.
        for (unsigned i = n; i-- > 0;) {
            m.cum[i] >>= 1;
            if (m.cum[i] <= m.cum[i + 1]) m.cum[i] = (uint16_t)(m.cum[i + 1] + 1);
        }
        return;
    }
    m.to_reorder = reorder_period;
    // Own counts, halved rounding up so none drops to zero.
    for (unsigned i = 0; i < n; i++) m.cum[i] = (uint16_t)((m.cum[i] - m.cum[i + 1] + 1) >> 1);
    // Largest counts first: a plain exchange sort, whose exact order of
    // swaps (and so its placing of equal counts) is part of the format.
    for (unsigned i = 0; i + 1 < n; i++) {
        for (unsigned j = i + 1; j < n; j++) {
            if (m.cum[i] < m.cum[j]) {
                uint16_t c = m.cum[i];
                m.cum[i] = m.cum[j];
                m.cum[j] = c;
                uint8_t s = m.sym[i];
                m.sym[i] = m.sym[j];
                m.sym[j] = s;
            }
        }
    }
    for (unsigned i = n; i-- > 0;) m.cum[i] = (uint16_t)(m.cum[i] + m.cum[i + 1]);
}

struct qtm_state {
    model selector;   // 0-3 literal from that quarter, 4-6 match kinds
    model literal[4];
    model pos3;       // offsets of 3-byte matches
    model pos4;       // offsets of 4-byte matches
    model pos_var;    // offsets of longer matches
    model len_var;    // their lengths
    uint32_t window;  // 1 << window bits: the farthest a match may reach
    uint32_t buf_size; // window, or one frame if the window is smaller
    uint32_t pos;     // where the next frame starts in buf
    uint32_t history; // bytes before pos that matches may use (<= window)
    uint32_t ended;   // a short frame was seen, so the folder must be over
    uint32_t avx2;    // the processor runs decode_frame_avx2
    // The window buffer, buf_size bytes, follows the struct.
    uint8_t *buf() { return reinterpret_cast<uint8_t *>(this + 1); }
};

uint32_t buffer_size(unsigned bits) {
    uint32_t w = 1u << bits;
    return w < frame_size ? frame_size : w;
}

uint32_t quantum_state_size(uint16_t comp_type) {
    unsigned bits = comp_window_bits(comp_type);
    if (bits < min_window_bits || bits > max_window_bits) return 0;
    return (uint32_t)sizeof(qtm_state) + buffer_size(bits);
}

void quantum_reset(void *state, uint16_t comp_type) {
    qtm_state &s = *static_cast<qtm_state *>(state);
    unsigned bits = comp_window_bits(comp_type);
    // Position models have two slots per window bit; fixed-length matches
    // cannot reach past their own last slot.
    unsigned pos_n = 2 * bits;
    init_model(s.selector, 0, 7);
    for (unsigned i = 0; i < 4; i++) init_model(s.literal[i], 64 * i, 64);
    init_model(s.pos3, 0, pos_n < len3_slots ? pos_n : len3_slots);
    init_model(s.pos4, 0, pos_n < len4_slots ? pos_n : len4_slots);
    init_model(s.pos_var, 0, pos_n);
    init_model(s.len_var, 0, length_slots);
    s.window = 1u << bits;
    s.buf_size = buffer_size(bits);
    s.pos = 0;
    s.history = 0;
    s.ended = 0;
#if FDI_CPU_VARIANTS
    s.avx2 = cpu_has_avx2_bmi_lzcnt();
#else
    s.avx2 = 0;
#endif
}

FDI_INLINE unsigned leading_zeros32(uint32_t x) { // x != 0
#if defined(__GNUC__)
    return (unsigned)__builtin_clz(x);
#else
    unsigned n = 0;
    while (!(x & 0x80000000u)) { x <<= 1; n++; }
    return n;
#endif
}

// The symbol search. `scaled` is where code lies in the model, times range:
// (code - low + 1) * total - 1, and target = scaled / range. The coded
// symbol k is the one with cum[k] > target >= cum[k + 1]; since the counts
// fall strictly down to cum[n] = 0, the entries above target are exactly
// 0..k, and counting them gives k + 1. target is below cum[0], so the count
// is at least one, and at most n. The coded symbol then adds count_step to
// the counts of entries 0..k, the same ones.
//
// With SSE2 both are done eight counts at a time without a branch: the
// models hold 7 to 64 entries, and a search by entry would take a
// mispredicted branch per symbol and up to 64 steps. Counts stay below
// count_limit + count_step < 2^15, so the signed 16-bit compare is exact.
#if QTM_SSE2
template <unsigned Groups>
FDI_INLINE unsigned entries_above(const model &m, uint32_t scaled, uint32_t range) {
    static_assert(Groups * count_group <= max_entries, "groups within the model");
    if (Groups == 1) {
        // One group (the selector) skips the division: cum[j] > target
        // exactly when cum[j] * range > scaled, and the eight products,
        // below 2^12 * 2^16, fit signed 32-bit lanes. range may be 2^16, so
        // the 16-bit multiply takes range - 1 and the count is added back.
        const __m128i zero = _mm_setzero_si128();
        const __m128i c = _mm_loadu_si128((const __m128i *)m.cum);
        const __m128i r = _mm_set1_epi16((short)(range - 1));
        const __m128i lo = _mm_mullo_epi16(c, r), hi = _mm_mulhi_epu16(c, r);
        const __m128i p0 = _mm_add_epi32(_mm_unpacklo_epi16(lo, hi), _mm_unpacklo_epi16(c, zero));
        const __m128i p1 = _mm_add_epi32(_mm_unpackhi_epi16(lo, hi), _mm_unpackhi_epi16(c, zero));
        const __m128i t = _mm_set1_epi32((int)scaled);
        const __m128i gt = _mm_packs_epi32(_mm_cmpgt_epi32(p0, t), _mm_cmpgt_epi32(p1, t));
        return 32 - (unsigned)__builtin_clz((uint32_t)_mm_movemask_epi8(_mm_packs_epi16(gt, zero)));
    }
    const __m128i t = _mm_set1_epi16((short)(scaled / range));
    // Two groups packed to bytes give 16 bits of the mask each.
    uint64_t mask = 0;
    for (unsigned g = 0; g < Groups; g += 2) {
        __m128i a = _mm_cmpgt_epi16(_mm_loadu_si128((const __m128i *)(m.cum + g * count_group)), t);
        __m128i b = _mm_setzero_si128();
        if (g + 1 < Groups) b = _mm_cmpgt_epi16(_mm_loadu_si128((const __m128i *)(m.cum + (g + 1) * count_group)), t);
        mask |= (uint64_t)(uint32_t)_mm_movemask_epi8(_mm_packs_epi16(a, b)) << (g * count_group);
    }
    return 64 - (unsigned)__builtin_clzll(mask); // mask = 2^(k+1) - 1
}

// Adds count_step to the counts of the first `above` entries.
template <unsigned Groups>
FDI_INLINE void adapt(model &m, unsigned above) {
    const __m128i n = _mm_set1_epi16((short)above);
    const __m128i step = _mm_set1_epi16(count_step);
    __m128i index = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
    for (unsigned g = 0; g < Groups; g++) {
        __m128i *p = (__m128i *)(m.cum + g * count_group);
        __m128i c = _mm_loadu_si128(p);
        _mm_storeu_si128(p, _mm_add_epi16(c, _mm_and_si128(_mm_cmpgt_epi16(n, index), step)));
        index = _mm_add_epi16(index, _mm_set1_epi16(count_group));
    }
}
#else
template <unsigned Groups>
FDI_INLINE unsigned entries_above(const model &m, uint32_t scaled, uint32_t range) {
    uint32_t target = scaled / range;
    unsigned i = 1;
    while (m.cum[i] > target) i++; // stops by cum[entries] == 0
    return i;
}

template <unsigned Groups>
FDI_INLINE void adapt(model &m, unsigned above) {
    for (unsigned j = 0; j < above; j++) m.cum[j] = (uint16_t)(m.cum[j] + count_step);
}
#endif

// The new bounds divide count * range by the model's total, which is known
// from the start of the symbol, so its reciprocal can be looked up while the
// division for the target runs and the bounds then take a multiplication
// each. recip[t] = ceil(2^40 / t) gives floor(x / t) = (x * recip[t]) >> 40
// exactly for every x = count * range <= t * 2^16: the error term x * (recip[t]
// * t - 2^40) stays below t^2 * 2^16 < 2^40 (t <= count_limit), and the
// product below t * 2^16 * (2^40 / t + 1) < 2^57. Totals never exceed
// count_limit between symbols: passing it halves them.
#if QTM_SSE2
constexpr unsigned recip_shift = 40;

struct recip_table {
    uint64_t r[count_limit + 1];
};

constexpr recip_table make_recip_table() {
    recip_table t{};
    for (unsigned i = 1; i <= count_limit; i++) t.r[i] = (((uint64_t)1 << recip_shift) + i - 1) / i;
    return t;
}

constexpr recip_table recips = make_recip_table();

// range * recip[t], formed while the symbol is searched for: the product
// with a count is the same integer as above, so it cannot overflow either.
FDI_INLINE uint64_t range_scaler(uint32_t range, uint32_t total) { return (uint64_t)range * recips.r[total]; }

FDI_INLINE uint32_t scale(uint32_t count, uint64_t scaler) { return (uint32_t)((count * scaler) >> recip_shift); }
#else
struct range_and_total {
    uint32_t range, total;
};

FDI_INLINE range_and_total range_scaler(uint32_t range, uint32_t total) { return {range, total}; }

FDI_INLINE uint32_t scale(uint32_t count, range_and_total s) { return count * s.range / s.total; }
#endif

// The input of the arithmetic decoder. A symbol takes at most 16 bits and
// extra bits at most 19 (the last offset slots), so a 64-bit buffer refilled
// once holds what a selector and the symbol after it take, and then the
// extra bits of an offset: 16 + 16 + 19 bits, and 16 + 16 + 5 for a selector,
// a length and its extra bits. A 32-bit buffer needs a refill before each
// symbol and each run of extra bits; top_up() is that refill, and nothing
// on a wide buffer.
struct qtm_bits : msb_bits<1> {
    static constexpr bool refill_per_pair = min_avail >= 16 + 16 + 19;

    FDI_INLINE void top_up() {
        if (!refill_per_pair) refill();
    }
};

// The arithmetic decoder: 16-bit registers held in 32-bit locals, with
// low <= code <= high at all times.
struct arith {
    qtm_bits in;
    uint32_t low, high, code;

    // Decodes one symbol of m and adapts m. Needs 16 bits in the reader.
    // Groups: groups of eight counts that cover the model's entries.
    template <unsigned Groups>
    FDI_INLINE unsigned decode(model &m) {
        uint32_t range = high - low + 1;
        uint32_t total = m.cum[0];
        auto scaler = range_scaler(range, total);
        unsigned i = entries_above<Groups>(m, (code - low + 1) * total - 1, range);
        unsigned k = i - 1;
        high = low + scale(m.cum[k], scaler) - 1;
        low = low + scale(m.cum[i], scaler);
        unsigned sym = m.sym[k];
        adapt<Groups>(m, i);
        if (total + count_step > count_limit) rescale(m);
        renormalise();
        return sym;
    }

    // Shifts out the top bits low and high agree on (n of them), then the
    // underflow run (low = 01..., high = 10..., m bits), where the second
    // bit is dropped and the top one kept. Both steps are one shift by
    // n + m: after the first, low's top bit is 0 and high's is 1, which the
    // second keeps, so only code needs its top bit from the first. At most
    // 16 bits in all (m <= 15 - n), and no branch: how many bits a symbol
    // settles follows the data and would defeat a predictor.
    FDI_INLINE void renormalise() {
        unsigned n = leading_zeros32(((low ^ high) << 16) | 0x8000);
        // Underflow bits: low has a 1 and high a 0 below the first n + 1
        // bits. Shifted-in zeros end the run.
        unsigned m = leading_zeros32(~(((low & ~high) << 17) << n));
        unsigned t = n + m;
        uint32_t w = (code << 16) | (uint32_t)in.peek(16);
        in.remove(t);
        code = (((w << n) & 0x80000000u) | ((w << t) & 0x7fff0000u)) >> 16;
        low = (low << t) & 0x7fff;
        high = 0x8000 | ((high << t) & 0x7fff) | ((1u << t) - 1);
    }
};

FDI_INLINE decode_result decode_frame(qtm_state &s, const uint8_t *in, uint32_t in_len, uint32_t out_len,
                                      const uint8_t **out) {
    // Frames are whole 32 KiB blocks but the last, so a frame after a short
    // one would no longer start where the window expects it.
    if (s.ended || out_len == 0 || out_len > frame_size) return decode_bad_data;
    if (out_len < frame_size) s.ended = 1;

    uint8_t *const buf = s.buf();
    const uint32_t buf_size = s.buf_size;
    const uint32_t start = s.pos; // frames start at multiples of 32 KiB: no wrap inside
    const uint32_t end = start + out_len;
    const uint32_t frame_end = start + frame_size;
    const uint32_t reach_base = s.history - start; // reach = history + (p - start), mod 2^32
    uint32_t p = start;

    arith a;
    a.in.init(in, in_len);
    a.in.refill();
    a.low = 0;
    a.high = 0xffff;
    a.code = (uint32_t)a.in.pop(16);

    while (p < end) {
        a.in.refill();
        unsigned sel = a.decode<1>(s.selector);
        if (sel < 4) {
            a.in.top_up();
            buf[p++] = (uint8_t)a.decode<8>(s.literal[sel]);
            continue;
        }
        uint32_t len, slot;
        a.in.top_up();
        if (sel == 4) {
            len = 3;
            slot = a.decode<3>(s.pos3);
        } else if (sel == 5) {
            len = 4;
            slot = a.decode<5>(s.pos4);
        } else {
            unsigned ls = a.decode<4>(s.len_var);
            a.in.top_up();
            len = slots.length_base[ls] + (uint32_t)a.in.pop0(slots.length_extra[ls]) + min_var_length;
            a.in.refill();
            slot = a.decode<6>(s.pos_var);
        }
        a.in.top_up();
        uint32_t offset = slots.position_base[slot] + (uint32_t)a.in.pop0(slots.position_extra[slot]) + 1;
        // A match may not cross the frame end. The last frame of a folder
        // may end inside one, though: some encoders finish a short frame with a
        // match that runs on to the full 32 KiB, and the extra bytes are
        // simply not part of the output (the buffer always has room for a
        // whole frame). The slot models cannot reach past the window, so
        // checking against the bytes produced (history capped at the
        // window) is enough.
        if (len > frame_end - p || offset > reach_base + p) return decode_bad_data;
        // A source before p reaches back into the end of the buffer.
        const uint32_t from = offset <= p ? p - offset : p + buf_size - offset;
        lz_copy_from_ring(buf, buf_size, p, from, len);
        p += len;
    }

    if (a.in.overrun()) return decode_bad_data;

    s.pos = end == buf_size ? 0 : end;
    s.history = s.history + out_len > s.window ? s.window : s.history + out_len;
    *out = buf + start;
    return decode_ok;
}

decode_result decode_frame_plain(qtm_state &s, const uint8_t *in, uint32_t in_len, uint32_t out_len,
                                 const uint8_t **out) {
    return decode_frame(s, in, in_len, out_len, out);
}

#if FDI_CPU_VARIANTS
__attribute__((target("avx2,bmi,bmi2,lzcnt"))) decode_result decode_frame_avx2(qtm_state &s, const uint8_t *in,
                                                                                uint32_t in_len, uint32_t out_len,
                                                                                const uint8_t **out) {
    return decode_frame(s, in, in_len, out_len, out);
}

#endif

decode_result quantum_decode(void *state, const uint8_t *in, uint32_t in_len, uint32_t out_len,
                             const uint8_t **out) {
    qtm_state &s = *static_cast<qtm_state *>(state);
#if FDI_CPU_VARIANTS
    if (s.avx2) return decode_frame_avx2(s, in, in_len, out_len, out);
#endif
    return decode_frame_plain(s, in, in_len, out_len, out);
}

} // namespace

const decoder_ops quantum_ops = {quantum_state_size, quantum_reset, quantum_decode};

} // namespace fdi
