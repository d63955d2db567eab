#include "trace/trace_config.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/win32.h"

namespace kav {

TraceSettings Trace{};

namespace {

std::atomic<HANDLE> TraceMutex{nullptr};
std::uint8_t LogRole = 2;

constexpr std::size_t kMaxLogPathChars = 240;

// Tracing off: no directory, and no file names that could still be written.
void ForgetLogPath() {
  Trace.LogPath[0] = 0;
  Trace.LogFileName[0] = 0;
  Trace.BackupFileName[0] = 0;
}

// Reads a string value into its setting's buffer. Registry values are
// outside input: one that fills the buffer without a terminator is too long
// for it, and one that comes back shorter than the buffer without a
// terminator ends where the value ends. On failure the setting is empty.
bool ReadString(HKEY key, const char* name, char* buffer, DWORD size) {
  DWORD got = size;
  const LSTATUS rc = RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &got);
  if (rc == ERROR_SUCCESS) {
    if (got > size) got = size;
    if (std::memchr(buffer, 0, got)) return true;
    if (got < size) {
      buffer[got] = 0;
      return true;
    }
  }
  buffer[0] = 0;
  return false;
}

// The number stays as it is unless exactly four bytes came back and pass the
// test; the registry type does not matter.
void ReadNumber(HKEY key, const char* name, std::uint32_t* setting, bool (*valid)(std::uint32_t)) {
  BYTE raw[4] = {};
  DWORD got = sizeof raw;
  if (RegQueryValueExA(key, name, nullptr, nullptr, raw, &got) != ERROR_SUCCESS || got != sizeof raw) return;
  const std::uint32_t value = static_cast<std::uint32_t>(raw[0]) | static_cast<std::uint32_t>(raw[1]) << 8 |
                              static_cast<std::uint32_t>(raw[2]) << 16 | static_cast<std::uint32_t>(raw[3]) << 24;
  if (valid(value)) *setting = value;
}

bool ValidLogLevel(std::uint32_t v) { return v != 0 && (v & 0xEFFFEEEEu) == 0; }
bool ValidMaxLogSize(std::uint32_t v) { return v >= 1 && v <= 10240; }
bool ValidMaxBinFile(std::uint32_t v) { return v >= 1 && v <= 9; }

bool FormatFileNames() {
  const char* base = LogRole == 1 ? "KavVuzOvu" : "KavStmMon";
  const char* backup = LogRole == 1 ? "KavVuzOvu_BAK" : "KavStmMon_BAK";
  const int a = std::snprintf(Trace.LogFileName, sizeof Trace.LogFileName, "%s\\%s%s", Trace.LogPath, base, ".log");
  const int b =
      std::snprintf(Trace.BackupFileName, sizeof Trace.BackupFileName, "%s\\%s%s", Trace.LogPath, backup, ".log");
  if (a < 0 || b < 0 || static_cast<std::size_t>(a) >= sizeof Trace.LogFileName ||
      static_cast<std::size_t>(b) >= sizeof Trace.BackupFileName) {
    ForgetLogPath();
    return false;
  }
  return true;
}

std::size_t BoundedLength(const char* text, std::size_t size) {
  const void* end = std::memchr(text, 0, size);
  return end ? static_cast<std::size_t>(static_cast<const char*>(end) - text) : size;
}

// The text just read into LogPath becomes the log directory only if the read
// worked, it is 1 to 240 characters long and names something that exists.
void AcceptLogPath(bool read) {
  const std::size_t length = BoundedLength(Trace.LogPath, sizeof Trace.LogPath);
  if (!read || length == 0 || length > kMaxLogPathChars ||
      GetFileAttributesA(Trace.LogPath) == INVALID_FILE_ATTRIBUTES) {
    ForgetLogPath();
    return;
  }
  if (Trace.LogPath[length - 1] == '\\') Trace.LogPath[length - 1] = 0;  // one, after the tests
  if (!Trace.LogPath[0]) {
    ForgetLogPath();
    return;
  }
  FormatFileNames();
}

void ReadTraceValues(HKEY key) {
  AcceptLogPath(ReadString(key, "LogPath", Trace.LogPath, sizeof Trace.LogPath));
  ReadNumber(key, "LogLevel", &Trace.LogLevel, ValidLogLevel);
  ReadNumber(key, "MaxLogSize", &Trace.MaxLogSize, ValidMaxLogSize);
  ReadNumber(key, "MaxBinFile", &Trace.MaxBinFile, ValidMaxBinFile);
}

// Root names are compared exactly; anything else is HKEY_LOCAL_MACHINE.
HKEY RootKey(const char* name) {
  if (std::strcmp(name, "HKEY_CLASSES_ROOT") == 0) return HKEY_CLASSES_ROOT;
  if (std::strcmp(name, "HKEY_CURRENT_USER") == 0) return HKEY_CURRENT_USER;
  if (std::strcmp(name, "HKEY_USERS") == 0) return HKEY_USERS;
  return HKEY_LOCAL_MACHINE;
}

bool OpenKey(const char* root, const char* subKey, HKEY* key) {
  return RegOpenKeyExA(RootKey(root), subKey && *subKey ? subKey : nullptr, 0, KEY_READ, key) == ERROR_SUCCESS;
}

// APLogKey: root, backslash, key path, backslash, value name. Whatever goes
// wrong leaves tracing off, a value without any backslash included.
void ApplyLogKey() {
  char copy[sizeof Trace.APLogKey];
  std::memcpy(copy, Trace.APLogKey, sizeof copy);
  char* cut = std::strchr(copy, '\\');
  if (!cut) {
    ForgetLogPath();
    return;
  }
  *cut = 0;
  char* rest = cut + 1;
  const char* subKey = nullptr;
  const char* valueName = rest;
  if (char* last = std::strrchr(rest, '\\')) {
    *last = 0;
    subKey = rest;
    valueName = last + 1;
  }
  HKEY key = nullptr;
  if (!OpenKey(copy, subKey, &key)) {
    ForgetLogPath();
    return;
  }
  AcceptLogPath(ReadString(key, valueName, Trace.LogPath, sizeof Trace.LogPath));
  RegCloseKey(key);
}

}  // namespace

