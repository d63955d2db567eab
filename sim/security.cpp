// Security descriptors and the access check of the simulated kernel objects
// (sim/security.h).
//
// The SDDL understood is what a program writes for its own objects: an
// owner "O:", a group "G:" (kept for nothing), a DACL "D:" of allow "A" and
// deny "D" entries (or NO_ACCESS_CONTROL), and a SACL "S:" holding a
// mandatory label "ML" with NW, NR or NX. Rights are GA, GR, GW, GX, RC, SD,
// WD, WO or a hex mask; trustees are the common aliases or "S-1-..." SIDs.
// Anything else is refused, as an SDDL that cannot be understood would be.
#include "sim/security.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

namespace sim {

namespace {

constexpr char kSdMagic[] = "SIM-SDDL";  // what a simulated security descriptor begins with

constexpr ACCESS_MASK kDelete = 0x00010000u, kReadControl = 0x00020000u, kWriteDac = 0x00040000u,
                      kWriteOwner = 0x00080000u, kSynchronize = 0x00100000u;
constexpr ACCESS_MASK kMaximumAllowed = 0x02000000u;
constexpr ACCESS_MASK kGenericRead = 0x80000000u, kGenericWrite = 0x40000000u, kGenericExecute = 0x20000000u,
                      kGenericAll = 0x10000000u;

struct GenericMapping {
  ACCESS_MASK read, write, execute, all;
};

// winnt.h's rights of each type, as the object manager maps the generic ones.
GenericMapping MappingOf(ObjectType type) {
  switch (type) {
    case ObjectType::Section:  // query 1, map write 2, map read 4, map execute 8, extend size 0x10
      return {kReadControl | 0x0001u | 0x0004u, kReadControl | 0x0002u, kReadControl | 0x0008u, 0x000F001Fu};
    case ObjectType::Event:  // query state 1, modify state 2
      return {kReadControl | 0x0001u, kReadControl | 0x0002u, kReadControl | kSynchronize, 0x001F0003u};
    case ObjectType::Mutex:  // query state 1
      return {kReadControl | 0x0001u, kReadControl, kReadControl | kSynchronize, 0x001F0001u};
    case ObjectType::Semaphore:  // query state 1, modify state 2
      return {kReadControl | 0x0001u, kReadControl | 0x0002u, kReadControl | kSynchronize, 0x001F0003u};
  }
  return {0, 0, 0, 0};
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Well-known SIDs by their aliases; a numeric form of one becomes its alias,
// so that a trustee compares by one spelling.
constexpr std::pair<const char*, const char*> kAliases[] = {
    {"WD", "S-1-1-0"},      {"AN", "S-1-5-7"},      {"AU", "S-1-5-11"},     {"IU", "S-1-5-4"},
    {"SU", "S-1-5-6"},      {"NU", "S-1-5-2"},      {"SY", "S-1-5-18"},     {"LS", "S-1-5-19"},
    {"NS", "S-1-5-20"},     {"BA", "S-1-5-32-544"}, {"BU", "S-1-5-32-545"}, {"BG", "S-1-5-32-546"},
    {"AC", "S-1-15-2-1"},   {"OW", "S-1-3-4"},
};
constexpr std::pair<const char*, Integrity> kLabels[] = {
    {"LW", Integrity::Low}, {"ME", Integrity::Medium}, {"HI", Integrity::High}, {"SI", Integrity::System},
};

bool Trustee(const std::string& text, std::string& out) {
  for (const auto& [alias, sid] : kAliases)
    if (text == alias || text == sid) {
      out = alias;
      return true;
    }
  if (!StartsWith(text, "S-1-") || text.size() < 5) return false;
  for (char c : text.substr(4))
    if (!(c == '-' || (c >= '0' && c <= '9'))) return false;
  out = text;
  return true;
}

bool LabelLevel(const std::string& text, Integrity& out) {
  for (const auto& [alias, level] : kLabels)
    if (text == alias) {
      out = level;
      return true;
    }
  if (!StartsWith(text, "S-1-16-")) return false;
  char* end = nullptr;
  const unsigned long rid = std::strtoul(text.c_str() + 7, &end, 10);
  if (!end || *end || rid > 0x4000u) return false;
  out = static_cast<Integrity>(rid);
  return true;
}

bool Rights(const std::string& text, bool label, ACCESS_MASK& out) {
  out = 0;
  if (StartsWith(text, "0x")) {
    char* end = nullptr;
    out = static_cast<ACCESS_MASK>(std::strtoul(text.c_str() + 2, &end, 16));
    return text.size() > 2 && end && *end == 0;
  }
  if (text.empty() || text.size() % 2) return false;
  static constexpr std::pair<const char*, ACCESS_MASK> kRights[] = {
      {"GA", kGenericAll},  {"GR", kGenericRead}, {"GW", kGenericWrite}, {"GX", kGenericExecute},
      {"RC", kReadControl}, {"SD", kDelete},      {"WD", kWriteDac},     {"WO", kWriteOwner},
  };
  static constexpr std::pair<const char*, ACCESS_MASK> kPolicies[] = {
      {"NW", kNoWriteUp}, {"NR", kNoReadUp}, {"NX", kNoExecuteUp}};
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const std::string r = text.substr(i, 2);
    const auto* table = label ? kPolicies : kRights;
    const std::size_t n = label ? std::size(kPolicies) : std::size(kRights);
    bool known = false;
    for (std::size_t k = 0; k < n; ++k)
      if (r == table[k].first) {
        out |= table[k].second;
        known = true;
      }
    if (!known) return false;
  }
  return true;
}

// Inheritance flags are accepted and mean nothing here: named kernel objects
// have no children.
bool AceFlags(const std::string& text) {
  if (text.size() % 2) return false;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const std::string f = text.substr(i, 2);
    if (f != "OI" && f != "CI" && f != "NP" && f != "IO" && f != "ID") return false;
  }
  return true;
}

// One "(type;flags;rights;object;inherited object;trustee)" into `d`.
bool Entry(const std::string& body, bool sacl, Descriptor& d) {
  std::vector<std::string> f;
  std::size_t from = 0;
  for (std::size_t semi; (semi = body.find(';', from)) != std::string::npos; from = semi + 1)
    f.push_back(body.substr(from, semi - from));
  f.push_back(body.substr(from));
  if (f.size() != 6 || !AceFlags(f[1]) || !f[3].empty() || !f[4].empty()) return false;
  if (sacl) {
    ACCESS_MASK policy = 0;
    Integrity level{};
    if (f[0] != "ML" || d.labelPresent || !Rights(f[2], true, policy) || !LabelLevel(f[5], level)) return false;
    d.labelPresent = true;
    d.label = level;
    d.labelPolicy = policy;
    return true;
  }
  Ace ace;
  if (f[0] == "A") ace.allow = true;
  else if (f[0] == "D") ace.allow = false;
  else return false;
  if (!Rights(f[2], false, ace.mask) || !Trustee(f[5], ace.sid)) return false;
  d.dacl.push_back(std::move(ace));
  return true;
}

// Where the part that starts at `from` ends: at the next "O:", "G:", "D:"
// or "S:" outside an entry, or at the end.
std::size_t PartEnd(const std::string& s, std::size_t from) {
  int depth = 0;
  for (std::size_t i = from; i < s.size(); ++i) {
    if (s[i] == '(') ++depth;
    else if (s[i] == ')') --depth;
    else if (depth == 0 && i + 1 < s.size() && s[i + 1] == ':' && std::strchr("OGDS", s[i])) return i;
  }
  return s.size();
}

bool List(const std::string& text, bool sacl, Descriptor& d) {
  std::size_t i = 0;
  std::string flags;
  while (i < text.size() && text[i] != '(') flags += text[i++];
  if (sacl) {
    if (!flags.empty() && flags != "P" && flags != "AI" && flags != "PAI") return false;
  } else if (flags == "NO_ACCESS_CONTROL") {
    d.nullDacl = true;
  } else if (!flags.empty() && flags != "P" && flags != "AI" && flags != "PAI" && flags != "AR" && flags != "PAR") {
    return false;
  }
  while (i < text.size()) {
    const std::size_t close = text.find(')', i);
    if (text[i] != '(' || close == std::string::npos || d.nullDacl) return false;
    if (!Entry(text.substr(i + 1, close - i - 1), sacl, d)) return false;
    i = close + 1;
  }
  if (!sacl) d.daclPresent = true;
  return true;
}

bool Holds(const Identity& who, const std::string& sid, bool denyEntry) {
  if (sid == who.user || (!who.logon.empty() && sid == who.logon)) return true;
  for (const auto& g : who.groups)
    if (g == sid) return true;
  if (denyEntry)
    for (const auto& g : who.denyOnly)
      if (g == sid) return true;
  return false;
}

std::string OwnerOf(const Identity& who) { return who.owner.empty() ? who.user : who.owner; }

}  // namespace

