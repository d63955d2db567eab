// The script interpreter over a port whose far end the test writes.
#include <array>
#include <cstring>
#include <vector>

#include "commem/block_layout.h"
#include "commem/handoff.h"
#include "engine/port_session.h"
#include "engine/scanner.h"
#include "engine/script.h"
#include "fixture.h"
#include "interface/entry_list.h"
#include "script_port.h"

namespace {

using namespace kav;
using kavtest::ScriptedPort;
using kavtest::ScriptedPorts;
using kavtest::SimTest;
using Bytes = std::vector<std::uint8_t>;

// A driver whose on-line test reads the modem lines, as the serial one does.
class LinePort : public CPort {
 public:
  using CPort::CPort;
  int IsOnline() override {
    DWORD s = 0;
    GetCommModemStatus(Handle(), &s);
    return (s & (MS_DSR_ON | MS_RLSD_ON)) ? 1 : 0;
  }
};

// Builds a script from its steps: {command}, {entries...}, destination.
struct StepSpec {
  Bytes command;
  std::vector<std::array<std::uint8_t, 3>> entries;
  std::uint8_t destination;
};
Bytes MakeScript(std::uint8_t replyLength, const std::vector<StepSpec>& steps) {
  Bytes s{0, replyLength, static_cast<std::uint8_t>(steps.size())};
  for (const auto& st : steps) {
    s.push_back(static_cast<std::uint8_t>(st.command.size()));
    s.insert(s.end(), st.command.begin(), st.command.end());
    s.push_back(static_cast<std::uint8_t>(st.entries.size()));
    for (auto& e : st.entries) s.insert(s.end(), e.begin(), e.end());
    s.push_back(st.destination);
  }
  s[0] = static_cast<std::uint8_t>(s.size());
  return s;
}

class ScriptTest : public SimTest {
 protected:
  void TearDown() override {
    if (e_) {
      ClosePortDriver(*e_);
      VQLSCNDeleteComMem("SCRIPT1");
      VQLDeleteComMemory("VQSTMComMemSCRIPT1");
    }
    SimTest::TearDown();
  }
  void Make(const Bytes& rts, const Bytes& status, const Bytes& bitmap = {1}, std::uint16_t ext = 32,
            std::uint32_t scanner = 0) {
    UsePlatform(1);
    const Bytes empty{3, 0, 0};
    ASSERT_EQ(VQLCreateComMemory("VQSTMComMemSCRIPT1", "", 0, rts.data(), status.data(), empty.data(),
                                 bitmap.data(), empty.data(), ext),
              VQL_OK);
    e_ = FindPortEntry("SCRIPT1");
    if (scanner) {
      ASSERT_EQ(VQLSCNCreateComMem("SCRIPT1", scanner), 1);
    }
    // A device name, so that no file layer takes it for a path.
    port_ = ScriptedPorts::Get().Add("\\\\.\\SCRIPT1");
    kav::SessionOf(*e_).port = new LinePort("\\\\.\\SCRIPT1");
    ASSERT_EQ(kav::SessionOf(*e_).port->Open(), kav::OpenResult::Opened);
    kav::SessionOf(*e_).portOpen = 1;
    record_.assign(e_->RecordSize, 0);
  }
  BlockView V() const { return e_->View(); }
  Area Ext() const { return V().At(V().U16(ofs::ExtAreaOffset), V().U16(ofs::ExtAreaLength)); }
  Bytes Rec(std::size_t from, std::size_t n) const { return Bytes(record_.begin() + from, record_.begin() + from + n); }
  Bytes Scn(std::size_t n) const { return Bytes(e_->ScnBuf.View(), e_->ScnBuf.View() + n); }
  std::uint32_t ScnLength() const { return V().U32(ofs::ScnDataLength); }

