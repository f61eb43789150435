// lzx_compress.cpp - LZX folders for cabinets.
//
// The stream, as our decoder (fdi/lzx.cpp) and cabextract read it:
//  - The folder's uncompressed bytes are cut into 32 KiB frames. Each
//    frame's bits end padded to a 16-bit unit and form one data block, so
//    no match may cross a frame end. LZX blocks (one set of Huffman codes
//    each) are made of whole frames here; only the folder's last frame may
//    be short.
//  - The stream opens with the E8 translation flag and size. Within each of
//    the first 32768 frames, except its last 10 bytes, every E8 byte is a
//    CALL whose next four bytes are skipped; the compressor turns relative
//    operands in range into absolute ones before matching, and the decoder
//    turns them back.
//  - A block is verbatim, aligned (the low three bits of long offsets go
//    through their own small code) or uncompressed; code lengths are sent as
//    deltas from the previous block's, through a pretree.
//
// How it compresses:
//  - Input is kept in a buffer holding the window behind the frames being
//    coded and one frame ahead, so match finders see only final (already
//    translated) bytes and memory is bounded whatever the folder's size.
//  - Fast level: lazy parsing over hash buckets, checking R0-R2 at every
//    step.
//  - Best level: every position of a block goes through the binary-tree
//    match finder once; its matches (the nearest of each length) are cached.
//    Then a few passes each find the cheapest path through the block (a
//    graph whose edges are literals, explicit matches and repeat matches,
//    with R0-R2 carried along the path), priced by the Huffman codes the
//    previous pass's path would produce.
//  - Each block is then sent as verbatim or aligned, whichever is smaller,
//    or uncompressed when that is smaller still (or when a block of
//    several frames would overflow one frame's data block).
//  - A block is one frame, or twice as many frames as the block before (up
//    to 32) when that one packed to under an eighth of a bit a byte, where
//    the codes sent with each block would dominate.
#include "lzx_compress.h"

#include <string.h>

// The path search offers lengths four at a time with SSE2; the sanitizer
// build (FDI_NO_CPU_VARIANTS, as for the decoders' loops) runs the plain
// loop other hosts use, so the tests cover both.
#if defined(__SSE2__) && !defined(FDI_NO_CPU_VARIANTS)
#define PCOMP_SSE2_RELAX 1
#include <emmintrin.h>
#else
#define PCOMP_SSE2_RELAX 0
#endif

#include <algorithm>
#include <vector>

#include "decoder.h"
#include "huffman.h"
#include "lz_matchfinder.h"
#include "lzx_format.h"
#include "lzx_stream.h"

