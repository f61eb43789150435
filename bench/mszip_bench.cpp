// mszip_bench.cpp - MSZIP decoding throughput: ours against libmspack, with
// zlib and libdeflate for reference.
//
// Corpora (built once, deterministic):
//   text    the license texts every Debian system has in
//           /usr/share/common-licenses, then text generated from them by an
//           order-2 word chain, to 2 MiB
//   binary  /bin/bash and the start of /usr/bin/perl (both essential
//           packages), to 2 MiB
//   mix     the two interleaved in 64 KiB pieces, 4 MiB
// Missing files are replaced by generated data, so the sizes never change.
//
// Each corpus is cut into 32 KiB MSZIP blocks by zlib at level 6 (a fresh
// raw deflate per block, primed with the previous 32 KiB, as cabinet writers
// do). The same blocks are decoded by
//   ours         mszip_ops, block by block, as the cabinet layer calls it
//   libmspack    its cabinet decompressor extracting the one file of an
//                MSZIP cabinet holding those blocks, through an in-memory
//                mspack_system (cabinet read by memcpy, output discarded)
//   zlib_blocks  inflate, reset and primed with the previous 32 KiB per block
// and, as a reference on the same bytes without the block framing,
//   zlib_stream / libdeflate_stream  one raw deflate stream of the corpus.
// Every decoder's output is compared with the corpus before timing.
// Throughput is uncompressed bytes per second.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"
#include "cabwriter.h"
#include "decoder.h"
#include "testdata.h"
#include "testfs.h"

