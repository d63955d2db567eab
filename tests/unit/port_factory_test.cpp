// CreatePort's prefix table and DrainInput.
#include "port/port_factory.h"

#include "port/com_port.h"
#include "port/lpt_port.h"
#include "port/net_port.h"
#include "port/usb_port.h"
#include "port_fixture.h"

namespace kavtest {
namespace {

const char* const kUsbPath = "\\\\?\\usb#vid_0a5f&pid_0001#f001#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}";

enum class Made { None, Usb, Serial, Parallel };

Made KindOf(const kav::CPort* p) {
  if (!p) return Made::None;
  if (dynamic_cast<const kav::CUsbPort*>(p)) return Made::Usb;
  if (dynamic_cast<const kav::CComPort*>(p)) return Made::Serial;
  if (dynamic_cast<const kav::CLptPort*>(p)) return Made::Parallel;
  return Made::None;
}

struct FactoryCase {
  const char* name;
  Made made;
};

class FactoryTest : public PortTest {
 protected:
  void SetUp() override {
    PortTest::SetUp();
    sim::AddSerialPort("COM1");
    sim::AddSerialPort("COM12");
    sim::AddParallelPort("LPT1");
    sim::AddUsbPrinter(kUsbPath, "ZURID", 1);
  }
};

class FactoryPrefixes : public FactoryTest, public ::testing::WithParamInterface<FactoryCase> {};

TEST_P(FactoryPrefixes, PicksTheDriverByPrefix) {
  kav::CPort* port = kav::CreatePort(GetParam().name);
  EXPECT_EQ(KindOf(port), GetParam().made) << GetParam().name;
  if (port) {
    EXPECT_EQ(port->PortName(), GetParam().name);
    EXPECT_EQ(port->Kind(), kav::PortKindOf(GetParam().name));
    EXPECT_EQ(port->IsUsb(), GetParam().made == Made::Usb);
    EXPECT_NE(port->Handle(), INVALID_HANDLE_VALUE);
    port->Close();
    delete port;
  } else {
    // No driver was tried: nothing opened, nothing looked up.
    EXPECT_EQ(sim::CallsOf("CreateFileA"), 0u);
    EXPECT_EQ(sim::CallsOf("LoadLibraryA"), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Names, FactoryPrefixes,
                         ::testing::Values(FactoryCase{"ZURID001", Made::Usb}, FactoryCase{"COM1", Made::Serial},
                                           FactoryCase{"COM12", Made::Serial}, FactoryCase{"COM1:", Made::Serial},
                                           FactoryCase{"LPT1", Made::Parallel}, FactoryCase{"VQUS1", Made::None},
                                           FactoryCase{"com1", Made::None}, FactoryCase{"lpt1", Made::None},
                                           FactoryCase{"zurid001", Made::None}, FactoryCase{"", Made::None},
                                           FactoryCase{"CO", Made::None}, FactoryCase{"LP", Made::None},
                                           FactoryCase{"ZURI", Made::None}, FactoryCase{"XCOM1", Made::None}));

// The kind comes from the start of the name alone, compared exactly.
TEST(PortKindOf, IsTheKindOfTheNamesPrefix) {
  using kav::PortKind;
  struct Case {
    const char* name;
    std::optional<PortKind> kind;
  };
  const Case cases[] = {
      {"ZURID001", PortKind::Usb},       {"ZURID", PortKind::Usb},          {"COM1", PortKind::Serial},
      {"COMZURID1", PortKind::Serial},   {"LPT1", PortKind::Parallel},      {"LPTZURID", PortKind::Parallel},
      {"NET1", PortKind::Network},       {"NETZURID1", PortKind::Network},  {"XZURID1", std::nullopt},
      {"zurid001", std::nullopt},        {"net1", std::nullopt},            {"", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    EXPECT_EQ(kav::PortKindOf(c.name), c.kind);
  }
}

// Each driver states its own kind: the letters of another kind's prefix in
// its name change nothing (a serial port named COMZURID1 gets no USB pause
// and is judged lost as any serial port).
TEST(PortKind, IsTheDriversOwn) {
  using kav::PortKind;
  const kav::CComPort com("COMZURID1");
  const kav::CLptPort lpt("LPTZURID1");
  const kav::CNetPort net("NETZURID1");
  const kav::CUsbPort usb("ZURID001");
  const struct {
    const kav::CPort& port;
    PortKind kind;
  } cases[] = {{com, PortKind::Serial}, {lpt, PortKind::Parallel}, {net, PortKind::Network}, {usb, PortKind::Usb}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port.PortName());
    EXPECT_EQ(c.port.Kind(), c.kind);
    EXPECT_EQ(c.port.Kind(), kav::PortKindOf(c.port.PortName().c_str()));
    EXPECT_EQ(c.port.IsUsb(), c.kind == PortKind::Usb);
  }
}

// A name whose prefix matches but whose port does not open: the driver of
// that kind was tried, and deleted.
TEST_F(FactoryTest, PortsThatDoNotOpenGiveNull) {
  EXPECT_EQ(kav::CreatePort(nullptr), nullptr);

  EXPECT_EQ(kav::CreatePort("ZURID"), nullptr);  // a USB driver: looked up, not found
  EXPECT_EQ(sim::CallsOf("LoadLibraryA"), 1u);
  EXPECT_EQ(kav::CreatePort("ZURID002"), nullptr);
  EXPECT_EQ(kav::CreatePort("COM2"), nullptr);
  EXPECT_EQ(kav::CreatePort("COMX"), nullptr);
  EXPECT_EQ(kav::CreatePort("LPT2"), nullptr);
  EXPECT_EQ(sim::CallsOf("CreateFileA"), 3u);
}

TEST_F(FactoryTest, SecondDriverForAnOpenPortIsRefused) {
  for (const char* name : {"COM1", "LPT1", "ZURID001"}) {
    kav::CPort* first = kav::CreatePort(name);
    ASSERT_NE(first, nullptr) << name;
    EXPECT_EQ(kav::CreatePort(name), nullptr) << name;
    first->Close();
    delete first;
    kav::CPort* again = kav::CreatePort(name);
    EXPECT_NE(again, nullptr) << name;
    if (again) {
      again->Close();
      delete again;
    }
  }
}

// ---- DrainInput ---------------------------------------------------------------------------------
class DrainTest : public PortTest {
 protected:
  void SetUp() override {
    PortTest::SetUp();
    com = sim::AddSerialPort("COM1");
    port = kav::CreatePort("COM1");
    ASSERT_NE(port, nullptr);
  }
  void TearDown() override {
    if (port) {
      port->Close();
      delete port;
    }
    PortTest::TearDown();
  }
  std::shared_ptr<sim::SerialDevice> com;
  kav::CPort* port = nullptr;
};

TEST_F(DrainTest, SilentPortTakesOneReadOfFiftyOneMilliseconds) {
  port->SetTimeouts(7, 7, 7, 7, 7);
  port->ApplyTimeouts();
  const int readsBefore = com->ReadCalls();
  const DWORD t = GetTickCount();
  kav::DrainInput(port);
  EXPECT_EQ(com->ReadCalls() - readsBefore, 1);
  EXPECT_EQ(GetTickCount() - t, 51u);
  const auto history = com->TimeoutHistory();
  ASSERT_GE(history.size(), 2u);
  EXPECT_TIMEOUTS(history[history.size() - 2].timeouts, 1, 1, 50, 1, 2000);
  EXPECT_TIMEOUTS(history.back().timeouts, 1, 0, 1, 1, 2000);
  EXPECT_TIMEOUTS(com->Timeouts(), 1, 0, 1, 1, 2000);
}

TEST_F(DrainTest, PendingBytesTakeOneReadEachAndOneMore) {
  const DWORD t = GetTickCount();
  com->SendAt(t, {1, 2, 3});
  com->SendAt(t + 40, {4, 5});  // still within 51 ms of the last byte
  com->SendAt(t + 200, {6});    // after the port fell silent: stays
  const int readsBefore = com->ReadCalls();
  kav::DrainInput(port);
  EXPECT_EQ(com->ReadCalls() - readsBefore, 6);
  EXPECT_EQ(GetTickCount() - t, 40u + 51u);
  EXPECT_EQ(com->InputQueued(), 0u);
  sim::AdvanceClock(200);
  EXPECT_EQ(com->InputQueued(), 1u);
}

TEST_F(DrainTest, DrainedBytesAreTracedOnePairEach) {
  TraceOn();
  com->Send({0xA0, 0xA1});
  kav::DrainInput(port);
  std::vector<std::string> seen;
  for (const auto& l : LogLines()) seen.push_back(CodeAndData(l));
  EXPECT_EQ(seen, (std::vector<std::string>{"RDI,00000001", "RDO,00000001,A0", "RDI,00000001", "RDO,00000001,A1"}));
}

// A driver that counts the silence since its last byte (the monitor's): the
// silence may already have passed, or partly; bytes queued are drained as
// always, and the silence after them is waited for whole.
TEST_F(DrainTest, ASilenceThatAlreadyPassedIsNotWaitedForAgain) {
  struct Case {
    const char* what;
    DWORD lastByteAgo;  // the driver read its last byte this long before the drain
    std::vector<std::uint8_t> queued;
    DWORD took;
    int reads;
  };
  const Case cases[] = {
      {"silent for longer than the silence", 200, {}, 0, 0},
      {"silent for exactly the silence", 51, {}, 0, 0},
      {"last byte 20 ms ago", 20, {}, 31, 1},
      {"last byte just now", 0, {}, 51, 1},
      {"silent, but bytes queued", 200, {7, 8}, 51, 3},
  };
  port->DrainCountsPastSilence = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    com->Send({0x42});
    std::uint8_t b = 0;
    std::uint32_t got = 0;
    ASSERT_EQ(port->Read(&b, 1, &got), 1);
    sim::AdvanceClock(c.lastByteAgo);
    if (!c.queued.empty()) com->Send(c.queued);
    const int readsBefore = com->ReadCalls();
    const DWORD t = GetTickCount();
    kav::DrainInput(port);
    EXPECT_EQ(GetTickCount() - t, c.took);
    EXPECT_EQ(com->ReadCalls() - readsBefore, c.reads);
    EXPECT_EQ(com->InputQueued(), 0u);
    EXPECT_TIMEOUTS(com->Timeouts(), 1, 0, 1, 1, 2000);
  }
  // A command just sent may still be answered (a prelude's real-time request):
  // its silence counts from the write, and the answer is drained.
  sim::AdvanceClock(500);
  const std::uint8_t request[] = {0x10, 0x04, 0x01};
  std::uint32_t written = 0, errors = 0;
  ASSERT_EQ(port->Write(request, 3, &written, &errors), 1);
  com->SendAt(GetTickCount() + 2, {0x16});
  const DWORD sent = GetTickCount();
  kav::DrainInput(port);
  EXPECT_EQ(GetTickCount() - sent, 2u + 51u);
  EXPECT_EQ(com->InputQueued(), 0u);

  // Off (the in-process path), the drain waits out its own silence whatever went before.
  port->DrainCountsPastSilence = false;
  sim::AdvanceClock(500);
  const DWORD t = GetTickCount();
  kav::DrainInput(port);
  EXPECT_EQ(GetTickCount() - t, 51u);
}

TEST_F(DrainTest, ClosedDriverOnlyTriesTheTimeouts) {
  port->Close();
  sim::ClearFaults();
  kav::DrainInput(port);
  EXPECT_EQ(com->ReadCalls(), 0);
  EXPECT_EQ(sim::CallsOf("ReadFile"), 0u);
  EXPECT_EQ(sim::CallsOf("SetCommTimeouts"), 2u);
  EXPECT_EQ(port->ReadTotalTimeoutConstant, 1u);
  kav::DrainInput(nullptr);
}

}  // namespace
}  // namespace kavtest
