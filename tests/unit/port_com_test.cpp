// CComPort: the default configuration, the DTR decision, the on-line test
// from the modem lines and the DTR reset pulse.
#include "port/com_port.h"

#include "port_fixture.h"

namespace kavtest {
namespace {

class ComPortTest : public PortTest {};

// Each row pairs a flow setting with what Open must make of it: mode is the HandshakeMode expected
// afterwards, dtrHigh the level at which DTR must rest. Only Xon/Xoff in both directions gives
// mode 0 and a low line; one direction alone counts as mode 1, like no flow control at all.
struct DtrCase {
  const char* name;
  sim::Flow flow;
  std::uint8_t mode;
  bool dtrHigh;
};

class ComPortDtr : public ComPortTest, public ::testing::WithParamInterface<DtrCase> {};

// The resting level depends on the flow setting, so Reset has no fixed polarity. It drives the
// line to the opposite level for 1 ms and then back: low, high, low for XonXoffBoth, and high,
// low, high for the other rows.
TEST_P(ComPortDtr, OpenSetsTheLevelAndResetPulsesAgainstIt) {
  const auto& c = GetParam();
  DCB config = sim::SerialDcb(19200, c.flow);
  config.fDtrControl = DTR_CONTROL_HANDSHAKE;  // whatever it was, the driver decides
  auto com = sim::AddSerialPort("COM1", config);
  kav::CComPort port("COM1");
  EXPECT_EQ(port.HandshakeMode, 0);
  ASSERT_EQ(port.Open(), kav::OpenResult::Opened);
  EXPECT_EQ(port.HandshakeMode, c.mode);
  EXPECT_EQ(com->Dtr(), c.dtrHigh);

  const DCB state = com->State();
  EXPECT_EQ(state.fDtrControl, c.dtrHigh ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE);
  // Nothing else of the configuration changes.
  DCB expected = config;
  // The DTR field is copied over first, so the byte comparison can fail only on a field that Open
  // should have left alone.
  expected.fDtrControl = state.fDtrControl;
  EXPECT_EQ(std::memcmp(&state, &expected, sizeof(DCB)), 0);

  // Open sets DTR too; dropping the changes recorded so far leaves just the two edges of the pulse
  // to count.
  com->ClearDtrChanges();
  const DWORD t = GetTickCount();
  EXPECT_EQ(port.Reset(), kav::ResetResult::Done);
  const auto changes = com->DtrChanges();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].high, !c.dtrHigh);
  EXPECT_EQ(changes[0].tick, t);
  EXPECT_EQ(changes[1].high, c.dtrHigh);
  EXPECT_EQ(changes[1].tick, t + 1);  // a 1 ms pulse
  port.Close();
  EXPECT_FALSE(com->IsOpen());
}

