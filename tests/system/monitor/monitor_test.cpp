// The status monitor under Wine: KavStmMon.exe serves COM9, a pty with the
// printer simulator (tests/prnsim) behind it, while this application calls
// the real DLL on the Windows NT path (platform id 2, Wine's default). The
// tests share that one port (with the trace tests), so ctest runs them one
// at a time.
//
// Two figures are printed as "[figure] ..." lines for docs/monitor.md: the
// cost of a status read with automatic status armed, and the time from the
// printer's last byte of a status report to the application seeing it
// (QueryPerformanceCounter under Wine counts CLOCK_MONOTONIC in 100 ns
// units, the simulator's log the same clock in microseconds).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "KavLoifProfile.h"
#include "monitor/event_sink.h"
#include "prnsim_client.h"
#include "support.h"
#include "base/hex_text.h"
#include "wine_settings.h"

namespace {

using systest::Companion;
using systest::Dll;
using systest::SimPrinter;
using Bytes = std::vector<unsigned char>;

constexpr char kPort[] = "COM9";
constexpr char kBlock[] = "VQSTMComMemCOM9";

using systest::NowUsec;

// The printer as every test here starts with it, whatever the test before
// left (the trace tests slow its bytes down on the same port).
constexpr char kPrinterAtRest[] =
    "offline 0\ncover 0\npaper-out 0\nnear-end 0\nerror 0\nsilent 0\ndelay 1\ngap 0\nclear-replies\ndsr auto";

std::string HexText(const Bytes& b) { return kav::HexText(b.data(), b.size()); }

// A monitor to run: the exe, what it is given beyond the port, a name.
struct MonitorRun {
  std::string exe, options, name;
};
void PrintTo(const MonitorRun& run, std::ostream* os) { *os << run.exe << run.options; }

// This build's monitor, the same looking for the block as a session-0
// service does (the global namespace, then each session's object path: Wine
// runs every process in session 1, so it finds the application's block
// through \Sessions\1\BaseNamedObjects), and the other word size's when the
// run names it.
std::vector<MonitorRun> Monitors() {
  std::vector<MonitorRun> m{{"KavStmMon.exe", "", "ThisBuild"}, {"KavStmMon.exe", " --as-session-0", "AsService"}};
  if (const char* other = std::getenv("KAV_OTHER_KAVSTMMON"); other && *other) m.push_back({other, "", "OtherWordSize"});
  return m;
}

class MonitorOnWine : public ::testing::TestWithParam<MonitorRun> {
 protected:
  void SetUp() override {
    ASSERT_EQ(dll_.found, 14);
    sim_ = std::make_unique<SimPrinter>(kPort);
    ASSERT_TRUE(sim_->Present()) << sim_->Why();
    ASSERT_TRUE(sim_->Command(std::string(kPrinterAtRest) + "\ndcd 0\ncts 1\nri 0"));
    ASSERT_TRUE(systest::SetRtsOnConfig(kPort));
    ASSERT_TRUE(kav::profile::ModelPrinter(c_));
    monitor_ = std::make_unique<Companion>(GetParam().exe, std::string(kPort) + " --seconds 240" + GetParam().options);
    ASSERT_TRUE(monitor_->Started());
    ASSERT_TRUE(monitor_->WaitFor("serving COM9")) << monitor_->Stop().text;
    Create();
    // Where the block was found: by its name in the monitor's own session, or
    // through session 1's object path by the service's lookup.
    ASSERT_TRUE(Said(GetParam().options.empty() ? "in this session" : "in session 1")) << monitor_->Stop().text;
    rec_.assign(c_.recordSize, 0);
  }
  void TearDown() override {
    if (created_) dll_.DeleteComMemory(kBlock);
    if (monitor_) {
      const auto out = monitor_->Stop();
      if (HasFailure()) std::printf("monitor said:\n%s\n", out.text.c_str());
    }
  }

  void Create() {
    ASSERT_EQ(dll_.CreateComMemory(kBlock, "systest", c_.monitorInterval, c_.realTimeStatus.data(), c_.status.data(),
                                   c_.prelude.data(), c_.bitMap.data(), c_.CancelOrNull(), c_.extAreaLength),
              VQL_OK);
    created_ = true;
  }
  void Delete() {
    dll_.DeleteComMemory(kBlock);
    created_ = false;
  }
  // The monitor's output so far, without ending it.
  bool Said(const std::string& text, DWORD ms = 3000) { return monitor_->WaitFor(text, ms); }

