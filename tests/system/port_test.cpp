// The serial driver under Wine on a pty COM port, with the printer simulator
// (tests/prnsim) at the far end and the modem-line shim (tests/modemshim) in
// this process. Each test has a COM port of its own (COM5 to COM8), since
// the tests run in parallel; COM9 belongs to the tests that hold the fixed
// registry key's lock (tests/system/trace, tests/system/monitor).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "port/com_port.h"
#include "port/port.h"
#include "prnsim_client.h"
#include "wine_settings.h"

namespace {

using systest::SetDefaultConfig;
using systest::SimEvent;
using systest::SimPrinter;

constexpr DWORD kTick = 16;  // GetTickCount's step under Wine

DWORD Since(DWORD start) { return GetTickCount() - start; }

// A default configuration with 8 data bits and no parity: a Linux pty keeps
// those whatever it is asked (its driver forces CS8 and clears PARENB), so
// the baud rate, the stop bits and the flow control are what shows.
DCB Config(DWORD baud, BYTE stopBits, bool outX, bool inX, bool ctsFlow) {
  DCB d{};
  d.DCBlength = sizeof d;
  d.BaudRate = baud;
  d.fBinary = 1;
  d.ByteSize = 8;
  d.Parity = NOPARITY;
  d.StopBits = stopBits;
  d.fOutX = outX;
  d.fInX = inX;
  d.XonChar = 0x11;
  d.XoffChar = 0x13;
  d.XonLim = 64;
  d.XoffLim = 64;
  d.fOutxCtsFlow = ctsFlow;
  d.fRtsControl = ctsFlow ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
  // Whatever the configuration says about DTR, the driver decides it.
  d.fDtrControl = outX && inX ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
  return d;
}

// The DTR level of the host's last write of its modem lines.
int LastHostDtr(const std::vector<SimEvent>& host) {
  if (host.empty()) return -1;
  return host.back().args.find("dtr=1") != std::string::npos ? 1 : 0;
}

std::vector<int> DtrLevels(const std::vector<SimEvent>& host) {
  std::vector<int> levels;
  for (const auto& e : host) {
    const int level = e.args.find("dtr=1") != std::string::npos ? 1 : 0;
    if (levels.empty() || levels.back() != level) levels.push_back(level);
  }
  return levels;
}

class ComPortOnWine : public ::testing::Test {
 protected:
  // A port of the simulator's, with the printer as it starts.
  void Use(const char* port) {
    sim_ = std::make_unique<SimPrinter>(port);
    ASSERT_TRUE(sim_->Present()) << sim_->Why();
    ASSERT_TRUE(sim_->Command("offline 0\ncover 0\npaper-out 0\nsilent 0\ndelay 1\ngap 0\nclear-replies\n"
                              "dsr auto\ndcd 0\ncts 1\nri 0"));
    ASSERT_TRUE(SetDefaultConfig(port, Config(9600, ONESTOPBIT, false, false, false)));
  }
  SimPrinter& sim() { return *sim_; }
  std::unique_ptr<SimPrinter> sim_;
};

TEST_F(ComPortOnWine, OpenAppliesTheDefaultConfiguration) {
  Use("COM5");
  struct Case {
    const char* name;  // as the driver is given it
    DCB config;
    std::uint8_t handshake;
    int dtr;
  };
  const Case cases[] = {
      {"COM5", Config(19200, TWOSTOPBITS, true, true, false), 0, 0},   // XON/XOFF both ways: DTR low
      {"COM5", Config(9600, ONESTOPBIT, false, false, true), 1, 1},    // hardware flow control: DTR high
      {"COM5:", Config(38400, TWOSTOPBITS, true, false, false), 1, 1},  // XON/XOFF one way, name with a colon
      {"COM5", Config(4800, ONESTOPBIT, true, true, false), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.config.BaudRate));
    ASSERT_TRUE(SetDefaultConfig("COM5", c.config));  // looked up without the colon
    ASSERT_TRUE(sim().Command("mark open"));
    kav::CComPort port(c.name);
    ASSERT_EQ(port.Open(), kav::OpenResult::Opened) << GetLastError();
    EXPECT_EQ(port.HandshakeMode, c.handshake);

    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(port.Handle(), &dcb));
    EXPECT_EQ(dcb.BaudRate, c.config.BaudRate);
    EXPECT_EQ(dcb.StopBits, c.config.StopBits);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.fOutX, c.config.fOutX);
    EXPECT_EQ(dcb.fInX, c.config.fInX);
    EXPECT_EQ(dcb.fOutxCtsFlow, c.config.fOutxCtsFlow);
    EXPECT_EQ(dcb.fDtrControl, c.dtr ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE);

    COMMTIMEOUTS t{};
    ASSERT_TRUE(GetCommTimeouts(port.Handle(), &t));
    EXPECT_EQ(t.ReadIntervalTimeout, 1u);
    EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(t.ReadTotalTimeoutConstant, kav::AdaptiveReadConstant.load());
    EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 1u);
    EXPECT_EQ(t.WriteTotalTimeoutConstant, 2000u);

    ASSERT_TRUE(sim().Sync());
    EXPECT_EQ(LastHostDtr(sim().Since("host")), c.dtr) << sim().Log();
    port.Close();
  }
}

