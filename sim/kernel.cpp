// Simulated kernel objects: the handle table, the named-object namespace,
// paging-file mappings and their views, semaphores, mutexes, events, waits
// and modules.
//
// Mappings, events, mutexes and semaphores carry a security descriptor
// (sim/security.h), named or not. Every open is checked against it and its
// handle keeps the rights granted; each call that uses a handle asks for the
// right Windows asks for (a view for writing: SECTION_MAP_WRITE; SetEvent
// and ResetEvent: EVENT_MODIFY_STATE; ReleaseSemaphore:
// SEMAPHORE_MODIFY_STATE; a wait: SYNCHRONIZE; ReleaseMutex: ownership
// only, which a wait gave). A Create...A call on a name that exists is an
// open asking what that call implies. The handles of other objects (files,
// devices) hold every right.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "sim/internal.h"
#include "sim/security.h"
#include "sim/sim.h"
#include "sim/sim_sessions.h"

namespace sim {
namespace {

struct SecuredObject : Object {
  explicit SecuredObject(ObjectType t) : type(t) {}
  ObjectType type;
  Descriptor security;
};

struct Section : SecuredObject {
  explicit Section(std::size_t n) : SecuredObject(ObjectType::Section), size(n), memory(new unsigned char[n]()) {}
  const char* Kind() const override { return "mapping"; }
  std::size_t size;
  std::unique_ptr<unsigned char[]> memory;
};

// What a Create...A call asks of an object of its name that exists already:
// for a section STANDARD_RIGHTS_REQUIRED, query, map read and write; for the
// others all access, as Windows does.
constexpr ACCESS_MASK kCreateOpensSection = 0x000F0007u;

// Specific rights that the calls using a handle ask for.
constexpr ACCESS_MASK kSectionMapWrite = 0x0002u, kSectionMapRead = 0x0004u, kSectionMapExecute = 0x0008u;
constexpr ACCESS_MASK kEventModifyState = 0x0002u, kSemaphoreModifyState = 0x0002u;
constexpr DWORD kFileMapCopy = 0x0001u, kFileMapExecute = 0x0020u;
constexpr ACCESS_MASK kEveryRight = 0xFFFFFFFFu;  // the handle of an object without security

// NTSTATUS values of the object-path calls.
constexpr NTSTATUS kStatusUnsuccessful = static_cast<NTSTATUS>(0xC0000001u);
// NTSTATUS is signed and these values have the top bit set, so the casts give negative numbers,
// which the usual success test (status >= 0) rejects.
constexpr NTSTATUS kStatusAccessDenied = static_cast<NTSTATUS>(0xC0000022u);
constexpr NTSTATUS kStatusTypeMismatch = static_cast<NTSTATUS>(0xC0000024u);
constexpr NTSTATUS kStatusNameNotFound = static_cast<NTSTATUS>(0xC0000034u);
constexpr NTSTATUS kStatusPathNotFound = static_cast<NTSTATUS>(0xC000003Au);
constexpr NTSTATUS kStatusInvalidParameter = static_cast<NTSTATUS>(0xC000000Du);

struct Semaphore : SecuredObject {
  Semaphore() : SecuredObject(ObjectType::Semaphore) {}
  const char* Kind() const override { return "semaphore"; }
  LONG count = 0;
  LONG maximum = 1;
  std::deque<std::uint64_t> waiting;  // the tickets of the threads waiting, longest first
  std::uint64_t nextTicket = 0;
};

struct MutexObject : SecuredObject {
  MutexObject() : SecuredObject(ObjectType::Mutex) {}
  const char* Kind() const override { return "mutex"; }
  std::thread::id owner{};
  int depth = 0;
  bool abandoned = false;  // its owner ended holding it: the next taker is told
};

struct EventObject : SecuredObject {
  EventObject() : SecuredObject(ObjectType::Event) {}
  const char* Kind() const override { return "event"; }
  std::string name;
  bool manualReset = false;
  bool signalled = false;
  // True when the event was signalled; an auto-reset event is taken then.
  bool Take() {
    if (!signalled) return false;
    if (!manualReset) signalled = false;
    return true;
  }
};

// Mapping a section again gives the same base address, so views are counted per address. The
// shared pointer keeps the memory after the mapping's last handle is closed.
struct View {
  std::shared_ptr<Section> section;
  int references = 0;
};

struct Kernel {
  struct Handle {
    std::shared_ptr<Object> object;
    ACCESS_MASK access = 0;  // the rights granted at the open
  };
  std::map<HANDLE, Handle> handles;
  // Goes up in steps of 4 and is not set back by ResetKernelObjects, so a stale handle is not
  // found rather than reaching a newer object.
  std::uintptr_t nextHandle = 0x100;
  // Keyed by object path. The pointers are weak so that a name doesn't keep its object: when the
  // last owner goes, the name is free again.
  std::map<std::string, std::weak_ptr<Object>> named;
  std::map<const void*, View> views;
  // Counts the mappings not yet undone: two maps of one section add 2 here but make one entry in
  // `views`.
  std::size_t viewCount = 0;
  struct Module {
    std::map<std::string, FARPROC> entries;
  };
  std::map<std::string, Module> modules;  // registered, keyed by lower-case name
  std::map<HMODULE, std::string> loaded;  // one handle per LoadLibraryA
  std::set<std::string> pinned;           // loaded for the life of the process
  std::uintptr_t nextModule = 0x40000000;
};

Kernel& K() {
  static auto* k = new Kernel;
  return *k;
}

// Changes ASCII letters only, whatever the locale; other bytes pass through as they are.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

}  // namespace

HANDLE AddHandle(std::shared_ptr<Object> object) { return AddHandle(std::move(object), kEveryRight); }

HANDLE AddHandle(std::shared_ptr<Object> object, ACCESS_MASK access) {
  Guard g(Mutex());
  Kernel& k = K();
  HANDLE h = reinterpret_cast<HANDLE>(k.nextHandle);
  k.nextHandle += 4;
  k.handles[h] = Kernel::Handle{std::move(object), access};
  return h;
}

std::shared_ptr<Object> FindHandle(HANDLE h) {
  Guard g(Mutex());
  auto it = K().handles.find(h);
  return it == K().handles.end() ? nullptr : it->second.object;
}

std::shared_ptr<Object> FindHandleWith(HANDLE h, ACCESS_MASK needed, bool (*isT)(const Object&)) {
  Guard g(Mutex());
  auto it = K().handles.find(h);
  if (it == K().handles.end() || !isT(*it->second.object)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if ((needed & ~it->second.access) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return it->second.object;
}

bool RemoveHandle(HANDLE h) {
  std::shared_ptr<Object> object;
  {
    Guard g(Mutex());
    auto it = K().handles.find(h);
    if (it == K().handles.end()) return false;
    object = std::move(it->second.object);
    K().handles.erase(it);
    object->OnHandleClosed();
  }
  return true;  // the object dies here unless other handles or views keep it
}

std::shared_ptr<Object> FindNamed(const std::string& name) { return FindPath(ObjectPathOf(name)); }

std::shared_ptr<Object> FindPath(const std::string& path) {
  Guard g(Mutex());
  auto it = K().named.find(path);
  if (it == K().named.end()) return nullptr;
  auto object = it->second.lock();
  // A dead entry is cleared when it is looked up, so the name counts as free from then on.
  if (!object) K().named.erase(it);
  return object;
}

void AddNamed(const std::string& name, std::shared_ptr<Object> object) {
  // Replaces whatever the name held, so creators look the name up first and keep the lock from
  // that lookup to this call. Otherwise two threads could each make an object for one name.
  Guard g(Mutex());
  K().named[ObjectPathOf(name)] = object;
}

void DropNamesUnder(const std::string& directory) {
  auto& named = K().named;
  // Names with a common prefix are neighbours in the ordered map, so the walk stops at the first
  // that doesn't match. The match is on characters, not path parts: "\A" would also drop "\AB",
  // while "\A\" would not. The objects live on through their handles.
  for (auto it = named.lower_bound(directory); it != named.end() && it->first.rfind(directory, 0) == 0;)
    it = named.erase(it);
}

std::size_t LiveHandleCount() {
  Guard g(Mutex());
  return K().handles.size();
}

std::size_t LiveViewCount() {
  Guard g(Mutex());
  return K().viewCount;
}

// Registered modules stay, since only loads and pins are cleared. Threads woken at the end still
// hold their objects by shared pointer, so emptying the tables doesn't free what they wait on.
void ResetKernelObjects() {
  Guard g(Mutex());
  Kernel& k = K();
  k.handles.clear();
  k.named.clear();
  k.views.clear();
  k.viewCount = 0;
  k.loaded.clear();
  k.pinned.clear();
  ResetSessions();
  NotifyAll();
}

namespace {

// The security that a Create...A call gives its new object: its attributes'
// descriptor (false for a pointer that is none of ours) completed from the
// caller's token.
bool NewSecurity(LPSECURITY_ATTRIBUTES sa, Descriptor& out) {
  Descriptor given;
  const bool has = sa && sa->lpSecurityDescriptor;
  if (has && !DescriptorOf(sa->lpSecurityDescriptor, given)) return false;
  out = NewObjectSecurity(has ? &given : nullptr, Current());
  return true;
}

// The rights the calling identity gets when it asks `access` of `object`;
// false: access denied.
bool Grants(const SecuredObject& object, ACCESS_MASK access, ACCESS_MASK& granted) {
  return AccessCheck(object.security, object.type, Current(), access, granted);
}

// The object path of an ntdll call: the ASCII of its counted string.
bool PathOf(const OBJECT_ATTRIBUTES* a, std::string& path) {
  // Length counts bytes, so an odd value can't be whole characters. A root directory is refused
  // because only absolute paths are resolved.
  if (!a || a->Length != sizeof(OBJECT_ATTRIBUTES) || a->RootDirectory || !a->ObjectName ||
      !a->ObjectName->Buffer || a->ObjectName->Length % 2 || a->ObjectName->Length > a->ObjectName->MaximumLength)
    return false;
  path.clear();
  for (USHORT i = 0; i < a->ObjectName->Length / 2; ++i) {
    const WCHAR c = a->ObjectName->Buffer[i];
    // Refused rather than cut or replaced, so that two different names can't end up as the same
    // path.
    if (c == 0 || c > 0x7E) return false;
    path += static_cast<char>(c);
  }
  return !path.empty() && path[0] == '\\';
}

template <class T>
NTSTATUS OpenByPath(const char* function, PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes) {
  if (Fault(function)) return kStatusUnsuccessful;
  std::string path;
  if (!handle || !PathOf(attributes, path)) return kStatusInvalidParameter;
  Guard g(Mutex());
  if (!NamespaceExists(path)) return kStatusPathNotFound;
  auto object = FindPath(path);
  if (!object) return kStatusNameNotFound;
  auto typed = std::dynamic_pointer_cast<T>(object);
  if (!typed) return kStatusTypeMismatch;
  ACCESS_MASK granted = 0;
  if (!Grants(*typed, access, granted)) return kStatusAccessDenied;
  *handle = AddHandle(typed, granted);
  return 0;
}

constexpr NTSTATUS kStatusNameCollision = static_cast<NTSTATUS>(0xC0000035u);

// An ntdll create by object path: an object of the name that exists is
// opened (asking `access`) only with OBJ_OPENIF, and only when it is of kind
// T; a new one gets the attributes' descriptor completed from the caller's
// token, and a handle with all access.
template <class T>
NTSTATUS CreateByPath(const char* function, PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                      const std::function<std::shared_ptr<T>()>& make) {
  if (Fault(function)) return kStatusUnsuccessful;
  std::string path;
  if (!handle || !PathOf(attributes, path)) return kStatusInvalidParameter;
  Guard g(Mutex());
  if (!NamespaceExists(path)) return kStatusPathNotFound;
  if (auto existing = FindPath(path)) {
    if (!(attributes->Attributes & kObjOpenIf)) return kStatusNameCollision;
    auto typed = std::dynamic_pointer_cast<T>(existing);
    if (!typed) return kStatusTypeMismatch;
    ACCESS_MASK granted = 0;
    if (!Grants(*typed, access, granted)) return kStatusAccessDenied;
    *handle = AddHandle(typed, granted);
    return kStatusObjectNameExists;
  }
  std::shared_ptr<T> object = make();
  if (!object) return kStatusInvalidParameter;
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = attributes->SecurityDescriptor;
  if (!NewSecurity(&sa, object->security)) return kStatusInvalidParameter;
  K().named[path] = object;
  *handle = AddHandle(object, AllAccess(object->type));
  return 0;
}

}  // namespace

NTSTATUS NTAPI SimNtCreateSection(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                                  const long long* maximumSize, ULONG protect, ULONG, HANDLE file) {
  std::string path;
  if (PathOf(attributes, path) && !MayCreateMappingAt(path)) return kStatusAccessDenied;
  return CreateByPath<Section>("NtCreateSection", handle, access, attributes, [&]() -> std::shared_ptr<Section> {
    // Only paging-file sections of a page or so are simulated.
    if (file || protect != PAGE_READWRITE || !maximumSize || *maximumSize <= 0 || *maximumSize > (1 << 24))
      return nullptr;
    return std::make_shared<Section>(static_cast<std::size_t>(*maximumSize));
  });
}

NTSTATUS NTAPI SimNtCreateEvent(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, int eventType,
                                unsigned char initialState) {
  return CreateByPath<EventObject>("NtCreateEvent", handle, access, attributes, [&]() -> std::shared_ptr<EventObject> {
    if (eventType != 0 && eventType != 1) return nullptr;
    auto ev = std::make_shared<EventObject>();
    ev->manualReset = eventType == 0;
    ev->signalled = initialState != 0;
    return ev;
  });
}

NTSTATUS NTAPI SimNtOpenSection(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes) {
  return OpenByPath<Section>("NtOpenSection", handle, access, attributes);
}

NTSTATUS NTAPI SimNtOpenMutant(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes) {
  return OpenByPath<MutexObject>("NtOpenMutant", handle, access, attributes);
}

NTSTATUS NTAPI SimNtOpenEvent(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes) {
  return OpenByPath<EventObject>("NtOpenEvent", handle, access, attributes);
}

namespace {

// An open of `object` asking `access`: a handle holding what was granted,
// or null with ERROR_ACCESS_DENIED.
HANDLE OpenChecked(const std::shared_ptr<SecuredObject>& object, ACCESS_MASK access) {
  ACCESS_MASK granted = 0;
  if (!Grants(*object, access, granted)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return AddHandle(object, granted);
}

}  // namespace

void RegisterModule(const std::string& name,
                    std::initializer_list<std::pair<const char*, FARPROC>> entries) {
  Guard g(Mutex());
  // Registering a name again replaces its whole entry list. Handles loaded earlier then resolve
  // against the new list, because GetProcAddress goes from the handle to the name and from there
  // to the entries.
  auto& m = K().modules[Lower(name)];
  m.entries.clear();
  for (auto& [n, f] : entries) m.entries[n] = f;
}

// Handles already loaded stay in the table and can still be freed, but GetProcAddress on them
// fails with ERROR_PROC_NOT_FOUND until the name is registered again.
void UnregisterModule(const std::string& name) {
  Guard g(Mutex());
  K().modules.erase(Lower(name));
}

std::size_t LoadedModules() {
  Guard g(Mutex());
  return K().loaded.size();
}

bool ModulePinned(const std::string& name) {
  Guard g(Mutex());
  return K().pinned.count(Lower(name)) != 0;
}

}  // namespace sim

using namespace sim;

BOOL CloseHandle(HANDLE h) {
  if (Fault("CloseHandle")) return FALSE;
  if (!RemoveHandle(h)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  NotifyAll();
  return TRUE;
}

// The pseudo-handle of the calling process.
HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)); }

// Within this process only. DUPLICATE_SAME_ACCESS keeps the rights; asking
// for fewer gives fewer; asking for more than the source holds is a new open
// of the object, checked against its security as the caller.
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target, DWORD access,
                     BOOL, DWORD options) {
  if (Fault("DuplicateHandle")) return FALSE;
  if (target) *target = nullptr;
  if (sourceProcess != GetCurrentProcess() || targetProcess != GetCurrentProcess() || !target ||
      (options & ~(DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS)) != 0)
    return Fail(ERROR_INVALID_PARAMETER);
  Guard g(Mutex());
  auto it = K().handles.find(source);
  if (it == K().handles.end()) return Fail(ERROR_INVALID_HANDLE);
  const auto entry = it->second;
  ACCESS_MASK granted = entry.access;
  if (!(options & DUPLICATE_SAME_ACCESS)) {
    auto secured = std::dynamic_pointer_cast<SecuredObject>(entry.object);
    const ACCESS_MASK wanted = secured ? MapGeneric(secured->type, access) : access;
    if ((wanted & ~entry.access) != 0 && !(secured && Grants(*secured, access, granted))) {
      if (options & DUPLICATE_CLOSE_SOURCE) RemoveHandle(source);  // closed whatever the outcome
      return Fail(ERROR_ACCESS_DENIED);
    }
    granted = wanted;
  }
  *target = AddHandle(entry.object, granted);
  if (options & DUPLICATE_CLOSE_SOURCE) RemoveHandle(source);
  return TRUE;
}

HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD sizeHigh, DWORD sizeLow,
                          LPCSTR name) {
  if (Fault("CreateFileMappingA")) return nullptr;
  if (file != INVALID_HANDLE_VALUE || protect != PAGE_READWRITE) {
    SetLastError(ERROR_INVALID_PARAMETER);  // only paging-file sections are simulated
    return nullptr;
  }
  Guard g(Mutex());
  if (name && *name) {
    if (auto existing = FindNamed(name)) {
      auto section = std::dynamic_pointer_cast<Section>(existing);
      if (!section) {
        SetLastError(ERROR_INVALID_HANDLE);  // the name belongs to another kind of object
        return nullptr;
      }
      HANDLE h = OpenChecked(section, kCreateOpensSection);
      if (h) SetLastError(ERROR_ALREADY_EXISTS);
      return h;
    }
    // A new section in the global namespace from a user's session takes a privilege.
    if (!MayCreateMappingAt(ObjectPathOf(name))) {
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
  }
  Descriptor security;
  if (!NewSecurity(sa, security)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (sizeHigh != 0 || sizeLow == 0) {
    SetLastError(sizeHigh ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto section = std::make_shared<Section>(sizeLow);
  section->security = std::move(security);
  if (name && *name) AddNamed(name, section);
  HANDLE h = AddHandle(section, AllAccess(ObjectType::Section));
  SetLastError(ERROR_SUCCESS);
  return h;
}

HANDLE OpenFileMappingA(DWORD access, BOOL, LPCSTR name) {
  if (Fault("OpenFileMappingA")) return nullptr;
  Guard g(Mutex());
  auto section = name ? std::dynamic_pointer_cast<Section>(FindNamed(name)) : nullptr;
  if (!section) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return OpenChecked(section, access);
}

// FILE_MAP_ALL_ACCESS maps a view as FILE_MAP_WRITE does; a copy-on-write
// view reads the section.
LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes) {
  if (Fault("MapViewOfFile")) return nullptr;
  ACCESS_MASK needed = 0;
  if (access == FILE_MAP_ALL_ACCESS) needed = kSectionMapWrite;
  else needed = (access & (kSectionMapWrite | kSectionMapRead)) | (access & kFileMapCopy ? kSectionMapRead : 0u) |
                (access & kFileMapExecute ? kSectionMapExecute : 0u);
  if (needed == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Guard g(Mutex());
  auto section = FindHandleAsWith<Section>(mapping, needed);
  if (!section) return nullptr;
  if (offsetHigh != 0 || offsetLow != 0 || bytes > section->size) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  void* base = section->memory.get();
  View& v = K().views[base];
  v.section = section;
  ++v.references;
  ++K().viewCount;
  return base;
}

BOOL UnmapViewOfFile(LPCVOID base) {
  if (Fault("UnmapViewOfFile")) return FALSE;
  Guard g(Mutex());
  auto it = K().views.find(base);
  if (it == K().views.end()) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  --K().viewCount;
  // The total drops with each unmap, the entry only with the last: after two maps, the first unmap
  // leaves the address valid. Erasing the entry gives up its hold on the section's memory.
  if (--it->second.references == 0) K().views.erase(it);
  return TRUE;
}

BOOL FlushViewOfFile(LPCVOID base, SIZE_T bytes) {
  if (Fault("FlushViewOfFile")) return FALSE;
  Guard g(Mutex());
  // There is no backing file to write to, so only the arguments are checked. `base` must be the
  // exact address MapViewOfFile returned, not one inside the view.
  auto it = K().views.find(base);
  if (it == K().views.end() || bytes > it->second.section->size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

SIZE_T VirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION info, SIZE_T length) {
  if (!info || length < sizeof(MEMORY_BASIC_INFORMATION)) return 0;
  Guard g(Mutex());
  auto p = static_cast<const unsigned char*>(address);
  for (auto& [base, v] : K().views) {
    auto b = static_cast<const unsigned char*>(base);
    // An address 40 bytes into a 100-byte section matches and gives a region size of 60; the
    // address just past the end belongs to no view.
    if (p >= b && p < b + v.section->size) {
      std::memset(info, 0, sizeof *info);
      info->BaseAddress = const_cast<unsigned char*>(b);
      info->AllocationBase = info->BaseAddress;
      // A real view covers whole pages; the simulation gives the exact size
      // so that a reader that trusts the region size still stays in bounds.
      info->RegionSize = v.section->size - static_cast<SIZE_T>(p - b);
      info->Protect = PAGE_READWRITE;
      return sizeof *info;
    }
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return 0;
}

// A Create...A call on a name that exists: a new handle to that object when
// it is of kind T and the caller may have all access to it
// (ERROR_ALREADY_EXISTS), else null (ERROR_INVALID_HANDLE, ERROR_ACCESS_DENIED).
// False when the name is free (or empty): the caller makes the object.
template <class T>
bool OpenExistingNamed(LPCSTR name, HANDLE& out) {
  if (!name || !*name) return false;
  auto existing = FindNamed(name);
  if (!existing) return false;
  auto object = std::dynamic_pointer_cast<T>(existing);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);  // the name belongs to another kind of object
    out = nullptr;
    return true;
  }
  out = OpenChecked(object, AllAccess(object->type));
  if (out) SetLastError(ERROR_ALREADY_EXISTS);
  return true;
}

// A new kernel object's security and first handle (all access).
template <class T>
HANDLE MakeObject(LPSECURITY_ATTRIBUTES sa, const std::shared_ptr<T>& object, LPCSTR name) {
  if (!NewSecurity(sa, object->security)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (name && *name) AddNamed(name, object);
  HANDLE h = AddHandle(object, AllAccess(object->type));
  SetLastError(ERROR_SUCCESS);
  return h;
}

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES sa, LONG initial, LONG maximum, LPCSTR name) {
  if (Fault("CreateSemaphoreA")) return nullptr;
  if (maximum <= 0 || initial < 0 || initial > maximum) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Guard g(Mutex());
  if (HANDLE h = nullptr; OpenExistingNamed<Semaphore>(name, h)) return h;
  auto s = std::make_shared<Semaphore>();
  s->count = initial;
  s->maximum = maximum;
  return MakeObject(sa, s, name);
}

BOOL ReleaseSemaphore(HANDLE sem, LONG release, LPLONG previous) {
  if (Fault("ReleaseSemaphore")) return FALSE;
  Guard g(Mutex());
  auto s = FindHandleAsWith<Semaphore>(sem, kSemaphoreModifyState);
  if (!s) return FALSE;
  if (release <= 0 || s->count + release > s->maximum) {
    SetLastError(ERROR_TOO_MANY_POSTS);
    return FALSE;
  }
  if (previous) *previous = s->count;
  s->count += release;
  NotifyAll();
  return TRUE;
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES sa, BOOL initialOwner, LPCSTR name) {
  if (Fault("CreateMutexA")) return nullptr;
  Guard g(Mutex());
  if (HANDLE h = nullptr; OpenExistingNamed<MutexObject>(name, h)) return h;
  auto m = std::make_shared<MutexObject>();
  if (initialOwner) {
    m->owner = std::this_thread::get_id();
    m->depth = 1;
  }
  return MakeObject(sa, m, name);
}

HANDLE OpenMutexA(DWORD access, BOOL, LPCSTR name) {
  if (Fault("OpenMutexA")) return nullptr;
  Guard g(Mutex());
  auto m = name ? std::dynamic_pointer_cast<MutexObject>(FindNamed(name)) : nullptr;
  if (!m) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return OpenChecked(m, access);
}

BOOL ReleaseMutex(HANDLE mutex) {
  if (Fault("ReleaseMutex")) return FALSE;
  Guard g(Mutex());
  auto m = FindHandleAs<MutexObject>(mutex);
  if (!m) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (m->depth == 0 || m->owner != std::this_thread::get_id()) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  if (--m->depth == 0) m->owner = std::thread::id{};
  NotifyAll();
  return TRUE;
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState, LPCSTR name) {
  if (Fault("CreateEventA")) return nullptr;
  Guard g(Mutex());
  if (HANDLE h = nullptr; OpenExistingNamed<EventObject>(name, h)) return h;
  auto ev = std::make_shared<EventObject>();
  ev->manualReset = manualReset != FALSE;
  ev->signalled = initialState != FALSE;
  if (name && *name) ev->name = name;
  return MakeObject(sa, ev, name);
}

BOOL SetEvent(HANDLE event) {
  if (Fault("SetEvent")) return FALSE;
  std::string name;
  {
    Guard g(Mutex());
    auto ev = FindHandleAsWith<EventObject>(event, kEventModifyState);
    if (!ev) return FALSE;
    ev->signalled = true;
    name = ev->name;
    NotifyAll();
  }
  if (!name.empty()) RunSignalHook(name);
  return TRUE;
}

HANDLE OpenEventA(DWORD access, BOOL, LPCSTR name) {
  if (Fault("OpenEventA")) return nullptr;
  Guard g(Mutex());
  auto ev = name ? std::dynamic_pointer_cast<EventObject>(FindNamed(name)) : nullptr;
  if (!ev) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return OpenChecked(ev, access);
}

BOOL ResetEvent(HANDLE event) {
  if (Fault("ResetEvent")) return FALSE;
  Guard g(Mutex());
  auto ev = FindHandleAsWith<EventObject>(event, kEventModifyState);
  if (!ev) return FALSE;
  ev->signalled = false;
  return TRUE;
}

namespace sim {

// The caller holds the lock, as FindHandleAs keeps it only for the lookup. A handle that is no
// event is ignored and the last error stays as it was, so a completion doesn't disturb the
// caller's error.
void SignalEventObject(HANDLE event) {
  if (auto ev = FindHandleAs<EventObject>(event)) {
    ev->signalled = true;
    NotifyAll();
  }
}

void ClearEventObject(HANDLE event) {
  if (auto ev = FindHandleAs<EventObject>(event)) ev->signalled = false;
}

bool AbandonMutex(HANDLE mutex) {
  Guard g(Mutex());
  auto m = FindHandleAs<MutexObject>(mutex);
  if (!m || m->depth == 0) return false;
  m->owner = std::thread::id{};
  m->depth = 0;
  m->abandoned = true;
  NotifyAll();
  return true;
}

}  // namespace sim

// Events only, and "any of them" only: what the library waits for. The first
// signalled one ends the wait (an auto-reset one is taken). An overlapped
// read under way completes (and sets its event) as its bytes arrive: the wait
// wakes no later than the next moment one may complete by itself.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms) {
  if (Fault("WaitForMultipleObjects")) return WAIT_FAILED;
  std::unique_lock<std::recursive_mutex> lock(Mutex());
  std::vector<std::shared_ptr<EventObject>> events;
  for (DWORD i = 0; handles && i < count; ++i) {
    if (!FindHandleAs<EventObject>(handles[i])) break;
    auto ev = FindHandleAsWith<EventObject>(handles[i], SYNCHRONIZE);
    if (!ev) return WAIT_FAILED;  // a handle that may not wait: ERROR_ACCESS_DENIED
    events.push_back(std::move(ev));
  }
  if (count == 0 || waitAll || events.size() != count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  DWORD which = 0;
  auto ready = [&] {
    AdvanceOverlappedReads();
    for (DWORD i = 0; i < count; ++i)
      if (events[i]->signalled) {
        which = i;
        return true;
      }
    return false;
  };
  const DWORD start = GetTickCount();
  for (;;) {
    if (ready()) break;
    DWORD step = ms;
    const DWORD now = GetTickCount();
    if (ms != INFINITE) {
      const DWORD spent = now - start;
      if (spent >= ms) return WAIT_TIMEOUT;
      step = ms - spent;
    }
    DWORD at = 0;
    const bool timed = NextOverlappedChange(&at);
    if (timed) step = std::min<DWORD>(step, static_cast<std::int32_t>(at - now) > 0 ? at - now : 1);
    if (WaitUntil(lock, step, ready)) break;
    if (step == INFINITE) return WAIT_FAILED;  // only on the virtual clock, where nothing else would ever come
  }
  events[which]->Take();
  return WAIT_OBJECT_0 + which;
}

namespace {

// A timed wait that the event does not end is a sleep of its length: the
// sleep hook plays the other party at its end, and the event is looked at
// once more. On the virtual clock it is a Sleep outright.
DWORD WaitForEvent(std::unique_lock<std::recursive_mutex>& lock, const std::shared_ptr<EventObject>& ev, DWORD ms) {
  if (ev->Take()) return WAIT_OBJECT_0;
  // A poll ends here, without a sleep or its hook.
  if (ms == 0) return WAIT_TIMEOUT;
  if (VirtualClock() && ms != INFINITE) {
    // Let go for the sleep, so that whoever sets the event meanwhile can take the lock. The
    // caller's shared pointer keeps the event alive even if its handle is closed by then.
    lock.unlock();
    Sleep(ms);
    lock.lock();
    return ev->Take() ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  }
  if (WaitUntil(lock, ms, [&] { return ev->signalled; })) {
    ev->Take();
    return WAIT_OBJECT_0;
  }
  lock.unlock();
  RunSleepHook(ms);
  lock.lock();
  return ev->Take() ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

}  // namespace

DWORD WaitForSingleObject(HANDLE h, DWORD ms) {
  if (Fault("WaitForSingleObject")) return WAIT_FAILED;
  std::unique_lock<std::recursive_mutex> lock(Mutex());
  auto object = FindHandle(h);
  if (std::dynamic_pointer_cast<SecuredObject>(object) &&
      !FindHandleWith(h, SYNCHRONIZE, [](const Object&) { return true; }))
    return WAIT_FAILED;  // the handle may not wait: ERROR_ACCESS_DENIED
  if (auto ev = std::dynamic_pointer_cast<EventObject>(object)) return WaitForEvent(lock, ev, ms);
  if (auto s = std::dynamic_pointer_cast<Semaphore>(object)) {
    if (s->count > 0 && s->waiting.empty()) {
      --s->count;
      return WAIT_OBJECT_0;
    }
    // A count released while threads wait goes to the one waiting longest: on
    // Windows the release satisfies a waiter's wait at once, so the thread
    // that released it cannot take it straight back and starve the others.
    const std::uint64_t ticket = s->nextTicket++;
    s->waiting.push_back(ticket);
    const bool got = WaitUntil(lock, ms, [&] { return s->count > 0 && s->waiting.front() == ticket; });
    s->waiting.erase(std::find(s->waiting.begin(), s->waiting.end(), ticket));
    if (got) --s->count;
    if (s->count > 0 && !s->waiting.empty()) NotifyAll();  // the next one's turn
    return got ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  }
  if (auto m = std::dynamic_pointer_cast<MutexObject>(object)) {
    auto self = std::this_thread::get_id();
    if (!WaitUntil(lock, ms, [&] { return m->depth == 0 || m->owner == self; })) return WAIT_TIMEOUT;
    m->owner = self;
    ++m->depth;
    if (!m->abandoned) return WAIT_OBJECT_0;
    m->abandoned = false;
    return WAIT_ABANDONED;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return WAIT_FAILED;
}

HMODULE LoadLibraryA(LPCSTR name) {
  if (Fault("LoadLibraryA")) return nullptr;
  Guard g(Mutex());
  Kernel& k = K();
  if (!name || k.modules.find(Lower(name)) == k.modules.end()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // Each load gets a fresh value, 0x40000000, then 0x40010000 and so on, even for the same name,
  // so one FreeLibrary undoes exactly one load.
  HMODULE h = reinterpret_cast<HMODULE>(k.nextModule);
  k.nextModule += 0x10000;
  k.loaded[h] = Lower(name);
  return h;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  if (Fault("GetProcAddress")) return nullptr;
  Guard g(Mutex());
  Kernel& k = K();
  auto l = k.loaded.find(module);
  if (l == k.loaded.end() || !name) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto m = k.modules.find(l->second);
  if (m == k.modules.end()) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  auto e = m->second.entries.find(name);
  // An entry registered with a null function counts as missing, so a test can offer a module that
  // lacks a function.
  if (e == m->second.entries.end() || !e->second) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return e->second;
}

// Only the pin is modelled: a module loaded now stays for the process's life.
BOOL GetModuleHandleExA(DWORD flags, LPCSTR name, HMODULE* module) {
  if (Fault("GetModuleHandleExA")) return FALSE;
  Guard g(Mutex());
  Kernel& k = K();
  if (module) *module = nullptr;
  // Finds the module by name among the loaded handles. If it was loaded more than once, the lowest
  // handle, which is the oldest still loaded, is given back; no new handle is made.
  auto l = std::find_if(k.loaded.begin(), k.loaded.end(),
                        [&](const auto& m) { return name && m.second == Lower(name); });
  // The flags are compared as a whole, so the pin combined with another flag is refused. A module
  // that isn't loaded is reported first, whatever the flags.
  if (l == k.loaded.end() || flags != GET_MODULE_HANDLE_EX_FLAG_PIN) {
    SetLastError(l == k.loaded.end() ? ERROR_MOD_NOT_FOUND : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  k.pinned.insert(l->second);
  if (module) *module = l->first;
  return TRUE;
}

BOOL FreeLibrary(HMODULE module) {
  if (Fault("FreeLibrary")) return FALSE;
  Guard g(Mutex());
  // Removes the handle of a pinned module as well; the pin is kept by name in its own set, so
  // ModulePinned still reports it.
  if (K().loaded.erase(module) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
