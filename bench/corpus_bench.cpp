// corpus_bench.cpp - every method on the realistic corpus, beside the
// fastest decoder known for it.
//
// The corpus is bench/make-corpus.sh's: about 75 MB of this machine's
// programs, libraries, headers and texts, packed by gcab -z and by
// pellor-pack (MSZIP, LZX:15, LZX:21, stored) into build/corpus/. Without it
// every benchmark here is skipped with the reason (make bench makes it).
//
// Each benchmark runs ours and the peer alternately in one loop and reports
// both rates in thread CPU time and the ratio (peer time / our time), so
// the ratio is measured under the same load; every output is compared with
// the corpus before timing. Rates are uncompressed bytes per second.
//
//   mszip_gcab, mszip_pack  ours block by block over the cabinet's folder
//                against libdeflate inflating the same bytes as one raw
//                deflate stream (libdeflate level 6): no block framing
//   lzx15, lzx21 ours over pellor-pack's LZX:15 / LZX:21 folder against
//                wimlib decompressing the same bytes compressed by wimlib as
//                WIM chunks of 32 KiB / 2 MiB (its default level). The
//                workloads are equivalent, not identical: different
//                compressors, and WIM chunks restart the window.
//   quantum      ours against libmspack on the first 16 MiB compressed by
//                our test writer (window 2^21)
//   stored       ours through FDICopy (read, checksum, hand out) against
//                memcpy plus the block checksum over the same blocks
//   fdicopy/*    FDICopy over each cabinet in memory, output discarded,
//                with the allocation callback's peak (heap_KiB)
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <wimlib.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_common.h"
#include "cabwriter.h"
#include "decoder.h"
#include "fdi.h"
#include "lzxwriter.h"
#include "mspack_memory.h"
#include "qtmwriter.h"
#include "testfs.h"