namespace pcomp {
namespace {

using namespace fdi::lzx_format;
using namespace lzx_stream;

// The most a data block may hold: what the decoders take.
constexpr uint32_t max_block_payload = fdi::max_block_in;

// Code length limits: the format's (16 bits; the pretree's lengths are
// 4-bit fields, the aligned code's 3-bit).
constexpr unsigned main_limit = 16, length_limit = 16, aligned_limit = 7;

// Parser items, packed: bits 0-8 the length (1 for a literal), above them
// the literal byte, the repeat index (0-2) or the formatted offset (>= 3).
constexpr unsigned item_shift = 9;
constexpr uint32_t item_len_mask = (1u << item_shift) - 1;
inline uint32_t make_item(unsigned len, uint32_t data) { return data << item_shift | len; }

// R0-R2 in one word, 21 bits each.
constexpr unsigned rq_shift = 21;
constexpr uint64_t rq_mask = (1u << rq_shift) - 1;
inline uint64_t rq_pack(const uint32_t r[3]) {
    return (uint64_t)r[0] | (uint64_t)r[1] << rq_shift | (uint64_t)r[2] << (2 * rq_shift);
}
inline uint32_t rq_get(uint64_t q, unsigned i) { return (uint32_t)(q >> (i * rq_shift) & rq_mask); }
// After a match: an explicit offset goes in front, a repeat swaps with R0.
inline uint64_t rq_after(uint64_t q, uint32_t data) {
    if (data >= num_reps) return (q << rq_shift | (data - 2)) & ((1ull << (3 * rq_shift)) - 1);
    if (data == 0) return q;
    uint64_t r0 = q & rq_mask, ri = q >> (data * rq_shift) & rq_mask;
    return (q & ~(rq_mask | rq_mask << (data * rq_shift))) | ri | r0 << (data * rq_shift);
}

// Costs are in 1/16 bits, so default estimates can be fractional. No item
// costs more than a main and a length codeword and 17 extra bits, so a
// path through the largest block (32 frames) costs under 2^30, even paying
// that for every byte: costs compare as signed 32-bit numbers, as SSE2 can.
constexpr unsigned cost_shift = 4;
constexpr uint32_t infinite_cost = 0x7fffffffu;
static_assert((uint64_t)(32 * frame_size) * ((main_limit + length_limit + 17) << cost_shift) < infinite_cost,
              "path costs stay below the sign bit");

// Lanes past the last length an edge loop offers: the loops below read and
// write (unchanged) up to this many entries beyond it.
constexpr unsigned relax_overrun = 3;

// Offers edges of lengths from..to (from >= min_match) out of a node of
// cost c0: length l costs c0 + mc[l - min_match] and replaces cost[l] and
// item[l] when cheaper. Each length reaches its own node, so lengths are
// independent of each other and go four at a time where SSE2 is there.
inline void relax(uint32_t *cost, uint32_t *item, uint32_t c0, const uint32_t *mc, unsigned from, unsigned to,
                  uint32_t data) {
#if PCOMP_SSE2_RELAX
    const __m128i vc0 = _mm_set1_epi32((int)c0);
    const __m128i vdata = _mm_set1_epi32((int)(data << item_shift));
    const __m128i vend = _mm_set1_epi32((int)(to + 1));
    const __m128i four = _mm_set1_epi32(4);
    __m128i vl = _mm_add_epi32(_mm_set1_epi32((int)from), _mm_setr_epi32(0, 1, 2, 3));
    for (unsigned l = from; l <= to; l += 4) {
        __m128i cc = _mm_add_epi32(vc0, _mm_loadu_si128((const __m128i *)(mc + l - min_match)));
        __m128i old = _mm_loadu_si128((const __m128i *)(cost + l));
        __m128i take = _mm_and_si128(_mm_cmplt_epi32(cc, old), _mm_cmplt_epi32(vl, vend));
        _mm_storeu_si128((__m128i *)(cost + l), _mm_or_si128(_mm_and_si128(take, cc), _mm_andnot_si128(take, old)));
        __m128i oi = _mm_loadu_si128((const __m128i *)(item + l));
        __m128i ni = _mm_or_si128(vdata, vl);
        _mm_storeu_si128((__m128i *)(item + l), _mm_or_si128(_mm_and_si128(take, ni), _mm_andnot_si128(take, oi)));
        vl = _mm_add_epi32(vl, four);
    }
#else
    for (unsigned l = from; l <= to; l++) {
        uint32_t cc = c0 + mc[l - min_match];
        if (cc < cost[l]) {
            cost[l] = cc;
            item[l] = make_item(l, data);
        }
    }
#endif
}

} // namespace

struct lzx_compressor::state {
    lzx_options opt;
    lzx_sink sink;
    lzx_stats st;

    uint32_t window_size = 0;
    unsigned num_slots = 0, num_main = 0;
    // Parsing effort.
    unsigned depth = 0, nice_len = 0, passes = 0;
    // Frames per block: one, doubling up to max_block_frames while the data
    // packs so tightly that the codes sent with each block would dominate.
    static constexpr uint32_t max_block_frames = 32;
    uint32_t block_frames = 1;

    // Input: buf[0] is folder byte `origin`. Bytes before `translated` are
    // final; before `encoded` they have been sent.
    std::vector<uint8_t> buf;
    uint32_t origin = 0, filled = 0, translated = 0, encoded = 0;

    // Stream state.
    bool header_sent = false;
    uint32_t r[num_reps] = {1, 1, 1};
    uint8_t prev_main[max_main_syms] = {0};
    uint8_t prev_length[num_length_syms] = {0};
    bitwriter bw;

    hash_buckets hb;
    bt_matchfinder bt;

    // Block work.
    std::vector<uint32_t> items;
    std::vector<uint32_t> match_count;
    std::vector<lz_match> cache;
    // The path search's nodes: cheapest cost found to each position of the
    // block, the item that reached it, and R0-R2 there.
    std::vector<uint32_t> path_cost, path_item;
    std::vector<uint64_t> queues;

