// A port whose far end a test writes byte by byte: bytes arrive at chosen
// ticks of the virtual clock, writes are recorded (or fail with a chosen
// error word), and the modem lines say on line or not. Reads wait as a
// serial port with the set time-outs would, by moving the virtual clock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "port/port.h"
#include "sim/sim_streams.h"
#include "sim/sim.h"

namespace kavtest {

struct ScriptedPort : sim::Stream {
  struct Byte {
    std::uint8_t value;
    DWORD at;  // tick from which it can be read
  };
  std::deque<Byte> input;
  std::vector<std::uint8_t> written;
  std::vector<std::size_t> writeSizes;
  COMMTIMEOUTS timeouts{};
  std::vector<COMMTIMEOUTS> timeoutLog;
  DWORD failWrites = 0;        // error word of the next failing writes (0: writes succeed)
  int failWriteCount = 0;      // how many writes fail (-1: all)
  DWORD pendingError = 0;
  bool online = true;
  std::size_t reads = 0;
  // Called after every write with the bytes written: lets a test answer.
  std::function<void(const std::vector<std::uint8_t>&)> onWrite;

  void Send(std::initializer_list<std::uint8_t> bytes, DWORD delay = 0) { Send(std::vector<std::uint8_t>(bytes), delay); }
  void Send(const std::vector<std::uint8_t>& bytes, DWORD delay = 0) {
    sim::Guard g(sim::Mutex());
    DWORD at = GetTickCount() + delay;
    if (!input.empty() && input.back().at > at) at = input.back().at;
    for (auto b : bytes) input.push_back({b, at});
  }

  BOOL Read(void* buffer, DWORD count, DWORD* got) override {
    auto* out = static_cast<std::uint8_t*>(buffer);
    ++reads;
    const DWORD deadline = GetTickCount() + timeouts.ReadTotalTimeoutMultiplier * count + timeouts.ReadTotalTimeoutConstant;
    DWORD n = 0;
    while (n < count) {
      sim::Guard g(sim::Mutex());
      const DWORD now = GetTickCount();
      if (!input.empty() && static_cast<std::int32_t>(input.front().at - now) <= 0) {
        out[n++] = input.front().value;
        input.pop_front();
        continue;
      }
      const DWORD next = input.empty() ? deadline + 1 : input.front().at;
      if (static_cast<std::int32_t>(next - deadline) > 0) {
        if (static_cast<std::int32_t>(deadline - now) > 0) sim::AdvanceClock(deadline - now);
        break;
      }
      sim::AdvanceClock(next - now);
    }
    *got = n;
    return TRUE;
  }
  BOOL Write(const void* data, DWORD count, DWORD* put) override {
    if (failWriteCount != 0 && failWrites != 0) {
      if (failWriteCount > 0) --failWriteCount;
      pendingError = failWrites;
      *put = 0;
      SetLastError(ERROR_GEN_FAILURE);
      return FALSE;
    }
    auto* p = static_cast<const std::uint8_t*>(data);
    std::vector<std::uint8_t> bytes(p, p + count);
    written.insert(written.end(), bytes.begin(), bytes.end());
    writeSizes.push_back(count);
    *put = count;
    if (onWrite) onWrite(bytes);
    return TRUE;
  }
  BOOL Purge(DWORD) override { return TRUE; }
  BOOL SetTimeouts(const COMMTIMEOUTS& t) override {
    timeouts = t;
    timeoutLog.push_back(t);
    return TRUE;
  }
  BOOL GetTimeouts(COMMTIMEOUTS* t) override {
    *t = timeouts;
    return TRUE;
  }
  BOOL ClearError(DWORD* errors, COMSTAT*) override {
    if (errors) *errors = pendingError;
    pendingError = 0;
    return TRUE;
  }
  BOOL ModemStatus(DWORD* status) override {
    *status = online ? MS_DSR_ON : 0;
    return TRUE;
  }
};

// Registers ports by name for CreateFileA; the simulation's reset forgets them.
class ScriptedPorts {
 public:
  static ScriptedPorts& Get() {
    static ScriptedPorts* p = new ScriptedPorts;
    return *p;
  }
  std::shared_ptr<ScriptedPort> Add(const std::string& name) {
    auto port = std::make_shared<ScriptedPort>();
    sim::Guard g(sim::Mutex());
    ports_.push_back({name, port});
    return port;
  }

 private:
  ScriptedPorts() {
    sim::AddOpener([this](LPCSTR n, DWORD, DWORD, DWORD, DWORD, HANDLE* out) {
      sim::Guard g(sim::Mutex());
      for (auto& [name, port] : ports_)
        if (name == n) {
          *out = sim::AddHandle(port);
          return true;
        }
      return false;
    });
    sim::OnReset([this] { ports_.clear(); });
  }
  std::vector<std::pair<std::string, std::shared_ptr<ScriptedPort>>> ports_;
};

// A plain driver over a scripted port, opened.
inline std::unique_ptr<kav::CPort> OpenScripted(const std::string& name) {
  auto p = std::make_unique<kav::CPort>(name.c_str());
  p->Open();
  return p;
}

}  // namespace kavtest
