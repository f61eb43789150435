// lzxwriter.cpp - see lzxwriter.h.
#include "lzxwriter.h"

#include <string.h>

#include <algorithm>
#include <stdexcept>

#include "huffman.h"
#include "lzx_format.h"
#include "lzx_stream.h"

namespace lzxw {

namespace {

namespace ls = pcomp::lzx_stream;

using fdi::lzx_format::frame_size;
using fdi::lzx_format::num_chars;
using fdi::lzx_format::num_length_syms;
using fdi::lzx_format::window_slots;
// advance() refuses any frame whose coded bytes would pass this limit.
constexpr unsigned max_payload = fdi::max_block_in;

// Canonical codewords, by length, then by symbol.
std::vector<uint32_t> canonical_codes(const std::vector<uint8_t> &lens) {
    std::vector<uint32_t> codes(lens.size());
    pcomp::make_codewords(lens.data(), (unsigned)lens.size(), codes.data());
    return codes;
}

} // namespace

// Lengths come from pcomp::make_code_lengths with no length above limit. There is one entry per
// frequency.
std::vector<uint8_t> code_lengths(const std::vector<uint32_t> &freq, unsigned limit) {
    std::vector<uint8_t> lens(freq.size(), 0);
    pcomp::make_code_lengths(freq.data(), (unsigned)freq.size(), limit, lens.data());
    return lens;
}

// Offsets are stored as offset + 2, since the lowest values of the formatted offset are left for
// the repeats. Offset 1 becomes 3. The footer is the formatted offset minus the slot's base.
slot_code slot_for(uint32_t offset) {
    const auto &t = fdi::lzx_format::slots;
    unsigned s = ls::slot_of(offset + 2);
    return {s, t.extra[s], offset + 2 - t.base[s]};
}

// Only window sizes 15 to 21 are accepted. The previous-length tables start at zero and are what
// lengths() codes each new tree against.
stream::stream(unsigned window_bits) : window_bits_(window_bits) {
    if (window_bits < 15 || window_bits > 21) throw std::invalid_argument("window bits");
    prev_main_.assign(num_main(), 0);
    prev_length_.assign(num_length_syms, 0);
}

// Each position slot has eight main symbols, one for each length header 0 to 7, after the
// num_chars literals.
unsigned stream::num_main() const { return num_chars + window_slots[window_bits_ - 15] * 8; }

void stream::bits(uint32_t v, unsigned n) { bw_.put(v, n); }

void stream::align() { bw_.align(); }

// These byte writers, like raw() and le32(), throw unless the bit writer sits on a byte boundary.
void stream::byte(uint8_t b) {
    if (!aligned()) throw std::logic_error("raw byte inside the bit stream");
    bw_.raw(&b, 1);
}

void stream::raw(const uint8_t *p, size_t n) {
    if (!aligned()) throw std::logic_error("raw bytes inside the bit stream");
    bw_.raw(p, n);
}

void stream::le32(uint32_t v) {
    if (!aligned()) throw std::logic_error("raw bytes inside the bit stream");
    bw_.le32(v);
}

void stream::e8_header(bool on, uint32_t size) { ls::put_e8_header(bw_, on, size); }

void stream::block_header(kind k, uint32_t size) { ls::put_block_header(bw_, k, size); }

// Codes lens[first, last) as pretree tokens against prev and writes their bits.
void stream::lengths(std::vector<uint8_t> &prev, const std::vector<uint8_t> &lens, unsigned first, unsigned last) {
    std::vector<ls::token> tokens;
    ls::length_tokens(lens.data(), prev.data(), first, last, tokens);
    for (const ls::token &t : tokens) bits(t.bits, t.n);
}

// Writes 20 pretree lengths of 4 bits each, then a caller-chosen symbol sequence. Symbols 17, 18
// and 19 carry their second value in 4, 5 or 1 extra bits.
void stream::pretree_raw(const std::vector<uint8_t> &pre_lens, const std::vector<std::pair<unsigned, unsigned>> &seq) {
    for (unsigned i = 0; i < 20; i++) bits(pre_lens[i], 4);
    std::vector<uint32_t> codes = canonical_codes(pre_lens);
    for (size_t i = 0; i < seq.size(); i++) {
        unsigned s = seq[i].first;
        bits(codes[s], pre_lens[s]);
        if (s == 17) bits(seq[i].second, 4);
        if (s == 18) bits(seq[i].second, 5);
        if (s == 19) bits(seq[i].second, 1);
    }
}

void stream::main_lengths(const std::vector<uint8_t> &lens) {
    // The main tree goes out in two runs: first the literals, then the match symbols.
    lengths(prev_main_, lens, 0, num_chars);
    lengths(prev_main_, lens, num_chars, num_main());
}

void stream::length_lengths(const std::vector<uint8_t> &lens) { lengths(prev_length_, lens, 0, num_length_syms); }

// The aligned tree is eight lengths of 3 bits each.
void stream::aligned_lengths(const std::vector<uint8_t> &lens) {
    for (unsigned i = 0; i < 8; i++) bits(lens[i], 3);
}

void stream::uncompressed_tail(uint32_t r0, uint32_t r1, uint32_t r2) { ls::put_uncompressed_tail(bw_, r0, r1, r2); }

// Finds codes by comparing whole length vectors. The cache holds up to 8 entries and evicts the
// oldest first.
void stream::sym(const std::vector<uint8_t> &lens, unsigned s) {
    // Streams alternate between a few codes; keep the codes of each.
    for (auto &c : code_cache_)
        if (c.first == lens) return bits(c.second[s], lens[s]);
    if (code_cache_.size() == 8) code_cache_.erase(code_cache_.begin());
    code_cache_.push_back({lens, canonical_codes(lens)});
    bits(code_cache_.back().second[s], lens[s]);
}

// Pads to a byte boundary, turns the bytes so far into one cabinet block with uncomp output bytes,
// and empties the writer for the next block.
void stream::end_block(uint16_t uncomp) {
    align();
    cabw::block b;
    b.data = bw_.bytes();
    b.uncomp = uncomp;
    blocks_.push_back(std::move(b));
    bw_.bytes().clear();
}

// comp_type carries the LZX method together with the window bits the stream was made with.
cabw::folder stream::folder() const {
    cabw::folder f;
    f.comp_type = cabfmt::comp_type_with_window(cabfmt::comp_lzx, window_bits_);
    f.blocks = blocks_;
    return f;
}

namespace {

struct item {
    uint32_t len;    // 1 for a literal
    uint32_t value;  // literal byte or match offset
    unsigned slot;   // 0-2 repeats, else explicit slot
};

class encoder {
public:
    // There are 65536 hash heads, one per value hash3 can return, and one chain link per input
    // byte.
    encoder(const bytes &data, const options &o, stats &st) : in_(data), o_(o), st_(st), out_(o.window_bits) {
        if (o.kinds.empty() || o.block_sizes.empty()) throw std::invalid_argument("block plan");
        if (o.max_match < 2 || o.max_match > 257) throw std::invalid_argument("max match");
        window_ = 1u << o.window_bits;
        num_main_ = out_.num_main();
        head_.assign(1u << 16, -1);
        prev_.assign(in_.size(), -1);
    }

