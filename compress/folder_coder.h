// folder_coder.h - the compression method of a cabinet folder, as the
// cabinet writer sees it.
//
// A coder turns a folder's bytes, fed in any pieces, into data blocks: each
// the payload to store and the number of bytes it unpacks to (32768 for
// every block but the last of a folder). Memory stays bounded whatever the
// size of the input, so folders of gigabytes stream through.
#ifndef PELLOR_COMPRESS_FOLDER_CODER_H
#define PELLOR_COMPRESS_FOLDER_CODER_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

#include "cab_format.h"

namespace pcomp {

// Uncompressed bytes of one data block (a frame), the last of a folder
// excepted.
using cabfmt::frame_size;

// Receives each data block: its payload, the payload's size and the bytes
// it unpacks to.
typedef std::function<void(const uint8_t *payload, uint32_t size, uint32_t uncomp)> block_sink;

class folder_coder {
public:
    virtual ~folder_coder() {}

    // The folder's type word (method in bits 0-3, LZX window in 8-12).
    virtual uint16_t comp_type() const = 0;

    // Adds bytes to the current folder; each frame completed goes to the sink.
    virtual void feed(const uint8_t *data, size_t n) = 0;

    // Ends the folder: the rest goes out as a last, shorter block (none when
    // the folder is empty or ended on a frame boundary). The next byte fed
    // starts a new folder with no history.
    virtual void finish_folder() = 0;
};

// The frame bookkeeping of methods that code each frame whole: bytes are
// gathered into frames of frame_size and each frame is handed to code(),
// with the frame_size bytes before it (the last frame's) in front of it in
// the same buffer for methods that carry history from block to block.
class framed_coder : public folder_coder {
public:
    void feed(const uint8_t *data, size_t n) override;
    void finish_folder() override;

protected:
    explicit framed_coder(block_sink sink) : sink_(std::move(sink)) {}

    // Codes frame[0..n) and sends the block; the `history` bytes before
    // frame (at most frame_size) are the folder's bytes before it.
    virtual void code(const uint8_t *frame, uint32_t n, uint32_t history) = 0;
    // A new folder starts: forget any state.
    virtual void reset() {}

    block_sink sink_;

private:
    void flush();
    uint8_t buf_[2 * frame_size];
    uint32_t fill_ = 0;      // bytes of the current frame, at buf_ + frame_size
    uint32_t history_ = 0;   // bytes of the last frame, ending at buf_ + frame_size
};

// A folder's compression method, as data: front ends have their own
// spelling of it.
struct method {
    enum kind_t { none, mszip, lzx } kind = lzx;
    unsigned window_bits = 21; // LZX only: 15..21
    bool fast = false;         // LZX only: the fast level instead of the best
};

// "none", "mszip", "lzx:21" or, at the fast level, "lzx:21 fast": the
// method's name, in summaries and in the digest a package's set ID is made
// from.
std::string method_name(const method &m);

// A coder for the method, or null with a message when this build cannot
// make it.
std::unique_ptr<folder_coder> make_folder_coder(const method &m, block_sink sink, std::string &error);

} // namespace pcomp

#endif
