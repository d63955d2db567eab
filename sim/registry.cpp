// The simulated registry: four roots, nested keys, typed values of any size.
// Opened keys are handles in the simulation's handle table, so a key that is
// never closed shows up in the leak check.
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/internal.h"
#include "sim/sim.h"
#include "sim/sim_registry.h"

namespace sim {
namespace {

// Keeps a registry in memory and serves it both to the tests' control functions and to the Win32
// calls. The control functions walk a full text path with WalkPath and pass no fault point or
// access check. The Win32 calls that can be made to fail ask Fault, turn the handle into a key
// with Resolve, split the subkey path and Walk the tree. Both sides hold the simulation's lock
// while they use the tree. A handle shares ownership of its key, so a deleted key lives on,
// marked, until its last handle goes.
struct RegValue {
  std::string name;  // as first set
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// Both maps are keyed by Fold(name), so lookups ignore case while `name` keeps the spelling of the
// first creation. Once `deleted` is set it is never cleared: a key created again under the same
// name is a new object.
struct RegKey {
  std::string name;
  RegKey* parent = nullptr;  // the parent outlives its children in the tree
  std::map<std::string, std::shared_ptr<RegKey>> subkeys;  // by folded name
  std::map<std::string, RegValue> values;                  // by folded name
  bool deleted = false;
};

// The access mask is fixed when the handle is made and is checked by Resolve on each use.
struct KeyHandle : Object {
  const char* Kind() const override { return "registry key"; }
  std::shared_ptr<RegKey> key;
  REGSAM access = 0;
};

constexpr const char* kRootNames[4] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE",
                                       "HKEY_USERS"};

struct Registry {
  std::shared_ptr<RegKey> roots[4];
  Registry() { Clear(); }
  // The old trees are marked before they are replaced, so a handle that survives from before gets
  // ERROR_KEY_DELETED instead of working on a detached tree.
  void Clear() {
    for (auto& r : roots) {
      if (r) MarkDeleted(*r);
      r = std::make_shared<RegKey>();
    }
  }
  static void MarkDeleted(RegKey& k) {
    k.deleted = true;
    for (auto& [n, sub] : k.subkeys) MarkDeleted(*sub);
  }
};

// Built on first use, which is also when the reset hook is registered. Callers already hold the
// lock then and OnReset takes it again, which works only because the mutex is recursive.
Registry& G() {
  static auto* g = [] {
    auto* r = new Registry;
    OnReset([] {
      Guard guard(Mutex());
      G().Clear();
    });
    return r;
  }();
  return *g;
}

std::string Fold(const std::string& s) {
  std::string out = s;
  // Only A to Z are folded; other bytes stay as they are, so the result does not depend on the
  // locale.
  for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// Gives the index into Registry::roots and kRootNames, or -1 for an ordinary handle. For example
// 0x80000002 gives 2, HKEY_LOCAL_MACHINE.
int RootIndex(HKEY key) {
  const auto v = reinterpret_cast<ULONG_PTR>(key);
  if (v >= 0x80000000u && v <= 0x80000003u) return static_cast<int>(v - 0x80000000u);
  return -1;
}

// A failing fault point returns the error the test chose; never "success".
LSTATUS FaultStatus() {
  // Fault leaves the chosen error as the thread's last error, but registry functions return their
  // status, so it is fetched from there. This must run before anything else changes the last
  // error.
  const DWORD e = GetLastError();
  return static_cast<LSTATUS>(e ? e : ERROR_GEN_FAILURE);
}

// The key behind a handle, with the access it was opened with. Predefined
// keys are always present and allow everything.
LSTATUS Resolve(HKEY key, REGSAM need, std::shared_ptr<RegKey>* out) {
  const int root = RootIndex(key);
  if (root >= 0) {
    *out = G().roots[root];
    return ERROR_SUCCESS;
  }
  auto h = FindHandleAs<KeyHandle>(key);
  // A handle of another kind of object is refused here like an unknown one.
  if (!h) return ERROR_INVALID_HANDLE;
  if (h->key->deleted) return ERROR_KEY_DELETED;
  // Every bit of `need` must have been granted; a `need` of 0 accepts a handle with any access.
  if ((h->access & need) != need) return ERROR_ACCESS_DENIED;
  *out = h->key;
  return ERROR_SUCCESS;
}

// Splits a subkey path. A leading backslash or an empty component in the
// middle is a bad path; one trailing backslash is allowed.
LSTATUS SplitSubKey(const char* sub, std::vector<std::string>* parts) {
  parts->clear();
  // No path gives no parts, which Walk takes as the base key itself.
  if (!sub || !*sub) return ERROR_SUCCESS;
  const std::string s = sub;
  if (s[0] == '\\') return ERROR_BAD_PATHNAME;
  std::size_t start = 0;
  while (start < s.size()) {
    const std::size_t end = s.find('\\', start);
    const std::size_t stop = end == std::string::npos ? s.size() : end;
    // For "a\\b\\" the loop ends after "b", because start has reached the size; for "a\\\\b" the
    // second component starts and stops at 2 and is refused.
    if (stop == start) return ERROR_BAD_PATHNAME;
    if (stop - start > 255) return ERROR_INVALID_PARAMETER;
    parts->push_back(s.substr(start, stop - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return ERROR_SUCCESS;
}

// Follows the parts down from `key`, adding missing keys if `create` is set, else returning null
// at the first gap. `created` may be null; it is only ever set to true, so the caller must start
// it at false.
std::shared_ptr<RegKey> Walk(std::shared_ptr<RegKey> key, const std::vector<std::string>& parts, bool create,
                             bool* created) {
  for (const auto& part : parts) {
    auto& subs = key->subkeys;
    auto it = subs.find(Fold(part));
    if (it == subs.end()) {
      if (!create) return nullptr;
      auto child = std::make_shared<RegKey>();
      child->name = part;
      child->parent = key.get();
      it = subs.emplace(Fold(part), child).first;
      if (created) *created = true;
    }
    key = it->second;
  }
  return key;
}

// Control paths: "ROOT\\sub\\key".
std::shared_ptr<RegKey> WalkPath(const std::string& path, bool create) {
  const std::size_t sep = path.find('\\');
  // Without a backslash the whole path is the root name, and the result is the root key. Root
  // names are compared exactly, with case.
  const std::string root = path.substr(0, sep);
  int index = -1;
  for (int i = 0; i < 4; ++i) {
    if (root == kRootNames[i]) index = i;
  }
  if (index < 0) return nullptr;
  std::vector<std::string> parts;
  if (sep != std::string::npos && SplitSubKey(path.c_str() + sep + 1, &parts) != ERROR_SUCCESS) return nullptr;
  return Walk(G().roots[index], parts, create, nullptr);
}

HKEY NewHandle(std::shared_ptr<RegKey> key, REGSAM access) {
  auto h = std::make_shared<KeyHandle>();
  h->key = std::move(key);
  h->access = access;
  return reinterpret_cast<HKEY>(AddHandle(h));
}

// Resolve compares specific bits, so GENERIC_ALL has to be widened here or it would satisfy no
// check.
REGSAM Rights(REGSAM sam) { return (sam & GENERIC_ALL) ? KEY_ALL_ACCESS : sam; }

}  // namespace

// Creates the missing keys of the path and replaces type and data of an existing value. Returns
// false only when the path itself is bad.
bool SetRegBytes(const std::string& keyPath, const std::string& name, DWORD type, const void* data,
                 std::size_t size) {
  Guard g(Mutex());
  auto key = WalkPath(keyPath, true);
  if (!key) return false;
  RegValue& v = key->values[Fold(name)];
  if (v.name.empty()) v.name = name;
  v.type = type;
  const auto* b = static_cast<const BYTE*>(data);
  v.data.assign(b, b + size);
  return true;
}

bool SetRegString(const std::string& keyPath, const std::string& name, const std::string& text) {
  // The terminating zero is stored too: "COM1" becomes 5 bytes.
  return SetRegBytes(keyPath, name, REG_SZ, text.c_str(), text.size() + 1);
}

bool SetRegDword(const std::string& keyPath, const std::string& name, DWORD value) {
  // Stored little-endian whatever the host's byte order: 0x12345678 becomes 78 56 34 12.
  const BYTE le[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
                      static_cast<BYTE>(value >> 24)};
  return SetRegBytes(keyPath, name, REG_DWORD, le, sizeof le);
}

bool CreateRegKey(const std::string& keyPath) {
  Guard g(Mutex());
  return WalkPath(keyPath, true) != nullptr;
}

bool RegKeyExists(const std::string& keyPath) {
  Guard g(Mutex());
  return WalkPath(keyPath, false) != nullptr;
}

std::optional<RegData> GetRegValue(const std::string& keyPath, const std::string& name) {
  Guard g(Mutex());
  auto key = WalkPath(keyPath, false);
  if (!key) return std::nullopt;
  auto it = key->values.find(Fold(name));
  if (it == key->values.end()) return std::nullopt;
  // A copy is handed out, so the caller can use it after the lock is released.
  RegData d;
  d.type = it->second.type;
  d.bytes.assign(it->second.data.begin(), it->second.data.end());
  return d;
}

}  // namespace sim

using namespace sim;

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD, REGSAM sam, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (Fault("RegOpenKeyExA")) return FaultStatus();
  Guard g(Mutex());
  std::shared_ptr<RegKey> base;
  // Opening asks no right of the base handle; the rights asked for in `sam` only bind the new
  // handle.
  if (LSTATUS rc = Resolve(key, 0, &base)) return rc;
  std::vector<std::string> parts;
  if (LSTATUS rc = SplitSubKey(subKey, &parts)) return rc;
  if (parts.empty() && RootIndex(key) >= 0) {
    *result = key;  // a predefined key opened by itself is handed back as it is
    return ERROR_SUCCESS;
  }
  auto found = Walk(base, parts, false, nullptr);
  if (!found) return ERROR_FILE_NOT_FOUND;
  *result = NewHandle(found, Rights(sam));
  return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD, LPSTR, DWORD, REGSAM sam, LPSECURITY_ATTRIBUTES,
                        PHKEY result, LPDWORD disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (Fault("RegCreateKeyExA")) return FaultStatus();
  Guard g(Mutex());
  std::shared_ptr<RegKey> base;
  if (LSTATUS rc = Resolve(key, 0, &base)) return rc;
  std::vector<std::string> parts;
  if (LSTATUS rc = SplitSubKey(subKey, &parts)) return rc;
  // A first walk without creating tells whether anything would be added. An existing key thus
  // opens without KEY_CREATE_SUB_KEY, and a refusal comes before the tree is changed.
  if (!Walk(base, parts, false, nullptr) && RootIndex(key) < 0) {
    // Creating below an opened key needs the right to do so.
    std::shared_ptr<RegKey> check;
    if (LSTATUS rc = Resolve(key, KEY_CREATE_SUB_KEY, &check)) return rc;
  }
  bool created = false;
  auto found = Walk(base, parts, true, &created);
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = NewHandle(found, Rights(sam));
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size) {
  if (Fault("RegQueryValueExA")) return FaultStatus();
  if (reserved || (data && !size)) return ERROR_INVALID_PARAMETER;
  Guard g(Mutex());
  std::shared_ptr<RegKey> k;
  if (LSTATUS rc = Resolve(key, KEY_QUERY_VALUE, &k)) return rc;
  auto it = k->values.find(Fold(name ? name : ""));
  if (it == k->values.end()) return ERROR_FILE_NOT_FOUND;
  const RegValue& v = it->second;
  const DWORD n = static_cast<DWORD>(v.data.size());
  // The type is reported before the size is checked, so the caller gets it with ERROR_MORE_DATA
  // and with a pure size query as well.
  if (type) *type = v.type;
  // Without a buffer this is a size query: it succeeds and reports the bytes needed.
  if (!data) {
    if (size) *size = n;
    return ERROR_SUCCESS;
  }
  if (*size < n) {
    // The buffer's contents are undefined then; leave the worst case, a
    // partial copy without any terminator.
    if (*size) std::memcpy(data, v.data.data(), *size);
    *size = n;
    return ERROR_MORE_DATA;
  }
  if (n) std::memcpy(data, v.data.data(), n);
  *size = n;
  return ERROR_SUCCESS;
}

LSTATUS RegSetValueExA(HKEY key, LPCSTR name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  if (Fault("RegSetValueExA")) return FaultStatus();
  if (!data && size) return ERROR_INVALID_PARAMETER;
  Guard g(Mutex());
  std::shared_ptr<RegKey> k;
  if (LSTATUS rc = Resolve(key, KEY_SET_VALUE, &k)) return rc;
  const std::string n = name ? name : "";
  // Creates the value if it is new. A null name and "" both mean the key's default value.
  RegValue& v = k->values[Fold(n)];
  if (v.name.empty()) v.name = n;
  v.type = type;
  v.data.assign(data, data + size);
  return ERROR_SUCCESS;
}

LSTATUS RegDeleteValueA(HKEY key, LPCSTR name) {
  if (Fault("RegDeleteValueA")) return FaultStatus();
  Guard g(Mutex());
  std::shared_ptr<RegKey> k;
  if (LSTATUS rc = Resolve(key, KEY_SET_VALUE, &k)) return rc;
  return k->values.erase(Fold(name ? name : "")) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subKey) {
  if (Fault("RegDeleteKeyA")) return FaultStatus();
  // An empty path would lead to the base key, perhaps a root, which has no parent to be erased
  // from.
  if (!subKey || !*subKey) return ERROR_INVALID_PARAMETER;
  Guard g(Mutex());
  std::shared_ptr<RegKey> base;
  if (LSTATUS rc = Resolve(key, 0, &base)) return rc;
  std::vector<std::string> parts;
  if (LSTATUS rc = SplitSubKey(subKey, &parts)) return rc;
  auto found = Walk(base, parts, false, nullptr);
  if (!found) return ERROR_FILE_NOT_FOUND;
  if (!found->subkeys.empty()) return ERROR_ACCESS_DENIED;  // only a key without subkeys can go
  // The mark comes first for the sake of open handles: they still own the key, and Resolve now
  // answers them with ERROR_KEY_DELETED. `found` keeps the key alive while its entry is erased.
  found->deleted = true;
  found->parent->subkeys.erase(Fold(found->name));
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
  // Not a fault point: closing a valid key cannot fail.
  if (RootIndex(key) >= 0) return ERROR_SUCCESS;
  // Looked up directly and not through Resolve, so a handle to a deleted key can still be closed.
  if (!FindHandleAs<KeyHandle>(key)) return ERROR_INVALID_HANDLE;
  RemoveHandle(key);
  return ERROR_SUCCESS;
}