  ComMemEntry* e_ = nullptr;
  std::shared_ptr<ScriptedPort> port_;
  Bytes record_;
};

const Bytes kStatus4 = MakeScript(4, {{{}, {{3, 0x93, 0x10}}, 4}});

TEST(Match, Types) {
  struct Case {
    std::uint8_t type, a, b, byte;
    int match;
  };
  const Case cases[] = {
      {0, 0x90, 0, 0x90, 1}, {0, 0x90, 0, 0x91, 0}, {1, 0x90, 0, 0x90, 0}, {1, 0x90, 0, 0x10, 1},
      {2, 0x0F, 0x1F, 0x10, 1}, {2, 0x0F, 0x1F, 0x1F, 1}, {2, 0x0F, 0x1F, 0x0F, 0}, {2, 0x0F, 0x1F, 0x20, 0},
      {3, 0x93, 0x12, 0x16, 1}, {3, 0x93, 0x12, 0x17, 0}, {4, 0x93, 0x12, 0x16, 1}, {5, 0xFF, 0x5F, 0x5F, 1},
      {6, 0xFF, 0x37, 0x36, 0}, {7, 0, 0, 0, 0},           {255, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const std::uint8_t entry[3] = {c.type, c.a, c.b};
    EXPECT_EQ(MatchReplyByte(c.byte, entry), c.match) << int(c.type) << " " << int(c.byte);
  }
  // OR mask 0F/1F: exactly 10..1F.
  const std::uint8_t orEntry[3] = {2, 0x0F, 0x1F};
  for (int b = 0; b < 256; ++b) EXPECT_EQ(MatchReplyByte(static_cast<std::uint8_t>(b), orEntry), b >= 0x10 && b <= 0x1F);
}

TEST_F(ScriptTest, StepDropsAFailedByteAndStartsOver) {
  Make(MakeScript(8, {{{0x10, 0x04, 0x01}, {{0, 0x37, 0}, {0, 0x22, 0}}, 2}}), kStatus4);
  port_->Send({0x37, 0x37, 0x22});
  const Script s = ScriptAt(V(), V().U16(ofs::RtsScriptOffset));
  Step step;
  ASSERT_TRUE(ParseStep(s, 3, step));
  std::uint8_t target[8] = {};
  std::uint32_t errors = 0;
  kav::SessionOf(*e_).port->SetReadAllTimeout(1);
  // 37 then 37 (fails entry 1, dropped) then 22 (fails entry 0): not complete.
  EXPECT_EQ(RunScriptStep(*kav::SessionOf(*e_).port, step, kav::Target{target, 8}, &errors), 0);
  EXPECT_EQ(port_->written, (Bytes{0x10, 0x04, 0x01}));
  port_->Send({0x37, 0x22});
  EXPECT_EQ(RunScriptStep(*kav::SessionOf(*e_).port, step, kav::Target{target, 8}, &errors), 1);
  EXPECT_EQ(target[2], 0x37);
  EXPECT_EQ(target[3], 0x22);
  EXPECT_EQ(step.next, s.size);
}

// A printer that keeps sending bytes that are no part of the reply (here a
// scanner block's first byte every second, as when nobody takes the data)
// holds the step about ReadAllTimeout, not for as long as it sends; a reply
// whose bytes each come within ReadAllTimeout, among such bytes, still
// completes.
TEST_F(ScriptTest, OtherBytesDoNotLengthenTheWaitForTheReply) {
  Make(MakeScript(8, {{{0x10, 0x04, 0x01}, {{3, 0x93, 0x12}, {3, 0x93, 0x12}}, 2}}), kStatus4);
  const Script s = ScriptAt(V(), V().U16(ofs::RtsScriptOffset));
  Step step;
  ASSERT_TRUE(ParseStep(s, 3, step));
  std::uint8_t target[8] = {};
  std::uint32_t errors = 0;
  kav::SessionOf(*e_).port->SetReadAllTimeout(3);
  for (DWORD k = 1; k <= 40; ++k) port_->Send({0x37}, 1000 * k);
  DWORD t0 = GetTickCount();
  EXPECT_EQ(RunScriptStep(*kav::SessionOf(*e_).port, step, kav::Target{target, 8}, &errors), 0);
  EXPECT_LT(GetTickCount() - t0, 5000u);
  EXPECT_GE(port_->input.size(), 35u) << "the rest is left for whoever reads next";

  port_->input.clear();
  const struct {
    std::uint8_t byte;
    DWORD at;
  } slow[] = {{0x37, 1000}, {0x12, 2000}, {0x37, 4500}, {0x12, 6500}, {0x12, 9000}};
  for (const auto& b : slow) port_->Send({b.byte}, b.at);
  t0 = GetTickCount();
  EXPECT_EQ(RunScriptStep(*kav::SessionOf(*e_).port, step, kav::Target{target, 8}, &errors), 1);
  EXPECT_GE(GetTickCount() - t0, 9000u);
  EXPECT_EQ(target[2], 0x12);
  EXPECT_EQ(target[3], 0x12);
}

TEST_F(ScriptTest, StepWithoutCommandStillPausesAndWithoutRepliesReadsNothing) {
  Make(MakeScript(8, {{{}, {}, 0}}), kStatus4);
  const Script s = ScriptAt(V(), V().U16(ofs::RtsScriptOffset));
  Step step;
  ASSERT_TRUE(ParseStep(s, 3, step));
  std::uint8_t target[8] = {};
  std::uint32_t errors = 0;
  const auto reads = port_->reads;
  const DWORD t0 = GetTickCount();
  EXPECT_EQ(RunScriptStep(*kav::SessionOf(*e_).port, step, kav::Target{target, 8}, &errors), 1);
  EXPECT_EQ(GetTickCount() - t0, 10u);
  EXPECT_TRUE(port_->written.empty());
  EXPECT_EQ(port_->reads, reads);
}

TEST_F(ScriptTest, RealTimeStatusConversion) {
  struct Case {
    const char* what;
    std::uint8_t replyLength, index, byte, before5;
    Bytes expect4to7;
  };
  const Case cases[] = {
      {"0x16 gives 35 01 40 00", 6, 4, 0x16, 0x00, {0x35, 0x01, 0x40, 0x00}},
      {"bits already in byte 5 stay", 6, 4, 0x16, 0x80, {0x35, 0x81, 0x40, 0x00}},
      {"0x6C gives 35 27", 6, 4, 0x6C, 0x00, {0x35, 0x27, 0x40, 0x00}},
      {"0x93 bits are not carried", 6, 4, 0x93, 0x00, {0x35, 0x00, 0x40, 0x00}},
      {"reply of 4 bytes: record untouched", 4, 3, 0x16, 0x55, {0xEE, 0x55, 0xEE, 0xEE}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Make(MakeScript(c.replyLength, {{{0x10, 0x04, 0x01}, {{0, c.byte, 0}}, c.index}}), kStatus4);
    std::fill(record_.begin(), record_.end(), 0xEE);
    record_[5] = c.before5;
    port_->Send({c.byte});
    EXPECT_EQ(RunRtsScript(*e_, record_.data()), 0);
    EXPECT_EQ(Rec(4, 4), c.expect4to7);
    TearDown();
    e_ = nullptr;
    SimTest::SetUp();
  }
}

TEST_F(ScriptTest, ReplyAlreadyInFiveFormIsCopiedWhole) {
  Make(MakeScript(10, {{{0x10, 0x04, 0x14},
                        {{0, 0x35, 0}, {3, 0, 0}, {3, 0, 0}, {3, 0, 0}, {3, 0, 0}, {3, 0, 0}},
                        4}}),
       kStatus4);
  port_->Send({0x35, 1, 2, 3, 4, 5});
  ASSERT_EQ(RunRtsScript(*e_, record_.data()), 0);
  EXPECT_EQ(Rec(0, 10), (Bytes{0, 0, 0, 0, 0x35, 1, 2, 3, 4, 5}));
}

TEST_F(ScriptTest, BitMapPairsRunInOrderAndOverrideTheConversion) {
  // Reply byte 4 = 0x08 (bit 3). Pairs: 43 12 (bit 3 of byte 4 -> bit 2 of
  // record byte 1), 08 00 (source bit 8: always clears bit 0 of byte 0),
  // 00 08 (destination bit 8: no change), 43 51 (overrides byte 5 bit 1).
  Make(MakeScript(6, {{{0x10, 0x04, 0x01}, {{0, 0x08, 0}}, 4}}), kStatus4,
       Bytes{9, 0x43, 0x12, 0x08, 0x00, 0x00, 0x08, 0x40, 0x51});
  record_[0] = 0xFF;
  port_->Send({0x08});
  ASSERT_EQ(RunRtsScript(*e_, record_.data()), 0);
  EXPECT_EQ(record_[1], 0x04);
  EXPECT_EQ(record_[0], 0xFE);
  // Conversion put 0x02 into byte 5; pair 40 51 copies bit 0 of the source (0) over bit 1.
  EXPECT_EQ(record_[5], 0x00);
}

TEST_F(ScriptTest, WriteFailuresAndMissingReplies) {
  struct Case {
    DWORD error;
    int result;
  };
  for (const Case c : {Case{CE_OOP, -3}, Case{CE_OOP | CE_PTO, -1}, Case{CE_PTO, -1}, Case{0, -1}}) {
    SCOPED_TRACE(c.error);
    Make(MakeScript(6, {{{0x10, 0x04, 0x01}, {{3, 0x93, 0x12}}, 4}}), kStatus4);
    kav::SessionOf(*e_).port->SetReadAllTimeout(1);
    std::fill(record_.begin(), record_.end(), 0xEE);
    if (c.error) {
      port_->failWrites = c.error;
      port_->failWriteCount = -1;
    }
    // With writes going through, the reply never comes.
    EXPECT_EQ(RunRtsScript(*e_, record_.data()), c.result);
    EXPECT_EQ(Rec(0, 16), Bytes(16, 0xEE));  // the record is not touched
    EXPECT_EQ(SendScript(*kav::SessionOf(*e_).port, ScriptAt(V(), V().U16(ofs::RtsScriptOffset))), c.error ? c.result : 0);
    TearDown();
    e_ = nullptr;
    SimTest::SetUp();
  }
}

TEST_F(ScriptTest, SendScriptSendsEveryCommandBackToBackAndReadsNothing) {
  const Bytes status = MakeScript(4, {{{0x1D, 0x61, 0x0F}, {{3, 0x93, 0x10}}, 4}, {{}, {}, 0}, {{0x1B, 0x40}, {}, 0}});
  Make(MakeScript(6, {}), status);
  port_->Send({1, 2, 3});
  const DWORD t0 = GetTickCount();
  EXPECT_EQ(SendScript(*kav::SessionOf(*e_).port, ScriptAt(V(), V().U16(ofs::StatusScriptOffset))), 0);
  EXPECT_EQ(port_->written, (Bytes{0x1D, 0x61, 0x0F, 0x1B, 0x40}));
  EXPECT_EQ(port_->writeSizes, (std::vector<std::size_t>{3, 2}));
  EXPECT_EQ(GetTickCount(), t0);
  EXPECT_EQ(port_->input.size(), 3u);
}

TEST_F(ScriptTest, ScriptRunningPastItsLengthIsNotRun) {
  // Step count 2, but only one step fits the script's own length.
  Bytes rts = MakeScript(6, {{{0x10, 0x04, 0x01}, {}, 4}});
  rts[2] = 2;
  Make(rts, kStatus4);
  EXPECT_EQ(RunRtsScript(*e_, record_.data()), -1);
  EXPECT_EQ(port_->written, (Bytes{0x10, 0x04, 0x01}));
  EXPECT_EQ(SendScript(*kav::SessionOf(*e_).port, ScriptAt(V(), V().U16(ofs::RtsScriptOffset))), -1);
}

TEST_F(ScriptTest, AutoStatusOffLineAndSilent) {
  Make(MakeScript(6, {}), kStatus4);
  port_->online = false;
  const auto logged = port_->timeoutLog.size();
  EXPECT_EQ(ReadAutoStatus(*e_, record_.data()), -1);
  EXPECT_EQ(port_->timeoutLog.size(), logged);  // time-outs untouched
  port_->online = true;
  const DWORD t0 = GetTickCount();
  EXPECT_EQ(ReadAutoStatus(*e_, record_.data()), 0);
  EXPECT_EQ(GetTickCount() - t0, 51u);
  EXPECT_EQ(record_, Bytes(record_.size(), 0));
  EXPECT_EQ(port_->timeoutLog.back().ReadTotalTimeoutConstant, 1u);
  EXPECT_EQ(port_->timeoutLog.back().ReadTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(port_->timeoutLog[port_->timeoutLog.size() - 2].ReadTotalTimeoutConstant, 50u);
  EXPECT_EQ(sim::Counts().allocations, start_.allocations + 1);  // the entry; the scratch is gone
}

TEST_F(ScriptTest, AutoStatusFourByteStatusAndANewAttempt) {
  const Bytes status =
      MakeScript(8, {{{0x1D, 0x61, 0x0F}, {{3, 0x93, 0x10}, {3, 0x90, 0}, {3, 0x90, 0}, {3, 0x90, 0}}, 4}});
  Make(MakeScript(6, {}), status);
  port_->Send({0x14, 0x00, 0x00, 0x00, 0x18, 0x01, 0x02, 0x03});
  EXPECT_EQ(ReadAutoStatus(*e_, record_.data()), 0);
  EXPECT_EQ(Rec(4, 4), (Bytes{0x18, 0x01, 0x02, 0x03}));  // the later status wins
  EXPECT_TRUE(port_->input.empty());
}

// A report whose bytes come further apart than the line's silence is read
// whole; one that the printer leaves unfinished for longer than a reply byte
// may take, or that a byte breaks, is dropped, and the record keeps the last
// whole one. The byte that broke it may begin the next report; what comes of
// a cut report later begins none, so the stream stays aligned.
TEST_F(ScriptTest, AutoStatusReportsAreTakenOnlyWhole) {
  const Bytes status =
      MakeScript(8, {{{0x1D, 0x61, 0x0F}, {{3, 0x93, 0x10}, {3, 0x90, 0}, {3, 0x90, 0}, {3, 0x90, 0}}, 4}});
  struct Arrival {
    std::uint8_t byte;
    DWORD at;  // ms after the call starts
  };
  const struct {
    const char* name;
    std::vector<Arrival> line;
    Bytes record;           // bytes 4..7 after the call (they held 10 00 00 00)
    std::uint32_t dropped;  // reports dropped
    DWORD took;             // how long the call read
  } cases[] = {
      {"whole at once", {{0x18, 0}, {0x20, 0}, {0x0C, 0}, {0x00, 0}}, {0x18, 0x20, 0x0C, 0x00}, 0, 51},
      {"bytes 100 ms apart", {{0x18, 0}, {0x20, 100}, {0x0C, 200}, {0x00, 300}}, {0x18, 0x20, 0x0C, 0x00}, 0, 351},
      {"a byte just within the reply's time", {{0x38, 0}, {0x00, 2990}, {0x00, 2990}, {0x00, 2990}},
       {0x38, 0x00, 0x00, 0x00}, 0, 3041},
      {"only the first byte", {{0x18, 0}}, {0x10, 0x00, 0x00, 0x00}, 1, 3009},
      {"three of four", {{0x18, 0}, {0x20, 0}, {0x0C, 0}}, {0x10, 0x00, 0x00, 0x00}, 1, 3009},
      {"the rest too late", {{0x18, 0}, {0x20, 4000}, {0x0C, 4000}, {0x00, 4000}}, {0x10, 0x00, 0x00, 0x00}, 1, 3009},
      {"broken by a byte of no report", {{0x18, 0}, {0x99, 0}}, {0x10, 0x00, 0x00, 0x00}, 1, 51},
      {"broken by the next report", {{0x18, 0}, {0x38, 100}, {0x00, 100}, {0x00, 100}, {0x00, 100}},
       {0x38, 0x00, 0x00, 0x00}, 1, 151},
      {"the rest of an earlier one first", {{0x20, 0}, {0x0C, 0}, {0x00, 0}, {0x18, 0}, {0x20, 0}, {0x0C, 0}, {0x00, 0}},
       {0x18, 0x20, 0x0C, 0x00}, 0, 51},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make(MakeScript(6, {}), status);
    const Bytes before{0x10, 0x00, 0x00, 0x00};
    std::copy(before.begin(), before.end(), record_.begin() + 4);
    for (const auto& a : c.line) port_->Send({a.byte}, a.at);
    AutoStatusEvents events;
    const DWORD t0 = GetTickCount();
    EXPECT_EQ(ReadAutoStatus(*e_, record_.data(), &events), 0);
    EXPECT_EQ(Rec(4, 4), c.record);
    EXPECT_EQ(events.ReportsDropped, c.dropped);
    // 51 ms of silence after the last byte between reports; a cut one waits
    // the driver's 3 s per reply byte, in reads of 51 ms.
    EXPECT_NEAR(static_cast<double>(GetTickCount() - t0), c.took, 51.0);
    // The rest of a cut report, when it comes, is no report.
    sim::AdvanceClock(5000);
    EXPECT_EQ(ReadAutoStatus(*e_, record_.data()), 0);
    EXPECT_EQ(Rec(4, 4), c.record);
    EXPECT_TRUE(port_->input.empty());
    TearDown();
    e_ = nullptr;
    SimTest::SetUp();
  }
}

TEST_F(ScriptTest, AutoStatusTextAfterASkip) {
  for (bool skipFirst : {true, false}) {
    SCOPED_TRACE(skipFirst);
    const std::array<std::uint8_t, 3> first = skipFirst ? std::array<std::uint8_t, 3>{5, 0xFF, 0x5F}
                                                        : std::array<std::uint8_t, 3>{0, 0x5F, 0};
    const Bytes status = MakeScript(8, {{{}, {first, {4, 0x00, 0x00}}, 40}});
    Make(MakeScript(6, {}), status, {1}, 32);
    record_[40] = 0xEE;
    port_->Send({0x5F, 0x41, 0x42, 0x00});
    EXPECT_EQ(ReadAutoStatus(*e_, record_.data()), 0);
    EXPECT_EQ(Rec(40, 3), (Bytes{0x41, 0x42, 0x00}));
    const Area ext = Ext();
    EXPECT_EQ(Bytes(ext.data, ext.data + ext.size), Bytes(32, 0));
    TearDown();
    e_ = nullptr;
    SimTest::SetUp();
  }
}

TEST_F(ScriptTest, AutoStatusSilenceInsideATextSkipsTheFinalDelivery) {
  const Bytes status = MakeScript(8, {{{}, {{0, 0x5F, 0}, {4, 0, 0}}, 17}});
  Make(MakeScript(6, {}), status, {1}, 32);
  port_->Send({0x5F, 0x41, 0x42});  // no terminator
  EXPECT_EQ(ReadAutoStatus(*e_, record_.data()), 0);
  EXPECT_EQ(record_[17], 0x5F);  // not moved to 528
  EXPECT_EQ(record_[528], 0);
  EXPECT_EQ(Ext().data[0], 0x41);  // the partial text stays
  EXPECT_EQ(Ext().data[1], 0x42);
}

TEST_F(ScriptTest, AutoStatusMovesWhatWasCollectedAt17To528) {
  const Bytes status = MakeScript(8, {{{}, {{0, 0x7A, 0}, {3, 0, 0}, {3, 0, 0}}, 17}});
  Make(MakeScript(6, {}), status);
  record_[99] = 0x11;
  port_->Send({0x7A, 0x01, 0x02});
  EXPECT_EQ(ReadAutoStatus(*e_, record_.data()), 0);
  EXPECT_EQ(Rec(528, 3), (Bytes{0x7A, 0x01, 0x02}));
  EXPECT_EQ(record_[610], 0x11);
  EXPECT_EQ(Rec(17, 83), Bytes(83, 0));
}

TEST_F(ScriptTest, AutoStatusReplaysAcceptedBytesToTheNextStep) {
  // Step 0 wants 20 21 22; step 1 wants 20 30. The bytes 20 30 fail step 0 at
  // its second entry; step 1 gets 20 replayed and completes with 30.
  const Bytes status = MakeScript(8, {{{}, {{0, 0x20, 0}, {0, 0x21, 0}, {0, 0x22, 0}}, 4},
                                      {{}, {{0, 0x20, 0}, {0, 0x30, 0}}, 10}});
  Make(MakeScript(6, {}), status);
  port_->Send({0x20, 0x30});
  AutoStatusEvents events;
  EXPECT_EQ(ReadAutoStatus(*e_, record_.data(), &events), 0);
  EXPECT_EQ(Rec(4, 2), (Bytes{0, 0}));  // step 0's partial reply not kept
  EXPECT_EQ(Rec(10, 2), (Bytes{0x20, 0x30}));
  EXPECT_EQ(events.ReportsDropped, 0u) << "another step took the bytes: no report was lost";
}

TEST_F(ScriptTest, AutoStatusReplayThatUsesUpAStepCompletesIt) {
  // Step 0 wants 20 21 22; step 1 only 20 21. The bytes 20 21 23: step 0 fails
  // at 23; the replay of 20 21 completes step 1 without 23, which then starts
  // a new attempt and is dropped.
  const Bytes status = MakeScript(8, {{{}, {{0, 0x20, 0}, {0, 0x21, 0}, {0, 0x22, 0}}, 4},
                                      {{}, {{0, 0x20, 0}, {0, 0x21, 0}}, 10}});
  Make(MakeScript(6, {}), status);
  port_->Send({0x20, 0x21, 0x23});
  EXPECT_EQ(ReadAutoStatus(*e_, record_.data()), 0);
  EXPECT_EQ(Rec(10, 2), (Bytes{0x20, 0x21}));
  EXPECT_TRUE(port_->input.empty());
}

TEST_F(ScriptTest, AutoStatusStepWithoutEntriesNeverLoops) {
  const Bytes status = MakeScript(8, {{{}, {}, 4}, {{}, {{0, 0x41, 0}}, 5}});
  Make(MakeScript(6, {}), status);
  port_->Send({0x41, 0x99});
  EXPECT_EQ(ReadAutoStatus(*e_, record_.data()), 0);
  EXPECT_EQ(record_[5], 0x41);
}

TEST_F(ScriptTest, AutoStatusHostileLayoutStaysInBounds) {
  // A text at destination 255 with a 1000-byte extended area, and a reply at
  // 250 + 6 entries: both run past what a 611-byte record would hold.
  const std::array<std::uint8_t, 3> low{3, 0xF0, 0x00};
  const Bytes status = MakeScript(8, {{{}, {{0, 0x5F, 0}, {4, 0, 0}}, 255}, {{}, {low, low, low, low, low, low}, 250}});
  Make(MakeScript(6, {}), status, {1}, 1000);
  ASSERT_EQ(record_.size(), 8u - 1 + 1000u);  // exactly what the caller was told to provide
  port_->Send({1, 2, 3, 4, 5, 6});
  Bytes text(999, 0x41);
  text.insert(text.begin(), 0x5F);
  text.push_back(0);
  port_->Send(text);
  // Another process widens the extended area past the view.
  V().SetU16(ofs::ExtAreaLength, 65535);
  EXPECT_EQ(ReadAutoStatus(*e_, record_.data()), 0);
  EXPECT_EQ(Rec(250, 5), (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(record_[255], 0x41);  // the text lands over the reply, cut at the record's end
  EXPECT_EQ(record_.back(), 0x41);
}

TEST_F(ScriptTest, AutoStatusHandsScannerDataOver) {
  const Bytes status = MakeScript(8, {{{}, {{6, 0xFF, 0x37}, {6, 0x00, 0x00}}, 4}});
  Make(MakeScript(6, {}), status, {1}, 32, 64);
  port_->onWrite = [&](const Bytes& b) {
    if (b == Bytes{kScnAck} && port_->written.size() == 1) port_->Send({0x37, 0x00});  // the second block
  };
  port_->Send({0x37, 0x00, 0x41, 0x42, 0x00});
  EXPECT_EQ(ReadAutoStatus(*e_, record_.data()), 0);
  EXPECT_EQ(Scn(5), (Bytes{0x37, 0xFF, 0x41, 0x42, 0x00}));
  EXPECT_EQ(port_->written, (Bytes{kScnAck, kScnAck}));
}

// ---- the scanner transfer ------------------------------------------------------

class ScannerTest : public ScriptTest {
 protected:
  void SetUp() override {
    ScriptTest::SetUp();
    Make(MakeScript(6, {}), kStatus4, {1}, 0, 64);
    // As the status reader leaves them: one byte waits at most 51 ms.
    kav::SessionOf(*e_).port->ApplySilenceTimeouts();
  }
  // Queues the printer's answer to each 0x06: the next of `blocks`.
  void AnswerAcks(std::vector<Bytes> blocks) {
    blocks_ = std::move(blocks);
    port_->onWrite = [this](const Bytes& b) {
      if (b == Bytes{kScnAck} && next_ < blocks_.size()) port_->Send(blocks_[next_++]);
    };
  }
  std::vector<Bytes> blocks_;
  std::size_t next_ = 0;
};

TEST_F(ScannerTest, NoBufferMeansNoTransfer) {
  VQLSCNDeleteComMem("SCRIPT1");
  EXPECT_EQ(ScnReceive(*e_, 0x37), ScanEnd::Finished);
  EXPECT_TRUE(port_->written.empty());
}

TEST_F(ScannerTest, CountedFirstBlockThenTheRest) {
  std::uint32_t lengthBeforeSecond = 0;
  port_->onWrite = [&](const Bytes& b) {
    if (b != Bytes{kScnAck}) return;
    switch (port_->written.size()) {
      case 1:
        lengthBeforeSecond = ScnLength();
        port_->Send({0x53, 0x10, 0x00, 0x00, 0x00});  // counted, no data
        break;
      case 2: port_->Send({0x37, 0x20, 0x01, 0x41, 0x00}); break;  // terminated; more follows
      case 3: port_->Send({0x41}); break;  // single byte: no byte 2, so the last
    }
  };
  port_->Send({0x00, 0x03, 0x00, 0xD1, 0xD2, 0xD3});
  EXPECT_EQ(ScnReceive(*e_, 0x53), ScanEnd::Finished);
  EXPECT_EQ(lengthBeforeSecond, 8u);
  EXPECT_EQ(ScnLength(), 8u + 5u + 5u + 1u);
  EXPECT_EQ(Scn(19), (Bytes{0x53, 0xFF, 0x00, 0x03, 0x00, 0xD1, 0xD2, 0xD3, 0x53, 0x10, 0x00, 0x00, 0x00, 0x37,
                            0x20, 0x01, 0x41, 0x00, 0x41}));
  EXPECT_EQ(port_->written, (Bytes{kScnAck, kScnAck, kScnAck, kScnEnd}));
}

TEST_F(ScannerTest, FirstBlockForms) {
  struct Case {
    std::uint8_t form;
    Bytes rest;
    Bytes stored;
  };
  const Case cases[] = {
      {0x37, {0x41, 0x42, 0x00}, {0x37, 0xFF, 0x41, 0x42, 0x00}},
      {0x41, {}, {0x41, 0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.form));
    port_->input.clear();
    port_->written.clear();
    port_->onWrite = nullptr;
    port_->Send(c.rest);
    // Nobody answers the 0x06 of the second block.
    const DWORD t0 = GetTickCount();
    EXPECT_EQ(ScnReceive(*e_, c.form), ScanEnd::TimedOut);
    EXPECT_GT(GetTickCount() - t0, 1000u);
    EXPECT_EQ(ScnLength(), c.stored.size());
    EXPECT_EQ(Scn(c.stored.size()), c.stored);
    EXPECT_EQ(port_->written, Bytes{kScnAck});
  }
}

TEST_F(ScannerTest, PrinterFallsSilentAfterTheSecondBlock) {
  AnswerAcks({{0x37, 0x01, 0x00}});
  port_->Send({0x00});  // the rest of a terminated first block: just its zero
  const DWORD t0 = GetTickCount();
  EXPECT_EQ(ScnReceive(*e_, 0x37), ScanEnd::TimedOut);
  EXPECT_EQ(port_->written, (Bytes{kScnAck, kScnAck}));
  EXPECT_EQ(ScnLength(), 3u + 3u);
  EXPECT_GT(GetTickCount() - t0, 500u);
}

TEST_F(ScannerTest, ContinuationBitDecidesTheEnd) {
  AnswerAcks({{0x41}, {0x53, 0x00, 0x01, 0x00, 0x00}, {0x53, 0x00, 0x00, 0x02, 0x00, 0x61, 0x62}});
  EXPECT_EQ(ScnReceive(*e_, 0x41), ScanEnd::Finished);
  EXPECT_EQ(ScnLength(), 2u + 1u + 5u + 7u);
  EXPECT_EQ(port_->written, (Bytes{kScnAck, kScnAck, kScnAck, kScnEnd}));
}

TEST_F(ScannerTest, LaterTerminatedBlockEndsOnlyWithAPieceEndingInZero) {
  AnswerAcks({{0x41}});
  port_->onWrite = [&](const Bytes& b) {
    if (b != Bytes{kScnAck}) return;
    if (port_->written.size() == 1) port_->Send({0x41});
    if (port_->written.size() == 2) {
      port_->Send({0x37, 0x00, 0x00, 0x41, 0x42, 0x00, 0x43});  // one piece, zero inside
      port_->Send({0x44, 0x00}, 200);                             // the next piece ends it
    }
  };
  EXPECT_EQ(ScnReceive(*e_, 0x41), ScanEnd::Finished);
  EXPECT_EQ(ScnLength(), 2u + 1u + 9u);
  EXPECT_EQ(port_->written.back(), kScnEnd);
}

TEST_F(ScannerTest, AFullBufferEndsTheTransfer) {
  VQLSCNCreateComMem("SCRIPT1", 10);
  Bytes rest(30, 0x41);
  rest.push_back(0);
  port_->Send(rest);
  EXPECT_EQ(ScnReceive(*e_, 0x37), ScanEnd::Finished);
  EXPECT_EQ(ScnLength(), 10u);
  EXPECT_EQ(port_->written, Bytes{kScnEnd});
  // Another process claims a larger buffer: the mapping's own size still holds.
  V().SetU32(ofs::ScnBufferSize, 5000);
  port_->written.clear();
  EXPECT_EQ(ScnReceive(*e_, 0x37), ScanEnd::Finished);
  EXPECT_EQ(ScnLength(), 10u);
}

}  // namespace
