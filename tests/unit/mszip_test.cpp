// mszip_test.cpp - the MSZIP decoder driven through mszip_ops.
//
// Streams come from zlib (raw deflate, a fresh compressor per block with the
// previous 32 KiB as its dictionary, as cabinets carry the window over) and,
// for what zlib never emits (distances of exactly 32 KiB, broken codes,
// symbols no code may use), from a small bit writer below.
#include <gtest/gtest.h>
#include <zlib.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "decoder.h"
#include "testdata.h"

namespace {

using bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Test data.
// ---------------------------------------------------------------------------
using rng = xorshift;

bytes text_like(size_t n, uint64_t seed) {
    static const char *const words[] = {
        "the", "cabinet", "folder", "block", "window", "of", "and", "to", "a", "setup",
        "install", "file", "data", "stream", "compressed", "Installer", "version", "is",
        "for", "with", "history", "length", "distance", "literal", "table", "code"};
    rng r(seed);
    bytes out;
    while (out.size() < n) {
        const char *w = words[r.below(sizeof words / sizeof *words)];
        out.insert(out.end(), w, w + strlen(w));
        uint32_t p = r.below(20);
        out.push_back(p == 0 ? '\n' : p == 1 ? ',' : p == 2 ? '.' : ' ');
    }
    out.resize(n);
    return out;
}

bytes random_bytes(size_t n, uint64_t seed) {
    rng r(seed);
    bytes out(n);
    for (auto &b : out) b = (uint8_t)r.next();
    return out;
}

// Long runs of one byte (distance 1) and short repeating patterns (matches
// overlapping their own output at distances 2..7).
bytes runs(size_t n, uint64_t seed) {
    rng r(seed);
    bytes out;
    while (out.size() < n) {
        uint32_t period = 1 + r.below(7);
        uint32_t len = 50 + r.below(2000);
        bytes pat(period);
        for (auto &b : pat) b = (uint8_t)r.next();
        for (uint32_t i = 0; i < len; i++) out.push_back(pat[i % period]);
    }
    out.resize(n);
    return out;
}

// Something like an installer's payload: text, tables of little-endian
// records, code-like byte soup and incompressible stretches.
bytes realish(size_t n, uint64_t seed) {
    rng r(seed);
    bytes out;
    while (out.size() < n) {
        size_t len = 1000 + r.below(60000);
        switch (r.below(4)) {
        case 0: {
            bytes t = text_like(len, r.next());
            out.insert(out.end(), t.begin(), t.end());
            break;
        }
        case 1:
            for (size_t i = 0; i < len / 8; i++) {
                uint32_t v = (uint32_t)i * 16 + r.below(4);
                for (int k = 0; k < 4; k++) out.push_back((uint8_t)(v >> (8 * k)));
                out.push_back((uint8_t)r.below(3));
                out.push_back(0);
                out.push_back(0);
                out.push_back(0x40);
            }
            break;
        case 2: {
            static const uint8_t ops[] = {0x8b, 0x89, 0x55, 0xe8, 0x83, 0xc4, 0x04, 0x5d, 0xc3, 0x50, 0xff, 0x15};
            for (size_t i = 0; i < len; i++)
                out.push_back(r.below(3) ? ops[r.below(sizeof ops)] : (uint8_t)r.next());
            break;
        }
        default: {
            bytes b = random_bytes(len / 4, r.next());
            out.insert(out.end(), b.begin(), b.end());
        }
        }
    }
    out.resize(n);
    return out;
}

// ---------------------------------------------------------------------------
// MSZIP blocks.
// ---------------------------------------------------------------------------
struct block {
    bytes payload; // "CK" + deflate stream
    uint32_t out_len;
};

bytes with_ck(const bytes &deflate) {
    bytes p = {'C', 'K'};
    p.insert(p.end(), deflate.begin(), deflate.end());
    return p;
}

std::vector<block> zlib_blocks(const bytes &data, int level, int strategy, size_t block_size = 32768) {
    std::vector<block> blocks;
    for (size_t off = 0; off < data.size(); off += block_size) {
        size_t n = std::min(block_size, data.size() - off);
        z_stream zs{};
        EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
        if (off) {
            size_t dict = std::min<size_t>(off, 32768);
            EXPECT_EQ(deflateSetDictionary(&zs, data.data() + off - dict, (uInt)dict), Z_OK);
        }
        bytes out(deflateBound(&zs, (uLong)n) + 16);
        zs.next_in = const_cast<uint8_t *>(data.data() + off);
        zs.avail_in = (uInt)n;
        zs.next_out = out.data();
        zs.avail_out = (uInt)out.size();
        EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
        out.resize(zs.total_out);
        deflateEnd(&zs);
        blocks.push_back({with_ck(out), (uint32_t)n});
    }
    return blocks;
}

// Deflate bits, least significant first; Huffman codewords go top bit first.
struct bit_writer {
    bytes out;
    uint32_t acc = 0;
    unsigned n = 0;
    void bits(uint32_t v, unsigned count) {
        for (unsigned i = 0; i < count; i++) {
            acc |= ((v >> i) & 1) << n;
            if (++n == 8) {
                out.push_back((uint8_t)acc);
                acc = 0;
                n = 0;
            }
        }
    }
    void code(uint32_t c, unsigned len) {
        for (unsigned i = len; i-- > 0;) bits((c >> i) & 1, 1);
    }
    void align() {
        if (n) bits(0, 8 - n);
    }
    bytes finish() {
        align();
        return out;
    }
};

// Canonical codewords for a set of lengths.
std::vector<uint32_t> canonical(const bytes &lens) {
    uint32_t count[16] = {}, next[16] = {};
    for (uint8_t l : lens) count[l]++;
    count[0] = 0;
    for (int l = 1, c = 0; l < 16; l++) next[l] = c = (c + count[l - 1]) << 1;
    std::vector<uint32_t> codes(lens.size());
    for (size_t s = 0; s < lens.size(); s++)
        if (lens[s]) codes[s] = next[lens[s]]++;
    return codes;
}

struct code {
    bytes lens;
    std::vector<uint32_t> codes;
    explicit code(bytes l) : lens(std::move(l)), codes(canonical(lens)) {}
    void put(bit_writer &w, unsigned sym) const { w.code(codes[sym], lens[sym]); }
};

bytes fixed_litlen_lens() {
    bytes l(288);
    for (int i = 0; i < 288; i++) l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    return l;
}
const code fixed_litlen(fixed_litlen_lens());
const code fixed_dist(bytes(32, 5));

// Match length and distance to symbol and extra bits.
void put_length(bit_writer &w, const code &lit, unsigned len) {
    static const unsigned base[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    int i = 28;
    while (base[i] > len) i--;
    unsigned extra = i < 8 || i == 28 ? 0 : (i - 4) / 4;
    lit.put(w, 257 + i);
    w.bits(len - base[i], extra);
}
void put_dist(bit_writer &w, const code &dc, unsigned dist) {
    unsigned sym = 0, base = 1, extra = 0;
    for (;;) {
        extra = sym < 4 ? 0 : (sym - 2) / 2;
        if (dist < base + (1u << extra)) break;
        base += 1u << extra;
        sym++;
    }
    dc.put(w, sym);
    w.bits(dist - base, extra);
}

// A deflate block of literals (>= 0) and matches (encoded as -len, dist
// pairs) under the given codes; the block type is written by the caller.
struct op {
    int lit_or_len; // >= 0 literal byte, < 0 match of -value bytes
    unsigned dist;
};
void put_ops(bit_writer &w, const code &lit, const code &dc, const std::vector<op> &ops) {
    for (const op &o : ops) {
        if (o.lit_or_len >= 0) {
            lit.put(w, (unsigned)o.lit_or_len);
        } else {
            put_length(w, lit, (unsigned)-o.lit_or_len);
            put_dist(w, dc, o.dist);
        }
    }
    lit.put(w, 256);
}
bytes fixed_stream(const std::vector<op> &ops) {
    bit_writer w;
    w.bits(1, 1);
    w.bits(1, 2);
    put_ops(w, fixed_litlen, fixed_dist, ops);
    return w.finish();
}

// What the ops produce after `history`.
bytes apply_ops(const bytes &history, const std::vector<op> &ops) {
    bytes all = history;
    for (const op &o : ops) {
        if (o.lit_or_len >= 0) {
            all.push_back((uint8_t)o.lit_or_len);
        } else {
            for (int i = 0; i < -o.lit_or_len; i++) all.push_back(all[all.size() - o.dist]);
        }
    }
    return bytes(all.begin() + (long)history.size(), all.end());
}

// Dynamic block header. Its precode gives 16, 17 and 18 two bits and the
// sixteen lengths six, so tests can write any length sequence, repeats
// included, as (precode symbol, extra bits) pairs.
struct pre_sym {
    unsigned sym, extra;
};
const code test_precode([] {
    bytes l(19, 6);
    l[16] = l[17] = l[18] = 2;
    return l;
}());
std::vector<pre_sym> plain_lengths(const bytes &lens) {
    std::vector<pre_sym> v;
    for (uint8_t l : lens) v.push_back({l, 0});
    return v;
}
void dynamic_header(bit_writer &w, bool final, unsigned nlit, unsigned ndist,
                    const std::vector<pre_sym> &syms, const bytes &precode_lens = test_precode.lens) {
    static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    const code pre(precode_lens);
    w.bits(final, 1);
    w.bits(2, 2);
    w.bits(nlit - 257, 5);
    w.bits(ndist - 1, 5);
    w.bits(19 - 4, 4);
    for (int i = 0; i < 19; i++) w.bits(precode_lens[order[i]], 3);
    for (const pre_sym &p : syms) {
        pre.put(w, p.sym);
        if (p.sym == 16) w.bits(p.extra, 2);
        if (p.sym == 17) w.bits(p.extra, 3);
        if (p.sym == 18) w.bits(p.extra, 7);
    }
}
bytes concat(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A complete litlen code over all 288 symbols: the 256 literals at nine
// bits fill half the code space, the end code and the lengths at six bits
// the other half.
bytes test_litlen_lens() {
    bytes l(288, 9);
    for (int i = 256; i < 288; i++) l[i] = 6;
    return l;
}

// A dynamic block with the test litlen code and the given distance lengths.
bytes dynamic_stream(const bytes &dist_lens, const std::vector<op> &ops) {
    bit_writer w;
    bytes lit = test_litlen_lens();
    dynamic_header(w, true, 288, (unsigned)dist_lens.size(), plain_lengths(concat(lit, dist_lens)));
    put_ops(w, code(lit), code(dist_lens), ops);
    return w.finish();
}

// ---------------------------------------------------------------------------
// The decoder under test, with every input copied into an exact-size buffer
// followed by the zero slack the cabinet layer provides.
// ---------------------------------------------------------------------------
struct mszip_decoder {
    void *state;
    mszip_decoder() : state(malloc(fdi::mszip_ops.state_size(fdi::comp_mszip))) { reset(); }
    ~mszip_decoder() { free(state); }
    mszip_decoder(const mszip_decoder &) = delete;
    mszip_decoder &operator=(const mszip_decoder &) = delete;

    void reset() { fdi::mszip_ops.reset(state, fdi::comp_mszip); }

    int decode(const bytes &payload, uint32_t out_len, bytes *out = nullptr) {
        std::unique_ptr<uint8_t[]> in(new uint8_t[payload.size() + fdi::input_slack]());
        if (!payload.empty()) memcpy(in.get(), payload.data(), payload.size());
        const uint8_t *p = nullptr;
        int r = fdi::mszip_ops.decode(state, in.get(), (uint32_t)payload.size(), out_len, &p);
        if (r == fdi::decode_ok && out) out->assign(p, p + out_len);
        return r;
    }

    // Decodes a whole folder; returns the output, or fails the test.
    bytes decode_all(const std::vector<block> &blocks) {
        bytes all, one;
        for (size_t i = 0; i < blocks.size(); i++) {
            int r = decode(blocks[i].payload, blocks[i].out_len, &one);
            EXPECT_EQ(r, fdi::decode_ok) << "block " << i;
            if (r != fdi::decode_ok) break;
            all.insert(all.end(), one.begin(), one.end());
        }
        return all;
    }
};

// ---------------------------------------------------------------------------
// Good streams: each case makes a folder's blocks and the bytes they expand to.
// ---------------------------------------------------------------------------
struct folder {
    std::vector<block> blocks;
    bytes expected;
};

struct good_case {
    const char *name;
    std::function<folder()> make;
};

folder from_zlib(bytes data, int level, int strategy, size_t block_size = 32768) {
    folder f;
    f.blocks = zlib_blocks(data, level, strategy, block_size);
    f.expected = std::move(data);
    return f;
}

// 32 KiB stored blocks alternating with small blocks that copy from exactly
// 32 KiB back, some of them right after the window's history moved down.
folder reach_back_full_window() {
    folder f;
    for (int i = 0; i < 12; i++) {
        bytes data = random_bytes(32768, 100 + i);
        bit_writer w;
        w.bits(1, 1);
        w.bits(0, 2);
        w.align();
        w.bits(32768, 16);
        w.bits(~32768u & 0xffff, 16);
        f.blocks.push_back({with_ck(concat(w.finish(), data)), 32768});
        f.expected = concat(f.expected, data);

        std::vector<op> ops = {{-258, 32768}, {-3, 32768 - 258}, {'x', 0}, {-100, 1}, {-258, 32768}};
        bytes out = apply_ops(f.expected, ops);
        f.blocks.push_back({with_ck(fixed_stream(ops)), (uint32_t)out.size()});
        f.expected = concat(f.expected, out);
    }
    return f;
}

// Distance equal to everything produced so far (history plus this block).
folder reach_back_to_start() {
    std::vector<op> ops1 = {{'a', 0}, {'b', 0}, {'c', 0}};
    std::vector<op> ops2 = {{'d', 0}, {-4, 4}, {-8, 8}, {-16, 16}};
    bytes out1 = apply_ops({}, ops1);
    bytes out2 = apply_ops(out1, ops2);
    folder f;
    f.blocks = {{with_ck(fixed_stream(ops1)), 3}, {with_ck(fixed_stream(ops2)), (uint32_t)out2.size()}};
    f.expected = concat(out1, out2);
    return f;
}

// Incomplete distance codes deflate allows: one one-bit codeword, or none
// in a block of literals only.
folder single_and_empty_distance_codes() {
    bytes d1(30, 0);
    d1[3] = 1; // distance 4 only
    std::vector<op> ops1 = {{'w', 0}, {'x', 0}, {'y', 0}, {'z', 0}, {-40, 4}};
    std::vector<op> ops2 = {{'k', 0}, {'l', 0}};
    bytes out1 = apply_ops({}, ops1);
    bytes out2 = apply_ops(out1, ops2);
    folder f;
    f.blocks = {{with_ck(dynamic_stream(d1, ops1)), (uint32_t)out1.size()},
                {with_ck(dynamic_stream(bytes(1, 0), ops2)), (uint32_t)out2.size()}};
    f.expected = concat(out1, out2);
    return f;
}

// Symbol ranges of the length and distance codes.
struct sym_range {
    unsigned base, extra;
};
sym_range length_range(unsigned sym) {
    unsigned base = 3, extra = 0;
    for (unsigned s = 257; s < sym; s++) {
        extra = s - 257 < 8 ? 0 : (s - 261) / 4;
        base += 1u << extra;
    }
    if (sym == 285) return {258, 0};
    return {base, sym - 257 < 8 ? 0 : (sym - 261) / 4};
}
sym_range dist_range(unsigned sym) {
    unsigned base = 1;
    for (unsigned s = 0; s < sym; s++) base += 1u << (s < 4 ? 0 : (s - 2) / 2);
    return {base, sym < 4 ? 0 : (sym - 2) / 2};
}

// Codes reaching the longest codewords (lengths 1, 2, ..., 14, 15, 15 over
// sixteen symbols), so litlen and distance subtables are used, with extra
// bits behind codewords of every length. After a block of text, a dynamic
// block uses every symbol of both codes at random.
folder longest_codewords() {
    const unsigned lit_syms[16] = {'e', 't', 257, 'a', 265, 256, 269, 'x', 273, 'y', 277, 'z', 281, 285, 'q', 'j'};
    const unsigned dist_syms[16] = {0, 4, 1, 8, 12, 16, 20, 24, 29, 2, 3, 5, 10, 15, 22, 27};
    bytes ll(288, 0), dl(30, 0);
    for (unsigned i = 0; i < 16; i++) {
        ll[lit_syms[i]] = (uint8_t)(i < 15 ? i + 1 : 15);
        dl[dist_syms[i]] = (uint8_t)(i < 15 ? i + 1 : 15);
    }
    folder f = from_zlib(text_like(32768, 12), 6, Z_DEFAULT_STRATEGY);
    rng r(13);
    std::vector<op> ops;
    bytes out;
    while (out.size() < 30000) {
        unsigned ls = lit_syms[r.below(16)];
        if (ls == 256) continue;
        if (ls < 256) {
            ops.push_back({(int)ls, 0});
            out.push_back((uint8_t)ls);
            continue;
        }
        sym_range lr = length_range(ls), dr = dist_range(dist_syms[r.below(16)]);
        unsigned have = (unsigned)(f.expected.size() + out.size());
        if (dr.base > have) continue;
        unsigned len = lr.base + r.below(1u << lr.extra);
        unsigned dist = std::min(have, dr.base + r.below(1u << dr.extra));
        if (dist < dr.base) continue;
        ops.push_back({-(int)len, dist});
        for (unsigned i = 0; i < len; i++)
            out.push_back(out.size() >= dist ? out[out.size() - dist] : f.expected[have - dist + i]);
    }
    bit_writer w;
    dynamic_header(w, true, 288, 30, plain_lengths(concat(ll, dl)));
    put_ops(w, code(ll), code(dl), ops);
    f.blocks.push_back({with_ck(w.finish()), (uint32_t)out.size()});
    f.expected = concat(f.expected, out);
    return f;
}

// One data block holding several deflate blocks of every type, and
// trailing padding after the final one.
folder mixed_deflate_blocks() {
    bytes text = text_like(5000, 3);
    std::vector<op> fixed_ops = {{'Q', 0}, {-200, 1}};
    bit_writer w;
    w.bits(0, 1); // stored, not final
    w.bits(0, 2);
    w.align();
    w.bits(1000, 16);
    w.bits(~1000u & 0xffff, 16);
    for (int i = 0; i < 1000; i++) w.bits(text[i], 8);
    w.bits(0, 1); // fixed, not final
    w.bits(1, 2);
    put_ops(w, fixed_litlen, fixed_dist, fixed_ops);
    w.bits(0, 1); // empty stored block
    w.bits(0, 2);
    w.align();
    w.bits(0, 16);
    w.bits(0xffff, 16);
    bytes lit = test_litlen_lens();
    bytes dl(30, 5);
    dl[0] = dl[1] = 4; // two 4-bit and 28 5-bit codewords: complete
    std::vector<op> dyn_ops = {{'e', 0}, {-258, 1201}, {-30, 7}};
    dynamic_header(w, true, 288, 30, plain_lengths(concat(lit, dl)));
    put_ops(w, code(lit), code(dl), dyn_ops);
    bytes stream = concat(w.finish(), {0, 0, 0xff});
    bytes out = bytes(text.begin(), text.begin() + 1000);
    out = concat(out, apply_ops(out, fixed_ops));
    out = concat(out, apply_ops(out, dyn_ops));
    folder f;
    f.blocks = {{with_ck(stream), (uint32_t)out.size()}};
    f.expected = out;
    return f;
}

const good_case good_cases[] = {
    {"text_dynamic", [] { return from_zlib(text_like(300000 + 1234, 1), 6, Z_DEFAULT_STRATEGY); }},
    {"text_fixed", [] { return from_zlib(text_like(200000, 2), 6, Z_FIXED); }},
    {"text_literals_only", [] { return from_zlib(text_like(100000, 3), 6, Z_HUFFMAN_ONLY); }},
    {"random_stored_level0", [] { return from_zlib(random_bytes(100000, 4), 0, Z_DEFAULT_STRATEGY); }},
    {"random_level6", [] { return from_zlib(random_bytes(100000, 5), 6, Z_DEFAULT_STRATEGY); }},
    {"runs_overlapping", [] { return from_zlib(runs(300000, 6), 9, Z_DEFAULT_STRATEGY); }},
    {"runs_rle", [] { return from_zlib(runs(200000, 7), 6, Z_RLE); }},
    {"last_block_short", [] { return from_zlib(text_like(32768 + 17, 8), 6, Z_DEFAULT_STRATEGY); }},
    {"single_byte_block", [] { return from_zlib(bytes(1, 'x'), 6, Z_DEFAULT_STRATEGY); }},
    // Small blocks: matches reach several blocks back, and the window's
    // history moves down many times.
    {"small_blocks", [] { return from_zlib(realish(400000, 9), 6, Z_DEFAULT_STRATEGY, 1111); }},
    {"realish_3mb", [] { return from_zlib(realish(3 << 20, 10), 6, Z_DEFAULT_STRATEGY); }},
    {"realish_fixed_1mb", [] { return from_zlib(realish(1 << 20, 11), 9, Z_FIXED); }},
    {"reach_back_full_window", reach_back_full_window},
    {"longest_codewords", longest_codewords},
    {"reach_back_to_start", reach_back_to_start},
    {"single_and_empty_distance_codes", single_and_empty_distance_codes},
    {"mixed_deflate_blocks", mixed_deflate_blocks},
};

// Offset of the first byte where a and b differ, or their common size.
size_t first_difference(const bytes &a, const bytes &b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) i++;
    return i;
}

void PrintTo(const good_case &c, std::ostream *os) { *os << c.name; }

class mszip_good : public testing::TestWithParam<good_case> {};

TEST_P(mszip_good, decodes_byte_for_byte) {
    folder f = GetParam().make();
    mszip_decoder d;
    bytes got = d.decode_all(f.blocks);
    ASSERT_EQ(got.size(), f.expected.size());
    EXPECT_EQ(first_difference(got, f.expected), got.size());

    // A reset starts a new folder: the same blocks decode the same again.
    d.reset();
    EXPECT_EQ(first_difference(d.decode_all(f.blocks), f.expected), got.size());
}

INSTANTIATE_TEST_SUITE_P(mszip, mszip_good, testing::ValuesIn(good_cases),
                         [](const testing::TestParamInfo<good_case> &i) { return i.param.name; });

// ---------------------------------------------------------------------------
// Bad streams: `before` decodes fine, then `bad` must fail with bad data.
// ---------------------------------------------------------------------------
struct bad_case {
    const char *name;
    std::function<std::vector<block>()> before;
    std::function<block()> bad;
    bool reset_first = false; // reset between `before` and `bad`
};

block fixed_block(const std::vector<op> &ops, int out_adjust = 0) {
    return {with_ck(fixed_stream(ops)), (uint32_t)((int)apply_ops(bytes(40000), ops).size() + out_adjust)};
}

// `lits` literals before and after `ops`: with a few hundred the ops are met
// in the fast loop rather than in the careful one that finishes a block.
std::vector<op> between(unsigned lits, const std::vector<op> &ops) {
    std::vector<op> v;
    for (unsigned i = 0; i < lits; i++) v.push_back({(int)('a' + i % 26), 0});
    v.insert(v.end(), ops.begin(), ops.end());
    for (unsigned i = 0; i < lits; i++) v.push_back({(int)('a' + i % 26), 0});
    return v;
}
constexpr unsigned in_fast_loop = 600;

// A fixed block of `lits` literals, whatever `tail` writes (supposedly
// `more` bytes of output), `lits` literals again, and the end code.
block fixed_raw(unsigned lits, const std::function<void(bit_writer &)> &tail, uint32_t more) {
    bit_writer w;
    w.bits(1, 1);
    w.bits(1, 2);
    for (unsigned i = 0; i < lits; i++) fixed_litlen.put(w, 'a' + i % 26);
    tail(w);
    for (unsigned i = 0; i < lits; i++) fixed_litlen.put(w, 'a' + i % 26);
    fixed_litlen.put(w, 256);
    return {with_ck(w.finish()), 2 * lits + more};
}

// A dynamic block (test litlen code, `dist_lens`) of `lits` literals, a
// 3-byte match whose distance bits `tail` writes, and `lits` literals again.
block dynamic_raw(unsigned lits, const bytes &dist_lens, const std::function<void(bit_writer &)> &tail) {
    bit_writer w;
    bytes lit = test_litlen_lens();
    dynamic_header(w, true, 288, (unsigned)dist_lens.size(), plain_lengths(concat(lit, dist_lens)));
    code lc(lit);
    for (unsigned i = 0; i < lits; i++) lc.put(w, 'a' + i % 26);
    put_length(w, lc, 3);
    tail(w);
    for (unsigned i = 0; i < lits; i++) lc.put(w, 'a' + i % 26);
    lc.put(w, 256);
    return {with_ck(w.finish()), 2 * lits + 3};
}
bytes single_distance_code() {
    bytes dl(4, 0);
    dl[3] = 1; // distance 4 is codeword "0"
    return dl;
}
std::vector<block> nothing() { return {}; }
std::vector<block> hundred_bytes() {
    return {{with_ck(fixed_stream({{'a', 0}, {-99, 1}})), 100}};
}

// A dynamic block with given code lengths (as precode symbols) that would
// otherwise be fine: the bad part is in the lengths.
block dynamic_lengths(unsigned nlit, unsigned ndist, const std::vector<pre_sym> &syms,
                      const bytes &precode_lens = test_precode.lens) {
    bit_writer w;
    dynamic_header(w, true, nlit, ndist, syms, precode_lens);
    w.bits(0, 32);
    return {with_ck(w.finish()), 1};
}
std::vector<pre_sym> lengths_with(bytes lit, bytes dist) { return plain_lengths(concat(lit, dist)); }

block stored(uint32_t len, uint32_t nlen, uint32_t data_bytes, uint32_t out_len) {
    bit_writer w;
    w.bits(1, 1);
    w.bits(0, 2);
    w.align();
    w.bits(len, 16);
    w.bits(nlen, 16);
    for (uint32_t i = 0; i < data_bytes; i++) w.bits(i & 0xff, 8);
    return {with_ck(w.finish()), out_len};
}

const bad_case bad_cases[] = {
    {"signature", nothing, [] { block b = fixed_block({{'a', 0}}); b.payload[1] = 'C'; return b; }},
    {"payload_too_short_for_signature", nothing, [] { return block{{'C'}, 1}; }},
    {"signature_only", nothing, [] { return block{{'C', 'K'}, 1}; }},
    {"truncated_mid_stream", nothing,
     [] {
         block b = zlib_blocks(text_like(30000, 1), 6, Z_DEFAULT_STRATEGY)[0];
         b.payload.resize(b.payload.size() / 2);
         return b;
     }},
    {"truncated_last_byte", nothing,
     [] {
         block b = zlib_blocks(text_like(30000, 2), 6, Z_DEFAULT_STRATEGY)[0];
         b.payload.pop_back();
         return b;
     }},
    {"no_final_block", nothing,
     [] {
         bit_writer w;
         for (int i = 0; i < 3; i++) {
             w.bits(0, 1);
             w.bits(1, 2);
             put_ops(w, fixed_litlen, fixed_dist, {{'z', 0}});
         }
         return block{with_ck(w.finish()), 3};
     }},
    {"distance_before_folder_start", nothing, [] { return fixed_block({{'a', 0}, {-3, 2}}); }},
    {"distance_before_folder_start_fast", nothing,
     [] { return fixed_block(between(in_fast_loop, {{-3, in_fast_loop + 1}})); }},
    {"distance_one_past_history", hundred_bytes, [] { return fixed_block({{'b', 0}, {-3, 102}}); }},
    {"distance_one_past_history_fast", hundred_bytes,
     [] { return fixed_block(between(in_fast_loop, {{-3, in_fast_loop + 101}})); }},
    {"distance_into_folder_before_reset", hundred_bytes, [] { return fixed_block({{'b', 0}, {-3, 2}}); },
     true},
    {"block_too_long_literal", nothing, [] { return fixed_block({{'a', 0}, {-50, 1}, {'b', 0}}, -1); }},
    {"block_too_long_match", nothing, [] { return fixed_block({{'a', 0}, {-50, 1}}, -1); }},
    {"block_too_long_stored", nothing, [] { return stored(10, ~10u & 0xffff, 10, 9); }},
    {"block_too_short", nothing, [] { return fixed_block({{'a', 0}, {-50, 1}}, +1); }},
    {"block_too_long_in_fast_loop", nothing,
     [] {
         std::vector<op> ops;
         for (int i = 0; i < 200; i++) ops.push_back({-258, 1});
         block b = fixed_block(between(1, ops), 0);
         b.out_len = 20000;
         return b;
     }},
    {"litlen_oversubscribed", nothing, [] { return dynamic_lengths(288, 1, lengths_with(bytes(288, 8), {1})); }},
    {"litlen_incomplete", nothing,
     [] {
         bytes lit(257, 0);
         lit['a'] = 1;
         lit[256] = 2;
         return dynamic_lengths(257, 1, lengths_with(lit, {1}));
     }},
    {"litlen_single_code", nothing,
     [] {
         bytes lit(257, 0);
         lit[256] = 1;
         return dynamic_lengths(257, 1, lengths_with(lit, {1}));
     }},
    {"no_end_of_block_code", nothing,
     [] {
         bytes lit(257, 8);
         lit[256] = 0; // 256 eight-bit literals: complete, but no end
         return dynamic_lengths(257, 1, lengths_with(lit, {1}));
     }},
    {"distance_oversubscribed", nothing,
     [] { return dynamic_lengths(288, 3, lengths_with(test_litlen_lens(), {1, 1, 1})); }},
    {"distance_incomplete_two_codes", nothing,
     [] { return dynamic_lengths(288, 2, lengths_with(test_litlen_lens(), {1, 2})); }},
    {"distance_single_code_longer_than_one_bit", nothing,
     [] { return dynamic_lengths(288, 1, lengths_with(test_litlen_lens(), {2})); }},
    {"precode_oversubscribed", nothing,
     [] { return dynamic_lengths(257, 1, {}, bytes(19, 1)); }},
    {"precode_incomplete", nothing,
     [] {
         bytes pre(19, 0);
         pre[8] = 1;
         return dynamic_lengths(257, 1, {}, pre);
     }},
    {"repeat_with_nothing_before", nothing,
     [] { return dynamic_lengths(288, 1, {{16, 0}}); }},
    {"repeat_past_the_last_length", nothing,
     [] {
         std::vector<pre_sym> syms = plain_lengths(bytes(280, 9));
         syms.push_back({18, 0}); // 11 zeros where 9 are left
         return dynamic_lengths(288, 1, syms);
     }},
    {"stored_nlen_mismatch", nothing, [] { return stored(10, 10, 10, 10); }},
    {"stored_len_beyond_input", nothing, [] { return stored(10, ~10u & 0xffff, 9, 10); }},
    {"stored_header_cut", nothing, [] { block b = stored(10, ~10u & 0xffff, 0, 10); b.payload.resize(4); return b; }},
    {"reserved_block_type", nothing,
     [] {
         bit_writer w;
         w.bits(1, 1);
         w.bits(3, 2);
         w.bits(0, 32);
         return block{with_ck(w.finish()), 1};
     }},
    {"length_symbol_286", nothing,
     [] { return fixed_raw(4, [](bit_writer &w) { fixed_litlen.put(w, 286), fixed_dist.put(w, 0); }, 3); }},
    {"length_symbol_286_fast", nothing,
     [] {
         return fixed_raw(in_fast_loop, [](bit_writer &w) { fixed_litlen.put(w, 286), fixed_dist.put(w, 0); }, 3);
     }},
    {"distance_symbol_30", nothing,
     [] { return fixed_raw(4, [](bit_writer &w) { put_length(w, fixed_litlen, 3), fixed_dist.put(w, 30); }, 3); }},
    {"distance_symbol_31_fast", nothing,
     [] {
         return fixed_raw(in_fast_loop,
                          [](bit_writer &w) { put_length(w, fixed_litlen, 3), fixed_dist.put(w, 31); }, 3);
     }},
    // Distance code {4: "0"}; the stream sends the missing "1".
    {"missing_single_distance_codeword", nothing,
     [] { return dynamic_raw(4, single_distance_code(), [](bit_writer &w) { w.bits(1, 1); }); }},
    {"missing_single_distance_codeword_fast", nothing,
     [] { return dynamic_raw(in_fast_loop, single_distance_code(), [](bit_writer &w) { w.bits(1, 1); }); }},
    {"match_with_empty_distance_code", nothing,
     [] { return dynamic_raw(4, {0}, [](bit_writer &w) { w.bits(0, 8); }); }},
    {"match_with_empty_distance_code_fast", nothing,
     [] { return dynamic_raw(in_fast_loop, {0}, [](bit_writer &w) { w.bits(0, 8); }); }},
};

void PrintTo(const bad_case &c, std::ostream *os) { *os << c.name; }

class mszip_bad : public testing::TestWithParam<bad_case> {};

TEST_P(mszip_bad, fails_with_bad_data) {
    const bad_case &c = GetParam();
    mszip_decoder d;
    for (const block &b : c.before()) ASSERT_EQ(d.decode(b.payload, b.out_len), fdi::decode_ok);
    if (c.reset_first) d.reset();
    block b = c.bad();
    EXPECT_EQ(d.decode(b.payload, b.out_len), fdi::decode_bad_data);
}

INSTANTIATE_TEST_SUITE_P(mszip, mszip_bad, testing::ValuesIn(bad_cases),
                         [](const testing::TestParamInfo<bad_case> &i) { return i.param.name; });

// ---------------------------------------------------------------------------
// Damaged folders: bit flips, overwritten bytes, cuts and wrong sizes must
// give ok or bad data, never a crash, a hang or a stray access (run this
// under -DPELLOR_SANITIZE=ON). Blocks after a failure are still fed to the
// same state, as a caller that ignores the error would.
// ---------------------------------------------------------------------------
TEST(mszip_damaged, never_crashes) {
    const std::vector<std::vector<block>> sources = {
        zlib_blocks(realish(100000, 21), 6, Z_DEFAULT_STRATEGY),
        zlib_blocks(text_like(70000, 22), 6, Z_FIXED),
        zlib_blocks(runs(70000, 23), 9, Z_DEFAULT_STRATEGY),
        zlib_blocks(realish(40000, 24), 1, Z_DEFAULT_STRATEGY, 5000),
        {mixed_deflate_blocks().blocks},
    };
    rng r(99);
    mszip_decoder d;
    for (int iter = 0; iter < 3000; iter++) {
        std::vector<block> blocks = sources[r.below((uint32_t)sources.size())];
        block &b = blocks[r.below((uint32_t)blocks.size())];
        switch (r.below(4)) {
        case 0:
            for (uint32_t k = 1 + r.below(4); k; k--) {
                size_t at = 2 + r.below((uint32_t)b.payload.size() - 2);
                b.payload[at] ^= (uint8_t)(1u << r.below(8));
            }
            break;
        case 1:
            b.payload[2 + r.below((uint32_t)b.payload.size() - 2)] = (uint8_t)r.next();
            break;
        case 2:
            b.payload.resize(r.below((uint32_t)b.payload.size()));
            break;
        default:
            b.out_len = 1 + r.below(fdi::max_block_out);
        }
        d.reset();
        for (const block &x : blocks) {
            int res = d.decode(x.payload, x.out_len);
            ASSERT_TRUE(res == fdi::decode_ok || res == fdi::decode_bad_data) << "iteration " << iter;
        }
    }
}

} // namespace