bool ParseSddl(const std::string& sddl, Descriptor& out) {
  out = Descriptor{};
  bool seen[4] = {};
  for (std::size_t i = 0; i < sddl.size();) {
    const char* kinds = "OGDS";
    const char* kind = sddl.size() - i >= 2 && sddl[i + 1] == ':' ? std::strchr(kinds, sddl[i]) : nullptr;
    if (!kind || !*kind) return false;
    const std::size_t which = static_cast<std::size_t>(kind - kinds);
    if (seen[which]) return false;
    seen[which] = true;
    const std::size_t end = PartEnd(sddl, i + 2);
    const std::string body = sddl.substr(i + 2, end - i - 2);
    switch (sddl[i]) {
      case 'O':
        if (!Trustee(body, out.owner)) return false;
        break;
      case 'G': {
        std::string group;
        if (!Trustee(body, group)) return false;
        break;
      }
      case 'D':
        if (!List(body, false, out)) return false;
        break;
      case 'S':
        if (!List(body, true, out)) return false;
        break;
    }
    i = end;
  }
  return seen[0] || seen[1] || seen[2] || seen[3];
}

bool DescriptorOf(PSECURITY_DESCRIPTOR sd, Descriptor& out) {
  if (!sd) return false;
  const auto* p = static_cast<const char*>(sd);
  if (std::memcmp(p, kSdMagic, sizeof kSdMagic) != 0) return false;
  return ParseSddl(p + sizeof kSdMagic, out);
}

