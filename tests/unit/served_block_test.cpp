// The block a worker serves (monitor/served_block.h): the status reader's
// entry stands over a private copy and holds nothing of its own, and every
// way out of serving lets go of all that the block held.
#include <cstring>

#include "KavLoif.h"
#include "fixture.h"
#include "monitor/served_block.h"

namespace {

using kavtest::SimTest;

class ServedBlockTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    section_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSize, VQL_BLOCK_PREFIX "COM9");
    ASSERT_NE(section_, nullptr);
    peer_ = static_cast<std::uint8_t*>(MapViewOfFile(section_, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(peer_, nullptr);
    std::memset(peer_, 0x5A, kSize);
    start_ = sim::Counts();
  }
  void TearDown() override {
    UnmapViewOfFile(peer_);
    CloseHandle(section_);
    start_ = sim::Counts();
    SimTest::TearDown();
  }
  bool TakeUp(kav::mon::ServedBlock& b) {
    return b.Mapping().Open(VQL_BLOCK_PREFIX "COM9") &&
           b.TakeUp("COM9", kav::ObjectNamespace{}, ns_) == kav::mon::ServedBlock::Attach::Done;
  }
  static constexpr DWORD kSize = 900;
  kav::ObjectNamespaces ns_;
  HANDLE section_ = nullptr;
  std::uint8_t* peer_ = nullptr;
};

TEST_F(ServedBlockTest, TheStatusReaderOwnsNothingAndReadsItsOwnCopy) {
  kav::mon::ServedBlock b;
  ASSERT_TRUE(TakeUp(b));
  const kav::ComMemEntry& served = b.Entry();
  const kav::ComMemEntry& reader = b.Reader();
  EXPECT_TRUE(served.Lock);
  EXPECT_NE(reader.Block, served.Block);
  EXPECT_EQ(reader.ViewSize, served.ViewSize);
  EXPECT_EQ(reader.RecordSize, served.RecordSize);
  EXPECT_STREQ(reader.Name, VQL_BLOCK_PREFIX "COM9");
  // Nothing the served entry holds is held twice.
  EXPECT_FALSE(reader.Mapping);
  EXPECT_FALSE(reader.Lock);
  EXPECT_FALSE(reader.RequestMutex);
  EXPECT_FALSE(reader.RaisedEvent);
  EXPECT_FALSE(reader.ServedEvent);
  EXPECT_FALSE(reader.ScnBuf);
  // One driver for both: the reader uses the served entry's session, which owns it.
  EXPECT_EQ(reader.Holder, served.Holder);
  ASSERT_EQ(std::memcmp(reader.Block, peer_, kSize), 0);
  peer_[10] = 0x01;  // an application writes its block: the copy stays as it was
  EXPECT_EQ(reader.Block[10], 0x5A);
}

// Whichever way serving ends, nothing the served block made or mapped stays open.
TEST_F(ServedBlockTest, EveryWayOutLetsGoOfAll) {
  struct Case {
    const char* name;
    const char* failing;  // the simulated call made to fail, or null
    int detaches;         // Detach() calls before the end of the served block
  };
  const Case cases[] = {
      {"detached", nullptr, 1},
      {"ended while served", nullptr, 0},
      {"no lock", "CreateSemaphoreA", 0},
      {"detached twice", nullptr, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      kav::mon::ServedBlock b;
      if (c.failing) sim::FailCall(c.failing, 1, ERROR_NOT_ENOUGH_MEMORY);
      const bool taken = TakeUp(b);
      EXPECT_EQ(taken, c.failing == nullptr);
      EXPECT_EQ(b.Attached(), taken);
      for (int i = 0; i < c.detaches; ++i) {
        b.Detach();
        EXPECT_FALSE(b.Attached());
        EXPECT_EQ(sim::Counts(), start_) << sim::Describe(sim::Counts());
      }
    }
    EXPECT_EQ(sim::Counts(), start_) << sim::Describe(sim::Counts());
    sim::ClearFaults();
  }
}

}  // namespace