    // E8 translation runs over the whole input before any block is coded. kinds and block_sizes
    // are indexed modulo their own lengths, so they cycle independently. Kinds {verbatim, aligned}
    // with sizes {1000} alternate 1000-byte blocks. With empty input, no block is closed and the
    // folder has no blocks.
    cabw::folder run() {
        translate_e8();
        out_.e8_header(o_.e8, o_.e8_size);
        size_t plan = 0;
        while (pos_ < in_.size()) {
            kind k = o_.kinds[plan % o_.kinds.size()];
            uint32_t size = o_.block_sizes[plan % o_.block_sizes.size()];
            plan++;
            if (size == 0 || size > 0xffffff) throw std::invalid_argument("block size");
            // The last block is cut to the input left.
            if (size > in_.size() - pos_) size = (uint32_t)(in_.size() - pos_);
            st_.blocks[k]++;
            // Counts a block that starts in one 32 KiB frame and ends past that frame's end.
            if ((pos_ % frame_size) + size > frame_size) st_.blocks_spanning_frames++;
            if (k == uncompressed)
                write_uncompressed(size);
            else
                write_compressed(k, size);
        }
        return out_.folder();
    }

private:
    const bytes &in_;
    bytes data_; // after E8 translation
    const options &o_;
    stats &st_;
    stream out_;
    uint32_t window_ = 0;
    unsigned num_main_ = 0;
    size_t pos_ = 0;         // next input byte to code
    uint32_t frame_out_ = 0; // bytes of the current frame coded so far
    uint32_t r_[3] = {1, 1, 1};
    std::vector<int32_t> head_, prev_;
    size_t hashed_ = 0;

