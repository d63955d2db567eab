// The printer model on its own (a clock of the test's), and behind the
// simulated ports through the drivers.
#include "sim/printer_model.h"

#include "port/com_port.h"
#include "port/lpt_port.h"
#include "port/port_factory.h"
#include "port/usb_port.h"
#include "port_fixture.h"

namespace kavtest {
namespace {

using Bytes = sim::PrinterModel::Bytes;

// The clock here is a plain number: time moves only when a test adds to `now`, so reply times can
// be checked to the tick.
class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda reads `now` through the fixture at call time, so a later `now += 1` reaches the
    // model without setting the clock again.
    printer.SetClock([this] { return now; });
  }
  // Due takes only what may be read by `now`; All takes the whole queue whatever its times, so a
  // test that doesn't care about delays need not move the clock.
  Bytes Due() { return printer.TakeDue(now); }
  Bytes All() {
    Bytes b;
    for (const auto& e : printer.TakeAll()) b.push_back(e.byte);
    return b;
  }
  std::uint32_t now = 5000;
  sim::PrinterModel printer;
};

struct StateCase {
  const char* name;
  // A plain function pointer, so a case's lambda may capture nothing and must do its work through
  // the model it is given.
  void (*apply)(sim::PrinterModel&);
  std::uint8_t rts[4];  // answers to 10 04 1 .. 4
  std::uint8_t asb[4];
};

class ModelStates : public ModelTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(ModelStates, StatusBytesCarryTheStateInTheirFixedFrames) {
  const auto& c = GetParam();
  c.apply(printer);
  for (std::uint8_t n = 1; n <= 4; ++n) {
    const std::uint8_t b = printer.RealTimeStatus(n);
    // 0x93 picks bits 0, 1, 4 and 7, of which 1 and 4 must be set and the others clear. Paper out
    // shows it: 0x72 & 0x93 = 0x12. The state itself lives in the remaining bits.
    EXPECT_EQ(b & 0x93, 0x12) << "n=" << int(n);
    EXPECT_EQ(b, c.rts[n - 1]) << "n=" << int(n);
  }
  // A request number outside 1 to 4 gets the bare frame, whatever state the case has set.
  EXPECT_EQ(printer.RealTimeStatus(0), 0x12);
  EXPECT_EQ(printer.RealTimeStatus(9), 0x12);
  const auto asb = printer.AutoStatus();
  EXPECT_EQ(asb[0] & 0x93, 0x10);
  // Bit 4 is set in the first byte and clear in the three that follow, so a reader can tell where
  // a report begins.
  for (int i = 1; i < 4; ++i) EXPECT_EQ(asb[i] & 0x90, 0x00) << i;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(asb[i], c.asb[i]) << i;
}

