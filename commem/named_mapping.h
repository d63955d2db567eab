// A whole named mapping that another process made, opened by name and mapped
// entire, with the size of the view as the system reports it for this
// process. That size, never a header field that the other side may change,
// is what bounds every access (commem/block_view.h). A mapping that this
// process makes (or takes over under its name) is mapped for the size it
// asked for instead, and a section that exists smaller does not map. Header
// only, through platform/win32.h, so that the library, the monitor, the tools
// and the test programs share it. It also holds a mapping that this process
// made and mapped itself (Own: the library's block and its buffers).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "platform/win32.h"

namespace kav {

enum class MapAccess { Read, ReadWrite };

// Which step failed, with the system error it gave.
enum class MapFailure { None, NoSuchName, CannotMap, CannotSize, CannotCreate };

class NamedMapping {
 public:
  NamedMapping() = default;
  explicit NamedMapping(const std::string& name, MapAccess access = MapAccess::ReadWrite) { Open(name, access); }
  ~NamedMapping() { Release(); }
  NamedMapping(const NamedMapping&) = delete;
  NamedMapping& operator=(const NamedMapping&) = delete;
  NamedMapping(NamedMapping&& other) noexcept { Swap(other); }
  NamedMapping& operator=(NamedMapping&& other) noexcept {
    if (this != &other) {
      Release();
      Swap(other);
    }
    return *this;
  }

  // Lets go of what it held, then opens `name`. An empty view counts as a failure.
  bool Open(const std::string& name, MapAccess access = MapAccess::ReadWrite) {
    Release();
    return Adopt(OpenFileMappingA(Rights(access), FALSE, name.c_str()), access);
  }

  // Lets go of what it held, then creates the paging-file section `name` of
  // `size` bytes, or opens the one of that name that exists, and maps `size`
  // bytes of it for reading and writing. `security` null: the default rights.
  bool Create(const char* name, std::uint32_t size, SECURITY_ATTRIBUTES* security = nullptr) {
    Release();
    h_ = CreateFileMappingA(INVALID_HANDLE_VALUE, security, PAGE_READWRITE, 0, size, name);
    if (!h_) return Failed(MapFailure::CannotCreate);
    v_ = static_cast<std::uint8_t*>(MapViewOfFile(h_, FILE_MAP_ALL_ACCESS, 0, 0, size));
    if (!v_) return Failed(MapFailure::CannotMap);
    size_ = size;
    return true;
  }

  // Lets go of what it held and maps the section `section` whole, which the
  // caller opened some other way (commem/object_namespace.h) and hands over.
  // A null handle is that open's failure, with its last error.
  bool Adopt(HANDLE section, MapAccess access = MapAccess::ReadWrite) {
    const DWORD error = GetLastError();
    Release();
    h_ = section;
    if (!h_) {
      SetLastError(error);
      return Failed(MapFailure::NoSuchName);
    }
    const DWORD rights = Rights(access);
    v_ = static_cast<std::uint8_t*>(MapViewOfFile(h_, rights, 0, 0, 0));
    if (!v_) return Failed(MapFailure::CannotMap);
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(v_, &info, sizeof info) != sizeof info || info.RegionSize == 0)
      return Failed(MapFailure::CannotSize);
    size_ = info.RegionSize > kMaxSize ? kMaxSize : static_cast<std::uint32_t>(info.RegionSize);
    return true;
  }

  // Lets go of what it held and owns a section and a view of it that this
  // process made itself (a buffer it created), `size` bytes of which are in
  // use: no more than the view, so that the size bounds every access.
  void Own(HANDLE section, std::uint8_t* view, std::uint32_t size) {
    Release();
    h_ = section;
    v_ = view;
    size_ = view ? size : 0;
  }

  // Unmaps the view and closes the handle, where held.
  void Close() { Release(); }

  explicit operator bool() const { return v_ != nullptr; }
  std::uint8_t* View() const { return v_; }
  std::uint32_t Size() const { return size_; }
  MapFailure Failure() const { return failure_; }
  DWORD Error() const { return error_; }  // the system error of the failed step

  // Hands the handle and the view over to the caller, who releases them.
  void Take(HANDLE& h, std::uint8_t*& v, std::uint32_t& size) {
    h = h_;
    v = v_;
    size = size_;
    h_ = nullptr;
    v_ = nullptr;
    size_ = 0;
  }

 private:
  static constexpr std::uint32_t kMaxSize = 0xFFFFFFFFu;  // sizes are 32-bit on both word sizes

  static DWORD Rights(MapAccess access) { return access == MapAccess::Read ? FILE_MAP_READ : FILE_MAP_ALL_ACCESS; }

  bool Failed(MapFailure failure) {
    const DWORD error = GetLastError();
    Release();
    failure_ = failure;
    error_ = error;
    return false;
  }
  void Swap(NamedMapping& other) {
    std::swap(h_, other.h_);
    std::swap(v_, other.v_);
    std::swap(size_, other.size_);
    std::swap(failure_, other.failure_);
    std::swap(error_, other.error_);
  }
  void Release() {
    if (v_) UnmapViewOfFile(v_);
    if (h_) CloseHandle(h_);
    h_ = nullptr;
    v_ = nullptr;
    size_ = 0;
    failure_ = MapFailure::None;
    error_ = 0;
  }

  HANDLE h_ = nullptr;
  std::uint8_t* v_ = nullptr;
  std::uint32_t size_ = 0;
  MapFailure failure_ = MapFailure::None;
  DWORD error_ = 0;
};

}  // namespace kav