    // Works on a copy. Each frame is translated on its own, with its start position as the offset.
    void translate_e8() {
        data_ = in_;
        if (!o_.e8) return;
        for (size_t start = 0; start < data_.size(); start += frame_size) {
            uint32_t n = (uint32_t)std::min<size_t>(frame_size, data_.size() - start);
            st_.e8_translated += fdi::lzx_format::e8_translate_frame(&data_[start], n, (uint32_t)start,
                                                                     (int32_t)o_.e8_size);
        }
    }

    // Output of n more bytes has been coded: close the frame at 32 KiB and
    // at the end of the folder.
    void advance(uint32_t n) {
        pos_ += n;
        frame_out_ += n;
        // A frame closes after frame_size output bytes or at the end of the input. Each closed
        // frame becomes exactly one cabinet block.
        if (frame_out_ == frame_size || pos_ == in_.size()) {
            if (out_.current().size() + 2 > max_payload) throw std::runtime_error("frame payload too large");
            out_.end_block((uint16_t)frame_out_);
            st_.frames++;
            frame_out_ = 0;
        }
    }

    // Raw bytes are fed at most up to the frame end at a time, so advance() can cut cabinet blocks
    // in the middle of an uncompressed block.
    void write_uncompressed(uint32_t size) {
        out_.block_header(uncompressed, size);
        out_.uncompressed_tail(r_[0], r_[1], r_[2]);
        uint32_t left = size;
        while (left) {
            uint32_t n = std::min(left, frame_size - frame_out_);
            out_.raw(&data_[pos_], n);
            left -= n;
            bool frame_ends = frame_out_ + n == frame_size && pos_ + n < in_.size();
            if (left && frame_ends) st_.frames_ending_inside_blocks++;
            advance(n);
        }
        // The copied bytes go into the hash chains so later matches can point into them.
        hash_up_to(pos_);
        // An odd size needs one pad byte. It goes in the open frame if there is one. At a frame
        // boundary with input left, it goes either at the start of the next frame or after the
        // closed block's data, with that block's uncomp unchanged. At the end of the input, no pad
        // byte is added.
        if (size & 1) {
            if (frame_out_ != 0) {
                out_.byte(0);
            } else if (pos_ < in_.size()) {
                st_.odd_pads_at_frame_end++;
                if (o_.pad_in_next)
                    out_.byte(0);
                else
                    out_.blocks().back().data.push_back(0);
            }
        }
    }

    // --- matching ---------------------------------------------------------

    uint32_t hash3(size_t p) const {
        // The caller must leave three bytes from p.
        return ((uint32_t)data_[p] << 16 | (uint32_t)data_[p + 1] << 8 | data_[p + 2]) * 2654435761u >> 16;
    }

    // Positions with fewer than three bytes left are skipped but still counted. prev_ links each
    // position to the last earlier one with the same hash.
    void hash_up_to(size_t end) {
        for (; hashed_ < end; hashed_++) {
            if (hashed_ + 3 > data_.size()) continue;
            uint32_t h = hash3(hashed_);
            prev_[hashed_] = head_[h];
            head_[h] = (int32_t)hashed_;
        }
    }

    unsigned match_len(size_t p, uint32_t dist, unsigned limit) const {
        unsigned l = 0;
        while (l < limit && data_[p + l] == data_[p + l - dist]) l++;
        return l;
    }

