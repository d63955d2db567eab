// The status monitor over the simulation: a monitor thread serves the block
// while the exports, with platform id 2, make their requests through it, the
// printer model at the far end of a simulated serial port. Real clock (the
// monitor runs on threads of its own).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KavLoifProfile.h"
#include "commem/block_build.h"
#include "commem/block_layout.h"
#include "commem/status_record.h"
#include "interface/entry_list.h"
#include "base/hex_text.h"
#include "sim/model_scripts.h"
#include "monitor/monitor.h"
#include "port_fixture.h"
#include "sim/printer_model.h"
#include "sim/sim_devices.h"
#include "sim/sim_registry.h"
#include "base/hex_text.h"

namespace kavtest {
namespace {

using Bytes = std::vector<std::uint8_t>;
using kav::ComMemEntry;
using kav::mon::Monitor;
using kav::mon::PortWorker;
using kav::mon::ST_SERVED;

const Bytes kCancel = {0x10, 0x05, 0x02};

// Shorter waits than the product's, so that a test of a lost printer takes
// a fraction of a second; nothing else changes.
kav::mon::Timing FastTiming() {
  kav::mon::Timing t;
  t.AttachPoll = 10;
  t.DetachGrace = 200;
  t.NamespaceLook = 200;
  t.ResetSettle = 1000;
  t.ScanTakeWait = 400;
  return t;
}

bool Eventually(const std::function<bool()>& done, int ms = 2000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

bool MappingExists(const std::string& name) {
  HANDLE h = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
  if (h) CloseHandle(h);
  return h != nullptr;
}

// What the workers report, as "kind where: detail" lines.
class RecordingSink : public kav::mon::EventSink {
 public:
  void Report(kav::mon::EventKind kind, const std::string& where, const std::string& detail) override {
    std::lock_guard<std::mutex> g(m_);
    lines_.push_back(std::string(kav::mon::EventName(kind)) + " " + where + (detail.empty() ? "" : ": " + detail));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> g(m_);
    return lines_;
  }
  // The lines about one port.
  std::vector<std::string> Of(const std::string& port) const {
    std::vector<std::string> out;
    for (const auto& l : Lines())
      if (l.find(" " + port) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};

struct PrinterPort {
  std::string name;
  std::shared_ptr<sim::SerialDevice> device;
  std::shared_ptr<sim::PrinterModel> printer;
  ComMemEntry* e = nullptr;
};

class MonitorTest : public PortTest {
 protected:
  void SetUp() override {
    PortTest::SetUp();
    sim::UseRealClock();
    UsePlatform(2);
    p = AddPort("COM1");
    rec.assign(p.e->RecordSize, 0);
  }
  void TearDown() override {
    // Deleted while the monitor still answers the detach, then the monitor ends.
    for (const auto& name : blocks_) {
      VQLSCNDeleteComMem(name.c_str());
      VQLDeleteComMemory((std::string(VQL_BLOCK_PREFIX) + name).c_str());
    }
    monitor_.reset();
    PortTest::TearDown();
  }

  PrinterPort AddPort(const std::string& name, const ModelProfile& profile = {}) {
    PrinterPort port{name, sim::AddSerialPort(name), std::make_shared<sim::PrinterModel>(), nullptr};
    port.device->Attach(port.printer);
    EXPECT_EQ(profile.Create(name), VQL_OK);
    blocks_.push_back(name);
    port.e = kav::FindPortEntry(name.c_str());
    return port;
  }
  void Start(std::vector<std::string> ports = {"COM1"}, kav::mon::EventSink* events = nullptr) {
    monitor_ = std::make_unique<Monitor>(std::move(ports), FastTiming(), [this](const std::string& line) {
      std::lock_guard<std::mutex> g(logMutex_);
      log_.push_back(line);
    });
    monitor_->ReportTo(events);
    monitor_->Start();
  }
  template <class F>
  void Printer(const PrinterPort& port, F change) {
    auto lock = sim::DeviceLock();
    change(*port.printer);
  }
  // What the printer saw, read while the monitor's thread may be talking to it.
  template <class F>
  static auto Ask(const PrinterPort& port, F question) {
    auto lock = sim::DeviceLock();
    return question(*port.printer);
  }
  static bool Saw(const PrinterPort& port, const Bytes& bytes) {
    const Bytes got = Ask(port, [](sim::PrinterModel& m) { return m.Received(); });
    return std::search(got.begin(), got.end(), bytes.begin(), bytes.end()) != got.end();
  }
  std::uint16_t State(const PrinterPort& port) const { return port.e->View().StateFlags(); }
  Bytes Rec(std::size_t from, std::size_t n) const { return Bytes(rec.begin() + from, rec.begin() + from + n); }
  std::string Log() {
    std::lock_guard<std::mutex> g(logMutex_);
    std::string s;
    for (const auto& l : log_) s += l + "\n";
    return s;
  }
  // Polls the status as an application does until the record shows `asb`.
  bool StatusShows(const Bytes& asb, int ms = 2000) {
    return Eventually([&] { return VQLGetStatus(p.name.c_str(), 0, rec.data()) == 0 && Rec(4, 4) == asb; }, ms);
  }
  // The monitor raises the notice just after it posts the first status after
  // a gap, so that no copy can lose it: it comes with the record that shows
  // that status or with the next one.
  bool NoticeComes() {
    if (rec[0] & VQL_STATUS_NOTICE_BIT) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return VQLGetStatus(p.name.c_str(), 0, rec.data()) == 0 && (rec[0] & VQL_STATUS_NOTICE_BIT) != 0;
  }

  PrinterPort p;
  Bytes rec;
  std::unique_ptr<Monitor> monitor_;
  std::vector<std::string> blocks_;

 private:
  std::mutex logMutex_;
  std::vector<std::string> log_;
};

// ---- status --------------------------------------------------------------------------------------

TEST_F(MonitorTest, StatusIsPostedAndEveryChangeFollowsWithoutARequest) {
  Start();
  ASSERT_TRUE(Eventually([&] { return (State(p) & ST_SERVED) != 0; })) << Log();
  // The first status request arms automatic status through the monitor.
  ASSERT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_OK) << Log();
  EXPECT_EQ(p.e->AsbArmed, 1);
  EXPECT_EQ(Rec(model::kRecordAutoStatus, 4), (Bytes{0x10, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Rec(model::kRecordRealTime, 4), (Bytes{0x35, 0x00, 0x40, 0x00}));
  EXPECT_EQ(State(p) & (kav::ST_NO_STATUS | kav::ST_BUSY | kav::ST_HOLD), 0);
  EXPECT_NE(State(p) & kav::ST_PORT_OPEN, 0);
  const kav::Area reply = kav::StatusReplyArea(p.e->View());
  ASSERT_EQ(reply.size, 16u);
  EXPECT_TRUE(std::all_of(reply.data + 4, reply.data + 16, [](std::uint8_t b) { return b == 0; }))
      << "the library clears the posting behind its header";

  // Armed: a read is a copy of what was posted, no request goes out.
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_OK);
  const auto perRead = (std::chrono::steady_clock::now() - begin) / 1000;
  EXPECT_LT(perRead, std::chrono::microseconds(200));
  EXPECT_EQ(p.e->View().RequestFlags(), 0);

  // The printer reports paper out by itself; the application sees it soon.
  const auto changed = std::chrono::steady_clock::now();
  Printer(p, [](sim::PrinterModel& m) { m.SetPaperOut(true); });
  ASSERT_TRUE(StatusShows({0x18, 0x20, 0x0C, 0x00}, 1000)) << Log();
  EXPECT_LT(std::chrono::steady_clock::now() - changed, std::chrono::milliseconds(45))
      << "posted as soon as the report is complete, not when the line falls silent";
  Printer(p, [](sim::PrinterModel& m) { m.SetPaperOut(false); });
  ASSERT_TRUE(StatusShows({0x10, 0x00, 0x00, 0x00}, 1000)) << Log();
  EXPECT_EQ(Ask(p, [](sim::PrinterModel& m) { return m.StatusRequests(); }), 3)
      << "the real-time status was read once, at the opening";
}

// A printer that another monitor left armed, whose bytes come 100 ms apart
// (about twice the line's silence): a report is under way when the port
// opens and runs across the opening drain, and every later one across
// several reads. The record shows only what the printer reported, each
// report whole: never a report's first byte beside zeros, nor beside the
// last report's rest.
TEST_F(MonitorTest, ASlowPrinterLeftArmedIsReadWholeFromTheOpeningOn) {
  Printer(p, [](sim::PrinterModel& m) {
    m.SetByteGap(100);
    m.Receive(Bytes{0x1D, 0x61, 0xFF});  // the last monitor's arming: reporting already
    m.SetCoverOpen(true);
  });
  Start();
  // Polls until the record shows `want`; every other record seen meanwhile
  // must be the one before.
  Bytes shown(4, 0);
  auto changesTo = [&](const Bytes& want) {
    std::vector<Bytes> others;
    const bool reached = Eventually([&] {
      if (VQLGetStatus("COM1", 0, rec.data()) != VQL_OK) return false;
      const Bytes now = Rec(4, 4);
      if (now != want && now != shown && std::find(others.begin(), others.end(), now) == others.end())
        others.push_back(now);
      return now == want;
    }, 3000);
    for (const Bytes& o : others) ADD_FAILURE() << "posted " << kav::HexText(o.data(), o.size());
    shown = want;
    return reached;
  };
  const struct {
    const char* name;
    void (*change)(sim::PrinterModel&);
    Bytes asb;
  } steps[] = {
      {"cover open at the opening", [](sim::PrinterModel&) {}, {0x38, 0x00, 0x00, 0x00}},
      {"cover closed", [](sim::PrinterModel& m) { m.SetCoverOpen(false); }, {0x10, 0x00, 0x00, 0x00}},
      {"paper out", [](sim::PrinterModel& m) { m.SetPaperOut(true); }, {0x18, 0x20, 0x0C, 0x00}},
      {"paper loaded", [](sim::PrinterModel& m) { m.SetPaperOut(false); }, {0x10, 0x00, 0x00, 0x00}},
      {"an error", [](sim::PrinterModel& m) { m.SetError(true); }, {0x18, 0x40, 0x00, 0x00}},
      {"the error gone", [](sim::PrinterModel& m) { m.SetError(false); }, {0x10, 0x00, 0x00, 0x00}},
      {"near end", [](sim::PrinterModel& m) { m.SetPaperNearEnd(true); }, {0x10, 0x00, 0x03, 0x00}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    Printer(p, step.change);
    EXPECT_TRUE(changesTo(step.asb)) << Log();
  }
}

TEST_F(MonitorTest, SwitchedOffLineMeansNoStatusUntilItIsBack) {
  Start();
  ASSERT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_OK) << Log();
  Printer(p, [](sim::PrinterModel& m) { m.SetOffline(true); });
  ASSERT_TRUE(Eventually([&] { return VQLGetStatus("COM1", 0, rec.data()) == VQL_ERR_FAILED; })) << Log();
  EXPECT_NE(State(p) & kav::ST_NO_STATUS, 0);
  Printer(p, [](sim::PrinterModel& m) { m.SetOffline(false); });
  ASSERT_TRUE(StatusShows({0x10, 0x00, 0x00, 0x00})) << Log();
  EXPECT_EQ(State(p) & kav::ST_NO_STATUS, 0);
  EXPECT_EQ(rec[0] & VQL_STATUS_NOTICE_BIT, 0) << "off line is a state of the printer, not a loss";
}

TEST_F(MonitorTest, RealTimeStatusResetAndCancel) {
  Start();
  ASSERT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_OK) << Log();

  Printer(p, [](sim::PrinterModel& m) { m.SetCoverOpen(true); });
  Bytes rts(p.e->RecordSize, 0);
  ASSERT_EQ(VQLGetRTSOffline("COM1", 0, rts.data()), VQL_OK) << Log();
  // 0x1A: off line; cause 0x16: cover open; the "5" form of the first byte.
  EXPECT_EQ(Bytes(rts.begin() + 4, rts.begin() + 8), (Bytes{0x35, 0x02, 0x40, 0x00}));
  EXPECT_EQ(rts[0] & model::kWordOffline, model::kWordOffline);
  EXPECT_EQ(rts[0] & model::kWordCoverOpen, model::kWordCoverOpen);
  Printer(p, [](sim::PrinterModel& m) { m.SetCoverOpen(false); });

  // Cancel: the cancel script reaches the printer and the error is gone.
  Printer(p, [](sim::PrinterModel& m) { m.SetError(true); });
  ASSERT_TRUE(StatusShows({0x18, 0x40, 0x00, 0x00})) << Log();
  EXPECT_EQ(VQLCancelError("COM1"), VQL_OK);
  EXPECT_EQ(p.e->View().I32(kav::ofs::ResultCode), 0);
  EXPECT_TRUE(Saw(p, kCancel));
  ASSERT_TRUE(StatusShows({0x10, 0x00, 0x00, 0x00})) << Log();

  // Reset: a DTR pulse, then the library's own re-arming brings status back.
  Printer(p, [](sim::PrinterModel& m) { m.SetError(true); });
  ASSERT_TRUE(StatusShows({0x18, 0x40, 0x00, 0x00})) << Log();
  EXPECT_EQ(VQLResetPrinter("COM1"), VQL_OK);
  EXPECT_EQ(Ask(p, [](sim::PrinterModel& m) { return m.Resets(); }), 1);
  EXPECT_TRUE(Ask(p, [](sim::PrinterModel& m) { return m.AutoStatusEnabled(); })) << "armed again after the reset";
  ASSERT_TRUE(StatusShows({0x10, 0x00, 0x00, 0x00})) << Log();
  EXPECT_EQ(p.e->View().RequestFlags(), 0);
}

// ---- the hand-off's wake-ups ----------------------------------------------------------------------

double MedianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double MsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// While requests come, the monitor takes the next one up at once in the
// middle of a silent stretch, whether the requester wakes it (Raised) or,
// like a requester that knows nothing of the events, only raises its bits
// and looks every 100 ms: served by its first look. The first request after
// a quiet spell waits at most for the read under way to end.
TEST_F(MonitorTest, ARequestIsTakenUpAtOnceInASilentStretchWithOrWithoutRaised) {
  Start();
  ASSERT_TRUE(StatusShows({0x10, 0x00, 0x00, 0x00})) << Log();
  const kav::BlockView v = p.e->View();
  for (const bool wakes : {true, false}) {
    SCOPED_TRACE(wakes ? "sets Raised" : "only polls");
    std::vector<double> pickUp;
    for (int k = 0; k < 7; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(60 + 7 * k));  // the line silent, a read under way
      const auto t0 = std::chrono::steady_clock::now();
      v.RaiseRequest(kav::REQ_CANCEL_ERROR);
      if (wakes) SetEvent(p.e->RaisedEvent.Get());
      while (v.HasRequest(kav::REQ_CANCEL_ERROR) && MsSince(t0) < 100) std::this_thread::sleep_for(std::chrono::microseconds(200));
      pickUp.push_back(MsSince(t0));
      EXPECT_FALSE(v.HasRequest(kav::REQ_CANCEL_ERROR)) << "not served within one 100 ms poll";
      v.ClearRequest(kav::REQ_CANCEL_ERROR);
    }
    // A read of the automatic status lasts 51 ms; the pick-up waited for its end before.
    EXPECT_LT(MedianOf(pickUp), 20.0);
  }
  EXPECT_EQ(WaitForSingleObject(p.e->ServedEvent.Get(), 0), static_cast<DWORD>(WAIT_OBJECT_0)) << "Served was set";
  // Through the library the whole request takes about what the monitor's work takes.
  std::vector<double> calls;
  for (int k = 0; k < 5; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(VQLCancelError("COM1"), VQL_OK);
    calls.push_back(MsSince(t0));
  }
  EXPECT_LT(MedianOf(calls), 50.0) << "a request no longer waits for a 100 ms poll";
}

// Long after the last request (the printer silent past ActiveSpell), the
// monitor waits for the printer's byte and for Raised at once: the first
// request after the quiet stretch is taken up at once, and a report that
// comes meanwhile is still posted whole. Stopping the monitor ends its wait.
TEST_F(MonitorTest, AfterAQuietStretchARequestIsTakenUpAtOnceAndTheStopEndsTheWait) {
  Start();
  ASSERT_TRUE(StatusShows({0x10, 0x00, 0x00, 0x00})) << Log();
  const kav::BlockView v = p.e->View();
  std::vector<double> pickUp;
  for (int k = 0; k < 3; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(FastTiming().ActiveSpell + 150));
    const auto t0 = std::chrono::steady_clock::now();
    v.RaiseRequest(kav::REQ_CANCEL_ERROR);
    SetEvent(p.e->RaisedEvent.Get());
    while (v.HasRequest(kav::REQ_CANCEL_ERROR) && MsSince(t0) < 100) std::this_thread::sleep_for(std::chrono::microseconds(100));
    pickUp.push_back(MsSince(t0));
  }
  EXPECT_LT(MedianOf(pickUp), 10.0) << "a read of 51 ms under way was waited for before";
  Printer(p, [](sim::PrinterModel& m) { m.SetError(true); });
  ASSERT_TRUE(StatusShows({0x18, 0x40, 0x00, 0x00})) << Log();
  const auto t0 = std::chrono::steady_clock::now();
  monitor_->Stop();
  EXPECT_LT(MsSince(t0), 100.0) << "the stop ends a wait for the line at once";
  monitor_->Start();  // to answer the detach at the end
}

// A report that crosses the monitor's own real-time check of a silent
// printer is kept and posted, not dropped as no part of the check's reply
// (the printer here is well: only the kept bytes can show the error).
TEST_F(MonitorTest, AReportThatCrossesTheSilentChecksRequestIsPosted) {
  VQLSetPrnMonInterval("VQSTMComMemCOM1", 150);
  Start();
  ASSERT_TRUE(StatusShows({0x10, 0x00, 0x00, 0x00})) << Log();
  Printer(p, [](sim::PrinterModel& m) { m.SetReplyDelay(20); });
  auto checkSent = [&](std::size_t from) {
    const Bytes w = p.device->Written();
    for (std::size_t i = from; i + 1 < w.size(); ++i)
      if (w[i] == 0x10 && w[i + 1] == 0x04) return true;
    return false;
  };
  const std::size_t before = p.device->Written().size();
  ASSERT_TRUE(Eventually([&] { return checkSent(before); }, 1000)) << Log();
  p.device->Send({0x18, 0x40, 0x00, 0x00});  // before the check's answer, 20 ms away
  EXPECT_TRUE(StatusShows({0x18, 0x40, 0x00, 0x00})) << Log();
}

// A request that comes while a report is half read waits for its end: the
// report is posted whole, not split by the request's drain.
TEST_F(MonitorTest, ARequestDuringAReportWaitsForItsEnd) {
  Start();
  ASSERT_TRUE(StatusShows({0x10, 0x00, 0x00, 0x00})) << Log();
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  const DWORD t = GetTickCount();
  const Bytes report = {0x18, 0x40, 0x00, 0x00};  // an error, as the printer reports it
  for (std::size_t k = 0; k < report.size(); ++k) p.device->SendAt(t + 10 * static_cast<DWORD>(k), {report[k]});
  std::this_thread::sleep_for(std::chrono::milliseconds(15));  // two bytes in
  EXPECT_EQ(VQLCancelError("COM1"), VQL_OK);
  EXPECT_TRUE(Eventually([&] { return Log().find(" 18 40 00 00 ") != std::string::npos; })) << Log();
}

// The library against a monitor that knows nothing of the events (it looks
// at the word every 5 ms and never sets Served): served within one 100 ms poll.
TEST_F(MonitorTest, TheLibraryIsServedByAMonitorThatOnlyPolls) {
  const kav::BlockView v = p.e->View();
  std::thread monitor([&] {
    for (;;) {
      const std::uint16_t flags = v.RequestFlags();
      if (flags & kav::REQ_DETACH) {
        v.ClearRequest(flags);  // the last word: the application unmaps now
        return;
      }
      if (flags) {
        v.SetI32(kav::ofs::ResultCode, 0);
        v.ClearRequest(flags);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  for (int k = 0; k < 3; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(VQLCancelError("COM1"), VQL_OK);
    const double took = MsSince(t0);
    EXPECT_GE(took, 99.0);
    EXPECT_LT(took, 190.0) << "one poll";
  }
  VQLDeleteComMemory(VQL_BLOCK_PREFIX "COM1");
  monitor.join();
}

// ---- direct I/O ------------------------------------------------------------------------------------

TEST_F(MonitorTest, DirectExchangesSmallUntilZeroAndLarge) {
  Bytes big(300);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(0x20 + i % 90);
  Printer(p, [&](sim::PrinterModel& m) {
    m.AddReply({0xE0, 0x01}, {0x41, 0x42, 0x43});
    m.AddReply({0xE0, 0x02}, {0x41, 0x42, 0x00, 0x43});
    m.AddReply({0xE0, 0x03}, big);
  });
  Start();

  const std::uint8_t ask1[] = {0xE0, 0x01};
  std::uint8_t buf[8] = {};
  std::uint8_t count = 3;
  ASSERT_EQ(VQLDirectIO("COM1", 2, ask1, &count, buf, 1000, 0), VQL_OK) << Log();
  EXPECT_EQ(Bytes(buf, buf + count), (Bytes{0x41, 0x42, 0x43}));

  const std::uint8_t ask2[] = {0xE0, 0x02};
  count = 8;
  ASSERT_EQ(VQLDirectIO("COM1", 2, ask2, &count, buf, 1000, 1), VQL_OK) << Log();
  EXPECT_EQ(Bytes(buf, buf + count), (Bytes{0x41, 0x42, 0x00}));

  // Four bytes asked, three come: what came, and -4.
  count = 4;
  ASSERT_EQ(VQLDirectIO("COM1", 2, ask1, &count, buf, 1000, 0), VQL_ERR_BUSY) << Log();
  EXPECT_EQ(count, 3);

  // Large: 300 bytes come back through the read buffer; 400 bytes go out
  // through the write buffer.
  const std::uint8_t ask3[] = {0xE0, 0x03};
  Bytes got(400, 0);
  unsigned int n = 300;
  ASSERT_EQ(VQLDirectIOEx("COM1", 2, ask3, &n, got.data(), 2000, 0, 1), VQL_OK) << Log();
  ASSERT_EQ(n, 300u);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 300), big);
  Bytes out(400);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0x30 + i % 50);
  n = 0;
  ASSERT_EQ(VQLDirectIOEx("COM1", 400, out.data(), &n, nullptr, 1000, 0, 1), VQL_OK) << Log();
  EXPECT_TRUE(Saw(p, out));
  EXPECT_FALSE(MappingExists("KAVComMemReadBuffCOM1"));
  EXPECT_FALSE(MappingExists("KAVComMemWriteBuffCOM1"));

  // The status goes on being reported after the exchanges.
  Printer(p, [](sim::PrinterModel& m) { m.SetPaperNearEnd(true); });
  EXPECT_TRUE(StatusShows({0x10, 0x00, 0x03, 0x00})) << Log();
}

// Another process writes the header: lengths beyond the buffers it made are
// cut to what the monitor mapped (ASan sees any byte past them).
TEST_F(MonitorTest, LargeLengthsAreCutToTheMappedBuffers) {
  Bytes reply(200, 0x5A);
  Printer(p, [&](sim::PrinterModel& m) { m.AddReply({0xE0, 0x04}, reply); });
  Start();
  ASSERT_TRUE(Eventually([&] { return (State(p) & ST_SERVED) != 0; })) << Log();
  HANDLE rh = nullptr, wh = nullptr;
  std::uint8_t *rv = nullptr, *wv = nullptr;
  ASSERT_TRUE(kav::CreateAuxBuffer("COM1", 64, kav::AuxKind::Read, rh, rv));
  ASSERT_TRUE(kav::CreateAuxBuffer("COM1", 2, kav::AuxKind::Write, wh, wv));
  wv[0] = 0xE0;
  wv[1] = 0x04;
  const kav::BlockView v = p.e->View();
  v.SetU32(kav::ofs::LargeSendLength, 0x100000);
  v.SetU32(kav::ofs::LargeRecvLength, 0x100000);
  v.SetU32(kav::ofs::IoTimeout, 500);
  v.RaiseRequest(kav::REQ_DIRECT_IO_EX | kav::REQ_NO_PRELUDE);
  ASSERT_TRUE(Eventually([&] { return v.RequestFlags() == 0; })) << Log();
  EXPECT_EQ(v.I32(kav::ofs::ResultCode), 0);
  EXPECT_EQ(v.U32(kav::ofs::LargeRecvLength), 64u);
  EXPECT_EQ(Bytes(rv, rv + 64), Bytes(64, 0x5A));
  v.ClearState(kav::ST_HOLD);  // what the requester does
  UnmapViewOfFile(rv);
  CloseHandle(rh);
  UnmapViewOfFile(wv);
  CloseHandle(wh);

  // Without the buffers: -5 and nothing received.
  v.SetU32(kav::ofs::LargeRecvLength, 300);
  v.RaiseRequest(kav::REQ_DIRECT_IO_EX);
  ASSERT_TRUE(Eventually([&] { return v.RequestFlags() == 0; })) << Log();
  EXPECT_EQ(v.I32(kav::ofs::ResultCode), VQL_ERR_NO_BUFFER);
  EXPECT_EQ(v.U32(kav::ofs::LargeRecvLength), 0u);
  v.ClearState(kav::ST_HOLD);

  // Bits that nobody raises would block every requester: they go.
  v.RaiseRequest(0x1000 | 0x0002 | kav::REQ_UNTIL_NUL);
  EXPECT_TRUE(Eventually([&] { return v.RequestFlags() == 0; })) << Log();
}

// ---- scanner data ----------------------------------------------------------------------------------

TEST_F(MonitorTest, ScannerDataLandsInTheApplicationsBuffer) {
  ASSERT_EQ(VQLSCNCreateComMem("COM1", 256), 1);
  Start();
  ASSERT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_OK) << Log();
  unsigned char* address = nullptr;
  unsigned int count = 99;
  EXPECT_EQ(VQLGetScnMemAddr("COM1", &address, &count), 1);
  EXPECT_EQ(count, 0u) << "nothing before the printer sends";

  Printer(p, [](sim::PrinterModel& m) {
    m.StartScan({sim::PrinterModel::TerminatedBlock(0x01, true, {0x41, 0x42, 0x43}),
                 sim::PrinterModel::CountedBlock(0x02, true, {0x01, 0x02, 0x03, 0x04}),
                 sim::PrinterModel::TerminatedBlock(0x03, false, {0x44, 0x45})});
  });
  ASSERT_TRUE(Eventually([&] { return (State(p) & kav::ST_SCN_READY) != 0; })) << Log();
  EXPECT_EQ(VQLGetScnMemAddr("COM1", &address, &count), 1);
  const Bytes expected = {0x37, 0xFF, 0x01, 0x41, 0x42, 0x43, 0x00, 0x53, 0x02, 0x01, 0x04,
                          0x00, 0x01, 0x02, 0x03, 0x04, 0x37, 0x03, 0x00, 0x44, 0x45, 0x00};
  ASSERT_EQ(count, expected.size());
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(Bytes(address, address + count), expected);
  EXPECT_EQ(State(p) & (kav::ST_SCN_READY | kav::ST_BUSY), 0);
  EXPECT_TRUE(Ask(p, [](sim::PrinterModel& m) { return m.ScanFinished(); }));
  // Taken: the next look finds nothing new.
  EXPECT_EQ(VQLGetScnMemAddr("COM1", &address, &count), 1);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(StatusShows({0x10, 0x00, 0x00, 0x00})) << Log();
}

// One scan after another: the buffer holds one transfer, so the next waits
// until the application has taken the last (its count and bytes belong
// together), and replaces data left untaken for too long.
TEST_F(MonitorTest, NextScanWaitsUntilTheLastIsTaken) {
  ASSERT_EQ(VQLSCNCreateComMem("COM1", 256), 1);
  Start();
  ASSERT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_OK) << Log();
  auto scan = [&](std::uint8_t fill) {
    Printer(p, [&](sim::PrinterModel& m) {
      m.StartScan({sim::PrinterModel::TerminatedBlock(0x01, true, Bytes(3, fill)),
                   sim::PrinterModel::CountedBlock(0x02, true, Bytes(4, fill)),
                   sim::PrinterModel::TerminatedBlock(0x03, false, Bytes(2, fill))});
    });
  };
  // What the buffer holds for one such scan: the first block's byte 1 reads FF.
  auto stored = [](std::uint8_t f) {
    return Bytes{0x37, 0xFF, 0x01, f, f, f, 0x00, 0x53, 0x02, 0x01, 0x04, 0x00, f, f, f, f, 0x37, 0x03, 0x00, f, f, 0x00};
  };
  auto take = [&] {
    unsigned char* address = nullptr;
    unsigned int count = 0;
    EXPECT_EQ(VQLGetScnMemAddr("COM1", &address, &count), 1);
    return address ? Bytes(address, address + count) : Bytes{};
  };
  auto ready = [&] { return Eventually([&] { return (State(p) & kav::ST_SCN_READY) != 0; }); };
  auto finished = [&] { return Eventually([&] { return Ask(p, [](sim::PrinterModel& m) { return m.ScanFinished(); }); }); };

