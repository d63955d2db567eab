// Namespaces of a block's objects: the lookup order, object paths, and the
// ntdll and wtsapi32 calls behind them (commem/object_namespace.h).
//
// Sessions come from WTSEnumerateSessionsA, which lists exactly the sessions
// there are, however high their ids have grown on a machine where users log
// on and off all day; only where it is missing (or fails) are the first
// session ids probed, so that a block is still found on a plain desktop.
#include "commem/object_namespace.h"

#include <algorithm>

namespace kav {

namespace {

constexpr char kGlobalDirectory[] = "\\BaseNamedObjects\\";
constexpr char kGlobalPrefix[] = "Global\\";

// What a failed object call gives, as the Win32 error its Win32 twin would.
DWORD Win32ErrorOf(NTSTATUS status) {
  // NTSTATUS is signed, so it is cast to unsigned to match the 0xC... labels. A status outside the
  // table, even a success value, becomes ERROR_GEN_FAILURE.
  switch (static_cast<std::uint32_t>(status)) {
    case 0xC0000034u: return ERROR_FILE_NOT_FOUND;   // STATUS_OBJECT_NAME_NOT_FOUND
    case 0xC000003Au: return ERROR_PATH_NOT_FOUND;   // STATUS_OBJECT_PATH_NOT_FOUND
    case 0xC0000022u: return ERROR_ACCESS_DENIED;    // STATUS_ACCESS_DENIED
    case 0xC0000024u: return ERROR_INVALID_HANDLE;   // STATUS_OBJECT_TYPE_MISMATCH
    default: return ERROR_GEN_FAILURE;
  }
}

}  // namespace

ObjectNamespace GlobalNamespace() { return ObjectNamespace{ObjectNamespace::Kind::Global, 0}; }
ObjectNamespace SessionNamespace(DWORD session) { return ObjectNamespace{ObjectNamespace::Kind::Session, session}; }

// The directory constant begins with a backslash, so it follows the session id directly: session 2
// gives "\Sessions\2\BaseNamedObjects\" plus the name.
std::string ObjectPath(const ObjectNamespace& ns, const std::string& name) {
  switch (ns.kind) {
    case ObjectNamespace::Kind::Global: return kGlobalDirectory + name;
    case ObjectNamespace::Kind::Session: return "\\Sessions\\" + std::to_string(ns.session) + kGlobalDirectory + name;
    case ObjectNamespace::Kind::Own: break;
  }
  return {};
}

// An empty result means that no Win32 name reaches the namespace, so a caller has to test for it
// before creating anything.
std::string CreationName(const ObjectNamespace& ns, const std::string& name) {
  switch (ns.kind) {
    case ObjectNamespace::Kind::Own: return name;
    case ObjectNamespace::Kind::Global: return kGlobalPrefix + name;
    case ObjectNamespace::Kind::Session: break;
  }
  return {};
}

std::string Describe(const ObjectNamespace& ns) {
  switch (ns.kind) {
    case ObjectNamespace::Kind::Own: return "this session";
    case ObjectNamespace::Kind::Global: return "the global namespace";
    case ObjectNamespace::Kind::Session: break;
  }
  return "session " + std::to_string(ns.session);
}

// For own = 2 and sessions {3, 0, 1, 2, 3} the order is Own, Global, session 1, session 3. For own
// = 0 the Own entry is left out, because Global already covers it.
std::vector<ObjectNamespace> LookupOrder(DWORD own, const std::vector<DWORD>& sessions) {
  std::vector<ObjectNamespace> order;
  if (own != 0) order.push_back(ObjectNamespace{});
  order.push_back(GlobalNamespace());
  std::vector<DWORD> others(sessions);
  std::sort(others.begin(), others.end());
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  others.erase(std::unique(others.begin(), others.end()), others.end());
  // Session 0 is skipped because its names are the global ones, and `own` because it already heads
  // the list.
  for (DWORD id : others)
    if (id != 0 && id != own) order.push_back(SessionNamespace(id));
  return order;
}

SecurityAttributes::SecurityAttributes(const char* sddl) {
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &sd_, nullptr)) sd_ = nullptr;
  sa_.nLength = sizeof sa_;
  sa_.lpSecurityDescriptor = sd_;
  sa_.bInheritHandle = FALSE;
}

SecurityAttributes::~SecurityAttributes() {
  // The conversion call allocates the descriptor with the local allocator, so LocalFree is its
  // matching release. Because sa_ points at the same memory, the attributes must not be used after
  // this object is gone.
  if (sd_) LocalFree(sd_);
}

