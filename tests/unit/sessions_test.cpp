// Sessions: the simulation's model of them (names, the privilege of a
// global mapping, object paths, security descriptors), the monitor's lookup
// order, and a monitor running as a session-0 service that serves
// applications in users' sessions.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commem/block_build.h"
#include "commem/block_layout.h"
#include "commem/object_namespace.h"
#include "interface/entry_list.h"
#include "monitor/monitor.h"
#include "port_fixture.h"
#include "sim/model_scripts.h"
#include "sim/printer_model.h"
#include "sim/sim_devices.h"
#include "sim/sim_sessions.h"

namespace kavtest {
namespace {

using Bytes = std::vector<std::uint8_t>;
using kav::ObjectNamespace;
using kav::mon::ST_SERVED;
using Kind = ObjectNamespace::Kind;

HANDLE NewMapping(const char* name, DWORD size = 4096) {
  return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name);
}

// ---- the simulation's model ----------------------------------------------------------------------

class SessionModelTest : public SimTest {};

TEST_F(SessionModelTest, NamesResolveInTheCallersSessionOrTheGlobalNamespace) {
  struct Case {
    const char* what;
    sim::Identity who;
    const char* name;
    const char* path;
  } cases[] = {
      {"unprefixed, session 1", sim::User(1), "X", "\\Sessions\\1\\BaseNamedObjects\\X"},
      {"unprefixed, session 2", sim::User(2), "X", "\\Sessions\\2\\BaseNamedObjects\\X"},
      {"Local, session 2", sim::User(2), "Local\\X", "\\Sessions\\2\\BaseNamedObjects\\X"},
      {"Global, session 2", sim::User(2), "Global\\X", "\\BaseNamedObjects\\X"},
      {"unprefixed, a service", sim::Service(), "X", "\\BaseNamedObjects\\X"},
      {"Local, a service", sim::Service(), "Local\\X", "\\BaseNamedObjects\\X"},
  };
  for (const auto& c : cases) {
    sim::ActAs as(c.who);
    EXPECT_EQ(sim::ObjectPathOf(c.name), c.path) << c.what;
  }
  // One name, three objects: each session has its own.
  HANDLE one = nullptr, two = nullptr, global = nullptr;
  {
    sim::ActAs as(sim::User(1));
    one = NewMapping("X");
  }
  {
    sim::ActAs as(sim::User(2));
    two = NewMapping("X");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS)) << "session 2 does not see session 1's X";
  }
  {
    sim::ActAs as(sim::Service());
    global = NewMapping("X");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  }
  ASSERT_TRUE(one && two && global);
  for (HANDLE h : {one, two, global}) CloseHandle(h);
}

TEST_F(SessionModelTest, ANewGlobalMappingFromAUsersSessionNeedsThePrivilege) {
  sim::Identity privileged = sim::User(1);
  privileged.createGlobal = true;
  struct Case {
    const char* what;
    sim::Identity who;
    const char* name;
    bool made;
  } cases[] = {
      {"a user, Global", sim::User(1), "Global\\G", false},
      {"a user, own session", sim::User(1), "G", true},
      {"a user with the privilege, Global", privileged, "Global\\G", true},
      {"a service, Global", sim::Service(), "Global\\G", true},
      {"a service, unprefixed (the same namespace)", sim::Service(), "G", true},
  };
  for (const auto& c : cases) {
    sim::ActAs as(c.who);
    HANDLE h = NewMapping(c.name);
    EXPECT_EQ(h != nullptr, c.made) << c.what;
    const DWORD error = GetLastError();
    if (h) CloseHandle(h);
    else EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED)) << c.what;
  }
  // Opening one that exists takes no privilege (only the access its DACL
  // gives: a service's default DACL would let no user in).
  HANDLE made = nullptr;
  {
    sim::ActAs as(sim::Service());
    kav::SecurityAttributes everybody("D:(A;;GA;;;IU)");
    made = CreateFileMappingA(INVALID_HANDLE_VALUE, everybody.Get(), PAGE_READWRITE, 0, 4096, "Global\\G");
    ASSERT_NE(made, nullptr);
  }
  sim::ActAs as(sim::User(1));
  HANDLE opened = NewMapping("Global\\G");
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  CloseHandle(opened);
  CloseHandle(made);
}