  scan(0x41);
  ASSERT_TRUE(ready()) << Log();
  ASSERT_TRUE(finished());
  scan(0x42);  // comes while the first is still waiting in the buffer
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(take(), stored(0x41)) << Log();
  ASSERT_TRUE(ready()) << Log();
  EXPECT_EQ(take(), stored(0x42));
  EXPECT_TRUE(finished());

  // Not taken within ScanTakeWait: the next scan replaces it.
  ASSERT_TRUE(Eventually([&] { return Ask(p, [](sim::PrinterModel& m) { return m.ScanFinished(); }); }));
  scan(0x43);
  ASSERT_TRUE(ready()) << Log();
  ASSERT_TRUE(finished());
  scan(0x44);
  ASSERT_TRUE(Eventually([&] { return Log().find("not taken in time") != std::string::npos; }, 2000)) << Log();
  ASSERT_TRUE(ready()) << Log();
  EXPECT_EQ(take(), stored(0x44)) << Log();
  EXPECT_EQ(monitor_->Worker(0).Counters().ScanTransfers.load(), 4u);
}

// ---- the printer lost and found ---------------------------------------------------------------------

TEST_F(MonitorTest, PrinterThatFallsSilentAndComesBackRaisesANotice) {
  VQLSetPrnMonInterval("VQSTMComMemCOM1", 150);
  VQLSetReadWaitTimeOut("VQSTMComMemCOM1", 200);
  Start();
  ASSERT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_OK) << Log();

