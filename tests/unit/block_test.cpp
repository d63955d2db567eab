// Building communication blocks and their auxiliary buffers.
#include <cstring>
#include <string>

#include "commem/block_build.h"
#include "commem/block_layout.h"
#include "commem/block_view.h"
#include "fixture.h"

namespace {

using kavtest::ExampleScripts;
using kavtest::Script;
using kavtest::SimTest;
using namespace kav;

// The mapping is opened by name on its own, so the checks read what another process would find and
// not what the library holds. If the open or the mapping fails, v stays null, so a test asserts v
// before it reads through it.
struct Peer {  // another process's view of a named mapping
  HANDLE h = nullptr;
  std::uint8_t* v = nullptr;
  std::uint32_t size = 0;
  explicit Peer(const char* name, std::uint32_t n) : size(n) {
    h = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
    if (h) v = static_cast<std::uint8_t*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, n));
  }
  ~Peer() {
    if (v) UnmapViewOfFile(v);
    if (h) CloseHandle(h);
  }
  // The view's length is the size the test expects, not a size read from the mapping.
  BlockView View() const { return BlockView(v, size); }
};

// The layout is checked through the name alone: the offsets written in the header first, then the
// bytes that stand at those offsets, then the ranges that must be zero.
TEST_F(SimTest, ABlockWithEveryPartHasItsLayout) {
  ExampleScripts ex;
  ASSERT_EQ(ex.Create("VQSTMComMemCOM1"), VQL_OK);
  Peer p("VQSTMComMemCOM1", 832);
  ASSERT_NE(p.v, nullptr);
  BlockView v = p.View();
  // Exactly four characters are compared, because the block size follows them and no terminator
  // may be counted on.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p.v), 4), "0100");
  EXPECT_EQ(v.U16(ofs::BlockSize), 832);
  // The parts follow one another without gaps, from 568: the 8 byte reply area ends at 576, the 12
  // byte script at 588, the 100 byte status reply area at 688, the 40 byte status script at 728,
  // the prelude of 10 at 738, the bit map of 21 at 759 and the cancel script of 9 at 768. The 64
  // bytes of the extended area then give the total of 832.
  EXPECT_EQ(v.U16(ofs::RtsReplyOffset), 568);
  EXPECT_EQ(v.U16(ofs::RtsScriptOffset), 576);
  EXPECT_EQ(v.U16(ofs::StatusReplyOffset), 588);
  EXPECT_EQ(v.U16(ofs::StatusScriptOffset), 688);
  EXPECT_EQ(v.U16(ofs::PreludeScriptOffset), 728);
  EXPECT_EQ(v.U16(ofs::BitMapOffset), 738);
  EXPECT_EQ(v.U16(ofs::CancelScriptOffset), 759);
  EXPECT_EQ(v.U16(ofs::ExtAreaOffset), 768);
  EXPECT_EQ(v.U16(ofs::ExtAreaLength), 64);
  EXPECT_EQ(v.U16(ofs::MonitorInterval), 1000);
  EXPECT_EQ(v.U16(ofs::ReadWaitTimeout), 5000);
  // The scripts stand byte for byte; reply areas, mailbox, flags and the
  // extended area are zero.
  EXPECT_EQ(std::memcmp(p.v + 576, ex.rts.data(), 12), 0);
  EXPECT_EQ(std::memcmp(p.v + 688, ex.status.data(), 40), 0);
  EXPECT_EQ(std::memcmp(p.v + 728, ex.prelude.data(), 10), 0);
  EXPECT_EQ(std::memcmp(p.v + 738, ex.bitmap.data(), 21), 0);
  EXPECT_EQ(std::memcmp(p.v + 759, ex.cancel.data(), 9), 0);
  // The range is half open: from is checked and to is not, so neighbouring ranges can share a
  // boundary.
  auto zero = [&](std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t i = from; i < to; ++i)
      if (p.v[i] != 0) return false;
    return true;
  };
  // The ranges leave out the header fields that hold offsets, lengths and intervals, and the
  // two-byte fields at 548 and 558.
  EXPECT_TRUE(zero(6, 10));     // RequestFlags, StateFlags
  EXPECT_TRUE(zero(28, 548));   // result, mailbox, IoTimeout
  EXPECT_TRUE(zero(550, 558));  // large lengths
  EXPECT_TRUE(zero(560, 568));  // scanner sizes
  EXPECT_TRUE(zero(568, 576));
  EXPECT_TRUE(zero(588, 688));
  EXPECT_TRUE(zero(768, 832));
  VQLDeleteComMemory("VQSTMComMemCOM1");
}

