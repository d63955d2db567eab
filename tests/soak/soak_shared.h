// What both roles of the soak share (tests/soak/kavsoak.cpp): the kinds of
// operation and the counters that a worker keeps for the driver, the names of
// the objects between them, handle counts, and the scanner data of a transfer.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "base/hex_text.h"

namespace soak {

enum Kind { kStatus, kIo, kIoEx, kRts, kReset, kCancel, kArm, kScan, kKinds };
inline const char* const kKindNames[kKinds] = {"status", "io", "ioex", "rts", "reset", "cancel", "arm", "scan"};

// The counters a worker keeps in shared memory for the driver's recovery check.
struct Stats {
  volatile LONG total[kKinds];
  volatile LONG ok[kKinds];
};

inline constexpr char kGoEvent[] = "KavSoak.Go";
inline constexpr char kStopEvent[] = "KavSoak.Stop";
inline std::string StatsName(const std::string& worker) { return "KavSoak.Stats." + worker; }

// The process's handle count. Wine answers GetProcessHandleCount with 0, so
// there the handles are counted one by one: a handle value is valid when it
// can be looked at (this process) or duplicated (another one). Wine gives
// out the lowest free values first, so a long run of invalid ones is the end.
inline DWORD Handles(HANDLE process = GetCurrentProcess()) {
  DWORD n = 0;
  if (GetProcessHandleCount(process, &n) && n != 0) return n;
  const bool self = process == GetCurrentProcess();
  DWORD gap = 0;
  for (ULONG_PTR v = 4; gap < 4096; v += 4) {
    HANDLE h = reinterpret_cast<HANDLE>(v);
    bool valid = false;
    if (self) {
      DWORD flags = 0;
      valid = GetHandleInformation(h, &flags) != FALSE;
    } else {
      HANDLE copy = nullptr;
      valid = DuplicateHandle(process, h, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS) != FALSE;
      if (valid) CloseHandle(copy);
    }
    if (valid) {
      ++n;
      gap = 0;
    } else {
      ++gap;
    }
  }
  return n;
}

// What each handle of a process is, "value type name", to tell a leak's
// handles apart from those that Wine keeps for itself once a facility has
// been used. Through ntdll's NtQueryObject, on a copy for another process.
struct ObjectText {
  USHORT length, maximum;
  WCHAR* buffer;
};
using QueryObject = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);

inline std::string ObjectInfo(QueryObject query, HANDLE h, int what) {
  alignas(8) unsigned char buf[2048] = {};
  ULONG n = 0;
  if (!query || query(h, what, buf, sizeof buf - 2, &n) < 0) return "?";
  const auto* t = reinterpret_cast<const ObjectText*>(buf);
  std::string text;
  for (USHORT i = 0; t->buffer && i < t->length / 2; ++i) text += t->buffer[i] < 128 ? static_cast<char>(t->buffer[i]) : '?';
  return text.empty() ? "-" : text;
}

inline std::vector<std::string> HandleList(HANDLE process = GetCurrentProcess()) {
  const auto query = reinterpret_cast<QueryObject>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryObject")));
  const bool self = process == GetCurrentProcess();
  std::vector<std::string> list;
  DWORD gap = 0;
  for (ULONG_PTR v = 4; gap < 4096; v += 4) {
    HANDLE h = reinterpret_cast<HANDLE>(v), copy = nullptr;
    DWORD flags = 0;
    const bool valid = self ? GetHandleInformation(h, &flags) != FALSE
                            : DuplicateHandle(process, h, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS) != FALSE;
    if (!valid) {
      ++gap;
      continue;
    }
    gap = 0;
    const HANDLE look = self ? h : copy;
    char value[16];
    std::snprintf(value, sizeof value, "%04lX", static_cast<unsigned long>(v));
    list.push_back(std::string(value) + " " + ObjectInfo(query, look, 2) + " " + ObjectInfo(query, look, 1));
    if (copy) CloseHandle(copy);
  }
  return list;
}

// Lines of `now` that `before` does not have, and the other way round.
inline void PrintHandleChanges(const char* what, const std::vector<std::string>& before, const std::vector<std::string>& now) {
  for (const auto& h : now)
    if (std::find(before.begin(), before.end(), h) == before.end()) std::printf("%s new %s\n", what, h.c_str());
  for (const auto& h : before)
    if (std::find(now.begin(), now.end(), h) == now.end()) std::printf("%s gone %s\n", what, h.c_str());
}

// The scanner data that the simulator sends for transfer `counter`: three
// terminated blocks whose data is the counter as six letters A..J (never a
// byte that the status reader could take for a status or a marker).
inline std::string ScanLetters(unsigned counter) {
  std::string s(6, 'A');
  for (int i = 5; i >= 0; --i, counter /= 10) s[static_cast<std::size_t>(i)] = static_cast<char>('A' + counter % 10);
  return s;
}

// What the application's scanner buffer holds after the whole transfer: the
// status reader takes the first block's byte 1, the transfer puts FF there.
inline std::string ScanExpected(unsigned counter) {
  const std::string d = ScanLetters(counter);
  return std::string("\x37\xFF\x01", 3) + d + '\0' + std::string("\x37\x02\x03", 3) + d + '\0' +
         std::string("\x37\x03\x02", 3) + d + '\0';
}

inline std::string ScanCommand(unsigned counter) {
  const std::string d = ScanLetters(counter);
  auto block = [&](const char* head) { return kav::HexText(std::string(head, 3) + d + '\0'); };
  return "scan " + block("\x37\x01\x01") + " " + block("\x37\x02\x03") + " " + block("\x37\x03\x02");
}

// The two roles; each returns the program's exit code.
int RunWorker(const std::string& name, const std::string& port, const std::string& runDir, bool nt);
int RunDriver(const std::string& runDir, DWORD seconds, DWORD logKb, bool monitor);

}  // namespace soak
