// The security of the simulated kernel objects: security descriptors (from
// SDDL), each object type's generic mapping, the descriptor a new object
// gets from its creator's token, and the access check of an open. Not for
// tests (they see identities through sim/sim_sessions.h).
//
// A check runs as Windows runs it: the mandatory label first (a caller below
// the object's level loses what the label's policy forbids), then the DACL's
// entries in order (a deny entry takes away what no earlier entry granted),
// then the owner's implied READ_CONTROL and WRITE_DAC. A handle keeps what
// was asked for, mapped to the type's specific rights, and nothing more.
#pragma once

#include <string>
#include <vector>

#include "platform/win32.h"
#include "sim/sim_sessions.h"

namespace sim {

enum class ObjectType { Section, Event, Mutex, Semaphore };

struct Ace {
  bool allow = true;
  ACCESS_MASK mask = 0;  // as written: generic bits are mapped at the check, by the object's type
  std::string sid;       // an SDDL alias ("SY", "IU", ...) or "S-1-..." for any other
};

struct Descriptor {
  std::string owner;         // empty: the creator's default owner
  bool daclPresent = false;  // false: the creator's token default DACL
  bool nullDacl = false;     // "D:NO_ACCESS_CONTROL": everybody everything
  std::vector<Ace> dacl;
  bool labelPresent = false;  // false: the default label
  Integrity label = Integrity::Medium;
  DWORD labelPolicy = 0;  // SYSTEM_MANDATORY_LABEL_NO_WRITE_UP, _NO_READ_UP, _NO_EXECUTE_UP
};

inline constexpr DWORD kNoWriteUp = 0x1u, kNoReadUp = 0x2u, kNoExecuteUp = 0x4u;

// False for text that is not SDDL of the subset understood here.
bool ParseSddl(const std::string& sddl, Descriptor& out);

// The security descriptor behind a pointer from
// ConvertStringSecurityDescriptorToSecurityDescriptorA; false for any other.
bool DescriptorOf(PSECURITY_DESCRIPTOR sd, Descriptor& out);
// The bytes of such a descriptor for `sddl` (which the caller has parsed).
std::vector<char> EncodeDescriptor(const std::string& sddl);

ACCESS_MASK MapGeneric(ObjectType type, ACCESS_MASK access);
ACCESS_MASK AllAccess(ObjectType type);

// What a new object of `creator` holds: `given` (null for no security
// attributes) completed with the creator's owner, token default DACL and the
// default label (the creator's level, Medium at most, no-write-up).
Descriptor NewObjectSecurity(const Descriptor* given, const Identity& creator);

// The access `who` gets when asking `requested` of an object with `d`, or
// false (access denied). MAXIMUM_ALLOWED asks for all that may be had.
bool AccessCheck(const Descriptor& d, ObjectType type, const Identity& who, ACCESS_MASK requested,
                 ACCESS_MASK& granted);

}  // namespace sim