std::vector<char> EncodeDescriptor(const std::string& sddl) {
  std::vector<char> out(kSdMagic, kSdMagic + sizeof kSdMagic);
  out.insert(out.end(), sddl.begin(), sddl.end());
  out.push_back(0);
  return out;
}

ACCESS_MASK MapGeneric(ObjectType type, ACCESS_MASK access) {
  const GenericMapping m = MappingOf(type);
  ACCESS_MASK out = access & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll);
  if (access & kGenericRead) out |= m.read;
  if (access & kGenericWrite) out |= m.write;
  if (access & kGenericExecute) out |= m.execute;
  if (access & kGenericAll) out |= m.all;
  return out;
}

ACCESS_MASK AllAccess(ObjectType type) { return MappingOf(type).all; }

std::string DefaultDaclOf(const Identity& who) {
  if (!who.defaultDacl.empty()) return who.defaultDacl;
  return "D:(A;;GA;;;" + OwnerOf(who) + ")(A;;GA;;;SY)" + (who.logon.empty() ? "" : "(A;;GRGX;;;" + who.logon + ")");
}

Descriptor NewObjectSecurity(const Descriptor* given, const Identity& creator) {
  Descriptor d = given ? *given : Descriptor{};
  if (d.owner.empty()) d.owner = OwnerOf(creator);
  if (!d.daclPresent) {
    Descriptor token;
    if (ParseSddl(DefaultDaclOf(creator), token)) {
      d.dacl = token.dacl;
      d.nullDacl = token.nullDacl;
    }
    d.daclPresent = true;  // a default DACL that cannot be read leaves the object to its owner
  }
  if (!d.labelPresent) {
    d.labelPresent = true;
    d.label = creator.integrity < Integrity::Medium ? creator.integrity : Integrity::Medium;
    d.labelPolicy = kNoWriteUp;
  }
  return d;
}

bool AccessCheck(const Descriptor& d, ObjectType type, const Identity& who, ACCESS_MASK requested,
                 ACCESS_MASK& granted) {
  granted = 0;
  const GenericMapping m = MappingOf(type);
  const bool maximum = (requested & kMaximumAllowed) != 0;
  const ACCESS_MASK wanted = MapGeneric(type, requested & ~kMaximumAllowed);

  // The label: what a caller below the object's level may not have.
  ACCESS_MASK forbidden = 0;
  if (who.integrity < d.label) {
    if (d.labelPolicy & kNoWriteUp) forbidden |= (m.write & ~kReadControl) | kDelete | kWriteDac | kWriteOwner;
    if (d.labelPolicy & kNoReadUp) forbidden |= m.read & ~kReadControl;
    if (d.labelPolicy & kNoExecuteUp) forbidden |= m.execute & ~kReadControl;
  }

  ACCESS_MASK allowed = 0, denied = 0;
  if (d.nullDacl) {
    allowed = m.all;
  } else {
    for (const auto& ace : d.dacl) {
      if (!Holds(who, ace.sid, !ace.allow)) continue;
      const ACCESS_MASK rights = MapGeneric(type, ace.mask);
      if (ace.allow) allowed |= rights & ~denied;
      else denied |= rights & ~allowed;
    }
  }
  if (!d.owner.empty() && Holds(who, d.owner, false)) allowed |= kReadControl | kWriteDac;
  allowed &= ~forbidden;

  if (maximum) {
    if ((wanted & ~allowed) != 0 || (allowed | wanted) == 0) return false;
    granted = allowed | wanted;
    return true;
  }
  if ((wanted & ~allowed) != 0) return false;
  granted = wanted;
  return true;
}

}  // namespace sim
