// testdata.h - deterministic generated data for tests and benchmark
// corpora: the same seed gives the same bytes on every machine and build.
#ifndef PELLOR_TESTS_TESTDATA_H
#define PELLOR_TESTS_TESTDATA_H

#include <stddef.h>
#include <stdint.h>

#include <random>
#include <string>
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

// Text of words drawn from a small vocabulary, skewed towards its first
// words: many short and medium matches, with the recurring distances that
// make repeated offsets pay. Words are shortest..longest letters; a line
// ends after about one word in `line_every`.
struct word_shape {
    unsigned vocabulary, shortest, longest, line_every;
};

inline std::vector<uint8_t> word_text(size_t n, uint32_t seed, const word_shape &w) {
    std::mt19937 rng(seed);
    std::vector<std::string> words;
    for (unsigned i = 0; i < w.vocabulary; i++) {
        std::string word;
        for (unsigned k = w.shortest + rng() % (w.longest - w.shortest + 1); k; k--) word += (char)('a' + rng() % 26);
        words.push_back(word);
    }
    std::vector<uint8_t> b;
    while (b.size() < n) {
        const std::string &word = words[(rng() % w.vocabulary) * (rng() % w.vocabulary) / w.vocabulary];
        b.insert(b.end(), word.begin(), word.end());
        b.push_back(rng() % w.line_every ? ' ' : '\n');
    }
    b.resize(n);
    return b;
}

#endif
