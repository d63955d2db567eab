// Takes a fuzz input apart piece by piece; past its end every piece is zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzzport {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t U8() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t U16() {
    const std::uint16_t lo = U8();
    return static_cast<std::uint16_t>(lo | (U8() << 8));
  }
  std::vector<std::uint8_t> Bytes(std::size_t n) {
    std::vector<std::uint8_t> out;
    while (n-- > 0) out.push_back(U8());
    return out;
  }
  // A script or table of the length the next byte gives, brought within
  // [lo, hi]; the rest of it comes from the input.
  std::vector<std::uint8_t> Script(std::uint8_t lo, std::uint8_t hi) {
    std::uint8_t n = U8();
    if (n < lo) n = lo;
    if (n > hi) n = hi;
    std::vector<std::uint8_t> s = Bytes(n);
    s[0] = n;
    return s;
  }
  std::vector<std::uint8_t> Rest() {
    std::vector<std::uint8_t> out(data_ + (at_ < size_ ? at_ : size_), data_ + size_);
    at_ = size_;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace fuzzport
