// decoder_fuzz.cpp - the folder methods driven through decoder_ops directly.
//
// The cabinet layer hides most decoder paths behind block checksums, so
// these targets feed a method a sequence of blocks as the cabinet layer
// would: reset() at the start of a folder and after a failed block (a
// folder is restarted from its beginning then), decode() once per block.
//
// What is checked, beyond the sanitizers:
//  - Each payload sits in its own malloc'd buffer of exactly in_len +
//    input_slack bytes, the slack zero, so AddressSanitizer reports any read
//    past the slack; the slack and payload must be unchanged afterwards.
//  - The state block is exactly state_size() bytes, so any write outside it
//    is reported too.
//  - decode() returns decode_ok or decode_bad_data; on success the output
//    lies inside the state (or, for stored blocks, the payload) and all
//    out_len bytes are read.
//  - reset() must leave no trace of what the state held before: every input
//    runs twice, over states first filled with different junk, and must give
//    the same results and the same bytes.
//  - Stored output equals its payload. MSZIP output equals what zlib makes
//    of the same deflate stream with the same history, and a block that
//    zlib decodes to exactly out_len bytes must not be refused. LZX and
//    Quantum output equals libmspack's wherever libmspack accepts the
//    blocks we accepted (laid out as compressors write them).
#include "fuzz_targets.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "decoder.h"
#include "mspack_oracle.h"

using namespace fdi;

namespace {

// The largest state we accept: see alloc_limit in fdi_fuzz.cpp.
constexpr uint32_t state_limit = 8u << 20;

struct record {
    const uint8_t *payload;
    uint32_t in_len;
    uint32_t out_len;
    bool reset;
};

struct block_result {
    int result;
    uint64_t hash;
};

uint16_t get16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }

std::vector<record> parse_records(const uint8_t *data, size_t size) {
    std::vector<record> recs;
    size_t at = 2;
    while (recs.size() < max_fuzz_blocks && size - at >= 4) {
        uint32_t in_len = get16(data + at);
        uint16_t x = get16(data + at + 2);
        at += 4;
        if (in_len > size - at) in_len = (uint32_t)(size - at);
        if (in_len > max_block_in) in_len = max_block_in;
        recs.push_back(record{data + at, in_len, (uint32_t)(x & 0x7fff) + 1, (x & record_reset) != 0});
        at += in_len;
    }
    return recs;
}

// Inflates one MSZIP block with zlib: the payload after "CK" as a raw
// deflate stream, primed with the folder's last 32 KiB. True when it ends
// within the payload having produced exactly out_len bytes.
bool zlib_block(const record &r, const std::vector<uint8_t> &history, std::vector<uint8_t> &out) {
    if (r.in_len < 2 || r.payload[0] != 'C' || r.payload[1] != 'K') return false;
    z_stream z;
    memset(&z, 0, sizeof z);
    if (inflateInit2(&z, -15) != Z_OK) abort();
    if (!history.empty()) {
        size_t keep = history.size() < 32768 ? history.size() : 32768;
        inflateSetDictionary(&z, history.data() + history.size() - keep, (uInt)keep);
    }
    out.assign(r.out_len + 1, 0);
    z.next_in = const_cast<uint8_t *>(r.payload + 2);
    z.avail_in = r.in_len - 2;
    z.next_out = out.data();
    z.avail_out = (uInt)out.size();
    int rc = inflate(&z, Z_FINISH);
    bool ok = rc == Z_STREAM_END && z.total_out == r.out_len;
    inflateEnd(&z);
    out.resize(r.out_len);
    return ok;
}

// True when block `j` of `blocks` decodes to the same bytes without its
// last unit (2 bytes for LZX, 1 for Quantum): the block then carries input
// its frame never needed. We ignore such bytes, being handed whole blocks;
// libmspack reads the folder as one stream and takes them for the start of
// the next frame, so the two outputs part there without either being wrong.
bool has_unneeded_tail(const decoder_ops *ops, uint16_t type, uint32_t size, const std::vector<oracle_block> &blocks,
                       size_t j, const blob &ours) {
    uint32_t unit = (type & comp_mask) == comp_lzx ? 2 : 1;
    if (blocks[j].in_len < unit) return false;
    std::vector<uint8_t> state(size);
    ops->reset(state.data(), type);
    size_t at = 0;
    for (size_t i = 0; i <= j; i++) {
        uint32_t n = blocks[i].in_len - (i == j ? unit : 0);
        std::vector<uint8_t> in(blocks[i].data, blocks[i].data + n);
        in.resize(n + input_slack, 0);
        const uint8_t *out = nullptr;
        if (ops->decode(state.data(), in.data(), n, blocks[i].out_len, &out) != decode_ok) return false;
        if (i == j) return memcmp(out, ours.data() + at, blocks[i].out_len) == 0;
        at += blocks[i].out_len;
    }
    return false;
}

