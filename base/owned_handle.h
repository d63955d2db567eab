// A kernel object handle that its holder owns: closed once, when the holder
// lets go of it or is destroyed; moved, never copied, so that no two holders
// close one handle.
#pragma once

#include "platform/win32.h"

namespace kav {

class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE h) : h_(h) {}
  ~OwnedHandle() { Reset(); }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  OwnedHandle(OwnedHandle&& other) noexcept : h_(other.h_) { other.h_ = nullptr; }
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      Reset();
      h_ = other.h_;
      other.h_ = nullptr;
    }
    return *this;
  }

  HANDLE Get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

  // Closes what it held and holds `h` (null: nothing) from now on.
  void Reset(HANDLE h = nullptr) {
    if (h_) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace kav
