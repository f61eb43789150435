// huffman.h - length-limited canonical Huffman codes for the compressors.
#ifndef PELLOR_COMPRESS_HUFFMAN_H
#define PELLOR_COMPRESS_HUFFMAN_H

#include <stdint.h>

namespace pcomp {

constexpr unsigned huff_max_syms = 1024;
constexpr unsigned huff_max_len = 16;

// Code lengths for the symbol frequencies freq[0..n), none over `limit`
// bits (2^limit >= n). The code is complete when any symbol is used (a lone
// symbol gets a partner, since decoders accept only complete or empty
// codes) and empty, all lengths zero, when none is.
void make_code_lengths(const uint32_t *freq, unsigned n, unsigned limit, uint8_t *lens);

// Canonical codewords for the lengths: shorter codes first, and within a
// length in symbol order.
void make_codewords(const uint8_t *lens, unsigned n, uint32_t *codes);

} // namespace pcomp

#endif