  Bytes Rec(std::size_t from, std::size_t n) const { return Bytes(rec_.begin() + from, rec_.begin() + from + n); }
  int Status() { return dll_.GetStatus(kPort, 0, rec_.data()); }
  // Polls the status as an application does until the record shows `asb`.
  bool StatusShows(const Bytes& asb, DWORD ms = 3000) {
    return systest::PollUntil([&] { return Status() == VQL_OK && Rec(4, 4) == asb; }, ms, 5);
  }
  // The monitor raises the notice just after it posts the first status after
  // a gap, so that no copy can lose it: it comes with the record that shows
  // that status or with the next one.
  bool NoticeComes() {
    if (rec_[0] & VQL_STATUS_NOTICE_BIT) return true;
    Sleep(50);
    return Status() == VQL_OK && (rec_[0] & VQL_STATUS_NOTICE_BIT) != 0;
  }
  bool StatusFails(DWORD ms = 5000) {
    return systest::PollUntil([&] { return Status() == VQL_ERR_FAILED; }, ms, 10);
  }
  std::uint16_t State() {
    HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, kBlock);
    if (!h) return 0;
    auto* v = static_cast<const unsigned char*>(MapViewOfFile(h, FILE_MAP_READ, 0, 0, VQL_HEADER_SIZE));
    std::uint16_t s = v ? static_cast<std::uint16_t>(v[VQL_OFS_STATE_FLAGS] | v[VQL_OFS_STATE_FLAGS + 1] << 8) : 0;
    if (v) UnmapViewOfFile(v);
    CloseHandle(h);
    return s;
  }

  Dll dll_;
  std::unique_ptr<SimPrinter> sim_;
  std::unique_ptr<Companion> monitor_;
  kav::profile::Compiled c_;
  Bytes rec_;
  bool created_ = false;
};

