// The heap budget of the hot paths: what a status request, a direct exchange
// and a trace line may take from the Windows heaps (GlobalAlloc, LocalAlloc).
//
//   status request, tracing off    the automatic-status reader's scratch
//                                  buffer, and only when the printer sent
//                                  something (a silent line ends the read
//                                  before it is taken); nothing on Windows NT
//   direct exchange, tracing off   nothing, on either path and at any size
//   trace line                     nothing while its data fits the line
//                                  buffer (989 characters); a dump line's
//                                  data text is built in a block of its own
//
// A regression here (a buffer per call, a line built on the heap) fails.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commem/block_view.h"
#include "commem/status_record.h"
#include "engine/port_session.h"
#include "interface/entry_list.h"
#include "port/port.h"
#include "port_fixture.h"
#include "sim/model_scripts.h"
#include "sim/printer_model.h"
#include "sim/sim_devices.h"
#include "trace/trace_writer.h"

namespace kavtest {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint64_t HeapCalls() { return sim::CallsOf("GlobalAlloc") + sim::CallsOf("LocalAlloc"); }

// The heap calls that `f` makes, and a check that it freed them again.
template <class F>
std::uint64_t HeapCallsOf(F&& f) {
  const std::uint64_t before = HeapCalls();
  const std::size_t live = sim::Counts().allocations;
  f();
  EXPECT_EQ(sim::Counts().allocations, live) << "a block outlived the call";
  return HeapCalls() - before;
}

const Bytes kSend = {0x41, 0x42, 0x43, 0x44};
const Bytes kReply = {0x61, 0x62, 0x63, 0x64};

class InProcessBudget : public PortTest {
 protected:
  void SetUp() override {
    PortTest::SetUp();
    UsePlatform(1);
    com = sim::AddSerialPort("COM1");
    printer = std::make_shared<sim::PrinterModel>();
    com->Attach(printer);
    printer->AddReply(kSend, kReply);
    ASSERT_EQ(ModelProfile{}.Create("COM1"), VQL_OK);
    rec.assign(kav::FindPortEntry("COM1")->RecordSize, 0);
    ASSERT_EQ(VQLGetStatus("COM1", 0, rec.data()), 0);  // opens the port and arms automatic status
  }
  void TearDown() override {
    VQLDeleteComMemory("VQSTMComMemCOM1");
    PortTest::TearDown();
  }
  void Change(bool nearEnd) {
    auto lock = sim::DeviceLock();
    printer->SetPaperNearEnd(nearEnd);
  }
  int LinesOf(const char* code) const {
    int n = 0;
    for (const auto& line : LogLines()) n += CodeAndData(line).compare(0, 3, code) == 0;
    return n;
  }

