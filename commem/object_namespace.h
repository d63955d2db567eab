// Where a block's named objects live, and how the monitor opens them there.
//
// An application names its objects without a prefix, so they land in the
// namespace of the application's session (\Sessions\<id>\BaseNamedObjects);
// a service runs in session 0, whose unprefixed names are the global
// namespace (\BaseNamedObjects). The monitor therefore looks for a block in
// a list of namespaces and reaches the other sessions' ones through their
// object paths with ntdll's object calls. Every object beside a block (its
// large buffers, its scanner buffer, the requesters' mutex, the objects
// named "<block>.<what>") lives in the block's namespace, so each of them is
// opened through the namespace in which the block was found.
//
// ntdll and wtsapi32 are loaded at run time, so that nothing new is
// imported; without them the monitor sees its own namespace only.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "commem/named_mapping.h"
#include "platform/win32.h"

namespace kav {

struct ObjectNamespace {
  enum class Kind {
    Own,      // the caller's own session: names as they are
    Global,   // \BaseNamedObjects
    Session,  // \Sessions\<session>\BaseNamedObjects
  };
  Kind kind = Kind::Own;
  DWORD session = 0;  // Kind::Session only
  bool operator==(const ObjectNamespace&) const = default;
};
ObjectNamespace GlobalNamespace();
ObjectNamespace SessionNamespace(DWORD session);

// The object path of `name` in `ns` (empty for Kind::Own, which has none of
// its own making): "\BaseNamedObjects\VQSTMComMemCOM1".
std::string ObjectPath(const ObjectNamespace& ns, const std::string& name);
// The Win32 name that makes `name` in `ns` for a process of the monitor's
// own session (Own: the name, Global: "Global\" + the name; empty for
// another session's namespace, where only the object path reaches).
std::string CreationName(const ObjectNamespace& ns, const std::string& name);
// In words, for the monitor's output: "session 2", "the global namespace".
std::string Describe(const ObjectNamespace& ns);

// The order in which a process of session `own` looks for a block when the
// sessions `sessions` exist: its own namespace first (for a session-0
// process that is the global one), then the global namespace, then every
// other session's, lowest id first. No namespace comes twice.
std::vector<ObjectNamespace> LookupOrder(DWORD own, const std::vector<DWORD>& sessions);

// Session ids probed when the system cannot list its sessions.
inline constexpr DWORD kProbedSessions = 16;

// The one monitor of a port holds "<this><port>" while it serves the port.
// It lives in the global namespace: the port is one device whichever session
// a monitor runs in.
inline constexpr char kMonitorMutexPrefix[] = "Global\\KavStmMon.";
// A monitor that may make sections in the global namespace claims the port
// with the section "<kMonitorMutexPrefix><port><this>": a name that a user
// without SeCreateGlobalPrivilege cannot make as a section, with a DACL that
// lets only SYSTEM and Administrators open it (so that no user's handle
// keeps a dead monitor's claim in being).
inline constexpr char kMonitorClaimSuffix[] = ".Claim";
inline constexpr char kMonitorClaimSddl[] = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";

// The security of a block that the monitor makes itself: SYSTEM and
// Administrators full; the programs of logged-on (interactive) users read
// and write (query, map for reading and for writing) and nothing more.
inline constexpr char kSharedBlockSddl[] = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)";

// Security attributes made from an SDDL string, freed with their owner.
class SecurityAttributes {
 public:
  explicit SecurityAttributes(const char* sddl);
  ~SecurityAttributes();
  SecurityAttributes(const SecurityAttributes&) = delete;
  SecurityAttributes& operator=(const SecurityAttributes&) = delete;
  // Null when the descriptor could not be made.
  LPSECURITY_ATTRIBUTES Get() { return sd_ ? &sa_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES sa_{};
};

class ObjectNamespaces {
 public:
  ObjectNamespaces();
  ~ObjectNamespaces();
  ObjectNamespaces(const ObjectNamespaces&) = delete;
  ObjectNamespaces& operator=(const ObjectNamespaces&) = delete;

  // Looks as a session-0 service does, whatever session this process is in
  // (the tests' way to run a service's lookup where every process shares
  // one session).
  void LookAsSessionZero() { sessionZero_ = true; }
  DWORD OwnSession() const;

  // The sessions there are, ascending. False when the system cannot say
  // (wtsapi32 missing or failing): `ids` then holds 1..kProbedSessions.
  bool Sessions(std::vector<DWORD>& ids) const;

  // A service is told of logons and logoffs: from now on the list of
  // sessions is read again only when told (SessionsChanged) or when it is
  // `fallbackMs` old, in case a notice was missed.
  void TrustSessionNotices(DWORD fallbackMs) { fallbackMs_ = fallbackMs; }
  // A session began or ended (any thread may say so).
  void SessionsChanged() { stale_ = true; }
  std::vector<ObjectNamespace> LookupOrder() const;

  // Opens the named section `name` in `ns` and maps it whole.
  bool OpenMapping(const ObjectNamespace& ns, const std::string& name, NamedMapping& out,
                   MapAccess access = MapAccess::ReadWrite) const;
  // Opens the named mutex `name` in `ns` (to wait on and release); null
  // with the last error when it does not open.
  HANDLE OpenMutant(const ObjectNamespace& ns, const std::string& name) const;
  // Opens the named event `name` in `ns` for waiting on it and setting it:
  // null when there is none there or it may not be had so.
  HANDLE OpenBlockEvent(const ObjectNamespace& ns, const std::string& name) const;
  // Makes the section (of `size` bytes) or the event `name` in `ns` with
  // `security` (null: the token's default), or opens the one of that name
  // that is there already: `existed` says which. Null on failure, among them
  // a name that another kind of object holds.
  HANDLE MakeMapping(const ObjectNamespace& ns, const std::string& name, DWORD size, LPSECURITY_ATTRIBUTES security,
                     bool& existed) const;
  HANDLE MakeEvent(const ObjectNamespace& ns, const std::string& name, bool manualReset,
                   LPSECURITY_ATTRIBUTES security, bool& existed) const;

 private:
  HANDLE OpenByPath(PFN_NtOpenObject open, const std::string& path, ACCESS_MASK access) const;
  template <class Make>
  HANDLE MakeByPath(const std::string& path, LPSECURITY_ATTRIBUTES security, bool& existed, Make make) const;
  bool ListSessions(std::vector<DWORD>& ids) const;

  HMODULE ntdll_ = nullptr;
  HMODULE wtsapi_ = nullptr;
  PFN_NtOpenObject openSection_ = nullptr;
  PFN_NtOpenObject openMutant_ = nullptr;
  PFN_NtOpenObject openEvent_ = nullptr;
  PFN_NtCreateSection createSection_ = nullptr;
  PFN_NtCreateEvent createEvent_ = nullptr;
  PFN_WTSEnumerateSessionsA enumSessions_ = nullptr;
  PFN_WTSFreeMemory freeMemory_ = nullptr;
  bool sessionZero_ = false;
  DWORD fallbackMs_ = 0;  // 0: the list is read at every look
  mutable std::atomic<bool> stale_{true};
  mutable std::vector<DWORD> known_;
  mutable bool knownListed_ = false;
  mutable DWORD knownAt_ = 0;
};

}  // namespace kav
