// position.h - where the library's cabinet offsets lie in the package.
//
// The library sees the package as if it were the bare cabinet: its offsets
// count from SfxSize, where the cabinet starts, and are 32-bit and never
// negative (0 to 2^31 - 1; a cabinet's folders start below 2 GiB). The
// package's positions are the stub's size plus those, so a package over
// 2 GiB has offsets below 2^31 at positions past it. The sum is formed in
// 64 bits, and the difference is brought back into the library's range,
// or refused, instead of being cut to 32 bits, which would fail a seek the
// system could make or report a position the handle is not at.
//
// Portable and freestanding like the library: the host tests and a 32-bit
// Windows test program check the arithmetic the stub runs.
#ifndef PELLOR_POSITION_H
#define PELLOR_POSITION_H

#include <stdint.h>

// The package position of cabinet offset `offset`; false for a negative
// offset, which would lie before the cabinet.
inline bool PackagePosition(uint32_t sfx_size, int32_t offset, int64_t *position) {
    if (offset < 0) return false;
    *position = (int64_t)sfx_size + offset;
    return true;
}

// The cabinet offset of package position `position`; -1, the seek
// callback's failure, when it lies before the cabinet or past the
// library's offsets.
inline int32_t CabinetOffset(uint32_t sfx_size, int64_t position) {
    int64_t offset = position - (int64_t)sfx_size;
    if (offset < 0 || offset > INT32_MAX) return -1;
    return (int32_t)offset;
}

#endif