// The expected bytes are the frame plus state bits. An open cover adds 0x08 to the first real-time
// answer (0x12 to 0x1A) and 0x04 to the second (0x16), and makes the first automatic byte 0x10 +
// 0x08 + 0x20 = 0x38.
INSTANTIATE_TEST_SUITE_P(
    States, ModelStates,
    ::testing::Values(
        StateCase{"AllWell", [](sim::PrinterModel&) {}, {0x12, 0x12, 0x12, 0x12}, {0x10, 0x00, 0x00, 0x00}},
        StateCase{"SwitchedOff", [](sim::PrinterModel& p) { p.SetOffline(true); }, {0x1A, 0x12, 0x12, 0x12},
                  {0x18, 0x00, 0x00, 0x00}},
        StateCase{"CoverOpen", [](sim::PrinterModel& p) { p.SetCoverOpen(true); }, {0x1A, 0x16, 0x12, 0x12},
                  {0x38, 0x00, 0x00, 0x00}},
        StateCase{"PaperOut", [](sim::PrinterModel& p) { p.SetPaperOut(true); }, {0x1A, 0x32, 0x12, 0x72},
                  {0x18, 0x20, 0x0C, 0x00}},
        StateCase{"NearEnd", [](sim::PrinterModel& p) { p.SetPaperNearEnd(true); }, {0x12, 0x12, 0x12, 0x1E},
                  {0x10, 0x00, 0x03, 0x00}},
        StateCase{"Error", [](sim::PrinterModel& p) { p.SetError(true); }, {0x1A, 0x52, 0x52, 0x12},
                  {0x18, 0x40, 0x00, 0x00}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModelTest, AnswersRealTimeStatusAfterTheReplyDelayEvenSplitAcrossWrites) {
  printer.SetCoverOpen(true);
  // A lone 0x10 may begin a command, so the model must hold it across writes instead of printing
  // or answering it.
  printer.Receive({0x10});
  printer.Receive({0x04});
  EXPECT_TRUE(All().empty());
  // The 0x02 completes the split request, and a second request follows whole in the same write.
  // Both answers fall due at the same tick, in the order asked.
  printer.Receive({0x02, 0x10, 0x04, 0x01});
  std::uint32_t at = 0;
  ASSERT_TRUE(printer.NextDue(&at));
  EXPECT_EQ(at, now + 1);
  EXPECT_TRUE(Due().empty());
  now += 1;
  EXPECT_EQ(Due(), (Bytes{0x16, 0x1A}));
  EXPECT_EQ(printer.StatusRequests(), 2);
  EXPECT_TRUE(printer.Printed().empty());
  // Received logs the raw stream, commands included, while Printed keeps only what no command
  // took.
  EXPECT_EQ(printer.Received(), (Bytes{0x10, 0x04, 0x02, 0x10, 0x04, 0x01}));
}

TEST_F(ModelTest, AutomaticStatusAtOnceAndOnEveryChange) {
  printer.SetCoverOpen(true);  // before enabling: nothing sent
  EXPECT_TRUE(All().empty());
  // Enabling reports the present state at once, so the cover opened earlier shows up now as 0x38.
  printer.Receive({0x1D, 0x61, 0xFF});
  EXPECT_TRUE(printer.AutoStatusEnabled());
  EXPECT_EQ(All(), (Bytes{0x38, 0x00, 0x00, 0x00}));
  printer.SetOffline(true);  // already off line by the cover: no byte changes
  EXPECT_TRUE(All().empty());
  printer.SetCoverOpen(false);
  // The cover's 0x20 goes, but 0x08 stays because the printer is still switched off: 0x38 becomes
  // 0x18.
  EXPECT_EQ(All(), (Bytes{0x18, 0x00, 0x00, 0x00}));
  printer.SetOffline(false);
  printer.SetPaperNearEnd(true);
  // Two changes give two full reports of four bytes, not one merged report.
  EXPECT_EQ(All(), (Bytes{0x10, 0x00, 0x00, 0x00, 0x10, 0x00, 0x03, 0x00}));
  printer.Receive({0x1D, 0x61, 0x00});
  EXPECT_FALSE(printer.AutoStatusEnabled());
  printer.SetPaperOut(true);
  EXPECT_TRUE(All().empty());
}

TEST_F(ModelTest, OtherBytesArePrintData) {
  // 0x10 and 0x1D start commands only with the right bytes after them; here they print along with
  // what follows. With no scan running, 0x06 and 0x0C are print data too.
  printer.Receive({'A', 0x10, 0x41, 0x1D, 0x21, 0x00, 0x06, 0x0C});
  EXPECT_EQ(printer.Printed(), (Bytes{'A', 0x10, 0x41, 0x1D, 0x21, 0x00, 0x06, 0x0C}));
  EXPECT_TRUE(All().empty());
  printer.Receive({0x10});  // waits for the rest
  EXPECT_EQ(printer.Printed().size(), 8u);
}

TEST_F(ModelTest, ScriptedRepliesComeFirstAndCanRunOut) {
  // The last argument limits how often the reply is given. Once it is spent, the same trigger
  // falls through to print data.
  printer.AddReply({0x1D, 0x49, 0x01}, {0x5F, 'K', 'A', 'V', 0x00}, 1);
  printer.AddReply({0x10, 0x04, 0x01}, {0x99});  // overrides the built-in answer
  printer.Receive({0x1D, 0x49});
  EXPECT_TRUE(All().empty());  // a trigger in part waits
  printer.Receive({0x01, 0x10, 0x04, 0x01, 0x1D, 0x49, 0x01});
  EXPECT_EQ(All(), (Bytes{0x5F, 'K', 'A', 'V', 0x00, 0x99}));
  EXPECT_EQ(printer.Printed(), (Bytes{0x1D, 0x49, 0x01}));  // the once-only reply was used up
}

TEST_F(ModelTest, SilenceSlownessAndNoise) {
  printer.SetSilent(true);
  printer.Receive({0x10, 0x04, 0x01});
  EXPECT_TRUE(All().empty());
  // A silent printer still counts the request. Its answer is dropped, not postponed, or five bytes
  // would come out below instead of four.
  EXPECT_EQ(printer.StatusRequests(), 1);

  printer.SetSilent(false);
  printer.SetReplyDelay(200);
  printer.SetByteGap(5);
  printer.SetNoise({0xFF, 0x00});
  printer.Receive({0x10, 0x04, 0x01, 0x10, 0x04, 0x02});
  const auto out = printer.TakeAll();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].byte, 0xFF);
  EXPECT_EQ(out[1].byte, 0x00);
  EXPECT_EQ(out[2].byte, 0x12);
  EXPECT_EQ(out[3].byte, 0x12);
  // Noise goes ahead of the first answer and takes up time slots: the delay sets the first byte at
  // 200, and the gap of 5 puts the others at 205, 210 and 215.
  EXPECT_EQ(out[0].at, now + 200);
  EXPECT_EQ(out[1].at, now + 205);
  EXPECT_EQ(out[2].at, now + 210);
  EXPECT_EQ(out[3].at, now + 215);  // never ahead of what was scheduled before
  printer.Receive({0x10, 0x04, 0x01});
  EXPECT_EQ(All(), (Bytes{0x12}));  // the noise came once
}

