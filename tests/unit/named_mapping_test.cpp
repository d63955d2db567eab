// Opening another process's named mapping whole (commem/named_mapping.h):
// the size comes from the view this process mapped, every failed step says
// which it was with its system error, and nothing stays open on any way out.
#include <cstring>
#include <utility>

#include "commem/named_mapping.h"
#include "fixture.h"

namespace {

using kavtest::SimTest;

// Runs kav::NamedMapping against a simulated 700-byte section named "Peer", which the fixture
// holds open for the length of each test. The handle and view counts are compared with start_, so
// a test can tell what the mapping object itself still holds.
class NamedMappingTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    section_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSize, "Peer");
    ASSERT_NE(section_, nullptr);
    // Taken after the section is created, so the fixture's own handle is part of the baseline.
    start_ = sim::Counts();
  }
  void TearDown() override {
    CloseHandle(section_);
    start_ = sim::Counts();
    SimTest::TearDown();
  }
  static constexpr DWORD kSize = 700;
  HANDLE section_ = nullptr;
};

TEST_F(NamedMappingTest, MapsTheWholeSectionAndSizesItFromTheView) {
  for (kav::MapAccess access : {kav::MapAccess::Read, kav::MapAccess::ReadWrite}) {
    const kav::NamedMapping m("Peer", access);
    ASSERT_TRUE(m);
    EXPECT_EQ(m.Size(), kSize);
    EXPECT_EQ(m.Failure(), kav::MapFailure::None);
  }
}

TEST_F(NamedMappingTest, SharesTheBytesOfTheSection) {
  kav::NamedMapping writer("Peer");
  const kav::NamedMapping reader("Peer", kav::MapAccess::Read);
  ASSERT_TRUE(writer && reader);
  // Bytes 697 to 699, the last of the section: both views must reach its very end.
  std::memcpy(writer.View() + kSize - 3, "abc", 3);
  EXPECT_EQ(std::memcmp(reader.View() + kSize - 3, "abc", 3), 0);
}

TEST_F(NamedMappingTest, EachFailedStepSaysWhichAndLeavesNothingOpen) {
  struct Case {
    const char* name;
    const char* failing;  // the simulated call made to fail, or null
    const char* mapping;
    kav::MapFailure failure;
    DWORD error;
  };
  // The first two cases share NoSuchName; only Error() tells a missing name from a refused open.
  const Case cases[] = {
      {"no such name", nullptr, "Nobody", kav::MapFailure::NoSuchName, ERROR_FILE_NOT_FOUND},
      {"open refused", "OpenFileMappingA", "Peer", kav::MapFailure::NoSuchName, ERROR_ACCESS_DENIED},
      {"no address space", "MapViewOfFile", "Peer", kav::MapFailure::CannotMap, ERROR_NOT_ENOUGH_MEMORY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.failing) sim::FailCall(c.failing, 1, c.error);
    const kav::NamedMapping m(c.mapping);
    EXPECT_FALSE(m);
    EXPECT_EQ(m.View(), nullptr);
    EXPECT_EQ(m.Size(), 0u);
    EXPECT_EQ(m.Failure(), c.failure);
    EXPECT_EQ(m.Error(), c.error);
    // Checked while m is still alive, so the failed opening must have cleaned up by itself, not
    // the destructor. When MapViewOfFile fails, that includes the handle already opened.
    EXPECT_EQ(sim::Counts(), start_);
    sim::ClearFaults();
  }
}

TEST_F(NamedMappingTest, OpeningAgainLetsGoOfTheFirstAndAFailureForgetsIt) {
  kav::NamedMapping m("Peer");
  ASSERT_TRUE(m);
  ASSERT_TRUE(m.Open("Peer"));
  // Two openings but one view more than the baseline: the second replaced the first.
  EXPECT_EQ(sim::Counts().views, start_.views + 1);
  EXPECT_FALSE(m.Open("Nobody"));
  EXPECT_EQ(sim::Counts(), start_);
  ASSERT_TRUE(m.Open("Peer"));
  // A success also clears the failure and error that "Nobody" left.
  EXPECT_EQ(m.Failure(), kav::MapFailure::None);
  EXPECT_EQ(m.Error(), 0u);
}

TEST_F(NamedMappingTest, TakeHandsTheHandleAndTheViewOver) {
  HANDLE h = nullptr;
  std::uint8_t* v = nullptr;
  std::uint32_t size = 0;
  {
    kav::NamedMapping m("Peer");
    // m is destroyed at the end of this block and must not release what it gave away.
    m.Take(h, v, size);
    EXPECT_FALSE(m);
  }
  ASSERT_TRUE(h && v);
  EXPECT_EQ(size, kSize);
  EXPECT_EQ(sim::Counts().views, start_.views + 1);  // still the caller's
  UnmapViewOfFile(v);
  CloseHandle(h);
}

