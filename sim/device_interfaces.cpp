// Simulated device interfaces and setupapi.dll: the USB printers that a
// search of the printer class finds, each with its interface registry key,
// and the five setupapi entry points over them, registered as a module that
// LoadLibraryA finds. The devices behind the paths are in devices.cpp.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim/internal.h"
#include "sim/sim.h"
#include "sim/sim_devices.h"
#include "sim/sim_registry.h"

namespace sim {

namespace {

// Keeps a table of simulated interfaces and serves it through handles that hold copies of its
// entries. A search copies the matching entries into a new list, enumeration writes an entry's
// position into the caller's data, and the detail and registry calls turn that position back into
// an entry. A list therefore stays as it was when the table changes later. The functions reached
// from outside take the simulation's recursive mutex, so one may call another while holding it.
struct Interface {
  GUID cls;
  std::string path;
  bool present = true;
};

struct InterfaceTable {
  std::vector<Interface> interfaces;
  bool setupApi = false;  // registered by us: registered again after a reset
};

// Declared ahead because the reset hook inside T() calls it.
void RegisterSetupApiLocked(const char* without);

// The first use builds the table and installs the reset hook, once. The table is never deleted, so
// it can still be reached while static objects are being destroyed.
InterfaceTable& T() {
  static auto* t = [] {
    auto* table = new InterfaceTable;
    OnReset([] {
      Guard g(Mutex());
      T().interfaces.clear();
      // Registers with nothing left out, so an entry point withheld before the reset is there
      // again after it. The flag itself survives the reset.
      if (T().setupApi) RegisterSetupApiLocked(nullptr);
    });
    return table;
  }();
  return *t;
}

constexpr DWORD kSpintActive = 1;

bool SameGuid(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

// The text is 38 characters plus the terminator, which fits in 40 bytes. Hex digits are lower
// case: UsbPrintClass() gives {28d78fad-5a12-11d1-ae5b-0000f803a8c2}.
std::string GuidText(const GUID& g) {
  char text[40] = {};
  std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// The key below HKEY_LOCAL_MACHINE, laid out as Windows lays out the keys of
// device interfaces.
std::string InterfaceSubKey(const std::string& devicePath, const GUID& cls) {
  std::string mangled = devicePath;
  std::replace(mangled.begin(), mangled.end(), '\\', '#');
  return "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\" + GuidText(cls) + "\\" + mangled +
         "\\#\\Device Parameters";
}

// A list made by SetupDiGetClassDevsA: the interfaces present at that moment.
struct DeviceInfoList : Object {
  const char* Kind() const override { return "device information list"; }
  std::vector<Interface> items;
};

// On null the last error is already set, so callers only return their own failure value. The
// shared pointer keeps the list alive while a call works on it.
std::shared_ptr<DeviceInfoList> ListOf(HDEVINFO set) {
  auto list = FindHandleAs<DeviceInfoList>(set);
  if (!list) SetLastError(ERROR_INVALID_HANDLE);
  return list;
}

// SP_DEVICE_INTERFACE_DATA.Reserved holds the item's position + 1.
const Interface* ItemOf(const DeviceInfoList& list, const SP_DEVICE_INTERFACE_DATA* data) {
  // Reserved comes back from the caller, so it is checked against this very list. With three items
  // 1 to 3 are valid; 0 marks data that no enumeration filled, and would wrap in the subtraction
  // below.
  if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || data->Reserved == 0 ||
      data->Reserved > list.items.size()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Points into the list, so it is good only while the caller holds its shared pointer.
  return &list.items[data->Reserved - 1];
}

// A search without a match still gives a valid handle to an empty list; the caller learns of it
// when enumeration ends at index 0. The handle lasts until SimDestroyDeviceInfoList removes it.
HDEVINFO WINAPI SimGetClassDevsA(const GUID* cls, LPCSTR, void*, DWORD flags) {
  if (Fault("SetupDiGetClassDevsA")) return INVALID_HANDLE_VALUE;
  Guard g(Mutex());
  auto list = std::make_shared<DeviceInfoList>();
  // Only device interfaces are simulated; a list of setup classes is empty.
  if (cls && (flags & DIGCF_DEVICEINTERFACE)) {
    for (const auto& i : T().interfaces) {
      // Without DIGCF_PRESENT, interfaces that are unplugged are listed too.
      if (SameGuid(i.cls, *cls) && (i.present || !(flags & DIGCF_PRESENT))) list->items.push_back(i);
    }
  }
  return AddHandle(list);
}

// `index` counts only the items of the class asked for, while Reserved counts all items. In a list
// of classes A, B, A, index 1 for class A passes over the first, skips B and stores Reserved 3.
BOOL WINAPI SimEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA, const GUID* cls, DWORD index,
                                    PSP_DEVICE_INTERFACE_DATA data) {
  if (Fault("SetupDiEnumDeviceInterfaces")) return FALSE;
  Guard g(Mutex());
  auto list = ListOf(set);
  if (!list) return FALSE;
  if (!cls) return Fail(ERROR_INVALID_PARAMETER);
  if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
  DWORD seen = 0;
  for (std::size_t k = 0; k < list->items.size(); ++k) {
    if (!SameGuid(list->items[k].cls, *cls)) continue;
    if (seen++ != index) continue;
    data->InterfaceClassGuid = *cls;
    data->Flags = kSpintActive;
    data->Reserved = k + 1;
    return TRUE;
  }
  return Fail(ERROR_NO_MORE_ITEMS);
}

// Meant to be called twice: first with a null `detail` and size 0 to learn the size needed, which
// fails with ERROR_INSUFFICIENT_BUFFER, then with a buffer of that size.
BOOL WINAPI SimGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                         PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD size, LPDWORD required,
                                         PSP_DEVINFO_DATA) {
  if (Fault("SetupDiGetDeviceInterfaceDetailA")) return FALSE;
  Guard g(Mutex());
  auto list = ListOf(set);
  if (!list) return FALSE;
  const Interface* item = ItemOf(*list, data);
  if (!item) return FALSE;
  // Counted from where the path begins, because sizeof would add the structure's own one-character
  // array and padding. With the path at offset 4, 60 characters need 4 + 60 + 1 = 65 bytes.
  const std::size_t offset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
  const DWORD need = static_cast<DWORD>(offset + item->path.size() + 1);
  // Stored before the buffer checks, so that the failing first call still reports it.
  if (required) *required = need;
  if (!detail) return Fail(size == 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_USER_BUFFER);
  // cbSize is the size of the fixed structure, not of the buffer; the buffer's size comes in
  // `size`.
  if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) return Fail(ERROR_INVALID_USER_BUFFER);
  if (size < need) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(reinterpret_cast<char*>(detail) + offset, item->path.c_str(), item->path.size() + 1);
  return TRUE;
}

HKEY WINAPI SimCreateDeviceInterfaceRegKeyA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data, DWORD, REGSAM sam,
                                            void*, LPCSTR) {
  const HKEY invalid = reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
  if (Fault("SetupDiCreateDeviceInterfaceRegKeyA")) return invalid;
  Guard g(Mutex());
  auto list = ListOf(set);
  if (!list) return invalid;
  const Interface* item = ItemOf(*list, data);
  if (!item) return invalid;
  HKEY key = nullptr;
  const LSTATUS rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, InterfaceSubKey(item->path, item->cls).c_str(), 0, nullptr,
                                     REG_OPTION_NON_VOLATILE, sam, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) {
    // The registry call returns its error instead of setting it, while callers of this function
    // look at the last error. Failure here is INVALID_HANDLE_VALUE, not a null key.
    SetLastError(static_cast<DWORD>(rc));
    return invalid;
  }
  return key;
}

