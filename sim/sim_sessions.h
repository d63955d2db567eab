// Sessions, privileges and security descriptors of the simulation, for the
// native tests.
//
// Every simulated process has an identity: the session it runs in, whether
// it holds the privilege to create file mappings in the global namespace,
// and the groups of its token (as SDDL aliases: "SY", "BA", "IU", ...).
// Unprefixed names and those with the prefix "Local\" resolve in the
// identity's session, "Global\" ones in the global namespace (session 0's). Threads act as the
// process identity unless a scope gives them one of their own, so that a
// test can play applications in several sessions while a monitor's threads
// run as a service.
#pragma once

#include <string>
#include <vector>

#include "platform/win32.h"

namespace sim {

struct Identity {
  DWORD session = 1;
  bool createGlobal = false;  // may create file mappings in Global\ from another session than 0
  std::vector<std::string> groups{"WD", "AU", "IU"};
};
Identity User(DWORD session);  // an ordinary user's program in that session
Identity Service();            // a service: session 0, SYSTEM and Administrators, the privilege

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
