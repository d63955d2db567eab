// The exports as far as the entry list and the block take them: creation,
// deletion, lookups, the settings and the scanner buffer.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "commem/block_build.h"
#include "commem/block_layout.h"
#include "commem/block_view.h"
#include "commem/entry.h"
#include "fixture.h"
#include "interface/entry_list.h"

namespace {

using kavtest::ExampleScripts;
using kavtest::SimTest;
using namespace kav;

class ExportsTest : public SimTest {
 protected:
  ComMemEntry* Entry(const char* port) { return FindPortEntry(port); }
  // Every export but VQLCreateComMemory, with `port`, or `block` where an
  // export takes a block's name, that no block answers to: each is refused
  // and leaves the caller's counts and record as they were.
  static void ExpectEveryExportRefuses(const char* port, const char* block) {
    unsigned char rec[VQL_STATUS_RECORD_SIZE];
    std::memset(rec, 0xCC, sizeof rec);
    unsigned char n8 = 5, buf[8] = {};
    unsigned int n32 = 5;
    unsigned char* addr = reinterpret_cast<unsigned char*>(&n32);
    EXPECT_EQ(VQLGetStatus(port, 0, rec), VQL_ERR_FAILED);
    EXPECT_EQ(VQLGetRTSOffline(port, 0, rec), VQL_ERR_FAILED);
    EXPECT_EQ(VQLDirectIO(port, 1, buf, &n8, buf, 100, 0), VQL_ERR_FAILED);
    EXPECT_EQ(VQLDirectIOEx(port, 1, buf, &n32, buf, 100, 0, 0), VQL_ERR_FAILED);
    EXPECT_EQ(VQLResetPrinter(port), VQL_ERR_FAILED);
    EXPECT_EQ(VQLCancelError(port), VQL_ERR_FAILED);
    EXPECT_EQ(VQLGetScnMemAddr(port, &addr, &n32), 0);
    EXPECT_EQ(VQLSCNCreateComMem(port, 100), 0);
    VQLReqEnableASB(port);
    VQLSCNDeleteComMem(port);
    VQLSetPrnMonInterval(block, 5);
    VQLSetReadWaitTimeOut(block, 5);
    VQLDeleteComMemory(block);
    EXPECT_EQ(n8, 5);
    EXPECT_EQ(n32, 5u);
    EXPECT_EQ(rec[0], 0xCC);
  }
  BlockView View(const char* port) { return Entry(port)->View(); }
  ExampleScripts ex;
};

TEST_F(ExportsTest, SecondCreateUnderOneNameGivesMinus2AndLeavesTheFirstAlone) {
  ASSERT_EQ(ex.Create("VQSTMComMemCOM1", true, 1000), VQL_OK);
  View("COM1").SetState(ST_NOTICE);
  const auto live = sim::Counts();
  EXPECT_EQ(ex.Create("VQSTMComMemCOM1", true, 2000), VQL_CREATE_EXISTS);
  EXPECT_EQ(sim::Counts(), live);
  EXPECT_EQ(View("COM1").U16(ofs::MonitorInterval), 1000);
  EXPECT_TRUE(View("COM1").HasState(ST_NOTICE));
  VQLDeleteComMemory("VQSTMComMemCOM1");
}

// The tag is the caller's and is never read: neither a missing one nor one
// without a terminator (here the last bytes of its allocation) is an error,
// and nothing reads past it.
TEST_F(ExportsTest, TheTagIsNeverRead) {
  const std::vector<char> unterminated(3, 'T');
  const char* tags[] = {nullptr, "", unterminated.data()};
  for (const char* tag : tags) {
    ASSERT_EQ(VQLCreateComMemory("VQSTMComMemCOM1", tag, 1000, ex.rts.data(), ex.status.data(), ex.prelude.data(),
                                 ex.bitmap.data(), nullptr, ex.ext),
              VQL_OK);
    ASSERT_NE(Entry("COM1"), nullptr);
    VQLDeleteComMemory("VQSTMComMemCOM1");
  }
}

TEST_F(ExportsTest, EntriesKeepTheirNameAndGoToTheTail) {
  ASSERT_EQ(ex.Create("VQSTMComMemCOM1"), VQL_OK);
  ASSERT_EQ(ex.Create("VQSTMComMemCOM2"), VQL_OK);
  ASSERT_EQ(ex.Create("VQSTMComMemLPT1"), VQL_OK);
  ASSERT_NE(EntryList, nullptr);
  EXPECT_STREQ(EntryList->Name, "VQSTMComMemCOM1");
  EXPECT_STREQ(EntryList->Next->Name, "VQSTMComMemCOM2");
  EXPECT_STREQ(EntryList->Next->Next->Name, "VQSTMComMemLPT1");
  // Removing the middle, then the head, keeps the list linked.
  VQLDeleteComMemory("VQSTMComMemCOM2");
  EXPECT_STREQ(EntryList->Next->Name, "VQSTMComMemLPT1");
  VQLDeleteComMemory("VQSTMComMemCOM1");
  EXPECT_STREQ(EntryList->Name, "VQSTMComMemLPT1");
  EXPECT_EQ(EntryList->Next, nullptr);
  VQLDeleteComMemory("VQSTMComMemLPT1");
  EXPECT_EQ(EntryList, nullptr);
}

TEST_F(ExportsTest, CreateFailuresGiveTheirCodesAndLeaveNothing) {
  struct Case {
    const char* function;
    int result;
  };
  const Case cases[] = {{"CreateFileMappingA", VQL_CREATE_FAILED},
                        {"MapViewOfFile", VQL_CREATE_FAILED},
                        {"GlobalAlloc", VQL_CREATE_NO_MEMORY},
                        {"CreateSemaphoreA", VQL_CREATE_NO_MEMORY},
                        {"CreateMutexA", VQL_CREATE_NO_MEMORY}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    sim::FailCall(c.function, 1, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(ex.Create("VQSTMComMemCOM1"), c.result);
    EXPECT_EQ(FindEntry("VQSTMComMemCOM1"), nullptr);
    EXPECT_EQ(sim::Counts(), start_);
    sim::ClearFaults();
  }
}

TEST_F(ExportsTest, LookupsAreExactAndCaseSensitive) {
  ASSERT_EQ(ex.Create("VQSTMComMemCOM1"), VQL_OK);
  unsigned char rec[VQL_STATUS_RECORD_SIZE] = {};
  unsigned char* addr = nullptr;
  unsigned int count = 77;
  for (const char* port : {"com1", "COM", "COM1 ", "COM10", ""}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(VQLGetStatus(port, 0, rec), VQL_ERR_FAILED);
    EXPECT_EQ(VQLGetScnMemAddr(port, &addr, &count), 0);
  }
  EXPECT_EQ(count, 77u);
  EXPECT_EQ(addr, nullptr);
  EXPECT_NE(FindPortEntry("COM1"), nullptr);
  EXPECT_EQ(FindEntry("VQSTMComMemcom1"), nullptr);
  VQLDeleteComMemory("VQSTMComMemCOM1");
}

TEST_F(ExportsTest, EveryExportToleratesAPortWithoutBlock) {
  const std::string tooLong(117, 'C');  // more than the lookup buffer holds
  for (const char* port : {"COM9", tooLong.c_str(), static_cast<const char*>(nullptr)})
    ExpectEveryExportRefuses(port, port);
  EXPECT_EQ(sim::SleptMs(), 0u);  // deleting a name without entry does not sleep
}

// A name that is not terminated is read no further than the longest name
// there can be, and refused as a name too long: the caller's text may end at
// an unreadable page. Each buffer below holds one character more than the
// longest name and no terminator (the sanitizer catches a read past it).
TEST_F(ExportsTest, NamesWithoutTerminatorAreReadOnlyAsFarAsTheLimit) {
  const std::string longestPort(116, 'C');  // VQL_BLOCK_PREFIX + this: the longest block name
  const std::string longestBlock = VQL_BLOCK_PREFIX + longestPort;
  ASSERT_EQ(ex.Create(longestBlock.c_str()), VQL_OK);
  ASSERT_NE(FindPortEntry(longestPort.c_str()), nullptr);
  std::vector<char> port(longestPort.size() + 1, 'C');
  std::vector<char> block(longestBlock.begin(), longestBlock.end());
  block.push_back('C');
  EXPECT_EQ(ex.Create(block.data()), VQL_CREATE_FAILED);
  ExpectEveryExportRefuses(port.data(), block.data());
  EXPECT_NE(View(longestPort.c_str()).U16(ofs::MonitorInterval), 5);
  EXPECT_NE(View(longestPort.c_str()).U16(ofs::ReadWaitTimeout), 5);
  VQLDeleteComMemory(longestBlock.c_str());
  EXPECT_EQ(FindEntry(longestBlock.c_str()), nullptr);

  // The buffers beside a block: their names are no longer than a block's.
  const std::vector<char> unterminated(VQL_MAX_BLOCK_NAME + 1, 'C');
  for (const AuxKind kind : {AuxKind::Read, AuxKind::Write, AuxKind::Scanner}) {
    HANDLE h = nullptr;
    std::uint8_t* view = nullptr;
    EXPECT_FALSE(CreateAuxBuffer(unterminated.data(), 64, kind, h, view));
    EXPECT_EQ(h, nullptr);
  }
}

// A large transfer above the documented size is refused at once on Windows
// NT: no buffer is made (a count of 0xFFFFFFFF would otherwise make and clear
// a 4 GiB mapping first), nothing is asked of the monitor.
TEST_F(ExportsTest, DirectIoExAboveTheLargestTransferIsRefusedAtOnce) {
  UsePlatform(2);
  ASSERT_EQ(ex.Create("VQSTMComMemCOM1"), VQL_OK);
  struct Case {
    const char* name;
    unsigned send, receive;
  };
  const Case cases[] = {
      {"send of 4 GiB", 0xFFFFFFFFu, 0},
      {"send one byte too many", VQL_MAX_LARGE_TRANSFER + 1, 0},
      {"receive of 4 GiB", 0, 0xFFFFFFFFu},
      {"receive one byte too many", 2, VQL_MAX_LARGE_TRANSFER + 1},
  };
  unsigned char data[4] = {0x10, 0x04, 0x01, 0x00};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = sim::Counts();
    const DWORD slept = sim::SleptMs();
    unsigned count = c.receive;
    EXPECT_EQ(VQLDirectIOEx("COM1", c.send, data, &count, data, 1000, 0, 0), VQL_ERR_NO_BUFFER);
    EXPECT_EQ(count, c.receive);
    EXPECT_EQ(sim::Counts(), before);
    EXPECT_EQ(sim::SleptMs(), slept);
    EXPECT_EQ(View("COM1").RequestFlags(), 0);
  }
  UsePlatform(1);  // no monitor to answer the detach
  VQLDeleteComMemory("VQSTMComMemCOM1");
}

TEST_F(ExportsTest, SettingsKeepTheLow16Bits) {
  ASSERT_EQ(ex.Create("VQSTMComMemCOM1"), VQL_OK);
  VQLSetPrnMonInterval("VQSTMComMemCOM1", 70000);
  VQLSetReadWaitTimeOut("VQSTMComMemCOM1", 65536 + 300);
  EXPECT_EQ(View("COM1").U16(ofs::MonitorInterval), 4464);
  EXPECT_EQ(View("COM1").U16(ofs::ReadWaitTimeout), 300);
  VQLSetPrnMonInterval("COM1", 1);  // these two take the block's own name
  EXPECT_EQ(View("COM1").U16(ofs::MonitorInterval), 4464);
  VQLDeleteComMemory("VQSTMComMemCOM1");
}

TEST_F(ExportsTest, ReqEnableAsbClearsTheArmedFlag) {
  ASSERT_EQ(ex.Create("VQSTMComMemCOM1"), VQL_OK);
  Entry("COM1")->AsbArmed = 1;
  VQLReqEnableASB("COM1");
  EXPECT_EQ(Entry("COM1")->AsbArmed, 0);
  VQLDeleteComMemory("VQSTMComMemCOM1");
}

TEST_F(ExportsTest, ScannerBufferOnTheInProcessPath) {
  UsePlatform(1);
  ASSERT_EQ(ex.Create("VQSTMComMemCOM1"), VQL_OK);
  ASSERT_EQ(VQLSCNCreateComMem("COM1", 256), 1);
  EXPECT_EQ(View("COM1").U32(ofs::ScnBufferSize), 256u);
  HANDLE h = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "KAVComMemSCNBuffCOM1");
  ASSERT_NE(h, nullptr);
  CloseHandle(h);
  View("COM1").SetU32(ofs::ScnDataLength, 12);
  unsigned char* addr = nullptr;
  unsigned int count = 0;
  EXPECT_EQ(VQLGetScnMemAddr("COM1", &addr, &count), 1);
  EXPECT_EQ(addr, Entry("COM1")->ScnBuf.View());
  EXPECT_NE(addr, nullptr);
  EXPECT_EQ(count, 12u);
  // A length that another process wrote past the buffer is not handed on.
  View("COM1").SetU32(ofs::ScnDataLength, 100000);
  EXPECT_EQ(VQLGetScnMemAddr("COM1", &addr, &count), 1);
  EXPECT_EQ(count, 256u);
  View("COM1").SetU32(ofs::ScnDataLength, 12);
  VQLSCNDeleteComMem("COM1");
  EXPECT_EQ(VQLGetScnMemAddr("COM1", &addr, &count), 1);
  EXPECT_EQ(addr, nullptr);
  EXPECT_EQ(count, 12u);
  EXPECT_EQ(View("COM1").U32(ofs::ScnBufferSize), 256u);  // keeps its value
  VQLDeleteComMemory("VQSTMComMemCOM1");
}

