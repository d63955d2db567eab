// The in-process path (a platform id other than 2) through the exports, over
// simulated ports with the printer model at the far end and the block's
// scripts for that model.
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commem/block_layout.h"
#include "commem/handoff.h"
#include "commem/status_record.h"
#include "engine/direct.h"
#include "engine/port_session.h"
#include "interface/entry_list.h"
#include "port/port.h"
#include "port_fixture.h"
#include "sim/model_scripts.h"
#include "sim/printer_model.h"
#include "sim/sim_devices.h"

namespace kavtest {
namespace {

using kav::ComMemEntry;
using Bytes = std::vector<std::uint8_t>;

const char* const kUsbPath = "\\\\?\\usb#vid_0a5f&pid_0001#zr01#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}";

const Bytes kArm = {0x1D, 0x61, 0xFF};
const Bytes kRtsRequests = {0x10, 0x04, 0x01, 0x10, 0x04, 0x02, 0x10, 0x04, 0x04};

int Occurrences(const Bytes& hay, const Bytes& needle) {
  int n = 0;
  for (auto it = hay.begin(); (it = std::search(it, hay.end(), needle.begin(), needle.end())) != hay.end(); ++it) ++n;
  return n;
}

// One port: its device, the printer behind it and its block.
struct Port {
  std::string name;
  std::shared_ptr<sim::Device> device;
  std::shared_ptr<sim::PrinterModel> printer;
  ComMemEntry* e = nullptr;
};

class DirectTest : public PortTest {
 protected:
  void SetUp() override {
    PortTest::SetUp();
    UsePlatform(1);
    com1 = AddCom("COM1");
    com = std::static_pointer_cast<sim::SerialDevice>(com1.device);
    printer = com1.printer;
    e = com1.e;
    rec.assign(e->RecordSize, 0);
  }
  void TearDown() override {
    for (const auto& name : blocks_) {
      VQLSCNDeleteComMem(name.c_str());
      VQLDeleteComMemory((std::string(VQL_BLOCK_PREFIX) + name).c_str());
    }
    PortTest::TearDown();
  }

  ComMemEntry* Block(const std::string& name, const ModelProfile& profile = {}) {
    EXPECT_EQ(profile.Create(name), VQL_OK);
    blocks_.push_back(name);
    return kav::FindPortEntry(name.c_str());
  }
  Port Attach(const std::string& name, std::shared_ptr<sim::Device> device, const ModelProfile& profile) {
    Port p{name, std::move(device), std::make_shared<sim::PrinterModel>(), nullptr};
    p.device->Attach(p.printer);
    p.e = Block(name, profile);
    return p;
  }
  Port AddCom(const std::string& name, const ModelProfile& profile = {}) {
    return Attach(name, sim::AddSerialPort(name), profile);
  }
  Port AddLpt(const std::string& name) { return Attach(name, sim::AddParallelPort(name), {}); }
  Port AddUsb() { return Attach("ZURID001", sim::AddUsbPrinter(kUsbPath, "ZURID", 1), {}); }

  Bytes Rec(std::size_t from, std::size_t n) const { return Bytes(rec.begin() + from, rec.begin() + from + n); }
  static std::uint16_t State(const ComMemEntry* entry) { return entry->View().StateFlags(); }
  static bool LockIsFree(const ComMemEntry* entry) {
    if (WaitForSingleObject(entry->Lock.Get(), 0) != WAIT_OBJECT_0) return false;
    ReleaseSemaphore(entry->Lock.Get(), 1, nullptr);
    return true;
  }
  // What every way out of a direct exchange leaves behind.
  static void ExpectRestored(const Port& p) {
    ASSERT_EQ(kav::SessionOf(*p.e).portOpen, 1);
    EXPECT_TIMEOUTS(p.device->Timeouts(), 1, 0, 1, 1, 2000);
    EXPECT_EQ(kav::SessionOf(*p.e).port->ReadAllTimeout, 3000u);
    EXPECT_EQ(kav::SessionOf(*p.e).port->ReadIntervalTimeout, 1u);
    EXPECT_EQ(kav::SessionOf(*p.e).port->ReadTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(kav::SessionOf(*p.e).port->ReadTotalTimeoutConstant, 1u);
    EXPECT_EQ(kav::SessionOf(*p.e).port->WriteTotalTimeoutConstant, 2000u);
  }
  // The six in-process operations, each as one call on `port`. The two
  // exchanges send one byte and take up to four: ioCount8 and ioCount32 stay
  // 4 while nothing was exchanged.
  struct DirectOp {
    const char* name;
    std::function<int()> run;
    int whenBusy;  // the result while ST_BUSY is up and the port does not open
  };
  std::vector<DirectOp> DirectOps(const char* port, ComMemEntry& entry) {
    static const std::uint8_t send[1] = {0xA0};
    auto* p = &entry;
    return {
        {"status", [=, this] { return kav::DirectGetStatus(port, *p, rec.data()); }, VQL_ERR_BUSY},
        {"real-time", [=, this] { return kav::DirectGetRTSOffline(port, *p, rec.data()); }, VQL_ERR_BUSY},
        {"io", [=, this] { return kav::DirectIO(*p, port, 1, send, &ioCount8, ioBuf, 1000, 0); }, VQL_ERR_BUSY},
        {"io-ex", [=, this] { return kav::DirectIOEx(*p, port, 1, send, &ioCount32, ioBuf, 1000, 0, 0); },
         VQL_ERR_BUSY},
        {"reset", [=] { return kav::DirectReset(*p, port); }, VQL_ERR_UNAVAILABLE},
        {"cancel", [=] { return kav::DirectCancelError(*p, port); }, VQL_ERR_UNAVAILABLE},
    };
  }
  std::uint8_t ioCount8 = 4, ioBuf[8] = {};
  std::uint32_t ioCount32 = 4;

  // Lines of the trace log with this code.
  static int TraceLinesOf(const char* code) {
    int n = 0;
    for (const auto& line : LogLines()) n += CodeAndData(line) == code;
    return n;
  }

  Port com1;
  std::shared_ptr<sim::SerialDevice> com;
  std::shared_ptr<sim::PrinterModel> printer;
  ComMemEntry* e = nullptr;
  Bytes rec;

 private:
  std::vector<std::string> blocks_;
};

TEST(ModelScripts, LengthBytesMatchTheScripts) {
  EXPECT_EQ(model::kRealTimeStatusScript.size(), model::kRealTimeStatusScript[0]);
  EXPECT_EQ(model::kStatusScript.size(), model::kStatusScript[0]);
  EXPECT_EQ(model::kPreludeScript.size(), model::kPreludeScript[0]);
  EXPECT_EQ(model::kCancelScript.size(), model::kCancelScript[0]);
  EXPECT_EQ(model::kBitMapTable.size(), model::kBitMapTable[0]);
}

// ---- the status cycle --------------------------------------------------------------------------

TEST_F(DirectTest, FirstStatusRequestOpensDrainsReadsTheRealTimeStatusAndArms) {
  // A stale "off line" answer that arrives right after the port opens: the
  // drain must take it, or the real-time script would read it as its own.
  com->Send({0x1A}, 1);
  EXPECT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_OK);

