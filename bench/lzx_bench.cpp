// lzx_bench.cpp - LZX decoding throughput: ours against libmspack.
//
// Corpora (built once, deterministic; missing files replaced by generated
// bytes so the sizes never change):
//   large_files  the LZX 21 folder of the sample large-files-cab.cab
//                (449 data blocks, 14.7 MB out: a cabinet of the
//                sample corpus, made by other tools, E8 translation on)
//   text         the license texts in /usr/share/common-licenses, repeated
//                in pieces from random places to 4 MiB
//   binary       /bin/bash and the start of /usr/bin/perl, to 4 MiB
// text and binary are made into one-file cabinets by our test writer
// (greedy parse, window 2^21, verbatim and aligned blocks of 64 KiB; E8
// translation on for binary).
//
// The same folder is decoded by
//   ours          lzx_ops, block by block, as the cabinet layer calls it
//   ours_fdicopy  FDICopy over the cabinet in memory, output discarded:
//                 cabinet parsing, checksums and decoding, as libmspack does
//   libmspack     its cabinet decompressor extracting the files through an
//                 in-memory mspack_system (cabinet read by memcpy, output
//                 discarded)
//   side_by_side  ours and libmspack alternately in one loop, reporting
//                 both rates (thread CPU time) and libmspack's time over
//                 ours as counters, so the ratio is measured under the same
//                 conditions
// Every output is compared with the expected bytes before timing.
// Throughput is uncompressed bytes per second.
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"
#include "cabwriter.h"
#include "decoder.h"
#include "fdi.h"
#include "lzxwriter.h"
#include "samples.h"
#include "testdata.h"
#include "testfs.h"