ObjectNamespaces::ObjectNamespaces() {
  ntdll_ = LoadLibraryA("ntdll.dll");
  if (ntdll_) {
    openSection_ = ProcAddress<PFN_NtOpenObject>(ntdll_, "NtOpenSection");
    openMutant_ = ProcAddress<PFN_NtOpenObject>(ntdll_, "NtOpenMutant");
    openEvent_ = ProcAddress<PFN_NtOpenObject>(ntdll_, "NtOpenEvent");
    createSection_ = ProcAddress<PFN_NtCreateSection>(ntdll_, "NtCreateSection");
    createEvent_ = ProcAddress<PFN_NtCreateEvent>(ntdll_, "NtCreateEvent");
  }
  wtsapi_ = LoadLibraryA("wtsapi32.dll");
  if (wtsapi_) {
    enumSessions_ = ProcAddress<PFN_WTSEnumerateSessionsA>(wtsapi_, "WTSEnumerateSessionsA");
    freeMemory_ = ProcAddress<PFN_WTSFreeMemory>(wtsapi_, "WTSFreeMemory");
  }
}

ObjectNamespaces::~ObjectNamespaces() {
  if (wtsapi_) FreeLibrary(wtsapi_);
  if (ntdll_) FreeLibrary(ntdll_);
}

DWORD ObjectNamespaces::OwnSession() const {
  DWORD session = 0;
  // A failed query also counts as session 0. The lookup then starts at Global, and the real
  // session is still reached by its path if Sessions lists it.
  if (sessionZero_ || !ProcessIdToSessionId(GetCurrentProcessId(), &session)) return 0;
  return session;
}

bool ObjectNamespaces::Sessions(std::vector<DWORD>& ids) const {
  if (fallbackMs_ != 0) {
    const DWORD now = GetTickCount();
    if (stale_.exchange(false) || static_cast<DWORD>(now - knownAt_) >= fallbackMs_) {
      knownListed_ = ListSessions(known_);
      knownAt_ = now;
    }
    ids = known_;
    return knownListed_;
  }
  return ListSessions(ids);
}

bool ObjectNamespaces::ListSessions(std::vector<DWORD>& ids) const {
  ids.clear();
  PWTS_SESSION_INFOA list = nullptr;
  DWORD count = 0;
  if (enumSessions_ && freeMemory_ && enumSessions_(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count) && list) {
    for (DWORD i = 0; i < count; ++i) ids.push_back(list[i].SessionId);
    freeMemory_(list);
    std::sort(ids.begin(), ids.end());
    return true;
  }
  for (DWORD id = 1; id <= kProbedSessions; ++id) ids.push_back(id);
  return false;
}

// The result of Sessions is ignored on purpose: listed or probed, `ids` is usable either way.
std::vector<ObjectNamespace> ObjectNamespaces::LookupOrder() const {
  std::vector<DWORD> ids;
  Sessions(ids);
  return kav::LookupOrder(OwnSession(), ids);
}

// Opens an object by its absolute path with either of the two ntdll calls, which share one
// signature. Failures are reported the Win32 way, as null plus a last error, so callers handle
// them like those of the Own branch.
HANDLE ObjectNamespaces::OpenByPath(PFN_NtOpenObject open, const std::string& path, ACCESS_MASK access) const {
  if (!open) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  // Port names are ASCII letters and digits, so the path widens byte by byte.
  std::vector<WCHAR> wide(path.begin(), path.end());
  UNICODE_STRING name{};
  // Length counts bytes, not characters, and the string needs no terminator: a path of 30
  // characters gives 60. `wide` owns the buffer and must live until the call returns.
  name.Length = static_cast<USHORT>(wide.size() * sizeof(WCHAR));
  name.MaximumLength = name.Length;
  name.Buffer = wide.data();
  OBJECT_ATTRIBUTES attributes{};
  attributes.Length = sizeof attributes;
  attributes.ObjectName = &name;
  HANDLE h = nullptr;
  const NTSTATUS status = open(&h, access, &attributes);
  // Negative NTSTATUS values are the warnings and errors.
  if (status < 0 || !h) {
    SetLastError(Win32ErrorOf(status));
    return nullptr;
  }
  return h;
}

bool ObjectNamespaces::OpenMapping(const ObjectNamespace& ns, const std::string& name, NamedMapping& out,
                                   MapAccess access) const {
  if (ns.kind == ObjectNamespace::Kind::Own) return out.Open(name, access);
  const ACCESS_MASK rights =
      SECTION_QUERY | SECTION_MAP_READ | (access == MapAccess::ReadWrite ? SECTION_MAP_WRITE : 0u);
  // Adopt owns the handle from here on and closes it if mapping fails. For a null handle it reads
  // the last error that OpenByPath set, so nothing that could change that error may run between
  // the two.
  return out.Adopt(OpenByPath(openSection_, ObjectPath(ns, name), rights), access);
}

