// LZX compressor tests: every case is compressed, decoded by lzx_ops and
// extracted by cabextract from a cabinet, and both must give back the
// input byte for byte.
#include <gtest/gtest.h>

#include <stdint.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cabwriter.h"
#include "decoder.h"
#include "lzx_compress.h"
#include "lzxwriter.h"
#include "same_bytes.h"
#include "testdata.h"
#include "testfs.h"

namespace {

using pcomp::lzx_level;
typedef std::vector<uint8_t> bytes;

// ---------------------------------------------------------------------------
// Data
// ---------------------------------------------------------------------------

// Words of a small vocabulary, skewed: short and medium matches with
// recurring distances.
bytes text(size_t n, uint32_t seed) { return word_text(n, seed, {400, 1, 9, 10}); }

// x86-like code: a few instruction patterns and many CALLs (E8) to a set
// of targets, so absolute operands repeat where relative ones would not;
// operands in and out of the translation range, and leaders near frame ends.
bytes x86(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    static const uint8_t ops[][4] = {{0x55, 0x8b, 0xec, 0}, {0x83, 0xc4, 0x10, 0}, {0x5d, 0xc3, 0, 0},
                                     {0x8b, 0x45, 0x08, 0}, {0x33, 0xc0, 0, 0},    {0x6a, 0x00, 0, 0}};
    std::vector<int64_t> targets;
    for (int i = 0; i < 300; i++) targets.push_back((int64_t)(rng() % (n + 1000)));
    bytes b;
    while (b.size() < n) {
        unsigned k = rng() % 8;
        if (k < 3) {
            int64_t rel;
            if (k == 0) rel = targets[rng() % targets.size()] - (int64_t)b.size();
            else if (k == 1) rel = (int32_t)rng();
            else rel = -(int64_t)(rng() % 400000);
            b.push_back(0xe8);
            for (int i = 0; i < 4; i++) b.push_back((uint8_t)((uint64_t)rel >> (8 * i)));
        } else {
            const uint8_t *op = ops[rng() % 6];
            for (int i = 0; i < 4 && op[i]; i++) b.push_back(op[i]);
        }
    }
    b.resize(n);
    for (size_t f = 32768; f <= n; f += 32768) b[f - 7] = 0xe8; // in a frame's untranslated tail
    return b;
}

// Byte runs up to 3000 long between stretches of text: the longest matches.
bytes runs(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    bytes t = text(n, seed + 1), b;
    size_t at = 0;
    while (b.size() < n) {
        b.insert(b.end(), 1 + rng() % 3000, (uint8_t)rng());
        for (size_t k = rng() % 400; k && at < t.size(); k--) b.push_back(t[at++]);
    }
    b.resize(n);
    return b;
}

// A shared object of this machine (real x86-64 code), or generated code
// when it is missing.
bytes shared_object(size_t n) {
    bytes b = testfs::read_all("/usr/lib/x86_64-linux-gnu/libz.so.1", n);
    return b.size() == n ? b : x86(n, 99);
}

// Random bytes below 16: about 4 bits each, no useful matches.
bytes nibbles(size_t n, uint32_t seed) {
    bytes b = mt_random_bytes(n, seed);
    for (uint8_t &c : b) c &= 15;
    return b;
}

bytes concat(std::initializer_list<bytes> parts) {
    bytes b;
    for (const bytes &p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

// ---------------------------------------------------------------------------
// Compression into cabinets
// ---------------------------------------------------------------------------

struct rt_case {
    std::string name;
    std::vector<std::function<bytes()>> folders; // each folder holds one file
    unsigned window_bits;
    lzx_level level;
    bool e8;
    size_t piece; // feed() size; 0: all at once
};

std::ostream &operator<<(std::ostream &os, const rt_case &c) { return os << c.name; }

// Compresses each input as a folder of one compressor.
std::vector<cabw::folder> compress(const std::vector<bytes> &inputs, const rt_case &c) {
    pcomp::lzx_options o;
    o.window_bits = c.window_bits;
    o.level = c.level;
    o.e8 = c.e8;
    std::vector<cabw::folder> out;
    cabw::folder *cur = nullptr;
    auto comp = pcomp::lzx_compressor::create(o, [&](const uint8_t *p, uint32_t n, uint32_t uncomp) {
        cabw::block b;
        b.data.assign(p, p + n);
        b.uncomp = (uint16_t)uncomp;
        cur->blocks.push_back(b);
    });
    EXPECT_TRUE(comp);
    if (!comp) return out;
    out.resize(inputs.size());
    for (size_t f = 0; f < inputs.size(); f++) {
        cur = &out[f];
        cur->comp_type = comp->comp_type();
        const bytes &in = inputs[f];
        size_t piece = c.piece ? c.piece : in.size() + 1;
        for (size_t at = 0; at < in.size(); at += piece)
            EXPECT_TRUE(comp->feed(in.data() + at, std::min(piece, in.size() - at)));
        EXPECT_EQ(comp->folder_bytes(), in.size());
        comp->finish_folder();
    }
    return out;
}

std::vector<rt_case> cases() {
    const lzx_level F = lzx_level::fast, B = lzx_level::best;
    std::vector<rt_case> v;
    auto add = [&](std::string name, std::vector<std::function<bytes()>> folders, unsigned wb, lzx_level lv,
                   bool e8 = true, size_t piece = 0) {
        v.push_back(rt_case{name, folders, wb, lv, e8, piece});
    };
    for (lzx_level lv : {F, B}) {
        std::string l = lv == F ? "_fast" : "_best";
        add("empty" + l, {[] { return bytes(); }}, 21, lv);
        add("one_byte" + l, {[] { return bytes(1, 'x'); }}, 21, lv);
        add("three_bytes" + l, {[] { return bytes{0xe8, 1, 2}; }}, 21, lv);
        // Inputs ending on, just before and just after frame ends.
        for (size_t n : {32767u, 32768u, 32769u, 65536u, 98315u})
            add("text_" + std::to_string(n) + l, {[n] { return text(n, (uint32_t)n); }}, 16, lv);
        add("random" + l, {[] { return mt_random_bytes(100001, 5); }}, 21, lv);
        add("random_then_text" + l, {[] { return concat({mt_random_bytes(40000, 6), text(70000, 6)}); }}, 17, lv);
        add("runs" + l, {[] { return runs(300000, 7); }}, 21, lv);
        add("zeros" + l, {[] { return bytes(200000, 0); }}, 21, lv);
        add("x86_e8" + l, {[] { return x86(200000, 8); }}, 21, lv);
        add("x86_no_e8" + l, {[] { return x86(100000, 9); }}, 18, lv, false);
        add("shared_object" + l, {[] { return shared_object(100000); }}, 21, lv);
        // Every window, with offsets out to its end.
        for (unsigned wb = 15; wb <= 21; wb++)
            add("window" + std::to_string(wb) + l,
                {[wb] {
                    bytes r = mt_random_bytes(3000, wb);
                    size_t gap = ((size_t)1 << wb) - 3 - r.size() - 20000;
                    return concat({r, text(20000, wb), bytes(gap, 0), r, text(20000, wb + 1)});
                }},
                wb, lv);
        // Blocks of several frames after a frame that packs to almost
        // nothing: lines repeated for frames on end, then text, then lines
        // again, ending inside a long block.
        add("repeated_lines" + l,
            {[] {
                bytes line(text(64, 16));
                bytes b;
                while (b.size() < 70 * 32768) b.insert(b.end(), line.begin(), line.end());
                b.resize(70 * 32768);
                return concat({b, text(50000, 17), b, bytes(10000, 'z')});
            }},
            21, lv);
        // A long block whose bits fit in total but not in its last frame:
        // the nibble frames make the other byte values' codes so long that
        // a frame of those alone would overflow its data block.
        add("long_block_frame_limit" + l,
            {[] {
                bytes high = mt_random_bytes(32768 + 1000, 19);
                for (uint8_t &c : high) c = (uint8_t)(16 + c % 240);
                // Blocks of 1, 2 and 4 frames of zeros, then one of 8.
                return concat({bytes(7 * 32768, 0), nibbles(7 * 32768, 18), high});
            }},
            21, lv);
        // A folder that fills the input buffer exactly and ends with a
        // repeat of the 12 bytes before it, after bytes without matches: the
        // last match is shorter than the nice length and ends at the
        // buffer's last byte, so the fast level looks one position further
        // for a longer one. Nothing may be read past the buffer (ASan).
        add("fills_input_buffer" + l,
            {[] {
                const size_t n = pcomp::lzx_input_buffer_bytes(15);
                bytes b = concat({text(n - 2000, 20), mt_random_bytes(1988, 21)});
                b.insert(b.end(), b.end() - 12, b.end());
                return b;
            }},
            15, lv, false);
        // Far more input than the window: the buffer slides many times.
        add("long_input_w15" + l, {[] { return concat({text(600000, 10), x86(600000, 11)}); }}, 15, lv);
        // Bytes fed in small odd pieces.
        add("pieces" + l, {[] { return concat({x86(70000, 12), runs(50000, 12)}); }}, 16, lv, true, 777);
        // Several folders from one compressor, one of them empty.
        add("folders" + l,
            {[] { return text(50000, 13); }, [] { return bytes(); }, [] { return x86(40000, 14); },
             [] { return runs(70000, 15); }},
            17, lv);
    }
    return v;
}

class LzxCompress : public ::testing::TestWithParam<rt_case> {};

TEST_P(LzxCompress, RoundTrip) {
    const rt_case &c = GetParam();
    std::vector<bytes> inputs;
    for (auto &make : c.folders) inputs.push_back(make());
    std::vector<cabw::folder> folders = compress(inputs, c);
    ASSERT_EQ(folders.size(), inputs.size());

    cabw::cabinet cab;
    for (size_t f = 0; f < inputs.size(); f++) {
        const cabw::folder &fo = folders[f];
        size_t total = 0;
        for (size_t i = 0; i < fo.blocks.size(); i++) {
            const cabw::block &b = fo.blocks[i];
            ASSERT_LE(b.data.size(), fdi::max_block_in) << "block " << i;
            if (i + 1 < fo.blocks.size()) {
                ASSERT_EQ(b.uncomp, 32768u) << "block " << i;
            }
            total += b.uncomp;
        }
        ASSERT_EQ(total, inputs[f].size());

        bytes out;
        int err = 0;
        long bad = lzxw::decode_folder(fdi::lzx_ops, fo, out, &err);
        EXPECT_EQ(bad, -1) << "folder " << f << " failed in block " << bad << " with " << err;
        EXPECT_TRUE(same_bytes(out, inputs[f])) << "lzx_ops, folder " << f;

        cab.folders.push_back(fo);
        cabw::file file;
        file.name = "f" + std::to_string(f) + ".bin";
        file.size = (uint32_t)inputs[f].size();
        file.folder = (uint16_t)f;
        cab.files.push_back(file);
    }
    testfs::cabextract_result ref = testfs::cabextract_bytes(cabw::write(cab));
    EXPECT_TRUE(ref.ok) << ref.log;
    for (size_t f = 0; f < inputs.size(); f++)
        EXPECT_TRUE(same_bytes(ref.file("f" + std::to_string(f) + ".bin"), inputs[f])) << "cabextract, folder " << f;
}

INSTANTIATE_TEST_SUITE_P(Cases, LzxCompress, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<rt_case> &i) { return i.param.name; });

// Options out of range are refused; a folder cannot pass 65535 data blocks.
TEST(LzxCompressApi, Limits) {
    auto sink = [](const uint8_t *, uint32_t, uint32_t) {};
    struct bad {
        unsigned wb;
        bool e8;
        uint32_t e8_size;
    };
    for (bad b : {bad{14, true, 12000000}, bad{22, true, 12000000}, bad{21, true, 0}, bad{21, true, 0x80000000u}}) {
        pcomp::lzx_options o;
        o.window_bits = b.wb;
        o.e8 = b.e8;
        o.e8_size = b.e8_size;
        EXPECT_FALSE(pcomp::lzx_compressor::create(o, sink)) << b.wb << " " << b.e8_size;
    }
    EXPECT_FALSE(pcomp::lzx_compressor::create(pcomp::lzx_options(), nullptr));

    auto comp = pcomp::lzx_compressor::create(pcomp::lzx_options(), sink);
    ASSERT_TRUE(comp);
    uint8_t byte = 0;
    EXPECT_FALSE(comp->feed(&byte, pcomp::lzx_max_folder_bytes + 1)); // refused before any byte is read
    EXPECT_EQ(comp->folder_bytes(), 0u);
    EXPECT_TRUE(comp->feed(&byte, 1));
    EXPECT_EQ(comp->comp_type(), 0x1503);
}

} // namespace