TEST_F(ModelTest, ScannerBlocksOnePerAcknowledgement) {
  // The counted form holds the data length in two bytes, low byte first (three bytes give 03 00);
  // the terminated form ends with a zero instead. In both, the flag becomes the third byte.
  const Bytes first = sim::PrinterModel::CountedBlock(0x01, true, {'a', 'b', 'c'});
  EXPECT_EQ(first, (Bytes{0x53, 0x01, 0x01, 0x03, 0x00, 'a', 'b', 'c'}));
  const Bytes second = sim::PrinterModel::TerminatedBlock(0x02, true, {'x', 'y'});
  EXPECT_EQ(second, (Bytes{0x37, 0x02, 0x01, 'x', 'y', 0x00}));
  const Bytes third = sim::PrinterModel::TerminatedBlock(0x03, false, {'z'});
  EXPECT_EQ(sim::PrinterModel::SingleBlock(0x41), (Bytes{0x41}));
  EXPECT_EQ(sim::PrinterModel::SingleBlock(0x41, true), (Bytes{0x41, 0x00}));

  printer.StartScan({first, second, third});
  EXPECT_TRUE(printer.Scanning());
  EXPECT_EQ(All(), first);  // unasked
  printer.Receive({0x06});
  EXPECT_EQ(All(), second);
  printer.Receive({0x06});
  EXPECT_EQ(All(), third);
  printer.Receive({0x06});  // one too many: nothing to send
  EXPECT_TRUE(All().empty());
  // Running out of blocks doesn't finish the scan; only the host's 0x0C does.
  EXPECT_FALSE(printer.ScanFinished());
  printer.Receive({0x0C});
  EXPECT_TRUE(printer.ScanFinished());
  EXPECT_FALSE(printer.Scanning());
  // The surplus acknowledgement counts as well, though it brought no block.
  EXPECT_EQ(printer.ScanAcks(), 3);
  EXPECT_TRUE(printer.Printed().empty());
}

TEST_F(ModelTest, ResetsByDtrPulseOrControl) {
  printer.Receive({0x1D, 0x61, 0x01});
  printer.SetError(true);
  printer.SetDtrResting(true);
  // Only a short drop of the line counts as a pulse: 11 ms low does nothing, 1 ms low resets.
  printer.SetDtr(false);
  now += 11;  // too slow for a pulse
  printer.SetDtr(true);
  EXPECT_EQ(printer.Resets(), 0);
  now += 100;
  printer.SetDtr(false);
  now += 1;
  printer.SetDtr(true);
  EXPECT_EQ(printer.Resets(), 1);
  EXPECT_EQ(printer.DtrPulses(), 1);
  EXPECT_FALSE(printer.AutoStatusEnabled());
  EXPECT_FALSE(printer.Error());
  EXPECT_TRUE(All().empty());  // replies not yet sent are forgotten

  printer.StartScan({sim::PrinterModel::SingleBlock(0x41, true), sim::PrinterModel::SingleBlock(0x42)});
  printer.ControlReset();
  EXPECT_EQ(printer.Resets(), 2);
  EXPECT_FALSE(printer.Scanning());
  // Neither the first block, queued when the scan started, nor the second may come out after the
  // reset.
  printer.Receive({0x06});
  EXPECT_TRUE(All().empty());
}