  std::shared_ptr<sim::SerialDevice> com;
  std::shared_ptr<sim::PrinterModel> printer;
  std::vector<std::uint8_t> rec;
};

TEST_F(InProcessBudget, StatusRequestTakesOnlyTheScratchBuffer) {
  // Nothing new: the read ends at the first silence, before any buffer.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(HeapCallsOf([&] { EXPECT_EQ(VQLGetStatus("COM1", 0, rec.data()), 0); }), 0u);
  // An automatic status to decode: one scratch buffer per request.
  for (bool nearEnd : {true, false, true}) {
    Change(nearEnd);
    EXPECT_EQ(HeapCallsOf([&] { EXPECT_EQ(VQLGetStatus("COM1", 0, rec.data()), 0); }), 1u);
    EXPECT_EQ((rec[model::kRecordAutoStatus + 2] & 0x03) != 0, nearEnd);
  }
  // The real-time off-line request reads through the script: no buffer.
  EXPECT_EQ(HeapCallsOf([&] { EXPECT_EQ(VQLGetRTSOffline("COM1", 0, rec.data()), 0); }), 0u);
}

TEST_F(InProcessBudget, DirectExchangesTakeNothing) {
  std::uint8_t got[255] = {};
  std::uint8_t count = 4;
  EXPECT_EQ(HeapCallsOf([&] { EXPECT_EQ(VQLDirectIO("COM1", 4, kSend.data(), &count, got, 1000, 0), 0); }), 0u);
  EXPECT_EQ(Bytes(got, got + count), kReply);

  // Above 255 bytes each way the in-process path needs no buffer either.
  Bytes big(300, 0x55), answer(300, 0x66);
  printer->AddReply(big, answer);
  std::vector<std::uint8_t> in(300);
  unsigned int n = 300;
  EXPECT_EQ(HeapCallsOf([&] { EXPECT_EQ(VQLDirectIOEx("COM1", 300, big.data(), &n, in.data(), 2000, 0, 0), 0); }),
            0u);
  EXPECT_EQ(n, 300u);
  EXPECT_EQ(HeapCallsOf([&] { EXPECT_EQ(VQLCancelError("COM1"), 0); }), 0u);
}

TEST_F(InProcessBudget, TracedTrafficAllocatesOnlyItsDumpTexts) {
  TraceOn();
  // A silent request reads nothing and writes no line.
  EXPECT_EQ(HeapCallsOf([&] { VQLGetStatus("COM1", 0, rec.data()); }), 0u);
  // Four status bytes, read one at a time: each "RDO" dump has its data text;
  // the "RDI" count lines and the lines themselves come from no heap.
  Change(true);
  const std::uint64_t status = HeapCallsOf([&] { VQLGetStatus("COM1", 0, rec.data()); });
  EXPECT_EQ(LinesOf("RDO"), 4);
  EXPECT_EQ(LinesOf("RDI"), 4);
  EXPECT_EQ(status, 1u + 4u);  // the scratch buffer and four dump texts

  // A direct exchange: one data text per "WDI" and per "RDO", none per "WDO" or "RDI".
  sim::RemovePath("C:\\Logs\\KavStmMon.log");
  std::uint8_t got[255] = {};
  std::uint8_t count = 4;
  const std::uint64_t io = HeapCallsOf([&] { VQLDirectIO("COM1", 4, kSend.data(), &count, got, 1000, 0); });
  EXPECT_GT(LinesOf("WDO"), 0);
  EXPECT_EQ(io, static_cast<std::uint64_t>(LinesOf("WDI") + LinesOf("RDO")));
}

TEST_F(InProcessBudget, ATraceLineUsesTheStackWhileItFits) {
  TraceOn();
  const std::string fits(989, 'A'), over(990, 'A');
  EXPECT_EQ(HeapCallsOf([&] { kav::TraceWriteLine(kav::TRACE_WDO, "00000003", 8, nullptr); }), 0u);
  EXPECT_EQ(HeapCallsOf([&] { kav::TraceWriteLine(kav::TRACE_RDO, fits.c_str(), 989, nullptr); }), 0u);
  EXPECT_EQ(HeapCallsOf([&] { kav::TraceWriteLine(kav::TRACE_RDO, over.c_str(), 990, nullptr); }), 1u);
  // With tracing off a driver's read and write format and allocate nothing.
  kav::Trace = kav::TraceSettings{};
  kav::ComMemEntry* e = kav::FindPortEntry("COM1");
  std::uint32_t n = 0, errors = 0;
  EXPECT_EQ(HeapCallsOf([&] { kav::SessionOf(*e).port->Write(kSend.data(), 4, &n, &errors); }), 0u);
  std::uint8_t b[4] = {};
  EXPECT_EQ(HeapCallsOf([&] { kav::SessionOf(*e).port->ReadAll(b, 4, &n); }), 0u);
  EXPECT_EQ(Bytes(b, b + 4), kReply);
}

// Windows NT: the monitor is played from the library's sleeps.
class NtBudget : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    UsePlatform(2);
    ASSERT_EQ(ModelProfile{}.Create("COM1"), VQL_OK);
    e = kav::FindPortEntry("COM1");
    rec.assign(e->RecordSize, 0);
    // The monitor's own view, so that the block outlives the library's.
    mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "VQSTMComMemCOM1");
    view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, e->ViewSize);
    ASSERT_NE(view, nullptr);
    const kav::BlockView v(view, e->ViewSize);
    sim::OnSleep([v](DWORD) { Serve(v); });
  }
  void TearDown() override {
    VQLDeleteComMemory("VQSTMComMemCOM1");
    sim::OnSleep(nullptr);
    if (view) UnmapViewOfFile(view);
    if (mapping) CloseHandle(mapping);
    SimTest::TearDown();
  }
  // Answers whatever is raised: direct I/O with each byte plus one (through
  // the large buffers when they are used), arming with a posted status.
  static void Serve(const kav::BlockView& v) {
    using namespace kav;
    const std::uint16_t r = v.RequestFlags();
    if (r & (REQ_DIRECT_IO | REQ_DIRECT_IO_EX)) {
      const std::uint32_t large = v.U32(ofs::LargeRecvLength);
      if (large) {
        HANDLE h = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, VQL_READ_BUFFER_PREFIX "COM1");
        auto* p = static_cast<std::uint8_t*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, large));
        std::memset(p, 0x77, large);
        UnmapViewOfFile(p);
        CloseHandle(h);
      } else {
        const std::uint8_t n = std::min(v.U8(ofs::SendLength), v.U8(ofs::RecvLength));
        for (std::uint32_t i = 0; i < n; ++i)
          v.SetU8(ofs::RecvData + i, static_cast<std::uint8_t>(v.U8(ofs::SendData + i) + 1));
        v.SetU8(ofs::RecvLength, n);
      }
    }
    if (r & REQ_ENABLE_ASB) {
      StatusReplyArea(v).data[4] = 0x14;
      v.SetState(ST_DATA_READY);
    }
    v.SetI32(ofs::ResultCode, 0);
    v.ClearRequest(r);
  }

  kav::ComMemEntry* e = nullptr;
  HANDLE mapping = nullptr;
  void* view = nullptr;
  std::vector<std::uint8_t> rec;
};

TEST_F(NtBudget, RequestsTakeNothing) {
  EXPECT_EQ(HeapCallsOf([&] { EXPECT_EQ(VQLGetStatus("COM1", 0, rec.data()), 0); }), 0u);  // arms
  e->View().SetState(kav::ST_DATA_READY);
  EXPECT_EQ(HeapCallsOf([&] { EXPECT_EQ(VQLGetStatus("COM1", 0, rec.data()), 0); }), 0u);  // copies
  EXPECT_EQ(HeapCallsOf([&] { EXPECT_EQ(VQLGetRTSOffline("COM1", 0, rec.data()), 0); }), 0u);

  std::uint8_t got[255] = {};
  std::uint8_t count = 4;
  EXPECT_EQ(HeapCallsOf([&] { EXPECT_EQ(VQLDirectIO("COM1", 4, kSend.data(), &count, got, 1000, 0), 0); }), 0u);
  EXPECT_EQ(got[0], 0x42);

  // The large buffers are named mappings, made and released by the call.
  const sim::Live before = sim::Counts();
  Bytes big(300, 0x55);
  std::vector<std::uint8_t> in(300);
  unsigned int n = 300;
  EXPECT_EQ(HeapCallsOf([&] { EXPECT_EQ(VQLDirectIOEx("COM1", 300, big.data(), &n, in.data(), 1000, 0, 0), 0); }),
            0u);
  EXPECT_EQ(in[299], 0x77);
  EXPECT_EQ(sim::Counts(), before);
}

}  // namespace
}  // namespace kavtest
