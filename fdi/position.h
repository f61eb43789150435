// position.h - where the library's cabinet offsets lie in the file that
// holds the cabinet.
//
// The library sees a file as if it were the bare cabinet: its offsets count
// from the cabinet's start, `window` bytes into the file (a package's stub,
// SfxSize; 0 for a plain cabinet), and are 32-bit and never negative (0 to
// 2^31 - 1; a cabinet's folders start below 2 GiB). The file's positions
// are the window plus those, so a package over 2 GiB has offsets below 2^31
// at positions past it. The sum is formed in 64 bits, and the difference is
// brought back into the library's range, or refused, instead of being cut
// to 32 bits, which would fail a seek the system could make or report a
// position the handle is not at.
//
// Every seek callback works through these: the stub's (which leaves the
// handle's position to the system), and the host's over files and over
// memory (posix_io, memory_io.h), which keep it themselves. Portable and
// freestanding like the library: the host tests and a 32-bit Windows test
// program check the arithmetic the stub runs.
#ifndef PELLOR_POSITION_H
#define PELLOR_POSITION_H

#include <stdint.h>

#include "fdi.h"

// The file position of cabinet offset `offset`; false for a negative
// offset, which would lie before the cabinet.
inline bool PackagePosition(uint32_t sfx_size, int32_t offset, int64_t *position) {
    if (offset < 0) return false;
    *position = (int64_t)sfx_size + offset;
    return true;
}

// The cabinet offset of file position `position`; -1, the seek callback's
// failure, when it lies before the cabinet or past the library's offsets.
inline int32_t CabinetOffset(uint32_t sfx_size, int64_t position) {
    int64_t offset = position - (int64_t)sfx_size;
    if (offset < 0 || offset > INT32_MAX) return -1;
    return (int32_t)offset;
}

// A seek callback for a handle that keeps its own position `current` in a
// file of `size` bytes (-1 when the size is not known: a seek from the end
// then fails): the cabinet offset it lands on, with the new position in
// *position, or -1 with *position unchanged. The same arithmetic as the
// stub's seek, which hands the moves from the current position and the end
// to the system.
inline int32_t SeekPosition(uint32_t window, int64_t current, int64_t size, int32_t distance, int origin,
                            int64_t *position) {
    int64_t to;
    if (origin == FDI_SEEK_SET) {
        if (!PackagePosition(window, distance, &to)) return -1;
    } else if (origin == FDI_SEEK_CUR) {
        to = current + distance;
    } else if (origin == FDI_SEEK_END && size >= 0) {
        to = size + distance;
    } else {
        return -1;
    }
    int32_t offset = CabinetOffset(window, to);
    if (offset >= 0) *position = to;
    return offset;
}

#endif