namespace {

using bytes = std::vector<uint8_t>;

// Offset 7: the stream these corpora were first measured with.
struct rng : xorshift {
    explicit rng(uint64_t seed) : xorshift(seed, 7) {}
};

constexpr size_t corpus_size = 4u << 20;

using testfs::read_all;

bytes text_corpus() {
    bytes seed = benchb::license_texts({"Apache-2.0", "Artistic", "BSD", "GFDL-1.3", "GPL-2", "GPL-3", "LGPL-2.1",
                                        "LGPL-3", "MPL-2.0"});
    rng r(11);
    if (seed.size() < 4096)
        while (seed.size() < 65536) seed.push_back((uint8_t)(r.next() % 5 ? 'a' + r.next() % 26 : ' '));
    return benchb::seed_pieces(seed, corpus_size, r, 16, 3000);
}

bytes binary_corpus() {
    bytes out = benchb::bash_and_perl(corpus_size);
    rng r(12);
    while (out.size() < corpus_size) {
        out.push_back(0xe8);
        uint32_t v = r.next() % 100000;
        for (int k = 0; k < 4; k++) out.push_back((uint8_t)(v >> (8 * k)));
        for (int k = 0; k < 11; k++) out.push_back((uint8_t)(r.next() % 3 ? 0 : r.next()));
    }
    out.resize(corpus_size);
    return out;
}

using benchb::block;

struct corpus {
    bytes raw;            // the folder's whole output
    uint16_t comp_type = 0;
    std::vector<block> blocks;
    bytes cabinet;        // the cabinet file the folder is in
    size_t packed = 0;
    std::string error;
};

enum corpus_id { large_files_id, text_id, binary_id, ids };

const corpus &get_corpus(int id) {
    static std::unique_ptr<corpus> cs[ids];
    if (cs[id]) return *cs[id];
    corpus *c = new corpus;
    cs[id].reset(c);
    cabw::folder folder;
    if (id == large_files_id) {
        std::string path = samples::path("large-files-cab.cab");
        if (!path.empty()) c->cabinet = read_all(path);
        std::vector<cabw::folder> fs;
        try {
            fs = lzxw::read_folders(c->cabinet);
        } catch (...) {
        }
        if (fs.size() != 1) {
            c->error = samples::missing("large-files-cab.cab");
            return *c;
        }
        folder = fs[0];
        // The expected output: what libmspack makes of it, checked below
        // against ours too.
    } else {
        c->raw = id == text_id ? text_corpus() : binary_corpus();
        lzxw::options o;
        o.window_bits = 21;
        o.kinds = {lzxw::verbatim, lzxw::aligned};
        o.block_sizes = {65536};
        o.e8 = id == binary_id;
        o.e8_size = 12000000;
        cabw::cabinet cab = cabw::single_folder({{"bench.bin", c->raw}});
        cab.folders[0] = folder = lzxw::folder(c->raw, o);
        c->cabinet = cabw::write(cab);
    }
    c->comp_type = folder.comp_type;
    c->blocks = benchb::blocks_of(folder, &c->packed);
    return *c;
}

void report(benchmark::State &state, const corpus &c) { benchb::report(state, c.raw.size(), c.packed); }

// --- ours, decoder only ---------------------------------------------------

struct ours {
    const fdi::decoder_ops &ops = fdi::lzx_ops;
    std::unique_ptr<uint8_t[]> state;
    explicit ours(const corpus &c) : state(new uint8_t[fdi::lzx_ops.state_size(c.comp_type)]) {}
    // Decodes the folder; appends the output to *keep when given.
    bool run(const corpus &c, bytes *keep) { return benchb::decode_blocks(ops, state.get(), c.comp_type, c.blocks, keep); }
};

// --- ours through FDICopy over memory -------------------------------------

using benchb::fdi_mem;

// Checks ours (directly and through FDICopy) and libmspack against each
// other and the corpus, once per corpus.
bool verified(int id, std::string *why) {
    static std::string result[ids];
    static bool done[ids];
    if (!done[id]) {
        done[id] = true;
        corpus &c = const_cast<corpus &>(get_corpus(id));
        bytes a, b;
        if (!c.error.empty()) {
            result[id] = c.error;
        } else {
            ours o(c);
            mspack_memory m(c.cabinet);
            if (!o.run(c, &a)) result[id] = "ours failed";
            else if (!m.extract_all(&b)) result[id] = "libmspack failed";
            else {
                if (c.raw.empty()) c.raw = b; // the sample: libmspack's output is the reference
                if (a != c.raw || b != c.raw) result[id] = "outputs differ";
                else if (!fdi_mem::run(c.cabinet)) result[id] = "FDICopy failed";
            }
        }
    }
    *why = result[id];
    return why->empty();
}

void lzx_ours(benchmark::State &state, int id) {
    std::string why;
    if (!verified(id, &why)) return state.SkipWithError(why.c_str());
    const corpus &c = get_corpus(id);
    ours o(c);
    for (auto _ : state) o.run(c, nullptr);
    report(state, c);
}

void lzx_ours_fdicopy(benchmark::State &state, int id) {
    std::string why;
    if (!verified(id, &why)) return state.SkipWithError(why.c_str());
    const corpus &c = get_corpus(id);
    for (auto _ : state) fdi_mem::run(c.cabinet);
    report(state, c);
}

void lzx_libmspack(benchmark::State &state, int id) {
    std::string why;
    if (!verified(id, &why)) return state.SkipWithError(why.c_str());
    const corpus &c = get_corpus(id);
    mspack_memory m(c.cabinet);
    for (auto _ : state) m.extract_all(nullptr);
    report(state, c);
}

// Both decoders in one loop: the rates and their ratio under the same load.
void lzx_side_by_side(benchmark::State &state, int id) {
    std::string why;
    if (!verified(id, &why)) return state.SkipWithError(why.c_str());
    const corpus &c = get_corpus(id);
    ours o(c);
    mspack_memory m(c.cabinet);
    benchb::side_by_side(
        state, c.raw.size(), c.packed, [&] { return o.run(c, nullptr); },
        [&] { return m.extract_all(nullptr); });
}

#define LZX_BENCH(fn)                                                                       \
    BENCHMARK_CAPTURE(fn, large_files, large_files_id)->Unit(benchmark::kMillisecond);      \
    BENCHMARK_CAPTURE(fn, text, text_id)->Unit(benchmark::kMillisecond);                    \
    BENCHMARK_CAPTURE(fn, binary, binary_id)->Unit(benchmark::kMillisecond)

LZX_BENCH(lzx_ours);
LZX_BENCH(lzx_ours_fdicopy);
LZX_BENCH(lzx_libmspack);
LZX_BENCH(lzx_side_by_side);

} // namespace
