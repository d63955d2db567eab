// Test control of the simulated file system.
//
// Drive paths ("C:\\Logs\\x.log", "Z:\\tmp") live in a temporary host
// directory that stands for all drives: every drive letter is present, and
// its root is the host directory's subdirectory named by the upper-case
// letter. Separators are backslashes (slashes are taken too), repeated ones
// count once, "." and ".." are resolved and never climb above the drive's
// root. File names keep their case and compare exactly. The directory is
// emptied by sim::Reset and removed at exit.
//
// The simulated CreateFileA claims drive paths only; device names (COMn,
// LPTn, "\\\\.\\..." and "\\\\?\\..." paths) are left to the device openers.
// Share modes are enforced as on Windows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/win32.h"

namespace sim {

std::string FilesRoot();                        // the host directory (made on first use)
std::string HostPath(const std::string& path);  // where a drive path lies; "" when it names none

// These calls work on the host directly: no fault point, no handle, no
// path-length limit.
bool MakeDirectory(const std::string& path);  // with its parents
bool PutFile(const std::string& path, const std::string& bytes);  // create or replace; parents made
std::optional<std::string> FileBytes(const std::string& path);
bool FileExists(const std::string& path);       // a file, not a directory
bool DirectoryExists(const std::string& path);
bool RemovePath(const std::string& path);       // a file or a whole tree
bool SetFileLength(const std::string& path, std::uint64_t length);  // grows sparsely or cuts

// Called after every simulated file call on a drive path (CreateFileA,
// GetFileAttributesA, DeleteFileA, MoveFileA, CreateDirectoryA,
// RemoveDirectoryA) with the function name, the (first) path and whether the
// call succeeded; outside the simulation's lock. Calls that the hook itself
// makes do not reach it again. Lets a test play another process.
using FileCallHook = std::function<void(const std::string& function, const std::string& path, bool ok)>;
void OnFileCall(FileCallHook hook);

// A file held open by "another party" for as long as the object lives: a
// real handle (it counts as live), opened without passing a fault point.
class HeldFile {
 public:
  HeldFile(const std::string& path, DWORD access, DWORD share, DWORD disposition = OPEN_EXISTING);
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  bool Ok() const { return handle_ != INVALID_HANDLE_VALUE; }
  DWORD Error() const { return error_; }  // the open's last error
  HANDLE Handle() const { return handle_; }
  void Close();

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  DWORD error_ = 0;
};

}  // namespace sim
