// folder_coder.cpp - frame bookkeeping, the stored method and the choice of
// method (see folder_coder.h).
#include "folder_coder.h"

#include <string.h>

#include "lzx_compress.h"
#include "mszip_compress.h"

namespace pcomp {

void framed_coder::feed(const uint8_t *data, size_t n) {
    while (n > 0) {
        uint32_t take = frame_size - fill_;
        if (take > n) take = (uint32_t)n;
        memcpy(buf_ + frame_size + fill_, data, take);
        fill_ += take;
        data += take;
        n -= take;
        if (fill_ == frame_size) flush();
    }
}

void framed_coder::flush() {
    code(buf_ + frame_size, fill_, history_);
    // The frame becomes the next one's history.
    memcpy(buf_ + frame_size - fill_, buf_ + frame_size, fill_);
    history_ = fill_;
    fill_ = 0;
}

void framed_coder::finish_folder() {
    if (fill_ > 0) flush();
    history_ = 0;
    reset();
}

namespace {

// Stored: each frame as it is.
class stored_coder : public framed_coder {
public:
    explicit stored_coder(block_sink sink) : framed_coder(std::move(sink)) {}
    uint16_t comp_type() const override { return 0; }

private:
    void code(const uint8_t *frame, uint32_t n, uint32_t) override { sink_(frame, n, n); }
};

// LZX: the compressor streams frames itself; this only adapts its calls.
class lzx_coder : public folder_coder {
public:
    explicit lzx_coder(std::unique_ptr<lzx_compressor> c) : c_(std::move(c)) {}
    uint16_t comp_type() const override { return c_->comp_type(); }
    // The cabinet writer ends folders before they reach the format's
    // limit, so the compressor always takes what it is fed.
    void feed(const uint8_t *data, size_t n) override { c_->feed(data, n); }
    void finish_folder() override { c_->finish_folder(); }

private:
    std::unique_ptr<lzx_compressor> c_;
};

} // namespace

std::string method_name(const method &m) {
    switch (m.kind) {
    case method::none: return "none";
    case method::mszip: return "mszip";
    case method::lzx: break;
    }
    return "lzx:" + std::to_string(m.window_bits) + (m.fast ? " fast" : "");
}

std::unique_ptr<folder_coder> make_folder_coder(const method &m, block_sink sink, std::string &error) {
    switch (m.kind) {
    case method::none: return std::unique_ptr<folder_coder>(new stored_coder(std::move(sink)));
    case method::mszip: return make_mszip_coder(std::move(sink));
    case method::lzx: break;
    }
    lzx_options opt;
    opt.window_bits = m.window_bits;
    opt.level = m.fast ? lzx_level::fast : lzx_level::best;
    std::unique_ptr<lzx_compressor> c = lzx_compressor::create(opt, std::move(sink));
    if (!c) {
        error = "LZX window of " + std::to_string(m.window_bits) + " bits: give 15 to 21";
        return nullptr;
    }
    return std::unique_ptr<folder_coder>(new lzx_coder(std::move(c)));
}

} // namespace pcomp
