// Where the objects beside a block live (commem/beside_block.h): both sides
// of a block must meet at each object, whichever namespace the monitor found
// the block in, and the library must look wherever a monitor may have made
// the companion record.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commem/beside_block.h"
#include "commem/block_build.h"
#include "commem/named_mapping.h"
#include "fixture.h"

namespace {

using kav::BesideObject;
using kav::ObjectNamespace;

class BesideBlockBuffersTest : public kavtest::SimTest {};

std::vector<std::string> Win32Names(const std::vector<kav::ObjectPlace>& places) {
  std::vector<std::string> out;
  for (const kav::ObjectPlace& p : places) out.push_back(kav::Win32Name(p));
  return out;
}

// The Win32 names each side tries, in order ("" where only an object path reaches).
TEST(BesideBlockTest, NamesEachObjectForEachSide) {
  const kav::BlockPlace app = kav::LibraryBlock("VQSTMComMemCOM1", "COM1");
  const kav::BlockPlace appGlobal = kav::LibraryBlock("Global\\VQSTMComMemCOM1", "COM1");
  const kav::BlockPlace monOwn = kav::MonitorBlock("COM1", ObjectNamespace{});
  const kav::BlockPlace monGlobal = kav::MonitorBlock("COM1", kav::GlobalNamespace());
  const kav::BlockPlace monSession = kav::MonitorBlock("COM1", kav::SessionNamespace(3));
  struct Case {
    const char* name;
    const kav::BlockPlace& block;
    BesideObject what;
    std::vector<std::string> places;
  };
  const Case cases[] = {
      {"library: Raised keeps the name", app, BesideObject::RaisedEvent, {"VQSTMComMemCOM1.Raised"}},
      {"library: Served keeps a prefix", appGlobal, BesideObject::ServedEvent, {"Global\\VQSTMComMemCOM1.Served"}},
      {"library: companion beside the block only", app, BesideObject::Companion, {"VQSTMComMemCOM1.Monitor"}},
      {"library: a prefixed name is looked up once",
       appGlobal,
       BesideObject::Companion,
       {"Global\\VQSTMComMemCOM1.Monitor"}},
      {"library: posting event beside the block only", app, BesideObject::PostingEvent,
       {"VQSTMComMemCOM1.Monitor.7"}},
      {"library: scanner buffer after the port", app, BesideObject::ScannerBuffer, {"KAVComMemSCNBuffCOM1"}},
      {"monitor: another session's events by path only", monSession, BesideObject::RaisedEvent, {""}},
      {"monitor: Served in the block's namespace", monGlobal, BesideObject::ServedEvent,
       {"Global\\VQSTMComMemCOM1.Served"}},
      {"monitor: companion in its own session", monOwn, BesideObject::Companion, {"VQSTMComMemCOM1.Monitor"}},
      {"monitor: companion in the global namespace",
       monGlobal,
       BesideObject::Companion,
       {"Global\\VQSTMComMemCOM1.Monitor"}},
      {"monitor: another session's posting event by path only", monSession, BesideObject::PostingEvent, {""}},
      {"monitor: read buffer in the block's namespace", monGlobal, BesideObject::ReadBuffer,
       {"Global\\KAVComMemReadBuffCOM1"}},
      {"monitor: another session's buffer by path only", monSession, BesideObject::WriteBuffer, {""}},
  };
  for (const Case& c : cases) EXPECT_EQ(Win32Names(kav::PlacesBeside(c.block, c.what, 7)), c.places) << c.name;
}

// Another session's objects are reached through their object paths.
TEST(BesideBlockTest, AnotherSessionsBufferIsInThatSession) {
  const kav::ObjectPlace p =
      kav::PlaceBeside(kav::MonitorBlock("LPT2", kav::SessionNamespace(3)), BesideObject::ScannerBuffer);
  EXPECT_EQ(kav::ObjectPath(p.ns, p.name), "\\Sessions\\3\\BaseNamedObjects\\KAVComMemSCNBuffLPT2");
}

// Wherever the monitor makes the record, a library of the block's session
// finds it under the same name there.
TEST(BesideBlockTest, TheLibraryLooksWhereTheMonitorMakes) {
  struct Case {
    const char* name;
    ObjectNamespace found;  // where the monitor found the block
  };
  const Case cases[] = {
      {"same session", ObjectNamespace{}},
      {"global", kav::GlobalNamespace()},
      {"another session", kav::SessionNamespace(2)},
  };
  const std::vector<kav::ObjectPlace> looked =
      kav::PlacesBeside(kav::LibraryBlock("VQSTMComMemCOM1"), BesideObject::Companion);
  ASSERT_EQ(looked.size(), 1u);
  for (const Case& c : cases) {
    const kav::ObjectPlace made = kav::PlaceBeside(kav::MonitorBlock("COM1", c.found), BesideObject::Companion);
    EXPECT_EQ(made.ns, c.found) << c.name;
    EXPECT_EQ(made.name, looked.front().name) << c.name;
  }
}

// The library makes its buffers where its side of the rule says, so that
// the monitor's side of the same rule finds them.
TEST_F(BesideBlockBuffersTest, TheLibrarysBuffersAreWhereTheRuleSays) {
  struct Case {
    const char* name;
    kav::AuxKind kind;
    BesideObject what;
  };
  const Case cases[] = {
      {"read", kav::AuxKind::Read, BesideObject::ReadBuffer},
      {"write", kav::AuxKind::Write, BesideObject::WriteBuffer},
      {"scanner", kav::AuxKind::Scanner, BesideObject::ScannerBuffer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE mapping = nullptr;
    std::uint8_t* view = nullptr;
    ASSERT_TRUE(kav::CreateAuxBuffer("COM4", 64, c.kind, mapping, view));
    const std::string name =
        kav::Win32Name(kav::PlaceBeside(kav::LibraryBlock("VQSTMComMemCOM4", "COM4"), c.what));
    EXPECT_TRUE(kav::NamedMapping(name)) << name;
    const kav::ObjectPlace monitor = kav::PlaceBeside(kav::MonitorBlock("COM4", ObjectNamespace{}), c.what);
    EXPECT_TRUE(kav::NamedMapping(kav::Win32Name(monitor))) << kav::Win32Name(monitor);
    UnmapViewOfFile(view);
    CloseHandle(mapping);
  }
}

}  // namespace