  Printer(p, [](sim::PrinterModel& m) { m.SetSilent(true); });
  ASSERT_TRUE(Eventually([&] { return VQLGetStatus("COM1", 0, rec.data()) == VQL_ERR_FAILED; })) << Log();
  EXPECT_NE(State(p) & kav::ST_NO_STATUS, 0);
  // Requests are still answered while it is gone.
  std::uint8_t count = 1, buf[1];
  const std::uint8_t ask[] = {0xE0};
  EXPECT_EQ(VQLDirectIO("COM1", 1, ask, &count, buf, 300, 0), VQL_ERR_BUSY) << Log();
  EXPECT_EQ(count, 0);

  Printer(p, [](sim::PrinterModel& m) {
    m.SetSilent(false);
    m.SetPaperNearEnd(true);
  });
  ASSERT_TRUE(StatusShows({0x10, 0x00, 0x03, 0x00})) << Log();
  EXPECT_TRUE(NoticeComes()) << "the application learns of the gap";
  EXPECT_EQ(State(p) & (kav::ST_NO_STATUS | kav::ST_NOTICE), 0);
  EXPECT_EQ(monitor_->Worker(0).Counters().Losses.load(), 1u);
  EXPECT_EQ(monitor_->Worker(0).Counters().Recoveries.load(), 1u);
}