TEST_F(ComPortOnWine, IsOnlineFollowsDsrAndCarrierDetect) {
  Use("COM6");
  kav::CComPort port("COM6");
  ASSERT_EQ(port.Open(), kav::OpenResult::Opened);
  struct Case {
    const char* lines;
    int online;
  };
  const Case cases[] = {
      {"dsr 0\ndcd 0\ncts 1\nri 1", 0},  // CTS and RING play no part
      {"dsr 1\ndcd 0\ncts 0\nri 0", 1},
      {"dsr 0\ndcd 1\ncts 0\nri 0", 1},
      {"dsr 1\ndcd 1\ncts 1\nri 0", 1},
      {"dsr auto\ndcd 0\noffline 1", 0},  // a printer switched off line drops DSR
      {"offline 0", 1},
      {"cover 1", 1},  // an open cover leaves DSR up
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    ASSERT_TRUE(sim().Command(c.lines));
    EXPECT_EQ(port.IsOnline(), c.online);
  }
  port.Close();
  EXPECT_EQ(port.IsOnline(), 0);  // closed: the status cannot be read
}

TEST_F(ComPortOnWine, ResetIsAOneMillisecondDtrPulse) {
  Use("COM7");
  struct Case {
    DCB config;
    std::vector<int> levels;  // DTR: to the pulse and back to rest
  };
  const Case cases[] = {
      {Config(9600, ONESTOPBIT, true, true, false), {1, 0}},   // rests low: raised for 1 ms
      {Config(9600, ONESTOPBIT, false, false, true), {0, 1}},  // rests high: dropped for 1 ms
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levels[0] ? "rests low" : "rests high");
    ASSERT_TRUE(SetDefaultConfig("COM7", c.config));
    kav::CComPort port("COM7");
    ASSERT_EQ(port.Open(), kav::OpenResult::Opened);
    // The level Open sets is no part of the pulse: the printer counts two
    // opposite changes within 10 ms as one.
    Sleep(2 * 10);
    ASSERT_TRUE(sim().Command("mark reset"));
    EXPECT_EQ(port.Reset(), kav::ResetResult::Done);
    ASSERT_TRUE(sim().Sync());
    EXPECT_EQ(DtrLevels(sim().Since("host")), c.levels) << sim().Log();
    const auto pulses = sim().Since("pulse");
    ASSERT_EQ(pulses.size(), 1u) << sim().Log();
    const unsigned long width = std::strtoul(pulses[0].args.c_str(), nullptr, 10);
    EXPECT_GE(width, 1000u);  // Sleep(1) at least
    EXPECT_LT(width, 10000u);
    EXPECT_EQ(sim().Since("reset").size(), 1u);
    port.Close();
    // Closed: the pulse goes nowhere, and Reset still reports 0.
    ASSERT_TRUE(sim().Command("mark closed"));
    EXPECT_EQ(port.Reset(), kav::ResetResult::Done);
    ASSERT_TRUE(sim().Sync());
    EXPECT_TRUE(sim().Since("host").empty());
  }
}