TEST_P(MonitorOnWine, StatusChangesAndRealTimeStatus) {
  ASSERT_EQ(Status(), VQL_OK);
  EXPECT_EQ(Rec(4, 4), (Bytes{0x10, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Rec(12, 4), (Bytes{0x35, 0x00, 0x40, 0x00}));
  EXPECT_NE(State() & VQL_ST_SERVED, 0);
  EXPECT_EQ(State() & VQL_ST_NO_STATUS, 0);

  // What the printer reports by itself reaches the record, one state after another.
  const struct {
    const char* command;
    Bytes asb;
  } steps[] = {
      {"cover 1", {0x38, 0x00, 0x00, 0x00}}, {"cover 0", {0x10, 0x00, 0x00, 0x00}},
      {"near-end 1", {0x10, 0x00, 0x03, 0x00}}, {"paper-out 1", {0x18, 0x20, 0x0F, 0x00}},
      {"paper-out 0\nnear-end 0", {0x10, 0x00, 0x00, 0x00}},
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(sim_->Command(s.command));
    EXPECT_TRUE(StatusShows(s.asb)) << s.command << ": " << HexText(Rec(0, 16));
  }

  // The real-time status: the printer is asked now (cover open: off line, cause cover).
  ASSERT_TRUE(sim_->Command("cover 1"));
  Bytes rts(c_.recordSize, 0);
  ASSERT_EQ(dll_.GetRTSOffline(kPort, 0, rts.data()), VQL_OK);
  EXPECT_EQ(Bytes(rts.begin() + 4, rts.begin() + 8), (Bytes{0x35, 0x02, 0x40, 0x00}));
  EXPECT_EQ(rts[0] & 0x28, 0x28) << "bit-map bits: off line and cover open";
  ASSERT_TRUE(sim_->Command("cover 0"));
  EXPECT_TRUE(StatusShows({0x10, 0x00, 0x00, 0x00}));
}

// What the companion record tells through the two calls beyond the
// fourteen: who serves and what the printer does, a wait that sees paper
// run out, a killed monitor noticed within seconds, and a restarted one
// giving status again.
TEST_P(MonitorOnWine, PortInfoWaitAndAKilledMonitor) {
  ASSERT_EQ(dll_.foundBeyond, 2);
  auto info = [&] {
    VQL_PORT_INFO i{};
    i.size = sizeof i;
    EXPECT_EQ(dll_.GetPortInfo(kPort, &i), VQL_OK);
    return i;
  };
  ASSERT_EQ(Status(), VQL_OK);
  ASSERT_TRUE(StatusShows({0x10, 0x00, 0x00, 0x00}));
  VQL_PORT_INFO i = info();
  EXPECT_EQ(i.monitor, VQL_MONITOR_SERVES);
  EXPECT_NE(i.monitorProcessId, 0u);
  EXPECT_LT(i.lifeSignAgeMs, 1000u);
  EXPECT_EQ(i.printerAnswers, 1);
  EXPECT_LT(i.statusAgeMs, 5000u);
  EXPECT_EQ(i.lastResult[VQL_KIND_ARM], VQL_OK);
  EXPECT_EQ(i.openError, 0u);

  // Nothing changes: the wait runs out. Paper out: the wait ends with the change.
  EXPECT_EQ(dll_.WaitStatusChange(kPort, 300), VQL_WAIT_TIMED_OUT);
  const DWORD t0 = GetTickCount();
  std::thread paper([&] {
    Sleep(200);
    sim_->Command("paper-out 1");
  });
  bool seen = false;
  while (!seen && GetTickCount() - t0 < 5000) {
    if (dll_.WaitStatusChange(kPort, 5000) != VQL_WAIT_CHANGED) break;
    seen = Status() == VQL_OK && Rec(4, 4) == (Bytes{0x18, 0x20, 0x0C, 0x00});
  }
  paper.join();
  EXPECT_TRUE(seen) << HexText(Rec(0, 16));
  EXPECT_TRUE(sim_->Command("paper-out 0"));

  // Killed: no status within a few seconds, and the reason says so.
  monitor_->Stop();
  const DWORD killed = GetTickCount();
  EXPECT_TRUE(StatusFails(4000));
  EXPECT_LT(GetTickCount() - killed, 4000u);
  EXPECT_EQ(info().monitor, VQL_MONITOR_GONE);
  EXPECT_EQ(dll_.WaitStatusChange(kPort, 1000), VQL_WAIT_FAILED);

  // Started again: it takes the block up and status returns.
  monitor_ = std::make_unique<Companion>(GetParam().exe, std::string(kPort) + " --seconds 240" + GetParam().options);
  ASSERT_TRUE(monitor_->WaitFor("serving COM9")) << monitor_->Stop().text;
  EXPECT_TRUE(StatusShows({0x10, 0x00, 0x00, 0x00}, 5000));
  EXPECT_EQ(info().monitor, VQL_MONITOR_SERVES);
}

// A printer whose bytes come 100 ms apart (about twice the 51 ms of silence
// that end a read), left armed by a monitor that was killed: the next
// monitor's record shows each state the printer reports, whole. Every record
// seen on the way is the state before or the state after.
TEST_P(MonitorOnWine, ASlowPrinterLeftArmedByAKilledMonitor) {
  ASSERT_TRUE(StatusShows({0x10, 0x00, 0x00, 0x00}));
  ASSERT_TRUE(sim_->Command("gap 100"));
  monitor_->Stop();
  monitor_ = std::make_unique<Companion>(GetParam().exe, std::string(kPort) + " --seconds 240" + GetParam().options);
  ASSERT_TRUE(monitor_->WaitFor("serving COM9")) << monitor_->Stop().text;
  ASSERT_TRUE(StatusShows({0x10, 0x00, 0x00, 0x00}, 5000)) << HexText(Rec(0, 16));

  Bytes before{0x10, 0x00, 0x00, 0x00};
  const struct {
    const char* command;
    Bytes asb;
  } steps[] = {
      {"paper-out 1", {0x18, 0x20, 0x0C, 0x00}}, {"paper-out 0", {0x10, 0x00, 0x00, 0x00}},
      {"cover 1", {0x38, 0x00, 0x00, 0x00}},     {"cover 0", {0x10, 0x00, 0x00, 0x00}},
      {"error 1", {0x18, 0x40, 0x00, 0x00}},     {"error 0", {0x10, 0x00, 0x00, 0x00}},
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(sim_->Command(s.command));
    std::vector<Bytes> others;
    const bool seen = systest::PollUntil([&] {
      if (Status() != VQL_OK) return false;
      const Bytes now = Rec(4, 4);
      if (now != s.asb && now != before && std::find(others.begin(), others.end(), now) == others.end())
        others.push_back(now);
      return now == s.asb;
    }, 5000, 5);
    EXPECT_TRUE(seen) << s.command << ": " << HexText(Rec(0, 16));
    for (const Bytes& o : others) ADD_FAILURE() << s.command << ": posted " << HexText(o);
    before = s.asb;
  }
}

TEST_P(MonitorOnWine, StatusReadCostAndTimeToSeeAChange) {
  ASSERT_EQ(Status(), VQL_OK);
  // Armed: a read is a copy of the posted status.
  constexpr int kReads = 20000;
  const std::uint64_t begin = NowUsec();
  for (int i = 0; i < kReads; ++i) ASSERT_EQ(Status(), VQL_OK);
  const double perRead = static_cast<double>(NowUsec() - begin) / kReads;
  std::printf("[figure] VQLGetStatus with automatic status armed: %.2f us per call (%d calls, %s)\n", perRead,
              kReads, (GetParam().exe + GetParam().options).c_str());
  EXPECT_LT(perRead, 1000.0);

  // From the printer's last byte of a report to the application seeing it,
  // on the simulator's clock.
  std::int64_t offset = 0;
  std::uint64_t bestRoundTrip = 0;
  ASSERT_TRUE(sim_->ClockOffset(&offset, &bestRoundTrip));
  std::vector<double> ms;
  for (int k = 0; k < 12; ++k) {
    const bool on = k % 2 == 0;
    const Bytes want = on ? Bytes{0x38, 0x00, 0x00, 0x00} : Bytes{0x10, 0x00, 0x00, 0x00};
    ASSERT_TRUE(sim_->Command(on ? "cover 1" : "cover 0"));
    std::uint64_t seen = 0;
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < 2000) {
      if (Status() == VQL_OK && Rec(4, 4) == want) {
        seen = NowUsec();
        break;
      }
    }
    ASSERT_NE(seen, 0u) << "step " << k;
    ASSERT_TRUE(sim_->Sync());
    std::uint64_t sent = 0;
    for (const auto& e : sim_->Since("tx"))
      if (e.args.size() >= 8 && e.args.compare(e.args.size() - 8, 8, HexText(want)) == 0) sent = e.usec;
    ASSERT_NE(sent, 0u) << "step " << k << ": no report in the log\n" << sim_->Log();
    ms.push_back(static_cast<double>(static_cast<std::int64_t>(seen) - (static_cast<std::int64_t>(sent) - offset)) /
                 1000.0);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("[figure] printer's last byte to the application seeing the change: median %.1f ms, min %.1f, "
              "max %.1f (%zu changes, clocks matched to +-%.1f ms, %s)\n",
              ms[ms.size() / 2], ms.front(), ms.back(), ms.size(), static_cast<double>(bestRoundTrip) / 2000.0,
              (GetParam().exe + GetParam().options).c_str());
  EXPECT_LT(ms[ms.size() / 2], 60.0);
}

TEST_P(MonitorOnWine, DirectExchangesSmallAndLarge) {
  Bytes big(300);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(0x20 + i % 90);
  ASSERT_TRUE(sim_->Command("reply E001 414243\nreply E002 41420043\nreply E003 " + HexText(big)));

  const unsigned char ask1[] = {0xE0, 0x01};
  unsigned char buf[8] = {};
  unsigned char count = 3;
  ASSERT_EQ(dll_.DirectIO(kPort, 2, ask1, &count, buf, 1000, 0), VQL_OK);
  EXPECT_EQ(Bytes(buf, buf + count), (Bytes{0x41, 0x42, 0x43}));

  const unsigned char ask2[] = {0xE0, 0x02};
  count = 8;
  ASSERT_EQ(dll_.DirectIO(kPort, 2, ask2, &count, buf, 1000, 1), VQL_OK);
  EXPECT_EQ(Bytes(buf, buf + count), (Bytes{0x41, 0x42, 0x00}));

  // 300 bytes back through the read buffer.
  const unsigned char ask3[] = {0xE0, 0x03};
  Bytes got(400, 0);
  unsigned int n = 300;
  ASSERT_EQ(dll_.DirectIOEx(kPort, 2, ask3, &n, got.data(), 3000, 0, 1), VQL_OK);
  ASSERT_EQ(n, 300u);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 300), big);

  // 400 bytes out through the write buffer, with the prelude ahead of them.
  Bytes out(400);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(0x30 + i % 50);
  ASSERT_TRUE(sim_->Command("mark send"));
  n = 0;
  ASSERT_EQ(dll_.DirectIOEx(kPort, 400, out.data(), &n, nullptr, 3000, 0, 0), VQL_OK);
  ASSERT_TRUE(sim_->Sync());
  const std::string rx = sim_->Received();
  EXPECT_NE(rx.find("100401" + HexText(out)), std::string::npos) << rx.substr(0, 80);

  // Four bytes asked, three come: what came, and -4.
  count = 4;
  EXPECT_EQ(dll_.DirectIO(kPort, 2, ask1, &count, buf, 1000, 0), VQL_ERR_BUSY);
  EXPECT_EQ(count, 3);
  EXPECT_TRUE(StatusShows({0x10, 0x00, 0x00, 0x00})) << "status goes on after the exchanges";
}

