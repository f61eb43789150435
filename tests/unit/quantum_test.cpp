// Quantum tests: our writer's folders against cabextract (libmspack) and our
// decoder, the sample Quantum folders, and damaged streams.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "cabwriter.h"
#include "decoder.h"
#include "fdi_harness.h"
#include "lzxwriter.h"
#include "samples.h"
#include "qtmwriter.h"
#include "testdata.h"
#include "testfs.h"

namespace {

using fdi::quantum_ops;


// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

// Decodes one folder block by block into *out through quantum_ops, with the
// input slack the cabinet layer promises. The state starts as garbage, as a
// fresh allocation would. Returns the first failing result.
int decode_blocks(std::vector<uint8_t> &state, uint16_t comp_type, const std::vector<cabw::block> &blocks,
                  bytes *out) {
    uint32_t size = quantum_ops.state_size(comp_type);
    if (!size) return -1;
    state.assign(size, 0xa5);
    quantum_ops.reset(state.data(), comp_type);
    out->clear();
    for (const cabw::block &b : blocks) {
        bytes in = b.data;
        in.resize(in.size() + fdi::input_slack, 0);
        const uint8_t *dec = nullptr;
        int r = quantum_ops.decode(state.data(), in.data(), (uint32_t)b.data.size(), b.uncomp, &dec);
        if (r) return r;
        out->insert(out->end(), dec, dec + b.uncomp);
    }
    return 0;
}

int decode_folder(const cabw::folder &f, bytes *out) {
    std::vector<uint8_t> state;
    return decode_blocks(state, f.comp_type, f.blocks, out);
}

// ---------------------------------------------------------------------------
// Data shapes
// ---------------------------------------------------------------------------

// Words from a small vocabulary: matches of every length and distance.
bytes text(size_t n, uint32_t seed) {
    static const char *words[] = {"the", "cabinet", "of", "a", "setup", "window", "frame", "Quantum",
                                  "arithmetic", "coder", "and", "model", "is", "to", "in", "literal",
                                  "match", "offset", "length", "data", "block", "folder", "file", "byte"};
    std::mt19937 rng(seed);
    bytes b;
    while (b.size() < n) {
        const char *w = words[rng() % 24];
        b.insert(b.end(), w, w + strlen(w));
        b.push_back(" ,.\n"[rng() % 4]);
    }
    b.resize(n);
    return b;
}

// Long zero runs broken by a random byte now and then: maximal matches.
bytes runs(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    bytes b(n, 0);
    for (size_t i = 0; i < n; i += 1000 + rng() % 9000) b[i] = (uint8_t)rng();
    return b;
}

// A random stretch that comes back exactly one window later: the farthest
// match the window allows. The filler between is mostly zeros, so the
// search finds the stretch at once.
bytes far_repeat(unsigned window_bits, uint32_t seed) {
    size_t w = (size_t)1 << window_bits;
    bytes b = mt_random_bytes(300, seed);
    bytes filler = runs(w - 300, seed + 1);
    b.insert(b.end(), filler.begin(), filler.end());
    b.insert(b.end(), b.begin(), b.begin() + 300);
    bytes tail = text(1000, seed + 2);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

enum shape_kind { shape_random, shape_text, shape_runs, shape_far };

// ---------------------------------------------------------------------------
// Round trips: writer -> cabinet -> cabextract, quantum_ops and FDICopy
// ---------------------------------------------------------------------------

struct roundtrip_case {
    std::string name;
    shape_kind shape;
    size_t size;        // ignored for shape_far
    unsigned window_bits;
    unsigned kinds;
    unsigned trailing_zeros;
    bool overshoot;
    // What the parse must contain for the case to test what it says.
    unsigned want_selectors; // bit s: selector s used (0-3 literal quarters, 4-6 match kinds)
    uint32_t want_length;    // a match at least this long
    bool want_far;           // a match reaching exactly one window back
};

struct parse_stats {
    unsigned selectors = 0;
    uint32_t max_length = 0, max_offset = 0;
    size_t coded = 0; // bytes the tokens produce, overshoot included
};

parse_stats stats_of(const std::vector<qtmw::frame> &frames) {
    parse_stats s;
    for (const auto &f : frames)
        for (const auto &t : f) {
            s.coded += t.length ? t.length : 1;
            if (!t.length) {
                s.selectors |= 1u << (t.literal >> 6);
                continue;
            }
            s.selectors |= 1u << (t.length == 3 ? 4 : t.length == 4 ? 5 : 6);
            if (t.length > s.max_length) s.max_length = t.length;
            if (t.offset > s.max_offset) s.max_offset = t.offset;
        }
    return s;
}

std::vector<roundtrip_case> roundtrip_cases() {
    const unsigned all_quarters = 0xf, ascii_and_matches = 0x73;
    std::vector<roundtrip_case> v;
    auto add = [&](std::string name, roundtrip_case c) {
        c.name = name;
        v.push_back(c);
    };
    // Every window with every shape.
    for (unsigned w = qtmw::min_window_bits; w <= qtmw::max_window_bits; w++) {
        std::string ws = "w" + std::to_string(w);
        add(ws + "_random", {"", shape_random, 70000, w, qtmw::kind_all, 0, false, all_quarters, 0, false});
        add(ws + "_text", {"", shape_text, 150000, w, qtmw::kind_all, 0, false, ascii_and_matches, 0, false});
        add(ws + "_runs", {"", shape_runs, 100000, w, qtmw::kind_all, 0, false, 0x40, 259, false});
        add(ws + "_far", {"", shape_far, 0, w, qtmw::kind_all, 0, false, 0x40, 0, true});
    }
    // Each match kind alone, at the smallest, a middle and the largest window.
    for (unsigned w : {10u, 16u, 21u}) {
        std::string ws = "w" + std::to_string(w);
        add(ws + "_literals_only", {"", shape_text, 40000, w, 0, 0, false, 0x3, 0, false});
        add(ws + "_len3_only", {"", shape_text, 80000, w, qtmw::kind_len3, 0, false, 0x10, 0, false});
        add(ws + "_len4_only", {"", shape_text, 80000, w, qtmw::kind_len4, 0, false, 0x20, 0, false});
        add(ws + "_var_only", {"", shape_runs, 80000, w, qtmw::kind_var, 0, false, 0x40, 259, false});
    }
    // Frame and block edges: one byte, exactly one frame, one byte more,
    // trailing zero bytes after each frame (as some encoders leave), and a
    // last match running past the data to the end of its frame.
    add("w15_one_byte", {"", shape_random, 1, 15, qtmw::kind_all, 0, false, 0, 0, false});
    add("w15_one_frame", {"", shape_text, 32768, 15, qtmw::kind_all, 0, false, 0, 0, false});
    add("w15_frame_plus_one", {"", shape_text, 32769, 15, qtmw::kind_all, 0, false, 0, 0, false});
    add("w17_trailing_zeros", {"", shape_text, 100000, 17, qtmw::kind_all, 4, false, 0, 0, false});
    add("w12_trailing_zero", {"", shape_runs, 70000, 12, qtmw::kind_all, 1, false, 0, 0, false});
    add("w18_overshoot", {"", shape_text, 524159, 18, qtmw::kind_all, 0, true, 0, 0, false});
    add("w11_overshoot", {"", shape_text, 50000, 11, qtmw::kind_all, 0, true, 0, 0, false});
    return v;
}

bytes shape_data(const roundtrip_case &c) {
    uint32_t seed = c.window_bits * 100 + c.shape;
    bytes b;
    switch (c.shape) {
    case shape_random: b = mt_random_bytes(c.size, seed); break;
    case shape_text: b = text(c.size, seed); break;
    case shape_runs: b = runs(c.size, seed); break;
    case shape_far: b = far_repeat(c.window_bits, seed); break;
    }
    // End on a short match that can be lengthened.
    if (c.overshoot) std::copy(b.end() - 24, b.end() - 12, b.end() - 12);
    return b;
}

class QuantumRoundTrip : public ::testing::TestWithParam<roundtrip_case> {};

TEST_P(QuantumRoundTrip, CabextractAndOurDecoderGiveTheInputBack) {
    const roundtrip_case &c = GetParam();
    bytes data = shape_data(c);
    qtmw::options o;
    o.window_bits = c.window_bits;
    o.kinds = c.kinds;
    o.trailing_zeros = c.trailing_zeros;
    o.overshoot = c.overshoot;
    o.level = c.window_bits % 8;

    parse_stats st = stats_of(qtmw::parse(data, o));
    EXPECT_EQ(st.selectors & c.want_selectors, c.want_selectors);
    EXPECT_GE(st.max_length, c.want_length);
    if (c.want_far) {
        EXPECT_EQ(st.max_offset, 1u << c.window_bits);
    }
    if (c.overshoot) {
        EXPECT_GT(st.coded, data.size()) << "the last match should run past the data";
    }

    cabw::cabinet cab = cabw::single_folder({{"data.bin", data}});
    cab.folders[0] = qtmw::quantum_folder(data, o);
    bytes file = cabw::write(cab);

    bytes ours;
    ASSERT_EQ(decode_folder(cab.folders[0], &ours), 0);
    EXPECT_TRUE(ours == data) << "our decoder";

    testfs::cabextract_result theirs = testfs::cabextract_bytes(file);
    EXPECT_TRUE(theirs.ok) << theirs.log;
    EXPECT_TRUE(theirs.file("data.bin") == data) << "cabextract: " << theirs.log;

    fdi_run run;
    ASSERT_TRUE(run.run_bytes(file)) << "FDICopy code " << run.erf.erfOper;
    ASSERT_EQ(run.out.size(), 1u);
    EXPECT_TRUE(run.out[0].data == data) << "FDICopy";
}

INSTANTIATE_TEST_SUITE_P(All, QuantumRoundTrip, ::testing::ValuesIn(roundtrip_cases()),
                         [](const ::testing::TestParamInfo<roundtrip_case> &i) { return i.param.name; });

// Reusing one state for a second folder: reset must forget the first.
TEST(QuantumDecoder, ResetForgetsThePreviousFolder) {
    bytes a = text(90000, 1), b = runs(50000, 2);
    qtmw::options o;
    o.window_bits = 16;
    cabw::folder fa = qtmw::quantum_folder(a, o), fb = qtmw::quantum_folder(b, o);
    std::vector<uint8_t> state;
    bytes out;
    ASSERT_EQ(decode_blocks(state, fa.comp_type, fa.blocks, &out), 0);
    quantum_ops.reset(state.data(), fb.comp_type);
    out.clear();
    for (const cabw::block &blk : fb.blocks) {
        bytes in = blk.data;
        in.resize(in.size() + fdi::input_slack, 0);
        const uint8_t *dec;
        ASSERT_EQ(quantum_ops.decode(state.data(), in.data(), (uint32_t)blk.data.size(), blk.uncomp, &dec), 0);
        out.insert(out.end(), dec, dec + blk.uncomp);
    }
    EXPECT_TRUE(out == b);
}

// ---------------------------------------------------------------------------
// Sample cabinets made by other encoders
// ---------------------------------------------------------------------------

struct sample_case {
    const char *cab;
    const char *file; // the Quantum folder's only file
};

class QuantumSample : public ::testing::TestWithParam<sample_case> {};

TEST_P(QuantumSample, FolderDecodesAsCabextractExtractsIt) {
    const sample_case &c = GetParam();
    REQUIRE_SAMPLE(path, c.cab);
    bytes cab = read_all(path);
    ASSERT_FALSE(cab.empty());
    testfs::cabextract_result theirs = testfs::cabextract_bytes(cab);
    ASSERT_TRUE(theirs.ok) << theirs.log;
    bytes ref = theirs.file(c.file);
    ASSERT_FALSE(ref.empty());

    int quantum_folders = 0;
    for (const cabw::folder &f : lzxw::read_folders(cab)) {
        if ((f.comp_type & fdi::comp_mask) != fdi::comp_quantum) continue;
        quantum_folders++;
        bytes out;
        ASSERT_EQ(decode_folder(f, &out), 0);
        EXPECT_TRUE(out == ref);
    }
    EXPECT_EQ(quantum_folders, 1);
}

INSTANTIATE_TEST_SUITE_P(All, QuantumSample,
                         ::testing::Values(sample_case{"mszip_lzx_qtm.cab", "qtm.txt"},
                                           // 16 frames of zeros, the last ending inside a match
                                           sample_case{"qtm-flush.cab", "zeroes"}),
                         [](const ::testing::TestParamInfo<sample_case> &i) { return sample_test_name(i.param.cab); });

// The all-Quantum sample through the whole cabinet reader (mszip_lzx_qtm.cab
// is in the cabinet tests).
TEST(QuantumSample, FlushCabinetThroughFDICopy) {
    REQUIRE_SAMPLE(path, "qtm-flush.cab");
    testfs::cabextract_result theirs = testfs::cabextract_file(path);
    ASSERT_TRUE(theirs.ok) << theirs.log;
    bytes ref = theirs.file("zeroes");
    fdi_run run;
    run.files[path] = read_all(path);
    ASSERT_TRUE(run.run(samples::dir() + "/", "qtm-flush.cab")) << "code " << run.erf.erfOper;
    ASSERT_EQ(run.out.size(), 1u);
    EXPECT_EQ(run.out[0].name, "zeroes");
    EXPECT_TRUE(run.out[0].data == ref);
}

// ---------------------------------------------------------------------------
// Damaged and hostile streams
// ---------------------------------------------------------------------------

TEST(QuantumDecoder, WindowOutsideTenToTwentyOneBitsIsRefused) {
    for (unsigned bits : {0u, 1u, 9u, 22u, 31u}) EXPECT_EQ(quantum_ops.state_size(qtmw::comp_type(bits)), 0u) << bits;
    for (unsigned bits : {10u, 21u}) EXPECT_GT(quantum_ops.state_size(qtmw::comp_type(bits)), 1u << bits) << bits;
}

qtmw::frame literals(const bytes &b) {
    qtmw::frame f;
    for (uint8_t c : b) f.push_back(qtmw::token::lit(c));
    return f;
}

struct damage_case {
    const char *name;
    unsigned window_bits;
    // Blocks to decode in order: payload and uncompressed size.
    std::vector<cabw::block> (*make)();
    int result; // of the last block; the earlier ones must decode
};

cabw::block block_of(const bytes &payload, uint32_t uncomp) {
    cabw::block b;
    b.data = payload;
    b.uncomp = (uint16_t)uncomp;
    return b;
}

cabw::block coded(const qtmw::frame &f, uint32_t uncomp, unsigned window_bits = 16) {
    return block_of(qtmw::encode_frames({f}, window_bits)[0], uncomp);
}

// One full frame of text, coded, then what follows it.
std::vector<cabw::block> text_frame_then(const qtmw::frame &second, uint32_t uncomp) {
    bytes t = text(32768, 7);
    qtmw::options o;
    std::vector<qtmw::frame> frames = qtmw::parse(t, o);
    frames.push_back(second);
    std::vector<bytes> p = qtmw::encode_frames(frames, 16);
    return {block_of(p[0], 32768), block_of(p[1], uncomp)};
}

const damage_case damage_cases[] = {
    {"match_reaching_exactly_the_first_byte", 16,
     [] {
         qtmw::frame f = literals({'a', 'b'});
         f.push_back(qtmw::token::match(5, 2));
         return std::vector<cabw::block>{coded(f, 7)};
     },
     fdi::decode_ok},
    {"match_reaching_before_the_first_byte", 16,
     [] {
         qtmw::frame f = literals({'a', 'b'});
         f.push_back(qtmw::token::match(5, 3));
         return std::vector<cabw::block>{coded(f, 7)};
     },
     fdi::decode_bad_data},
    {"match_at_the_very_start", 16,
     [] { return std::vector<cabw::block>{coded({qtmw::token::match(3, 1)}, 3)}; }, fdi::decode_bad_data},
    {"match_reaching_one_window_back_after_one_window", 10,
     [] {
         qtmw::frame f = literals(mt_random_bytes(1024, 3));
         f.push_back(qtmw::token::match(4, 1024));
         return std::vector<cabw::block>{coded(f, 1028, 10)};
     },
     fdi::decode_ok},
    {"match_reaching_into_the_previous_frame", 16,
     [] { return text_frame_then({qtmw::token::match(200, 32768)}, 200); }, fdi::decode_ok},
    {"match_crossing_the_end_of_a_full_frame", 16,
     [] {
         qtmw::frame f = literals(mt_random_bytes(32766, 4));
         f.push_back(qtmw::token::match(5, 100));
         return std::vector<cabw::block>{coded(f, 32768)};
     },
     fdi::decode_bad_data},
    {"last_frame_match_running_past_the_data", 16,
     [] {
         qtmw::frame f = literals({'x'});
         f.push_back(qtmw::token::match(259, 1));
         return std::vector<cabw::block>{coded(f, 100)};
     },
     fdi::decode_ok},
    {"frame_after_a_short_frame", 16,
     [] {
         bytes t = text(1000, 5);
         qtmw::options o;
         std::vector<bytes> p = qtmw::encode_frames({qtmw::parse(t, o)[0], literals({'a'})}, 16);
         return std::vector<cabw::block>{block_of(p[0], 1000), block_of(p[1], 1)};
     },
     fdi::decode_bad_data},
    {"stream_missing_its_last_byte", 16,
     [] {
         cabw::block b = coded(literals(text(500, 6)), 500);
         b.data.pop_back();
         return std::vector<cabw::block>{b};
     },
     fdi::decode_bad_data},
    {"second_frame_cut_in_half", 16,
     [] {
         std::vector<cabw::block> v = text_frame_then(literals(text(3000, 8)), 3000);
         v[1].data.resize(v[1].data.size() / 2);
         return v;
     },
     fdi::decode_bad_data},
    {"empty_payload", 16, [] { return std::vector<cabw::block>{block_of({}, 10)}; }, fdi::decode_bad_data},
    {"random_garbage", 16, [] { return std::vector<cabw::block>{block_of(mt_random_bytes(3000, 9), 32768)}; },
     fdi::decode_bad_data},
    // A code value of zero picks each model's last symbol: a long match first.
    {"zero_bytes", 16, [] { return std::vector<cabw::block>{block_of(bytes(40000, 0), 32768)}; },
     fdi::decode_bad_data},
};

class QuantumDamage : public ::testing::TestWithParam<damage_case> {};

TEST_P(QuantumDamage, DecodesOrFailsCleanly) {
    const damage_case &c = GetParam();
    std::vector<cabw::block> blocks = c.make();
    uint16_t type = qtmw::comp_type(c.window_bits);
    std::vector<uint8_t> state;
    bytes out;
    std::vector<cabw::block> head(blocks.begin(), blocks.end() - 1);
    ASSERT_EQ(decode_blocks(state, type, head, &out), 0);
    // The last block, with its payload alone in a buffer so ASan sees any
    // read past the slack.
    const cabw::block &last = blocks.back();
    bytes in = last.data;
    in.resize(in.size() + fdi::input_slack, 0);
    const uint8_t *dec = nullptr;
    EXPECT_EQ(quantum_ops.decode(state.data(), in.data(), (uint32_t)last.data.size(), last.uncomp, &dec), c.result);
}

INSTANTIATE_TEST_SUITE_P(All, QuantumDamage, ::testing::ValuesIn(damage_cases),
                         [](const ::testing::TestParamInfo<damage_case> &i) { return std::string(i.param.name); });

// Bit flips anywhere in a valid folder: every block either decodes or is
// refused; nothing reads or writes out of bounds (run under the sanitizers).
TEST(QuantumDecoder, FlippedBitsNeverCrash) {
    bytes data = text(100000, 11);
    qtmw::options o;
    o.window_bits = 15;
    cabw::folder f = qtmw::quantum_folder(data, o);
    std::mt19937 rng(12);
    int refused = 0;
    for (int round = 0; round < 300; round++) {
        cabw::folder g = f;
        cabw::block &b = g.blocks[rng() % g.blocks.size()];
        for (int k = 0; k < 1 + round % 3; k++) b.data[rng() % b.data.size()] ^= (uint8_t)(1u << (rng() % 8));
        bytes out;
        int r = decode_folder(g, &out);
        EXPECT_TRUE(r == 0 || r == fdi::decode_bad_data);
        refused += r != 0;
    }
    EXPECT_GT(refused, 0);
}

} // namespace