// A mapping this process makes is mapped for the size it asks, also when the
// name is taken already (the section is then shared, never made anew), and a
// section of that name too small for the size does not map at all.
TEST_F(NamedMappingTest, CreateMapsTheSizeAskedForOrFailsAndSaysWhich) {
  struct Case {
    const char* name;
    const char* failing;  // the simulated call made to fail, or null
    const char* mapping;
    std::uint32_t size;
    kav::MapFailure failure;  // None: it maps
    DWORD error;
  };
  const Case cases[] = {
      {"a new name", nullptr, "Fresh", 300, kav::MapFailure::None, 0},
      {"a section that exists, larger", nullptr, "Peer", 300, kav::MapFailure::None, 0},
      {"a section that exists, exactly", nullptr, "Peer", kSize, kav::MapFailure::None, 0},
      {"a section that exists, smaller", nullptr, "Peer", kSize + 1, kav::MapFailure::CannotMap, 0},
      {"no section", "CreateFileMappingA", "Fresh", 300, kav::MapFailure::CannotCreate, ERROR_NOT_ENOUGH_MEMORY},
      {"no address space", "MapViewOfFile", "Fresh", 300, kav::MapFailure::CannotMap, ERROR_NOT_ENOUGH_MEMORY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.failing) sim::FailCall(c.failing, 1, c.error);
    {
      kav::NamedMapping m;
      const bool made = m.Create(c.mapping, c.size);
      EXPECT_EQ(made, c.failure == kav::MapFailure::None);
      EXPECT_EQ(m.Failure(), c.failure);
      if (made) {
        EXPECT_EQ(m.Size(), c.size);
        m.View()[c.size - 1] = 0x5A;
        const kav::NamedMapping peer(c.mapping, kav::MapAccess::Read);
        ASSERT_TRUE(peer);
        EXPECT_EQ(peer.View()[c.size - 1], 0x5A);
      } else {
        EXPECT_EQ(m.View(), nullptr);
        EXPECT_EQ(m.Size(), 0u);
        if (c.error) {
          EXPECT_EQ(m.Error(), c.error);
        }
        EXPECT_EQ(sim::Counts(), start_);
      }
    }
    EXPECT_EQ(sim::Counts(), start_);
    sim::ClearFaults();
  }
}


// A mapping this process made is owned with the size it asked for, and is
// released once, by whichever holder has it last.
TEST_F(NamedMappingTest, AnOwnedMappingIsReleasedOnceByItsLastHolder) {
  struct Case {
    const char* what;
    void (*step)(kav::NamedMapping& first, kav::NamedMapping& second);
    bool firstHolds, secondHolds;
  };
  const Case cases[] = {
      {"kept", [](kav::NamedMapping&, kav::NamedMapping&) {}, true, false},
      {"closed", [](kav::NamedMapping& a, kav::NamedMapping&) { a.Close(); }, false, false},
      {"moved", [](kav::NamedMapping& a, kav::NamedMapping& b) { b = std::move(a); }, false, true},
      {"moved onto one that holds", [](kav::NamedMapping& a, kav::NamedMapping& b) {
         b.Open("Peer");
         b = std::move(a);
       }, false, true},
      {"owned again", [](kav::NamedMapping& a, kav::NamedMapping&) {
         HANDLE h = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "Peer");
         a.Own(h, static_cast<std::uint8_t*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0)), 5);
       }, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      kav::NamedMapping first, second;
      HANDLE h = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "Peer");
      first.Own(h, static_cast<std::uint8_t*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0)), 10);
      EXPECT_EQ(first.Size(), 10u);  // what was asked for, not the view's pages
      c.step(first, second);
      EXPECT_EQ(static_cast<bool>(first), c.firstHolds);
      EXPECT_EQ(static_cast<bool>(second), c.secondHolds);
      const std::size_t held = (c.firstHolds ? 1 : 0) + (c.secondHolds ? 1 : 0);
      EXPECT_EQ(sim::Counts().views, start_.views + held);
      EXPECT_EQ(sim::Counts().handles, start_.handles + held);
    }
    EXPECT_EQ(sim::Counts().views, start_.views);
    EXPECT_EQ(sim::Counts().handles, start_.handles);
  }
}

}  // namespace