TEST_F(SessionModelTest, ObjectPathsReachEverySessionsObjects) {
  sim::LogOn(2);
  HANDLE section = nullptr, mutex = nullptr;
  {
    sim::ActAs as(sim::User(2));
    section = NewMapping("VQSTMComMemCOM1", 1000);
    mutex = CreateMutexA(nullptr, FALSE, "VQSTMComMemCOM1.Requests");
  }
  ASSERT_TRUE(section && mutex);
  sim::ActAs as(sim::Service());
  kav::ObjectNamespaces ns;
  EXPECT_EQ(ns.OwnSession(), 0u);
  kav::NamedMapping m;
  struct Case {
    const char* what;
    ObjectNamespace where;
    const char* name;
    bool opens;
    DWORD error;
  } cases[] = {
      {"session 2's block", kav::SessionNamespace(2), "VQSTMComMemCOM1", true, 0},
      {"not in session 1", kav::SessionNamespace(1), "VQSTMComMemCOM1", false, ERROR_FILE_NOT_FOUND},
      {"not in the global namespace", kav::GlobalNamespace(), "VQSTMComMemCOM1", false, ERROR_FILE_NOT_FOUND},
      {"a session that is not there", kav::SessionNamespace(7), "VQSTMComMemCOM1", false, ERROR_PATH_NOT_FOUND},
      {"a mutex is no section", kav::SessionNamespace(2), "VQSTMComMemCOM1.Requests", false, ERROR_INVALID_HANDLE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ns.OpenMapping(c.where, c.name, m), c.opens) << c.what;
    if (c.opens) {
      EXPECT_EQ(m.Size(), 1000u) << c.what;
    } else {
      EXPECT_EQ(m.Error(), c.error) << c.what;
    }
  }
  HANDLE requests = ns.OpenMutant(kav::SessionNamespace(2), "VQSTMComMemCOM1.Requests");
  ASSERT_NE(requests, nullptr);
  EXPECT_EQ(WaitForSingleObject(requests, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(requests));
  CloseHandle(requests);
  CloseHandle(section);
  CloseHandle(mutex);
}

TEST_F(SessionModelTest, AnEndedSessionsNamesAreGone) {
  sim::LogOn(3);
  HANDLE held = nullptr;
  {
    sim::ActAs as(sim::User(3));
    held = NewMapping("B");
  }
  sim::EndSession(3);
  sim::ActAs as(sim::Service());
  kav::ObjectNamespaces ns;
  std::vector<DWORD> ids;
  EXPECT_TRUE(ns.Sessions(ids));
  EXPECT_EQ(ids, (std::vector<DWORD>{0, 1}));
  kav::NamedMapping m;
  EXPECT_FALSE(ns.OpenMapping(kav::SessionNamespace(3), "B", m));
  EXPECT_EQ(m.Error(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  CloseHandle(held);  // the object lived on without its name until now
}

TEST_F(SessionModelTest, WithoutTheSessionListTheFirstSessionIdsAreProbed) {
  std::vector<DWORD> ids;
  {
    sim::FailAlways("WTSEnumerateSessionsA", ERROR_ACCESS_DENIED);
    kav::ObjectNamespaces failing;
    EXPECT_FALSE(failing.Sessions(ids));
    EXPECT_EQ(ids.size(), kav::kProbedSessions);
    sim::ClearFaults();
  }
  sim::UnregisterModule("wtsapi32.dll");
  kav::ObjectNamespaces missing;
  EXPECT_FALSE(missing.Sessions(ids));
  ASSERT_EQ(ids.size(), kav::kProbedSessions);
  EXPECT_EQ(ids.front(), 1u);
  EXPECT_EQ(ids.back(), kav::kProbedSessions);
}

// The security of a block the monitor makes in the global namespace: users
// read and write; SYSTEM and Administrators everything.
TEST_F(SessionModelTest, TheSharedBlocksSecurityGivesUsersReadAndWriteOnly) {
  sim::Identity admin = sim::User(1);
  admin.groups.push_back("BA");
  HANDLE made = nullptr;
  {
    sim::ActAs as(sim::Service());
    kav::SecurityAttributes security(kav::kSharedBlockSddl);
    ASSERT_NE(security.Get(), nullptr);
    made = CreateFileMappingA(INVALID_HANDLE_VALUE, security.Get(), PAGE_READWRITE, 0, 4096, "Global\\S");
    ASSERT_NE(made, nullptr);
  }
  struct Case {
    const char* what;
    sim::Identity who;
    DWORD access;
    bool opens;
  } cases[] = {
      {"a user reads", sim::User(1), FILE_MAP_READ, true},
      {"a user of another session reads and writes", sim::User(2), FILE_MAP_READ | FILE_MAP_WRITE, true},
      {"a user may not take every right", sim::User(1), FILE_MAP_ALL_ACCESS, false},
      {"nor change the security", sim::User(1), 0x00040000u /* WRITE_DAC */, false},
      {"an administrator may", admin, FILE_MAP_ALL_ACCESS, true},
      {"SYSTEM may", sim::Service(), FILE_MAP_ALL_ACCESS, true},
  };
  for (const auto& c : cases) {
    sim::ActAs as(c.who);
    HANDLE h = OpenFileMappingA(c.access, FALSE, "Global\\S");
    EXPECT_EQ(h != nullptr, c.opens) << c.what;
    const DWORD error = GetLastError();
    if (h) CloseHandle(h);
    else EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED)) << c.what;
  }
  {
    sim::ActAs as(sim::User(1));
    EXPECT_EQ(NewMapping("Global\\S"), nullptr) << "CreateFileMappingA asks for more than read and write";
  }
  CloseHandle(made);
}

TEST(LookupOrder, OwnNamespaceThenGlobalThenTheOtherSessions) {
  const auto S = kav::SessionNamespace;
  const ObjectNamespace own{}, global = kav::GlobalNamespace();
  struct Case {
    const char* what;
    DWORD own;
    std::vector<DWORD> sessions;
    std::vector<ObjectNamespace> order;
  } cases[] = {
      {"a service", 0, {0, 1, 2}, {global, S(1), S(2)}},
      {"a service, the list unsorted and repeated", 0, {3, 1, 3, 0}, {global, S(1), S(3)}},
      {"a service, nobody logged on", 0, {0}, {global}},
      {"a user's program in session 2", 2, {0, 1, 2}, {own, global, S(1)}},
  };
  for (const auto& c : cases) EXPECT_EQ(kav::LookupOrder(c.own, c.sessions), c.order) << c.what;
  EXPECT_EQ(kav::ObjectPath(S(4), "B"), "\\Sessions\\4\\BaseNamedObjects\\B");
  EXPECT_EQ(kav::ObjectPath(global, "B"), "\\BaseNamedObjects\\B");
  EXPECT_EQ(kav::CreationName(global, "B"), "Global\\B");
  EXPECT_EQ(kav::CreationName(own, "B"), "B");
  EXPECT_EQ(kav::CreationName(S(4), "B"), "");
}

// ---- the monitor as a session-0 service ----------------------------------------------------------

// Real clock: the monitor runs on threads of its own, as a service (the
// process identity); the test plays applications in users' sessions.
class ServiceTest : public PortTest {
 protected:
  void SetUp() override {
    PortTest::SetUp();
    sim::UseRealClock();
    UsePlatform(2);
    sim::SetProcessIdentity(sim::Service());
    sim::LogOn(2);
  }
  void TearDown() override {
    monitor_.reset();
    PortTest::TearDown();
  }
  struct App {
    std::string port;
    DWORD session;
    std::shared_ptr<sim::PrinterModel> printer;
  };
  App AddApp(const std::string& port, DWORD session) {
    App a{port, session, std::make_shared<sim::PrinterModel>()};
    sim::AddSerialPort(port)->Attach(a.printer);
    sim::ActAs as(sim::User(session));
    EXPECT_EQ(ModelProfile{}.Create(port), VQL_OK);
    return a;
  }
  // `noticeFallbackMs` nonzero: the monitor is told of session changes, as the service is.
  void Start(std::vector<std::string> ports, const kav::mon::BlockRecipe* recipe = nullptr,
             kav::mon::Timing timing = Fast(), DWORD noticeFallbackMs = 0) {
    monitor_ = std::make_unique<kav::mon::Monitor>(std::move(ports), timing, [this](const std::string& line) {
      std::lock_guard<std::mutex> g(logMutex_);
      log_ += line + "\n";
    });
    if (recipe) monitor_->CreateBlocksFrom(*recipe);
    if (noticeFallbackMs) monitor_->TrustSessionNotices(noticeFallbackMs);
    monitor_->Start();
  }
  static kav::mon::Timing Fast() {
    kav::mon::Timing t;
    t.AttachPoll = 10;
    t.DetachGrace = 100;
    t.NamespaceLook = 100;
    t.ResetSettle = 500;
    return t;
  }
  std::string Log() {
    std::lock_guard<std::mutex> g(logMutex_);
    return log_;
  }
  static bool Eventually(const std::function<bool()>& done, int ms = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  }
  // The state word of `port`'s block as a program of `session` sees it.
  static std::uint16_t State(const std::string& port, DWORD session) {
    sim::ActAs as(sim::User(session));
    kav::NamedMapping m(VQL_BLOCK_PREFIX + port, kav::MapAccess::Read);
    return m ? kav::BlockView(m.View(), m.Size()).StateFlags() : 0;
  }
  static bool Served(const std::string& port, DWORD session) { return (State(port, session) & ST_SERVED) != 0; }

  std::unique_ptr<kav::mon::Monitor> monitor_;

 private:
  std::mutex logMutex_;
  std::string log_;
};

// A second "process" of `session` makes a block of its own for `port`.
kav::MappedBlock OtherProcessBlock(const std::string& port, DWORD session) {
  sim::ActAs as(sim::User(session));
  const ModelProfile p;
  kav::BlockScripts s{p.rts.data(), p.status.data(), p.prelude.data(), p.bitmap.data(), p.cancel.data(), p.ext};
  kav::BlockLayout layout;
  kav::MappedBlock b;
  EXPECT_TRUE(kav::PlanBlock(s, layout));
  EXPECT_TRUE(kav::BuildBlock((VQL_BLOCK_PREFIX + port).c_str(), 1000, s, layout, nullptr, b));
  return b;
}
void Release(kav::MappedBlock& b) {
  UnmapViewOfFile(b.View);
  CloseHandle(b.Mapping);
}

TEST_F(ServiceTest, ServesApplicationsInTwoSessions) {
  const Bytes big(300, 0x6B);
  App apps[] = {AddApp("COM1", 1), AddApp("COM2", 2)};
  for (auto& a : apps) a.printer->AddReply({0xE0, 0x03}, big);
  Start({"COM1", "COM2"});
  for (auto& a : apps) {
    ASSERT_TRUE(Eventually([&] { return Served(a.port, a.session); })) << Log();
    EXPECT_NE(Log().find("in session " + std::to_string(a.session)), std::string::npos) << Log();
  }
  for (auto& a : apps) {
    SCOPED_TRACE(a.port);
    sim::ActAs as(sim::User(a.session));
    const char* port = a.port.c_str();
    Bytes rec(kav::FindPortEntry(port)->RecordSize, 0);
    ASSERT_EQ(VQLGetStatus(port, 0, rec.data()), VQL_OK) << Log();
    EXPECT_EQ(Bytes(rec.begin() + 4, rec.begin() + 8), (Bytes{0x10, 0x00, 0x00, 0x00}));

    // Direct I/O, small and large: the large buffers are the application's,
    // in its session, and the monitor opens them there.
    const std::uint8_t ask[] = {0xE0, 0x03};
    Bytes got(400, 0);
    unsigned int n = 300;
    ASSERT_EQ(VQLDirectIOEx(port, 2, ask, &n, got.data(), 2000, 0, 1), VQL_OK) << Log();
    ASSERT_EQ(n, 300u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 300), big);
    Bytes out(400, 0x31);
    n = 0;
    ASSERT_EQ(VQLDirectIOEx(port, 400, out.data(), &n, nullptr, 1000, 0, 1), VQL_OK) << Log();

    // Scanner data into the application's scanner buffer.
    ASSERT_EQ(VQLSCNCreateComMem(port, 256), 1);
    {
      auto lock = sim::DeviceLock();
      a.printer->StartScan({sim::PrinterModel::TerminatedBlock(0x01, false, {0x41, 0x42})});
    }
    unsigned char* address = nullptr;
    unsigned int count = 0;
    ASSERT_TRUE(Eventually([&] { return (State(a.port, a.session) & kav::ST_SCN_READY) != 0; })) << Log();
    EXPECT_EQ(VQLGetScnMemAddr(port, &address, &count), 1);
    ASSERT_NE(address, nullptr);
    const Bytes scanned(address, address + count), data = {0x41, 0x42};
    EXPECT_NE(std::search(scanned.begin(), scanned.end(), data.begin(), data.end()), scanned.end());
    VQLSCNDeleteComMem(port);

    EXPECT_EQ(VQLResetPrinter(port), VQL_OK) << Log();
  }
  for (auto& a : apps) {
    sim::ActAs as(sim::User(a.session));
    VQLDeleteComMemory((VQL_BLOCK_PREFIX + a.port).c_str());
  }
}