TEST_F(MonitorTest, PortThatVanishesIsOpenedAgainWhenItIsBack) {
  VQLSetPrnMonInterval("VQSTMComMemCOM1", 150);
  VQLSetReadWaitTimeOut("VQSTMComMemCOM1", 200);
  Start();
  ASSERT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_OK) << Log();
  // Unplugged: silent, and it does not open again for a while.
  Printer(p, [](sim::PrinterModel& m) { m.SetSilent(true); });
  p.device->FailOpens(ERROR_FILE_NOT_FOUND, -1);
  ASSERT_TRUE(Eventually([&] { return (State(p) & kav::ST_PORT_OPEN) == 0; })) << Log();
  EXPECT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_ERR_FAILED);
  std::uint8_t count = 0;
  EXPECT_EQ(VQLDirectIO("COM1", 0, nullptr, &count, nullptr, 100, 0), VQL_ERR_UNAVAILABLE);

  p.device->FailOpens(ERROR_FILE_NOT_FOUND, 0);
  Printer(p, [](sim::PrinterModel& m) { m.SetSilent(false); });
  ASSERT_TRUE(StatusShows({0x10, 0x00, 0x00, 0x00})) << Log();
  EXPECT_NE(State(p) & kav::ST_PORT_OPEN, 0);
  EXPECT_GE(p.device->Opens(), 2);
}

