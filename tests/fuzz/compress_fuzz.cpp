// compress_fuzz.cpp - our compressors on arbitrary files: whatever goes in
// must come out of our decoders, and of libmspack's, byte for byte.
//
// Input layout (compress_header bytes, then the data to compress):
//   byte 0  LZX: bit 0 best level (else fast), bit 1 E8 translation,
//           bits 2-4 window 15 + n % 7, bit 5 the E8 size from bytes 4-7
//           (else the default); MSZIP has no options and ignores it
//   byte 1  bits 0-6: the data is fed in pieces of that many times 331
//           bytes (0: at once); bit 7: a folder ends part way through
//   2-3     where that folder ends: this (little-endian) times 7, modulo
//           the data size plus one
//   4-7     the E8 translation size (0x7fffffff masked, 0 taken as 1)
//
// Each folder's blocks are checked as the cabinet reader would take them
// (every block a full frame but the last, no payload larger than a reader
// accepts), decoded with decoder_ops over a state of exactly state_size()
// bytes and inputs with exactly input_slack bytes after them, and handed to
// libmspack in a cabinet; both must give the folder's bytes back.
#include "fuzz_targets.h"

#include <string.h>

#include <memory>
#include <vector>

#include "decoder.h"
#include "lzx_compress.h"
#include "mspack_oracle.h"
#include "mszip_compress.h"

namespace {

struct out_block {
    blob payload;
    uint32_t uncomp;
};

struct folder_out {
    const uint8_t *data; // the folder's input
    size_t size;
    std::vector<out_block> blocks;
};

uint32_t get32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

void check_folder(const char *method, uint16_t comp_type, const folder_out &f) {
    // A folder that was fed nothing makes no blocks; otherwise every block
    // but the last unpacks to a whole frame.
    uint64_t total = 0;
    for (size_t i = 0; i < f.blocks.size(); i++) {
        const out_block &b = f.blocks[i];
        bool last = i + 1 == f.blocks.size();
        FUZZ_CHECK(last ? b.uncomp >= 1 && b.uncomp <= fdi::max_block_out : b.uncomp == fdi::max_block_out,
                   "%s block %zu of %zu unpacks to %u bytes", method, i, f.blocks.size(), b.uncomp);
        FUZZ_CHECK(b.payload.size() >= 1 && b.payload.size() <= fdi::max_block_in,
                   "%s block %zu: payload of %zu bytes", method, i, b.payload.size());
        total += b.uncomp;
    }
    FUZZ_CHECK(total == f.size, "%s folder of %zu bytes came out as blocks of %llu", method, f.size,
               (unsigned long long)total);
    if (f.blocks.empty()) return;

    // Our decoder, block by block, as the cabinet layer drives it.
    const fdi::decoder_ops *ops = (comp_type & fdi::comp_mask) == fdi::comp_lzx ? &fdi::lzx_ops : &fdi::mszip_ops;
    uint32_t state_size = ops->state_size(comp_type);
    FUZZ_CHECK(state_size != 0, "%s: the decoder refuses type %#06x", method, comp_type);
    uint8_t *state = static_cast<uint8_t *>(malloc(state_size));
    FUZZ_CHECK(state, "out of memory");
    memset(state, 0xa5, state_size);
    ops->reset(state, comp_type);
    size_t at = 0;
    for (size_t i = 0; i < f.blocks.size(); i++) {
        const out_block &b = f.blocks[i];
        uint32_t n = (uint32_t)b.payload.size();
        uint8_t *in = static_cast<uint8_t *>(malloc(n + fdi::input_slack));
        FUZZ_CHECK(in, "out of memory");
        memcpy(in, b.payload.data(), n);
        memset(in + n, 0, fdi::input_slack);
        const uint8_t *out = nullptr;
        int rc = ops->decode(state, in, n, b.uncomp, &out);
        FUZZ_CHECK(rc == fdi::decode_ok, "%s block %zu of %zu (%u bytes for %u): our decoder says %d", method, i,
                   f.blocks.size(), n, b.uncomp, rc);
        size_t diff = 0;
        while (diff < b.uncomp && out[diff] == f.data[at + diff]) diff++;
        FUZZ_CHECK(diff == b.uncomp, "%s block %zu: our decoder's output differs at byte %zu of %u", method, i, diff,
                   b.uncomp);
        free(in);
        at += b.uncomp;
    }
    free(state);

    // libmspack, in a cabinet of one folder and one file.
#if !defined(FDI_FUZZ_NO_MSPACK)
    std::vector<oracle_block> blocks;
    for (const out_block &b : f.blocks) blocks.push_back(oracle_block{b.payload.data(), (uint32_t)b.payload.size(), b.uncomp});
    blob theirs;
    FUZZ_CHECK(mspack_extract(comp_type, blocks, theirs), "%s: libmspack cannot extract a folder of %zu blocks", method,
               f.blocks.size());
    size_t diff = 0;
    while (diff < f.size && theirs[diff] == f.data[diff]) diff++;
    FUZZ_CHECK(diff == f.size, "%s: libmspack's output differs at byte %zu of %zu", method, diff, f.size);
#endif
}

// Feeds the data after the header to `feed` in the pieces the header asks
// for, ending a folder where it asks, and returns each folder's input.
template <typename Feed, typename Finish>
std::vector<folder_out> feed_all(const uint8_t *data, size_t size, Feed feed, Finish finish) {
    const uint8_t *body = data + compress_header;
    size_t n = size - compress_header;
    size_t piece = (data[1] & 0x7f) ? (size_t)(data[1] & 0x7f) * 331 : n;
    size_t cut = (data[1] & 0x80) ? ((size_t)(data[2] | data[3] << 8) * 7) % (n + 1) : n;
    std::vector<folder_out> folders;
    for (int second = 0; second < 2; second++) {
        size_t from = second ? cut : 0, to = second ? n : cut;
        if (second && cut == n) break;
        folders.push_back(folder_out{body + from, to - from, {}});
        for (size_t at = from; at < to;) {
            size_t k = to - at < piece ? to - at : piece;
            feed(body + at, k);
            at += k;
        }
        finish();
    }
    return folders;
}

} // namespace