  EXPECT_EQ(com->Opens(), 1);
  EXPECT_EQ(kav::SessionOf(*e).portOpen, 1);
  EXPECT_NE(State(e) & kav::ST_PORT_OPEN, 0);
  EXPECT_EQ(kav::SessionOf(*e).rtsDone, 1);
  EXPECT_EQ(e->AsbArmed, 1);
  Bytes expected = kRtsRequests;
  expected.insert(expected.end(), kArm.begin(), kArm.end());
  EXPECT_EQ(printer->Received(), expected);
  EXPECT_EQ(Rec(model::kRecordRealTime, 4), (Bytes{0x35, 0x00, 0x40, 0x00}));  // moved from offset 4
  EXPECT_EQ(Rec(model::kRecordAutoStatus, 4), (Bytes{0x10, 0x00, 0x00, 0x00}));  // read after arming
  EXPECT_EQ(Rec(0, 2), (Bytes{0x00, 0x00}));  // no bit-map bit: all well
  const kav::Area reply = kav::RtsReplyArea(e->View());
  ASSERT_EQ(reply.size, 8u);
  EXPECT_EQ(Bytes(reply.data + 4, reply.data + 7), (Bytes{0x12, 0x12, 0x12}));
  EXPECT_TIMEOUTS(com->Timeouts(), 1, 0, 1, 1, 2000);
}

TEST_F(DirectTest, LaterRequestsOnlyReadWhatThePrinterReported) {
  ASSERT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_OK);
  const int writes = com->Writes();
  printer->SetPaperOut(true);  // armed: the printer reports it by itself
  EXPECT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_OK);
  EXPECT_EQ(Rec(model::kRecordAutoStatus, 4), (Bytes{0x18, 0x20, 0x0C, 0x00}));  // not drained away
  EXPECT_EQ(Rec(model::kRecordRealTime, 4), (Bytes{0x35, 0x00, 0x40, 0x00}));   // no real-time script
  EXPECT_EQ(com->Writes(), writes);                                              // no commands
  EXPECT_EQ(printer->StatusRequests(), 3);

  // Nothing new: the record keeps the last status.
  EXPECT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_OK);
  EXPECT_EQ(Rec(model::kRecordAutoStatus, 4), (Bytes{0x18, 0x20, 0x0C, 0x00}));
  EXPECT_EQ(com->Opens(), 1);
  EXPECT_TIMEOUTS(com->Timeouts(), 1, 0, 1, 1, 2000);
}

// A printer that stops in the middle of a report, for longer than a reply
// byte may take: the record keeps the last whole status instead of the
// report's first byte beside the old rest, and the next request arms the
// printer again, which sends its whole status; the cut report's rest, come
// meanwhile, begins no report.
TEST_F(DirectTest, AReportCutShortIsDroppedAndThePrinterIsArmedAgain) {
  ASSERT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_OK);
  ASSERT_EQ(Rec(model::kRecordAutoStatus, 4), (Bytes{0x10, 0x00, 0x00, 0x00}));
  printer->SetByteGap(5000);
  printer->SetPaperOut(true);
  EXPECT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_OK);
  EXPECT_EQ(Rec(model::kRecordAutoStatus, 4), (Bytes{0x10, 0x00, 0x00, 0x00}));
  EXPECT_EQ(e->AsbArmed, 0);

  printer->SetByteGap(0);
  sim::AdvanceClock(20000);
  EXPECT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_OK);
  EXPECT_EQ(Occurrences(printer->Received(), kArm), 2);
  EXPECT_EQ(e->AsbArmed, 1);
  EXPECT_EQ(Rec(model::kRecordAutoStatus, 4), (Bytes{0x18, 0x20, 0x0C, 0x00}));
  EXPECT_TIMEOUTS(com->Timeouts(), 1, 0, 1, 1, 2000);
}

TEST_F(DirectTest, ReqEnableAsbArmsAgainOnceThePrinterIsOnLine) {
  ASSERT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_OK);
  VQLReqEnableASB("COM1");
  EXPECT_EQ(e->AsbArmed, 0);
  EXPECT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_OK);
  EXPECT_EQ(Occurrences(printer->Received(), kArm), 2);
  EXPECT_EQ(e->AsbArmed, 1);

  // Off line (DSR low) while armed: the read reports it and disarms.
  printer->SetOffline(true);
  EXPECT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_ERR_FAILED);
  EXPECT_EQ(e->AsbArmed, 0);
  printer->SetOffline(false);
  EXPECT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_OK);
  EXPECT_EQ(Occurrences(printer->Received(), kArm), 3);  // armed again once back on line
  EXPECT_EQ(e->AsbArmed, 1);

  // Off line after VQLReqEnableASB: no arming while it lasts.
  VQLReqEnableASB("COM1");
  printer->SetOffline(true);
  EXPECT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_ERR_FAILED);
  EXPECT_EQ(Occurrences(printer->Received(), kArm), 3);
  EXPECT_EQ(e->AsbArmed, 0);
  EXPECT_EQ(kav::SessionOf(*e).portOpen, 1);

  // Back on line: the next request arms again and reads the status.
  printer->SetOffline(false);
  EXPECT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_OK);
  EXPECT_EQ(Occurrences(printer->Received(), kArm), 4);
  EXPECT_EQ(e->AsbArmed, 1);
  EXPECT_EQ(Rec(model::kRecordAutoStatus, 4), (Bytes{0x10, 0x00, 0x00, 0x00}));
  EXPECT_EQ(printer->StatusRequests(), 3);  // the real-time script ran once, at the opening
}

TEST_F(DirectTest, PrinterOffLineAtTheFirstRequest) {
  printer->SetOffline(true);
  EXPECT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_ERR_FAILED);
  EXPECT_EQ(printer->StatusRequests(), 3);  // the real-time script ran
  EXPECT_EQ(Occurrences(printer->Received(), kArm), 0);
  EXPECT_EQ(e->AsbArmed, 0);
  EXPECT_EQ(kav::SessionOf(*e).rtsDone, 1);
  EXPECT_EQ(kav::SessionOf(*e).portOpen, 1);
  EXPECT_EQ(Rec(model::kRecordRealTime, 4), (Bytes{0x35, 0x02, 0x40, 0x00}));  // 0x08 off line -> 0x02
  EXPECT_NE(rec[0] & model::kWordOffline, 0);
}