    // Cost model. Rows have room for relax()'s overrun.
    uint32_t lit_cost[num_chars];
    uint32_t match_cost[max_slots][max_match - min_match + 1 + relax_overrun] = {};

    // Symbol statistics and codes of the block being written.
    uint32_t main_freq[max_main_syms], length_freq[num_length_syms], aligned_freq[aligned_syms];
    uint8_t main_lens[max_main_syms], length_lens[num_length_syms], aligned_lens[aligned_syms];
    uint32_t main_codes[max_main_syms], length_codes[num_length_syms], aligned_codes[aligned_syms];

    const uint8_t *at(uint32_t pos) const { return buf.data() + (pos - origin); }
    uint8_t *at(uint32_t pos) { return buf.data() + (pos - origin); }
    static uint32_t frame_end(uint32_t pos) { return (pos / frame_size + 1) * frame_size; }

    void start_folder();
    void slide();
    void translate(uint32_t pos, uint32_t n);
    void encode_ready(bool finishing);
    void encode_block(uint32_t start, uint32_t end, bool last);

    void parse_lazy(uint32_t start, uint32_t end);
    void find_matches(uint32_t start, uint32_t end);
    void optimize(uint32_t start, uint32_t end);
    uint64_t min_cost_path(uint32_t start, uint32_t end, uint64_t q0);
    void default_costs(uint32_t start, uint32_t end);
    void costs_from_lens();
    void tally();
    void make_codes();

