// quantum_bench.cpp - Quantum decoding throughput: ours against libmspack.
//
// Corpora (built once, deterministic; missing files replaced by generated
// bytes so the sizes never change):
//   text    the license texts in /usr/share/common-licenses, repeated with
//           words shuffled in to 2 MiB
//   binary  /bin/bash and the start of /usr/bin/perl, to 2 MiB
//   random  2 MiB of noise: literals only, the coder's worst case
// Each is made into a one-file Quantum cabinet by our test writer (greedy
// parse, window 2^21 unless the name says otherwise). The same folder is
// decoded by
//   ours       quantum_ops, block by block, as the cabinet layer calls it
//   libmspack  its cabinet decompressor extracting the file through an
//              in-memory mspack_system (cabinet read by memcpy, output
//              discarded), so it also pays for its block checksums
// Both outputs are compared with the corpus before timing. Throughput is
// uncompressed bytes per second.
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
#include "qtmwriter.h"
#include "testdata.h"
#include "testfs.h"

namespace {

using bytes = std::vector<uint8_t>;

using rng = xorshift;

constexpr size_t corpus_size = 2u << 20;

bytes text_corpus() {
    bytes seed = benchb::license_texts({"Apache-2.0", "Artistic", "BSD", "GFDL-1.3", "GPL-2", "GPL-3", "LGPL-2.1",
                                        "LGPL-3", "MPL-2.0"});
    if (seed.size() < 4096) {
        rng r(1);
        while (seed.size() < 65536) seed.push_back((uint8_t)(r.next() % 4 ? 'a' + r.next() % 26 : ' '));
    }
    rng r(2);
    return benchb::seed_pieces(seed, corpus_size, r, 20, 2000);
}

bytes binary_corpus() {
    bytes out = benchb::bash_and_perl(corpus_size);
    rng r(3);
    benchb::pad_with_records(out, corpus_size, r);
    return out;
}

bytes random_corpus() {
    rng r(4);
    bytes out(corpus_size);
    for (auto &c : out) c = (uint8_t)r.next();
    return out;
}

using benchb::block;

struct corpus {
    bytes raw;
    uint16_t comp_type;
    std::vector<block> blocks;
    bytes cabinet;
    size_t packed = 0;
};

enum corpus_id { text_id, binary_id, random_id, text_w16_id, ids };

const corpus &get_corpus(int id) {
    static std::unique_ptr<corpus> cs[ids];
    if (!cs[id]) {
        corpus *c = new corpus;
        c->raw = id == binary_id ? binary_corpus() : id == random_id ? random_corpus() : text_corpus();
        qtmw::options o;
        o.window_bits = id == text_w16_id ? 16 : 21;
        cabw::cabinet cab = cabw::single_folder({{"bench.bin", c->raw}});
        cab.folders[0] = qtmw::quantum_folder(c->raw, o);
        c->comp_type = cab.folders[0].comp_type;
        c->blocks = benchb::blocks_of(cab.folders[0], &c->packed);
        c->cabinet = cabw::write(cab);
        cs[id].reset(c);
    }
    return *cs[id];
}

void qtm_ours(benchmark::State &state, int id) {
    const corpus &c = get_corpus(id);
    benchb::decode_folder(state, fdi::quantum_ops, c.comp_type, c.blocks, c.raw, c.packed);
}

// libmspack through an mspack_system over memory.
void qtm_libmspack(benchmark::State &state, int id) {
    const corpus &c = get_corpus(id);
    benchb::libmspack_extract(state, c.cabinet, c.raw, c.packed);
}

// Both decoders in one loop: the rates and their ratio under the same load.
void qtm_side_by_side(benchmark::State &state, int id) {
    const corpus &c = get_corpus(id);
    std::unique_ptr<uint8_t[]> st(new uint8_t[fdi::quantum_ops.state_size(c.comp_type)]);
    mspack_memory m(c.cabinet);
    bytes ours_out, peer_out;
    if (!benchb::decode_blocks(fdi::quantum_ops, st.get(), c.comp_type, c.blocks, &ours_out) || ours_out != c.raw ||
        !m.extract_all(&peer_out) || peer_out != c.raw)
        return state.SkipWithError("output differs from the corpus");
    benchb::side_by_side(
        state, c.raw.size(), c.packed,
        [&] { return benchb::decode_blocks(fdi::quantum_ops, st.get(), c.comp_type, c.blocks, nullptr); },
        [&] { return m.extract_all(nullptr); });
}

BENCHMARK_CAPTURE(qtm_ours, text, text_id)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(qtm_libmspack, text, text_id)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(qtm_ours, text_w16, text_w16_id)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(qtm_libmspack, text_w16, text_w16_id)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(qtm_ours, binary, binary_id)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(qtm_libmspack, binary, binary_id)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(qtm_ours, random, random_id)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(qtm_libmspack, random, random_id)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(qtm_side_by_side, text, text_id)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(qtm_side_by_side, text_w16, text_w16_id)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(qtm_side_by_side, binary, binary_id)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(qtm_side_by_side, random, random_id)->Unit(benchmark::kMillisecond);

} // namespace
