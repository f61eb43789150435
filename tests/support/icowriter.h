// icowriter.h - icon files (.ico) for tests: images of one colour each, so
// a test can tell which image the system picked, in the forms real files
// hold (bitmaps of 4 to 32 bits, PNG), with directory entries written as
// many tools write them.
#ifndef PELLOR_TESTS_ICOWRITER_H
#define PELLOR_TESTS_ICOWRITER_H

#include <stdint.h>

#include <vector>

namespace icow {

typedef std::vector<uint8_t> bytes;

// A square DIB image of `size` pixels, `bits` per pixel (4, 8, 24 or 32),
// every pixel the colour `rgb` (0xRRGGBB; opaque where there is alpha),
// the mask clear: a BITMAPINFOHEADER whose height counts image and mask.
bytes bitmap(unsigned size, unsigned bits, uint32_t rgb);

// A square PNG image (8-bit RGBA), every pixel `rgb`, opaque. `noise`
// bytes of varying alpha in its first rows make it hard to compress, for
// a large file.
bytes png(unsigned size, uint32_t rgb, bool noise = false);

// One image and its directory entry. Planes and bit count are 0 unless
// given, as many icon editors leave them.
struct image {
    unsigned size;
    bytes data;
    uint8_t colours = 0;
    uint16_t planes = 0, bit_count = 0;
};

// The .ico file: header, directory, the images one after the other.
bytes ico(const std::vector<image> &images);

} // namespace icow

#endif