    uint64_t write_block(uint32_t start, uint32_t end, const uint32_t r_start[num_reps], bool last);
    uint32_t item_bits(uint32_t it, unsigned type) const;
    bool frames_fit(uint32_t start, uint64_t head_bits, unsigned type) const;
    void put_header_start();
    void end_frame(uint32_t uncomp);
};

// ---------------------------------------------------------------------------
// Input
// ---------------------------------------------------------------------------

void lzx_compressor::state::start_folder() {
    origin = filled = translated = encoded = 0;
    header_sent = false;
    block_frames = 1;
    r[0] = r[1] = r[2] = 1;
    memset(prev_main, 0, sizeof prev_main);
    memset(prev_length, 0, sizeof prev_length);
    if (opt.level == lzx_level::best) bt.reset();
    else hb.reset();
}

// Drops bytes no match can reach any more to make room at the end.
void lzx_compressor::state::slide() {
    uint32_t keep = encoded > window_size ? encoded - window_size : 0;
    memmove(buf.data(), at(keep), filled - keep);
    origin = keep;
}

// Makes the CALL operands of one frame absolute, as the decoder expects.
void lzx_compressor::state::translate(uint32_t pos, uint32_t n) {
    if (opt.e8) e8_translate_frame(at(pos), n, pos, (int32_t)opt.e8_size);
}

// Codes whole blocks while the frame after them is final (the match
// finders look that far ahead); everything when finishing.
void lzx_compressor::state::encode_ready(bool finishing) {
    for (;;) {
        uint32_t avail = translated - encoded;
        if (!finishing && avail < (block_frames + 1) * frame_size) return;
        if (avail == 0) return;
        uint32_t n = std::min(avail, block_frames * frame_size);
        encode_block(encoded, encoded + n, finishing && n == avail);
        encoded += n;
    }
}

// ---------------------------------------------------------------------------
// Parsing
// ---------------------------------------------------------------------------

// Fast level: at each position the longest hash-chain match and the longest
// repeat match; a match is taken unless the next position offers a better
// one. Scores favour short offsets and repeats, which cost fewer bits.
void lzx_compressor::state::parse_lazy(uint32_t start, uint32_t end) {
    items.clear();
    struct choice {
        unsigned len = 0;
        uint32_t data = 0; // repeat index or formatted offset
        unsigned score = 0;
    };
    // Finds the best choice at pos, inserting pos into the chains.
    auto look = [&](uint32_t pos, unsigned max_len, unsigned best, unsigned tries) {
        choice c;
        const uint8_t *cur = at(pos);
        unsigned nice = std::min(nice_len, max_len);
        uint32_t off;
        unsigned len = hb.longest(cur, pos, max_len, nice, tries, best, &off);
        if (len >= 3 && !(len == 3 && off > 8192)) {
            uint32_t f = off + 2;
            c = choice{len, f, len + (f < 4096) + (f < 256)};
        }
        for (unsigned i = 0; i < num_reps; i++) {
            uint32_t o = r[i];
            if (o > pos || load_u16(cur - o) != load_u16(cur)) continue;
            unsigned l = match_extend(cur, cur - o, 2, max_len);
            if (l + 3 - i / 2 > c.score) c = choice{l, i, l + 3 - i / 2};
        }
        return c;
    };
    // Every position's bucket is read or written in turn, so the one this
    // far ahead is fetched meanwhile.
    constexpr uint32_t fetch_ahead = 8;
    uint32_t pos = start;
    bool have = false;
    choice cur;
    while (pos < end) {
        if (translated - pos >= fetch_ahead + 4) hb.prefetch(at(pos + fetch_ahead));
        const uint32_t fend = frame_end(pos) < end ? frame_end(pos) : end;
        const unsigned room = fend - pos;
        if (room < 4) {
            if (translated - pos >= 4) hb.skip(at(pos), pos);
            items.push_back(make_item(1, *at(pos)));
            pos++;
            have = false;
            continue;
        }
        const unsigned max_len = std::min(room, max_match);
        if (!have) cur = look(pos, max_len, 2, depth);
        have = false;
        if (cur.len == 0) {
            items.push_back(make_item(1, *at(pos)));
            pos++;
            continue;
        }
        bool next_inserted = false;
        if (cur.len < nice_len && room > 4) {
            // A shallower search: the next match rarely wins.
            choice next = look(pos + 1, std::min(room - 1, max_match), cur.len, depth / 2 + 1);
            next_inserted = true;
            if (next.score > cur.score) {
                items.push_back(make_item(1, *at(pos)));
                pos++;
                cur = next;
                have = true;
                continue;
            }
        }
        items.push_back(make_item(cur.len, cur.data));
        if (cur.data >= num_reps) {
            r[2] = r[1];
            r[1] = r[0];
            r[0] = cur.data - 2;
        } else {
            std::swap(r[0], r[cur.data]);
        }
        for (uint32_t p = pos + 1 + next_inserted; p < pos + cur.len; p++) {
            if (translated - p >= fetch_ahead + 4) hb.prefetch(at(p + fetch_ahead));
            if (translated - p >= 4) hb.skip(at(p), p);
        }
        pos += cur.len;
    }
}

// Best level: runs the block through the binary trees, caching each
// position's matches (cut at the frame end). After a match of nice length
// the positions it covers are only inserted: the data there is so
// repetitive that their own matches add little.
void lzx_compressor::state::find_matches(uint32_t start, uint32_t end) {
    const uint32_t n = end - start;
    match_count.assign(n, 0);
    // The finder writes straight into the cache, which always has room for
    // one position's worth: lengths 2 and 3 and one per longer length.
    constexpr size_t most_per_position = max_match + 1;
    if (cache.size() < most_per_position) cache.resize(4 * most_per_position);
    size_t used = 0;
    for (uint32_t i = 0; i < n;) {
        const uint32_t pos = start + i;
        const uint32_t ahead = translated - pos;
        if (ahead < 4) {
            i++;
            continue;
        }
        const unsigned max_len = std::min(ahead, max_match);
        const unsigned nice = std::min(nice_len, max_len);
        const uint8_t *cur = at(pos);
        if (ahead >= 5) bt.prefetch(cur + 1);
        if (cache.size() - used < most_per_position) cache.resize(2 * cache.size());
        lz_match *const first = cache.data() + used;
        lz_match *e = bt.find(cur, pos, max_len, nice, depth, first);
        // Lengths rise strictly, so only the last ones can run past the
        // frame: the first that does is cut to it, the rest dropped.
        const uint32_t room = frame_end(pos) - pos;
        if (e > first && e[-1].len > room) {
            lz_match *m = first;
            while (m->len < room) m++;
            m->len = room;
            e = m + 1;
        }
        const unsigned kept = (unsigned)(e - first), longest = kept ? e[-1].len : 0;
        used += kept;
        match_count[i++] = kept;
        if (longest >= nice_len) {
            for (uint32_t stop = i + longest - 1; i < stop; i++) {
                uint32_t p = start + i;
                unsigned ml = std::min(translated - p, max_match);
                if (ml >= 4) bt.skip(at(p), p, ml, std::min(nice_len, ml), depth);
            }
        }
    }
}

// Initial costs, before any code exists: literals cheaper when the block
// uses few distinct bytes, matches dearer than literals, long lengths
// dearer than short ones.
void lzx_compressor::state::default_costs(uint32_t start, uint32_t end) {
    bool seen[num_chars] = {false};
    for (const uint8_t *p = at(start), *e = at(end); p < e; p++) seen[*p] = true;
    unsigned used = 0;
    for (bool b : seen) used += b;
    uint32_t main[max_main_syms], len[num_length_syms];
    for (unsigned s = 0; s < num_chars; s++) main[s] = 140 - (num_chars - used) / 4;
    for (unsigned s = num_chars; s < num_main; s++) main[s] = 170;
    for (unsigned s = 0; s < num_length_syms; s++) len[s] = 103 + s / 4;
    for (unsigned b = 0; b < num_chars; b++) lit_cost[b] = main[b];
    for (unsigned slot = 0; slot < num_slots; slot++) {
        uint32_t extra = (uint32_t)slots.extra[slot] << cost_shift;
        const uint32_t *ms = main + num_chars + slot * 8;
        for (unsigned l = 0; l <= max_match - min_match; l++)
            match_cost[slot][l] = extra + (l < num_primary_lengths ? ms[l] : ms[7] + len[l - num_primary_lengths]);
    }
}

// Costs from the code lengths just built; unused symbols are priced as
// a long code.
void lzx_compressor::state::costs_from_lens() {
    auto cost = [](uint8_t l) { return (uint32_t)(l ? l : 15) << cost_shift; };
    for (unsigned b = 0; b < num_chars; b++) lit_cost[b] = cost(main_lens[b]);
    for (unsigned slot = 0; slot < num_slots; slot++) {
        uint32_t extra = (uint32_t)slots.extra[slot] << cost_shift;
        const uint8_t *ms = main_lens + num_chars + slot * 8;
        for (unsigned l = 0; l < num_primary_lengths; l++) match_cost[slot][l] = extra + cost(ms[l]);
        uint32_t base = extra + cost(ms[7]);
        for (unsigned l = num_primary_lengths; l <= max_match - min_match; l++)
            match_cost[slot][l] = base + cost(length_lens[l - num_primary_lengths]);
    }
}

// The cheapest path through the block under the current costs, found
// forwards: node i is final once every earlier node has offered its edges,
// and its R0-R2 follow from the edge that reached it. Returns R0-R2 at the
// end of the path; the path is read back through path_item[].
uint64_t lzx_compressor::state::min_cost_path(uint32_t start, uint32_t end, uint64_t q0) {
    const uint32_t n = end - start;
    uint32_t *const cost = path_cost.data(), *const item = path_item.data();
    std::fill(cost, cost + n + 1 + relax_overrun, infinite_cost);
    cost[0] = 0;
    queues[0] = q0;
    const lz_match *m = cache.data();
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t pos = start + i;
        const uint8_t *cur = at(pos);
        if (i > 0) {
            uint32_t it = item[i], len = it & item_len_mask;
            queues[i] = len == 1 ? queues[i - 1] : rq_after(queues[i - len], it >> item_shift);
        }
        const uint64_t q = queues[i];
        const uint32_t c0 = cost[i];

        uint32_t c = c0 + lit_cost[*cur];
        if (c < cost[i + 1]) {
            cost[i + 1] = c;
            item[i + 1] = make_item(1, *cur);
        }

        const unsigned count = match_count[i];
        if (count == 0) continue;
        const lz_match *mend = m + count;
        const unsigned max_len = std::min(std::min(frame_end(pos), end) - pos, max_match);
        unsigned next_len = min_match;
        // Repeat offsets first: for each length only the cheapest-looking
        // source counts, R0 before R1 before R2 before explicit offsets.
        for (unsigned ri = 0; ri < num_reps; ri++) {
            uint32_t o = rq_get(q, ri);
            if (o > pos || max_len < 2) continue;
            const uint8_t *src = cur - o;
            if (load_u16(src) != load_u16(cur)) continue;
            unsigned len = match_extend(cur, src, 2, max_len);
            if (len < next_len) continue;
            relax(cost + i, item + i, c0, match_cost[ri], len >= nice_len ? len : next_len, len, ri);
            next_len = len + 1;
        }
        for (; m < mend; m++) {
            if (m->len < next_len) continue;
            uint32_t f = m->offset + 2;
            relax(cost + i, item + i, c0, match_cost[slot_of(f)], next_len, m->len, f);
            next_len = m->len + 1;
        }
    }
    uint32_t it = item[n], len = it & item_len_mask;
    return len == 1 ? queues[n - 1] : rq_after(queues[n - len], it >> item_shift);
}