TEST_F(DirectTest, PaperOutShowsInEveryPartOfTheRecord) {
  printer->SetPaperOut(true);
  EXPECT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_OK);  // DSR stays up: the line is ready
  EXPECT_EQ(Rec(model::kRecordAutoStatus, 4), (Bytes{0x18, 0x20, 0x0C, 0x00}));
  EXPECT_EQ(Rec(model::kRecordRealTime, 4), (Bytes{0x35, 0x02, 0x40, 0x00}));
  EXPECT_EQ(rec[0] & (model::kWordOffline | model::kWordCoverOpen | model::kWordError), model::kWordOffline);
  EXPECT_EQ(rec[1], model::kWordPaperOut);
}

enum class RtsFault { Silent, PaperOutOnWrite, TwoErrorBitsOnWrite };
struct RtsFailureCase {
  const char* name;
  RtsFault fault;
  int result;
};

class RealTimeScriptFailure : public DirectTest, public ::testing::WithParamInterface<RtsFailureCase> {};

TEST_P(RealTimeScriptFailure, ClosesThePortAndTheNextRequestStartsAfresh) {
  switch (GetParam().fault) {
    case RtsFault::Silent: printer->SetSilent(true); break;
    case RtsFault::PaperOutOnWrite: com->FailWrites(CE_OOP); break;
    case RtsFault::TwoErrorBitsOnWrite: com->FailWrites(CE_OOP | CE_PTO); break;
  }
  EXPECT_EQ(VQLGetStatus("COM1", 0, rec.data()), GetParam().result);
  EXPECT_EQ(kav::SessionOf(*e).portOpen, 0);
  EXPECT_EQ(State(e) & kav::ST_PORT_OPEN, 0);
  EXPECT_FALSE(com->IsOpen());
  EXPECT_EQ(rec, Bytes(e->RecordSize, 0));  // the record is not touched
  EXPECT_TRUE(LockIsFree(e));

  printer->SetSilent(false);
  com->Send({0x1A}, 1);  // stale: the reopened port must be drained again
  EXPECT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_OK);
  EXPECT_EQ(com->Opens(), 2);
  EXPECT_EQ(kav::SessionOf(*e).portOpen, 1);
  EXPECT_NE(State(e) & kav::ST_PORT_OPEN, 0);
  EXPECT_EQ(Rec(model::kRecordRealTime, 4), (Bytes{0x35, 0x00, 0x40, 0x00}));
  EXPECT_EQ(e->AsbArmed, 1);
}

INSTANTIATE_TEST_SUITE_P(Faults, RealTimeScriptFailure,
                         ::testing::Values(RtsFailureCase{"NoAnswer", RtsFault::Silent, VQL_ERR_FAILED},
                                           RtsFailureCase{"PaperOut", RtsFault::PaperOutOnWrite, VQL_ERR_PAPER_OUT},
                                           RtsFailureCase{"TwoErrorBits", RtsFault::TwoErrorBitsOnWrite,
                                                          VQL_ERR_FAILED}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DirectTest, ArmingThatFailsLeavesThePortOpenAndTriesAgain) {
  ASSERT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_OK);
  VQLReqEnableASB("COM1");
  com->FailWrites(CE_OOP);
  EXPECT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_ERR_PAPER_OUT);
  EXPECT_EQ(e->AsbArmed, 0);
  EXPECT_EQ(kav::SessionOf(*e).portOpen, 1);
  EXPECT_TRUE(LockIsFree(e));
  com->FailWrites(CE_PTO);
  EXPECT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_ERR_FAILED);
  EXPECT_EQ(e->AsbArmed, 0);
  EXPECT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_OK);
  EXPECT_EQ(e->AsbArmed, 1);
  EXPECT_EQ(Occurrences(printer->Received(), kArm), 2);
  EXPECT_EQ(com->Opens(), 1);
}

TEST_F(DirectTest, NoticeBitSurvivesTheScriptsWrites) {
  // A real-time reply already in the "5" form is copied over the record's
  // start, status word included.
  ModelProfile p;
  p.rts = {0x0C, 0x08, 0x01, 0x03, 0x10, 0x04, 0x01, 0x01, 0x03, 0x00, 0x00, 0x04};
  Port com2 = AddCom("COM2", p);
  com2.printer->AddReply({0x10, 0x04, 0x01}, {0x35});
  com2.e->View().SetState(kav::ST_NOTICE);
  EXPECT_EQ(VQLGetStatus("COM2", 0, rec.data()), VQL_OK);
  EXPECT_NE(rec[0] & VQL_STATUS_NOTICE_BIT, 0);
  EXPECT_EQ(State(com2.e) & kav::ST_NOTICE, 0);
  EXPECT_EQ(rec[model::kRecordRealTime], 0x35);

  // A notice bit that the record already carries is kept the same way
  // (the port is opened afresh, so that the reply is copied again).
  kav::ClosePortDriver(*com2.e);
  std::fill(rec.begin(), rec.end(), 0);
  rec[0] = VQL_STATUS_NOTICE_BIT;
  EXPECT_EQ(VQLGetStatus("COM2", 0, rec.data()), VQL_OK);
  EXPECT_EQ(rec[0], VQL_STATUS_NOTICE_BIT);
}

// ---- missing and busy ports ---------------------------------------------------------------------

TEST_F(DirectTest, PortThatDoesNotOpenGivesMinus2OrMinus4WhenBusy) {
  ComMemEntry* e7 = Block("COM7");  // a block, but no such port
  for (const DirectOp& op : DirectOps("COM7", *e7)) {
    SCOPED_TRACE(op.name);
    e7->View().ClearState(kav::ST_BUSY);
    EXPECT_EQ(op.run(), VQL_ERR_UNAVAILABLE);
    EXPECT_TRUE(LockIsFree(e7));
    e7->View().SetState(kav::ST_BUSY);
    EXPECT_EQ(op.run(), op.whenBusy);
    EXPECT_TRUE(LockIsFree(e7));
    EXPECT_EQ(kav::SessionOf(*e7).portOpen, 0);
    EXPECT_EQ(State(e7) & kav::ST_PORT_OPEN, 0);
  }
  e7->View().ClearState(kav::ST_BUSY);  // or the deletion would wait for it
  EXPECT_EQ(ioCount8, 4);  // nothing was exchanged
  EXPECT_EQ(ioCount32, 4u);
}

