// lz_matchfinder.h - match finders over a sliding window: hash buckets
// for the fast level, binary trees (plus tables of the last position of each
// byte pair and 3-byte hash, for length-2 and -3 matches) for the best
// level.
//
// Positions are offsets in the folder's uncompressed stream. Tables store
// them plus `bias` (the window size), so a zero entry, empty, lies a whole
// window back from any position and fails the distance check like any
// entry too old to use. Callers pass a pointer to the current byte; a
// candidate's bytes are found by its distance from there, and only bytes
// within `max_off` of the current one, all kept by the caller, are read.
#ifndef PELLOR_COMPRESS_LZ_MATCHFINDER_H
#define PELLOR_COMPRESS_LZ_MATCHFINDER_H

#include <stdint.h>
#include <string.h>

#include <vector>

namespace pcomp {

struct lz_match {
    uint32_t len;
    uint32_t offset;
};

inline uint32_t load_u32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
inline uint16_t load_u16(const uint8_t *p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

// Length of the common prefix of a and b, given the first `len` bytes
// agree, up to `max`; reads nothing at or past a + max and b + max.
inline unsigned match_extend(const uint8_t *a, const uint8_t *b, unsigned len, unsigned max) {
    while (len + 8 <= max) {
        uint64_t x, y;
        memcpy(&x, a + len, 8);
        memcpy(&y, b + len, 8);
        if (x != y) return len + (unsigned)(__builtin_ctzll(x ^ y) >> 3);
        len += 8;
    }
    while (len < max && a[len] == b[len]) len++;
    return len;
}

// Hash of the three bytes at p (which must all be readable).
inline uint32_t hash3(const uint8_t *p, unsigned bits) {
    uint32_t v = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16;
    return (v * 0x1e35a7bdu) >> (32 - bits);
}

// Hash buckets: for each 4-byte hash, the `ways` newest positions with it,
// newest first, in one cache line. A chain through a per-position array
// visits the same candidates, but each step there waits for the previous
// one's load; here all of a bucket's candidates are known after one load,
// so their bytes are fetched together. Keying on four bytes keeps the
// candidates to ones likely to be worth a look; shorter matches are left to
// the repeat offsets.
class hash_buckets {
public:
    static constexpr unsigned hash_bits = 16, ways = 4;

    void init(unsigned window_bits) {
        bias_ = 1u << window_bits;
        max_off_ = bias_ - 3;
        tab_.assign((size_t)ways << hash_bits, 0);
    }
    void reset() { std::fill(tab_.begin(), tab_.end(), 0); }

    // Inserts `pos` (4 bytes readable at cur) and returns the longest match
    // over `best` bytes, up to max_len (>= 4), among the `depth` (<= ways)
    // newest candidates, stopping at nice_len; 0 when there is none. Reads
    // nothing at or past cur + max_len: when `best` already reaches it (the
    // lazy step's look one byte further, at the end of the input), nothing
    // longer can be found, and the test of byte `best` would read past it.
    unsigned longest(const uint8_t *cur, uint32_t pos, unsigned max_len, unsigned nice_len, unsigned depth,
                     unsigned best, uint32_t *offset) {
        uint32_t *b = bucket(cur);
        uint32_t cand[ways];
        memcpy(cand, b, sizeof cand);
        push(b, pos);
        if (best >= max_len) return 0;
        unsigned found = 0;
        const uint32_t here = pos + bias_;
        for (unsigned k = 0; k < depth; k++) {
            uint32_t dist = here - cand[k];
            if (dist > max_off_) break;
            const uint8_t *m = cur - dist;
            if (m[best] == cur[best] && load_u16(m) == load_u16(cur)) {
                unsigned len = match_extend(cur, m, 2, max_len);
                if (len > best) {
                    best = found = len;
                    *offset = dist;
                    if (len >= nice_len) break;
                }
            }
        }
        return found;
    }

    // Inserts `pos` without searching.
    void skip(const uint8_t *cur, uint32_t pos) { push(bucket(cur), pos); }

    // Starts loading the bucket of the string at p (4 bytes readable), a
    // position the parse will reach soon: a bucket is a random line of a
    // table larger than the core's own cache.
    void prefetch(const uint8_t *p) { __builtin_prefetch(bucket(p), 1); }

private:
    uint32_t *bucket(const uint8_t *p) {
        return &tab_[(size_t)((load_u32(p) * 0x1e35a7bdu) >> (32 - hash_bits)) * ways];
    }
    // Through a copy: a memmove of these few bytes is compiled as a call.
    void push(uint32_t *b, uint32_t pos) {
        uint32_t older[ways - 1];
        memcpy(older, b, sizeof older);
        memcpy(b + 1, older, sizeof older);
        b[0] = pos + bias_;
    }

    uint32_t bias_ = 0, max_off_ = 0;
    std::vector<uint32_t> tab_;
};

// Binary trees: per 4-byte hash, a tree of the window's positions ordered
// by the bytes that follow them, rebuilt at each insertion with the new
// position as root. A search walks down from the root; the bytes shared
// with the nearest smaller and greater nodes seen so far bound what the
// next node shares, so most comparisons start past the common prefix.
class bt_matchfinder {
public:
    // The pair and 3-byte tables are small so they stay in the fastest
    // caches; a collision there only loses a short match. The trees' heads
    // are many, about one for every two positions of the largest windows:
    // every 4-byte string that shares a tree with another lengthens the
    // paths through it, and each node on a path is a load from anywhere in
    // the window. On the benchmark corpus (window 2^21), 2^18 heads walked
    // 10% fewer nodes than 2^16; 2^20 heads missed the second-level cache
    // a fifth less often than 2^18 in the search (cachegrind, 1 MiB L2),
    // for about 9% less time; 2^22 saved only 8% of the misses left.
    static constexpr unsigned hash2_bits = 12, hash3_bits = 15;
    static constexpr unsigned min_hash4_bits = 18, max_hash4_bits = 20;

    void init(unsigned window_bits) {
        bias_ = 1u << window_bits;
        mask_ = bias_ - 1;
        max_off_ = bias_ - 3;
        unsigned hash4_bits = window_bits - 1;
        if (hash4_bits < min_hash4_bits) hash4_bits = min_hash4_bits;
        if (hash4_bits > max_hash4_bits) hash4_bits = max_hash4_bits;
        hash4_shift_ = 32 - hash4_bits;
        head2_.assign(1u << hash2_bits, 0);
        head3_.assign(1u << hash3_bits, 0);
        head4_.assign(1u << hash4_bits, 0);
        child_.assign(2 * (size_t)bias_, 0);
    }
    void reset() {
        std::fill(head2_.begin(), head2_.end(), 0);
        std::fill(head3_.begin(), head3_.end(), 0);
        std::fill(head4_.begin(), head4_.end(), 0);
    }

    // Inserts `pos` and writes to `out` its matches in order of strictly
    // increasing length, each the first found (in practice the nearest) of
    // its length: length 2 and 3 from the tables of the last position of
    // each byte pair and 3-byte hash, then longer ones from the tree, up to
    // max_len (>= 4 bytes readable at cur). The search ends after `depth`
    // nodes or at a match of nice_len (<= max_len). Returns the end of what
    // it wrote.
    lz_match *find(const uint8_t *cur, uint32_t pos, unsigned max_len, unsigned nice_len, unsigned depth,
                   lz_match *out) {
        const uint32_t here = pos + bias_;
        uint32_t &h2 = head2_[hash2(cur)];
        uint32_t d2 = here - h2;
        h2 = here;
        if (d2 <= max_off_ && load_u16(cur - d2) == load_u16(cur)) *out++ = lz_match{2, d2};
        uint32_t &h3 = head3_[hash3(cur, hash3_bits)];
        uint32_t d3 = here - h3;
        h3 = here;
        unsigned best = 2;
        if (d3 <= max_off_ && (load_u32(cur - d3) & 0xffffff) == (load_u32(cur) & 0xffffff)) {
            *out++ = lz_match{3, d3};
            best = 3;
        }
        return walk<true>(cur, pos, max_len, nice_len, depth, best, out);
    }

    // Starts loading the tree head of the string at p (4 bytes readable),
    // the next position's, while this one's search runs.
    void prefetch(const uint8_t *p) const { __builtin_prefetch(&head4_[hash4(p)]); }

    // Inserts `pos` without reporting matches.
    void skip(const uint8_t *cur, uint32_t pos, unsigned max_len, unsigned nice_len, unsigned depth) {
        head2_[hash2(cur)] = pos + bias_;
        head3_[hash3(cur, hash3_bits)] = pos + bias_;
        walk<false>(cur, pos, max_len, nice_len, depth, 3, nullptr);
    }

private:
    template <bool Record>
    lz_match *walk(const uint8_t *cur, uint32_t pos, unsigned max_len, unsigned nice_len, unsigned depth,
                   unsigned best, lz_match *out) {
        const uint32_t here = pos + bias_;
        uint32_t &h4 = head4_[hash4(cur)];
        uint32_t cand = h4;
        h4 = here;
        uint32_t *lt = &child_[2 * (size_t)(pos & mask_)];
        uint32_t *gt = lt + 1;
        unsigned lt_len = 0, gt_len = 0;
        for (;;) {
            uint32_t dist = here - cand;
            if (dist > max_off_ || depth-- == 0) {
                *lt = *gt = 0;
                return out;
            }
            const uint8_t *m = cur - dist;
            uint32_t *node = &child_[2 * (size_t)((cand - bias_) & mask_)];
            unsigned len = lt_len < gt_len ? lt_len : gt_len;
            if (m[len] == cur[len]) {
                len = match_extend(cur, m, len + 1, max_len);
                if (Record && len > best) {
                    best = len;
                    *out++ = lz_match{len, dist};
                }
                if (len >= nice_len) {
                    // Equal as far as the tree looks: the old node's
                    // subtrees become the new one's.
                    *lt = node[0];
                    *gt = node[1];
                    return out;
                }
            }
            if (m[len] < cur[len]) {
                *lt = cand;
                lt = &node[1];
                cand = *lt;
                lt_len = len;
            } else {
                *gt = cand;
                gt = &node[0];
                cand = *gt;
                gt_len = len;
            }
        }
    }

    uint32_t bias_ = 0, mask_ = 0, max_off_ = 0;
    unsigned hash4_shift_ = 32;
    static uint32_t hash2(const uint8_t *p) { return ((uint32_t)load_u16(p) * 0x1e35a7bdu) >> (32 - hash2_bits); }
    uint32_t hash4(const uint8_t *p) const { return (load_u32(p) * 0x1e35a7bdu) >> hash4_shift_; }

    std::vector<uint32_t> head2_, head3_, head4_, child_;
};

} // namespace pcomp

#endif
