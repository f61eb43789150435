// bench_common.h - what the decoder benchmarks share: the sources of their
// corpora, data blocks laid out as the cabinet layer hands them to a
// decoder, the timed decode loop, the rate report and libmspack as the
// rival on the same cabinet.
//
// Header only: test_support does not link Google Benchmark, fdi_bench does.
#ifndef PELLOR_TESTS_BENCH_COMMON_H
#define PELLOR_TESTS_BENCH_COMMON_H

#include <benchmark/benchmark.h>
#include <stdint.h>
#include <string.h>

#include <time.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "cabwriter.h"
#include "decoder.h"
#include "fdi.h"
#include "memory_io.h"
#include "mspack_memory.h"
#include "testdata.h"
#include "testfs.h"

namespace benchb {

typedef std::vector<uint8_t> bytes;

// The named texts of /usr/share/common-licenses (every Debian system has
// them), joined, at most 1 MiB of each.
inline bytes license_texts(std::initializer_list<const char *> names) {
    bytes out;
    for (const char *n : names) {
        bytes f = testfs::read_all(std::string("/usr/share/common-licenses/") + n, 1 << 20);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

// /bin/bash then the start of /usr/bin/perl (both essential packages), at
// most n bytes.
inline bytes bash_and_perl(size_t n) {
    bytes out = testfs::read_all("/bin/bash", n);
    bytes perl = testfs::read_all("/usr/bin/perl", n - out.size());
    out.insert(out.end(), perl.begin(), perl.end());
    return out;
}

// Pads `out` to n bytes with a stand-in for missing binaries: records of a
// little-endian counter and four mostly-zero bytes.
inline void pad_with_records(bytes &out, size_t n, xorshift &r) {
    while (out.size() < n) {
        uint32_t v = (uint32_t)out.size() / 8;
        for (int k = 0; k < 4; k++) out.push_back((uint8_t)(v >> (8 * k)));
        for (int k = 0; k < 4; k++) out.push_back((uint8_t)(r.next() % 4 ? 0 : r.next()));
    }
    out.resize(n);
}

// `seed`, then runs of it from random places of min_run to
// min_run + spread - 1 bytes, to `size` bytes: matches that vary in length
// and distance instead of one long stretch repeating.
inline bytes seed_pieces(const bytes &seed, size_t size, xorshift &r, uint32_t min_run, uint32_t spread) {
    bytes out = seed;
    while (out.size() < size) {
        size_t from = r.next() % seed.size(), n = std::min<size_t>(min_run + r.next() % spread, seed.size() - from);
        out.insert(out.end(), seed.begin() + from, seed.begin() + from + n);
    }
    out.resize(size);
    return out;
}

// A data block's payload followed by the input_slack zero bytes decoders
// may read past it.
struct block {
    std::unique_ptr<uint8_t[]> in;
    uint32_t in_len, out_len;
};

inline block make_block(const uint8_t *payload, size_t n, uint32_t out_len) {
    block k;
    k.in.reset(new uint8_t[n + fdi::input_slack]());
    memcpy(k.in.get(), payload, n);
    k.in_len = (uint32_t)n;
    k.out_len = out_len;
    return k;
}

// A folder's blocks; their payload bytes are added to *packed.
inline std::vector<block> blocks_of(const cabw::folder &f, size_t *packed) {
    std::vector<block> out;
    for (const cabw::block &b : f.blocks) {
        out.push_back(make_block(b.data.data(), b.data.size(), b.uncomp));
        *packed += b.data.size();
    }
    return out;
}

// Decodes a folder block by block, as the cabinet layer calls the decoder,
// appending the output to *keep when given. False at the first block that
// fails.
inline bool decode_blocks(const fdi::decoder_ops &ops, void *state, uint16_t comp_type,
                          const std::vector<block> &blocks, bytes *keep) {
    ops.reset(state, comp_type);
    for (const block &b : blocks) {
        const uint8_t *out = nullptr;
        if (ops.decode(state, b.in.get(), b.in_len, b.out_len, &out) != fdi::decode_ok) return false;
        if (keep) keep->insert(keep->end(), out, out + b.out_len);
        benchmark::DoNotOptimize(out);
    }
    return true;
}

// Throughput in uncompressed bytes, and the compressed size in percent.
inline void report(benchmark::State &state, size_t raw, size_t packed) {
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)raw);
    state.counters["ratio%"] = 100.0 * (double)packed / (double)raw;
}

// This thread's CPU time: other processes on the machine then cost neither
// side of a comparison anything.
inline double thread_cpu() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// Ours and a peer alternately in one loop, so their ratio (peer time / our
// time) is measured under the same load; `peer` returns false when it
// failed. Rates are of `raw` uncompressed bytes a round.
inline void side_by_side(benchmark::State &state, size_t raw, size_t packed, const std::function<bool()> &ours,
                         const std::function<bool()> &peer) {
    double t_ours = 0, t_peer = 0;
    for (auto _ : state) {
        double t0 = thread_cpu();
        ours();
        double t1 = thread_cpu();
        if (!peer()) return state.SkipWithError("peer failed");
        double t2 = thread_cpu();
        t_ours += t1 - t0;
        t_peer += t2 - t1;
    }
    double mb = (double)raw * (double)state.iterations() / 1e6;
    state.counters["ours_MB/s"] = mb / t_ours;
    state.counters["peer_MB/s"] = mb / t_peer;
    state.counters["ratio"] = t_peer / t_ours;
    state.counters["ratio%"] = 100.0 * (double)packed / (double)raw;
}

// Our decoder over the folder's blocks, after checking once that it gives
// `raw`.
inline void decode_folder(benchmark::State &state, const fdi::decoder_ops &ops, uint16_t comp_type,
                          const std::vector<block> &blocks, const bytes &raw, size_t packed) {
    std::unique_ptr<uint8_t[]> st(new uint8_t[ops.state_size(comp_type)]);
    bytes check;
    if (!decode_blocks(ops, st.get(), comp_type, blocks, &check) || check != raw) {
        state.SkipWithError("output differs from the corpus");
        return;
    }
    for (auto _ : state) {
        decode_blocks(ops, st.get(), comp_type, blocks, nullptr);
        benchmark::ClobberMemory();
    }
    report(state, raw.size(), packed);
}

// libmspack extracting every file of `cabinet` in memory, output discarded,
// after checking once that it gives `raw`.
inline void libmspack_extract(benchmark::State &state, const bytes &cabinet, const bytes &raw, size_t packed) {
    mspack_memory m(cabinet);
    bytes check;
    if (!m.opened() || !m.cabinet()->files) {
        state.SkipWithError("libmspack cannot open the cabinet");
    } else if (!m.extract_all(&check) || check != raw) {
        state.SkipWithError("libmspack output differs from the corpus");
    } else {
        for (auto _ : state) {
            if (!m.extract_all(nullptr)) {
                state.SkipWithError("libmspack extract failed");
                break;
            }
        }
        report(state, raw.size(), packed);
    }
}

// FDICopy over a cabinet in memory, its output discarded, with the peak of
// the heap it takes.
struct fdi_mem {
    static inline size_t heap, heap_peak;
    // Each block carries its size in front, so frees can be counted.
    static void *alloc(void *, uint32_t n) {
        size_t *p = static_cast<size_t *>(malloc(n + sizeof(size_t)));
        if (!p) return nullptr;
        *p = n;
        heap += n;
        heap_peak = std::max(heap_peak, heap);
        return p + 1;
    }
    static void release(void *, void *v) {
        if (!v) return;
        size_t *p = static_cast<size_t *>(v) - 1;
        heap -= *p;
        free(p);
    }
    static uint32_t write(void *, intptr_t, const void *buf, uint32_t n) {
        benchmark::DoNotOptimize(buf);
        return n;
    }
    static intptr_t notify(void *, int code, FDINOTIFICATION *) {
        return code == fdintCOPY_FILE || code == fdintCLOSE_FILE_INFO ? 1 : 0;
    }
    static bool run(const std::vector<uint8_t> &cab) {
        fdi::memory_io io;
        io.alloc = alloc;
        io.release = release;
        io.write = write;
        io.notify = notify;
        io.file.bytes = cab.data();
        io.file.size = (int64_t)cab.size();
        ERF erf{};
        return fdi::fdicopy_over(io.table()).run("bench.cab", "mem/", &erf) != 0;
    }
};

} // namespace benchb

#endif