TEST_F(MonitorTest, ADeviceThatWentAwayIsOpenedAgainWhenItIsBackWithANotice) {
  VQLSetPrnMonInterval("VQSTMComMemCOM1", 150);
  VQLSetReadWaitTimeOut("VQSTMComMemCOM1", 200);
  Start();
  ASSERT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_OK) << Log();
  p.device->FailOpens(ERROR_FILE_NOT_FOUND, -1);
  KillHandleUntilReopened(p.device);
  ASSERT_TRUE(Eventually([&] { return VQLGetStatus("COM1", 0, rec.data()) == VQL_ERR_FAILED; })) << Log();
  p.device->FailOpens(ERROR_FILE_NOT_FOUND, 0);  // plugged in again
  ASSERT_TRUE(StatusShows({0x10, 0x00, 0x00, 0x00})) << Log();
  EXPECT_TRUE(NoticeComes());
  EXPECT_GE(p.device->Opens(), 2);
  EXPECT_EQ(Log().find("off line"), std::string::npos) << "a lost port is not an off-line printer\n" << Log();
  sim::OnFaultPoint(nullptr);
}

// ---- the block's life --------------------------------------------------------------------------------

// A request under ST_HOLD was begun by a monitor that died: part of it may
// have reached the printer, and a cut, a drawer kick or a printed line must
// never happen twice. The next monitor answers it with -1 and does not send it.
TEST_F(MonitorTest, ARequestAnotherMonitorHadBegunIsAnsweredWithMinusOneAndNotSent) {
  struct Case {
    const char* name;
    std::function<int()> request;
    Bytes never;  // bytes of the request that must not reach the printer
    int result;   // what the export gives (the cancel export gives 0 on this path, whatever the answer)
  };
  const std::uint8_t send[2] = {0xA7, 0xA8};
  const std::vector<Case> cases = {
      {"direct I/O",
       [&] {
         std::uint8_t count = 4, buf[4] = {};
         const int r = VQLDirectIO("COM1", 2, send, &count, buf, 1000, 0);
         return r == VQL_ERR_FAILED && count != 0 ? 99 : r;
       },
       {0xA7, 0xA8}, VQL_ERR_FAILED},
      {"direct I/O (large)",
       [&] {
         std::uint32_t count = 300;
         Bytes buf(300);
         const int r = VQLDirectIOEx("COM1", 2, send, &count, buf.data(), 1000, 0, 1);
         return r == VQL_ERR_FAILED && count != 0 ? 99 : r;
       },
       {0xA7, 0xA8}, VQL_ERR_FAILED},
      {"cancel error", [] { return VQLCancelError("COM1"); }, {0x10, 0x05}, VQL_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    monitor_.reset();
    const kav::BlockView v = p.e->View();
    v.ClearState(ST_SERVED);  // nobody serves the block now
    std::atomic<int> result{1};
    std::thread requester([&] { result = c.request(); });
    ASSERT_TRUE(Eventually([&] { return v.RequestFlags() != 0; }));
    v.SetState(kav::ST_HOLD);  // what the monitor that died had raised
    const std::size_t before = Ask(p, [](sim::PrinterModel& m) { return m.Received().size(); });
    Start();
    const bool answered = Eventually([&] { return result.load() != 1; }, 3000);
    if (!answered) v.ClearRequest(0xFFFF);  // let the requester go
    requester.join();
    ASSERT_TRUE(answered) << Log();
    EXPECT_EQ(result.load(), c.result) << Log();
    EXPECT_EQ(v.I32(kav::ofs::ResultCode), VQL_ERR_FAILED);
    const Bytes got = Ask(p, [](sim::PrinterModel& m) { return m.Received(); });
    const Bytes since(got.begin() + static_cast<std::ptrdiff_t>(before), got.end());
    EXPECT_EQ(std::search(since.begin(), since.end(), c.never.begin(), c.never.end()), since.end())
        << "sent again: " << kav::HexText(since.data(), since.size());
    EXPECT_EQ(State(p) & kav::ST_HOLD, 0);
    EXPECT_EQ(v.RequestFlags(), 0);
    // The port is served as before, once the printer has answered the new
    // monitor (until then the block says no status: -1 at once).
    EXPECT_TRUE(Eventually([&] { return VQLGetStatus("COM1", 0, rec.data()) == VQL_OK; })) << Log();
  }
}

TEST_F(MonitorTest, DeletingTheBlockWhileTheMonitorHoldsThePortCompletes) {
  Start();
  ASSERT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_OK) << Log();
  ASSERT_TRUE(p.device->IsOpen());
  const auto begin = std::chrono::steady_clock::now();
  VQLDeleteComMemory("VQSTMComMemCOM1");
  blocks_.clear();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1000));
  EXPECT_FALSE(p.device->IsOpen()) << "the monitor let go of the port";
  EXPECT_FALSE(MappingExists("VQSTMComMemCOM1")) << "nobody holds the block any more";

  // A new block for the port is taken up again.
  ASSERT_EQ(ModelProfile().Create("COM1"), VQL_OK);
  blocks_.push_back("COM1");
  p.e = kav::FindPortEntry("COM1");
  ASSERT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_OK) << Log();
  EXPECT_EQ(monitor_->Worker(0).Counters().Attaches.load(), 2u);
}

TEST_F(MonitorTest, ABlockBuiltAgainByAnotherProcessIsTakenUpAfresh) {
  Start();
  ASSERT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_OK) << Log();
  // What VQLCreateComMemory in a second process does to the same name.
  const ModelProfile profile;
  kav::BlockScripts s{profile.rts.data(), profile.status.data(), profile.prelude.data(), profile.bitmap.data(),
                      profile.cancel.data(), profile.ext};
  kav::BlockLayout layout;
  ASSERT_TRUE(kav::PlanBlock(s, layout));
  kav::MappedBlock again;
  ASSERT_TRUE(kav::BuildBlock("VQSTMComMemCOM1", 1000, s, layout, nullptr, again));
  EXPECT_TRUE(Eventually([&] { return monitor_->Worker(0).Counters().Attaches.load() == 2; })) << Log();
  p.e->AsbArmed = 0;  // this process's entry knows nothing of the rebuild; arm as that process would
  EXPECT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_OK) << Log();
  EXPECT_EQ(Rec(4, 4), (Bytes{0x10, 0x00, 0x00, 0x00}));
  UnmapViewOfFile(again.View);
  CloseHandle(again.Mapping);
}

// Throughout a rebuild a monitor serves the port: VQLGetPortInfo, asked at
// every system call the monitor makes while it lets go of the old block and
// takes the new one up, says so every time (never "none", nor "silent" for
// a record being made again).
TEST_F(MonitorTest, ARebuildNeverShowsThePortWithoutAMonitor) {
  Start();
  ASSERT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_OK) << Log();
  auto monitorState = [] {
    VQL_PORT_INFO info{};
    info.size = sizeof info;
    return VQLGetPortInfo("COM1", &info) == VQL_OK ? info.monitor : -1;
  };
  ASSERT_TRUE(Eventually([&] { return monitorState() == VQL_MONITOR_SERVES; })) << Log();
  const std::thread::id self = std::this_thread::get_id();
  std::atomic<int> samples{0}, none{0};  // none: looks that said anything else
  std::atomic<bool> sampling{true};
  sim::OnFaultPoint([&](const char*, std::uint64_t) {
    thread_local bool inside = false;
    if (inside || !sampling.load() || std::this_thread::get_id() == self) return;
    inside = true;
    const int state = monitorState();
    ++samples;
    if (state != VQL_MONITOR_SERVES) ++none;
    inside = false;
  });
  const ModelProfile profile;
  kav::BlockScripts s{profile.rts.data(), profile.status.data(), profile.prelude.data(), profile.bitmap.data(),
                      profile.cancel.data(), profile.ext};
  kav::BlockLayout layout;
  ASSERT_TRUE(kav::PlanBlock(s, layout));
  kav::MappedBlock again;
  ASSERT_TRUE(kav::BuildBlock("VQSTMComMemCOM1", 1000, s, layout, nullptr, again));
  EXPECT_TRUE(Eventually([&] { return monitor_->Worker(0).Counters().Attaches.load() == 2; })) << Log();
  sampling = false;
  sim::OnFaultPoint(nullptr);
  EXPECT_GT(samples.load(), 0);
  EXPECT_EQ(none.load(), 0) << "of " << samples.load() << " looks during the rebuild";
  EXPECT_EQ(monitorState(), VQL_MONITOR_SERVES);
  UnmapViewOfFile(again.View);
  CloseHandle(again.Mapping);
}