// An offset of 0 stands for an absent cancel script. The 9 bytes it would have taken are not
// reserved: the bit map ends at 738 + 21 = 759, the extended area starts there, and the total
// falls from 832 to 823.
TEST_F(SimTest, WithoutCancelScriptTheExtendedAreaFollowsTheBitMap) {
  ExampleScripts ex;
  ASSERT_EQ(ex.Create("VQSTMComMemCOM2", false), VQL_OK);
  Peer p("VQSTMComMemCOM2", 823);
  ASSERT_NE(p.v, nullptr);
  EXPECT_EQ(p.View().U16(ofs::CancelScriptOffset), 0);
  EXPECT_EQ(p.View().U16(ofs::ExtAreaOffset), 759);
  EXPECT_EQ(p.View().U16(ofs::BlockSize), 823);
  VQLDeleteComMemory("VQSTMComMemCOM2");
}

// Every case goes through PlanBlock and through the public call, so the planner and the builder
// must agree on what is refused and on where the parts lie.
TEST_F(SimTest, LayoutCases) {
  struct Case {
    const char* what;
    // The fields ending in 0 are a script's first byte, its own length; those ending in 1 are its
    // second byte, the length of its reply area. Lengths from 0x80 up are refused except for the
    // status script, whose first byte is read unsigned, so 200 and 255 are accepted there.
    std::uint8_t rts0, rts1, st0, st1, pre0, bm0;
    // An int, so that -1 can mean no script while 0x90 remains a length to be refused.
    int cancel0;  // -1: none
    std::uint16_t ext;
    bool ok;
    // For a refused case both are 0 and are not looked at. The upper limit comes from the 16-bit
    // size field: 768 + (65535 - 768) is exactly 65535 and fits, one byte more would be 65536 and
    // wrap to 0.
    std::uint32_t ext_offset, total;
  };
  const Case cases[] = {
      {"no extended area", 12, 8, 40, 100, 10, 21, 9, 0, true, 768, 768},
      {"status script read unsigned", 3, 1, 200, 4, 3, 1, -1, 0, true, 568 + 1 + 3 + 4 + 200 + 3 + 1, 780},
      {"largest signed lengths", 127, 127, 255, 127, 127, 127, 127, 0, true, 568 + 127 * 6 + 255, 1585},
      {"rts total 128 would be negative", 128, 8, 40, 100, 10, 21, 9, 0, false, 0, 0},
      {"rts reply 0x80", 12, 0x80, 40, 100, 10, 21, 9, 0, false, 0, 0},
      {"rts reply 0", 12, 0, 40, 100, 10, 21, 9, 0, false, 0, 0},
      {"status reply under 4", 12, 8, 40, 3, 10, 21, 9, 0, false, 0, 0},
      {"status reply 0x80", 12, 8, 40, 0x80, 10, 21, 9, 0, false, 0, 0},
      {"status total 0", 12, 8, 0, 100, 10, 21, 9, 0, false, 0, 0},
      {"prelude 0x80", 12, 8, 40, 100, 0x80, 21, 9, 0, false, 0, 0},
      {"prelude 0", 12, 8, 40, 100, 0, 21, 9, 0, false, 0, 0},
      {"bit map 0xFF", 12, 8, 40, 100, 10, 0xFF, 9, 0, false, 0, 0},
      {"cancel 0x90", 12, 8, 40, 100, 10, 21, 0x90, 0, false, 0, 0},
      {"exactly 65535", 12, 8, 40, 100, 10, 21, 9, 65535 - 768, true, 768, 65535},
      {"one byte over 65535", 12, 8, 40, 100, 10, 21, 9, 65535 - 767, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto rts = Script(c.rts0, c.rts1, 1);
    // A script of length 0 is written out by hand, three bytes long, so that its first two bytes
    // can still be read.
    if (c.rts0 == 0) rts = {0, c.rts1, 0};
    auto st = Script(c.st0, c.st1, 2);
    if (c.st0 == 0) st = {0, c.st1, 0};
    auto pre = Script(c.pre0, 0, 3);
    if (c.pre0 == 0) pre = {0, 0, 0};
    auto bm = Script(c.bm0, 0, 4);
    // For -1 a script of three bytes is built only so that the vector holds something; a null
    // pointer is passed in its place below.
    auto can = Script(c.cancel0 < 0 ? 3 : static_cast<std::uint8_t>(c.cancel0), 0, 5);
    BlockScripts s{rts.data(), st.data(), pre.data(), bm.data(), c.cancel0 < 0 ? nullptr : can.data(), c.ext};
    BlockLayout l;
    // This has to be an assertion that stops the test, since the offsets in l are used further
    // down whenever the case is meant to succeed.
    ASSERT_EQ(PlanBlock(s, l), c.ok);
    const int r = VQLCreateComMemory("VQSTMComMemCASE", "", 0, rts.data(), st.data(), pre.data(), bm.data(),
                                     c.cancel0 < 0 ? nullptr : can.data(), c.ext);
    EXPECT_EQ(r, c.ok ? VQL_OK : VQL_CREATE_FAILED);
    // A refused case has made no block, so there is nothing to open or to delete.
    if (!c.ok) continue;
    EXPECT_EQ(l.ExtArea, c.ext_offset);
    EXPECT_EQ(l.Total, c.total);
    Peer p("VQSTMComMemCASE", c.total);
    ASSERT_NE(p.v, nullptr);
    EXPECT_EQ(p.View().U16(ofs::BlockSize), static_cast<std::uint16_t>(c.total));
    EXPECT_EQ(p.View().U16(ofs::ExtAreaOffset), c.ext_offset);
    // The first byte of the script is also its length, so the comparison covers the whole script
    // and shows that the block was built at the planned offset.
    EXPECT_EQ(std::memcmp(p.v + l.StatusScript, st.data(), st[0]), 0);
    // The next case uses the same name. A block left here would be met again by that case, and a
    // layout larger than the old mapping would be refused.
    VQLDeleteComMemory("VQSTMComMemCASE");
  }
}

// One required pointer is null in each of the first four calls. The cancel script is null
// throughout, even in the call that succeeds, so it is optional. For the name, null, empty and 128
// characters are refused, while 127 characters pass, there with a null second argument as well.
TEST_F(SimTest, NullScriptsAreRefused) {
  ExampleScripts ex;
  const auto* r = ex.rts.data();
  const auto* s = ex.status.data();
  const auto* p = ex.prelude.data();
  const auto* b = ex.bitmap.data();
  EXPECT_EQ(VQLCreateComMemory("X", "", 0, nullptr, s, p, b, nullptr, 0), VQL_CREATE_FAILED);
  EXPECT_EQ(VQLCreateComMemory("X", "", 0, r, nullptr, p, b, nullptr, 0), VQL_CREATE_FAILED);
  EXPECT_EQ(VQLCreateComMemory("X", "", 0, r, s, nullptr, b, nullptr, 0), VQL_CREATE_FAILED);
  EXPECT_EQ(VQLCreateComMemory("X", "", 0, r, s, p, nullptr, nullptr, 0), VQL_CREATE_FAILED);
  EXPECT_EQ(VQLCreateComMemory(nullptr, "", 0, r, s, p, b, nullptr, 0), VQL_CREATE_FAILED);
  EXPECT_EQ(VQLCreateComMemory("", "", 0, r, s, p, b, nullptr, 0), VQL_CREATE_FAILED);
  EXPECT_EQ(VQLCreateComMemory(std::string(128, 'N').c_str(), "", 0, r, s, p, b, nullptr, 0), VQL_CREATE_FAILED);
  ASSERT_EQ(VQLCreateComMemory(std::string(127, 'N').c_str(), nullptr, 0, r, s, p, b, nullptr, 0), VQL_OK);
  VQLDeleteComMemory(std::string(127, 'N').c_str());
}

TEST_F(SimTest, RebuildingABlockAnotherProcessMadeClearsIt) {
  // Another process made the block earlier and left state in it.
  HANDLE other = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 2000, "VQSTMComMemCOM3");
  // This view stays mapped during the build, so the test can look at the same memory before and
  // after it.
  auto* ov = static_cast<std::uint8_t*>(MapViewOfFile(other, FILE_MAP_ALL_ACCESS, 0, 0, 2000));
  std::memset(ov, 0xEE, 2000);
  ExampleScripts ex;
  ASSERT_EQ(ex.Create("VQSTMComMemCOM3"), VQL_OK);
  BlockView v(ov, 2000);
  EXPECT_EQ(v.U16(ofs::BlockSize), 832);
  // Flags left at the old filling would look like raised requests and states to whoever serves the
  // block.
  EXPECT_EQ(v.U16(ofs::RequestFlags), 0);
  EXPECT_EQ(v.U16(ofs::StateFlags), 0);
  // Offset 800 lies inside the extended area, which runs from 768 to 832.
  EXPECT_EQ(ov[800], 0);
  EXPECT_EQ(ov[832], 0xEE);  // beyond the new block: not ours to touch
  VQLDeleteComMemory("VQSTMComMemCOM3");
  UnmapViewOfFile(ov);
  CloseHandle(other);
}

