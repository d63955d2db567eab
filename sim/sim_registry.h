// Test control of the simulated registry.
//
// A key path names its root by the root's full name and the subkeys below it,
// separated by backslashes: "HKEY_LOCAL_MACHINE\\Software\\KAVRO\\ZU ORB".
// Key and value names compare case-insensitively, as on Windows. These calls
// go straight to the tree: no handle is opened and no fault point is passed.
// The registry is emptied by sim::Reset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace sim {

// Sets a value, creating the key and its parents as needed. SetRegString
// stores the text with its terminating zero (REG_SZ); SetRegBytes stores the
// bytes exactly as given, so a string without terminator or an 8-byte number
// can be made. False when the path names no root or holds an empty component.
bool SetRegString(const std::string& keyPath, const std::string& name, const std::string& text);
bool SetRegDword(const std::string& keyPath, const std::string& name, DWORD value);
bool SetRegBytes(const std::string& keyPath, const std::string& name, DWORD type, const void* data,
                 std::size_t size);
inline bool SetRegBytes(const std::string& keyPath, const std::string& name, DWORD type,
                        const std::string& bytes) {
  return SetRegBytes(keyPath, name, type, bytes.data(), bytes.size());
}

bool CreateRegKey(const std::string& keyPath);
bool RegKeyExists(const std::string& keyPath);

struct RegData {
  DWORD type = REG_NONE;
  std::vector<std::uint8_t> bytes;
};
std::optional<RegData> GetRegValue(const std::string& keyPath, const std::string& name);

}  // namespace sim