TEST_F(MonitorTest, OneMonitorPerPortAndEveryPortItsOwnWorker) {
  PrinterPort p2 = AddPort("COM2");
  Start({"COM1", "COM2"});
  ASSERT_TRUE(Eventually([&] { return (State(p) & ST_SERVED) && (State(p2) & ST_SERVED); })) << Log();
  Monitor second({"COM1"}, FastTiming());
  second.Start();
  std::vector<std::uint8_t> rec2(p2.e->RecordSize, 0);
  Printer(p2, [](sim::PrinterModel& m) { m.SetCoverOpen(true); });
  ASSERT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_OK) << Log();
  ASSERT_EQ(VQLGetStatus("COM2", 0, rec2.data()), VQL_OK) << Log();
  EXPECT_EQ(Rec(4, 4), (Bytes{0x10, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Bytes(rec2.begin() + 4, rec2.begin() + 8), (Bytes{0x38, 0x00, 0x00, 0x00}));
  EXPECT_FALSE(second.Worker(0).Exclusive());
  EXPECT_EQ(second.Worker(0).Counters().Attaches.load(), 0u);
  EXPECT_EQ(p.device->Opens(), 1);
  second.Stop();
}

// kavstat and other tools find a block to talk to even before an
// application made one; an application's own block replaces it, whatever
// its size, and the monitor's comes back when the application lets go.
TEST_F(MonitorTest, WithoutAnApplicationTheMonitorBuildsTheBlockFromItsProfile) {
  Start();  // COM1's block, made by the fixture, is served as usual
  auto device = sim::AddSerialPort("COM3");
  auto printer = std::make_shared<sim::PrinterModel>();
  device->Attach(printer);
  const ModelProfile profile;
  kav::mon::BlockRecipe recipe{profile.rts, profile.status, profile.prelude, profile.bitmap, profile.cancel,
                               profile.ext, 1000, 5000};
  auto served = [] {
    HANDLE h = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "VQSTMComMemCOM3");
    if (!h) return false;
    auto* v = static_cast<std::uint8_t*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, kav::kHeaderSize));
    const bool yes = v && (kav::BlockView(v, kav::kHeaderSize).StateFlags() & ST_SERVED) != 0;
    if (v) UnmapViewOfFile(v);
    CloseHandle(h);
    return yes;
  };
  {
    Monitor monitor({"COM3"}, FastTiming());
    monitor.CreateBlocksFrom(recipe);
    monitor.Start();
    ASSERT_TRUE(Eventually(served)) << Log();
    EXPECT_TRUE(Eventually([&] { return device->IsOpen(); }));

    ModelProfile larger;
    larger.ext = 3000;
    ASSERT_EQ(larger.Create("COM3"), VQL_OK) << "the monitor's section has room for any block";
    Bytes r(kav::FindPortEntry("COM3")->RecordSize, 0);
    EXPECT_EQ(VQLGetStatus("COM3", 0, r.data()), VQL_OK);
    EXPECT_EQ(Bytes(r.begin() + 4, r.begin() + 8), (Bytes{0x10, 0x00, 0x00, 0x00}));
    VQLDeleteComMemory("VQSTMComMemCOM3");
    EXPECT_TRUE(MappingExists("VQSTMComMemCOM3"));
    EXPECT_TRUE(Eventually(served)) << "taken up again after the application let go";
    monitor.Stop();
  }
  EXPECT_FALSE(MappingExists("VQSTMComMemCOM3"));
  EXPECT_FALSE(device->IsOpen());
}

// The in-process path's own reset asks the party that holds the port to let go.
TEST_F(MonitorTest, ReleasePortHandsThePortOver) {
  Start();
  ASSERT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_OK) << Log();
  const kav::BlockView v = p.e->View();
  v.RaiseRequest(kav::REQ_RELEASE_PORT);
  ASSERT_TRUE(Eventually([&] { return v.RequestFlags() == 0; })) << Log();
  EXPECT_FALSE(p.device->IsOpen());
  // Another party opens it and holds it; the monitor keeps off meanwhile.
  HANDLE h = CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  v.SetState(kav::ST_PORT_OPEN);
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  v.ClearState(kav::ST_PORT_OPEN);
  CloseHandle(h);
  EXPECT_TRUE(Eventually([&] { return p.device->IsOpen(); })) << Log();
}

// ---- every failing call ------------------------------------------------------------------------------

// A worker's take-up and first status read with call k failing, for every k
// until none fails: each way out leaves no handle, view or allocation behind
// once the worker has let go, and the next pass recovers. Virtual clock, one
// thread: the worker's passes are driven here.
class MonitorFaultTest : public PortTest {};

TEST_F(MonitorFaultTest, EveryFailingCallOfATakeUpLeavesNothingBehind) {
  UsePlatform(2);
  auto device = sim::AddSerialPort("COM1");
  device->Attach(std::make_shared<sim::PrinterModel>());
  ASSERT_EQ(ModelProfile().Create("COM1"), VQL_OK);
  const sim::Live base = sim::Counts();
  std::uint64_t k = 1;
  for (;; ++k) {
    bool fired = false;
    {
      PortWorker w("COM1", FastTiming());
      sim::ClearFaults();
      sim::FailAtGlobalCall(k, ERROR_NOT_ENOUGH_MEMORY);
      // Closing a handle that is valid does not fail on Windows: that point
      // is reached but not failed.
      sim::OnFaultPoint([&](const char* f, std::uint64_t n) {
        if (n != k) return;
        fired = true;
        if (std::strcmp(f, "CloseHandle") == 0) sim::ClearFaults();
      });
      w.Step();
      sim::OnFaultPoint(nullptr);
      sim::ClearFaults();
      // The next passes take the block up and give status, however the first one ended.
      const kav::BlockView v = kav::FindPortEntry("COM1")->View();
      auto good = [&] { return w.Attached() && (v.StateFlags() & kav::ST_NO_STATUS) == 0; };
      for (int pass = 0; pass < 500 && !good(); ++pass) w.Step();
      EXPECT_TRUE(good()) << "failing call " << k;
      w.Shutdown();
    }
    ASSERT_EQ(sim::Counts(), base) << "failing call " << k << " left behind " << sim::Describe(sim::Counts());
    if (!fired) break;
  }
  EXPECT_GT(k, 20u) << "the take-up and the status read reach that many calls";
  UsePlatform(1);  // no monitor to answer the detach
  VQLDeleteComMemory("VQSTMComMemCOM1");
}

// ---- one printer, both paths, the same record -------------------------------------------------------

struct Field {
  const char* name;
  std::size_t from, length;
};
constexpr Field kFields[] = {
    {"status word", 0, 4},        {"automatic status", 4, 4}, {"bytes 8..11", 8, 4},
    {"real-time status", 12, 4},  {"bytes 16..99", 16, 84},   {"bytes 100..527", 100, 428},
    {"moved bytes 528..610", 528, 83},
};

std::string Differences(const Bytes& a, const Bytes& b) {
  std::ostringstream s;
  for (const Field& f : kFields)
    for (std::size_t i = f.from; i < f.from + f.length && i < a.size() && i < b.size(); ++i)
      if (a[i] != b[i])
        s << f.name << " byte " << i << ": in-process " << std::hex << int(a[i]) << ", monitor " << int(b[i])
          << std::dec << "; ";
  if (a.size() != b.size()) s << "sizes " << a.size() << " and " << b.size();
  return s.str();
}

struct Scene {
  const char* what;
  std::function<void(sim::PrinterModel&)> change;
  std::function<void(const char* port)> call;  // an export the application calls first
};

struct Exchanged {
  int result = 0;
  Bytes reply, line;  // what came back; what the printer received meanwhile
};

// A real-time status request (10 04 04) through VQLDirectIO, its prelude included.
Exchanged Exchange(const PrinterPort& port) {
  auto received = [&] {
    auto lock = sim::DeviceLock();
    return port.printer->Received();
  };
  const Bytes before = received();
  const std::uint8_t send[] = {0x10, 0x04, 0x04};
  std::uint8_t reply[4] = {};
  std::uint8_t count = 1;
  Exchanged x;
  x.result = VQLDirectIO(port.name.c_str(), 3, send, &count, reply, 1000, 0);
  x.reply.assign(reply, reply + count);
  const Bytes after = received();
  x.line.assign(after.begin() + static_cast<long>(before.size()), after.end());
  return x;
}