// Counts the symbols of items[] into the frequency tables.
void lzx_compressor::state::tally() {
    memset(main_freq, 0, sizeof main_freq);
    memset(length_freq, 0, sizeof length_freq);
    memset(aligned_freq, 0, sizeof aligned_freq);
    for (uint32_t it : items) {
        unsigned len = it & item_len_mask;
        uint32_t data = it >> item_shift;
        if (len == 1) {
            main_freq[data]++;
            continue;
        }
        unsigned slot = data < num_reps ? data : slot_of(data);
        unsigned hdr = len - min_match;
        if (hdr >= num_primary_lengths) {
            length_freq[hdr - num_primary_lengths]++;
            hdr = num_primary_lengths;
        }
        main_freq[num_chars + slot * 8 + hdr]++;
        if (slots.extra[slot] >= 3 && data >= num_reps) aligned_freq[data & 7]++;
    }
}

void lzx_compressor::state::make_codes() {
    make_code_lengths(main_freq, num_main, main_limit, main_lens);
    make_code_lengths(length_freq, num_length_syms, length_limit, length_lens);
}

void lzx_compressor::state::optimize(uint32_t start, uint32_t end) {
    const uint32_t n = end - start;
    if (queues.size() < n + 1) {
        path_cost.resize(n + 1 + relax_overrun);
        path_item.resize(n + 1 + relax_overrun);
        queues.resize(n + 1);
    }
    const uint64_t q0 = rq_pack(r);
    uint64_t q = q0;
    default_costs(start, end);
    for (unsigned pass = 0; pass < passes; pass++) {
        q = min_cost_path(start, end, q0);
        items.clear();
        for (uint32_t i = n; i > 0;) {
            uint32_t it = path_item[i];
            items.push_back(it);
            i -= it & item_len_mask;
        }
        std::reverse(items.begin(), items.end());
        if (pass + 1 < passes) {
            tally();
            make_codes();
            costs_from_lens();
        }
    }
    for (unsigned i = 0; i < num_reps; i++) r[i] = rq_get(q, i);
}