TEST_F(ModelTest, ErrorRecoveryRequestClearsTheError) {
  printer.Receive({0x1D, 0x61, 0x01});
  printer.SetError(true);
  // The first report answers the enabling, the second the error. Taking both here leaves the queue
  // empty for the check after recovery.
  EXPECT_EQ(All(), (Bytes{0x10, 0x00, 0x00, 0x00, 0x18, 0x40, 0x00, 0x00}));
  printer.Receive({0x10, 0x05, 0x02});
  EXPECT_FALSE(printer.Error());
  // Clearing the error is itself a change of state, so it sends a report unasked.
  EXPECT_EQ(All(), (Bytes{0x10, 0x00, 0x00, 0x00}));
}

// ---- behind the ports --------------------------------------------------------------------------
class AttachedPrinterTest : public PortTest {
 protected:
  // Shared between the test and the port it is attached to, so the test can change the printer's
  // state while a driver talks to it.
  std::shared_ptr<sim::PrinterModel> printer = std::make_shared<sim::PrinterModel>();
};

TEST_F(AttachedPrinterTest, SerialPrinterAnswersThroughTheInputQueueOnTheClock) {
  auto com = sim::AddSerialPort("COM1");
  com->Attach(printer);
  printer->SetReplyDelay(30);
  kav::CPort* port = kav::CreatePort("COM1");
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->IsOnline(), 1);  // DSR follows the printer
  const std::uint8_t request[3] = {0x10, 0x04, 0x04};
  std::uint32_t n = 0;
  printer->SetPaperOut(true);
  ASSERT_EQ(port->Write(request, 3, &n, nullptr), 1);
  // Read after the write, so the whole delay of 30 ms has to pass inside ReadAll.
  const DWORD t = GetTickCount();
  std::uint8_t reply = 0;
  EXPECT_EQ(port->ReadAll(&reply, 1, &n), 1);
  EXPECT_EQ(reply, 0x72);
  EXPECT_GE(GetTickCount() - t, 30u);

  printer->SetOffline(true);
  EXPECT_EQ(port->IsOnline(), 0);
  port->Close();
  delete port;
}

TEST_F(AttachedPrinterTest, ComResetIsSeenAsADtrPulseInBothHandshakeModes) {
  for (sim::Flow flow : {sim::Flow::None, sim::Flow::XonXoff}) {
    auto com = sim::AddSerialPort("COM1", sim::SerialDcb(9600, flow));
    // A new model for each mode starts its counters at zero, so the counts below belong to this
    // pass alone.
    auto model = std::make_shared<sim::PrinterModel>();
    com->Attach(model);
    kav::CComPort port("COM1");
    ASSERT_EQ(port.Open(), kav::OpenResult::Opened);
    EXPECT_EQ(model->Resets(), 0);  // opening is no pulse
    EXPECT_EQ(port.Reset(), kav::ResetResult::Done);
    EXPECT_EQ(model->DtrPulses(), 1);
    port.Close();
    ASSERT_EQ(port.Open(), kav::OpenResult::Opened);
    EXPECT_EQ(model->DtrPulses(), 1);  // nor is closing and opening again
    port.Close();
  }
}

TEST_F(AttachedPrinterTest, ScannerTransferOverTheSerialPort) {
  auto com = sim::AddSerialPort("COM1");
  com->Attach(printer);
  kav::CPort* port = kav::CreatePort("COM1");
  ASSERT_NE(port, nullptr);
  printer->StartScan({sim::PrinterModel::TerminatedBlock(0x01, true, {'h', 'i'}),
                      sim::PrinterModel::CountedBlock(0x02, false, {'!'})});
  std::uint8_t buf[16] = {};
  std::uint32_t n = 0;
  // Six bytes are exactly the first block: three of header, two of data and the closing zero.
  ASSERT_EQ(port->ReadAll(buf, 6, &n), 1);
  EXPECT_EQ(Bytes(buf, buf + 6), (Bytes{0x37, 0x01, 0x01, 'h', 'i', 0x00}));
  const std::uint8_t ack = 0x06, done = 0x0C;
  ASSERT_EQ(port->Write(&ack, 1, &n, nullptr), 1);
  ASSERT_EQ(port->ReadAll(buf, 6, &n), 1);
  // The second block is also six bytes: five of header, with the length 01 00, and one of data.
  // Its third byte is 0, so no block follows and the host answers 0x0C.
  EXPECT_EQ(Bytes(buf, buf + 6), (Bytes{0x53, 0x02, 0x00, 0x01, 0x00, '!'}));
  ASSERT_EQ(port->Write(&done, 1, &n, nullptr), 1);
  EXPECT_TRUE(printer->ScanFinished());
  port->Close();
  delete port;
}

}  // namespace
}  // namespace kavtest
