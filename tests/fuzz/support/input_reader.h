// Reads a fuzz input byte by byte: past its end every byte is 0, so a
// target's decoding never needs to check what is left.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace fuzzsupport {

class InputReader {
public:
    InputReader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool More() const { return at_ < size_; }
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    // Up to `length` bytes of the input (at most `cap`), repeated to fill.
    void Fill(uint8_t *to, size_t length, size_t cap) {
        const size_t take = std::min({length, cap, size_ - at_});
        for (size_t i = 0; i < length; ++i) to[i] = take ? data_[at_ + i % take] : 0;
        at_ += take;
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

}  // namespace fuzzsupport