// A reply far shorter than the receive maximum: the caller's time-out still
// bounds the exchange (each read of a large reply could otherwise wait 1 ms
// for every byte asked), and the port serves the next application at once.
TEST_P(MonitorOnWine, DirectExchangeEndsWithinItsTimeOutWhateverTheReceiveMaximum) {
  constexpr DWORD kTimeout = 1000;
  // The requester looks for a free mailbox and for its answer every 100 ms,
  // the monitor may be in a status read, and Wine's tick is 16 ms.
  constexpr DWORD kPickUp = 300;
  ASSERT_TRUE(sim_->Command("reply E004 41"));
  const unsigned char ask[] = {0xE0, 0x04};
  for (const unsigned int most : {255u, 20000u}) {
    SCOPED_TRACE(most);
    Bytes got(most, 0);
    unsigned int n = most;
    const DWORD start = GetTickCount();
    EXPECT_EQ(dll_.DirectIOEx(kPort, 2, ask, &n, got.data(), kTimeout, 0, 1), VQL_ERR_BUSY);
    const DWORD took = GetTickCount() - start;
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(got[0], 0x41);
    EXPECT_LE(took, kTimeout + kPickUp);
  }
  const DWORD start = GetTickCount();
  EXPECT_EQ(Status(), VQL_OK);
  EXPECT_LT(GetTickCount() - start, 500u);
}