TEST_F(MonitorTest, OneScenarioGivesTheSameRecordOnBothPaths) {
  auto none = [](const char*) {};
  const std::vector<Scene> scenes = {
      {"on line", [](sim::PrinterModel&) {}, none},
      {"cover open", [](sim::PrinterModel& m) { m.SetCoverOpen(true); }, none},
      {"cover closed", [](sim::PrinterModel& m) { m.SetCoverOpen(false); }, none},
      {"paper near end", [](sim::PrinterModel& m) { m.SetPaperNearEnd(true); }, none},
      {"paper out", [](sim::PrinterModel& m) { m.SetPaperOut(true); }, none},
      {"paper loaded", [](sim::PrinterModel& m) { m.SetPaperOut(false); m.SetPaperNearEnd(false); }, none},
      {"error", [](sim::PrinterModel& m) { m.SetError(true); }, none},
      {"error cancelled", [](sim::PrinterModel&) {}, [](const char* port) { VQLCancelError(port); }},
      {"switched off line", [](sim::PrinterModel& m) { m.SetOffline(true); }, none},
      {"back on line", [](sim::PrinterModel& m) { m.SetOffline(false); }, none},
      {"armed again", [](sim::PrinterModel&) {}, [](const char* port) { VQLReqEnableASB(port); }},
  };

  // The in-process path (Windows 95/98) on COM2.
  UsePlatform(1);
  PrinterPort direct = AddPort("COM2");
  std::vector<std::pair<int, Bytes>> expected;
  Bytes r(direct.e->RecordSize, 0);
  for (const Scene& s : scenes) {
    Printer(direct, s.change);
    s.call("COM2");
    const int result = VQLGetStatus("COM2", 0, r.data());
    expected.emplace_back(result, r);
  }
  const Exchanged directExchange = Exchange(direct);
  VQLDeleteComMemory("VQSTMComMemCOM2");  // on this path no monitor is asked to let go

  // The same printer behind the monitor (Windows NT) on COM1.
  UsePlatform(2);
  Start();
  Bytes m(p.e->RecordSize, 0);
  ASSERT_EQ(m.size(), r.size());
  for (std::size_t k = 0; k < scenes.size(); ++k) {
    Printer(p, scenes[k].change);
    scenes[k].call("COM1");
    int result = 0;
    const bool same = Eventually([&] {
      result = VQLGetStatus("COM1", 0, m.data());
      return result == expected[k].first && m == expected[k].second;
    });
    EXPECT_TRUE(same) << scenes[k].what << ": result " << result << " (in-process " << expected[k].first
                      << "); " << Differences(expected[k].second, m) << "\n"
                      << Log();
    // ...and it stays so: no later posting takes it elsewhere.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    result = VQLGetStatus("COM1", 0, m.data());
    EXPECT_EQ(result, expected[k].first) << scenes[k].what;
    EXPECT_EQ(Differences(expected[k].second, m), "") << scenes[k].what;
  }
  EXPECT_EQ(expected[4].first, 0);
  EXPECT_EQ(expected[8].first, VQL_ERR_FAILED) << "switched off line: no status on either path";

  // A direct exchange: the same result, reply and bytes on the line, in one
  // piece (the monitor's own checks and re-arming may come before or after).
  const Exchanged served = Exchange(p);
  EXPECT_EQ(served.result, directExchange.result);
  EXPECT_EQ(served.reply, directExchange.reply);
  EXPECT_FALSE(directExchange.line.empty());
  EXPECT_NE(std::search(served.line.begin(), served.line.end(), directExchange.line.begin(), directExchange.line.end()),
            served.line.end())
      << "monitor: " << kav::HexText(served.line.data(), static_cast<std::uint32_t>(served.line.size()), kav::HexGap::Space)
      << "; in-process: "
      << kav::HexText(directExchange.line.data(), static_cast<std::uint32_t>(directExchange.line.size()), kav::HexGap::Space);
}

// ---- configuration -------------------------------------------------------------------------------------

TEST_F(MonitorTest, SnapshotsFollowThePrinterAndCountRequests) {
  Start();
  const PortWorker& w = monitor_->Worker(0);
  auto paper = [&] {
    const auto s = w.Snapshot();
    KavStatus k;
    const char* label = s.statusAvailable && kav::mon::DecodeRecord(s.meanings, s.record, k)
                            ? kav::mon::PaperLabel(k.paper)
                            : nullptr;
    return std::string(label ? label : "none");
  };
  ASSERT_TRUE(Eventually([&] { return paper() == "ok"; })) << Log();
  const auto first = w.Snapshot();
  EXPECT_TRUE(first.served && first.portOpen && first.answered && first.exclusive);
  Printer(p, [](sim::PrinterModel& m) { m.SetPaperOut(true); });
  EXPECT_TRUE(Eventually([&] { return paper() == "out"; })) << Log();
  EXPECT_GT(w.Snapshot().statusChanges, first.statusChanges);

  ASSERT_EQ(VQLCancelError("COM1"), VQL_OK);
  ASSERT_TRUE(Eventually([&] {
    return w.Snapshot().requests.served[static_cast<std::size_t>(kav::mon::RequestKind::CancelError)][0] == 1;
  })) << Log();
  EXPECT_EQ(w.Snapshot().requests.duration[static_cast<std::size_t>(kav::mon::RequestKind::CancelError)].Count(), 1u);

  Printer(p, [](sim::PrinterModel& m) { m.SetOffline(true); });
  EXPECT_TRUE(Eventually([&] {
    const auto s = w.Snapshot();
    return !s.statusAvailable && s.offline;
  })) << Log();
}

TEST_F(MonitorTest, AnotherProfilesRecordIsNotDecoded) {
  ModelProfile other;
  other.bitmap[2] = 0x04;  // off line lands on another bit: the record is not laid out as the model's
  AddPort("COM2", other);
  Start({"COM1", "COM2"});
  ASSERT_TRUE(Eventually([&] { return monitor_->Worker(0).Snapshot().served && monitor_->Worker(1).Snapshot().served; }))
      << Log();
  kav::profile::Compiled model;
  ASSERT_TRUE(kav::profile::ModelPrinter(model));
  EXPECT_EQ(monitor_->Worker(0).Snapshot().meanings, model.meanings) << "the stock profile's scripts: its meanings";
  EXPECT_TRUE(monitor_->Worker(1).Snapshot().meanings.empty());
}

// ---- the event log --------------------------------------------------------------------------------

// One scenario on two ports: COM1's block is the stock model profile's, whose
// meanings the monitor knows; COM2's maps the real-time bits elsewhere, so
// its paper and cover are never reported, while its losses are.
TEST_F(MonitorTest, EventsAreTheChangesOfAKnownRecordAndTheLosses) {
  VQLSetPrnMonInterval("VQSTMComMemCOM1", 150);
  VQLSetReadWaitTimeOut("VQSTMComMemCOM1", 200);
  ModelProfile other;
  other.bitmap[2] = 0x04;
  PrinterPort q = AddPort("COM2", other);
  VQLSetPrnMonInterval("VQSTMComMemCOM2", 150);
  VQLSetReadWaitTimeOut("VQSTMComMemCOM2", 200);
  RecordingSink events;
  Start({"COM1", "COM2"}, &events);
  Bytes other_rec(q.e->RecordSize, 0);
  auto both = [&](const Bytes& asb, auto change) {
    Printer(p, change);
    Printer(q, change);
    EXPECT_TRUE(StatusShows(asb)) << Log();
    EXPECT_TRUE(Eventually([&] { return VQLGetStatus("COM2", 0, other_rec.data()) == 0 &&
                                        Bytes(other_rec.begin() + 4, other_rec.begin() + 8) == asb; }))
        << Log();
  };
  both({0x10, 0x00, 0x00, 0x00}, [](sim::PrinterModel&) {});
  both({0x18, 0x20, 0x0C, 0x00}, [](sim::PrinterModel& m) { m.SetPaperOut(true); });
  both({0x10, 0x00, 0x00, 0x00}, [](sim::PrinterModel& m) { m.SetPaperOut(false); });
  both({0x10, 0x00, 0x03, 0x00}, [](sim::PrinterModel& m) { m.SetPaperNearEnd(true); });
  both({0x38, 0x00, 0x03, 0x00}, [](sim::PrinterModel& m) { m.SetCoverOpen(true); });
  both({0x10, 0x00, 0x03, 0x00}, [](sim::PrinterModel& m) { m.SetCoverOpen(false); });
  Printer(p, [](sim::PrinterModel& m) { m.SetSilent(true); });
  Printer(q, [](sim::PrinterModel& m) { m.SetSilent(true); });
  ASSERT_TRUE(Eventually([&] { return events.Lines().size() >= 6; })) << Log();
  Printer(p, [](sim::PrinterModel& m) { m.SetSilent(false); });
  Printer(q, [](sim::PrinterModel& m) { m.SetSilent(false); });
  ASSERT_TRUE(Eventually([&] { return events.Lines().size() >= 8; })) << Log();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  EXPECT_EQ(events.Of("COM1"), (std::vector<std::string>{"paper out COM1", "paper loaded COM1", "cover open COM1",
                                                         "cover closed COM1",
                                                         "printer lost COM1: the printer fell silent",
                                                         "printer back COM1"}))
      << "near end is no event; " << Log();
  EXPECT_EQ(events.Of("COM2"), (std::vector<std::string>{"printer lost COM2: the printer fell silent",
                                                         "printer back COM2"}))
      << Log();
}