INSTANTIATE_TEST_SUITE_P(Flows, ComPortDtr,
                         ::testing::Values(DtrCase{"XonXoffBoth", sim::Flow::XonXoff, 0, false},
                                           DtrCase{"NoFlow", sim::Flow::None, 1, true},
                                           DtrCase{"Hardware", sim::Flow::Hardware, 1, true},
                                           DtrCase{"XonXoffOutOnly", sim::Flow::XonXoffOutOnly, 1, true},
                                           DtrCase{"XonXoffInOnly", sim::Flow::XonXoffInOnly, 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ComPortTest, OpenTakesTheDefaultConfigurationOverTheCurrentState) {
  auto com = sim::AddSerialPort("COM1", sim::SerialDcb(9600));
  com->SetDefaultConfig(sim::SerialDcb(38400, sim::Flow::XonXoff));
  // 21 differs from the constant of 1 that a new driver starts with, so finding it in the
  // time-outs below shows that Open took the shared value.
  kav::AdaptiveReadConstant.store(21);
  kav::CComPort port("COM1");
  ASSERT_EQ(port.Open(), kav::OpenResult::Opened);
  EXPECT_EQ(com->State().BaudRate, 38400u);
  EXPECT_EQ(port.HandshakeMode, 0);
  EXPECT_EQ(com->InQueueSize(), 4096u);
  EXPECT_EQ(com->OutQueueSize(), 4096u);
  EXPECT_TIMEOUTS(com->Timeouts(), 1, 0, 21, 1, 2000);
  EXPECT_EQ(com->LastPurgeFlags(), 0x0Fu);
  port.Close();

  // Without a default configuration the current state stands.
  com->RemoveDefaultConfig();
  // The same driver object is opened a second time. Its HandshakeMode goes from 0 to 1, so the
  // decision is taken anew at each Open and not kept from the first.
  com->SetState(sim::SerialDcb(4800, sim::Flow::Hardware));
  ASSERT_EQ(port.Open(), kav::OpenResult::Opened);
  EXPECT_EQ(com->State().BaudRate, 4800u);
  EXPECT_EQ(port.HandshakeMode, 1);
  port.Close();
}

// The two baud rates tell the sources apart: 9600 is the current state, 57600 the default
// configuration. Reading 57600 after opening "COM1:" means the lookup found COM1, while PortName
// keeps the colon.
TEST_F(ComPortTest, TrailingColonOpensTheNameButLooksUpTheConfigurationWithout) {
  auto com = sim::AddSerialPort("COM1", sim::SerialDcb(9600));
  com->SetDefaultConfig(sim::SerialDcb(57600));
  kav::CComPort port("COM1:");
  ASSERT_EQ(port.Open(), kav::OpenResult::Opened);
  EXPECT_EQ(port.PortName(), "COM1:");
  EXPECT_EQ(com->State().BaudRate, 57600u);
  port.Close();
}

// Here the handle is already open when the configuration is refused, so Open has to undo its own
// work. The second purge shows that it does so by way of Close.
TEST_F(ComPortTest, RefusedConfigurationClosesThePortAgain) {
  auto com = sim::AddSerialPort("COM1");
  com->RefuseStates(true);
  kav::CComPort port("COM1");
  EXPECT_EQ(port.Open(), kav::OpenResult::Failed);
  EXPECT_EQ(port.Handle(), INVALID_HANDLE_VALUE);
  EXPECT_FALSE(com->IsOpen());
  EXPECT_EQ(com->Purges(), 2);  // Open's and Close's
}

TEST_F(ComPortTest, WithNeitherStateNorDefaultTheZeroDcbIsLeftToSetCommState) {
  auto com = sim::AddSerialPort("COM1");
  com->RemoveDefaultConfig();
  // With both sources gone the DCB stays all zero. Its Xon/Xoff flags are then clear as well,
  // which is why HandshakeMode still ends as 1.
  sim::FailAlways("GetCommState", ERROR_GEN_FAILURE);
  kav::CComPort port("COM1");
  EXPECT_EQ(port.Open(), kav::OpenResult::Failed);  // a zero baud rate is refused
  EXPECT_FALSE(com->IsOpen());
  EXPECT_EQ(port.HandshakeMode, 1);  // the decision was made before the refusal
}

TEST_F(ComPortTest, SecondDriverForAnOpenPortFails) {
  auto com = sim::AddSerialPort("COM3");
  kav::CComPort first("COM3");
  kav::CComPort second("COM3");
  ASSERT_EQ(first.Open(), kav::OpenResult::Opened);
  EXPECT_EQ(second.Open(), kav::OpenResult::Failed);
  // The refused attempt does not count as an open, and the first driver keeps the port.
  EXPECT_EQ(com->Opens(), 1);
  first.Close();
}

struct LinesCase {
  bool dsr, dcd, cts, ring;
  int online;
};

class ComPortLines : public ComPortTest, public ::testing::WithParamInterface<LinesCase> {};

TEST_P(ComPortLines, OnLineWhileDsrOrCarrierDetect) {
  const auto& c = GetParam();
  auto com = sim::AddSerialPort("COM1");
  com->SetModemLines(c.dsr, c.dcd, c.cts, c.ring);
  kav::CComPort port("COM1");
  ASSERT_EQ(port.Open(), kav::OpenResult::Opened);
  EXPECT_EQ(port.IsOnline(), c.online);
  // The count of 1 starts here, so it hits the next query and not the one already made. In the
  // rows that were on line, the same port with the same lines drops from 1 to 0.
  sim::FailCall("GetCommModemStatus", 1, ERROR_NOT_SUPPORTED);
  EXPECT_EQ(port.IsOnline(), 0);  // a failed query reads as off line
  port.Close();
}

// The second row raises CTS and ring without DSR or carrier detect and must read as off line; the
// next two show that either of the deciding lines is enough alone.
INSTANTIATE_TEST_SUITE_P(Lines, ComPortLines,
                         ::testing::Values(LinesCase{false, false, false, false, 0},
                                           LinesCase{false, false, true, true, 0},
                                           LinesCase{true, false, false, false, 1},
                                           LinesCase{false, true, false, false, 1},
                                           LinesCase{true, true, true, true, 1}));

// Reset does not report that the port is closed: it still waits out the 1 ms of the pulse and
// returns Done.
TEST_F(ComPortTest, ResetAfterCloseStillReturnsZero) {
  sim::AddSerialPort("COM1");
  kav::CComPort port("COM1");
  ASSERT_EQ(port.Open(), kav::OpenResult::Opened);
  port.Close();
  EXPECT_EQ(port.Reset(), kav::ResetResult::Done);
  EXPECT_EQ(sim::SleptMs(), 1u);
}

// ---- GetDefaultDcb -----------------------------------------------------------------------------
TEST_F(ComPortTest, DefaultDcbReplacesTheWholeDcb) {
  auto com = sim::AddSerialPort("COM2", sim::SerialDcb(9600));
  com->SetDefaultConfig(sim::SerialDcb(115200, sim::Flow::Hardware));
  DCB dcb{};
  // The 0xAB filling makes any byte that GetDefaultDcb fails to overwrite show up in the
  // comparison below.
  std::memset(&dcb, 0xAB, sizeof dcb);
  EXPECT_EQ(kav::GetDefaultDcb("COM2:", &dcb), 1);
  const DCB expected = sim::SerialDcb(115200, sim::Flow::Hardware);
  EXPECT_EQ(std::memcmp(&dcb, &expected, sizeof dcb), 0);
  EXPECT_EQ(dcb.DCBlength, 28u);
  EXPECT_EQ(sim::CallsOf("GetDefaultCommConfigA"), 2u);  // the size, then the configuration
}

TEST_F(ComPortTest, DefaultDcbLeavesTheDcbWhenItCannotBeRead) {
  sim::AddSerialPort("COM2")->RemoveDefaultConfig();
  DCB dcb{};
  dcb.BaudRate = 1234;
  EXPECT_EQ(kav::GetDefaultDcb("COM2", &dcb), 0);
  EXPECT_EQ(dcb.BaudRate, 1234u);
  EXPECT_EQ(kav::GetDefaultDcb("COM7", &dcb), 0);
  EXPECT_EQ(dcb.BaudRate, 1234u);

  sim::AddSerialPort("COM2");
  // Only the first allocation fails, so the first call leaves 1234 in place and the second, with
  // nothing else changed, brings the 9600.
  sim::FailCall("LocalAlloc", 1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(kav::GetDefaultDcb("COM2", &dcb), 0);
  EXPECT_EQ(dcb.BaudRate, 1234u);
  EXPECT_EQ(kav::GetDefaultDcb("COM2", &dcb), 1);
  EXPECT_EQ(dcb.BaudRate, 9600u);
}

TEST_F(ComPortTest, DefaultDcbRefusesNamesThatDoNotFitItsBuffer) {
  DCB dcb{};
  dcb.BaudRate = 1234;
  // 259 characters and the terminator make 260 bytes, the longest name accepted. It reaches the
  // system and costs two calls; from 260 characters on, the count must stay at 2.
  const std::string fits(259, 'C');
  EXPECT_EQ(kav::GetDefaultDcb(fits.c_str(), &dcb), 0);  // looked up: no such port
  EXPECT_EQ(sim::CallsOf("GetDefaultCommConfigA"), 2u);
  for (std::size_t n : {260u, 261u, 5000u}) {
    const std::string tooLong(n, 'C');
    EXPECT_EQ(kav::GetDefaultDcb(tooLong.c_str(), &dcb), 0) << n;
  }
  EXPECT_EQ(sim::CallsOf("GetDefaultCommConfigA"), 2u);  // never asked
  EXPECT_EQ(dcb.BaudRate, 1234u);
  EXPECT_EQ(kav::GetDefaultDcb(nullptr, &dcb), 0);

  // The driver with such a name fails in CreateFileA before it gets there.
  kav::CComPort port(std::string(300, 'C').c_str());
  EXPECT_EQ(port.Open(), kav::OpenResult::Failed);
}

// Every fault point of Open, failing in turn: the driver ends open and
// configured, or closed without a trace.
TEST_F(ComPortTest, OpenFailureLoop) {
  auto com = sim::AddSerialPort("COM1", sim::SerialDcb(9600, sim::Flow::XonXoff));
  // k moves the single fault one simulated call further each time round. Once k exceeds the number
  // of calls Open makes, nothing fails and the port opens normally.
  for (std::uint64_t k = 1; k < 40; ++k) {
    sim::ClearFaults();
    sim::FailAtGlobalCall(k, ERROR_GEN_FAILURE);
    kav::CComPort port("COM1");
    const kav::OpenResult r = port.Open();
    // A fault not yet used up must not strike Close or the checks that follow.
    sim::ClearFaults();
    if (r == kav::OpenResult::Opened) {
      EXPECT_TRUE(com->IsOpen()) << k;
      port.Close();
    } else {
      EXPECT_EQ(port.Handle(), INVALID_HANDLE_VALUE) << k;
    }
    EXPECT_FALSE(com->IsOpen()) << k;
    // Compared while the driver object still exists, so a failed Open has to release what it took
    // by itself and cannot leave that to the destructor.
    EXPECT_EQ(sim::Counts(), start_) << k;
  }
}

}  // namespace
}  // namespace kavtest