TEST_F(ExportsTest, ScannerBufferOnWindowsNT) {
  ASSERT_EQ(ex.Create("VQSTMComMemCOM1"), VQL_OK);
  ASSERT_EQ(VQLSCNCreateComMem("COM1", 64), 1);
  unsigned char marker = 0;
  unsigned char* addr = &marker;
  unsigned int count = 9;
  EXPECT_EQ(VQLGetScnMemAddr("COM1", &addr, &count), 1);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(addr, &marker);  // untouched without ST_SCN_READY
  View("COM1").SetU32(ofs::ScnDataLength, 5);
  View("COM1").SetState(ST_SCN_READY);
  EXPECT_EQ(VQLGetScnMemAddr("COM1", &addr, &count), 1);
  EXPECT_EQ(addr, Entry("COM1")->ScnBuf.View());
  EXPECT_EQ(count, 5u);
  EXPECT_FALSE(View("COM1").HasState(ST_SCN_READY));
  VQLSCNDeleteComMem("COM1");
  VQLDeleteComMemory("VQSTMComMemCOM1");
}

TEST_F(ExportsTest, ScannerBufferFailuresAndReplacement) {
  ASSERT_EQ(ex.Create("VQSTMComMemCOM1"), VQL_OK);
  View("COM1").SetU32(ofs::ScnDataLength, 3);
  sim::FailCall("MapViewOfFile", 1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(VQLSCNCreateComMem("COM1", 64), 0);
  EXPECT_EQ(View("COM1").U32(ofs::ScnBufferSize), 0u);
  EXPECT_EQ(View("COM1").U32(ofs::ScnDataLength), 0u);
  EXPECT_EQ(Entry("COM1")->ScnBuf.View(), nullptr);
  EXPECT_EQ(VQLSCNCreateComMem("COM1", 0), 0);
  const auto before = sim::Counts();
  ASSERT_EQ(VQLSCNCreateComMem("COM1", 64), 1);
  ASSERT_EQ(VQLSCNCreateComMem("COM1", 32), 1);  // the second replaces the first
  EXPECT_EQ(sim::Counts().handles, before.handles + 1);
  EXPECT_EQ(sim::Counts().views, before.views + 1);
  // Forgetting VQLSCNDeleteComMem before deleting the block loses nothing.
  VQLDeleteComMemory("VQSTMComMemCOM1");
}

// The three scanner-buffer exports from two threads at once on one block:
// each buffer is made, found and let go whole, never twice and never lost.
TEST_F(ExportsTest, ScannerBufferExportsFromTwoThreadsLeaveNothingBehind) {
  sim::UseRealClock();
  for (const DWORD platform : {DWORD{1}, DWORD{2}}) {
    SCOPED_TRACE(platform);
    UsePlatform(platform);
    ASSERT_EQ(ex.Create("VQSTMComMemCOM1"), VQL_OK);
    const auto before = sim::Counts();
    std::atomic<int> bad{0};
    auto rounds = [&](unsigned size) {
      const DWORD start = GetTickCount();
      for (int k = 0; k < 2000 && GetTickCount() - start < 3000; ++k) {
        if (VQLSCNCreateComMem("COM1", size + static_cast<unsigned>(k % 7)) != 1) ++bad;
        unsigned char* address = nullptr;
        unsigned int count = 0;
        VQLGetScnMemAddr("COM1", &address, &count);
        if (count > size + 6) ++bad;
        VQLSCNDeleteComMem("COM1");
      }
    };
    std::thread a(rounds, 64u), b(rounds, 4096u);
    a.join();
    b.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(Entry("COM1")->ScnBuf.View(), nullptr);
    EXPECT_EQ(sim::Counts(), before) << sim::Describe(sim::Counts());
    UsePlatform(1);  // no monitor to answer the detach
    VQLDeleteComMemory("VQSTMComMemCOM1");
  }
}

TEST_F(ExportsTest, DeleteWaitsWhileAnotherPartyHoldsThePort) {
  ASSERT_EQ(ex.Create("VQSTMComMemCOM1"), VQL_OK);
  BlockView v = View("COM1");
  v.SetState(ST_BUSY);
  int sleeps = 0;
  sim::OnSleep([&](DWORD ms) {
    if (ms == 500 && ++sleeps == 3) v.ClearState(ST_BUSY);
    if (ms == 10) v.ClearRequest(REQ_DETACH);  // the monitor acknowledges
  });
  // Keep the memory readable after the delete unmaps it.
  HANDLE peer = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "VQSTMComMemCOM1");
  auto* pv = static_cast<std::uint8_t*>(MapViewOfFile(peer, FILE_MAP_ALL_ACCESS, 0, 0, 832));
  VQLDeleteComMemory("VQSTMComMemCOM1");
  EXPECT_EQ(sleeps, 3);
  EXPECT_TRUE(BlockView(pv, 832).HasState(ST_DELETING));
  EXPECT_EQ(FindEntry("VQSTMComMemCOM1"), nullptr);
  UnmapViewOfFile(pv);
  CloseHandle(peer);
}