// Not a fault point: destroying a valid list cannot fail.
BOOL WINAPI SimDestroyDeviceInfoList(HDEVINFO set) {
  Guard g(Mutex());
  if (!ListOf(set)) return FALSE;
  RemoveHandle(set);
  return TRUE;
}

// Goes through void (*)() because compilers that warn about casts between unlike function types
// accept that one as a neutral step.
template <class F>
FARPROC Entry(F f) {
  return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(f));
}

// The caller holds the mutex. `without` names one entry point to register with a null address;
// null leaves nothing out.
void RegisterSetupApiLocked(const char* without) {
  auto pick = [&](const char* name, FARPROC f) {
    return std::pair<const char*, FARPROC>(name, without && std::strcmp(without, name) == 0 ? nullptr : f);
  };
  RegisterModule("setupapi.dll", {
                                     pick("SetupDiGetClassDevsA", Entry(&SimGetClassDevsA)),
                                     pick("SetupDiEnumDeviceInterfaces", Entry(&SimEnumDeviceInterfaces)),
                                     pick("SetupDiGetDeviceInterfaceDetailA", Entry(&SimGetDeviceInterfaceDetailA)),
                                     pick("SetupDiCreateDeviceInterfaceRegKeyA",
                                          Entry(&SimCreateDeviceInterfaceRegKeyA)),
                                     pick("SetupDiDestroyDeviceInfoList", Entry(&SimDestroyDeviceInfoList)),
                                 });
}

}  // namespace

