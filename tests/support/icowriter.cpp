// icowriter.cpp - icon files for tests (see icowriter.h).
#include "icowriter.h"

#include <zlib.h>

#include <string.h>

namespace icow {

namespace {

// Little-endian appenders. le32 writes the low half first.
void le16(bytes &b, uint32_t v) {
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}
void le32(bytes &b, uint32_t v) {
    le16(b, v & 0xffff);
    le16(b, v >> 16);
}
// Appends big-endian, as PNG lengths and CRCs need.
void be32(bytes &b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back((uint8_t)(v >> shift));
}

// The length counts only data, while the CRC covers the type and data from start onward. An empty
// chunk still takes 12 bytes.
void chunk(bytes &png, const char *type, const bytes &data) {
    be32(png, (uint32_t)data.size());
    size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    be32(png, (uint32_t)crc32(0, &png[start], (uInt)(png.size() - start)));
}

} // namespace

// The height is written doubled because the bitmap holds both the colour rows and the AND mask
// rows.
bytes bitmap(unsigned size, unsigned bits, uint32_t rgb) {
    bytes b;
    le32(b, 40);
    le32(b, size);
    le32(b, 2 * size);
    le16(b, 1);
    le16(b, bits);
    for (int i = 0; i < 6; i++) le32(b, 0); // BI_RGB, sizes, resolution, colours
    const uint8_t blue = (uint8_t)rgb, green = (uint8_t)(rgb >> 8), red = (uint8_t)(rgb >> 16);
    // Rows are padded to whole 32-bit words. With size 16 and 24 bits, a row is 384 bits, or 48
    // bytes, and a mask row is 4 bytes.
    const unsigned row = (size * bits + 31) / 32 * 4, mask_row = (size + 31) / 32 * 4;
    // Writes a full palette of 1<<bits entries. Entry 0 holds the colour and the rest are zero, so
    // 4 bits gives 64 palette bytes.
    if (bits <= 8) {
        // Palette entry 0 is the colour; every pixel index 0.
        b.insert(b.end(), {blue, green, red, 0});
        b.resize(b.size() + 4 * ((1u << bits) - 1), 0);
        b.resize(b.size() + (size_t)row * size, 0);
    } else {
        // Pixels go in blue, green, red order, with alpha 0xff at 32 bits. Each row is then padded
        // to row bytes.
        for (unsigned y = 0; y < size; y++) {
            size_t start = b.size();
            for (unsigned x = 0; x < size; x++) {
                b.insert(b.end(), {blue, green, red});
                if (bits == 32) b.push_back(0xff);
            }
            b.resize(start + row, 0);
        }
    }
    // An all-zero AND mask follows the pixels.
    b.resize(b.size() + (size_t)mask_row * size, 0);
    return b;
}

bytes png(unsigned size, uint32_t rgb, bool noise) {
    bytes raw;
    // The seed depends only on rgb, so noisy images repeat exactly. The noisy alpha keeps its top
    // bit and only covers the upper half of the rows.
    uint32_t seed = rgb | 1;
    for (unsigned y = 0; y < size; y++) {
        // Every scanline starts with a filter-type byte.
        raw.push_back(0); // no filter
        for (unsigned x = 0; x < size; x++) {
            uint8_t alpha = 0xff;
            if (noise && y < size / 2) {
                seed = seed * 1103515245u + 12345u;
                alpha = (uint8_t)(0x80 | seed >> 24);
            }
            raw.insert(raw.end(), {(uint8_t)(rgb >> 16), (uint8_t)(rgb >> 8), (uint8_t)rgb, alpha});
        }
    }
    uLongf packed_size = compressBound((uLong)raw.size());
    bytes packed(packed_size);
    // compress2 makes a zlib-wrapped stream, which is the form an IDAT chunk holds.
    compress2(packed.data(), &packed_size, raw.data(), (uLong)raw.size(), 9);
    packed.resize(packed_size);
    bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    bytes header;
    be32(header, size);
    be32(header, size);
    header.insert(header.end(), {8, 6, 0, 0, 0}); // 8 bits, RGBA, deflate, no filter, no interlace
    chunk(out, "IHDR", header);
    chunk(out, "IDAT", packed);
    chunk(out, "IEND", {});
    return out;
}

// Writes a reserved 0, type 1 and the image count, then one 16-byte entry per image. Image data
// starts after these entries, so two images put the first at offset 38.
bytes ico(const std::vector<image> &images) {
    bytes out;
    le16(out, 0);
    le16(out, 1);
    le16(out, (uint32_t)images.size());
    uint32_t offset = 6 + 16 * (uint32_t)images.size();
    for (const image &img : images) {
        // Only the low byte is kept, so 256 becomes 0 and 48 stays 48.
        out.push_back((uint8_t)(img.size & 0xff)); // 256 is written as 0
        out.push_back((uint8_t)(img.size & 0xff));
        out.push_back(img.colours);
        out.push_back(0);
        le16(out, img.planes);
        le16(out, img.bit_count);
        le32(out, (uint32_t)img.data.size());
        le32(out, offset);
        offset += (uint32_t)img.data.size();
    }
    for (const image &img : images) out.insert(out.end(), img.data.begin(), img.data.end());
    return out;
}

} // namespace icow
