// Common ground of the port driver tests: the simulation with its devices,
// AdaptiveReadConstant back at 1 around every test, and port tracing into a
// simulated log directory on request.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "port/port.h"
#include "sim/printer_model.h"
#include "sim/sim_devices.h"
#include "sim/sim_files.h"
#include "trace/trace_config.h"

namespace kavtest {

class PortTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    kav::AdaptiveReadConstant.store(1);
  }
  void TearDown() override {
    kav::AdaptiveReadConstant.store(1);
    kav::Trace = kav::TraceSettings{};
    SimTest::TearDown();
  }

  // Port traffic goes to C:\Logs\KavStmMon.log from now on.
  void TraceOn(std::uint32_t level = 0x10) {
    sim::MakeDirectory("C:\\Logs");
    std::strcpy(kav::Trace.LogPath, "C:\\Logs");
    kav::Trace.LogLevel = level;
    kav::Trace.MaxLogSize = 1024;
    std::strcpy(kav::Trace.LogFileName, "C:\\Logs\\KavStmMon.log");
    std::strcpy(kav::Trace.BackupFileName, "C:\\Logs\\KavStmMon_BAK.log");
  }

  // The log's lines without their "\r\n".
  static std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    auto bytes = sim::FileBytes("C:\\Logs\\KavStmMon.log");
    if (!bytes) return lines;
    std::size_t start = 0;
    while (start < bytes->size()) {
      std::size_t end = bytes->find("\r\n", start);
      if (end == std::string::npos) end = bytes->size();
      lines.push_back(bytes->substr(start, end - start));
      start = end + 2;
    }
    return lines;
  }

  // "CODE,data" of a line: the header's time and thread id left out.
  static std::string CodeAndData(const std::string& line) {
    if (line.size() < 31) return line;
    std::string s = line.substr(19, 3);
    if (line.size() > 31) s += line.substr(31);
    return s;
  }
};

// A device that goes away under its handle (an adapter pulled out): every call
// on that handle fails from then on, also once the device is back; only a new
// open reaches it again.
inline void KillHandleUntilReopened(const std::shared_ptr<sim::Device>& device) {
  const int opensThen = device->Opens();
  sim::OnFaultPoint([device, opensThen](const char* function, std::uint64_t) {
    static const char* const kOnTheHandle[] = {"GetCommModemStatus", "ClearCommError", "ReadFile", "WriteFile"};
    if (device->Opens() != opensThen) return;
    for (const char* f : kOnTheHandle)
      if (std::strcmp(function, f) == 0) sim::FailCall(function, 1, ERROR_GEN_FAILURE);
  });
}

inline bool SameTimeouts(const COMMTIMEOUTS& t, DWORD a, DWORD b, DWORD c, DWORD d, DWORD e) {
  return t.ReadIntervalTimeout == a && t.ReadTotalTimeoutMultiplier == b && t.ReadTotalTimeoutConstant == c &&
         t.WriteTotalTimeoutMultiplier == d && t.WriteTotalTimeoutConstant == e;
}

inline std::string Show(const COMMTIMEOUTS& t) {
  std::ostringstream s;
  s << "(" << t.ReadIntervalTimeout << ", " << t.ReadTotalTimeoutMultiplier << ", " << t.ReadTotalTimeoutConstant
    << ", " << t.WriteTotalTimeoutMultiplier << ", " << t.WriteTotalTimeoutConstant << ")";
  return s.str();
}

#define EXPECT_TIMEOUTS(t, a, b, c, d, e) \
  EXPECT_TRUE(::kavtest::SameTimeouts((t), (a), (b), (c), (d), (e))) << "time-outs " << ::kavtest::Show(t)

}  // namespace kavtest