TEST_F(SimTest, ABlockTooSmallForTheNewLayoutIsNotBuilt) {
  // Windows returns the existing mapping for a name already in use and ignores the size asked for,
  // so the 700 bytes cannot grow to the 832 that the layout needs.
  HANDLE other = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 700, "VQSTMComMemCOM4");
  ExampleScripts ex;
  EXPECT_EQ(ex.Create("VQSTMComMemCOM4"), VQL_CREATE_FAILED);
  CloseHandle(other);
}

TEST_F(SimTest, AuxiliaryBuffersAreNamedByKindAndZeroFilled) {
  const std::pair<AuxKind, const char*> kinds[] = {{AuxKind::Read, "KAVComMemReadBuffCOM1"},
                                                   {AuxKind::Write, "KAVComMemWriteBuffCOM1"},
                                                   {AuxKind::Scanner, "KAVComMemSCNBuffCOM1"}};
  for (auto [kind, name] : kinds) {
    SCOPED_TRACE(name);
    // Left over from an earlier user: made zero all the same.
    HANDLE old = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 300, name);
    auto* ov = static_cast<std::uint8_t*>(MapViewOfFile(old, FILE_MAP_ALL_ACCESS, 0, 0, 300));
    std::memset(ov, 0x5A, 300);
    HANDLE h = nullptr;
    std::uint8_t* v = nullptr;
    ASSERT_TRUE(CreateAuxBuffer("COM1", 300, kind, h, v));
    // The pointers are equal because the simulation gives one address for a name; on real Windows
    // two views of a mapping have different addresses.
    EXPECT_EQ(v, ov);  // the same memory under the same name
    for (int i = 0; i < 300; ++i) ASSERT_EQ(v[i], 0) << i;
    // Both views are unmapped, although the pointers are equal, because each mapping call needs
    // its own release.
    UnmapViewOfFile(v);
    CloseHandle(h);
    UnmapViewOfFile(ov);
    CloseHandle(old);
  }
}