    // Greedy parse of [pos_, pos_ + size) with matches kept inside their
    // frame; updates the repeated offsets as a decoder would.
    std::vector<item> parse(uint32_t size) {
        std::vector<item> items;
        size_t p = pos_, end = pos_ + size;
        const uint32_t max_dist = window_ - 3;
        while (p < end) {
            // For p = 40000, frame_end is 65536. limit stops matches at the block end, the frame
            // end or max_match, whichever comes first.
            size_t frame_end = (p / frame_size + 1) * frame_size;
            unsigned limit = (unsigned)std::min<size_t>({o_.max_match, end - p, frame_end - p});
            hash_up_to(p);
            unsigned best_len = 0, best_slot = 0;
            uint32_t best_dist = 0;
            if (limit >= 2 && o_.repeats) {
                for (unsigned i = 0; i < 3; i++) {
                    // A repeat distance greater than p would reach before the data, so it is
                    // skipped. All three repeats start at 1.
                    if (r_[i] > p) continue;
                    unsigned l = match_len(p, r_[i], limit);
                    if (l >= 2 && l > best_len) {
                        best_len = l;
                        best_slot = i;
                        best_dist = r_[i];
                    }
                }
            }
            if (limit >= 3 && p + 3 <= data_.size()) {
                unsigned depth = o_.chain;
                unsigned exp_len = 0;
                uint32_t exp_dist = 0;
                // The chain visits earlier positions, so distances only grow. The walk stops past
                // max_dist, after chain steps, or on a full-length match.
                for (int32_t q = head_[hash3(p)]; q >= 0 && depth--; q = prev_[q]) {
                    uint32_t d = (uint32_t)(p - (size_t)q);
                    if (d > max_dist) break;
                    unsigned l = match_len(p, d, limit);
                    if (l > exp_len) {
                        exp_len = l;
                        exp_dist = d;
                        if (l == limit) break;
                    }
                }
                // A repeat match stays unless the explicit match is at least two longer. With a
                // repeat of 4, an explicit 5 loses and an explicit 6 wins. An explicit distance
                // equal to a repeat is coded as that repeat.
                if (exp_len >= 3 && exp_len > best_len + 1) {
                    best_len = exp_len;
                    best_dist = exp_dist;
                    best_slot = 3;
                    if (o_.repeats)
                        for (unsigned i = 0; i < 3; i++)
                            if (r_[i] == exp_dist) {
                                best_slot = i;
                                break;
                            }
                }
            }
            if (best_len < 2) {
                items.push_back({1, data_[p], 0});
                p++;
                continue;
            }
            item it{best_len, best_dist, 0};
            if (best_slot < 3) {
                it.slot = best_slot;
                uint32_t d = r_[best_slot];
                // Using r1 or r2 swaps it with r0. With r = {5, 9, 12}, slot 2 gives {12, 9, 5}.
                if (best_slot == 1) r_[1] = r_[0];
                if (best_slot == 2) r_[2] = r_[0];
                r_[0] = d;
            } else {
                // A new distance shifts the repeats down. With r = {5, 9, 12}, distance 40 gives
                // {40, 5, 9}.
                it.slot = ls::slot_of(best_dist + 2);
                r_[2] = r_[1];
                r_[1] = r_[0];
                r_[0] = best_dist;
            }
            items.push_back(it);
            p += best_len;
        }
        return items;
    }

    // --- compressed blocks ------------------------------------------------