// ---------------------------------------------------------------------------
// Output
// ---------------------------------------------------------------------------

void lzx_compressor::state::put_header_start() {
    if (header_sent) return;
    header_sent = true;
    put_e8_header(bw, opt.e8, opt.e8_size);
}

void lzx_compressor::state::end_frame(uint32_t uncomp) {
    bw.align();
    std::vector<uint8_t> &b = bw.bytes();
    sink(b.data(), (uint32_t)b.size(), uncomp);
    st.out_bytes += b.size();
    st.data_blocks++;
    b.clear();
}

// The bits of one item under the codes just built (main_lens, length_lens,
// aligned_lens).
uint32_t lzx_compressor::state::item_bits(uint32_t it, unsigned type) const {
    unsigned len = it & item_len_mask;
    uint32_t data = it >> item_shift;
    if (len == 1) return main_lens[data];
    unsigned slot = data < num_reps ? data : slot_of(data);
    unsigned hdr = len - min_match;
    uint32_t b = main_lens[num_chars + slot * 8 + (hdr < num_primary_lengths ? hdr : num_primary_lengths)];
    if (hdr >= num_primary_lengths) b += length_lens[hdr - num_primary_lengths];
    if (data >= num_reps) {
        unsigned extra = slots.extra[slot];
        b += type == block_aligned && extra >= 3 ? extra - 3 + aligned_lens[data & 7] : extra;
    }
    return b;
}

// Whether every frame of a block of several frames, sent with these codes,
// stays within a data block's limit; the block's own header (head_bits)
// and the stream's go in the first frame.
bool lzx_compressor::state::frames_fit(uint32_t start, uint64_t head_bits, unsigned type) const {
    uint64_t frame_bits = head_bits + (header_sent ? 0 : 33);
    uint32_t pos = start;
    for (uint32_t it : items) {
        frame_bits += item_bits(it, type);
        pos += it & item_len_mask;
        if (pos % frame_size == 0) {
            if ((frame_bits + 15) / 16 * 2 > max_block_payload) return false;
            frame_bits = 0;
        }
    }
    return (frame_bits + 15) / 16 * 2 <= max_block_payload;
}

