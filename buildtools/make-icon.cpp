// make-icon.cpp - writes the stub's application icon (pellor.ico): an open
// cardboard box with a blue arrow rising out of it, 32x32 pixels, 16 colours.
//
// The picture lives here as text so a change to it is a readable diff; the
// build runs this program on the host and windres embeds the result.
//
//   make-icon <output.ico>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int SIZE = 32;

// One character per pixel, top row first. '.' is transparent.
const char *const ART[SIZE] = {
    "................................",
    "...............kk...............",
    "..............klak..............",
    ".............klAAak.............",
    "............klAAAAak............",
    "...........klAAAAAAak...........",
    "..........klAAAAAAAAak..........",
    ".........klAAAAAAAAAAak.........",
    "........klAAAAAAAAAAAAak........",
    "........kkkkklAAAAakkkkk........",
    "............klAAAAak............",
    "............klAAAAak............",
    "...........kklAAAAakk...........",
    "..........kbklAAAAakbk..........",
    "kkkkkkk..kbbklAAAAakbbk..kkkkkkk",
    "kffffffkiiiiklAAAAakiiiikffffffk",
    ".kffffffkiiiklAAAAakiiikffffffk.",
    "..kffffffkiiklAAAAakiikffffffk..",
    "...kffffffkiklAAAAakikffffffk...",
    "...kkkkkkkkkkkkkkkkkkkkkkkkkk...",
    "...khhhhhhhhhhhhhhhhhhhhhhhhk...",
    "...kBBBBBBBBBBBBBBBBBBBBBBBBk...",
    "...kBBBBBBBBBBBBBBBBBBBBBBBBk...",
    "...kBBBBBBBttttttttttBBBBBBBk...",
    "...kBBBBBBBttttttttttBBBBBBBk...",
    "...kBBBBBBBttttttttttBBBBBBBk...",
    "...kBBBBBBBttttttttttBBBBBBBk...",
    "...kbbbbbbbbbbbbbbbbbbbbbbbbk...",
    "...kbbbbbbbbbbbbbbbbbbbbbbbbk...",
    "...kbbbbbbbbbbbbbbbbbbbbbbbbk...",
    "...kkkkkkkkkkkkkkkkkkkkkkkkkk...",
    "................................",
};

// Palette: the character and its colour (0xRRGGBB). Index 0 is what the
// transparent pixels hold: black, so the icon's XOR image leaves the screen
// unchanged where the AND mask keeps it.
struct colour {
    char key;
    uint32_t rgb;
};
const colour PALETTE[16] = {
    {'.', 0x000000}, // transparent
    {'k', 0x3a2a1a}, // outline, dark brown
    {'B', 0xd4a262}, // cardboard, front
    {'b', 0xb07e3e}, // cardboard in shade
    {'h', 0xeac58c}, // cardboard rim, lit
    {'f', 0xe0b474}, // flaps
    {'i', 0x5e4022}, // inside of the box
    {'t', 0xf2e6cf}, // label
    {'A', 0x2f74d0}, // arrow
    {'l', 0x78aeee}, // arrow, lit edge
    {'a', 0x1f4e96}, // arrow, shaded edge
    {0, 0x808080},   // unused entries
    {0, 0xc0c0c0},
    {0, 0xffffff},
    {0, 0x000080},
    {0, 0x800000},
};

int index_of(char key) {
    for (int i = 0; i < 16; ++i) {
        if (PALETTE[i].key == key) return i;
    }
    return -1;
}

void put16(std::vector<uint8_t> &out, unsigned v) {
    out.push_back((uint8_t)v);
    out.push_back((uint8_t)(v >> 8));
}

void put32(std::vector<uint8_t> &out, uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-icon <output.ico>\n");
        return 2;
    }
    for (int y = 0; y < SIZE; ++y) {
        if (std::strlen(ART[y]) != SIZE) {
            std::fprintf(stderr, "make-icon: row %d is not %d pixels wide\n", y, SIZE);
            return 1;
        }
        for (int x = 0; x < SIZE; ++x) {
            if (index_of(ART[y][x]) < 0) {
                std::fprintf(stderr, "make-icon: unknown colour '%c' at %d,%d\n", ART[y][x], x, y);
                return 1;
            }
        }
    }

    // 4 bits per pixel: a 32-pixel row is 16 bytes; the mask's row of 32
    // bits is 4 bytes. Both are already multiples of 4, as rows must be.
    const uint32_t xor_bytes = SIZE * SIZE / 2;
    const uint32_t and_bytes = SIZE * SIZE / 8;
    const uint32_t header_bytes = 40;
    const uint32_t image_bytes = header_bytes + 16 * 4 + xor_bytes + and_bytes;

    std::vector<uint8_t> ico;
    // Icon directory: reserved, type 1 (icon), one image.
    put16(ico, 0);
    put16(ico, 1);
    put16(ico, 1);
    // Its entry: 32x32, 16 colours, 1 plane, 4 bits, size, offset (6 + 16).
    ico.push_back(SIZE);
    ico.push_back(SIZE);
    ico.push_back(16);
    ico.push_back(0);
    put16(ico, 1);
    put16(ico, 4);
    put32(ico, image_bytes);
    put32(ico, 6 + 16);

    // The image header counts the XOR image and the AND mask as one bitmap
    // of twice the height.
    put32(ico, header_bytes);
    put32(ico, SIZE);
    put32(ico, SIZE * 2);
    put16(ico, 1);
    put16(ico, 4);
    put32(ico, 0); // BI_RGB
    put32(ico, xor_bytes + and_bytes);
    put32(ico, 0);
    put32(ico, 0);
    put32(ico, 0);
    put32(ico, 0);
    for (const colour &c : PALETTE) {
        ico.push_back((uint8_t)c.rgb);         // blue
        ico.push_back((uint8_t)(c.rgb >> 8));  // green
        ico.push_back((uint8_t)(c.rgb >> 16)); // red
        ico.push_back(0);
    }
    // Bitmaps are stored bottom row first; the high nibble is the left pixel.
    for (int y = SIZE - 1; y >= 0; --y) {
        for (int x = 0; x < SIZE; x += 2)
            ico.push_back((uint8_t)(index_of(ART[y][x]) << 4 | index_of(ART[y][x + 1])));
    }
    // Mask bit 1 keeps the screen pixel: set exactly where the art is '.'.
    for (int y = SIZE - 1; y >= 0; --y) {
        for (int x = 0; x < SIZE; x += 8) {
            uint8_t bits = 0;
            for (int b = 0; b < 8; ++b) {
                if (ART[y][x + b] == '.') bits |= (uint8_t)(0x80 >> b);
            }
            ico.push_back(bits);
        }
    }

    std::FILE *f = std::fopen(argv[1], "wb");
    if (!f || std::fwrite(ico.data(), 1, ico.size(), f) != ico.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "make-icon: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