TEST_F(ExportsTest, DeleteOnWindowsNTWaitsAtMostFiveSecondsForTheDetach) {
  ASSERT_EQ(ex.Create("VQSTMComMemCOM1"), VQL_OK);
  HANDLE peer = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "VQSTMComMemCOM1");
  auto* pv = static_cast<std::uint8_t*>(MapViewOfFile(peer, FILE_MAP_ALL_ACCESS, 0, 0, 832));
  const DWORD t0 = GetTickCount();
  VQLDeleteComMemory("VQSTMComMemCOM1");  // nobody answers
  const DWORD took = GetTickCount() - t0;
  EXPECT_GE(took, 5000u + 100u);
  EXPECT_LE(took, 5010u + 100u);
  EXPECT_TRUE(BlockView(pv, 832).HasRequest(REQ_DETACH));  // still up; the deletion went on
  UnmapViewOfFile(pv);
  CloseHandle(peer);

  // On the in-process path there is no detach and only the final pause.
  UsePlatform(1);
  ASSERT_EQ(ex.Create("VQSTMComMemCOM1"), VQL_OK);
  const DWORD t1 = GetTickCount();
  VQLDeleteComMemory("VQSTMComMemCOM1");
  EXPECT_EQ(GetTickCount() - t1, 100u);
}

