// bitwriter.h - the LZX bit stream: 16-bit little-endian units, each filled
// from its top bit, written into the current data block's payload.
#ifndef PELLOR_COMPRESS_BITWRITER_H
#define PELLOR_COMPRESS_BITWRITER_H

#include <stdint.h>

#include <vector>

namespace pcomp {

class bitwriter {
public:
    // Appends the low n bits of v, first bit on top; n <= 32.
    void put(uint32_t v, unsigned n) {
        acc_ = acc_ << n | (v & (n == 32 ? ~0u : (1u << n) - 1));
        pending_ += n;
        while (pending_ >= 16) {
            pending_ -= 16;
            unit((uint16_t)(acc_ >> pending_));
        }
    }

    // Zero bits up to the next unit boundary (none when already on one).
    void align() {
        if (pending_) put(0, 16 - pending_);
    }
    bool aligned() const { return pending_ == 0; }
    unsigned pending() const { return pending_; }

    // Raw bytes; the stream must be aligned.
    void raw(const uint8_t *p, size_t n) { out_.insert(out_.end(), p, p + n); }
    void le32(uint32_t v) {
        for (int i = 0; i < 4; i++) out_.push_back((uint8_t)(v >> (8 * i)));
    }

    std::vector<uint8_t> &bytes() { return out_; }

private:
    void unit(uint16_t u) {
        out_.push_back((uint8_t)u);
        out_.push_back((uint8_t)(u >> 8));
    }
    uint64_t acc_ = 0;
    unsigned pending_ = 0;
    std::vector<uint8_t> out_;
};

} // namespace pcomp

#endif