namespace {

using bytes = std::vector<uint8_t>;
using benchb::block;

const char *const corpus_dir = PELLOR_CORPUS_DIR;

// A cabinet of the corpus with its one folder's blocks and output.
struct workload {
    bytes cabinet;
    uint16_t comp_type = 0;
    std::vector<block> blocks;
    bytes raw;
    size_t packed = 0;
    std::string error;
};

enum cab_id { gcab_mszip, pack_mszip, pack_lzx15, pack_lzx21, pack_none, quantum16, cab_ids };
const char *const cab_names[] = {"gcab-mszip.cab", "pack-mszip.cab", "pack-lzx15.cab", "pack-lzx21.cab",
                                 "pack-none.cab"};

const fdi::decoder_ops &ops_for(uint16_t comp_type) {
    switch (comp_type & fdi::comp_mask) {
    case fdi::comp_mszip: return fdi::mszip_ops;
    case fdi::comp_lzx: return fdi::lzx_ops;
    case fdi::comp_quantum: return fdi::quantum_ops;
    default: return fdi::stored_ops;
    }
}

bool decode_all(const workload &w, void *state, bytes *keep) {
    return benchb::decode_blocks(ops_for(w.comp_type), state, w.comp_type, w.blocks, keep);
}

void set_folder(workload &w, const cabw::folder &f) {
    w.comp_type = f.comp_type;
    w.blocks = benchb::blocks_of(f, &w.packed);
}

const workload &get(int id) {
    static std::unique_ptr<workload> ws[cab_ids];
    if (ws[id]) return *ws[id];
    workload *w = new workload;
    ws[id].reset(w);
    if (id == quantum16) {
        const workload &src = get(pack_none);
        if (!src.error.empty()) {
            w->error = src.error;
            return *w;
        }
        w->raw.assign(src.raw.begin(), src.raw.begin() + std::min<size_t>(src.raw.size(), 16u << 20));
        qtmw::options o;
        o.window_bits = 21;
        cabw::cabinet cab = cabw::single_folder({{"bench.bin", w->raw}});
        cab.folders[0] = qtmw::quantum_folder(w->raw, o);
        set_folder(*w, cab.folders[0]);
        w->cabinet = cabw::write(cab);
        return *w;
    }
    std::string path = std::string(corpus_dir) + "/" + cab_names[id];
    try {
        w->cabinet = testfs::read_all(path);
        std::vector<cabw::folder> fs = lzxw::read_folders(w->cabinet);
        if (fs.size() != 1) throw std::runtime_error("not one folder");
        set_folder(*w, fs[0]);
    } catch (...) {
        w->error = path + " missing or unreadable: run bench/make-corpus.sh (make bench does)";
        return *w;
    }
    // The expected output: what libmspack makes of the cabinet, which ours
    // must match.
    mspack_memory m(w->cabinet);
    std::unique_ptr<uint8_t[]> st(new uint8_t[ops_for(w->comp_type).state_size(w->comp_type)]);
    bytes ours;
    if (!m.opened() || !m.extract_all(&w->raw)) w->error = "libmspack cannot extract " + path;
    else if (!decode_all(*w, st.get(), &ours) || ours != w->raw) w->error = "ours differs from libmspack on " + path;
    return *w;
}

void side_by_side(benchmark::State &state, const workload &w, const std::function<bool()> &ours,
                  const std::function<bool()> &peer) {
    benchb::side_by_side(state, w.raw.size(), w.packed, ours, peer);
}

// --- MSZIP against libdeflate ---------------------------------------------

void vs_libdeflate(benchmark::State &state, int id) {
    const workload &w = get(id);
    if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
    libdeflate_compressor *c = libdeflate_alloc_compressor(6);
    bytes stream(libdeflate_deflate_compress_bound(c, w.raw.size()));
    stream.resize(libdeflate_deflate_compress(c, w.raw.data(), w.raw.size(), stream.data(), stream.size()));
    libdeflate_free_compressor(c);
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    bytes out(w.raw.size());
    auto inflate = [&] {
        return libdeflate_deflate_decompress(d, stream.data(), stream.size(), out.data(), out.size(), nullptr) ==
               LIBDEFLATE_SUCCESS;
    };
    std::unique_ptr<uint8_t[]> st(new uint8_t[fdi::mszip_ops.state_size(w.comp_type)]);
    if (!inflate() || out != w.raw) state.SkipWithError("libdeflate output differs");
    else side_by_side(state, w, [&] { return decode_all(w, st.get(), nullptr); }, inflate);
    libdeflate_free_decompressor(d);
}

// --- LZX against wimlib ---------------------------------------------------

void vs_wimlib(benchmark::State &state, int id, size_t chunk) {
    const workload &w = get(id);
    if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
    wimlib_compressor *c = nullptr;
    wimlib_decompressor *d = nullptr;
    if (wimlib_create_compressor(WIMLIB_COMPRESSION_TYPE_LZX, chunk, 0, &c) ||
        wimlib_create_decompressor(WIMLIB_COMPRESSION_TYPE_LZX, chunk, &d))
        return state.SkipWithError("wimlib cannot make an LZX coder");
    // Chunks as a WIM stores them: compressed, or raw when that is no
    // smaller (size == chunk size marks those).
    struct piece {
        bytes data;
        size_t raw_len;
    };
    std::vector<piece> pieces;
    for (size_t at = 0; at < w.raw.size(); at += chunk) {
        size_t n = std::min(chunk, w.raw.size() - at);
        bytes buf(n);
        size_t got = wimlib_compress(w.raw.data() + at, n, buf.data(), n - 1, c);
        if (got) buf.resize(got);
        else memcpy(buf.data(), w.raw.data() + at, n);
        pieces.push_back({buf, n});
    }
    wimlib_free_compressor(c);
    bytes out(w.raw.size());
    auto decompress = [&] {
        uint8_t *o = out.data();
        for (const piece &p : pieces) {
            if (p.data.size() == p.raw_len) memcpy(o, p.data.data(), p.raw_len);
            else if (wimlib_decompress(p.data.data(), p.data.size(), o, p.raw_len, d)) return false;
            o += p.raw_len;
        }
        return true;
    };
    std::unique_ptr<uint8_t[]> st(new uint8_t[fdi::lzx_ops.state_size(w.comp_type)]);
    if (!decompress() || out != w.raw) state.SkipWithError("wimlib output differs");
    else side_by_side(state, w, [&] { return decode_all(w, st.get(), nullptr); }, decompress);
    size_t wim_packed = 0;
    for (const piece &p : pieces) wim_packed += p.data.size();
    state.counters["wimlib_ratio%"] = 100.0 * (double)wim_packed / (double)w.raw.size();
    wimlib_free_decompressor(d);
}

// --- Quantum against libmspack ---------------------------------------------

void vs_libmspack(benchmark::State &state, int id) {
    const workload &w = get(id);
    if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
    mspack_memory m(w.cabinet);
    bytes check;
    if (!m.extract_all(&check) || check != w.raw) return state.SkipWithError("libmspack output differs");
    std::unique_ptr<uint8_t[]> st(new uint8_t[ops_for(w.comp_type).state_size(w.comp_type)]);
    side_by_side(state, w, [&] { return decode_all(w, st.get(), nullptr); }, [&] { return m.extract_all(nullptr); });
}

using benchb::fdi_mem;

// The cabinet layer's checksum as a plain loop: XOR of little-endian words,
// the tail folded in.
uint32_t plain_checksum(const uint8_t *p, size_t n) {
    uint32_t sum = 0;
    size_t words = n / 4;
    for (size_t i = 0; i < words; i++) {
        uint32_t v;
        memcpy(&v, p + 4 * i, 4);
        sum ^= v;
    }
    uint32_t tail = 0;
    for (size_t i = words * 4; i < n; i++) tail = tail << 8 | p[i];
    return sum ^ tail;
}

void stored_vs_memcpy(benchmark::State &state, int id) {
    const workload &w = get(id);
    if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
    if (!fdi_mem::run(w.cabinet)) return state.SkipWithError("FDICopy failed");
    bytes out(fdi::max_block_out);
    uint32_t sums = 0;
    side_by_side(
        state, w, [&] { return fdi_mem::run(w.cabinet); },
        [&] {
            for (const block &b : w.blocks) {
                memcpy(out.data(), b.in.get(), b.in_len);
                sums ^= plain_checksum(out.data(), b.in_len);
            }
            benchmark::DoNotOptimize(sums);
            return true;
        });
}

void fdicopy(benchmark::State &state, int id) {
    const workload &w = get(id);
    if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
    fdi_mem::heap_peak = 0;
    if (!fdi_mem::run(w.cabinet)) return state.SkipWithError("FDICopy failed");
    for (auto _ : state) fdi_mem::run(w.cabinet);
    benchb::report(state, w.raw.size(), w.packed);
    state.counters["heap_KiB"] = (double)fdi_mem::heap_peak / 1024.0;
}

#define MS BENCHMARK_CAPTURE
MS(vs_libdeflate, mszip_gcab, gcab_mszip)->Unit(benchmark::kMillisecond);
MS(vs_libdeflate, mszip_pack, pack_mszip)->Unit(benchmark::kMillisecond);
MS(vs_wimlib, lzx15_32k, pack_lzx15, 32768)->Unit(benchmark::kMillisecond);
MS(vs_wimlib, lzx21_2m, pack_lzx21, 2u << 20)->Unit(benchmark::kMillisecond);
MS(vs_libmspack, quantum_16m, quantum16)->Unit(benchmark::kMillisecond);
MS(stored_vs_memcpy, stored, pack_none)->Unit(benchmark::kMillisecond);
MS(fdicopy, mszip_gcab, gcab_mszip)->Unit(benchmark::kMillisecond);
MS(fdicopy, mszip_pack, pack_mszip)->Unit(benchmark::kMillisecond);
MS(fdicopy, lzx15, pack_lzx15)->Unit(benchmark::kMillisecond);
MS(fdicopy, lzx21, pack_lzx21)->Unit(benchmark::kMillisecond);
MS(fdicopy, quantum_16m, quantum16)->Unit(benchmark::kMillisecond);
MS(fdicopy, stored, pack_none)->Unit(benchmark::kMillisecond);
#undef MS

} // namespace