TEST_F(DirectTest, ADeviceThatWentAwayIsOpenedAgainAtTheNextRequest) {
  ASSERT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_OK);
  com->FailOpens(ERROR_FILE_NOT_FOUND, -1);
  KillHandleUntilReopened(com);
  EXPECT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_ERR_FAILED);
  EXPECT_NE(VQLGetStatus("COM1", 0, rec.data()), VQL_OK) << "still away";
  com->FailOpens(ERROR_FILE_NOT_FOUND, 0);  // plugged in again
  EXPECT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_OK);
  EXPECT_EQ(com->Opens(), 2);
  sim::OnFaultPoint(nullptr);
}

// Each kind of device pulled out under the open port and plugged in again,
// with only one kind of request made meanwhile: every request fails while the
// device is away and the first one after it is back is served on a new
// opening. (A parallel port kept asking for the status, and a USB port kept
// exchanging bytes, used to hold on to the stale handle for good.)
TEST_F(DirectTest, EveryRequestServesAPulledDeviceAgainAsSoonAsItIsBack) {
  Port lpt = AddLpt("LPT1");
  Port usb = AddUsb();
  struct Request {
    const char* name;
    std::function<int(const char* port)> run;
  };
  const std::vector<Request> requests = {
      {"status", [&](const char* port) { return VQLGetStatus(port, 0, rec.data()); }},
      {"real-time status", [&](const char* port) { return VQLGetRTSOffline(port, 0, rec.data()); }},
      {"direct I/O",
       [](const char* port) {
         const std::uint8_t ask[3] = {0x10, 0x04, 0x01};
         std::uint8_t reply[1] = {}, count = 1;
         const int r = VQLDirectIO(port, 3, ask, &count, reply, 500, 0);
         return r == VQL_OK && count != 1 ? 99 : r;
       }},
      {"cancel", [](const char* port) { return VQLCancelError(port); }},
  };
  // The error the stale handle gives: the one a re-enumerated device gives,
  // and for USB also the plain "device not connected" of a pulled one.
  const std::vector<std::pair<Port*, DWORD>> devices = {{&com1, ERROR_ACCESS_DENIED},
                                                        {&lpt, ERROR_ACCESS_DENIED},
                                                        {&usb, ERROR_ACCESS_DENIED},
                                                        {&usb, ERROR_DEVICE_NOT_CONNECTED}};
  for (const auto& [p, error] : devices) {
    for (const Request& request : requests) {
      SCOPED_TRACE(p->name + ", " + request.name + ", error " + std::to_string(error));
      ASSERT_EQ(request.run(p->name.c_str()), VQL_OK);
      const int opens = p->device->Opens();
      p->device->Unplug(error);
      for (int k = 0; k < 3; ++k) EXPECT_NE(request.run(p->name.c_str()), VQL_OK) << "served while away";
      p->device->Plug();
      EXPECT_EQ(request.run(p->name.c_str()), VQL_OK);
      EXPECT_EQ(p->device->Opens(), opens + 1);
    }
  }
}

TEST_F(DirectTest, PortHeldByAnotherPartyThroughTheExports) {
  HANDLE other = CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  EXPECT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_ERR_UNAVAILABLE);
  EXPECT_EQ(VQLGetRTSOffline("COM1", 0, rec.data()), VQL_ERR_UNAVAILABLE);
  e->View().SetState(kav::ST_BUSY);
  EXPECT_EQ(VQLGetRTSOffline("COM1", 0, rec.data()), VQL_ERR_BUSY);  // no busy check before it
  EXPECT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_OK);            // busy: only posted status
  std::uint8_t count = 1;
  EXPECT_EQ(VQLDirectIO("COM1", 0, nullptr, &count, nullptr, 1000, 0), VQL_ERR_UNAVAILABLE);
  EXPECT_EQ(kav::SessionOf(*e).portOpen, 0);
  EXPECT_TRUE(LockIsFree(e));
  e->View().ClearState(kav::ST_BUSY);
  CloseHandle(other);
}

// Another thread of this process is in the middle of an operation on the port
// (the test holds the entry's Lock for it) when this thread's wait for the
// Lock fails. The operation gives VQL_ERR_UNAVAILABLE and leaves the port
// alone, and the Lock stays with its holder: no count is given back for it,
// which would let a third operation in beside the first.
TEST_F(DirectTest, FailedLockWaitTouchesNeitherThePortNorTheLock) {
  for (const bool portOpen : {false, true}) {
    if (portOpen) {
      ASSERT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_OK);
    }
    for (const DirectOp& op : DirectOps("COM1", *e)) {
      SCOPED_TRACE(std::string(op.name) + (portOpen ? ", port open" : ", port closed"));
      const int opens = com->Opens(), reads = com->ReadCalls();
      const std::size_t written = com->Written().size();
      const std::int32_t rtsDone = kav::SessionOf(*e).rtsDone, armed = e->AsbArmed;
      const std::uint16_t state = State(e);
      ASSERT_EQ(WaitForSingleObject(e->Lock.Get(), 0), WAIT_OBJECT_0);  // the other thread's operation
      sim::FailCall("WaitForSingleObject", 1, ERROR_INVALID_HANDLE);
      EXPECT_EQ(op.run(), VQL_ERR_UNAVAILABLE);
      EXPECT_EQ(WaitForSingleObject(e->Lock.Get(), 0), WAIT_TIMEOUT) << "a count was given back that was never taken";
      ReleaseSemaphore(e->Lock.Get(), 1, nullptr);
      EXPECT_TRUE(LockIsFree(e));
      EXPECT_EQ(com->Opens(), opens);
      EXPECT_EQ(com->ReadCalls(), reads);
      EXPECT_EQ(com->Written().size(), written);
      EXPECT_EQ(kav::SessionOf(*e).portOpen, portOpen ? 1 : 0);
      EXPECT_EQ(kav::SessionOf(*e).rtsDone, rtsDone);
      EXPECT_EQ(e->AsbArmed, armed);
      EXPECT_EQ(State(e), state);
    }
  }
  EXPECT_EQ(ioCount8, 4);  // nothing was exchanged
  EXPECT_EQ(ioCount32, 4u);
}

// ---- real-time off-line status -----------------------------------------------------------------

