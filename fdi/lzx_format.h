// lzx_format.h - the LZX format's constants, position slots and E8
// translation, shared by the decoder (fdi/lzx.cpp), the packer's compressor
// (compress/lzx_compress.cpp) and the tests' writer, so all read the format
// from one place.
#ifndef PELLOR_FDI_LZX_FORMAT_H
#define PELLOR_FDI_LZX_FORMAT_H

#include <stdint.h>

#include "cab_format.h"

namespace fdi {
namespace lzx_format {

constexpr unsigned min_window_bits = 15;
constexpr unsigned max_window_bits = 21;
using cabfmt::frame_size;

constexpr unsigned num_chars = 256;
constexpr unsigned min_match = 2;
constexpr unsigned max_match = 257;
// The low three bits of a match symbol give the length minus 2; 7 means
// "add a symbol from the length code".
constexpr unsigned num_primary_lengths = 7;
constexpr unsigned num_length_syms = max_match - min_match - num_primary_lengths + 1; // 249
constexpr unsigned max_slots = 50; // position slots of the 2 MiB window
constexpr unsigned max_main_syms = num_chars + max_slots * 8;
constexpr unsigned pretree_syms = 20;
constexpr unsigned aligned_syms = 8;

// Position slots: slot n covers formatted offsets [base, base + 2^extra);
// the formatted offset is the match offset plus 2 (0-2 are R0-R2). Extra
// bits grow by one every two slots from slot 4 and stop at 17.
struct slot_tables {
    uint32_t base[max_slots];
    uint8_t extra[max_slots];
};

constexpr slot_tables make_slot_tables() {
    slot_tables t{};
    uint32_t base = 0;
    for (unsigned i = 0; i < max_slots; i++) {
        t.extra[i] = (uint8_t)(i < 4 ? 0 : i < 36 ? i / 2 - 1 : 17);
        t.base[i] = base;
        base += 1u << t.extra[i];
    }
    return t;
}

constexpr slot_tables slots = make_slot_tables();
static_assert(slots.base[max_slots - 1] == 1966080, "slot bases follow the format");

// Slots used by each window: the fewest whose last offset reaches the
// window's largest, window - 3 (the vendor document's table is wrong for
// 2^20 and 2^21; these are what compressors use).
constexpr uint8_t window_slots[max_window_bits - min_window_bits + 1] = {30, 32, 34, 36, 38, 42, 50};

// E8 translation. When the stream's header turns it on, with a translation
// size, every E8 byte of the first e8_frame_limit frames of a folder
// (1 GiB), except in the last e8_tail bytes of a frame, is taken for a CALL:
// the four bytes after it are its operand and are never leaders
// themselves. The compressor makes operands absolute before it looks for
// matches, which makes calls to one target alike; the decoder turns them
// back. Both take the folder offset of the E8 byte, `cur` (under 2^30), and
// leave an operand outside [-cur, size) as it is.
constexpr uint32_t e8_frame_limit = 32768;
constexpr uint32_t e8_tail = 10;

// The compressor's side: false when the operand stays as it is.
inline bool e8_to_absolute(int32_t &operand, int32_t cur, int32_t size) {
    if (operand < -cur || operand >= size) return false;
    operand = operand < size - cur ? operand + cur : operand - size;
    return true;
}

// The decoder's side, the inverse. Unsigned arithmetic: a damaged stream
// may give any size.
inline bool e8_to_relative(int32_t &operand, int32_t cur, int32_t size) {
    if (operand < -cur || operand >= size) return false;
    operand = (int32_t)(operand >= 0 ? (uint32_t)operand - (uint32_t)cur : (uint32_t)operand + (uint32_t)size);
    return true;
}

// The compressor's side over one frame of n bytes at folder offset `pos`;
// returns the number of operands made absolute.
inline uint32_t e8_translate_frame(uint8_t *p, uint32_t n, uint32_t pos, int32_t size) {
    uint32_t translated = 0;
    if (pos / frame_size >= e8_frame_limit || n <= e8_tail) return 0;
    for (uint32_t i = 0; i < n - e8_tail;) {
        if (p[i] != 0xe8) {
            i++;
            continue;
        }
        int32_t operand = (int32_t)cabfmt::load_le32(p + i + 1);
        if (e8_to_absolute(operand, (int32_t)(pos + i), size)) {
            cabfmt::store_le32(p + i + 1, (uint32_t)operand);
            translated++;
        }
        i += 5;
    }
    return translated;
}

} // namespace lzx_format
} // namespace fdi

#endif