TEST_P(MonitorOnWine, ResetAndCancel) {
  ASSERT_EQ(Status(), VQL_OK);
  ASSERT_TRUE(sim_->Command("error 1"));
  ASSERT_TRUE(StatusShows({0x18, 0x40, 0x00, 0x00}));
  ASSERT_TRUE(sim_->Command("mark cancel"));
  EXPECT_EQ(dll_.CancelError(kPort), VQL_OK);
  EXPECT_TRUE(StatusShows({0x10, 0x00, 0x00, 0x00}));
  ASSERT_TRUE(sim_->Sync());
  EXPECT_NE(sim_->Received().find("100502"), std::string::npos) << sim_->Received();

  ASSERT_TRUE(sim_->Command("error 1"));
  ASSERT_TRUE(StatusShows({0x18, 0x40, 0x00, 0x00}));
  ASSERT_TRUE(sim_->Command("mark reset"));
  EXPECT_EQ(dll_.ResetPrinter(kPort), VQL_OK);
  ASSERT_TRUE(sim_->Sync());
  EXPECT_FALSE(sim_->Since("pulse").empty()) << sim_->Log();
  EXPECT_FALSE(sim_->Since("reset").empty());
  // The library re-arms the automatic status after its pause; the printer reports all well.
  EXPECT_TRUE(StatusShows({0x10, 0x00, 0x00, 0x00}));
  EXPECT_NE(sim_->Received().find("1D61FF"), std::string::npos);
}

TEST_P(MonitorOnWine, ScannerData) {
  ASSERT_EQ(dll_.SCNCreateComMem(kPort, 256), 1);
  ASSERT_EQ(Status(), VQL_OK);
  // A "7" block that announces more, an "S" block of four bytes, a last "7" block.
  ASSERT_TRUE(sim_->Command("scan 37010141424300 530201040001020304 370300444500"));
  unsigned char* address = nullptr;
  unsigned int count = 0;
  const DWORD start = GetTickCount();
  while ((count == 0 || !address) && GetTickCount() - start < 5000) {
    Sleep(10);
    ASSERT_EQ(dll_.GetScnMemAddr(kPort, &address, &count), 1);
  }
  const Bytes expected = {0x37, 0xFF, 0x01, 0x41, 0x42, 0x43, 0x00, 0x53, 0x02, 0x01, 0x04,
                          0x00, 0x01, 0x02, 0x03, 0x04, 0x37, 0x03, 0x00, 0x44, 0x45, 0x00};
  ASSERT_EQ(count, expected.size());
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(Bytes(address, address + count), expected);
  EXPECT_EQ(State() & (VQL_ST_SCN_READY | VQL_ST_BUSY), 0);
  EXPECT_TRUE(StatusShows({0x10, 0x00, 0x00, 0x00}));
  dll_.SCNDeleteComMem(kPort);
}

