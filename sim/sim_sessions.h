// Sessions, privileges and security descriptors of the simulation, for the
// native tests.
//
// Every simulated process has an identity, as its token would: a user SID,
// the groups it is a member of (SDDL aliases: "WD", "AU", "IU", "BU", "BA",
// "SY", ... or "S-1-..."), a logon SID, the session it runs in, an integrity
// level, whether it holds SeCreateGlobalPrivilege, and the default owner and
// DACL that objects made with no security attributes get. Unprefixed names
// and those with the prefix "Local\" resolve in the identity's session,
// "Global\" ones in the global namespace (session 0's). Threads act as the
// process identity unless a scope gives them one of their own, so that a
// test can play applications in several sessions while a monitor's threads
// run as a service.
//
// A test that never sets an identity runs as User(1): an ordinary
// interactive user, whose own objects it may always use (its default DACL
// gives it all), while every other identity is checked against them.
#pragma once

#include <string>
#include <vector>

#include "platform/win32.h"

namespace sim {

// Mandatory integrity levels, as the RIDs of their label SIDs.
enum class Integrity : DWORD { Untrusted = 0, Low = 0x1000, Medium = 0x2000, High = 0x3000, System = 0x4000 };

struct Identity {
  DWORD session = 1;
  bool createGlobal = false;  // holds SeCreateGlobalPrivilege: may create file mappings in Global\ from a session other than 0
  std::vector<std::string> groups{"WD", "AU", "IU", "BU"};  // enabled groups
  std::string user = "S-1-5-21-1-1001";
  std::string logon = "S-1-5-5-0-1";   // the logon SID (empty: none)
  std::vector<std::string> denyOnly;   // groups that only deny entries match (a filtered administrator's BA)
  Integrity integrity = Integrity::Medium;
  std::string owner;  // the default owner of new objects (empty: the user)
  // The token default DACL, as SDDL ("D:..."); empty: the user's.
  std::string defaultDacl;
};
Identity User(DWORD session);  // an ordinary (standard) user's program in that session, one user per session
// An administrator's program: elevated (Administrators enabled, High, the
// privilege, Administrators owning what it makes) or not (the filtered token:
// Administrators for deny only, Medium, no privilege).
Identity Admin(DWORD session, bool elevated);
Identity LowIntegrity(Identity who);  // the same account at Low integrity (a sandboxed program)
Identity Service();                   // LocalSystem: session 0, SYSTEM, Administrators, System level, the privilege
Identity LocalService();              // the LocalService account: session 0, System level, the privilege
// The token default DACL of `who`, as SDDL.
std::string DefaultDaclOf(const Identity& who);

// The identity of every thread without one of its own (User(1) after Reset).
void SetProcessIdentity(const Identity& who);
// The calling thread acts as `who` while this lives.
class ActAs {
 public:
  explicit ActAs(const Identity& who);
  ~ActAs();
  ActAs(const ActAs&) = delete;
  ActAs& operator=(const ActAs&) = delete;

 private:
  bool had_;
  Identity before_;
};
Identity Current();

// The sessions that WTSEnumerateSessionsA lists: 0 and 1 after Reset.
void LogOn(DWORD session);
// The session ends: it leaves the list, and every name in its namespace goes
// (an object that a handle elsewhere still holds lives on without its name).
void EndSession(DWORD session);

// The object path a Win32 name has for the calling thread:
// "\BaseNamedObjects\X" or "\Sessions\<n>\BaseNamedObjects\X".
std::string ObjectPathOf(const std::string& win32Name);

}  // namespace sim
