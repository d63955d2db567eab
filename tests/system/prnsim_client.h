// The tests' side of the printer simulator (tests/prnsim): its control file
// and its log, reached through Z:. The port's entry in
// HKLM\Software\Wine\Ports names the simulator's link for the port; the
// control file sim-PORT.ctl and the log sim-PORT.log lie beside it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "KavLoif.h"
#include "platform/win32.h"
#include "process_util.h"

namespace systest {

struct SimEvent {
  std::uint64_t usec = 0;  // the simulator's clock, microseconds
  std::string kind;        // rx, tx, host, pulse, reset, lines, ctl, mark, ...
  std::string args;
};

// Where the simulator keeps a port's files: Z:\...\sim-PORT, to which .ctl
// and .log are added (and .addr for a network printer, NETn, whose files lie
// beside COM5's). Empty, with the reason in `why`, when it serves no such
// port.
inline std::string SimBase(const std::string& port, std::string* why = nullptr) {
  auto fail = [&](const std::string& reason) {
    if (why) *why = reason;
    return std::string();
  };
  HKEY key = nullptr;
  char value[1024] = {};
  DWORD size = sizeof value - 1, type = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Wine\\Ports", 0, KEY_READ, &key) != ERROR_SUCCESS)
    return fail("no HKLM\\Software\\Wine\\Ports");
  const std::string mapped = port.compare(0, 3, "NET") == 0 ? "COM5" : port;
  const LONG r = RegQueryValueExA(key, mapped.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  if (r != ERROR_SUCCESS || type != REG_SZ || value[0] != '/') return fail(mapped + " is not mapped to a simulator link");
  std::string dir = "Z:";
  for (const char* c = value; *c; ++c) dir += *c == '/' ? '\\' : *c;
  dir.erase(dir.find_last_of('\\') + 1);
  const std::string base = dir + "sim-" + port;
  if (GetFileAttributesA((base + ".log").c_str()) == INVALID_FILE_ATTRIBUTES)
    return fail("the printer simulator does not serve " + port + " (no " + base + ".log)");
  return base;
}

// The address of the network port `port` (the registry value of its name
// under VQL_NETWORK_KEY, in this process's view of the registry).
inline bool SetNetAddress(const std::string& port, const std::string& text) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, VQL_NETWORK_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return false;
  const LONG r = RegSetValueExA(key, port.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                static_cast<DWORD>(text.size() + 1));
  RegCloseKey(key);
  return r == ERROR_SUCCESS;
}

// A network printer of the simulator (NETn) at its address: "127.0.0.1:PORT"
// from sim-NETn.addr.
inline bool UseSimAddress(const std::string& port) {
  const std::string base = SimBase(port);
  std::string address = base.empty() ? std::string() : ReadText(base + ".addr");
  while (!address.empty() && (address.back() == '\n' || address.back() == '\r')) address.pop_back();
  return !address.empty() && SetNetAddress(port, address);
}

// Appends command lines to the control file of `base`, then "mark TAG": the
// simulator logs the mark once it has applied all before it.
inline bool WriteCommands(const std::string& base, const std::string& lines, const std::string& tag) {
  std::string text = lines;
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += "mark " + tag + "\n";
  HANDLE h = CreateFileA((base + ".ctl").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  const BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
  CloseHandle(h);
  return ok && n == text.size();
}

// This process's clock in microseconds (QueryPerformanceCounter).
inline std::uint64_t NowUsec() {
  LARGE_INTEGER c, f;
  QueryPerformanceCounter(&c);
  QueryPerformanceFrequency(&f);
  return static_cast<std::uint64_t>(c.QuadPart) * 1000000u / static_cast<std::uint64_t>(f.QuadPart);
}

class SimPrinter {
 public:
  explicit SimPrinter(const std::string& port) : port_(port) { base_ = SimBase(port, &why_); }

  bool Present() const { return !base_.empty(); }
  const std::string& Why() const { return why_; }

  // Appends command lines and waits until the simulator has applied them
  // all: it logs the mark that follows them.
  bool Command(const std::string& lines, DWORD timeoutMs = 5000) {
    char tag[64];
    std::snprintf(tag, sizeof tag, "%s-%lu-%u-%lu", port_.c_str(), static_cast<unsigned long>(GetCurrentProcessId()),
                  ++marks_, static_cast<unsigned long>(GetTickCount()));
    if (!WriteCommands(base_, lines, tag)) return false;
    const std::string want = std::string(" mark ") + tag + "\n";
    const DWORD start = GetTickCount();
    for (;;) {
      const std::string log = Log();
      const std::size_t at = log.find(want);
      if (at != std::string::npos) {
        mark_ = at + want.size();
        return true;
      }
      if (GetTickCount() - start > timeoutMs) return false;
      Sleep(2);
    }
  }
  // Waits until the simulator has taken everything done so far; Since()
  // still counts from the last Command.
  bool Sync(DWORD timeoutMs = 5000) {
    const std::size_t mark = mark_;
    const bool ok = Command("", timeoutMs);
    mark_ = mark;
    return ok;
  }

  std::string Log() const { return ReadText(base_ + ".log"); }

  // The simulator's clock and NowUsec run at the same rate from different
  // origins: the offset (simulator minus this process) comes from the
  // quickest of a few marks that the simulator logs while this process waits
  // for them; `roundTrip` is that quickest wait, twice the offset's error.
  bool ClockOffset(std::int64_t* offset, std::uint64_t* roundTrip) {
    *roundTrip = ~0ull;
    for (int k = 0; k < 10; ++k) {
      const std::uint64_t a = NowUsec();
      if (!Command("")) return false;
      const std::uint64_t b = NowUsec();
      const std::string log = Log();
      const std::size_t at = log.rfind(" mark ");
      if (at == std::string::npos) return false;
      const std::size_t line = log.rfind('\n', at);
      const std::uint64_t m = std::strtoull(log.c_str() + (line == std::string::npos ? 0 : line + 1), nullptr, 10);
      if (b - a < *roundTrip) {
        *roundTrip = b - a;
        *offset = static_cast<std::int64_t>(m) - static_cast<std::int64_t>((a + b) / 2);
      }
    }
    return true;
  }

  // The events logged after the mark of the last Command or Sync, with
  // `kind` (all when empty).
  std::vector<SimEvent> Since(const std::string& kind = "") const {
    std::vector<SimEvent> events;
    const std::string log = Log();
    std::size_t pos = mark_ <= log.size() ? mark_ : log.size();
    while (pos < log.size()) {
      std::size_t end = log.find('\n', pos);
      if (end == std::string::npos) break;  // a line still being written
      const std::string line = log.substr(pos, end - pos);
      pos = end + 1;
      SimEvent e;
      const std::size_t sp1 = line.find(' ');
      if (sp1 == std::string::npos) continue;
      e.usec = std::strtoull(line.substr(0, sp1).c_str(), nullptr, 10);
      const std::size_t sp2 = line.find(' ', sp1 + 1);
      e.kind = line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
      if (sp2 != std::string::npos) e.args = line.substr(sp2 + 1);
      if (kind.empty() || e.kind == kind) events.push_back(e);
    }
    return events;
  }

  // The bytes the printer received after the last mark, as hex.
  std::string Received() const {
    std::string hex;
    for (const auto& e : Since("rx")) hex += e.args;
    return hex;
  }

 private:
  std::string port_;
  std::string base_;  // Z:\...\sim-COMn, to which .ctl and .log are added
  std::string why_;
  std::size_t mark_ = 0;
  unsigned marks_ = 0;
};

}  // namespace systest