// Sends items[] (covering [start, end)) as the cheapest of a verbatim, an
// aligned and an uncompressed block, ending data blocks at frame ends.
// Returns the bits sent.
uint64_t lzx_compressor::state::write_block(uint32_t start, uint32_t end, const uint32_t r_start[num_reps], bool last) {
    const uint32_t size = end - start;
    tally();
    make_codes();
    make_code_lengths(aligned_freq, aligned_syms, aligned_limit, aligned_lens);

    // Aligned blocks code the low 3 bits of long offsets at a cost of the
    // aligned code itself (8 x 3 bits) instead of 3 bits each.
    uint64_t verbatim_low = 0, aligned_low = aligned_syms * 3;
    for (unsigned s = 0; s < aligned_syms; s++) {
        verbatim_low += 3ull * aligned_freq[s];
        aligned_low += (uint64_t)aligned_lens[s] * aligned_freq[s];
    }
    const unsigned type = aligned_low < verbatim_low ? block_aligned : block_verbatim;

    // Headers go through copies of the previous lengths: an uncompressed
    // block leaves them as they were.
    uint8_t new_main[max_main_syms], new_length[num_length_syms];
    memcpy(new_main, prev_main, sizeof new_main);
    memcpy(new_length, prev_length, sizeof new_length);
    std::vector<token> header;
    length_tokens(main_lens, new_main, 0, num_chars, header);
    length_tokens(main_lens, new_main, num_chars, num_main, header);
    length_tokens(length_lens, new_length, 0, num_length_syms, header);

    uint64_t head_bits = 3 + 24 + (type == block_aligned ? aligned_syms * 3 : 0);
    for (const token &t : header) head_bits += t.n;
    uint64_t bits = head_bits;
    for (unsigned s = 0; s < num_main; s++) bits += (uint64_t)main_freq[s] * main_lens[s];
    for (unsigned s = 0; s < num_length_syms; s++) bits += (uint64_t)length_freq[s] * length_lens[s];
    for (unsigned slot = 3; slot < num_slots; slot++) {
        uint64_t uses = 0;
        for (unsigned h = 0; h < 8; h++) uses += main_freq[num_chars + slot * 8 + h];
        unsigned extra = slots.extra[slot];
        bits += uses * (type == block_aligned && extra >= 3 ? extra - 3 : extra);
    }
    if (type == block_aligned) bits += aligned_low - aligned_syms * 3;
    // Uncompressed: header, 1-16 bits to the unit boundary, R0-R2, the
    // bytes and a pad byte after an odd count.
    const uint64_t raw_bits = 3 + 24 + 16 + 96 + 8ull * (size + (size & 1));
    const bool fits = bits < raw_bits && (size <= frame_size || frames_fit(start, head_bits, type));

    put_header_start();
    uint32_t pos = start;
    auto frame_done = [&](uint32_t p) { return p % frame_size == 0 || (last && p == end); };
    auto frame_len = [&](uint32_t p) { return p - (p - 1) / frame_size * frame_size; };

    if (!fits) {
        put_block_header(bw, block_uncompressed, size);
        put_uncompressed_tail(bw, r_start[0], r_start[1], r_start[2]);
        while (pos < end) {
            uint32_t stop = std::min(frame_end(pos), end);
            bw.raw(at(pos), stop - pos);
            pos = stop;
            if (pos == end && (size & 1)) bw.bytes().push_back(0);
            if (frame_done(pos)) end_frame(frame_len(pos));
        }
        for (unsigned i = 0; i < num_reps; i++) r[i] = r_start[i];
        return raw_bits;
    }

    memcpy(prev_main, new_main, sizeof prev_main);
    memcpy(prev_length, new_length, sizeof prev_length);
    make_codewords(main_lens, num_main, main_codes);
    make_codewords(length_lens, num_length_syms, length_codes);
    make_codewords(aligned_lens, aligned_syms, aligned_codes);

    put_block_header(bw, type, size);
    if (type == block_aligned)
        for (unsigned s = 0; s < aligned_syms; s++) bw.put(aligned_lens[s], 3);
    for (const token &t : header) bw.put(t.bits, t.n);

    const codes c = {main_lens, main_codes, length_lens, length_codes, aligned_lens, aligned_codes};
    for (uint32_t it : items) {
        unsigned len = it & item_len_mask;
        uint32_t data = it >> item_shift;
        if (len == 1)
            put_literal(bw, c, (uint8_t)data);
        else
            put_match(bw, c, len, data, type == block_aligned);
        pos += len;
        if (frame_done(pos)) end_frame(frame_len(pos));
    }
    return bits;
}