TEST_P(MonitorOnWine, PrinterVanishesAndComesBack) {
  dll_.SetPrnMonInterval(kBlock, 300);
  dll_.SetReadWaitTimeOut(kBlock, 300);
  ASSERT_EQ(Status(), VQL_OK);
  ASSERT_TRUE(sim_->Command("silent 1"));
  ASSERT_TRUE(StatusFails()) << "the monitor finds the printer gone";
  EXPECT_NE(State() & VQL_ST_NO_STATUS, 0);
  ASSERT_TRUE(Said("no status"));

  ASSERT_TRUE(sim_->Command("silent 0\nnear-end 1"));
  ASSERT_TRUE(StatusShows({0x10, 0x00, 0x03, 0x00}, 5000));
  EXPECT_TRUE(NoticeComes()) << "the application learns of the gap";
  EXPECT_TRUE(Said("the printer is back"));

  // Switched off line and back: no status meanwhile, then all well again.
  ASSERT_TRUE(sim_->Command("near-end 0\noffline 1"));
  ASSERT_TRUE(StatusFails());
  ASSERT_TRUE(sim_->Command("offline 0"));
  EXPECT_TRUE(StatusShows({0x10, 0x00, 0x00, 0x00}));
}

TEST_P(MonitorOnWine, DeletingTheBlockWhileTheMonitorHoldsThePortCompletes) {
  ASSERT_EQ(Status(), VQL_OK);
  ASSERT_NE(State() & VQL_ST_PORT_OPEN, 0) << "the monitor holds the port";
  const DWORD start = GetTickCount();
  Delete();
  EXPECT_LT(GetTickCount() - start, 1500u);
  EXPECT_TRUE(Said("the application let go of the block"));
  // A new block is taken up again.
  Create();
  ASSERT_EQ(Status(), VQL_OK);
  EXPECT_EQ(Rec(4, 4), (Bytes{0x10, 0x00, 0x00, 0x00}));
}

INSTANTIATE_TEST_SUITE_P(Monitors, MonitorOnWine, ::testing::ValuesIn(Monitors()),
                         [](const ::testing::TestParamInfo<MonitorRun>& i) { return i.param.name; });

// ---- the service ---------------------------------------------------------------------------------

// KavStmMon installed as a service that takes its ports from the registry
// value Ports, started and stopped through the service control manager.
class MonitorService : public ::testing::Test {
 protected:
  void TearDown() override {
    systest::RunProgram("KavStmMon.exe", "--uninstall", 20000);
    if (key_) {
      RegDeleteValueA(key_, "Ports");
      RegCloseKey(key_);
    }
  }
  static bool WaitState(SC_HANDLE svc, DWORD state, DWORD ms) {
    const DWORD start = GetTickCount();
    SERVICE_STATUS s{};
    while (QueryServiceStatus(svc, &s) && s.dwCurrentState != state && GetTickCount() - start < ms) Sleep(50);
    return s.dwCurrentState == state;
  }
  // A value of the event source's key as text ("" when missing).
  static std::string EventSourceValue(const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\KavStmMon", 0,
                      KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
      return "";
    BYTE data[MAX_PATH] = {};
    DWORD type = 0, size = sizeof data - 1;
    const LONG r = RegQueryValueExA(key, name, nullptr, &type, data, &size);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS) return "";
    if (type == REG_DWORD) return std::to_string(*reinterpret_cast<const DWORD*>(data));
    return reinterpret_cast<const char*>(data);
  }
  HKEY key_ = nullptr;
};