TEST_F(ExportsTest, ResetOfABusyLptPortWaitsForTheReleaseAndReturns0) {
  UsePlatform(1);
  ASSERT_EQ(ex.Create("VQSTMComMemLPT1"), VQL_OK);
  BlockView v = View("LPT1");
  v.SetState(ST_BUSY);
  int sleeps = 0;
  sim::OnSleep([&](DWORD ms) {
    if (ms == 1 && ++sleeps == 25) v.ClearRequest(REQ_RELEASE_PORT);
  });
  EXPECT_EQ(VQLResetPrinter("LPT1"), VQL_OK);
  EXPECT_EQ(sleeps, 25);
  EXPECT_FALSE(v.HasRequest(REQ_RELEASE_PORT));
  sim::OnSleep(nullptr);
  v.ClearState(ST_BUSY);
  VQLDeleteComMemory("VQSTMComMemLPT1");
}

TEST_F(ExportsTest, NullRecordIsRefused) {
  ASSERT_EQ(ex.Create("VQSTMComMemCOM1"), VQL_OK);
  EXPECT_EQ(VQLGetStatus("COM1", 0, nullptr), VQL_ERR_FAILED);
  EXPECT_EQ(VQLGetRTSOffline("COM1", 0, nullptr), VQL_ERR_FAILED);
  VQLDeleteComMemory("VQSTMComMemCOM1");
}

TEST_F(ExportsTest, StatusRecordSizeCoversTheExtendedArea) {
  ASSERT_EQ(ex.Create("VQSTMComMemCOM1"), VQL_OK);
  EXPECT_EQ(Entry("COM1")->RecordSize, 611u);
  EXPECT_EQ(VQL_STATUS_RECORD_BYTES(100, 64), 611);
  ex.ext = 1000;
  ASSERT_EQ(ex.Create("VQSTMComMemCOM2"), VQL_OK);
  EXPECT_EQ(Entry("COM2")->RecordSize, 100u - 1 + 1000u);
  EXPECT_EQ(VQL_STATUS_RECORD_BYTES(100, 1000), 1099);
  VQLDeleteComMemory("VQSTMComMemCOM1");
  VQLDeleteComMemory("VQSTMComMemCOM2");
}

}  // namespace