TEST_F(DirectTest, RealTimeOffLineRequest) {
  com->Send({0x1A}, 100);  // arrives during the pause: drained
  const DWORD t0 = GetTickCount();
  EXPECT_EQ(VQLGetRTSOffline("COM1", 0, rec.data()), VQL_OK);
  EXPECT_GE(GetTickCount() - t0, 300u);
  EXPECT_EQ(Rec(4, 4), (Bytes{0x35, 0x00, 0x40, 0x00}));  // stays at offset 4
  EXPECT_EQ(kav::SessionOf(*e).rtsDone, 0);
  EXPECT_EQ(e->AsbArmed, 0);
  EXPECT_EQ(printer->Received(), kRtsRequests);
  EXPECT_EQ(kav::SessionOf(*e).portOpen, 1);

  printer->SetOffline(true);
  const DWORD t1 = GetTickCount();
  EXPECT_EQ(VQLGetRTSOffline("COM1", 0, rec.data()), VQL_ERR_FAILED);
  EXPECT_LT(GetTickCount() - t1, 300u);  // no pause, no script
  EXPECT_EQ(printer->StatusRequests(), 3);
  EXPECT_TRUE(LockIsFree(e));
  EXPECT_EQ(kav::SessionOf(*e).portOpen, 1);

  // A request right afterwards does not wait for anything.
  const DWORD t2 = GetTickCount();
  EXPECT_EQ(VQLGetRTSOffline("COM1", 0, rec.data()), VQL_ERR_FAILED);
  EXPECT_LT(GetTickCount() - t2, 300u);
}

TEST_F(DirectTest, RealTimeOffLineScriptUnansweredClosesThePort) {
  printer->SetSilent(true);
  EXPECT_EQ(VQLGetRTSOffline("COM1", 0, rec.data()), VQL_ERR_FAILED);
  EXPECT_EQ(kav::SessionOf(*e).portOpen, 0);
  EXPECT_EQ(State(e) & kav::ST_PORT_OPEN, 0);
  EXPECT_FALSE(com->IsOpen());
}

// ---- direct I/O ----------------------------------------------------------------------------------

TEST_F(DirectTest, DirectIoTimeOutArithmetic) {
  struct Case {
    DWORD timeout;
    DWORD readAllMs;
  };
  for (const Case c : {Case{2500, 2000}, Case{800, 0}, Case{1999, 1000}}) {
    SCOPED_TRACE(c.timeout);
    const std::size_t before = com->TimeoutHistory().size();
    const std::uint8_t send[1] = {0xA0};  // print data: no answer
    std::uint8_t count = 4, buf[4] = {};
    EXPECT_EQ(VQLDirectIO("COM1", 1, send, &count, buf, c.timeout, 0), VQL_ERR_BUSY);
    EXPECT_EQ(count, 0);
    // From the exchange's own time-outs to the reset of the failing read.
    const auto history = com->TimeoutHistory();
    std::size_t k = before;
    while (k < history.size() && !SameTimeouts(history[k].timeouts, 1, 1, 100, 1, c.timeout)) ++k;
    ASSERT_LT(k, history.size()) << "the exchange's time-outs were never set";
    std::size_t k2 = k + 1;
    while (k2 < history.size() && !SameTimeouts(history[k2].timeouts, 1, 0, 1, 1, 2000)) ++k2;
    ASSERT_LT(k2, history.size());
    const DWORD readFor = history[k2].tick - history[k].tick;
    EXPECT_GT(readFor, c.readAllMs);
    EXPECT_LE(readFor, c.readAllMs + 110);  // one read of 4 bytes waits at most 104 ms
    EXPECT_LE(readFor, c.timeout);
    ExpectRestored(com1);
  }
  EXPECT_EQ(printer->Printed(), (Bytes{0xA0, 0xA0, 0xA0}));
}

// However many bytes the caller will take, the caller's time-out bounds the
// whole exchange: no single read waits past the time that is left of it.
TEST_F(DirectTest, DirectIoEndsWithinItsTimeOutWhateverTheReceiveMaximum) {
  constexpr DWORD kTick = 16;
  constexpr DWORD kDrain = 51;  // the drain's silence before the send
  struct Case {
    std::uint32_t most;
    DWORD timeout;
    int untilZero;
    DWORD within;
  };
  const Case cases[] = {
      {255, 1000, 0, 1000 + kTick},    {20000, 1000, 0, 1000 + kTick}, {100000, 1000, 0, 1000 + kTick},
      {100000, 2500, 0, 2500 + kTick}, {100000, 800, 0, 800 + kTick},  {20000, 1000, 1, 1000 + kTick},
      {100000, 2500, 1, 2500 + kTick},
      // Shorter than the drain: the one read after it takes what has come.
      {100000, 0, 0, kDrain + kTick},  {100000, 20, 1, kDrain + kTick},
  };
  printer->AddReply({0xA5}, {0x41});  // one byte of the many asked for
  const std::uint8_t send[1] = {0xA5};
  for (const Case c : cases) {
    SCOPED_TRACE(std::to_string(c.most) + " bytes at most, " + std::to_string(c.timeout) + " ms" +
                 (c.untilZero ? ", until zero" : ""));
    std::vector<std::uint8_t> buf(c.most);
    std::uint32_t count = c.most;
    const DWORD t0 = GetTickCount();
    EXPECT_EQ(kav::DirectIOEx(*e, "COM1", 1, send, &count, buf.data(), c.timeout, c.untilZero, 1), VQL_ERR_BUSY);
    EXPECT_LE(GetTickCount() - t0, c.within);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(buf[0], 0x41);
    ExpectRestored(com1);
  }
}

TEST_F(DirectTest, DirectIoOnUsbPausesTenMillisecondsWithTheExchangesTimeOuts) {
  Port usb = AddUsb();
  usb.printer->AddReply({0xA1}, {0x41, 0x42});
  struct Seen {
    std::uint32_t readAll, writeConstant;
  };
  std::vector<Seen> seen;
  bool watching = false;
  sim::OnSleep([&](DWORD ms) {
    if (watching && ms == 10) seen.push_back({kav::SessionOf(*usb.e).port->ReadAllTimeout, kav::SessionOf(*usb.e).port->WriteTotalTimeoutConstant});
  });
  // The first exchange opens the port; watch the second.
  const std::uint8_t send[1] = {0xA1};
  std::uint8_t count = 2, buf[2] = {};
  ASSERT_EQ(VQLDirectIO("ZURID001", 1, send, &count, buf, 2500, 0), VQL_OK);
  watching = true;
  count = 2;
  EXPECT_EQ(VQLDirectIO("ZURID001", 1, send, &count, buf, 2500, 0), VQL_OK);
  watching = false;
  sim::OnSleep(nullptr);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].readAll, 2000u);
  EXPECT_EQ(seen[0].writeConstant, 2500u);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(Bytes(buf, buf + 2), (Bytes{0x41, 0x42}));
  EXPECT_EQ(kav::SessionOf(*usb.e).port->ReadAllTimeout, 3000u);

  // No such pause on a serial port.
  const auto sleeps = sim::SleepCalls();
  count = 0;
  EXPECT_EQ(VQLDirectIO("COM1", 1, send, &count, buf, 2500, 0), VQL_OK);
  EXPECT_EQ(sim::SleepCalls(), sleeps);
}