TEST_F(SimTest, AuxiliaryBufferRefusesWhatItCannotName) {
  HANDLE h = reinterpret_cast<HANDLE>(1);
  std::uint8_t* v = reinterpret_cast<std::uint8_t*>(1);
  // The prefix KAVComMemWriteBuff has 18 characters, so 109 more make 127, the longest name
  // accepted, and 110 make 128.
  EXPECT_TRUE(CreateAuxBuffer(std::string(109, 'P').c_str(), 16, AuxKind::Write, h, v));  // 127 characters
  UnmapViewOfFile(v);
  CloseHandle(h);
  EXPECT_FALSE(CreateAuxBuffer(std::string(110, 'P').c_str(), 16, AuxKind::Write, h, v));
  // Until this call h and v still held the values released above. A refusal must set them to null,
  // or a caller that cleans up by them would release them twice.
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(v, nullptr);
  EXPECT_FALSE(CreateAuxBuffer(nullptr, 16, AuxKind::Read, h, v));
  EXPECT_FALSE(CreateAuxBuffer("COM1", 0, AuxKind::Read, h, v));
}

TEST_F(SimTest, FailedBuildsLeaveNothingBehind) {
  ExampleScripts ex;
  // Every fault point that creating a block passes, failed in turn.
  sim::ClearFaults();
  // The first build and delete come before the count, so that work done only on first use does not
  // shift the numbering of the fault points.
  ASSERT_EQ(ex.Create("VQSTMComMemCOM5"), VQL_OK);
  VQLDeleteComMemory("VQSTMComMemCOM5");
  sim::ClearFaults();
  ASSERT_EQ(ex.Create("VQSTMComMemCOM5"), VQL_OK);
  // The count is taken before the delete, so it covers the build alone.
  const std::uint64_t points = sim::FaultPointCalls();
  VQLDeleteComMemory("VQSTMComMemCOM5");
  // Without this check a build that passed no fault points would skip the loop and let the test
  // succeed.
  ASSERT_GT(points, 3u);
  for (std::uint64_t k = 1; k <= points; ++k) {
    SCOPED_TRACE(k);
    sim::ClearFaults();
    // Pass k fails the k-th call counted from the reset just above, so the loop moves the failure
    // through the build one call at a time.
    sim::FailAtGlobalCall(k, ERROR_NOT_ENOUGH_MEMORY);
    const int r = ex.Create("VQSTMComMemCOM5");
    // The fault is taken away before the cleanup and the checks, which make Windows calls of their
    // own.
    sim::ClearFaults();
    if (r == VQL_OK) {
      VQLDeleteComMemory("VQSTMComMemCOM5");  // the fault hit a call whose result is not used
    } else {
      EXPECT_TRUE(r == VQL_CREATE_FAILED || r == VQL_CREATE_NO_MEMORY) << r;
      EXPECT_EQ(sim::Counts(), start_) << sim::Describe(sim::Counts());
      // The name can be opened for as long as a handle or view keeps the mapping alive, so null
      // here shows that the failed build let go of it.
      EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "VQSTMComMemCOM5"), nullptr);
    }
  }
}

}  // namespace
