// A port for the fuzz targets: it answers reads from a fixed byte string,
// swallows writes, and on an empty read lets the virtual clock run for as
// long as the port's time-outs say, so that every wait ends.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/sim_streams.h"
#include "sim/sim.h"

namespace fuzzport {

struct BytePort : sim::Stream {
  std::vector<std::uint8_t> input;
  std::size_t at = 0;
  COMMTIMEOUTS timeouts{1, 0, 1, 1, 2000};
  std::size_t writes = 0;

  BOOL Read(void* buffer, DWORD count, DWORD* got) override {
    sim::Guard g(sim::Mutex());
    const std::size_t n = std::min<std::size_t>(count, input.size() - at);
    if (n) std::memcpy(buffer, input.data() + at, n);
    at += n;
    *got = static_cast<DWORD>(n);
    if (n < count) sim::AdvanceClock(std::max<DWORD>(1, timeouts.ReadTotalTimeoutMultiplier * count +
                                                            timeouts.ReadTotalTimeoutConstant));
    return TRUE;
  }
  BOOL Write(const void*, DWORD count, DWORD* put) override {
    ++writes;
    *put = count;
    return TRUE;
  }
  BOOL Purge(DWORD) override { return TRUE; }
  BOOL SetTimeouts(const COMMTIMEOUTS& t) override {
    timeouts = t;
    return TRUE;
  }
  BOOL ClearError(DWORD* errors, COMSTAT*) override {
    if (errors) *errors = 0;
    return TRUE;
  }
  BOOL ModemStatus(DWORD* status) override {
    *status = 0x30;
    return TRUE;
  }
};

// Makes CreateFileA open `name` as the given port (once per process).
inline std::shared_ptr<BytePort>& Current() {
  static std::shared_ptr<BytePort> port;
  return port;
}

inline void Install(const std::string& name) {
  static bool installed = false;
  if (installed) return;
  installed = true;
  sim::AddOpener([name](LPCSTR n, DWORD, DWORD, DWORD, DWORD, HANDLE* out) {
    if (name != n || !Current()) return false;
    *out = sim::AddHandle(Current());
    return true;
  });
}

}  // namespace fuzzport