void check_against_mspack(const decoder_ops *ops, uint16_t type, uint32_t size,
                          const std::vector<oracle_block> &blocks, const blob &ours) {
    bool full_frames = !blocks.empty();
    for (size_t i = 0; i + 1 < blocks.size(); i++) full_frames &= blocks[i].out_len == 32768;
    if (!full_frames) return;
    blob theirs;
    bool compared = mspack_extract(type, blocks, theirs);
    static const bool verbose = getenv("FDI_FUZZ_VERBOSE") != nullptr;
    if (verbose) fprintf(stderr, "libmspack %s the first %zu blocks\n", compared ? "decodes" : "refuses", blocks.size());
    if (!compared) return;
    size_t diff = 0;
    while (diff < ours.size() && ours[diff] == theirs[diff]) diff++;
    if (diff == ours.size()) return;
    size_t k = diff / 32768;
    for (size_t j = 0; j < k; j++) {
        if (has_unneeded_tail(ops, type, size, blocks, j, ours)) {
            if (verbose) fprintf(stderr, "block %zu has bytes its frame does not need: outputs part at block %zu\n", j, k);
            return;
        }
    }
    if (const char *dump = getenv("FDI_FUZZ_DUMP")) {
        // Both outputs, for a closer look.
        std::string base = dump;
        if (FILE *f = fopen((base + ".ours").c_str(), "wb")) fwrite(ours.data(), 1, ours.size(), f), fclose(f);
        if (FILE *f = fopen((base + ".mspack").c_str(), "wb")) fwrite(theirs.data(), 1, theirs.size(), f), fclose(f);
    }
    FUZZ_CHECK(false, "%zu blocks: output differs from libmspack's at byte %zu of %zu", blocks.size(), diff,
               ours.size());
}

void run_folder(int method, uint16_t type, uint32_t size, const std::vector<record> &recs, uint8_t fill,
                std::vector<block_result> &results) {
    const decoder_ops *ops = method == comp_none    ? &stored_ops
                             : method == comp_mszip ? &mszip_ops
                             : method == comp_lzx   ? &lzx_ops
                                                    : &quantum_ops;
    uint8_t *state = static_cast<uint8_t *>(malloc(size));
    FUZZ_CHECK(state, "out of memory");
    memset(state, fill, size);
    ops->reset(state, type);
    std::vector<uint8_t> history, expect;
    bool broken = false;
    // The leading run of accepted blocks, for libmspack.
    bool oracle = (method == comp_lzx || method == comp_quantum) && fill == 0xa5;
    std::vector<oracle_block> oracle_blocks;
    blob ours;
    for (const record &r : recs) {
        if (&r != &recs[0] && r.reset) oracle = false;
        if (r.reset || broken) {
            ops->reset(state, type);
            history.clear();
            broken = false;
        }
        uint8_t *in = static_cast<uint8_t *>(malloc(r.in_len + input_slack));
        FUZZ_CHECK(in, "out of memory");
        memcpy(in, r.payload, r.in_len);
        memset(in + r.in_len, 0, input_slack);

        const uint8_t *out = nullptr;
        int rc = ops->decode(state, in, r.in_len, r.out_len, &out);
        FUZZ_CHECK(rc == decode_ok || rc == decode_bad_data, "decode returned %d", rc);
        FUZZ_CHECK(memcmp(in, r.payload, r.in_len) == 0, "decode changed its input");
        for (uint32_t i = 0; i < input_slack; i++) FUZZ_CHECK(in[r.in_len + i] == 0, "decode changed the slack");

        uint64_t hash = 0xcbf29ce484222325ull;
        if (rc == decode_ok) {
            FUZZ_CHECK(out, "decode succeeded without output");
            bool in_state = out >= state && out + r.out_len <= state + size;
            bool in_input = out >= in && out + r.out_len <= in + r.in_len;
            FUZZ_CHECK(in_state || in_input, "output outside the state and the input");
            for (uint32_t i = 0; i < r.out_len; i++) hash = (hash ^ out[i]) * 0x100000001b3ull;
        }

        if (method == comp_none) {
            FUZZ_CHECK((rc == decode_ok) == (r.in_len == r.out_len), "stored block of %u bytes for %u: result %d",
                       r.in_len, r.out_len, rc);
            if (rc == decode_ok) FUZZ_CHECK(memcmp(out, r.payload, r.out_len) == 0, "stored output differs");
        } else if (method == comp_mszip && fill == 0xa5) {
            bool zok = zlib_block(r, history, expect);
            if (rc == decode_ok) {
                FUZZ_CHECK(zok, "block accepted that zlib refuses (in %u, out %u)", r.in_len, r.out_len);
                size_t diff = 0;
                while (diff < r.out_len && out[diff] == expect[diff]) diff++;
                FUZZ_CHECK(diff == r.out_len, "output differs from zlib's at byte %zu of %u", diff, r.out_len);
            } else {
                FUZZ_CHECK(!zok, "block refused that zlib decodes (in %u, out %u)", r.in_len, r.out_len);
            }
        }
        if (rc == decode_ok && method == comp_mszip) history.insert(history.end(), out, out + r.out_len);
        if (history.size() > 65536) history.erase(history.begin(), history.end() - 32768);

        if (oracle && rc == decode_ok) {
            oracle_blocks.push_back(oracle_block{r.payload, r.in_len, r.out_len});
            ours.insert(ours.end(), out, out + r.out_len);
        } else {
            oracle = false;
        }

        results.push_back(block_result{rc, hash});
        free(in);
        if (rc != decode_ok) broken = true;
    }
    free(state);

    check_against_mspack(ops, type, size, oracle_blocks, ours);
}