TEST_F(MonitorService, ServesThePortsOfTheRegistry) {
  Dll dll;
  ASSERT_EQ(dll.found, 14);
  SimPrinter sim(kPort);
  ASSERT_TRUE(sim.Present()) << sim.Why();
  ASSERT_TRUE(sim.Command(kPrinterAtRest));
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, systest::kFixedKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key_, nullptr),
            ERROR_SUCCESS);
  const char ports[] = "COM9";
  ASSERT_EQ(RegSetValueExA(key_, "Ports", 0, REG_SZ, reinterpret_cast<const BYTE*>(ports), sizeof ports),
            ERROR_SUCCESS);

  const auto installed = systest::RunProgram("KavStmMon.exe", "--install", 20000);
  ASSERT_EQ(installed.exitCode, 0) << "KavStmMon --install: " << installed.text;  // Wine has a service manager
  SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(scm, nullptr);
  SC_HANDLE svc = OpenServiceA(scm, "KavStmMon", SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS);
  ASSERT_NE(svc, nullptr);
  ASSERT_TRUE(StartServiceA(svc, 0, nullptr)) << GetLastError();
  EXPECT_TRUE(WaitState(svc, SERVICE_RUNNING, 10000));

  kav::profile::Compiled c;
  ASSERT_TRUE(kav::profile::ModelPrinter(c));
  ASSERT_EQ(dll.CreateComMemory(kBlock, "service", c.monitorInterval, c.realTimeStatus.data(), c.status.data(),
                                c.prelude.data(), c.bitMap.data(), c.CancelOrNull(), c.extAreaLength),
            VQL_OK);
  Bytes rec(c.recordSize, 0);
  EXPECT_EQ(dll.GetStatus(kPort, 0, rec.data()), VQL_OK);
  EXPECT_EQ(Bytes(rec.begin() + 4, rec.begin() + 8), (Bytes{0x10, 0x00, 0x00, 0x00}));

  // What --install registered beside the service: its description, its
  // recovery, the event source.
  union {
    BYTE bytes[4096];
    SERVICE_DESCRIPTIONA description;
    SERVICE_FAILURE_ACTIONSA failure;
  } config{};
  DWORD need = 0;
  SC_HANDLE query = OpenServiceA(scm, "KavStmMon", SERVICE_QUERY_CONFIG);
  ASSERT_NE(query, nullptr);
  ASSERT_TRUE(QueryServiceConfig2A(query, SERVICE_CONFIG_DESCRIPTION, config.bytes, sizeof config, &need));
  ASSERT_NE(config.description.lpDescription, nullptr);
  EXPECT_NE(std::string(config.description.lpDescription).find("receipt printers"), std::string::npos);
  // Wine's service manager takes the failure actions but cannot give them
  // back; where it can, they must be the ones set.
  if (QueryServiceConfig2A(query, SERVICE_CONFIG_FAILURE_ACTIONS, config.bytes, sizeof config, &need)) {
    EXPECT_EQ(config.failure.dwResetPeriod, 86400u);
    ASSERT_EQ(config.failure.cActions, 3u);
    const DWORD delays[] = {1000, 10000, 60000};
    for (DWORD i = 0; i < 3; ++i) {
      EXPECT_EQ(config.failure.lpsaActions[i].Type, SC_ACTION_RESTART) << i;
      EXPECT_EQ(config.failure.lpsaActions[i].Delay, delays[i]) << i;
    }
  } else {
    std::printf("failure actions not readable here (error %lu)\n", static_cast<unsigned long>(GetLastError()));
  }
  CloseServiceHandle(query);
  EXPECT_EQ(EventSourceValue("TypesSupported"), "7");
  EXPECT_NE(EventSourceValue("EventMessageFile").find("KavStmMon.exe"), std::string::npos);
  HANDLE log = RegisterEventSourceA(nullptr, "KavStmMon");
  EXPECT_NE(log, nullptr);
  if (log) DeregisterEventSource(log);

  // Stopped while a direct exchange waits 8 s for a reply that never comes:
  // each new check point comes within the wait hint of the one before.
  ASSERT_TRUE(sim.Command("silent 1"));
  std::thread exchange([&] {
    const unsigned char ask[] = {0xE0, 0x09};
    unsigned char buf[4] = {};
    unsigned char count = 4;
    dll.DirectIO(kPort, 2, ask, &count, buf, 8000, 0);
  });
  Sleep(300);
  SERVICE_STATUS s{};
  EXPECT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &s));
  DWORD lastChange = GetTickCount(), checkPoint = s.dwCheckPoint, hint = s.dwWaitHint, changes = 0;
  while (QueryServiceStatus(svc, &s) && s.dwCurrentState == SERVICE_STOP_PENDING &&
         GetTickCount() - lastChange < 20000) {
    EXPECT_GT(s.dwWaitHint, 0u);
    if (s.dwCheckPoint != checkPoint) {
      EXPECT_LE(GetTickCount() - lastChange, hint + 100) << "check point " << s.dwCheckPoint;
      checkPoint = s.dwCheckPoint;
      hint = s.dwWaitHint;
      lastChange = GetTickCount();
      ++changes;
    }
    EXPECT_LE(GetTickCount() - lastChange, hint + 100) << "no new check point within the wait hint";
    Sleep(50);
  }
  EXPECT_EQ(s.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  exchange.join();
  ASSERT_TRUE(sim.Command("silent 0"));
  dll.DeleteComMemory(kBlock);
  CloseServiceHandle(svc);

  // --uninstall takes the service and the event source.
  const auto removed = systest::RunProgram("KavStmMon.exe", "--uninstall", 30000);
  EXPECT_EQ(removed.exitCode, 0) << removed.text;
  EXPECT_EQ(OpenServiceA(scm, "KavStmMon", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(EventSourceValue("TypesSupported"), "");
  CloseServiceHandle(scm);
}

// Wine keeps no event log of its own (its ReportEventA accepts and drops),
// so what can be shown here is the registration, the message table that it
// points at, and that every report the service's sink makes is accepted: a
// console run with --event-log reports as the service does and says so.
TEST_F(MonitorService, ItsEventsGoToTheRegisteredSource) {
  SimPrinter sim(kPort);
  ASSERT_TRUE(sim.Present()) << sim.Why();
  ASSERT_TRUE(sim.Command(kPrinterAtRest));
  const auto installed = systest::RunProgram("KavStmMon.exe", "--install", 20000);
  ASSERT_EQ(installed.exitCode, 0) << installed.text;
  EXPECT_EQ(EventSourceValue("TypesSupported"), "7");
  const std::string file = EventSourceValue("EventMessageFile");
  ASSERT_NE(file.find("KavStmMon.exe"), std::string::npos) << file;

  // Every event's message is in the file the source names, with its inserts.
  HMODULE messages = LoadLibraryExA(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(messages, nullptr) << file << ": " << GetLastError();
  for (kav::mon::EventKind kind : kav::mon::kEventKinds) {
    char text[512] = {};
    DWORD_PTR inserts[] = {reinterpret_cast<DWORD_PTR>("COM9"), reinterpret_cast<DWORD_PTR>("the detail")};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, messages,
                                   kav::mon::EventMessageId(kind), 0, text, sizeof text,
                                   reinterpret_cast<va_list*>(inserts));
    const std::string message(text, n);
    EXPECT_GT(n, 0u) << static_cast<int>(kind) << ": " << GetLastError();
    EXPECT_EQ(message.find('%'), std::string::npos) << message;
    const bool port = kind != kav::mon::EventKind::Stopped && kind != kav::mon::EventKind::ConfigurationError;
    EXPECT_EQ(message.find("COM9") != std::string::npos, port) << message;
  }
  FreeLibrary(messages);

  // The start, a port that does not open, the paper running out while the
  // port is served, and the stop.
  systest::Companion monitor("KavStmMon.exe", "--event-log --create model-printer --seconds 6 COM9 ZURID999");
  ASSERT_TRUE(monitor.Started());
  EXPECT_TRUE(monitor.WaitFor("COM9: status ", 5000));
  ASSERT_TRUE(sim.Command("paper-out 1"));
  EXPECT_TRUE(monitor.WaitFor("event log: paper out (COM9) reported", 5000));
  const auto run = monitor.Finish(20000);
  EXPECT_EQ(run.exitCode, 0u) << run.text;
  for (const char* line : {"event log: started (COM9, ZURID999) reported", "event log: paper out (COM9) reported",
                           "event log: printer lost (ZURID999) reported", "event log: stopped reported"})
    EXPECT_NE(run.text.find(line), std::string::npos) << line << " in\n" << run.text;
  EXPECT_EQ(run.text.find("not reported"), std::string::npos) << run.text;
  const auto bad = systest::RunProgram("KavStmMon.exe", "--event-log --create no-such-profile COM9", 20000);
  EXPECT_EQ(bad.exitCode, 2) << bad.text;
  EXPECT_NE(bad.text.find("event log: configuration error reported"), std::string::npos) << bad.text;
  ASSERT_TRUE(sim.Command("paper-out 0"));
}

}  // namespace
