// Simulated sessions: the identity of each simulated process, the namespace
// a name resolves in, the privilege check of a global file mapping, the
// security descriptors of SDDL strings with their access check, and the
// system DLLs that carry the session list (wtsapi32) and the object-path
// calls (ntdll), loaded as a program loads them.
//
// Only the SDDL that the product writes is understood: a DACL of allow
// entries "(A;;RIGHTS;;;SID)", the rights as GA, GR, GW, GX or a hex mask.
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>

#include "sim/internal.h"
#include "sim/sim.h"
#include "sim/sim_sessions.h"

namespace sim {

// Rights are stored after SectionRights has mapped them, so Permits can compare plain bits without
// looking at generic rights again.
struct Dacl {
  std::vector<std::pair<std::string, ACCESS_MASK>> allow;  // group alias, specific rights
};

namespace {

// The closing backslash lets names be appended directly and keeps a prefix test from matching a
// longer directory name.
constexpr char kGlobalDir[] = "\\BaseNamedObjects\\";
constexpr char kSdMagic[] = "SIM-SDDL";  // what a simulated security descriptor begins with

// Section rights (winnt.h): the generic rights as a section maps them.
constexpr ACCESS_MASK kReadControl = 0x00020000u;
constexpr ACCESS_MASK kSectionQuery = 0x0001u, kSectionMapWrite = 0x0002u, kSectionMapRead = 0x0004u,
                      kSectionMapExecute = 0x0008u, kSectionAllAccess = 0x000F001Fu;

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

// Drops the four generic bits and adds the section rights they stand for. GENERIC_READ |
// GENERIC_WRITE becomes 0x00020007: read control, query, map write and map read.
ACCESS_MASK SectionRights(ACCESS_MASK m) {
  ACCESS_MASK out = m & 0x0FFFFFFFu;
  if (m & GENERIC_ALL) out |= kSectionAllAccess;
  if (m & GENERIC_READ) out |= kReadControl | kSectionQuery | kSectionMapRead;
  if (m & GENERIC_WRITE) out |= kReadControl | kSectionMapWrite;
  if (m & 0x20000000u) out |= kReadControl | kSectionMapExecute;  // GENERIC_EXECUTE
  return out;
}

bool ParseRights(const std::string& text, ACCESS_MASK& out) {
  out = 0;
  if (StartsWith(text, "0x")) {
    char* end = nullptr;
    out = static_cast<ACCESS_MASK>(std::strtoul(text.c_str() + 2, &end, 16));
    return end && *end == 0;
  }
  // An odd length is refused first, so every substr below yields a full two-letter code.
  if (text.empty() || text.size() % 2) return false;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const std::string r = text.substr(i, 2);
    if (r == "GA") out |= GENERIC_ALL;
    else if (r == "GR") out |= GENERIC_READ;
    else if (r == "GW") out |= GENERIC_WRITE;
    else if (r == "GX") out |= 0x20000000u;
    else return false;
  }
  return true;
}

// "D:P(A;;GA;;;SY)(A;;GRGW;;;IU)": a protected DACL of allow entries.
std::shared_ptr<Dacl> ParseSddl(const std::string& sddl) {
  if (!StartsWith(sddl, "D:")) return nullptr;
  std::size_t i = 2;
  while (i < sddl.size() && sddl[i] != '(') ++i;  // the DACL's flags (P, AI, ...)
  auto dacl = std::make_shared<Dacl>();
  // Entries must follow each other without a gap. A text with no entries, such as "D:", yields an
  // empty list that grants nothing, unlike a null pointer, which Permits lets everybody through.
  while (i < sddl.size()) {
    const std::size_t close = sddl.find(')', i);
    if (sddl[i] != '(' || close == std::string::npos) return nullptr;
    std::vector<std::string> f;
    std::size_t from = i + 1;
    // npos is larger than any position, so the loop also ends when no semicolon is left.
    // "(A;;GA;;;SY)" splits into "A", "", "GA", "", "" and, pushed after the loop, "SY".
    for (std::size_t semi; (semi = sddl.find(';', from)) < close; from = semi + 1) f.push_back(sddl.substr(from, semi - from));
    f.push_back(sddl.substr(from, close - from));
    ACCESS_MASK rights = 0;
    if (f.size() != 6 || f[0] != "A" || !ParseRights(f[2], rights) || f[5].empty()) return nullptr;
    dacl->allow.emplace_back(f[5], SectionRights(rights));
    i = close + 1;
  }
  return dacl;
}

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

Identity User(DWORD session) { return Identity{session, false, {"WD", "AU", "IU"}}; }
Identity Service() { return Identity{0, true, {"WD", "AU", "SY", "BA"}}; }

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

// No descriptor is a success with a null `out`; a foreign or unparsable one returns false, also
// with a null `out`. Callers must check the result, since Permits reads null as open to all.
bool DaclOf(PSECURITY_DESCRIPTOR sd, std::shared_ptr<const Dacl>& out) {
  out = nullptr;
  if (!sd) return true;
  const auto* p = static_cast<const char*>(sd);
  if (std::memcmp(p, kSdMagic, sizeof kSdMagic) != 0) return false;
  out = ParseSddl(p + sizeof kSdMagic);
  return out != nullptr;
}

// Rights add up over all entries whose SID text equals one of the caller's groups, so an alias
// matches only the same alias.
bool Permits(const std::shared_ptr<const Dacl>& dacl, ACCESS_MASK requested) {
  if (!dacl) return true;  // no security descriptor of ours: anybody may
  ACCESS_MASK granted = 0;
  const Identity who = Current();
  for (const auto& [group, rights] : dacl->allow) {
    for (const auto& g : who.groups)
      if (g == group) granted |= rights;
  }
  // Every wanted bit must be granted. With only GR granted (0x00020005), a request for
  // GENERIC_WRITE (0x00020002) leaves 0x2 and is refused.
  const ACCESS_MASK wanted = SectionRights(requested);
  return (wanted & ~granted) == 0;
}

// Overrides held by live ActAs objects are not touched.
void ResetSessions() {
  Guard g(Mutex());
  S() = SessionState{};
  RegisterModule("wtsapi32.dll", {{"WTSEnumerateSessionsA", Entry(&SimWTSEnumerateSessionsA)},
                                  {"WTSFreeMemory", Entry(&SimWTSFreeMemory)}});
  RegisterModule("ntdll.dll", {{"NtOpenSection", Entry(&SimNtOpenSection)},
                               {"NtOpenMutant", Entry(&SimNtOpenMutant)}});
}

}  // namespace sim