namespace {

using bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Corpora.
// ---------------------------------------------------------------------------
using rng = xorshift;

// Text in the style of `seed`: each word follows from the two before it.
bytes chain_text(const bytes &seed, size_t n, uint64_t seed_no) {
    std::vector<std::string> words;
    std::string w;
    for (uint8_t c : seed) {
        w.push_back((char)c);
        if (c == ' ' || c == '\n') {
            words.push_back(w);
            w.clear();
        }
    }
    bytes out;
    if (words.size() < 3) {
        rng r(seed_no);
        while (out.size() < n) out.push_back((uint8_t)('a' + r.next() % 26));
        return out;
    }
    std::map<std::pair<std::string, std::string>, std::vector<size_t>> follow;
    for (size_t i = 2; i < words.size(); i++) follow[{words[i - 2], words[i - 1]}].push_back(i);
    rng r(seed_no);
    size_t a = 0, b = 1;
    while (out.size() < n) {
        const std::vector<size_t> &next = follow[{words[a], words[b]}];
        size_t c = next.empty() ? 2 + r.next() % (words.size() - 2) : next[r.next() % next.size()];
        out.insert(out.end(), words[c].begin(), words[c].end());
        a = c - 1;
        b = c;
    }
    out.resize(n);
    return out;
}

bytes text_corpus() {
    bytes out = benchb::license_texts({"Apache-2.0", "Artistic", "BSD", "CC0-1.0", "GFDL-1.2", "GFDL-1.3", "GPL-1",
                                       "GPL-2", "GPL-3", "LGPL-2", "LGPL-2.1", "LGPL-3", "MPL-1.1", "MPL-2.0"});
    bytes more = chain_text(out, (2u << 20) - out.size(), 1);
    out.insert(out.end(), more.begin(), more.end());
    out.resize(2u << 20);
    return out;
}

bytes binary_corpus() {
    const size_t n = 2u << 20;
    bytes out = benchb::bash_and_perl(n);
    rng r(2);
    benchb::pad_with_records(out, n, r);
    return out;
}

bytes mix_corpus(const bytes &text, const bytes &bin) {
    bytes out;
    const size_t piece = 65536;
    for (size_t off = 0; off < text.size() || off < bin.size(); off += piece) {
        for (const bytes *src : {&text, &bin})
            if (off < src->size())
                out.insert(out.end(), src->begin() + off, src->begin() + std::min(off + piece, src->size()));
    }
    return out;
}

// ---------------------------------------------------------------------------
// MSZIP blocks, the cabinet holding them, and the whole-stream reference.
// ---------------------------------------------------------------------------
using benchb::block; // payload "CK" + deflate

struct corpus {
    bytes raw;
    std::vector<block> blocks;
    bytes cabinet;
    bytes stream; // one raw deflate stream of raw
    size_t packed = 0;
};

// A one-folder, one-file MSZIP cabinet of `blocks` (checksums 0: unchecked).
bytes make_cabinet(const std::vector<block> &blocks, uint32_t file_size) {
    cabw::cabinet cab;
    cab.set_id = 0;
    cab.folders.resize(1);
    cab.folders[0].comp_type = fdi::comp_mszip;
    for (const block &b : blocks) {
        cabw::block cb;
        cb.data.assign(b.in.get(), b.in.get() + b.in_len);
        cb.uncomp = (uint16_t)b.out_len;
        cb.checksum = false;
        cab.folders[0].blocks.push_back(std::move(cb));
    }
    cabw::file f;
    f.name = "bench.bin";
    f.size = file_size;
    f.date = 0x5821; // 2024-01-01
    f.time = 0;
    cab.files.push_back(f);
    return cabw::write(cab);
}

bytes deflate_raw(const uint8_t *p, size_t n, const uint8_t *dict, size_t dict_len) {
    z_stream zs{};
    deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (dict_len) deflateSetDictionary(&zs, dict, (uInt)dict_len);
    bytes out(deflateBound(&zs, (uLong)n) + 16);
    zs.next_in = const_cast<uint8_t *>(p);
    zs.avail_in = (uInt)n;
    zs.next_out = out.data();
    zs.avail_out = (uInt)out.size();
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) abort();
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

corpus make_corpus(bytes raw) {
    corpus c;
    c.raw = std::move(raw);
    for (size_t off = 0; off < c.raw.size(); off += fdi::max_block_out) {
        const size_t n = std::min<size_t>(fdi::max_block_out, c.raw.size() - off);
        const size_t dict = std::min<size_t>(off, 32768);
        bytes payload = {'C', 'K'};
        bytes d = deflate_raw(c.raw.data() + off, n, c.raw.data() + off - dict, dict);
        payload.insert(payload.end(), d.begin(), d.end());
        c.packed += payload.size();
        c.blocks.push_back(benchb::make_block(payload.data(), payload.size(), (uint32_t)n));
    }
    c.cabinet = make_cabinet(c.blocks, (uint32_t)c.raw.size());
    c.stream = deflate_raw(c.raw.data(), c.raw.size(), nullptr, 0);
    return c;
}

enum corpus_id { text_id, binary_id, mix_id };

const corpus &get_corpus(int id) {
    static std::unique_ptr<corpus> cs[3];
    if (!cs[id]) {
        bytes text = text_corpus(), bin = binary_corpus();
        bytes raw = id == text_id ? text : id == binary_id ? bin : mix_corpus(text, bin);
        cs[id].reset(new corpus(make_corpus(std::move(raw))));
    }
    return *cs[id];
}

void report(benchmark::State &state, const corpus &c) { benchb::report(state, c.raw.size(), c.packed); }

void bm_ours(benchmark::State &state, int id) {
    const corpus &c = get_corpus(id);
    benchb::decode_folder(state, fdi::mszip_ops, fdi::comp_mszip, c.blocks, c.raw, c.packed);
}

// libmspack, through an mspack_system over memory.
void bm_libmspack(benchmark::State &state, int id) {
    const corpus &c = get_corpus(id);
    benchb::libmspack_extract(state, c.cabinet, c.raw, c.packed);
}

// ---------------------------------------------------------------------------
// zlib and libdeflate.
// ---------------------------------------------------------------------------

// The MSZIP blocks, each inflated by a reset stream primed with the last
// 32 KiB of output.
bool zlib_blocks(z_stream &zs, const corpus &c, bytes &out) {
    size_t off = 0;
    for (const block &b : c.blocks) {
        inflateReset(&zs);
        const size_t dict = std::min<size_t>(off, 32768);
        if (dict && inflateSetDictionary(&zs, out.data() + off - dict, (uInt)dict) != Z_OK) return false;
        zs.next_in = b.in.get() + 2;
        zs.avail_in = b.in_len - 2;
        zs.next_out = out.data() + off;
        zs.avail_out = b.out_len;
        if (inflate(&zs, Z_FINISH) != Z_STREAM_END || zs.avail_out) return false;
        off += b.out_len;
    }
    return true;
}

void bm_zlib_blocks(benchmark::State &state, int id) {
    const corpus &c = get_corpus(id);
    bytes out(c.raw.size());
    z_stream zs{};
    inflateInit2(&zs, -15);
    if (!zlib_blocks(zs, c, out) || out != c.raw) {
        state.SkipWithError("zlib output differs from the corpus");
    } else {
        for (auto _ : state) {
            zlib_blocks(zs, c, out);
            benchmark::ClobberMemory();
        }
        report(state, c);
    }
    inflateEnd(&zs);
}

void bm_zlib_stream(benchmark::State &state, int id) {
    const corpus &c = get_corpus(id);
    bytes out(c.raw.size());
    z_stream zs{};
    inflateInit2(&zs, -15);
    bool ok = true;
    for (auto _ : state) {
        inflateReset(&zs);
        zs.next_in = const_cast<uint8_t *>(c.stream.data());
        zs.avail_in = (uInt)c.stream.size();
        zs.next_out = out.data();
        zs.avail_out = (uInt)out.size();
        ok = ok && inflate(&zs, Z_FINISH) == Z_STREAM_END;
        benchmark::ClobberMemory();
    }
    inflateEnd(&zs);
    if (!ok || out != c.raw) state.SkipWithError("zlib output differs from the corpus");
    else report(state, c);
}

void bm_libdeflate_stream(benchmark::State &state, int id) {
    const corpus &c = get_corpus(id);
    bytes out(c.raw.size());
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    bool ok = true;
    for (auto _ : state) {
        ok = ok && libdeflate_deflate_decompress(d, c.stream.data(), c.stream.size(), out.data(), out.size(),
                                                 nullptr) == LIBDEFLATE_SUCCESS;
        benchmark::ClobberMemory();
    }
    libdeflate_free_decompressor(d);
    if (!ok || out != c.raw) state.SkipWithError("libdeflate output differs from the corpus");
    else report(state, c);
}

#define MSZIP_BENCH(fn)                                                                  \
    BENCHMARK_CAPTURE(fn, text, text_id)->Unit(benchmark::kMillisecond);                 \
    BENCHMARK_CAPTURE(fn, binary, binary_id)->Unit(benchmark::kMillisecond);             \
    BENCHMARK_CAPTURE(fn, mix, mix_id)->Unit(benchmark::kMillisecond)

MSZIP_BENCH(bm_ours);
MSZIP_BENCH(bm_libmspack);
MSZIP_BENCH(bm_zlib_blocks);
MSZIP_BENCH(bm_zlib_stream);
MSZIP_BENCH(bm_libdeflate_stream);

} // namespace