// Which meanings a block has: those of its own profile when the monitor
// built it (a profile of any scripts), of the stock profile whose scripts an
// application's block holds, and none for any other block.
TEST_F(MonitorTest, TheMeaningsAreTheBlocksProfiles) {
  Start();  // COM1's block, made by the fixture, is served as usual
  auto device = sim::AddSerialPort("COM3");
  device->Attach(std::make_shared<sim::PrinterModel>());
  ModelProfile own;
  own.bitmap[2] = 0x04;
  const Bytes ownMeanings = {0x4B, 0x4D, 0x4E, 0x01};  // handed on as they are: only the decoder reads them
  kav::mon::BlockRecipe recipe{own.rts, own.status, own.prelude, own.bitmap, own.cancel, own.ext, 1000, 5000,
                               ownMeanings};
  kav::profile::Compiled stock;
  ASSERT_TRUE(kav::profile::ModelPrinter(stock));
  Monitor monitor({"COM3"}, FastTiming());
  monitor.CreateBlocksFrom(recipe);
  monitor.Start();
  auto meanings = [&](const Bytes& want) {
    return Eventually([&] { return monitor.Worker(0).Snapshot().served && monitor.Worker(0).Snapshot().meanings == want; });
  };
  EXPECT_TRUE(meanings(ownMeanings)) << "the monitor's own block";
  ASSERT_EQ(ModelProfile().Create("COM3"), VQL_OK);
  EXPECT_TRUE(meanings(stock.meanings)) << "an application's block of the stock profile's scripts";
  VQLDeleteComMemory("VQSTMComMemCOM3");
  ModelProfile another;
  another.status[3] = 0x60;  // another automatic status command: another profile
  ASSERT_EQ(another.Create("COM3"), VQL_OK);
  EXPECT_TRUE(meanings({})) << "an application's block of other scripts";
  VQLDeleteComMemory("VQSTMComMemCOM3");
  monitor.Stop();
}

// A section of the block's name that holds no block is refused: once it is
// seen twice, and once only.
TEST_F(MonitorTest, ASectionThatHoldsNoBlockIsReportedOnce) {
  HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "VQSTMComMemCOM4");
  ASSERT_NE(section, nullptr);
  RecordingSink events;
  Start({"COM1", "COM4"}, &events);
  ASSERT_TRUE(Eventually([&] { return !events.Of("COM4").empty(); })) << Log();
  std::this_thread::sleep_for(std::chrono::milliseconds(5 * FastTiming().DetachGrace));
  EXPECT_EQ(events.Of("COM4"), (std::vector<std::string>{
                                "block refused COM4: VQSTMComMemCOM4 in this session: its version is "
                                "not 0100 or it is smaller than a header (568 bytes)"}))
      << Log();
  CloseHandle(section);
}

TEST(MonitorConfig, PortListsAndNames) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<std::string> ports;
  };
  const Case cases[] = {
      {"COM5", true, {"COM5"}},
      {"COM5,COM6; LPT1 ZURID001", true, {"COM5", "COM6", "LPT1", "ZURID001"}},
      {"", false, {}},
      {" , ;", false, {}},
      {"COM", false, {}},
      {"com5", false, {}},
      {"COM5,COM5", false, {}},
      {"COM5\\..\\x", false, {}},
      {"Global\\COM5", false, {}},
      {"PRN1", false, {}},
      {"NET1,COM5 NETfront2", true, {"NET1", "COM5", "NETfront2"}},
      {"NET", false, {}},
      {"NET-1", false, {}},
      {"NET1:9100", false, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> ports;
    std::string error;
    EXPECT_EQ(kav::mon::ParsePortList(c.text, ports, error), c.ok) << c.text << ": " << error;
    if (c.ok) {
      EXPECT_EQ(ports, c.ports) << c.text;
    } else {
      EXPECT_FALSE(error.empty()) << c.text;
    }
  }
  EXPECT_TRUE(kav::ValidPortName(std::string("COM") + std::string(106, '1')));
  EXPECT_FALSE(kav::ValidPortName(std::string("COM") + std::string(107, '1')));
  std::vector<std::string> ports;
  std::string error;
  EXPECT_TRUE(kav::mon::ParsePortList(std::string("COM1\0COM2\0\0", 11), ports, error)) << error;
  EXPECT_EQ(ports, (std::vector<std::string>{"COM1", "COM2"})) << "a REG_MULTI_SZ";
}

// The ports the drivers cannot reach by their plain name: a serial or
// parallel number of two digits and more.
TEST(MonitorPortNames, UnreachableDosNumbers) {
  struct Case {
    const char* name;
    bool unreachable;
  };
  const Case cases[] = {
      {"COM1", false},  {"COM9", false},  {"COM10", true},  {"COM255", true}, {"LPT10", true},
      {"LPT3", false},  {"COM09", false}, {"COM010", true}, {"COM0", false},  {"COMX10", false},
      {"ZURID010", false}, {"COM", false},
  };
  for (const Case& c : cases) EXPECT_EQ(kav::UnreachableDosNumber(c.name), c.unreachable) << c.name;
}

class MonitorRegistryTest : public SimTest {};

TEST_F(MonitorRegistryTest, PortsValue) {
  std::vector<std::string> ports;
  std::string error;
  EXPECT_FALSE(kav::mon::ReadRegistryPorts(ports, error));
  EXPECT_TRUE(error.empty()) << "no key: nothing configured, no complaint";

  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kav::mon::kConfigKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  EXPECT_FALSE(kav::mon::ReadRegistryPorts(ports, error));
  EXPECT_TRUE(error.empty());

  const char multi[] = "COM5\0LPT1\0";
  ASSERT_EQ(RegSetValueExA(key, "Ports", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi), sizeof multi),
            ERROR_SUCCESS);
  EXPECT_TRUE(kav::mon::ReadRegistryPorts(ports, error)) << error;
  EXPECT_EQ(ports, (std::vector<std::string>{"COM5", "LPT1"}));

  const char bad[] = "COM5,..\\..\\x";
  ASSERT_EQ(RegSetValueExA(key, "Ports", 0, REG_SZ, reinterpret_cast<const BYTE*>(bad), sizeof bad), ERROR_SUCCESS);
  EXPECT_FALSE(kav::mon::ReadRegistryPorts(ports, error));
  EXPECT_NE(error.find("not a port name"), std::string::npos);

  const DWORD number = 5;
  ASSERT_EQ(RegSetValueExA(key, "Ports", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number),
            ERROR_SUCCESS);
  EXPECT_FALSE(kav::mon::ReadRegistryPorts(ports, error));
  EXPECT_FALSE(error.empty());
  RegCloseKey(key);
}

TEST_F(MonitorRegistryTest, MetricsAddressValue) {
  std::string text, error;
  EXPECT_FALSE(kav::mon::ReadRegistryMetricsAddress(text, error));
  EXPECT_TRUE(error.empty()) << "none configured: the endpoint stays off";
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kav::mon::kConfigKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  const char address[] = "10.0.0.5:9464";
  ASSERT_EQ(RegSetValueExA(key, kav::mon::kMetricsAddressValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(address),
                           sizeof address),
            ERROR_SUCCESS);
  EXPECT_TRUE(kav::mon::ReadRegistryMetricsAddress(text, error)) << error;
  EXPECT_EQ(text, "10.0.0.5:9464") << "without its terminator";
  const std::string longText(100, '1');
  ASSERT_EQ(RegSetValueExA(key, kav::mon::kMetricsAddressValue, 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(longText.c_str()), static_cast<DWORD>(longText.size() + 1)),
            ERROR_SUCCESS);
  EXPECT_FALSE(kav::mon::ReadRegistryMetricsAddress(text, error));
  EXPECT_FALSE(error.empty());
  RegCloseKey(key);
}

}  // namespace
}  // namespace kavtest
