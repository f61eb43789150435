// testdata.h - deterministic generated data for tests and benchmark
// corpora: the same seed gives the same bytes on every machine and build.
#ifndef PELLOR_TESTS_TESTDATA_H
#define PELLOR_TESTS_TESTDATA_H

#include <stddef.h>
#include <stdint.h>

#include <random>
#include <vector>

// xorshift64 (13, 7, 17). The seed is spread by the golden-ratio constant
// so small neighbouring seeds start far apart; `offset` keeps the state off
// zero and lets a corpus keep the stream it was first measured with.
struct xorshift {
    uint64_t s;
    explicit xorshift(uint64_t seed, uint64_t offset = 1) : s(seed * 0x9e3779b97f4a7c15ull + offset) {}
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return (uint32_t)(s >> 11);
    }
    uint32_t below(uint32_t n) { return next() % n; }
};

// n bytes of noise from mt19937: nothing for a compressor to find.
inline std::vector<uint8_t> mt_random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> b(n);
    for (auto &c : b) c = (uint8_t)rng();
    return b;
}

// n bytes no compressor shrinks, from a small linear congruential
// generator: cheap, and the same for the same seed everywhere.
inline std::vector<uint8_t> lcg_noise(size_t n, uint32_t seed) {
    std::vector<uint8_t> b(n);
    for (auto &c : b) {
        seed = seed * 1103515245u + 12345u;
        c = (uint8_t)(seed >> 16);
    }
    return b;
}

#endif