void lzx_compressor::state::encode_block(uint32_t start, uint32_t end, bool last) {
    uint32_t r_start[num_reps] = {r[0], r[1], r[2]};
    if (opt.level == lzx_level::best) {
        find_matches(start, end);
        optimize(start, end);
    } else {
        parse_lazy(start, end);
    }
    const uint64_t bits = write_block(start, end, r_start, last);
    // Under an eighth of a bit a byte, the codes sent with each block are a
    // large share of the output: longer blocks send them less often. (On
    // ordinary data, a bound of half a bit let a few long blocks cost
    // more than they saved.)
    block_frames = bits * 64 < 8ull * (end - start) ? std::min(2 * block_frames, max_block_frames) : 1;
}

// ---------------------------------------------------------------------------
// Interface
// ---------------------------------------------------------------------------

std::unique_ptr<lzx_compressor> lzx_compressor::create(const lzx_options &opt, lzx_sink sink) {
    if (opt.window_bits < min_window_bits || opt.window_bits > max_window_bits) return nullptr;
    if (opt.e8 && (opt.e8_size == 0 || opt.e8_size > 0x7fffffffu)) return nullptr;
    if (!sink) return nullptr;
    state *s = new state;
    s->opt = opt;
    s->sink = std::move(sink);
    s->window_size = 1u << opt.window_bits;
    s->num_slots = window_slots[opt.window_bits - min_window_bits];
    s->num_main = num_chars + s->num_slots * 8;
    // Effort, measured on the benchmark corpus: a search depth of 24 and
    // nice length of 48 with two passes is the cheapest setting that still
    // packs tighter than wimlib's level 100 there; longer searches and a
    // third pass gain about 1% more at half the speed. Blocks of one frame
    // on ordinary data: 64 KiB gained under 0.2% there and 128 KiB lost.
    if (opt.level == lzx_level::best) {
        s->depth = 24;
        s->nice_len = 48;
        s->passes = 2;
        s->bt.init(opt.window_bits);
    } else {
        // Four candidates, a whole bucket: on a third of the corpus, eight
        // packed 1.5% tighter at about two thirds of the speed.
        s->depth = hash_buckets::ways;
        s->nice_len = 24;
        s->passes = 1;
        s->hb.init(opt.window_bits);
    }
    static_assert(state::max_block_frames == 32, "lzx_input_buffer_bytes() holds the longest block");
    s->buf.resize(lzx_input_buffer_bytes(opt.window_bits));
    s->start_folder();
    return std::unique_ptr<lzx_compressor>(new lzx_compressor(s));
}

lzx_compressor::lzx_compressor(state *s) : s_(s) {}
lzx_compressor::~lzx_compressor() = default;

uint16_t lzx_compressor::comp_type() const {
    return cabfmt::comp_type_with_window(cabfmt::comp_lzx, s_->opt.window_bits);
}

bool lzx_compressor::feed(const uint8_t *data, size_t n) {
    state &s = *s_;
    if (n > lzx_max_folder_bytes - s.filled) return false;
    while (n) {
        if (s.filled - s.origin == s.buf.size()) s.slide();
        size_t k = std::min(n, s.buf.size() - (s.filled - s.origin));
        memcpy(s.at(s.filled), data, k);
        s.filled += (uint32_t)k;
        s.st.in_bytes += k;
        data += k;
        n -= k;
        while (s.filled - s.translated >= frame_size) {
            s.translate(s.translated, frame_size);
            s.translated += frame_size;
        }
        s.encode_ready(false);
    }
    return true;
}

void lzx_compressor::finish_folder() {
    state &s = *s_;
    if (s.filled == 0) return;
    if (s.filled > s.translated) {
        s.translate(s.translated, s.filled - s.translated);
        s.translated = s.filled;
    }
    s.encode_ready(true);
    s.st.folders++;
    s.start_folder();
}

uint64_t lzx_compressor::folder_bytes() const { return s_->filled; }

const lzx_stats &lzx_compressor::stats() const { return s_->st; }

} // namespace pcomp
