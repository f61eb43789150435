// position_cases.h - the package positions of cabinet offsets and the
// seeks (fdi/position.h), one table for the host unit tests and for
// position_test.exe, which checks it in the stubs' 32-bit build under Wine.
#ifndef PELLOR_TESTS_POSITION_CASES_H
#define PELLOR_TESTS_POSITION_CASES_H

#include <stdint.h>

#include "fdi.h"

// The stubs' sizes: the x86 release stub and the x64 test build.
constexpr uint32_t kSfxX86 = 28672, kSfxX64 = 31232;
// A folder starting 28,000 bytes below 2^31 in the cabinet, as pellor-pack
// lays out a 2 GiB file followed by another: past 2^31 in the package.
constexpr int32_t kFolderBelow2G = 2147483647 - 27999;

// A seek of the library to cabinet offset `offset`, from a stub of
// `sfx` bytes: where it lands in the package (`ok` false: refused).
struct position_case {
    uint32_t sfx;
    int32_t offset;
    bool ok;
    int64_t position;
};

const position_case kPositionCases[] = {
    {kSfxX64, 0, true, kSfxX64},
    {kSfxX64, kFolderBelow2G, true, 2147455648ll + kSfxX64}, // 2,147,486,880: past 2^31
    {kSfxX86, kFolderBelow2G, true, 2147455648ll + kSfxX86},
    {kSfxX64, 2147483647, true, 2147483647ll + kSfxX64},      // the library's last offset
    {kSfxX86, 2147483647 - kSfxX86, true, 2147483647},        // the last position a 32-bit sum held
    {kSfxX64, -1, false, 0},                                   // before the cabinet
    {kSfxX64, -2147483647 - 1, false, 0},
};

// Where the handle is after a seek, as the library's offset (-1: refused).
struct offset_case {
    uint32_t sfx;
    int64_t position;
    int32_t offset;
};

const offset_case kOffsetCases[] = {
    {kSfxX64, kSfxX64, 0},
    {kSfxX64, 2147455648ll + kSfxX64, kFolderBelow2G},
    {kSfxX86, 2147455648ll + kSfxX86, kFolderBelow2G},
    {kSfxX64, 2147483647ll + kSfxX64, 2147483647},
    {kSfxX64, 2147483648ll + kSfxX64, -1},                     // past the library's offsets
    {kSfxX64, 4294967296ll + kSfxX64 + 5, -1},                 // not 5: 32 bits would wrap to it
    {kSfxX64, kSfxX64 - 1, -1},                                // inside the stub
    {kSfxX64, 0, -1},
};

// A seek on a handle that keeps its own position (SeekPosition): from
// `current` in a file of `size` bytes, where it lands (offset -1: refused,
// the handle stays).
struct seek_case {
    uint32_t window;
    int64_t current, size;
    int32_t distance;
    int origin;
    int32_t offset;
    int64_t position;
};

const seek_case kSeekCases[] = {
    {kSfxX86, kSfxX86, 100000, 40, FDI_SEEK_SET, 40, kSfxX86 + 40},
    {kSfxX86, kSfxX86 + 40, 100000, -40, FDI_SEEK_CUR, 0, kSfxX86},
    {kSfxX86, kSfxX86 + 40, 100000, -41, FDI_SEEK_CUR, -1, 0},                 // into the stub
    {kSfxX86, kSfxX86, 100000, -36, FDI_SEEK_END, 100000 - kSfxX86 - 36, 100000 - 36},
    {kSfxX86, kSfxX86, -1, -36, FDI_SEEK_END, -1, 0},                          // no size known
    {kSfxX86, kSfxX86, 100000, -1, FDI_SEEK_SET, -1, 0},
    {kSfxX64, kSfxX64, 4294967296ll, kFolderBelow2G, FDI_SEEK_SET, kFolderBelow2G, 2147455648ll + kSfxX64},
    {kSfxX64, 2147483647ll + kSfxX64, 4294967296ll, 1, FDI_SEEK_CUR, -1, 0},   // past the library's offsets
    {0, 0, 100, 0, 3, -1, 0},                                                   // no such origin
};

#endif