TEST_F(DirectTest, DirectIoUntilZeroLeavesTheRestInTheInput) {
  printer->AddReply({0xA1, 0x01}, {0x41, 0x42, 0x00, 0x43});
  const std::uint8_t send[2] = {0xA1, 0x01};
  std::uint8_t count = 10, buf[10] = {};
  EXPECT_EQ(VQLDirectIO("COM1", 2, send, &count, buf, 2500, 1), VQL_OK);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{0x41, 0x42, 0x00, 0x00}));
  EXPECT_EQ(com->InputQueued(), 1u);  // the 43
  ExpectRestored(com1);
  // The prelude's drain of the next exchange takes it.
  count = 0;
  EXPECT_EQ(VQLDirectIO("COM1", 0, nullptr, &count, buf, 1000, 0), VQL_OK);
  EXPECT_EQ(com->InputQueued(), 0u);
}

TEST_F(DirectTest, DirectIoShortReplyGivesMinus4WithWhatArrived) {
  printer->AddReply({0xA2}, {0x41, 0x42});
  const std::uint8_t send[1] = {0xA2};
  std::uint8_t count = 4, buf[4] = {};
  EXPECT_EQ(VQLDirectIO("COM1", 1, send, &count, buf, 1000, 0), VQL_ERR_BUSY);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(Bytes(buf, buf + 2), (Bytes{0x41, 0x42}));
  ExpectRestored(com1);

  // Until zero, a reply without its zero stops the same way.
  printer->AddReply({0xA3}, {0x41});
  const std::uint8_t send2[1] = {0xA3};
  count = 4;
  EXPECT_EQ(VQLDirectIO("COM1", 1, send2, &count, buf, 1000, 1), VQL_ERR_BUSY);
  EXPECT_EQ(count, 1);
  ExpectRestored(com1);
}

TEST_F(DirectTest, DirectIoWithoutCountOrBufferReadsNothing) {
  printer->AddReply({0xA4}, {0x41});
  const std::uint8_t send[1] = {0xA4};
  std::uint8_t buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(VQLDirectIO("COM1", 1, send, nullptr, buf, 1000, 0), VQL_OK);
  EXPECT_EQ(buf[0], 0xEE);
  std::uint8_t count = 4;
  EXPECT_EQ(VQLDirectIO("COM1", 1, send, &count, nullptr, 1000, 0), VQL_OK);
  EXPECT_EQ(count, 0);
  ExpectRestored(com1);
}

struct SendFailureCase {
  const char* name;
  bool stockPrelude;  // else a prelude without steps, so that the send is the first write
  DWORD errorWord;
  bool partial;       // the write "succeeds" with one byte of two
  int result;
};

class DirectIoSendFailure : public DirectTest, public ::testing::WithParamInterface<SendFailureCase> {};

TEST_P(DirectIoSendFailure, LeavesTheCountAsPassedIn) {
  const SendFailureCase& c = GetParam();
  ModelProfile p;
  if (!c.stockPrelude) p.prelude = {0x03, 0x00, 0x00};
  Port com2 = AddCom("COM2", p);
  if (c.partial) {
    com2.device->ShortWrites(1);
  } else {
    com2.device->FailWrites(c.errorWord);
  }
  const std::uint8_t send[2] = {0xA5, 0xA6};
  std::uint8_t count = 7, buf[7] = {};
  EXPECT_EQ(VQLDirectIO("COM2", 2, send, &count, buf, 2500, 0), c.result);
  EXPECT_EQ(count, 7);
  EXPECT_TRUE(LockIsFree(com2.e));
  bool exchangeTimeouts = false;
  for (const auto& t : com2.device->TimeoutHistory())
    exchangeTimeouts |= SameTimeouts(t.timeouts, 1, 1, 100, 1, 2500);
  EXPECT_EQ(exchangeTimeouts, !c.stockPrelude);  // a failed prelude changes no time-out
  ExpectRestored(com2);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, DirectIoSendFailure,
    ::testing::Values(SendFailureCase{"PreludeFails", true, CE_PTO, false, VQL_ERR_UNAVAILABLE},
                      SendFailureCase{"TimedOut", false, CE_PTO, false, VQL_ERR_BUSY},
                      SendFailureCase{"TimedOutAndPaperOut", false, CE_PTO | CE_OOP, false, VQL_ERR_UNAVAILABLE},
                      SendFailureCase{"NoErrorWord", false, 0, false, VQL_ERR_UNAVAILABLE},
                      SendFailureCase{"Partial", false, 0, true, VQL_ERR_UNAVAILABLE}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DirectTest, DirectIoExCarries300BytesEachWay) {
  Bytes send(300);
  for (std::size_t i = 0; i < send.size(); ++i) send[i] = static_cast<std::uint8_t>(0x20 + i % 200);
  send[298] = 0xF0;  // the trigger of the reply
  send[299] = 0xF1;
  Bytes reply(300);
  for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<std::uint8_t>(i);
  printer->AddReply({0xF0, 0xF1}, reply);
  ASSERT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_OK);
  const int writes = com->Writes();

  unsigned int count = 300;
  Bytes buf(300);
  EXPECT_EQ(VQLDirectIOEx("COM1", 300, send.data(), &count, buf.data(), 3000, 0, 1), VQL_OK);
  EXPECT_EQ(count, 300u);
  EXPECT_EQ(buf, reply);
  EXPECT_EQ(com->Writes(), writes + 1);  // all of it in one write, no prelude
  EXPECT_EQ(printer->Printed(), Bytes(send.begin(), send.begin() + 298));
  ExpectRestored(com1);

  // A larger maximum than the reply: what arrived is counted beyond 255.
  count = 400;
  buf.assign(400, 0);
  EXPECT_EQ(VQLDirectIOEx("COM1", 2, send.data() + 298, &count, buf.data(), 1000, 0, 1), VQL_ERR_BUSY);
  EXPECT_EQ(count, 300u);
}

TEST_F(DirectTest, SkipPreludeFlagCountsItsLowEightBits) {
  for (int flag : {1, 0x100, 0, 0x1FF}) {
    SCOPED_TRACE(flag);
    const int before = printer->StatusRequests();
    const std::uint8_t send[1] = {0xA7};
    unsigned int count = 0;
    EXPECT_EQ(VQLDirectIOEx("COM1", 1, send, &count, nullptr, 1000, 0, flag), VQL_OK);
    EXPECT_EQ(printer->StatusRequests() - before, (flag & 0xFF) ? 0 : 1);
    ExpectRestored(com1);
  }
}

