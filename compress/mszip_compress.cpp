// mszip_compress.cpp - MSZIP through zlib (see mszip_compress.h).
#include "mszip_compress.h"

#include <string.h>
#include <zlib.h>

#include <stdexcept>

namespace pcomp {

namespace {

class mszip_coder : public framed_coder {
public:
    explicit mszip_coder(block_sink sink) : framed_coder(std::move(sink)) {
        memset(&z_, 0, sizeof z_);
        // Raw deflate (no zlib header), the largest window and hash memory.
        if (deflateInit2(&z_, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::bad_alloc();
    }
    ~mszip_coder() override { deflateEnd(&z_); }
    uint16_t comp_type() const override { return 1; }

private:
    void code(const uint8_t *frame, uint32_t n, uint32_t history) override {
        deflateReset(&z_);
        if (history > 0) deflateSetDictionary(&z_, frame - history, history);
        out_[0] = 'C';
        out_[1] = 'K';
        z_.next_in = const_cast<uint8_t *>(frame);
        z_.avail_in = n;
        z_.next_out = out_ + 2;
        z_.avail_out = sizeof out_ - 2;
        // A frame fits the buffer whatever its bytes (deflateBound of a
        // frame is under 33 KiB), so one call ends the stream.
        if (deflate(&z_, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate did not finish a frame");
        sink_(out_, (uint32_t)(2 + z_.total_out), n);
    }

    z_stream z_;
    uint8_t out_[frame_size + 4096];
};

} // namespace

std::unique_ptr<folder_coder> make_mszip_coder(block_sink sink) {
    return std::unique_ptr<folder_coder>(new mszip_coder(std::move(sink)));
}

} // namespace pcomp