int fuzz_decoder(int method, const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    uint16_t type = (uint16_t)((get16(data) & ~comp_mask) | method);
    const decoder_ops *ops = method == comp_none    ? &stored_ops
                             : method == comp_mszip ? &mszip_ops
                             : method == comp_lzx   ? &lzx_ops
                                                    : &quantum_ops;
    uint32_t size_needed = ops->state_size(type);
    if (size_needed == 0) return 0; // a window the method refuses
    FUZZ_CHECK(size_needed <= state_limit, "state of %u bytes", size_needed);
    std::vector<record> recs = parse_records(data, size);
    if (recs.empty()) return 0;

    std::vector<block_result> a, b;
    run_folder(method, type, size_needed, recs, 0xa5, a);
    run_folder(method, type, size_needed, recs, 0x5a, b);
    static const bool verbose = getenv("FDI_FUZZ_VERBOSE") != nullptr;
    if (verbose) {
        size_t ok = 0;
        for (auto &r : a) ok += r.result == decode_ok;
        fprintf(stderr, "type %#06x, state %u bytes: %zu of %zu blocks decoded\n", type, size_needed, ok, a.size());
    }
    for (size_t i = 0; i < a.size(); i++) {
        FUZZ_CHECK(a[i].result == b[i].result && a[i].hash == b[i].hash,
                   "block %zu: result %d/%d, output %s, depending on the state's contents before reset()", i,
                   a[i].result, b[i].result, a[i].hash == b[i].hash ? "same" : "different");
    }
    return 0;
}

} // namespace

int fuzz_stored(const uint8_t *data, size_t size) { return fuzz_decoder(comp_none, data, size); }
int fuzz_mszip(const uint8_t *data, size_t size) { return fuzz_decoder(comp_mszip, data, size); }
int fuzz_lzx(const uint8_t *data, size_t size) { return fuzz_decoder(comp_lzx, data, size); }
int fuzz_quantum(const uint8_t *data, size_t size) { return fuzz_decoder(comp_quantum, data, size); }

const std::vector<fuzz_target> &fuzz_targets() {
    static const std::vector<fuzz_target> targets = {
        {"cab", fuzz_cabinet, -1, seeds_cabinets},
        {"stored", fuzz_stored, comp_none, seeds_folders},
        {"mszip", fuzz_mszip, comp_mszip, seeds_folders},
        {"lzx", fuzz_lzx, comp_lzx, seeds_folders},
        {"quantum", fuzz_quantum, comp_quantum, seeds_folders},
        {"lzx_compress", fuzz_lzx_compress, -1, seeds_compress},
        {"mszip_compress", fuzz_mszip_compress, -1, seeds_compress},
        {"names", fuzz_names, -1, seeds_names},
        {"pe", fuzz_pe, -1, seeds_pe},
#ifndef FDI_FUZZ_NO_EXTRACT
        {"extract", fuzz_extract, -1, seeds_shapes},
#endif
    };
    return targets;
}

const fuzz_target *find_target(const std::string &name) {
    for (const fuzz_target &t : fuzz_targets())
        if (name == t.name) return &t;
    return nullptr;
}