using namespace sim;

BOOL ProcessIdToSessionId(DWORD processId, DWORD* session) {
  if (Fault("ProcessIdToSessionId")) return FALSE;
  if (!session || processId != GetCurrentProcessId()) return Fail(ERROR_INVALID_PARAMETER);
  *session = Current().session;
  return TRUE;
}

// The descriptor is the marker followed by the SDDL text, not Windows' binary layout. Parsing here
// only validates; DaclOf parses the text again. The caller owns the LocalAlloc block.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR sddl, DWORD revision, PSECURITY_DESCRIPTOR* sd,
                                                          PULONG size) {
  if (Fault("ConvertStringSecurityDescriptorToSecurityDescriptorA")) return FALSE;
  if (!sddl || !sd || revision != SDDL_REVISION_1 || !ParseSddl(sddl)) return Fail(ERROR_INVALID_PARAMETER);
  // The marker counts with its terminator: "D:(A;;GA;;;SY)" needs 9 + 14 + 1 = 24 bytes, and the
  // text starts at offset 9, where DaclOf reads it.
  const std::size_t n = sizeof kSdMagic + std::strlen(sddl) + 1;
  auto* p = static_cast<char*>(LocalAlloc(LPTR, n));
  if (!p) return FALSE;
  std::memcpy(p, kSdMagic, sizeof kSdMagic);
  std::memcpy(p + sizeof kSdMagic, sddl, n - sizeof kSdMagic);
  *sd = p;
  if (size) *size = static_cast<ULONG>(n);
  return TRUE;
}
