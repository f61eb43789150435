// lz_copy.h - the match copy of the LZ methods (MSZIP, LZX, Quantum).
//
// A match repeats `len` bytes found `dist` bytes back. When dist < len the
// source runs into the bytes being written, and the result must be what a
// byte-at-a-time copy, front to back, gives: the first dist bytes repeat.
//
// The callers check every match before they copy it: the distance against
// what the folder has produced, the length against the room left in the
// block or frame. These functions check nothing.
//
// Two copies:
//  - lz_copy_fast moves whole words and may overshoot: it writes up to
//    lz_copy_overshoot bytes past dst + len, and reads as far past src +
//    len. The caller guarantees that slack after both.
//  - lz_copy_exact writes exactly len bytes; lz_copy_from_ring does the same
//    from a source that wraps at the end of a ring buffer.
//
// Both accept a source that lies ahead of the destination (a ring's source
// that wrapped): copying forwards only ever reads bytes not yet overwritten,
// as memmove would.
#ifndef PELLOR_FDI_LZ_COPY_H
#define PELLOR_FDI_LZ_COPY_H

#include <stddef.h>
#include <stdint.h>

#include "bitreader.h"

namespace fdi {

typedef uintptr_t lz_word_t;
constexpr size_t lz_word = sizeof(lz_word_t);

// The fast copy stores at most four words per step and starts a step only
// while bytes of the match remain, so it runs on up to four words less one
// byte past the match.
constexpr size_t lz_copy_overshoot = 4 * lz_word - 1;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "patterns are built little-endian");

FDI_INLINE lz_word_t lz_load_word(const uint8_t *p) {
    lz_word_t v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
FDI_INLINE void lz_store_word(uint8_t *p, lz_word_t v) { __builtin_memcpy(p, &v, sizeof v); }

// Two words as one move (one vector register on x86-64). Right only when
// the source is at least two words behind the destination, or ahead of it.
// On 32-bit x86 two loads, then two stores: optimising for size, GCC makes
// an 8-byte memcpy a `rep movsd`, which takes longer to start than to copy.
FDI_INLINE void lz_copy_pair(uint8_t *dst, const uint8_t *src) {
#if UINTPTR_MAX > 0xffffffffu
    __builtin_memcpy(dst, src, 2 * lz_word);
#else
    const lz_word_t a = lz_load_word(src), b = lz_load_word(src + lz_word);
    lz_store_word(dst, a);
    lz_store_word(dst + lz_word, b);
#endif
}

// For a distance d below a word: the largest multiple of d within a word.
struct lz_pattern_steps {
    uint8_t v[lz_word];
};
constexpr lz_pattern_steps lz_make_pattern_steps() {
    lz_pattern_steps t{};
    for (size_t d = 1; d < lz_word; d++) t.v[d] = (uint8_t)(lz_word / d * d);
    return t;
}
constexpr lz_pattern_steps lz_pattern_step = lz_make_pattern_steps();

// Copies a match of len >= 1 bytes, overshooting by up to lz_copy_overshoot
// bytes (see above). `dist` is the match distance; src is its first byte,
// normally dst - dist.
FDI_INLINE void lz_copy_fast(uint8_t *dst, const uint8_t *src, size_t len, size_t dist) {
    uint8_t *const end = dst + len;
    if (FDI_LIKELY(dist >= 2 * lz_word)) {
        // Every move reads only bytes already final. Most matches are short:
        // the first two pairs go without a loop test.
        lz_copy_pair(dst, src);
        lz_copy_pair(dst + 2 * lz_word, src + 2 * lz_word);
        while (dst + 4 * lz_word < end) {
            dst += 4 * lz_word;
            src += 4 * lz_word;
            lz_copy_pair(dst, src);
            lz_copy_pair(dst + 2 * lz_word, src + 2 * lz_word);
        }
    } else if (dist >= lz_word) {
        // One word at a time: each load comes after the store it may read.
        do {
            lz_store_word(dst, lz_load_word(src));
            lz_store_word(dst + lz_word, lz_load_word(src + lz_word));
            lz_store_word(dst + 2 * lz_word, lz_load_word(src + 2 * lz_word));
            lz_store_word(dst + 3 * lz_word, lz_load_word(src + 3 * lz_word));
            dst += 4 * lz_word;
            src += 4 * lz_word;
        } while (dst < end);
    } else if (dist == 1) {
        // A run of one byte: store it spread over a word.
        const lz_word_t v = (lz_word_t)-1 / 255 * *src;
        do {
            lz_store_word(dst, v);
            lz_store_word(dst + lz_word, v);
            lz_store_word(dst + 2 * lz_word, v);
            lz_store_word(dst + 3 * lz_word, v);
            dst += 4 * lz_word;
        } while (dst < end);
    } else {
        // A pattern shorter than a word (UTF-16 text, padded tables): build
        // a word of it, then store that every `step` bytes, the largest
        // multiple of the distance in a word, so each store starts at the
        // pattern's first byte. No load waits on a store this way.
        const lz_word_t first = lz_load_word(src) & (((lz_word_t)1 << (8 * dist)) - 1);
        lz_word_t v = first;
        for (size_t k = dist; k < lz_word; k += dist) v |= first << (8 * k);
        const size_t step = lz_pattern_step.v[dist];
        do {
            lz_store_word(dst, v);
            dst += step;
        } while (dst < end);
    }
}

// Copies a match of len bytes exactly: words while the source is at least
// a word behind (or ahead), bytes for the rest.
FDI_INLINE void lz_copy_exact(uint8_t *dst, const uint8_t *src, size_t len) {
    if ((uintptr_t)dst - (uintptr_t)src >= lz_word) {
        for (; len >= lz_word; len -= lz_word) {
            lz_store_word(dst, lz_load_word(src));
            src += lz_word;
            dst += lz_word;
        }
    }
    for (; len; len--) *dst++ = *src++;
}

// Copies len bytes exactly to ring[at...] from ring[from...], where the
// source wraps to ring[0] at ring_size (the destination does not wrap).
FDI_RARE void lz_copy_from_ring(uint8_t *ring, size_t ring_size, size_t at, size_t from, size_t len) {
    const size_t first = ring_size - from;
    if (FDI_LIKELY(len <= first)) {
        lz_copy_exact(ring + at, ring + from, len);
    } else {
        lz_copy_exact(ring + at, ring + from, first);
        lz_copy_exact(ring + at + first, ring, len - first);
    }
}

} // namespace fdi

#endif
