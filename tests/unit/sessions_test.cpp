// Sessions: the simulation's model of them (names, the privilege of a
// global mapping, object paths, security descriptors), the monitor's lookup
// order, and a monitor running as a session-0 service that serves
// applications in users' sessions.
#include <algorithm>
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
  // Opening one that exists takes no privilege.
  HANDLE made = nullptr;
  {
    sim::ActAs as(sim::Service());
    made = NewMapping("Global\\G");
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
  HANDLE requests = ns.OpenMutex(kav::SessionNamespace(2), "VQSTMComMemCOM1.Requests");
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

}  // namespace
}  // namespace kavtest