HANDLE ObjectNamespaces::OpenMutant(const ObjectNamespace& ns, const std::string& name) const {
  // Own has no object path here (ObjectPath would return an empty string), so the Win32 call
  // resolves the plain name. Both branches ask for the same rights.
  if (ns.kind == ObjectNamespace::Kind::Own) return OpenMutexA(SYNCHRONIZE | MUTANT_QUERY_STATE, FALSE, name.c_str());
  return OpenByPath(openMutant_, ObjectPath(ns, name), SYNCHRONIZE | MUTANT_QUERY_STATE);
}

// An object path in the counted wide string of the ntdll calls. Port names
// are ASCII letters and digits, so the path widens byte by byte.
struct WidePath {
  explicit WidePath(const std::string& path) : wide(path.begin(), path.end()) {
    name.Length = static_cast<USHORT>(wide.size() * sizeof(WCHAR));
    name.MaximumLength = name.Length;
    name.Buffer = wide.data();
  }
  std::vector<WCHAR> wide;
  UNICODE_STRING name{};
};

template <class Make>
HANDLE ObjectNamespaces::MakeByPath(const std::string& path, LPSECURITY_ATTRIBUTES security, bool& existed,
                                    Make make) const {
  existed = false;
  WidePath wide(path);
  OBJECT_ATTRIBUTES attributes{};
  attributes.Length = sizeof attributes;
  attributes.ObjectName = &wide.name;
  attributes.Attributes = kObjOpenIf;
  attributes.SecurityDescriptor = security ? security->lpSecurityDescriptor : nullptr;
  HANDLE h = nullptr;
  const NTSTATUS status = make(&h, &attributes);
  if (status < 0 || !h) {
    SetLastError(status < 0 ? Win32ErrorOf(status) : ERROR_INVALID_HANDLE);
    return nullptr;
  }
  existed = status == kStatusObjectNameExists;
  return h;
}

HANDLE ObjectNamespaces::MakeMapping(const ObjectNamespace& ns, const std::string& name, DWORD size,
                                     LPSECURITY_ATTRIBUTES security, bool& existed) const {
  existed = false;
  if (ns.kind != ObjectNamespace::Kind::Session) {
    HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, security, PAGE_READWRITE, 0, size,
                                  CreationName(ns, name).c_str());
    existed = h && GetLastError() == ERROR_ALREADY_EXISTS;
    return h;
  }
  if (!createSection_) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  const long long bytes = size;
  return MakeByPath(ObjectPath(ns, name), security, existed, [&](PHANDLE h, POBJECT_ATTRIBUTES a) {
    // What CreateFileMappingA asks of a section of the name that exists.
    const ACCESS_MASK rights = 0x000F0000u /* the standard rights */ | SECTION_QUERY | SECTION_MAP_READ | SECTION_MAP_WRITE;
    return createSection_(h, rights, a, &bytes, PAGE_READWRITE, kSecCommit, nullptr);
  });
}

HANDLE ObjectNamespaces::MakeEvent(const ObjectNamespace& ns, const std::string& name, bool manualReset,
                                   LPSECURITY_ATTRIBUTES security, bool& existed) const {
  existed = false;
  if (ns.kind != ObjectNamespace::Kind::Session) {
    HANDLE h = CreateEventA(security, manualReset ? TRUE : FALSE, FALSE, CreationName(ns, name).c_str());
    existed = h && GetLastError() == ERROR_ALREADY_EXISTS;
    return h;
  }
  if (!createEvent_) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return MakeByPath(ObjectPath(ns, name), security, existed, [&](PHANDLE h, POBJECT_ATTRIBUTES a) {
    return createEvent_(h, EVENT_ALL_ACCESS, a, manualReset ? 0 : kSynchronizationEvent, 0);
  });
}

HANDLE ObjectNamespaces::OpenBlockEvent(const ObjectNamespace& ns, const std::string& name) const {
  const ACCESS_MASK rights = SYNCHRONIZE | EVENT_MODIFY_STATE;
  if (ns.kind == ObjectNamespace::Kind::Own) return OpenEventA(rights, FALSE, name.c_str());
  return OpenByPath(openEvent_, ObjectPath(ns, name), rights);
}

}  // namespace kav