int fuzz_lzx_compress(const uint8_t *data, size_t size) {
    if (size < compress_header) return 0;
    pcomp::lzx_options opt;
    opt.level = (data[0] & 1) ? pcomp::lzx_level::best : pcomp::lzx_level::fast;
    opt.e8 = (data[0] & 2) != 0;
    opt.window_bits = 15 + ((data[0] >> 2) & 7) % 7;
    if (data[0] & 0x20) {
        opt.e8_size = get32(data + 4) & 0x7fffffff;
        if (opt.e8_size == 0) opt.e8_size = 1;
    }
    // One compressor per set of options is kept from input to input, as
    // pellor-pack keeps one for all its folders: making one (tables of a
    // few MiB to clear) costs more than compressing a small input. So a
    // folder also starts where the last input's ended, and must come out
    // exactly as from a new compressor.
    static std::unique_ptr<pcomp::lzx_compressor> c;
    static uint64_t key = ~0ull;
    static std::vector<out_block> *pending;
    uint64_t k = (uint64_t)opt.e8_size << 8 | opt.window_bits << 2 | (opt.e8 ? 2 : 0) | (data[0] & 1);
    if (!c || key != k) {
        c.reset();
        c = pcomp::lzx_compressor::create(opt, [](const uint8_t *p, uint32_t n, uint32_t uncomp) {
            pending->push_back(out_block{blob(p, p + n), uncomp});
        });
        FUZZ_CHECK(c, "no compressor for window %u", opt.window_bits);
        key = k;
    }
    std::vector<out_block> blocks_now;
    pending = &blocks_now;
    uint16_t type = c->comp_type();
    FUZZ_CHECK(type == (fdi::comp_lzx | opt.window_bits << 8), "type word %#06x for window %u", type, opt.window_bits);
    FUZZ_CHECK(c->folder_bytes() == 0, "a finished folder left %llu bytes", (unsigned long long)c->folder_bytes());
    const pcomp::lzx_stats before = c->stats();
    std::vector<std::vector<out_block>> made;
    uint64_t fed = 0;
    std::vector<folder_out> folders = feed_all(
        data, size,
        [&](const uint8_t *p, size_t n) {
            FUZZ_CHECK(c->feed(p, n), "feed of %zu bytes refused", n);
            fed += n;
            FUZZ_CHECK(c->folder_bytes() == fed, "folder_bytes %llu after %llu fed",
                       (unsigned long long)c->folder_bytes(), (unsigned long long)fed);
        },
        [&]() {
            c->finish_folder();
            made.push_back(std::move(blocks_now));
            blocks_now.clear();
            fed = 0;
        });
    pending = nullptr;
    FUZZ_CHECK(blocks_now.empty(), "blocks after the last folder ended");
    uint64_t out_bytes = 0, blocks = 0, with_data = 0;
    for (size_t i = 0; i < folders.size(); i++) {
        folders[i].blocks = std::move(made[i]);
        for (const out_block &b : folders[i].blocks) out_bytes += b.payload.size();
        blocks += folders[i].blocks.size();
        with_data += !folders[i].blocks.empty();
    }
    const pcomp::lzx_stats &st = c->stats();
    FUZZ_CHECK(st.in_bytes - before.in_bytes == size - compress_header && st.out_bytes - before.out_bytes == out_bytes &&
                   st.data_blocks - before.data_blocks == blocks && st.folders - before.folders == with_data,
               "stats grew by: in %llu, out %llu, blocks %llu, folders %llu",
               (unsigned long long)(st.in_bytes - before.in_bytes), (unsigned long long)(st.out_bytes - before.out_bytes),
               (unsigned long long)(st.data_blocks - before.data_blocks),
               (unsigned long long)(st.folders - before.folders));
    for (const folder_out &f : folders) check_folder("LZX", type, f);
    return 0;
}

int fuzz_mszip_compress(const uint8_t *data, size_t size) {
    if (size < compress_header) return 0;
    std::vector<out_block> pending;
    std::unique_ptr<pcomp::folder_coder> c = pcomp::make_mszip_coder([&](const uint8_t *p, uint32_t n, uint32_t uncomp) {
        pending.push_back(out_block{blob(p, p + n), uncomp});
    });
    uint16_t type = c->comp_type();
    FUZZ_CHECK(type == fdi::comp_mszip, "type word %#06x", type);
    std::vector<std::vector<out_block>> made;
    std::vector<folder_out> folders = feed_all(
        data, size, [&](const uint8_t *p, size_t n) { c->feed(p, n); },
        [&]() {
            c->finish_folder();
            made.push_back(std::move(pending));
            pending.clear();
        });
    for (size_t i = 0; i < folders.size(); i++) {
        folders[i].blocks = std::move(made[i]);
        check_folder("MSZIP", type, folders[i]);
    }
    return 0;
}