// The median time of `request` on COM1 from an application of session 1.
double MedianRequestMs(const std::function<int()>& request) {
  sim::ActAs as(sim::User(1));
  std::vector<double> ms;
  for (int i = 0; i < 15; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(request(), VQL_OK);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// A request through the service is as quick as through a monitor in the
// application's session: the service meets the application's wake-up
// events in the application's session instead of waiting out its poll.
TEST_F(ServiceTest, RequestsThroughTheServiceAreAsQuickAsThroughAConsoleMonitor) {
  struct Request {
    const char* name;
    std::function<int()> call;
  };
  const Request requests[] = {
      {"cancel error", [] { return VQLCancelError("COM1"); }},
      {"direct I/O",
       [] {
         const unsigned char ask[] = {0x10, 0x04, 0x01};
         unsigned char got[8] = {};
         unsigned char n = 1;
         return VQLDirectIO("COM1", 3, ask, &n, got, 1000, 0);
       }},
  };
  AddApp("COM1", 1);
  struct Deployment {
    const char* name;
    sim::Identity monitor;
  };
  const Deployment deployments[] = {{"console", sim::User(1)}, {"service", sim::Service()}};
  double medians[2][2] = {};
  for (int d = 0; d < 2; ++d) {
    sim::SetProcessIdentity(deployments[d].monitor);
    Start({"COM1"});
    ASSERT_TRUE(Eventually([&] { return Served("COM1", 1); })) << Log();
    for (int r = 0; r < 2; ++r) medians[d][r] = MedianRequestMs(requests[r].call);
    monitor_.reset();
    ASSERT_TRUE(Eventually([&] { return !Served("COM1", 1); })) << Log();
  }
  for (int r = 0; r < 2; ++r) {
    SCOPED_TRACE(requests[r].name);
    EXPECT_NEAR(medians[1][r], medians[0][r], 2.0) << "console " << medians[0][r] << " ms, service "
                                                   << medians[1][r] << " ms\n" << Log();
  }
  sim::ActAs as(sim::User(1));
  VQLDeleteComMemory("VQSTMComMemCOM1");
}

// Two sessions make a block for one port: the first found is served (the
// lower session), the other shows no ST_SERVED and the monitor says so; when
// the first goes, the other is taken up.
TEST_F(ServiceTest, TwoSessionsRaceForOnePort) {
  App first = AddApp("COM1", 1);
  kav::MappedBlock second = OtherProcessBlock("COM1", 2);
  Start({"COM1"});
  ASSERT_TRUE(Eventually([&] { return Served("COM1", 1); })) << Log();
  EXPECT_TRUE(Eventually([&] { return Log().find("in session 2 is not served") != std::string::npos; })) << Log();
  EXPECT_FALSE(Served("COM1", 2));
  {
    sim::ActAs as(sim::User(1));
    VQLDeleteComMemory("VQSTMComMemCOM1");
  }
  EXPECT_TRUE(Eventually([&] { return Served("COM1", 2); })) << Log();
  monitor_.reset();
  Release(second);
}

// A served port looks at the other sessions (each look lists them) only
// every NamespaceLook, not at every pass: each look opens the block's name
// in every namespace. A block that appears in another session is still
// named within one look.
TEST_F(ServiceTest, AServedPortLooksAtTheOtherSessionsOnlyEveryNamespaceLook) {
  AddApp("COM1", 1);
  kav::mon::Timing timing = Fast();
  timing.NamespaceLook = 800;
  Start({"COM1"}, nullptr, timing);
  ASSERT_TRUE(Eventually([&] { return Served("COM1", 1); })) << Log();
  const std::uint64_t before = sim::CallsOf("WTSEnumerateSessionsA");
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  // At most three looks in 2.5 looks' time, each listing the sessions at
  // most twice (a pass every DetachGrace would list them 40 times).
  EXPECT_LE(sim::CallsOf("WTSEnumerateSessionsA") - before, 3u * 2);
  kav::MappedBlock second = OtherProcessBlock("COM1", 2);
  EXPECT_TRUE(Eventually([&] { return Log().find("in session 2 is not served") != std::string::npos; }, 2000)) << Log();
  {
    sim::ActAs as(sim::User(1));
    VQLDeleteComMemory("VQSTMComMemCOM1");
  }
  monitor_.reset();
  Release(second);
}

// The user logs off without deleting the block (the process ended, its
// block lives on in the monitor's handle): the monitor lets it go and finds
// the block that the next user's application makes.
TEST_F(ServiceTest, ASessionThatEndsLetsItsBlockGoAndTheNextSessionsIsFound) {
  AddApp("COM1", 1);  // the printer behind COM1
  {
    sim::ActAs as(sim::User(1));
    VQLDeleteComMemory("VQSTMComMemCOM1");
  }
  kav::MappedBlock gone = OtherProcessBlock("COM1", 2);
  Start({"COM1"});
  ASSERT_TRUE(Eventually([&] { return Served("COM1", 2); })) << Log();
  Release(gone);  // the application's process ends with its session
  sim::EndSession(2);
  EXPECT_TRUE(Eventually([&] { return Log().find("the block's session ended") != std::string::npos; })) << Log();
  sim::LogOn(3);
  kav::MappedBlock next = OtherProcessBlock("COM1", 3);
  EXPECT_TRUE(Eventually([&] { return Served("COM1", 3); })) << Log();
  monitor_.reset();
  Release(next);
}

// The session ends and the next logon gets the same id at once, so the id
// is still listed at every look: the new user's block is served within a
// look or two all the same, since the block under the name is a new one.
TEST_F(ServiceTest, AReusedSessionIdIsTakenUpWithinALook) {
  AddApp("COM1", 1);  // the printer behind COM1
  {
    sim::ActAs as(sim::User(1));
    VQLDeleteComMemory("VQSTMComMemCOM1");
  }
  kav::MappedBlock gone = OtherProcessBlock("COM1", 2);
  Start({"COM1"});
  ASSERT_TRUE(Eventually([&] { return Served("COM1", 2); })) << Log();
  Release(gone);
  sim::EndSession(2);
  sim::LogOn(2);
  kav::MappedBlock next = OtherProcessBlock("COM1", 2);
  EXPECT_TRUE(Eventually([&] { return Served("COM1", 2); }, 400)) << Log();
  EXPECT_NE(Log().find("holds a new block"), std::string::npos) << Log();
  monitor_.reset();
  Release(next);
}

// Told of session changes (as the service is, by the service manager), the
// monitor lists the sessions only when told or at its slow fallback, not at
// every pass while it waits for a block; a session change is looked at at
// once, long before the next look would come.
TEST_F(ServiceTest, SessionChangesAreToldNotPolled) {
  AddApp("COM1", 1);  // the printer behind COM1
  {
    sim::ActAs as(sim::User(1));
    VQLDeleteComMemory("VQSTMComMemCOM1");
  }
  kav::mon::Timing timing = Fast();
  timing.NamespaceLook = 10000;
  const std::uint64_t before = sim::CallsOf("WTSEnumerateSessionsA");
  Start({"COM1"}, nullptr, timing, 60000);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // 30 passes without a block
  EXPECT_LE(sim::CallsOf("WTSEnumerateSessionsA") - before, 1u);
  kav::MappedBlock gone = OtherProcessBlock("COM1", 2);
  ASSERT_TRUE(Eventually([&] { return Served("COM1", 2); })) << Log();
  Release(gone);
  sim::EndSession(2);
  sim::LogOn(2);
  kav::MappedBlock next = OtherProcessBlock("COM1", 2);
  monitor_->SessionsChanged();
  EXPECT_TRUE(Eventually([&] { return Served("COM1", 2); }, 1000)) << Log();
  monitor_.reset();
  Release(next);
}

// A standard user makes the port's mutex and an object under the claim's
// name before the service starts, and keeps both: the service serves the
// port all the same, once the mutex has had its time to be given back.
TEST_F(ServiceTest, AStandardUsersSquatDoesNotKeepTheServiceFromAPort) {
  AddApp("COM1", 1);
  std::atomic<int> step{0};
  bool made = false;
  std::thread squatter([&] {  // owns the mutex as long as it runs
    sim::ActAs as(sim::User(2));
    HANDLE mutex = CreateMutexA(nullptr, TRUE, "Global\\KavStmMon.COM1");
    HANDLE claim = CreateEventA(nullptr, TRUE, FALSE, "Global\\KavStmMon.COM1.Claim");
    made = mutex && claim;
    step = 1;
    while (step != 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (mutex) ReleaseMutex(mutex), CloseHandle(mutex);
    if (claim) CloseHandle(claim);
  });
  while (step != 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(made);
  Start({"COM1"});
  EXPECT_TRUE(Eventually([&] { return Served("COM1", 1); })) << Log();
  EXPECT_NE(Log().find("served by its claim"), std::string::npos) << Log();
  monitor_.reset();
  step = 2;
  squatter.join();
  sim::ActAs as(sim::User(1));
  VQLDeleteComMemory("VQSTMComMemCOM1");
}

// --create as a service: the block is made in the global namespace with the
// shared security; an application's block in a session comes first, and the
// monitor's own is served again when it goes.
TEST_F(ServiceTest, TheServicesOwnBlockIsGlobalAndGivesWayToAnApplications) {
  auto printer = std::make_shared<sim::PrinterModel>();
  sim::AddSerialPort("COM1")->Attach(printer);
  const ModelProfile profile;
  const kav::mon::BlockRecipe recipe{profile.rts, profile.status, profile.prelude, profile.bitmap, profile.cancel,
                                     profile.ext, 1000, 5000};
  Start({"COM1"}, &recipe);
  auto globalServed = [] {
    sim::ActAs as(sim::User(1));
    kav::NamedMapping m("Global\\VQSTMComMemCOM1", kav::MapAccess::Read);
    return m && (kav::BlockView(m.View(), m.Size()).StateFlags() & ST_SERVED) != 0;
  };
  ASSERT_TRUE(Eventually(globalServed)) << Log();
  {
    sim::ActAs as(sim::User(1));
    HANDLE rw = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, "Global\\VQSTMComMemCOM1");
    EXPECT_NE(rw, nullptr) << "users read and write it";
    if (rw) CloseHandle(rw);
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "Global\\VQSTMComMemCOM1"), nullptr) << "and no more";
  }
  {
    sim::ActAs as(sim::User(1));
    ASSERT_EQ(profile.Create("COM1"), VQL_OK);
  }
  ASSERT_TRUE(Eventually([&] { return Served("COM1", 1); })) << Log();
  EXPECT_FALSE(globalServed());
  {
    sim::ActAs as(sim::User(1));
    Bytes rec(kav::FindPortEntry("COM1")->RecordSize, 0);
    EXPECT_EQ(VQLGetStatus("COM1", 0, rec.data()), VQL_OK) << Log();
    VQLDeleteComMemory("VQSTMComMemCOM1");
  }
  EXPECT_TRUE(Eventually(globalServed)) << Log();
}

}  // namespace
}  // namespace kavtest
