// Test support: builds bit streams the way the decoders read them, lowest
// bit of each byte first.
#pragma once

#include <cstdint>
#include <string>

namespace corvix_test {

class BitWriter {
public:
    // The low `count` bits of value, lowest first (header fields, extra bits).
    BitWriter &put(uint32_t value, int count) {
        for (int i = 0; i < count; ++i) push((value >> i) & 1u);
        return *this;
    }
    // A prefix code of `length` bits, its first bit highest (deflate's order).
    BitWriter &code(uint32_t value, int length) {
        for (int i = length - 1; i >= 0; --i) push((value >> i) & 1u);
        return *this;
    }
    // Zero bits up to the next byte boundary.
    BitWriter &align() {
        while (used_ != 0) push(0);
        return *this;
    }
    // Whether the bits so far end on a byte boundary.
    bool aligned() const { return used_ == 0; }
    // The bytes so far, the last one padded with zero bits.
    std::string finish() const {
        std::string s = out_;
        if (used_ != 0) s += static_cast<char>(partial_);
        return s;
    }

private:
    void push(uint32_t bit) {
        partial_ |= bit << used_;
        if (++used_ == 8) {
            out_ += static_cast<char>(partial_);
            partial_ = 0;
            used_ = 0;
        }
    }
    std::string out_;
    uint32_t partial_ = 0;
    int used_ = 0;
};

}  // namespace corvix_test