GUID UsbPrintClass() { return GUID{0x28D78FAD, 0x5A12, 0x11D1, {0xAE, 0x5B, 0x00, 0x00, 0xF8, 0x03, 0xA8, 0xC2}}; }

// The same key with its root in front, for the simulation's registry helpers; the Windows call
// takes the root as a separate argument.
std::string InterfaceKeyPath(const std::string& devicePath, const GUID& cls) {
  return "HKEY_LOCAL_MACHINE\\" + InterfaceSubKey(devicePath, cls);
}

// An empty `baseName` or a negative `portNumber` leaves that value out of the key, which gives an
// interface with incomplete registry data. The key itself is created either way. Each call appends
// an entry, also for a path that is already there.
void AddUsbInterface(const std::string& devicePath, const std::string& baseName, long long portNumber,
                     const GUID& cls) {
  Guard g(Mutex());
  T().setupApi = true;
  RegisterSetupApiLocked(nullptr);
  T().interfaces.push_back(Interface{cls, devicePath, true});
  const std::string key = InterfaceKeyPath(devicePath, cls);
  CreateRegKey(key);
  if (!baseName.empty()) SetRegString(key, "Base Name", baseName);
  if (portNumber >= 0) SetRegDword(key, "Port Number", static_cast<DWORD>(portNumber));
}

// Changes every entry with this path, whatever its class; an unknown path changes nothing. Lists
// made earlier keep the state they copied.
void SetInterfacePresent(const std::string& devicePath, bool present) {
  Guard g(Mutex());
  for (auto& i : T().interfaces) {
    if (EqualNoCase(i.path, devicePath)) i.present = present;
  }
}

// The lock spans both steps, so no other thread finds the device without its interface.
// `portNumber` is unsigned and widens to a non-negative value, so the port number is written even
// for 0xFFFFFFFF.
std::shared_ptr<UsbDevice> AddUsbPrinter(const std::string& devicePath, const std::string& baseName,
                                         DWORD portNumber) {
  Guard g(Mutex());
  auto device = AddUsbDevice(devicePath);
  AddUsbInterface(devicePath, baseName, portNumber);
  return device;
}

// What `without` withholds stays so only until the next registration, such as the one in
// AddUsbInterface.
void RegisterSetupApi(const char* without) {
  Guard g(Mutex());
  T().setupApi = true;
  RegisterSetupApiLocked(without);
}

}  // namespace sim
