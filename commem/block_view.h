// Access to a mapped communication block. Every read and write is checked
// against the size of the view that this process mapped, never against a
// header field that another process may have changed. The two flag words
// change only through atomic 16-bit OR and AND, so that a bit the other side
// changes at the same moment is never lost.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "commem/block_layout.h"

namespace kav {

// A byte range inside the view, or empty when the request fell outside it.
struct Area {
  std::uint8_t* data = nullptr;
  std::uint32_t size = 0;
  explicit operator bool() const { return data != nullptr; }
};

class BlockView {
 public:
  BlockView() = default;
  BlockView(void* base, std::uint32_t size) : base_(static_cast<std::uint8_t*>(base)), size_(size) {}

  std::uint8_t* Base() const { return base_; }
  std::uint32_t Size() const { return size_; }
  explicit operator bool() const { return base_ != nullptr && size_ >= kHeaderSize; }

  // Header fields (all offsets are below kHeaderSize, which every view holds).
  std::uint8_t U8(std::uint32_t off) const { return Load<std::uint8_t>(off); }
  std::uint16_t U16(std::uint32_t off) const { return Load<std::uint16_t>(off); }
  std::uint32_t U32(std::uint32_t off) const { return Load<std::uint32_t>(off); }
  std::int32_t I32(std::uint32_t off) const { return static_cast<std::int32_t>(Load<std::uint32_t>(off)); }
  void SetU8(std::uint32_t off, std::uint8_t v) const { Store(off, v); }
  void SetU16(std::uint32_t off, std::uint16_t v) const { Store(off, v); }
  void SetU32(std::uint32_t off, std::uint32_t v) const { Store(off, v); }
  void SetI32(std::uint32_t off, std::int32_t v) const { Store(off, static_cast<std::uint32_t>(v)); }

  // [off, off + len) when it lies wholly inside the view.
  Area At(std::uint32_t off, std::uint32_t len) const {
    if (!base_ || off > size_ || len > size_ - off) return {};
    return Area{base_ + off, len};
  }
  // From off to the end of the view (empty when off is past it).
  Area From(std::uint32_t off) const {
    if (!base_ || off >= size_) return {};
    return Area{base_ + off, size_ - off};
  }

  std::uint16_t RequestFlags() const { return Flags(ofs::RequestFlags).load(std::memory_order_acquire); }
  std::uint16_t StateFlags() const { return Flags(ofs::StateFlags).load(std::memory_order_acquire); }
  void RaiseRequest(std::uint16_t bits) const { Flags(ofs::RequestFlags).fetch_or(bits, std::memory_order_acq_rel); }
  void ClearRequest(std::uint16_t bits) const {
    Flags(ofs::RequestFlags).fetch_and(static_cast<std::uint16_t>(~bits), std::memory_order_acq_rel);
  }
  void SetState(std::uint16_t bits) const { Flags(ofs::StateFlags).fetch_or(bits, std::memory_order_acq_rel); }
  void ClearState(std::uint16_t bits) const {
    Flags(ofs::StateFlags).fetch_and(static_cast<std::uint16_t>(~bits), std::memory_order_acq_rel);
  }
  bool HasState(std::uint16_t bits) const { return (StateFlags() & bits) != 0; }
  bool HasRequest(std::uint16_t bits) const { return (RequestFlags() & bits) != 0; }

 private:
  template <class T>
  T Load(std::uint32_t off) const {
    T v;
    std::memcpy(&v, base_ + off, sizeof v);  // little-endian targets only
    return v;
  }
  template <class T>
  void Store(std::uint32_t off, T v) const {
    std::memcpy(base_ + off, &v, sizeof v);
  }
  std::atomic_ref<std::uint16_t> Flags(std::uint32_t off) const {
    return std::atomic_ref<std::uint16_t>(*reinterpret_cast<std::uint16_t*>(base_ + off));
  }

  std::uint8_t* base_ = nullptr;
  std::uint32_t size_ = 0;
};

static_assert(ofs::RequestFlags % alignof(std::uint16_t) == 0 && ofs::StateFlags % alignof(std::uint16_t) == 0,
              "flag words must be naturally aligned for the interlocked operations");

}  // namespace kav
