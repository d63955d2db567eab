// Settings that the programs under Wine write into the prefix before they
// start what they test: a port's default configuration, the trace settings
// in the library's fixed key, and the Windows version that Wine shows one
// program. Header-only and free of GoogleTest, like process_util.h.
#pragma once

#include <optional>
#include <string>

#include "KavLoif.h"
#include "base/product_key.h"
#include "platform/win32.h"
#include "process_util.h"

namespace systest {

// The library's fixed key (HKEY_LOCAL_MACHINE): the trace settings, and the
// monitor's ports.
inline constexpr const char* kFixedKey = kav::kProductKey;

// Deletes the fixed key with the network printers' addresses beneath it (a
// key with a subkey cannot be deleted, and its settings would outlive the
// test that wrote them).
inline void DeleteFixedKey() {
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, VQL_NETWORK_KEY);
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, kFixedKey);
}

// The trace settings under the fixed key.
constexpr char kLogPathValue[] = "LogPath", kLogLevelValue[] = "LogLevel", kMaxLogSizeValue[] = "MaxLogSize";

// The trace settings that a process reads when it loads the library: its
// log in `dir`, the lines of `level`, and the log's limit in KB when given
// (the library's default otherwise).
inline bool SetTraceKey(const std::string& dir, DWORD level, std::optional<DWORD> maxKb = std::nullopt) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kFixedKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return false;
  LONG r = RegSetValueExA(key, kLogPathValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(dir.c_str()),
                          static_cast<DWORD>(dir.size() + 1));
  if (r == ERROR_SUCCESS)
    r = RegSetValueExA(key, kLogLevelValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), sizeof level);
  if (r == ERROR_SUCCESS && maxKb) {
    const DWORD kb = *maxKb;
    r = RegSetValueExA(key, kMaxLogSizeValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&kb), sizeof kb);
  }
  RegCloseKey(key);
  return r == ERROR_SUCCESS;
}

// The trace settings gone, and the rest of the fixed key (the network
// printers' addresses beneath it) left as it is, for a process started while
// others use those addresses.
inline void ClearTraceKey() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kFixedKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
  for (const char* value : {kLogPathValue, kLogLevelValue, kMaxLogSizeValue}) RegDeleteValueA(key, value);
  RegCloseKey(key);
}

// Wine keeps a port's default configuration as the DCB value of
// HKLM\System\CurrentControlSet\Services\Class\Ports\COMn; a port opened
// afterwards starts with it.
inline bool SetDefaultConfig(const char* port, const DCB& dcb) {
  COMMCONFIG cc{};
  cc.dwSize = sizeof cc;
  cc.wVersion = 1;
  cc.dwProviderSubType = PST_RS232;
  cc.dcb = dcb;
  return SetDefaultCommConfigA(port, &cc, sizeof cc) != FALSE;
}

// 9600 baud, 8 data bits, no parity, one stop bit, binary; no flow control,
// RTS and DTR off.
inline DCB PlainDcb() {
  DCB d{};
  d.DCBlength = sizeof d;
  d.BaudRate = 9600;
  d.fBinary = 1;
  d.ByteSize = 8;
  d.Parity = NOPARITY;
  d.StopBits = ONESTOPBIT;
  return d;
}

// The plain configuration with RTS on: where the monitor's ports start.
inline bool SetRtsOnConfig(const char* port) {
  DCB d = PlainDcb();
  d.fRtsControl = RTS_CONTROL_ENABLE;
  return SetDefaultConfig(port, d);
}

// Wine's settings for the program of that file name (HKEY_CURRENT_USER).
inline std::string AppDefaultsKey(const std::string& exe) { return "Software\\Wine\\AppDefaults\\" + exe; }

// Makes Wine show Windows 98 to the program of that file name, so that the
// library takes the in-process path there.
inline bool ShowWindows98(const std::string& exe) {
  HKEY k = nullptr;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, AppDefaultsKey(exe).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr) !=
      ERROR_SUCCESS)
    return false;
  const bool ok = RegSetValueExA(k, "Version", 0, REG_SZ, reinterpret_cast<const BYTE*>("win98"), 6) == ERROR_SUCCESS;
  RegCloseKey(k);
  return ok;
}

// The program `exe` (beside this one), copied under a name of its own that
// Wine shows Windows 98; the copy and its setting go at the end.
class Win98Copy {
 public:
  explicit Win98Copy(const std::string& exe)
      : name_(exe.substr(0, exe.size() - 4) + "_w98_" + std::to_string(GetCurrentProcessId()) + ".exe") {
    ok_ = CopyFileA((HereDir() + exe).c_str(), (HereDir() + name_).c_str(), FALSE) != 0 && ShowWindows98(name_);
  }
  ~Win98Copy() {
    RegDeleteKeyA(HKEY_CURRENT_USER, AppDefaultsKey(name_).c_str());
    DeleteFileA((HereDir() + name_).c_str());
  }
  Win98Copy(const Win98Copy&) = delete;
  Win98Copy& operator=(const Win98Copy&) = delete;
  bool Ok() const { return ok_; }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  bool ok_ = false;
};

}  // namespace systest