int TraceInit(std::uint8_t role) {
  // A second initialisation (tests do that) must not leak the first mutex.
  if (HANDLE old = TraceMutex.exchange(nullptr)) CloseHandle(old);
  Trace = TraceSettings{};
  Trace.LogLevel = 1;
  Trace.MaxLogSize = 5120;
  Trace.MaxBinFile = 3;
  LogRole = role;

  TraceMutex.store(CreateMutexA(nullptr, FALSE, nullptr));

  HKEY fixed = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kFixedKey, 0, KEY_READ, &fixed) != ERROR_SUCCESS) return 0;
  ReadTraceValues(fixed);
  ReadString(fixed, "APRegKey", Trace.APRegKey, sizeof Trace.APRegKey);
  ReadString(fixed, "APLogKey", Trace.APLogKey, sizeof Trace.APLogKey);
  RegCloseKey(fixed);

  if (!Trace.APRegKey[0]) {
    if (Trace.APLogKey[0]) ApplyLogKey();
    return 1;
  }

  // APRegKey: the root name up to the first backslash after any leading
  // ones, then the subkey path (none when nothing follows).
  char copy[sizeof Trace.APRegKey];
  std::memcpy(copy, Trace.APRegKey, sizeof copy);
  char* root = copy;
  while (*root == '\\') ++root;
  if (!*root) {
    Trace.APRegKey[0] = 0;
    return 1;
  }
  const char* subKey = nullptr;
  if (char* cut = std::strchr(root, '\\')) {
    *cut = 0;
    subKey = cut + 1;
  }
  HKEY app = nullptr;
  if (!OpenKey(root, subKey, &app)) {
    // An unusable application key leaves the fixed key's settings, and
    // APLogKey is not applied either.
    Trace.APRegKey[0] = 0;
    return 1;
  }
  ReadTraceValues(app);
  RegCloseKey(app);

  if (Trace.APLogKey[0]) ApplyLogKey();
  return 1;
}

void TraceClose() {
  if (HANDLE m = TraceMutex.exchange(nullptr)) CloseHandle(m);
}

HANDLE TraceMutexHandle() { return TraceMutex.load(); }

}  // namespace kav
