// Simulated sessions: the identity of each simulated process, the namespace
// a name resolves in, the privilege check of a global file mapping, the
// SDDL conversion, and the system DLLs that carry the session list
// (wtsapi32) and the object-path calls (ntdll), loaded as a program loads
// them. What a descriptor holds and how access is checked is
// sim/security.cpp's.
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>

#include "sim/internal.h"
#include "sim/security.h"
#include "sim/sim.h"
#include "sim/sim_sessions.h"

namespace sim {

namespace {

constexpr char kGlobalDir[] = "\\BaseNamedObjects\\";

struct SessionState {
  Identity process;
  std::set<DWORD> sessions{0, 1};
};

// Allocated once and never destroyed, so it stays usable while other statics are torn down at
// exit. Callers hold Mutex() while they use it.
SessionState& S() {
  static auto* s = new SessionState;
  return *s;
}

// When set, overrides the process identity for this thread alone, which is why it is read without
// the lock.
thread_local std::optional<Identity> t_identity;

// Session 1 gives "\Sessions\1\BaseNamedObjects\". Session 0 has no directory of its own and
// shares the global one.
std::string SessionDir(DWORD session) {
  if (session == 0) return kGlobalDir;
  return "\\Sessions\\" + std::to_string(session) + kGlobalDir;
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

template <class F>
FARPROC Entry(F f) {
  return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(f));
}

BOOL SimWTSEnumerateSessionsA(HANDLE server, DWORD, DWORD version, PWTS_SESSION_INFOA* out, DWORD* count) {
  if (Fault("WTSEnumerateSessionsA")) return FALSE;
  if (server != WTS_CURRENT_SERVER_HANDLE || version != 1 || !out || !count) return Fail(ERROR_INVALID_PARAMETER);
  // Static because the returned list points at these names after the call; WTSFreeMemory frees
  // only the list's single block.
  static char services[] = "Services", console[] = "Console";
  std::vector<DWORD> ids;
  {
    // Takes a snapshot of the ids, so the lock is not held during the allocation and the count
    // matches the list.
    Guard g(Mutex());
    ids.assign(S().sessions.begin(), S().sessions.end());
  }
  auto* list = static_cast<PWTS_SESSION_INFOA>(TrackedAlloc("LocalAlloc", sizeof(WTS_SESSION_INFOA) * (ids.size() + 1), true));
  if (!list) return FALSE;
  for (std::size_t i = 0; i < ids.size(); ++i)
    list[i] = WTS_SESSION_INFOA{ids[i], ids[i] == 0 ? services : console, ids[i] == 0 ? WTSDisconnected : WTSActive};
  *out = list;
  *count = static_cast<DWORD>(ids.size());
  return TRUE;
}

void SimWTSFreeMemory(PVOID memory) { TrackedFree(memory); }

}  // namespace

// One user per session, each with a logon SID of that logon.
Identity User(DWORD session) {
  Identity who;
  who.session = session;
  who.user = "S-1-5-21-1-" + std::to_string(1000 + session);
  who.logon = "S-1-5-5-0-" + std::to_string(session);
  return who;
}

Identity Admin(DWORD session, bool elevated) {
  Identity who = User(session);
  who.user = "S-1-5-21-1-" + std::to_string(500 + session);
  if (elevated) {
    who.groups.push_back("BA");
    who.integrity = Integrity::High;
    who.createGlobal = true;
    who.owner = "BA";
  } else {
    who.denyOnly.push_back("BA");
  }
  return who;
}

Identity LowIntegrity(Identity who) {
  who.integrity = Integrity::Low;
  return who;
}

// LocalSystem's token: SYSTEM is its user; what it makes with no security
// attributes gives SYSTEM all and Administrators read and execute.
Identity Service() {
  Identity who;
  who.session = 0;
  who.createGlobal = true;
  who.user = "SY";
  who.groups = {"WD", "AU", "BA"};
  who.logon.clear();
  who.integrity = Integrity::System;
  who.defaultDacl = "D:(A;;GA;;;SY)(A;;GRGXRC;;;BA)";
  return who;
}

Identity LocalService() {
  Identity who;
  who.session = 0;
  who.createGlobal = true;
  who.user = "LS";
  who.groups = {"WD", "AU", "SU", "BU"};
  who.logon = "S-1-5-5-0-997";
  who.integrity = Integrity::System;
  return who;
}

void SetProcessIdentity(const Identity& who) {
  Guard g(Mutex());
  S().process = who;
}

// Saves the thread's earlier override so that scopes can nest; they must end in reverse order on
// the thread that made them. had_ tells "no override" apart from a default identity.
ActAs::ActAs(const Identity& who) : had_(t_identity.has_value()), before_(t_identity.value_or(Identity{})) {
  t_identity = who;
}
ActAs::~ActAs() {
  if (had_) t_identity = before_;
  else t_identity.reset();
}

Identity Current() {
  if (t_identity) return *t_identity;
  Guard g(Mutex());
  return S().process;
}

void LogOn(DWORD session) {
  Guard g(Mutex());
  S().sessions.insert(session);
}

// The session and its names go under one lock, so no other thread holding it sees one without the
// other.
void EndSession(DWORD session) {
  Guard g(Mutex());
  if (session == 0) return;  // the services' session lasts as long as the system
  S().sessions.erase(session);
  DropNamesUnder(SessionDir(session));
}

// The prefixes are matched case-sensitively. In session 1 both "Local\x" and "x" become
// "\Sessions\1\BaseNamedObjects\x", while "Global\x" becomes "\BaseNamedObjects\x" from any
// session.
std::string ObjectPathOf(const std::string& name) {
  if (StartsWith(name, "Global\\")) return kGlobalDir + name.substr(7);
  const DWORD session = Current().session;
  if (StartsWith(name, "Local\\")) return SessionDir(session) + name.substr(6);
  return SessionDir(session) + name;
}

bool NamespaceExists(const std::string& path) {
  if (StartsWith(path, kGlobalDir)) return true;
  unsigned long id = 0;
  char rest[2] = {};
  // %1c stores the character after the directory name without a terminator. Requiring both
  // conversions and a backslash there rejects a path that stops at the directory or runs on with
  // other letters.
  if (std::sscanf(path.c_str(), "\\Sessions\\%lu\\BaseNamedObjects%1c", &id, rest) != 2 || rest[0] != '\\')
    return false;
  Guard g(Mutex());
  return S().sessions.count(static_cast<DWORD>(id)) != 0;
}

bool MayCreateMappingAt(const std::string& path) {
  const Identity who = Current();
  return !StartsWith(path, kGlobalDir) || who.session == 0 || who.createGlobal;
}

void ResetSessions() {
  Guard g(Mutex());
  S() = SessionState{};
  RegisterModule("wtsapi32.dll", {{"WTSEnumerateSessionsA", Entry(&SimWTSEnumerateSessionsA)},
                                  {"WTSFreeMemory", Entry(&SimWTSFreeMemory)}});
  RegisterModule("ntdll.dll", {{"NtOpenSection", Entry(&SimNtOpenSection)},
                               {"NtOpenMutant", Entry(&SimNtOpenMutant)},
                               {"NtOpenEvent", Entry(&SimNtOpenEvent)},
                               {"NtCreateSection", Entry(&SimNtCreateSection)},
                               {"NtCreateEvent", Entry(&SimNtCreateEvent)}});
}

}  // namespace sim

using namespace sim;

BOOL ProcessIdToSessionId(DWORD processId, DWORD* session) {
  if (Fault("ProcessIdToSessionId")) return FALSE;
  if (!session || processId != GetCurrentProcessId()) return Fail(ERROR_INVALID_PARAMETER);
  *session = Current().session;
  return TRUE;
}

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR sddl, DWORD revision, PSECURITY_DESCRIPTOR* sd,
                                                          PULONG size) {
  if (Fault("ConvertStringSecurityDescriptorToSecurityDescriptorA")) return FALSE;
  Descriptor parsed;
  if (!sddl || !sd || revision != SDDL_REVISION_1 || !ParseSddl(sddl, parsed)) return Fail(ERROR_INVALID_PARAMETER);
  const std::vector<char> bytes = EncodeDescriptor(sddl);
  auto* p = static_cast<char*>(LocalAlloc(LPTR, bytes.size()));
  if (!p) return FALSE;
  std::memcpy(p, bytes.data(), bytes.size());
  *sd = p;
  if (size) *size = static_cast<ULONG>(bytes.size());
  return TRUE;
}
