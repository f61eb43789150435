// checksum.h - the data-block checksum of the cabinet format, one
// implementation for the reader and the writers.
#ifndef PELLOR_FDI_CHECKSUM_H
#define PELLOR_FDI_CHECKSUM_H

#include <stdint.h>

namespace fdi {

// The XOR of the little-endian 32-bit words of [p, p + n), with the last
// 1-3 bytes folded in most significant first, started from `seed`. A block's
// checksum is that of its payload, then of its header from the size fields
// on, seeded with the first.
uint32_t block_checksum(const uint8_t *p, uint32_t n, uint32_t seed);

} // namespace fdi

#endif
