// huffman.cpp - code lengths by the two-queue Huffman construction, then
// limited by moving leaves between depths until the Kraft sum is exact
// again; the lengths go to the symbols in order of frequency.
#include "huffman.h"

#include <algorithm>

namespace pcomp {

void make_code_lengths(const uint32_t *freq, unsigned n, unsigned limit, uint8_t *lens) {
    // Used symbols, least frequent first; ties by symbol for stable output.
    uint32_t syms[huff_max_syms];
    unsigned m = 0;
    for (unsigned s = 0; s < n; s++) {
        lens[s] = 0;
        if (freq[s]) syms[m++] = s;
    }
    if (m == 0) return;
    if (m == 1) {
        lens[syms[0]] = 1;
        lens[syms[0] == 0 ? 1 : 0] = 1;
        return;
    }
    std::sort(syms, syms + m, [freq](uint32_t a, uint32_t b) { return freq[a] != freq[b] ? freq[a] < freq[b] : a < b; });

    // Nodes 0..m-1 are the leaves in that order, m..2m-2 the internal
    // nodes in order of creation, so parents always follow children.
    uint64_t weight[2 * huff_max_syms];
    uint32_t parent[2 * huff_max_syms];
    for (unsigned i = 0; i < m; i++) weight[i] = freq[syms[i]];
    unsigned leaf = 0, inner = m, made = m;
    auto take = [&]() {
        if (leaf < m && (inner == made || weight[leaf] <= weight[inner])) return leaf++;
        return inner++;
    };
    for (unsigned k = 0; k + 1 < m; k++) {
        unsigned a = take(), b = take();
        weight[made] = weight[a] + weight[b];
        parent[a] = parent[b] = made;
        made++;
    }
    // Depths, reusing weight[]: the root (made - 1) is at depth 0.
    unsigned count[64] = {0};
    weight[made - 1] = 0;
    for (unsigned i = made - 1; i-- > 0;) {
        weight[i] = weight[parent[i]] + 1;
        if (i < m) count[weight[i] < 63 ? weight[i] : 63]++;
    }

    // Over-long codes go to the limit; then leaves move down one level (a
    // leaf at the deepest level above the limit costs the least) until the
    // Kraft sum, in units of 2^-limit, is no longer over; any shortfall is
    // then taken back by moving leaves up.
    uint64_t total = 0;
    for (unsigned l = limit + 1; l < 64; l++) {
        count[limit] += count[l];
        count[l] = 0;
    }
    for (unsigned l = 1; l <= limit; l++) total += (uint64_t)count[l] << (limit - l);
    const uint64_t full = 1ull << limit;
    while (total > full) {
        unsigned l = limit - 1;
        while (count[l] == 0) l--;
        count[l]--;
        count[l + 1]++;
        total -= 1ull << (limit - l - 1);
    }
    while (total < full) {
        unsigned l = limit;
        while (count[l] == 0 || (1ull << (limit - l)) > full - total) l--;
        count[l]--;
        count[l - 1]++;
        total += 1ull << (limit - l);
    }

    // Shortest lengths to the most frequent symbols.
    unsigned i = m;
    for (unsigned l = 1; l <= limit; l++)
        for (unsigned k = count[l]; k; k--) lens[syms[--i]] = (uint8_t)l;
}

void make_codewords(const uint8_t *lens, unsigned n, uint32_t *codes) {
    unsigned count[huff_max_len + 1] = {0};
    for (unsigned s = 0; s < n; s++) count[lens[s]]++;
    count[0] = 0;
    uint32_t next[huff_max_len + 1];
    uint32_t code = 0;
    for (unsigned l = 1; l <= huff_max_len; l++) {
        code = (code + count[l - 1]) << 1;
        next[l] = code;
    }
    for (unsigned s = 0; s < n; s++) codes[s] = lens[s] ? next[lens[s]]++ : 0;
}

} // namespace pcomp