// ---- reset ---------------------------------------------------------------------------------------

TEST_F(DirectTest, SerialResetIsADtrPulseAndThePortStaysOpen) {
  ASSERT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_OK);
  com->ClearDtrChanges();
  EXPECT_EQ(VQLResetPrinter("COM1"), VQL_OK);
  EXPECT_EQ(printer->DtrPulses(), 1);
  EXPECT_EQ(printer->Resets(), 1);
  const auto changes = com->DtrChanges();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_FALSE(changes[0].high);
  EXPECT_TRUE(changes[1].high);
  EXPECT_EQ(kav::SessionOf(*e).portOpen, 1);
  EXPECT_TRUE(com->IsOpen());
  EXPECT_EQ(com->Opens(), 1);
  EXPECT_EQ(kav::SessionOf(*e).rtsDone, 1);  // a reset touches neither flag
  EXPECT_EQ(e->AsbArmed, 1);
}

TEST_F(DirectTest, ParallelResetAndItsRefusal) {
  Port lpt = AddLpt("LPT1");
  auto dev = std::static_pointer_cast<sim::ParallelDevice>(lpt.device);
  EXPECT_EQ(VQLResetPrinter("LPT1"), VQL_OK);  // opens the port first
  EXPECT_EQ(dev->Resets(), 1);
  EXPECT_EQ(lpt.printer->Resets(), 1);
  EXPECT_EQ(kav::SessionOf(*lpt.e).portOpen, 1);
  EXPECT_NE(State(lpt.e) & kav::ST_PORT_OPEN, 0);
  dev->SetResetError(ERROR_GEN_FAILURE);
  EXPECT_EQ(VQLResetPrinter("LPT1"), VQL_ERR_UNAVAILABLE);
  EXPECT_EQ(kav::SessionOf(*lpt.e).portOpen, 1);
  EXPECT_TRUE(dev->IsOpen());
  EXPECT_EQ(dev->Opens(), 1);
}

TEST_F(DirectTest, UsbResetTracesRpnAndClosesThePort) {
  Port usb = AddUsb();
  auto dev = std::static_pointer_cast<sim::UsbDevice>(usb.device);
  ASSERT_EQ(VQLGetStatus("ZURID001", 0, rec.data()), VQL_OK);
  TraceOn();
  EXPECT_EQ(VQLResetPrinter("ZURID001"), VQL_OK);
  EXPECT_EQ(TraceLinesOf("RPN"), 1);
  EXPECT_EQ(dev->Resets(), 1);
  EXPECT_EQ(usb.printer->Resets(), 1);
  EXPECT_EQ(kav::SessionOf(*usb.e).portOpen, 0);
  EXPECT_EQ(State(usb.e) & kav::ST_PORT_OPEN, 0);
  EXPECT_FALSE(dev->IsOpen());

  // Without the port bits in the level, no line; a refused reset still closes.
  kav::Trace.LogLevel = 0x01;
  dev->SetResetError(ERROR_GEN_FAILURE);
  EXPECT_EQ(VQLResetPrinter("ZURID001"), VQL_OK);
  EXPECT_EQ(TraceLinesOf("RPN"), 1);
  EXPECT_EQ(dev->Opens(), 2);
  EXPECT_EQ(kav::SessionOf(*usb.e).portOpen, 0);
  EXPECT_FALSE(dev->IsOpen());
}

TEST_F(DirectTest, UsbResetThenRealTimeRequestKeepsRtsDone) {
  Port usb = AddUsb();
  ASSERT_EQ(VQLGetStatus("ZURID001", 0, rec.data()), VQL_OK);
  ASSERT_EQ(usb.printer->StatusRequests(), 3);
  ASSERT_EQ(VQLResetPrinter("ZURID001"), VQL_OK);
  EXPECT_EQ(kav::SessionOf(*usb.e).portOpen, 0);
  EXPECT_EQ(kav::SessionOf(*usb.e).rtsDone, 1);

  EXPECT_EQ(VQLGetRTSOffline("ZURID001", 0, rec.data()), VQL_OK);  // opens again
  EXPECT_EQ(kav::SessionOf(*usb.e).portOpen, 1);
  EXPECT_EQ(kav::SessionOf(*usb.e).rtsDone, 1);
  EXPECT_EQ(usb.printer->StatusRequests(), 6);
  EXPECT_EQ(rec[4], 0x35);

  // The status request finds the port open: no drain, no real-time script,
  // and no arming (the flag survived the reset).
  const std::size_t written = usb.device->Written().size();
  const int reads = usb.device->ReadCalls();
  EXPECT_EQ(VQLGetStatus("ZURID001", 0, rec.data()), VQL_OK);
  EXPECT_EQ(usb.printer->StatusRequests(), 6);
  EXPECT_EQ(usb.device->Written().size(), written);
  EXPECT_EQ(usb.device->ReadCalls(), reads + 1);  // only the automatic-status read

  // Had the status request opened the port itself, it would have done both.
  ASSERT_EQ(VQLResetPrinter("ZURID001"), VQL_OK);
  EXPECT_EQ(VQLGetStatus("ZURID001", 0, rec.data()), VQL_OK);
  EXPECT_EQ(usb.printer->StatusRequests(), 9);
  EXPECT_EQ(Occurrences(usb.printer->Received(), kArm), 2);
  EXPECT_EQ(Rec(model::kRecordAutoStatus, 4), (Bytes{0x10, 0x00, 0x00, 0x00}));
}

// ---- cancel --------------------------------------------------------------------------------------

TEST_F(DirectTest, CancelSendsTheCancelScriptAndReadsNothing) {
  printer->SetError(true);
  EXPECT_EQ(VQLCancelError("COM1"), VQL_OK);  // opens the port on first use
  EXPECT_FALSE(printer->Error());
  EXPECT_EQ(printer->Received(), (Bytes{0x10, 0x05, 0x02}));
  EXPECT_EQ(com->ReadCalls(), 0);
  EXPECT_EQ(kav::SessionOf(*e).portOpen, 1);

  com->FailWrites(CE_OOP);
  EXPECT_EQ(VQLCancelError("COM1"), VQL_ERR_PAPER_OUT);
  EXPECT_EQ(kav::SessionOf(*e).portOpen, 1);  // stays open whatever the result
  com->FailWrites(CE_PTO);
  EXPECT_EQ(VQLCancelError("COM1"), VQL_ERR_FAILED);
  EXPECT_EQ(com->ReadCalls(), 0);
  EXPECT_TRUE(LockIsFree(e));
}

