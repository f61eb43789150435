// decoder.h - the seam between the cabinet reader and the folder methods.
//
// The cabinet layer reads the data blocks of a folder, checks their
// checksums, joins blocks split across cabinets, and hands each block's
// payload to the folder's decoder, which must produce exactly the block's
// uncompressed size. Decoders never see cabinet structures, callbacks or
// files; their only memory is the state block the cabinet layer allocates
// for them through the allocation callback.
//
// One file per method: stored.cpp, mszip.cpp, lzx.cpp, quantum.cpp.
#ifndef PELLOR_FDI_DECODER_H
#define PELLOR_FDI_DECODER_H

#include <stdint.h>

#include "cab_format.h"

namespace fdi {

// Container limits. A data block expands to at most a frame, 32 KiB; its
// payload may be larger than that by the worst-case expansion the methods
// allow (LZX and Quantum emit at most 6 KiB more than they were given).
constexpr uint32_t max_block_out = cabfmt::frame_size;
constexpr uint32_t max_block_in = max_block_out + 6144;

// Every input buffer handed to decode() is followed by this many readable
// bytes, all zero, so bit readers may load whole words near the end. The
// bytes are not part of the input: a decoder that consumes them has been
// given a truncated stream and must fail.
constexpr uint32_t input_slack = 32;

// Result of decode(): 0, or an FDIERROR code (7 for damaged data).
enum decode_result : int {
    decode_ok = 0,
    decode_bad_data = 7,
};

struct decoder_ops {
    // Bytes of state the method needs for a folder of this compression type
    // (the full 16-bit type word: method in bits 0-3, window size in 8-12);
    // 0 when the type asks for a window the method does not support.
    uint32_t (*state_size)(uint16_t comp_type);

    // Prepares the state for the first block of a folder. `state` is
    // state_size() bytes, with no particular contents.
    void (*reset)(void *state, uint16_t comp_type);

    // Decodes one data block: `in_len` payload bytes (followed by
    // input_slack zero bytes) into exactly `out_len` bytes, 1 <= out_len <=
    // max_block_out. On success sets *out to the output, which stays valid
    // until the next call on this state. Never reads outside
    // [in, in + in_len + input_slack), never writes outside its state.
    decode_result (*decode)(void *state, const uint8_t *in, uint32_t in_len,
                            uint32_t out_len, const uint8_t **out);
};

extern const decoder_ops stored_ops;
extern const decoder_ops mszip_ops;
extern const decoder_ops lzx_ops;
extern const decoder_ops quantum_ops;

// Compression types (low four bits of a folder's type word) and the window
// size in bits (bits 8-12, LZX and Quantum).
using cabfmt::comp_none;
using cabfmt::comp_mszip;
using cabfmt::comp_quantum;
using cabfmt::comp_lzx;
using cabfmt::comp_mask;
using cabfmt::comp_window_bits;

} // namespace fdi

#endif
