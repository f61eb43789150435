// LZX tests: folders from our writer extracted by cabextract (libmspack),
// by lzx_ops and through FDICopy; the LZX folders of the sample cabinets,
// including the two 2 GB ones; hand-made damaged streams.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cabwriter.h"
#include "decoder.h"
#include "fdi.h"
#include "fdi_harness.h"
#include "lzxwriter.h"
#include "memory_io.h"
#include "samples.h"
#include "same_bytes.h"
#include "testdata.h"
#include "testfs.h"

namespace {

using fdi::lzx_ops;
using lzxw::kind;

const kind V = lzxw::verbatim, A = lzxw::aligned, U = lzxw::uncompressed;

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

// Runs a folder through lzx_ops; returns the first failing result (0 when
// every block decoded) and the index of the failing block in *at.
int decode(const cabw::folder &f, bytes *out, long *at = nullptr) {
    int err = 0;
    long bad = lzxw::decode_folder(lzx_ops, f, *out, &err);
    if (at) *at = bad;
    return err;
}

using testfs::cabextract_result;
using testfs::temp_dir;

// The files of a cabinet file: name, folder, offset, size.
struct cab_file {
    std::string name;
    unsigned folder;
    uint32_t offset, size;
};

std::vector<cab_file> cab_files(const bytes &cab) {
    using namespace cabfmt;
    std::vector<cab_file> files;
    layout l;
    if (!read_layout(cab.data(), cab.size(), l)) return files;
    size_t at = l.files_at;
    for (unsigned i = l.n_files; i; i--) {
        if (at + file_size > cab.size()) return files;
        cab_file f;
        f.size = load_le32(&cab[at + file_bytes]);
        f.offset = load_le32(&cab[at + file_offset]);
        f.folder = load_le16(&cab[at + file_folder]);
        at += file_size;
        while (cab.at(at)) f.name += (char)cab[at++];
        at++;
        files.push_back(f);
    }
    return files;
}

// MD5, for the 2 GB files whose digest is all we are given.
class md5 {
public:
    void add(const uint8_t *p, size_t n) {
        total_ += n;
        if (fill_) {
            size_t k = n < 64 - fill_ ? n : 64 - fill_;
            memcpy(buf_ + fill_, p, k);
            fill_ += k;
            p += k;
            n -= k;
            if (fill_ < 64) return;
            block(buf_);
            fill_ = 0;
        }
        for (; n >= 64; p += 64, n -= 64) block(p);
        memcpy(buf_, p, n);
        fill_ = n;
    }
    std::string hex() {
        uint64_t bits = total_ * 8;
        uint8_t pad[72] = {0x80};
        size_t padn = (fill_ < 56 ? 56 : 120) - fill_;
        add(pad, padn);
        uint8_t len[8];
        for (int i = 0; i < 8; i++) len[i] = (uint8_t)(bits >> (8 * i));
        add(len, 8);
        std::string s;
        const char *digits = "0123456789abcdef";
        for (uint32_t v : h_)
            for (int i = 0; i < 4; i++) {
                s += digits[(v >> (8 * i + 4)) & 15];
                s += digits[(v >> (8 * i)) & 15];
            }
        return s;
    }

private:
    uint32_t h_[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    uint8_t buf_[64];
    size_t fill_ = 0;
    uint64_t total_ = 0;

    static uint32_t rol(uint32_t x, unsigned c) { return x << c | x >> (32 - c); }
    void block(const uint8_t *p) {
        // K[i] = floor(|sin(i + 1)| * 2^32); per-round rotations.
        static const uint32_t k[64] = {
            0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
            0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
            0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
            0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
            0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
            0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
            0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
            0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
        static const unsigned r[16] = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};
        uint32_t m[16];
        for (int i = 0; i < 16; i++)
            m[i] = (uint32_t)p[4 * i] | (uint32_t)p[4 * i + 1] << 8 | (uint32_t)p[4 * i + 2] << 16 |
                   (uint32_t)p[4 * i + 3] << 24;
        uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3];
        for (unsigned i = 0; i < 64; i++) {
            uint32_t f;
            unsigned g;
            if (i < 16) f = (b & c) | (~b & d), g = i;
            else if (i < 32) f = (d & b) | (~d & c), g = (5 * i + 1) & 15;
            else if (i < 48) f = b ^ c ^ d, g = (3 * i + 5) & 15;
            else f = c ^ (b | ~d), g = (7 * i) & 15;
            uint32_t t = d;
            d = c;
            c = b;
            b = b + rol(a + f + k[i] + m[g], r[(i / 16) * 4 + i % 4]);
            a = t;
        }
        h_[0] += a;
        h_[1] += b;
        h_[2] += c;
        h_[3] += d;
    }
};

// ---------------------------------------------------------------------------
// Data shapes
// ---------------------------------------------------------------------------

// Words from a small vocabulary: many short and medium matches, with the
// recurring distances that make R0-R2 useful.
bytes text_data(size_t n, uint32_t seed) { return word_text(n, seed, {300, 2, 9, 12}); }

// Byte runs up to 2000 long between bits of text: the longest matches.
bytes runs_data(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    bytes t = text_data(n, seed + 1), b;
    size_t at = 0;
    while (b.size() < n) {
        b.insert(b.end(), 1 + rng() % 2000, (uint8_t)rng());
        size_t k = rng() % 300;
        for (size_t i = 0; i < k && at < t.size(); i++) b.push_back(t[at++]);
    }
    b.resize(n);
    return b;
}

// x86-like code: short instruction patterns and CALLs (E8) whose operands
// fall inside, around and outside the translation range, some of them in
// the last 10 bytes of a frame.
bytes x86_data(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    static const uint8_t ops[][4] = {{0x55, 0x8b, 0xec, 0}, {0x83, 0xc4, 0x10, 0}, {0x5d, 0xc3, 0, 0},
                                     {0x8b, 0x45, 0x08, 0}, {0x33, 0xc0, 0, 0},    {0x6a, 0x00, 0, 0}};
    bytes b;
    while (b.size() < n) {
        if (rng() % 3 == 0) {
            int32_t rel;
            switch (rng() % 4) {
            case 0: rel = (int32_t)(rng() % 4000) - 2000; break;
            case 1: rel = (int32_t)(rng() % 40000000); break;
            case 2: rel = -(int32_t)(rng() % 400000); break;
            default: rel = (int32_t)rng(); break;
            }
            b.push_back(0xe8);
            for (int i = 0; i < 4; i++) b.push_back((uint8_t)(rel >> (8 * i)));
        } else {
            const uint8_t *op = ops[rng() % 6];
            for (int i = 0; i < 4 && op[i]; i++) b.push_back(op[i]);
        }
    }
    b.resize(n);
    for (size_t f = 32768; f <= n; f += 32768) b[f - 8] = 0xe8; // a leader in the untranslated tail
    return b;
}

// A random stretch that comes back exactly window - 3 bytes later: the
// farthest offset a window allows.
bytes far_data(unsigned window_bits, uint32_t seed) {
    size_t w = (size_t)1 << window_bits;
    bytes r = mt_random_bytes(4096, seed), b = r;
    b.resize(w - 3, 0);
    b.insert(b.end(), r.begin(), r.end());
    bytes tail = text_data(5000, seed);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

// ---------------------------------------------------------------------------
// Round trips: writer -> cabinet -> cabextract, lzx_ops and FDICopy
// ---------------------------------------------------------------------------

// What a case must exercise, checked against the writer's statistics so a
// case cannot silently stop covering what it is there for.
enum cover : unsigned {
    covers_span = 1,       // blocks across data blocks, data blocks ending inside blocks
    covers_repeats = 2,    // matches through R0, R1 and R2
    covers_longest = 4,    // a 257-byte match
    covers_far = 8,        // an offset of window - 3
    covers_empty_len = 16, // an empty length code
    covers_pad = 32,       // an odd uncompressed block ending a frame
    covers_e8 = 64,        // call operands translated
};

struct rt_case {
    std::string name;
    std::function<bytes()> data;
    lzxw::options opt;
    unsigned covers;
};

std::ostream &operator<<(std::ostream &os, const rt_case &c) { return os << c.name; }

lzxw::options opts(unsigned wb, std::vector<kind> kinds, std::vector<uint32_t> sizes = {5001, 70001, 32768, 3}) {
    lzxw::options o;
    o.window_bits = wb;
    o.kinds = kinds;
    o.block_sizes = sizes;
    return o;
}

std::vector<rt_case> round_trip_cases() {
    std::vector<rt_case> cases;
    struct shape {
        const char *name;
        bytes (*make)(size_t, uint32_t);
        unsigned covers; // when the blocks are compressed
    };
    const shape shapes[] = {{"text", text_data, 0},
                            {"x86", x86_data, covers_repeats},
                            {"random", mt_random_bytes, 0},
                            {"runs", runs_data, covers_longest}};
    struct plan {
        const char *name;
        std::vector<kind> kinds;
    };
    const plan plans[] = {{"verbatim", {V}}, {"aligned", {A}}, {"uncompressed", {U}}, {"mixed", {V, U, A}}};

    // Block types x E8 x window sizes x data shapes. Block sizes 5001,
    // 70001, 32768, 3 in turn: blocks spanning data blocks and data blocks
    // ending inside blocks, odd uncompressed blocks.
    for (unsigned wb = 15; wb <= 21; wb++)
        for (const plan &p : plans)
            for (int e8 = 0; e8 < 2; e8++)
                for (const shape &s : shapes) {
                    rt_case c;
                    c.name = std::string(p.name) + (e8 ? "_e8_" : "_") + s.name + "_w" + std::to_string(wb);
                    auto make = s.make;
                    uint32_t seed = wb * 100 + e8;
                    c.data = [make, seed] { return make(90000, seed); };
                    c.opt = opts(wb, p.kinds);
                    c.opt.e8 = e8;
                    c.opt.e8_size = 12000000;
                    c.covers = covers_span;
                    if (p.kinds[0] != U) c.covers |= s.covers;
                    if (e8 && make == x86_data) c.covers |= covers_e8;
                    cases.push_back(c);
                }

    // The farthest offset of every window, in verbatim and aligned blocks.
    for (unsigned wb = 15; wb <= 21; wb++) {
        rt_case c;
        c.name = "far_offset_w" + std::to_string(wb);
        c.data = [wb] { return far_data(wb, wb); };
        c.opt = opts(wb, {V, A}, {100000, 50000});
        c.covers = covers_far;
        cases.push_back(c);
    }

    auto add = [&](const char *name, std::function<bytes()> data, lzxw::options o, unsigned covers) {
        cases.push_back(rt_case{name, data, o, covers});
    };
    lzxw::options o;

    o = opts(16, {V, A});
    o.max_match = 8;
    add("empty_length_codes", [] { return text_data(80000, 1); }, o, covers_empty_len);

    o = opts(17, {V, A});
    o.repeats = false;
    add("no_repeated_offsets", [] { return x86_data(80000, 2); }, o, 0);

    // Odd uncompressed blocks ending exactly at a frame end: the pad byte
    // closes that data block, or opens the next.
    for (int next = 0; next < 2; next++)
        for (kind k : {V, A}) {
            o = opts(16, {k, U}, {1, 32767});
            o.pad_in_next = next;
            std::string name = std::string("odd_pad_") + (next ? "opens_next_" : "closes_block_") + (k == V ? "verbatim" : "aligned");
            cases.push_back(rt_case{name, [] { return text_data(200000, 3); }, o, covers_pad});
        }

    // Every block restates its codes; a long one now and then keeps each
    // data block within its size limit.
    o = opts(15, {V, A, U}, {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 4000});
    add("many_tiny_blocks", [] { return text_data(40000, 4); }, o, 0);

    o = opts(18, {V}, {0xffffff});
    add("one_block_for_all", [] { return text_data(300000, 5); }, o, covers_span);

    o = opts(16, {V, U});
    o.e8 = true;
    o.e8_size = 3000;
    add("small_translation_size", [] { return x86_data(100000, 6); }, o, covers_e8);

    o = opts(19, {A});
    o.e8 = true;
    o.e8_size = 0x7fffffff;
    add("largest_translation_size", [] { return x86_data(70000, 7); }, o, covers_e8);

    o = opts(15, {V});
    o.e8 = true;
    o.e8_size = 12000000;
    add("one_byte", [] { return bytes{0xe8}; }, o, 0);
    add("eleven_bytes_e8", [] { return bytes{0xe8, 1, 0, 0, 0, 0xe8, 2, 0, 0, 0, 0xe8}; }, o, 0);
    add("exactly_one_frame", [] { return x86_data(32768, 8); }, o, covers_e8);
    add("one_frame_and_a_byte", [] { return x86_data(32769, 9); }, o, covers_e8);
    return cases;
}

class LzxRoundTrip : public ::testing::TestWithParam<rt_case> {};

TEST_P(LzxRoundTrip, CabextractLzxOpsAndFdiCopyGiveBackTheInput) {
    const rt_case &c = GetParam();
    bytes data = c.data();
    lzxw::stats st;
    cabw::folder f = lzxw::folder(data, c.opt, &st);

    const uint32_t far = (1u << c.opt.window_bits) - 3;
    if (c.covers & covers_span) {
        EXPECT_GT(st.blocks_spanning_frames, 0u);
        EXPECT_GT(st.frames_ending_inside_blocks, 0u);
    }
    if (c.covers & covers_repeats) {
        EXPECT_GT(st.repeat_matches[0], 0u);
        EXPECT_GT(st.repeat_matches[1], 0u);
        EXPECT_GT(st.repeat_matches[2], 0u);
    }
    if (c.covers & covers_longest) { EXPECT_EQ(st.longest, 257u); }
    if (c.covers & covers_far) { EXPECT_EQ(st.farthest, far); }
    if (c.covers & covers_empty_len) { EXPECT_EQ(st.empty_length_codes, st.blocks[V] + st.blocks[A]); }
    if (c.covers & covers_pad) { EXPECT_GT(st.odd_pads_at_frame_end, 0u); }
    if (c.covers & covers_e8) { EXPECT_GT(st.e8_translated, 0u); }
    if (!c.opt.repeats) { EXPECT_EQ(st.repeat_matches[0] + st.repeat_matches[1] + st.repeat_matches[2], 0u); }

    bytes out;
    long at = -2;
    ASSERT_EQ(decode(f, &out, &at), 0) << "data block " << at;
    EXPECT_TRUE(same_bytes(out, data));

    // The same folder as two files of a cabinet.
    size_t split = data.size() / 3;
    bytes first(data.begin(), data.begin() + split), second(data.begin() + split, data.end());
    cabw::cabinet cab;
    cab.folders.push_back(f);
    cab.files.resize(2);
    cab.files[0].name = "one.bin";
    cab.files[0].size = (uint32_t)first.size();
    cab.files[1].name = "two.bin";
    cab.files[1].offset = (uint32_t)split;
    cab.files[1].size = (uint32_t)second.size();
    bytes file = cabw::write(cab);

    cabextract_result ref = testfs::cabextract_bytes(file);
    EXPECT_TRUE(ref.ok) << ref.log;
    EXPECT_TRUE(same_bytes(ref.file("one.bin"), first)) << "cabextract";
    EXPECT_TRUE(same_bytes(ref.file("two.bin"), second)) << "cabextract";

    fdi_run run;
    ASSERT_TRUE(run.run_bytes(file)) << "FDICopy code " << run.erf.erfOper;
    ASSERT_EQ(run.out.size(), 2u);
    EXPECT_TRUE(same_bytes(run.out[0].data, first)) << "FDICopy";
    EXPECT_TRUE(same_bytes(run.out[1].data, second)) << "FDICopy";
}

INSTANTIATE_TEST_SUITE_P(All, LzxRoundTrip, ::testing::ValuesIn(round_trip_cases()),
                         [](const ::testing::TestParamInfo<rt_case> &i) { return i.param.name; });

// ---------------------------------------------------------------------------
// Sample cabinets
// ---------------------------------------------------------------------------

// Each LZX folder of a sample decodes to what cabextract extracts for the
// files in it.
TEST(LzxSamples, FoldersDecodeToWhatCabextractExtracts) {
    for (const char *name : {"mszip_lzx_qtm.cab", "normal_2files_2folders.cab", "large-files-cab.cab"}) {
        SCOPED_TRACE(name);
        REQUIRE_SAMPLE(path, name);
        bytes cab = read_all(path);
        ASSERT_FALSE(cab.empty());
        std::vector<cab_file> files = cab_files(cab);
        cabextract_result ref = testfs::cabextract_file(path);
        ASSERT_TRUE(ref.ok) << ref.log;
        std::vector<cabw::folder> folders = lzxw::read_folders(cab);
        int lzx_folders = 0;
        for (unsigned i = 0; i < folders.size(); i++) {
            if ((folders[i].comp_type & fdi::comp_mask) != fdi::comp_lzx) continue;
            lzx_folders++;
            bytes out;
            ASSERT_EQ(decode(folders[i], &out), 0) << "folder " << i;
            for (const cab_file &f : files) {
                if (f.folder != i) continue;
                ASSERT_LE((size_t)f.offset + f.size, out.size()) << f.name;
                bytes part(out.begin() + f.offset, out.begin() + f.offset + f.size);
                EXPECT_TRUE(same_bytes(part, ref.file(f.name))) << f.name;
            }
        }
        EXPECT_EQ(lzx_folders, 1);
    }
}

// A damaged LZX 18 folder behind a header reserve: a clean failure, both
// from lzx_ops and through FDICopy.
TEST(LzxSamples, UnderReadCabinetFailsCleanly) {
    REQUIRE_SAMPLE(path, "cve-2015-4471-lzx-under-read.cab");
    bytes cab = read_all(path);
    std::vector<cabw::folder> folders = lzxw::read_folders(cab);
    ASSERT_EQ(folders.size(), 1u);
    bytes out;
    EXPECT_EQ(decode(folders[0], &out), fdi::decode_bad_data);

    fdi_run run;
    run.files[path] = cab;
    EXPECT_FALSE(run.run(samples::dir() + "/", "cve-2015-4471-lzx-under-read.cab"));
    EXPECT_TRUE(run.erf.erfOper == FDIERROR_MDI_FAIL || run.erf.erfOper == FDIERROR_CORRUPT_CABINET)
        << run.erf.erfOper;
    EXPECT_EQ(run.open_handles, 0);
    EXPECT_EQ(run.live_blocks, 0);
}

// FDICopy over a cabinet in memory that hands each file's bytes to an MD5
// instead of keeping them: the 2 GB files of large-files.cab.
struct md5_extract {
    bytes cabinet;
    std::map<std::string, std::string> digests;
    std::vector<std::string> skip;
    std::map<intptr_t, std::pair<std::string, md5>> outputs;
    intptr_t next_output = 1;

    static uint32_t write(void *user, intptr_t hf, const void *buf, uint32_t n) {
        static_cast<md5_extract *>(user)->outputs.at(hf).second.add((const uint8_t *)buf, n);
        return n;
    }
    static intptr_t notify(void *user, int code, FDINOTIFICATION *n) {
        md5_extract *x = static_cast<md5_extract *>(user);
        if (code == fdintCOPY_FILE) {
            for (const std::string &s : x->skip)
                if (s == n->psz1) return 0;
            x->outputs[x->next_output].first = n->psz1;
            return x->next_output++;
        }
        if (code == fdintCLOSE_FILE_INFO) {
            auto &o = x->outputs.at(n->hf);
            x->digests[o.first] = o.second.hex();
            x->outputs.erase(n->hf);
            return 1;
        }
        return 0;
    }

    // The cabinet as "mem/" + name, through FDICopy.
    bool run(const std::string &name, ERF *erf) {
        fdi::memory_io io;
        io.user = this;
        io.alloc = [](void *, uint32_t n) { return malloc(n ? n : 1); };
        io.release = [](void *, void *p) { free(p); };
        io.write = write;
        io.notify = notify;
        std::string path = "mem/" + name;
        io.name = path.c_str();
        io.file.bytes = cabinet.data();
        io.file.size = (int64_t)cabinet.size();
        return fdi::fdicopy_over(io.table()).run(name.c_str(), "mem/", erf) != 0;
    }
};

// large-files-cab.cab holds, in an LZX 21 folder of 449 data blocks,
// large-files.cab, which holds three 2 GB files: MSZIP, LZX 15 and LZX 21
// folders of 65535 data blocks each. Both LZX files must come out with the
// published MD5. (The MSZIP file is another method's business and skipped.)
TEST(LzxLarge, TwoGigabyteFoldersThroughFdiCopy) {
#if defined(__SANITIZE_ADDRESS__)
    // 4 GiB of output is a ten-second test in a release build and minutes
    // under the sanitizers, which add nothing the smaller cases miss.
    GTEST_SKIP() << "runs in the release build";
#endif
    fdi_run outer;
    REQUIRE_SAMPLE(path, "large-files-cab.cab");
    outer.files[path] = read_all(path);
    ASSERT_TRUE(outer.run(samples::dir() + "/", "large-files-cab.cab")) << outer.erf.erfOper;
    const extracted_file *inner = outer.find("large-files.cab");
    ASSERT_TRUE(inner);
    ASSERT_EQ(inner->data.size(), 14689228u);

    md5_extract x;
    x.cabinet = inner->data;
    x.skip = {"mszip-2gb.txt"};
    ERF erf{};
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(x.run("large-files.cab", &erf)) << erf.erfOper;
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("[ info     ] 2 x 2 GB through FDICopy with MD5: %.1f s\n", s);
    EXPECT_EQ(x.digests["lzx15-2gb.txt"], "d64bf04a56027b97ac17d751aba2d291");
    EXPECT_EQ(x.digests["lzx21-2gb.txt"], "d64bf04a56027b97ac17d751aba2d291");
    EXPECT_EQ(x.digests.size(), 2u);
}

// ---------------------------------------------------------------------------
// Damaged and hostile streams
// ---------------------------------------------------------------------------

TEST(LzxState, WindowsOutsideFifteenToTwentyOneBitsAreRefused) {
    for (unsigned wb = 0; wb < 32; wb++) {
        uint32_t size = lzx_ops.state_size((uint16_t)(3 | wb << 8));
        if (wb < 15 || wb > 21)
            EXPECT_EQ(size, 0u) << wb;
        else
            EXPECT_GT(size, 1u << wb) << wb;
    }
}

// A complete code over `syms` with every other length 0.
std::vector<uint8_t> code_over(size_t n, std::initializer_list<unsigned> syms) {
    std::vector<uint32_t> freq(n, 0);
    for (unsigned s : syms) freq[s] = 1;
    return lzxw::code_lengths(freq, 16);
}

constexpr unsigned lit(uint8_t b) { return b; }
// Main symbol of a match: slot 0-2 are R0-R2; len 2..8 here.
constexpr unsigned match_sym(unsigned slot, unsigned len) { return 256 + slot * 8 + (len - 2); }

struct bad_case {
    const char *name;
    std::function<cabw::folder()> make;
    long failing_block;
};

std::ostream &operator<<(std::ostream &os, const bad_case &c) { return os << c.name; }

// A verbatim block of `size` bytes in window 16 with the given codes, then
// `body` writes its symbols; one data block of `out` bytes.
cabw::folder verbatim_block(uint32_t size, const std::vector<uint8_t> &main, const std::vector<uint8_t> &len,
                            std::function<void(lzxw::stream &)> body, uint16_t out) {
    lzxw::stream s(16);
    s.e8_header(false);
    s.block_header(V, size);
    s.main_lengths(main);
    s.length_lengths(len);
    body(s);
    s.end_block(out);
    return s.folder();
}

std::vector<bad_case> bad_cases() {
    const size_t nmain = 256 + 32 * 8; // window 16
    const std::vector<uint8_t> no_lengths(249, 0);
    std::vector<bad_case> c;

    c.push_back({"over_subscribed_main_code", [=] {
                     std::vector<uint8_t> m(nmain, 0);
                     m['a'] = m['b'] = m['c'] = 1;
                     return verbatim_block(4, m, no_lengths, [](lzxw::stream &) {}, 4);
                 }, 0});
    c.push_back({"incomplete_main_code", [=] {
                     std::vector<uint8_t> m(nmain, 0);
                     m['a'] = 1;
                     return verbatim_block(1, m, no_lengths, [](lzxw::stream &s) { s.bits(0, 1); }, 1);
                 }, 0});
    c.push_back({"empty_main_code_asked_for_a_symbol", [=] {
                     return verbatim_block(1, std::vector<uint8_t>(nmain, 0), no_lengths, [](lzxw::stream &s) { s.bits(0, 16); }, 1);
                 }, 0});
    c.push_back({"incomplete_length_code", [=] {
                     std::vector<uint8_t> l(249, 0);
                     l[3] = 1;
                     return verbatim_block(1, code_over(nmain, {'a', 'b'}), l, [](lzxw::stream &) {}, 1);
                 }, 0});
    c.push_back({"length_symbol_from_an_empty_length_code", [=] {
                     auto m = code_over(nmain, {'a', 256 + 7});
                     return verbatim_block(20, m, no_lengths, [m](lzxw::stream &s) {
                         s.sym(m, 'a');
                         s.sym(m, 256 + 7); // R0 = 1, length from the length code
                         s.bits(0, 16);
                     }, 20);
                 }, 0});
    c.push_back({"over_subscribed_pretree", [] {
                     lzxw::stream s(16);
                     s.e8_header(false);
                     s.block_header(V, 1);
                     s.pretree_raw(std::vector<uint8_t>(20, 1), {{0, 0}});
                     s.end_block(1);
                     return s.folder();
                 }, 0});
    c.push_back({"pretree_run_with_an_out_of_range_delta", [] {
                     lzxw::stream s(16);
                     s.e8_header(false);
                     s.block_header(V, 1);
                     std::vector<uint8_t> pl(20, 0);
                     pl[0] = pl[18] = pl[19] = 2;
                     pl[17] = 2;
                     s.pretree_raw(pl, {{19, 0}, {18, 0}});
                     s.end_block(1);
                     return s.folder();
                 }, 0});
    c.push_back({"over_subscribed_aligned_code", [=] {
                     lzxw::stream s(16);
                     s.e8_header(false);
                     s.block_header(A, 1);
                     s.aligned_lengths(std::vector<uint8_t>(8, 1));
                     s.main_lengths(code_over(nmain, {'a', 'b'}));
                     s.length_lengths(no_lengths);
                     s.end_block(1);
                     return s.folder();
                 }, 0});
    // An aligned block whose aligned code is empty must not use it: in the
    // careful loop (a short block) and in the fast loop (a long one). Read
    // as "no bits, symbol 0" the offset would be fine and the block decode.
    for (uint16_t size : {40, 1000}) {
        c.push_back({size == 40 ? "offset_from_an_empty_aligned_code" : "offset_from_an_empty_aligned_code_long_block",
                     [=] {
                         lzxw::slot_code sc = lzxw::slot_for(20); // 3 extra bits, all aligned
                         auto m = code_over(nmain, {'a', match_sym(sc.slot, 3)});
                         lzxw::stream s(16);
                         s.e8_header(false);
                         s.block_header(A, size);
                         s.aligned_lengths(std::vector<uint8_t>(8, 0));
                         s.main_lengths(m);
                         s.length_lengths(no_lengths);
                         for (int i = 0; i < 30; i++) s.sym(m, 'a');
                         s.sym(m, match_sym(sc.slot, 3));
                         for (int i = 33; i < size; i++) s.sym(m, 'a');
                         s.end_block(size);
                         return s.folder();
                     }, 0});
    }
    for (unsigned type : {0u, 4u, 5u, 6u, 7u}) {
        static std::string names[8];
        names[type] = "block_type_" + std::to_string(type);
        c.push_back({names[type].c_str(), [type] {
                         lzxw::stream s(16);
                         s.e8_header(false);
                         s.bits(type, 3);
                         s.bits(100, 24);
                         s.bits(0, 32);
                         s.end_block(100);
                         return s.folder();
                     }, 0});
    }
    c.push_back({"match_before_any_output", [=] {
                     auto m = code_over(nmain, {'a', match_sym(0, 3)});
                     return verbatim_block(3, m, no_lengths, [m](lzxw::stream &s) { s.sym(m, match_sym(0, 3)); }, 3);
                 }, 0});
    c.push_back({"offset_beyond_the_bytes_produced", [=] {
                     lzxw::slot_code sc = lzxw::slot_for(4); // 3 bytes exist
                     auto m = code_over(nmain, {'a', match_sym(sc.slot, 3)});
                     return verbatim_block(6, m, no_lengths, [m, sc](lzxw::stream &s) {
                         for (int i = 0; i < 3; i++) s.sym(m, 'a');
                         s.sym(m, match_sym(sc.slot, 3));
                         s.bits(sc.extra, sc.extra_bits);
                     }, 6);
                 }, 0});
    c.push_back({"match_across_the_block_end", [=] {
                     auto m = code_over(nmain, {'a', match_sym(0, 3)});
                     return verbatim_block(5, m, no_lengths, [m](lzxw::stream &s) {
                         for (int i = 0; i < 3; i++) s.sym(m, 'a');
                         s.sym(m, match_sym(0, 3));
                     }, 10);
                 }, 0});
    c.push_back({"match_across_the_frame_end", [=] {
                     auto m = code_over(nmain, {'a', match_sym(0, 3)});
                     return verbatim_block(10, m, no_lengths, [m](lzxw::stream &s) {
                         for (int i = 0; i < 3; i++) s.sym(m, 'a');
                         s.sym(m, match_sym(0, 3));
                     }, 5);
                 }, 0});
    // Repeated offsets restated by an uncompressed block: 0, past the
    // window, past the bytes produced.
    for (uint32_t r0 : {0u, 65537u, 100u}) {
        static std::string names[3];
        std::string &name = names[r0 == 0 ? 0 : r0 == 100 ? 2 : 1];
        name = "uncompressed_block_restating_r0_as_" + std::to_string(r0);
        c.push_back({name.c_str(), [=] {
                         lzxw::stream s(16);
                         s.e8_header(false);
                         s.block_header(U, 4);
                         s.uncompressed_tail(r0, 1, 1);
                         s.raw((const uint8_t *)"abcd", 4);
                         auto m = code_over(nmain, {'a', match_sym(0, 3)});
                         s.block_header(V, 3);
                         s.main_lengths(m);
                         s.length_lengths(no_lengths);
                         s.sym(m, match_sym(0, 3));
                         s.end_block(7);
                         return s.folder();
                     }, 0});
    }
    c.push_back({"uncompressed_block_short_of_raw_bytes", [] {
                     lzxw::stream s(16);
                     s.e8_header(false);
                     s.block_header(U, 100);
                     s.uncompressed_tail(1, 1, 1);
                     s.raw((const uint8_t *)"abcd", 4);
                     s.end_block(100);
                     return s.folder();
                 }, 0});
    c.push_back({"uncompressed_block_short_of_its_offsets", [] {
                     lzxw::stream s(16);
                     s.e8_header(false);
                     s.block_header(U, 4);
                     s.align();
                     s.le32(1);
                     s.end_block(4);
                     return s.folder();
                 }, 0});
    c.push_back({"odd_uncompressed_block_without_its_pad_byte", [=] {
                     // The block ends the frame, so its pad may open the next
                     // data block; that one is empty.
                     lzxw::stream s(16);
                     s.e8_header(false);
                     s.block_header(V, 1);
                     auto m = code_over(nmain, {'x', 'y'});
                     s.main_lengths(m);
                     s.length_lengths(no_lengths);
                     s.sym(m, 'x');
                     s.block_header(U, 32767);
                     s.uncompressed_tail(1, 1, 1);
                     bytes raw(32767, 'x');
                     s.raw(raw.data(), raw.size());
                     s.end_block(32768);
                     s.end_block(1);
                     return s.folder();
                 }, 1});
    c.push_back({"verbatim_stream_cut_short", [] {
                     cabw::folder f = lzxw::folder(text_data(70000, 11), opts(16, {V}));
                     f.blocks[1].data.resize(f.blocks[1].data.size() / 2);
                     return f;
                 }, 1});
    c.push_back({"aligned_stream_cut_short", [] {
                     cabw::folder f = lzxw::folder(x86_data(70000, 12), opts(16, {A}));
                     f.blocks[0].data.resize(f.blocks[0].data.size() / 2);
                     return f;
                 }, 0});
    c.push_back({"data_block_after_a_short_frame", [] {
                     cabw::folder f = lzxw::folder(text_data(20000, 13), opts(16, {V}));
                     f.blocks.push_back(f.blocks[0]);
                     return f;
                 }, 1});
    c.push_back({"empty_data_block", [] {
                     cabw::folder f = lzxw::folder(text_data(70000, 14), opts(16, {V}));
                     f.blocks[1].data.clear();
                     return f;
                 }, 1});
    return c;
}

class LzxBadStream : public ::testing::TestWithParam<bad_case> {};

TEST_P(LzxBadStream, FailsWithBadDataAtTheRightBlock) {
    cabw::folder f = GetParam().make();
    bytes out;
    long at = -2;
    EXPECT_EQ(decode(f, &out, &at), fdi::decode_bad_data);
    EXPECT_EQ(at, GetParam().failing_block);
}

INSTANTIATE_TEST_SUITE_P(All, LzxBadStream, ::testing::ValuesIn(bad_cases()),
                         [](const ::testing::TestParamInfo<bad_case> &i) { return std::string(i.param.name); });

// After bad data the state refuses every block until reset; after reset it
// decodes a good folder.
TEST(LzxState, ErrorIsStickyUntilReset) {
    cabw::folder good = lzxw::folder(text_data(40000, 21), opts(16, {V}));
    uint32_t size = lzx_ops.state_size(good.comp_type);
    std::vector<uint8_t> state(size, 0x5a);
    lzx_ops.reset(state.data(), good.comp_type);
    bytes in(64, 0xff);
    const uint8_t *out = nullptr;
    EXPECT_EQ(lzx_ops.decode(state.data(), in.data(), 32, 32768, &out), fdi::decode_bad_data);
    bytes b0 = good.blocks[0].data;
    b0.resize(b0.size() + fdi::input_slack, 0);
    EXPECT_EQ(lzx_ops.decode(state.data(), b0.data(), (uint32_t)good.blocks[0].data.size(), good.blocks[0].uncomp, &out),
              fdi::decode_bad_data);
    lzx_ops.reset(state.data(), good.comp_type);
    bytes got;
    for (const cabw::block &b : good.blocks) {
        bytes buf = b.data;
        buf.resize(buf.size() + fdi::input_slack, 0);
        ASSERT_EQ(lzx_ops.decode(state.data(), buf.data(), (uint32_t)b.data.size(), b.uncomp, &out), fdi::decode_ok);
        got.insert(got.end(), out, out + b.uncomp);
    }
    EXPECT_TRUE(same_bytes(got, text_data(40000, 21)));
}

// Random damage to valid folders of every block type: each block either
// decodes or fails with bad data; sanitizer builds check nothing strays.
TEST(LzxDamage, RandomDamageNeverCrashes) {
    std::mt19937 rng(2024);
    bytes data = x86_data(150000, 31);
    for (kind k : {V, A, U}) {
        lzxw::options o = opts(17, {k, V, A}, {30000, 50001});
        o.e8 = true;
        o.e8_size = 1000000;
        cabw::folder good = lzxw::folder(data, o);
        for (int round = 0; round < 300; round++) {
            cabw::folder f = good;
            for (int hits = 1 + rng() % 4; hits; hits--) {
                cabw::block &b = f.blocks[rng() % f.blocks.size()];
                if (b.data.empty()) continue;
                switch (rng() % 3) {
                case 0: b.data[rng() % b.data.size()] ^= (uint8_t)(1 << (rng() % 8)); break;
                case 1: b.data[rng() % std::min<size_t>(b.data.size(), 200)] = (uint8_t)rng(); break;
                default: b.data.resize(rng() % b.data.size()); break;
                }
            }
            bytes out;
            int r = decode(f, &out);
            ASSERT_TRUE(r == 0 || r == fdi::decode_bad_data) << r;
        }
    }
}

// ---------------------------------------------------------------------------
// E8 translation ends after 32768 frames
// ---------------------------------------------------------------------------

// 32768 full frames of zeros and a short last frame, with the same CALL at
// offset 100 of the last two frames: frame 32767 still has its operand
// translated, frame 32768 (past 1 GiB) does not. Checked against the
// translation worked out here and against cabextract.
TEST(LzxE8, TranslationStopsAfterTheFirstGigabyte) {
    const uint32_t frames = 32768, last_size = 200, e8_size = 12000000;
    const uint64_t total = (uint64_t)frames * 32768 + last_size;
    lzxw::stream s(15);
    const size_t nmain = s.num_main();
    auto m = lzxw::code_lengths([&] {
        std::vector<uint32_t> f(nmain, 0);
        f[0] = f[0xe8] = f[0x10] = f[256 + 7] = 1; // zero, E8, 0x10, R0 match from the length code
        return f;
    }(), 16);
    // Match lengths: 257, 100 before the calls, and the remainders that
    // fill each frame.
    const unsigned lens_used[] = {257, 128, 129, 100, 24, 95};
    auto l = lzxw::code_lengths([&] {
        std::vector<uint32_t> f(249, 0);
        for (unsigned n : lens_used) f[n - 9] = 1;
        return f;
    }(), 16);
    auto match = [&](unsigned n) {
        s.sym(m, 256 + 7);
        s.sym(l, n - 9);
    };
    auto call = [&] {
        for (uint8_t b : {0xe8, 0x10, 0, 0, 0}) s.sym(m, b);
    };
    s.e8_header(true, e8_size);
    const uint32_t block_frames = 511; // 511 * 32768 fits the 24-bit block size
    uint64_t block_left = 0, done = 0;
    for (uint32_t fr = 0; fr <= frames; fr++) {
        uint32_t size = fr < frames ? 32768 : last_size;
        uint32_t pos = 0;
        auto need = [&](uint32_t n) {
            // A block header whenever the previous block is used up.
            if (block_left == 0) {
                uint64_t left = total - done;
                block_left = left < (uint64_t)block_frames * 32768 ? left : (uint64_t)block_frames * 32768;
                s.block_header(V, (uint32_t)block_left);
                s.main_lengths(m);
                s.length_lengths(l);
            }
            block_left -= n;
            done += n;
            pos += n;
        };
        if (fr == 0) {
            need(1);
            s.sym(m, 0);
        }
        if (fr >= frames - 1) {
            need(100);
            match(100);
            need(5);
            call();
        }
        // 257s, then the rest of the frame: 128, 129, 24 or 95 bytes.
        while (size - pos > 257) {
            need(257);
            match(257);
        }
        if (size > pos) {
            uint32_t n = size - pos;
            need(n);
            match(n);
        }
        s.end_block((uint16_t)size);
    }

    // Our decoder: only the interesting tails are kept.
    cabw::folder f = s.folder();
    bytes tail;
    uint64_t at = 0;
    int err = 0;
    long bad = lzxw::decode_folder(lzx_ops, f, [&](const uint8_t *p, size_t n) {
        if (at + n > total - 32768 - last_size) tail.insert(tail.end(), p, p + n);
        at += n;
    }, &err);
    ASSERT_EQ(bad, -1) << "error " << err;
    ASSERT_EQ(at, total);
    ASSERT_EQ(tail.size(), 32768u + last_size);

    const uint32_t cur = (frames - 1) * 32768u + 100; // folder offset of the translated call
    const uint32_t rel = 0x10u - cur;
    bytes want(32768 + last_size, 0);
    want[100] = 0xe8;
    for (int i = 0; i < 4; i++) want[101 + i] = (uint8_t)(rel >> (8 * i));
    want[32768 + 100] = 0xe8;
    want[32768 + 101] = 0x10;
    EXPECT_TRUE(same_bytes(tail, want));

    // cabextract's last two frames of the same folder.
    cabw::cabinet cab;
    cab.folders.push_back(f);
    cab.files.resize(1);
    cab.files[0].name = "big.bin";
    cab.files[0].size = (uint32_t)total;
    temp_dir dir;
    ASSERT_TRUE(testfs::write_file(dir.path + "/in.cab", cabw::write(cab))) << dir.path;
    std::string cmd = "cabextract -q -p '" + dir.path + "/in.cab' | tail -c " + std::to_string(want.size()) + " > '" +
                      dir.path + "/tail'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    EXPECT_TRUE(same_bytes(read_all(dir.path + "/tail"), want)) << "cabextract";
}

} // namespace