TEST_F(ComPortOnWine, ReadsHonourTheirTimeouts) {
  Use("COM8");
  kav::CComPort port("COM8");
  ASSERT_EQ(port.Open(), kav::OpenResult::Opened);
  std::uint8_t buf[8] = {};
  std::uint32_t got = 99;

  // A silent printer: one read waits its total time-out.
  port.SetTimeouts(1, 0, 200, 1, 2000);
  port.ApplyTimeouts();
  DWORD start = GetTickCount();
  EXPECT_EQ(port.Read(buf, 4, &got), 0);
  DWORD took = Since(start);
  EXPECT_EQ(got, 0u);
  EXPECT_GE(took + kTick, 200u);
  EXPECT_LE(took, 200u + kTick);

  // Two of four bytes: the read ends short, within its time-out.
  ASSERT_TRUE(sim().Command("send ABCD"));
  Sleep(20);
  start = GetTickCount();
  EXPECT_EQ(port.Read(buf, 4, &got), 0);
  took = Since(start);
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(buf[0], 0xAB);
  EXPECT_EQ(buf[1], 0xCD);
  EXPECT_LE(took, 200u + kTick);

  // A read of many bytes with an interval time-out ends soon after the last
  // byte that came, not at its total time-out (20100 ms here).
  ASSERT_TRUE(sim().Command("send 41"));
  Sleep(20);
  port.SetTimeouts(1, 1, 100, 1, 2000);
  port.ApplyTimeouts();
  std::vector<std::uint8_t> many(20000);
  start = GetTickCount();
  EXPECT_EQ(port.Read(many.data(), 20000, &got), 0);
  took = Since(start);
  EXPECT_EQ(got, 1u);
  EXPECT_LE(took, 100u + kTick);

  // A slow answer, one byte every 60 ms: ReadAll keeps reading until it is whole.
  ASSERT_TRUE(sim().Command("gap 60\nreply 1D4949 414243"));
  std::uint32_t written = 0;
  ASSERT_EQ(port.Write("\x1D\x49\x49", 3, &written, nullptr), 1);
  port.ApplyRestingTimeouts();
  start = GetTickCount();
  EXPECT_EQ(port.ReadAll(buf, 3, &got), 1);
  took = Since(start);
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "ABC");
  EXPECT_GE(took + kTick, 2u * 60);
  ASSERT_TRUE(sim().Sync());
  EXPECT_EQ(sim().Received(), "1D4949");

  // A silent printer and a one-second limit: ReadAll gives up once more
  // than a second has passed; its last read may have run up to the read
  // time-out it had grown to by then (10 ms more every 12 reads).
  port.SetReadAllTimeout(1);
  start = GetTickCount();
  EXPECT_EQ(port.ReadAll(buf, 3, &got), 0);
  took = Since(start);
  EXPECT_EQ(got, 0u);
  EXPECT_GE(took + kTick, 1000u);
  EXPECT_LE(took, 1000u + kTick + 60);
  EXPECT_EQ(kav::AdaptiveReadConstant.load(), 1u);
  COMMTIMEOUTS t{};
  ASSERT_TRUE(GetCommTimeouts(port.Handle(), &t));
  EXPECT_EQ(t.ReadTotalTimeoutConstant, 1u);
  port.Close();
}

// Every COM number that is not the simulator's is claimed in the registry
// without a device (scripts/wine-ports.sh): none reaches a real serial port.
TEST(ComPortsOnWine, PortsWithoutADeviceDoNotOpen) {
  for (const char* name : {"COM1", "COM2", "COM3", "COM4", "COM13", "COM99"}) {
    SCOPED_TRACE(name);
    kav::CComPort port(name);
    EXPECT_EQ(port.Open(), kav::OpenResult::Failed);
    EXPECT_EQ(port.Handle(), INVALID_HANDLE_VALUE);
  }
}

}  // namespace