TEST_F(DirectTest, CancelWithoutACancelScriptFailsWithoutTouchingThePort) {
  ModelProfile p;
  p.withCancel = false;
  Port com2 = AddCom("COM2", p);
  ASSERT_EQ(com2.e->View().U16(kav::ofs::CancelScriptOffset), 0);
  EXPECT_EQ(VQLCancelError("COM2"), VQL_ERR_FAILED);
  EXPECT_EQ(com2.device->Opens(), 0);
  EXPECT_TRUE(com2.device->Written().empty());
  EXPECT_EQ(kav::SessionOf(*com2.e).portOpen, 0);
  EXPECT_TRUE(LockIsFree(com2.e));

  // Also with the port already open: nothing is sent.
  ASSERT_EQ(VQLGetStatus("COM2", 0, rec.data()), VQL_OK);
  const std::size_t written = com2.device->Written().size();
  EXPECT_EQ(VQLCancelError("COM2"), VQL_ERR_FAILED);
  EXPECT_EQ(com2.device->Written().size(), written);
  EXPECT_EQ(kav::SessionOf(*com2.e).portOpen, 1);
}

// ---- scanner data --------------------------------------------------------------------------------

TEST_F(DirectTest, ScannerDataReachesGetScnMemAddr) {
  ASSERT_EQ(VQLSCNCreateComMem("COM1", 256), 1);
  ASSERT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_OK);
  printer->StartScan({sim::PrinterModel::TerminatedBlock(0x01, true, {0x41, 0x42, 0x43}),
                      sim::PrinterModel::CountedBlock(0x02, true, {0x01, 0x02, 0x03, 0x04}),
                      sim::PrinterModel::TerminatedBlock(0x03, false, {0x44, 0x45})});
  EXPECT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_OK);
  EXPECT_EQ(printer->ScanAcks(), 2);
  EXPECT_TRUE(printer->ScanFinished());

  unsigned char* address = nullptr;
  unsigned int count = 0;
  EXPECT_EQ(VQLGetScnMemAddr("COM1", &address, &count), 1);
  ASSERT_EQ(address, e->ScnBuf.View());
  const Bytes expected = {0x37, 0xFF, 0x01, 0x41, 0x42, 0x43, 0x00,              // first block, FF for byte 1
                          0x53, 0x02, 0x01, 0x04, 0x00, 0x01, 0x02, 0x03, 0x04,  // counted
                          0x37, 0x03, 0x00, 0x44, 0x45, 0x00};                   // last: no successor
  ASSERT_EQ(count, expected.size());
  EXPECT_EQ(Bytes(address, address + count), expected);
  EXPECT_EQ(Rec(model::kRecordAutoStatus, 4), (Bytes{0x10, 0x00, 0x00, 0x00}));  // status untouched
  EXPECT_TIMEOUTS(com->Timeouts(), 1, 0, 1, 1, 2000);
}

// ---- two threads on one port ------------------------------------------------------------------------

TEST_F(DirectTest, TwoThreadsShareThePortAndEachGetsItsOwnAnswers) {
  sim::UseRealClock();
  {
    auto lock = sim::DeviceLock();
    for (std::uint8_t k = 0; k < 16; ++k)
      printer->AddReply({0xE0, k}, {static_cast<std::uint8_t>(0x50 + k), static_cast<std::uint8_t>(0x30 + k), 0x00});
  }
  std::mutex failuresMutex;
  std::vector<std::string> failures;
  auto fail = [&](const std::string& what) {
    std::lock_guard<std::mutex> g(failuresMutex);
    if (failures.size() < 20) failures.push_back(what);
  };
  std::atomic<int> statusCalls{0}, ioCalls{0};
  // 1.5 s, and on a loaded machine on until each thread has had five calls
  // (15 s at most: a thread starved that long is a fault).
  const DWORD start = GetTickCount();
  auto running = [&] {
    const DWORD spent = GetTickCount() - start;
    return spent < 1500 || (spent < 15000 && (statusCalls.load() < 5 || ioCalls.load() < 5));
  };

  std::thread status([&] {
    Bytes r(e->RecordSize, 0);
    for (int i = 0; running(); ++i) {
      const bool arm = i % 3 == 0;  // the first request arms in any case
      if (arm) VQLReqEnableASB("COM1");
      std::fill(r.begin() + 4, r.begin() + 8, arm ? 0x00 : 0xEE);
      const int result = VQLGetStatus("COM1", 0, r.data());
      const Bytes asb(r.begin() + 4, r.begin() + 8), rts(r.begin() + 12, r.begin() + 16);
      if (result != 0) fail("status " + std::to_string(i) + ": result " + std::to_string(result));
      if (asb != (arm ? Bytes{0x10, 0x00, 0x00, 0x00} : Bytes{0xEE, 0xEE, 0xEE, 0xEE}))
        fail("status " + std::to_string(i) + ": automatic status");
      if (rts != (Bytes{0x35, 0x00, 0x40, 0x00})) fail("status " + std::to_string(i) + ": real-time status");
      ++statusCalls;
    }
  });
  std::thread io([&] {
    for (int i = 0; running(); ++i) {
      const auto k = static_cast<std::uint8_t>(i % 16);
      const std::uint8_t send[2] = {0xE0, k};
      std::uint8_t buf[8] = {};
      int result = 0;
      std::uint32_t got = 0;
      if (i % 2 == 0) {
        std::uint8_t count = 3;
        result = VQLDirectIO("COM1", 2, send, &count, buf, 1000, 0);
        got = count;
      } else {
        unsigned int count = 8;
        result = VQLDirectIOEx("COM1", 2, send, &count, buf, 1000, 1, static_cast<unsigned char>(i % 4 == 1));
        got = count;
      }
      if (result != 0 || got != 3 || buf[0] != 0x50 + k || buf[1] != 0x30 + k || buf[2] != 0)
        fail("io " + std::to_string(i) + ": result " + std::to_string(result) + ", " + std::to_string(got) +
             " bytes");
      ++ioCalls;
    }
  });
  status.join();
  io.join();

  EXPECT_TRUE(failures.empty()) << failures.size() << " wrong answers, first: " << failures.front();
  EXPECT_GE(statusCalls.load(), 5);
  EXPECT_GE(ioCalls.load(), 5);
  EXPECT_EQ(kav::SessionOf(*e).portOpen, 1);
  EXPECT_NE(State(e) & kav::ST_PORT_OPEN, 0);
  EXPECT_TRUE(com->IsOpen());
  EXPECT_EQ(com->Opens(), 1);
  EXPECT_TRUE(LockIsFree(e));
  ExpectRestored(com1);
}

}  // namespace
}  // namespace kavtest
