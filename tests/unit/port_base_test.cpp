// CPort over a simulated serial port: opening, time-outs, the traced Read,
// ReadAll and Write, and what they do on a closed driver.
#include "port/port_factory.h"
#include "port_fixture.h"

namespace kavtest {
namespace {

using sim::ByteVector;

class PortBaseTest : public PortTest {
 protected:
  void SetUp() override {
    PortTest::SetUp();
    com = sim::AddSerialPort("COM1");
  }
  std::shared_ptr<sim::SerialDevice> com;
};

TEST_F(PortBaseTest, NewDriverIsClosedWithItsDefaults) {
  kav::CPort port("COM1");
  EXPECT_EQ(port.PortName(), "COM1");
  EXPECT_EQ(port.Handle(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(port.ReadIntervalTimeout, 1u);
  EXPECT_EQ(port.ReadTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(port.ReadTotalTimeoutConstant, 1u);
  EXPECT_EQ(port.WriteTotalTimeoutMultiplier, 1u);
  EXPECT_EQ(port.WriteTotalTimeoutConstant, 2000u);
  EXPECT_EQ(port.CommErrors, 0u);
  EXPECT_EQ(port.ReadAllTimeout, 3000u);
  EXPECT_EQ(port.IsOnline(), 1);
  EXPECT_EQ(port.Reset(), kav::ResetResult::NotSupported);
}

TEST_F(PortBaseTest, OpenPurgesAndAppliesTheAdaptiveConstant) {
  kav::AdaptiveReadConstant.store(41);
  com->Send({1, 2, 3});
  kav::CPort port("COM1");
  ASSERT_EQ(port.Open(), kav::OpenResult::Opened);
  EXPECT_NE(port.Handle(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(com->LastPurgeFlags(), 0x0Fu);
  EXPECT_EQ(com->InputQueued(), 0u);
  EXPECT_TIMEOUTS(com->Timeouts(), 1, 0, 41, 1, 2000);
  EXPECT_EQ(port.ReadTotalTimeoutConstant, 41u);

  // Time-outs are only stored until they are applied.
  port.SetTimeouts(5, 6, 7, 8, 9);
  EXPECT_TIMEOUTS(com->Timeouts(), 1, 0, 41, 1, 2000);
  port.ApplyTimeouts();
  EXPECT_TIMEOUTS(com->Timeouts(), 5, 6, 7, 8, 9);

  EXPECT_NE(port.Close(), 0);
  EXPECT_EQ(port.Handle(), INVALID_HANDLE_VALUE);
  EXPECT_FALSE(com->IsOpen());
}

TEST_F(PortBaseTest, OpenFailsWhileAnotherDriverHoldsThePortAndOnAMissingOne) {
  kav::CPort first("COM1");
  ASSERT_EQ(first.Open(), kav::OpenResult::Opened);
  kav::CPort second("COM1");
  EXPECT_EQ(second.Open(), kav::OpenResult::Failed);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(second.Handle(), INVALID_HANDLE_VALUE);
  first.Close();
  EXPECT_EQ(second.Open(), kav::OpenResult::Opened);  // free again
  second.Close();

  kav::CPort missing("COM9");
  EXPECT_EQ(missing.Open(), kav::OpenResult::Failed);
  EXPECT_EQ(missing.Handle(), INVALID_HANDLE_VALUE);
}

TEST_F(PortBaseTest, ReadOfFourThatYieldsTwo) {
  kav::CPort port("COM1");
  ASSERT_EQ(port.Open(), kav::OpenResult::Opened);
  port.CommErrors = 0x77;
  com->Send({0xAA, 0xBB});
  std::uint8_t buf[4] = {};
  std::uint32_t got = 99;
  const DWORD before = GetTickCount();
  EXPECT_EQ(port.Read(buf, 4, &got), 0);
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(buf[0], 0xAA);
  EXPECT_EQ(buf[1], 0xBB);
  EXPECT_EQ(port.CommErrors, 0x77u);  // ReadFile itself succeeded
  // Interval 1 ms after the last byte ends the read.
  EXPECT_EQ(GetTickCount() - before, 1u);

  com->Send({1, 2, 3, 4, 5});
  EXPECT_EQ(port.Read(buf, 4, &got), 1);
  EXPECT_EQ(got, 4u);
  port.Close();
}

TEST_F(PortBaseTest, FailedReadKeepsTheErrorWord) {
  kav::CPort port("COM1");
  ASSERT_EQ(port.Open(), kav::OpenResult::Opened);
  com->FailReads(CE_FRAME | CE_OVERRUN);
  std::uint8_t b = 0;
  std::uint32_t got = 7;
  EXPECT_EQ(port.Read(&b, 1, &got), 0);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(port.CommErrors, static_cast<std::uint32_t>(CE_FRAME | CE_OVERRUN));
  port.Close();
}

TEST_F(PortBaseTest, ReadAllOfNothingReadsNothing) {
  kav::CPort port("COM1");
  ASSERT_EQ(port.Open(), kav::OpenResult::Opened);
  std::uint8_t b = 0;
  std::uint32_t got = 5;
  EXPECT_EQ(port.ReadAll(&b, 0, &got), 1);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(com->ReadCalls(), 0);
  port.Close();
}

TEST_F(PortBaseTest, ReadAllCollectsPiecesAcrossPasses) {
  kav::CPort port("COM1");
  ASSERT_EQ(port.Open(), kav::OpenResult::Opened);
  const DWORD t = GetTickCount();
  com->SendAt(t + 100, {1, 2});
  com->SendAt(t + 900, {3});
  com->SendAt(t + 2000, {4, 5, 6});
  std::uint8_t buf[6] = {};
  std::uint32_t got = 0;
  EXPECT_EQ(port.ReadAll(buf, 6, &got), 1);
  EXPECT_EQ(got, 6u);
  EXPECT_EQ(ByteVector(buf, buf + 6), (ByteVector{1, 2, 3, 4, 5, 6}));
  port.Close();
}

// A silent port: each pass waits the read constant; the constant grows by 10
// ms before the 12th, 24th ... ReadFile; after 3000 ms all is set back.
TEST_F(PortBaseTest, ReadAllOnASilentPortLengthensThenGivesUp) {
  kav::CPort port("COM1");
  ASSERT_EQ(port.Open(), kav::OpenResult::Opened);
  const DWORD start = GetTickCount();
  std::uint8_t b = 0;
  std::uint32_t got = 9;
  EXPECT_EQ(port.ReadAll(&b, 1, &got), 0);
  EXPECT_EQ(got, 0u);
  const DWORD elapsed = GetTickCount() - start;
  EXPECT_GT(elapsed, 3000u);
  EXPECT_LT(elapsed, 3300u);
  EXPECT_EQ(kav::AdaptiveReadConstant.load(), 1u);
  EXPECT_TIMEOUTS(com->Timeouts(), 1, 0, 1, 1, 2000);

  const auto history = com->TimeoutHistory();
  ASSERT_GE(history.size(), 4u);
  // [0] is Open's; then the lengthenings; the last one sets everything back.
  for (std::size_t k = 1; k + 1 < history.size(); ++k) {
    EXPECT_EQ(history[k].readCallsBefore, static_cast<int>(12 * k - 1)) << "lengthening " << k;
    EXPECT_TIMEOUTS(history[k].timeouts, 1, 0, 1 + 10 * static_cast<DWORD>(k), 1, 2000);
  }
  EXPECT_TIMEOUTS(history.back().timeouts, 1, 0, 1, 1, 2000);
  port.Close();
}

// A device pulled out before or during a ReadAll: the first failed read
// tells it is gone, and the call ends there instead of failing on the dead
// handle for all of ReadAllTimeout (the port, and every request behind it,
// used to be held for those 3 s). Each kind of driver, by the error its
// handle gives.
TEST_F(PortBaseTest, ReadAllEndsAtOnceWhenTheDeviceWentAway) {
  const char* const usbPath = "\\\\?\\usb#vid_0a5f&pid_0001#r1#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}";
  struct Case {
    const char* name;
    std::shared_ptr<sim::Device> device;
    DWORD staleError;
  };
  const std::vector<Case> cases = {
      {"COM1", com, ERROR_GEN_FAILURE},
      {"LPT1", sim::AddParallelPort("LPT1"), ERROR_ACCESS_DENIED},
      {"ZURID001", sim::AddUsbPrinter(usbPath, "ZURID", 1), ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kav::CPort* port = kav::CreatePort(c.name);
    ASSERT_NE(port, nullptr);
    c.device->Send({0x41});
    c.device->Unplug(c.staleError);
    const DWORD start = GetTickCount();
    const int reads = c.device->ReadCalls();
    std::uint8_t b[4] = {};
    std::uint32_t got = 9;
    EXPECT_EQ(port->ReadAll(b, 4, &got), 0);
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(port->Lost());
    EXPECT_EQ(c.device->ReadCalls() - reads, 1);
    EXPECT_LT(GetTickCount() - start, 20u);
    EXPECT_EQ(kav::AdaptiveReadConstant.load(), 1u);
    port->Close();
    delete port;
    c.device->Plug();
  }
}

// `passes` ReadFile calls in all. With the constant at 1 ms the port is
// silent until a single byte comes in the last pass; with a long constant one
// byte comes per pass, two ticks apart (the interval time-out ends each read).
struct LengtheningCase {
  std::uint32_t startConstant;
  std::uint32_t readAllTimeout;
  int passes;
  std::uint32_t constantAfter;
};

class ReadAllLengthening : public PortBaseTest, public ::testing::WithParamInterface<LengtheningCase> {};

TEST_P(ReadAllLengthening, OnTheTwelfthPassAndNeverPastTheLimit) {
  const auto& c = GetParam();
  kav::AdaptiveReadConstant.store(c.startConstant);
  kav::CPort port("COM1");
  ASSERT_EQ(port.Open(), kav::OpenResult::Opened);
  port.ReadAllTimeout = c.readAllTimeout;
  const DWORD t = GetTickCount();
  std::uint32_t count = 1;
  if (c.startConstant == 1) {
    com->SendAt(t + static_cast<DWORD>(c.passes), {0x42});
  } else {
    count = static_cast<std::uint32_t>(c.passes);
    for (int k = 0; k < c.passes; ++k) com->SendAt(t + 2 * static_cast<DWORD>(k), {static_cast<std::uint8_t>(k)});
  }
  const std::size_t setsBefore = com->TimeoutHistory().size();

  std::uint8_t buf[32] = {};
  std::uint32_t got = 0;
  EXPECT_EQ(port.ReadAll(buf, count, &got), 1);
  EXPECT_EQ(got, count);
  EXPECT_EQ(com->ReadCalls(), c.passes);
  EXPECT_EQ(kav::AdaptiveReadConstant.load(), c.constantAfter);
  const auto history = com->TimeoutHistory();
  if (c.constantAfter != c.startConstant) {
    ASSERT_EQ(history.size(), setsBefore + 1);
    EXPECT_EQ(history.back().readCallsBefore, 11);  // before the 12th ReadFile
    EXPECT_TIMEOUTS(history.back().timeouts, 1, 0, c.constantAfter, 1, 2000);
  } else {
    EXPECT_EQ(history.size(), setsBefore);
  }
  port.Close();

  // A successful ReadAll leaves the lengthened value to the next Open.
  kav::CPort next("COM1");
  ASSERT_EQ(next.Open(), kav::OpenResult::Opened);
  EXPECT_EQ(com->Timeouts().ReadTotalTimeoutConstant, c.constantAfter);
  next.Close();
}

INSTANTIATE_TEST_SUITE_P(Passes, ReadAllLengthening,
                         ::testing::Values(LengtheningCase{1, 3000, 11, 1},        // 11 passes: no change
                                           LengtheningCase{1, 3000, 12, 11},       // the 12th pass lengthens
                                           LengtheningCase{2990, 3000, 12, 3000},  // up to the limit exactly
                                           LengtheningCase{2991, 3000, 12, 2991},  // never past it
                                           LengtheningCase{1, 0, 1, 1}));          // limit 0: one ReadFile, no growth

TEST_F(PortBaseTest, ReadAllWithLimitZeroFailsOnceTheTickMoves) {
  kav::CPort port("COM1");
  ASSERT_EQ(port.Open(), kav::OpenResult::Opened);
  port.SetReadAllTimeout(0);
  EXPECT_EQ(port.ReadAllTimeout, 0u);
  std::uint8_t buf[2] = {};
  std::uint32_t got = 9;
  EXPECT_EQ(port.ReadAll(buf, 2, &got), 0);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(com->ReadCalls(), 1);  // the limit is tested before every ReadFile, the first one too
  port.SetReadAllTimeout(2);
  EXPECT_EQ(port.ReadAllTimeout, 2000u);
  port.Close();
}

TEST_F(PortBaseTest, ReadAllOutOfTimeKeepsWhatArrivedAndSurvivesTheTickWrap) {
  sim::SetTick(0xFFFFFFFFu - 1000);
  kav::CPort port("COM1");
  ASSERT_EQ(port.Open(), kav::OpenResult::Opened);
  port.SetReadAllTimeout(2);
  com->Send({7, 8}, 500);  // arrive before the tick counter wraps
  std::uint8_t buf[4] = {};
  std::uint32_t got = 0;
  const DWORD start = GetTickCount();
  EXPECT_EQ(port.ReadAll(buf, 4, &got), 0);
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(buf[0], 7);
  EXPECT_EQ(buf[1], 8);
  EXPECT_GT(static_cast<DWORD>(GetTickCount() - start), 2000u);
  EXPECT_LT(static_cast<DWORD>(GetTickCount() - start), 2300u);
  port.Close();
}

class PortWriteFailure : public PortBaseTest, public ::testing::WithParamInterface<DWORD> {};

TEST_P(PortWriteFailure, HandsTheErrorWordToTheCaller) {
  kav::CPort port("COM1");
  ASSERT_EQ(port.Open(), kav::OpenResult::Opened);
  com->FailWrites(GetParam(), 1, 1);
  const std::uint8_t data[3] = {0x1B, 0x40, 0x0A};
  std::uint32_t written = 99, errors = 0;
  EXPECT_EQ(port.Write(data, 3, &written, &errors), 0);
  EXPECT_EQ(written, 1u);
  EXPECT_EQ(errors, GetParam());
  EXPECT_EQ(com->Written(), (ByteVector{0x1B}));

  // The error was cleared by the failed write's ClearCommError.
  errors = 0x5A5A;
  EXPECT_EQ(port.Write(data, 3, &written, &errors), 1);
  EXPECT_EQ(written, 3u);
  EXPECT_EQ(errors, 0x5A5Au);  // left as the caller set it
  port.Close();
}

INSTANTIATE_TEST_SUITE_P(Words, PortWriteFailure, ::testing::Values(CE_OOP, CE_PTO, CE_OOP | CE_PTO));

TEST_F(PortBaseTest, ShortWriteIsAFailureWithoutAnErrorWord) {
  kav::CPort port("COM1");
  ASSERT_EQ(port.Open(), kav::OpenResult::Opened);
  com->ShortWrites(2);
  const std::uint8_t data[4] = {1, 2, 3, 4};
  std::uint32_t written = 0, errors = 0x33;
  const DWORD before = GetTickCount();
  EXPECT_EQ(port.Write(data, 4, &written, &errors), 0);
  EXPECT_EQ(written, 2u);
  EXPECT_EQ(errors, 0x33u);
  EXPECT_EQ(GetTickCount() - before, 2004u);  // the write time-out: 1 ms x 4 + 2000
  com->FailWrites(CE_OOP);
  EXPECT_EQ(port.Write(data, 4, &written, nullptr), 0);  // errors may be absent
  port.Close();
}

TEST_F(PortBaseTest, ClosedDriverTouchesNothing) {
  kav::CPort port("COM1");
  ASSERT_EQ(port.Open(), kav::OpenResult::Opened);
  port.Close();
  com->Send({1, 2});
  std::uint8_t buf[2] = {0xEE, 0xEE};
  std::uint32_t got = 77, written = 77, errors = 77;
  EXPECT_EQ(port.Read(buf, 2, &got), 0);
  EXPECT_EQ(port.ReadAll(buf, 2, &got), 0);
  EXPECT_EQ(port.Write(buf, 2, &written, &errors), 0);
  EXPECT_EQ(got, 77u);
  EXPECT_EQ(written, 77u);
  EXPECT_EQ(errors, 77u);
  EXPECT_EQ(buf[0], 0xEE);
  EXPECT_EQ(com->ReadCalls(), 0);
  EXPECT_EQ(com->Writes(), 0);
}

// ---- trace lines -------------------------------------------------------------------------------
TEST_F(PortBaseTest, WriteTracesTheBytesAndTheCount) {
  TraceOn();
  kav::CPort port("COM1");
  ASSERT_EQ(port.Open(), kav::OpenResult::Opened);
  const std::uint8_t data[3] = {0x1B, 0x40, 0x0A};
  std::uint32_t written = 0;
  EXPECT_EQ(port.Write(data, 3, &written, nullptr), 1);
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(CodeAndData(lines[0]), "WDI,00000003,1B 40 0A");
  EXPECT_EQ(CodeAndData(lines[1]), "WDO,00000003");
  EXPECT_EQ(lines[0].size(), 31u + 1 + 17);  // header, comma, "00000003,1B 40 0A"
  port.Close();
}

TEST_F(PortBaseTest, ReadTracesAskedAndReceivedWithTheTimeBeforeTheRead) {
  TraceOn(0x100);
  kavtest::SetTraceTestTime();
  kav::CPort port("COM1");
  ASSERT_EQ(port.Open(), kav::OpenResult::Opened);
  com->Send({0xAA, 0xBB}, 5);  // the read waits 5 ms for them
  std::uint8_t buf[4] = {};
  std::uint32_t got = 0;
  EXPECT_EQ(port.Read(buf, 4, &got), 0);  // the constant 1 ms runs out first ...
  port.SetTimeouts(1, 0, 10, 1, 2000);
  port.ApplyTimeouts();
  EXPECT_EQ(port.Read(buf, 4, &got), 0);  // ... this one gets the two bytes
  EXPECT_EQ(got, 2u);
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);  // a read that brings nothing writes no line
  EXPECT_EQ(CodeAndData(lines[0]), "RDI,00000004");
  EXPECT_EQ(CodeAndData(lines[1]), "RDO,00000002,AA BB");
  EXPECT_EQ(lines[0].substr(0, 18), "20030214080509.346");  // when the second read began
  EXPECT_EQ(lines[1].substr(0, 18), "20030214080509.351");  // when it ended
  port.Close();
}

TEST_F(PortBaseTest, ReadAllTracesEveryPieceWithTheCountStillWanted) {
  TraceOn();
  kav::CPort port("COM1");
  ASSERT_EQ(port.Open(), kav::OpenResult::Opened);
  const DWORD t = GetTickCount();
  com->SendAt(t + 10, {1, 2});
  com->SendAt(t + 20, {3});
  std::uint8_t buf[3] = {};
  std::uint32_t got = 0;
  EXPECT_EQ(port.ReadAll(buf, 3, &got), 1);
  std::vector<std::string> seen;
  for (const auto& l : LogLines()) seen.push_back(CodeAndData(l));
  EXPECT_EQ(seen, (std::vector<std::string>{"RDI,00000003", "RDO,00000002,01 02", "RDI,00000001", "RDO,00000001,03"}));
  port.Close();
}

TEST_F(PortBaseTest, TracingOffWritesNothingAndALostBufferLosesOnlyItsLine) {
  TraceOn(0x01);  // a level without the port bits
  kav::CPort port("COM1");
  ASSERT_EQ(port.Open(), kav::OpenResult::Opened);
  const std::uint8_t data[2] = {0x10, 0x04};
  std::uint32_t written = 0;
  const auto allocations = sim::CallsOf("GlobalAlloc");
  EXPECT_EQ(port.Write(data, 2, &written, nullptr), 1);
  EXPECT_EQ(sim::CallsOf("GlobalAlloc"), allocations);  // nothing formatted, nothing allocated
  EXPECT_TRUE(LogLines().empty());

  kav::Trace.LogLevel = 0x10;
  sim::FailCall("GlobalAlloc", 1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(port.Write(data, 2, &written, nullptr), 1);
  EXPECT_EQ(written, 2u);
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(CodeAndData(lines[0]), "WDO,00000002");
  port.Close();
}

}  // namespace
}  // namespace kavtest