    void write_compressed(kind k, uint32_t size) {
        // The first pass counts symbols to build the trees, and the second pass writes the items.
        // The main symbol is num_chars + slot*8 + min(len-2, 7). A header of 7 sends len-9 to the
        // length tree, so length 20 gives length symbol 11.
        std::vector<item> items = parse(size);
        const auto &t = fdi::lzx_format::slots;
        std::vector<uint32_t> main_freq(num_main_, 0), len_freq(num_length_syms, 0), al_freq(8, 0);
        for (const item &it : items) {
            if (it.len == 1) {
                main_freq[it.value]++;
                continue;
            }
            unsigned hdr = std::min(it.len - 2, 7u);
            main_freq[num_chars + it.slot * 8 + hdr]++;
            if (hdr == 7) len_freq[it.len - 9]++;
            // Only explicit slots with at least three extra bits use the aligned tree, and only in
            // aligned blocks. Their footer's low three bits are counted.
            if (k == aligned && it.slot >= 3 && t.extra[it.slot] >= 3)
                al_freq[(it.value + 2 - t.base[it.slot]) & 7]++;
        }
        std::vector<uint8_t> mlens = code_lengths(main_freq, 16);
        std::vector<uint8_t> llens = code_lengths(len_freq, 16);
        std::vector<uint8_t> alens = code_lengths(al_freq, 7);
        bool any_aligned = false;
        for (uint32_t f : al_freq) any_aligned |= f != 0;
        // If no aligned symbol was counted, all eight lengths are set to 3.
        if (!any_aligned) alens.assign(8, 3);
        bool empty_lengths = true;
        for (uint8_t l : llens) empty_lengths &= l == 0;
        if (empty_lengths) st_.empty_length_codes++;

        // The trees follow the header in this order: the aligned tree for aligned blocks only,
        // then the main tree, then the length tree.
        out_.block_header(k, size);
        if (k == aligned) out_.aligned_lengths(alens);
        out_.main_lengths(mlens);
        out_.length_lengths(llens);

        std::vector<uint32_t> mcodes = canonical_codes(mlens), lcodes = canonical_codes(llens),
                              acodes = canonical_codes(alens);
        const ls::codes c = {mlens.data(), mcodes.data(), llens.data(), lcodes.data(), alens.data(), acodes.data()};
        uint32_t left = size;
        for (const item &it : items) {
            if (it.len == 1) {
                st_.literals++;
                ls::put_literal(out_.writer(), c, (uint8_t)it.value);
            } else {
                st_.matches++;
                st_.longest = std::max(st_.longest, (unsigned)it.len);
                st_.farthest = std::max(st_.farthest, it.value);
                if (it.slot < 3) st_.repeat_matches[it.slot]++;
                // An explicit match passes its formatted offset and a repeat passes its index.
                ls::put_match(out_.writer(), c, it.len, it.slot < 3 ? it.slot : it.value + 2, k == aligned);
            }
            left -= it.len;
            bool frame_ends = frame_out_ + it.len == frame_size && pos_ + it.len < in_.size();
            if (left && frame_ends) st_.frames_ending_inside_blocks++;
            // advance() may close a frame between two items, cutting this block's bit stream
            // across cabinet blocks.
            advance(it.len);
        }
    }
};

} // namespace

// The caller's stats are optional. A local one is filled when st is null.
cabw::folder folder(const bytes &data, const options &o, stats *st) {
    stats local;
    encoder e(data, o, st ? *st : local);
    return e.run();
}

// Walks each folder's blocks one after another from its first-block offset. Each block is a
// header, the cabinet's data reserve, then the payload. Bounds are checked before each payload is
// copied. Reserves and stored checksums are not kept, so a block written again by cabw::write gets
// a freshly computed checksum.
std::vector<cabw::folder> read_folders(const bytes &cab) {
    using namespace cabfmt;
    layout l;
    if (!read_layout(cab.data(), cab.size(), l)) throw std::runtime_error("not a cabinet");
    std::vector<cabw::folder> out;
    for (unsigned i = 0; i < l.n_folders; i++) {
        const uint8_t *e = folder_entry(cab.data(), cab.size(), l, i);
        if (!e) throw std::runtime_error("cabinet truncated");
        cabw::folder f;
        size_t data_at = load_le32(e + fol_data_at);
        unsigned nblocks = load_le16(e + fol_blocks);
        f.comp_type = load_le16(e + fol_comp_type);
        for (unsigned k = 0; k < nblocks; k++) {
            size_t p = data_at + data_header_size + l.data_reserve;
            if (p > cab.size()) throw std::runtime_error("data block truncated");
            cabw::block b;
            unsigned clen = load_le16(&cab[data_at + dat_payload_size]);
            b.uncomp = load_le16(&cab[data_at + dat_uncomp_size]);
            if (p + clen > cab.size()) throw std::runtime_error("data block truncated");
            b.data.assign(cab.begin() + p, cab.begin() + p + clen);
            f.blocks.push_back(std::move(b));
            data_at = p + clen;
        }
        out.push_back(std::move(f));
    }
    return out;
}

long decode_folder(const fdi::decoder_ops &ops, const cabw::folder &f,
                   const std::function<void(const uint8_t *, size_t)> &sink, int *err) {
    // A zero state size means the decoder does not take this comp_type. That sets err to 6 and
    // returns 0.
    uint32_t size = ops.state_size(f.comp_type);
    if (size == 0) {
        if (err) *err = 6;
        return 0;
    }
    std::vector<uint8_t> state(size);
    ops.reset(state.data(), f.comp_type);
    bytes in;
    for (size_t i = 0; i < f.blocks.size(); i++) {
        const cabw::block &b = f.blocks[i];
        in.assign(b.data.begin(), b.data.end());
        // Each payload is copied into a buffer with input_slack extra zero bytes so the decoder
        // may read past its end.
        in.resize(b.data.size() + fdi::input_slack, 0);
        const uint8_t *out = nullptr;
        // Each block is decoded to b.uncomp bytes, and the result is handed to sink before the
        // next block.
        fdi::decode_result r = ops.decode(state.data(), in.data(), (uint32_t)b.data.size(), b.uncomp, &out);
        if (r != fdi::decode_ok) {
            if (err) *err = r;
            // On failure, err gets the decoder's result and the index of the failing block is
            // returned. Full success returns -1 with err 0.
            return (long)i;
        }
        sink(out, b.uncomp);
    }
    if (err) *err = 0;
    return -1;
}

// Clears out and then appends every decoded block. After a failure, out keeps the blocks that
// decoded before it.
long decode_folder(const fdi::decoder_ops &ops, const cabw::folder &f, bytes &out, int *err) {
    out.clear();
    return decode_folder(ops, f, [&](const uint8_t *p, size_t n) { out.insert(out.end(), p, p + n); }, err);
}

} // namespace lzxw
