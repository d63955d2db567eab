/*
 * Turns a printer's port name into the path of its USB device interface. LookupDevicePath loads
 * setupapi.dll for the length of one call and walks the interfaces that are present. For each it
 * rebuilds the port name from two registry values and compares it, without regard to case, with
 * the one wanted; the first match whose path can be read ends the search. The handle wrappers
 * release what they hold on every way out, and the device list must go before the library that
 * frees it.
 */
#include "port/device_path.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>

namespace kav {

namespace {

constexpr DWORD kMaxDetailBytes = 4096;  // far more than any device path needs
constexpr std::size_t kMaxBaseName = 128;

// The functions are looked up at run time, so a system without the library or one of its exports
// gives a failed lookup, not a program that cannot start. A copy would free the module twice.
struct SetupApi {
  HMODULE module = nullptr;
  PFN_SetupDiGetClassDevsA getClassDevs = nullptr;
  PFN_SetupDiEnumDeviceInterfaces enumInterfaces = nullptr;
  PFN_SetupDiGetDeviceInterfaceDetailA getDetail = nullptr;
  PFN_SetupDiCreateDeviceInterfaceRegKeyA openKey = nullptr;
  PFN_SetupDiDestroyDeviceInfoList destroyList = nullptr;

  SetupApi() {
    module = LoadLibraryA("setupapi.dll");
    if (!module) return;
    getClassDevs = ProcAddress<PFN_SetupDiGetClassDevsA>(module, "SetupDiGetClassDevsA");
    enumInterfaces = ProcAddress<PFN_SetupDiEnumDeviceInterfaces>(module, "SetupDiEnumDeviceInterfaces");
    getDetail = ProcAddress<PFN_SetupDiGetDeviceInterfaceDetailA>(module, "SetupDiGetDeviceInterfaceDetailA");
    openKey = ProcAddress<PFN_SetupDiCreateDeviceInterfaceRegKeyA>(module, "SetupDiCreateDeviceInterfaceRegKeyA");
    destroyList = ProcAddress<PFN_SetupDiDestroyDeviceInfoList>(module, "SetupDiDestroyDeviceInfoList");
  }
  ~SetupApi() {
    if (module) FreeLibrary(module);
  }
  SetupApi(const SetupApi&) = delete;
  SetupApi& operator=(const SetupApi&) = delete;
  bool Complete() const { return module && getClassDevs && enumInterfaces && getDetail && openKey && destroyList; }
};

// Keeps a reference to the API and calls through it when destroyed, so the SetupApi must be
// declared first and outlive it.
class DeviceList {
 public:
  DeviceList(const SetupApi& api, HDEVINFO set) : api_(api), set_(set) {}
  ~DeviceList() {
    if (Valid()) api_.destroyList(set_);
  }
  DeviceList(const DeviceList&) = delete;
  DeviceList& operator=(const DeviceList&) = delete;
  bool Valid() const { return set_ != nullptr && set_ != INVALID_HANDLE_VALUE; }
  HDEVINFO Get() const { return set_; }

 private:
  const SetupApi& api_;
  HDEVINFO set_;
};

class Key {
 public:
  explicit Key(HKEY key) : key_(key) {}
  ~Key() {
    if (Valid()) RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // SetupAPI reports a key it could not open as INVALID_HANDLE_VALUE, not as null, so both are
  // refused.
  bool Valid() const { return key_ != nullptr && key_ != reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE); }
  HKEY Get() const { return key_; }

 private:
  HKEY key_;
};

// Folds only A to Z, so the result does not depend on the locale.
bool EqualNoCase(const std::string& a, const char* b) {
  const std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The port name that one interface key stands for, or empty.
std::string PortNameOfKey(HKEY key) {
  char base[kMaxBaseName + 1] = {};
  DWORD type = 0;
  // One less than the array holds, so that the terminator written at base[size] fits even when
  // size comes back as 128.
  DWORD size = kMaxBaseName;
  if (RegQueryValueExA(key, kUsbBaseNameValue, nullptr, &type, reinterpret_cast<BYTE*>(base), &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ || size > kMaxBaseName) {
    return {};
  }
  base[size] = 0;  // the stored text need not carry its terminator
  DWORD number = 0;
  // size still holds the text's length here; it must state the room in number again before the
  // second query.
  size = sizeof number;
  if (RegQueryValueExA(key, kUsbPortNumberValue, nullptr, &type, reinterpret_cast<BYTE*>(&number), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof number) {
    return {};
  }
  return UsbPortNameOf(base, number);
}

bool InterfacePath(const SetupApi& api, HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data, std::string* path) {
  DWORD required = 0;
  // This call is expected to fail for want of a buffer; only required matters, and it stays 0 on a
  // real fault, which the check below refuses.
  api.getDetail(set, data, nullptr, 0, &required, nullptr);
  const DWORD header = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath));
  if (required <= header || required > kMaxDetailBytes) return false;
  // DWORD elements keep the record aligned.
  auto storage = std::make_unique<DWORD[]>((required + sizeof(DWORD) - 1) / sizeof(DWORD));
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.get());
  // The size of the declared structure, not of the whole block: the API uses it to check the
  // layout.
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
  if (!api.getDetail(set, data, detail, required, nullptr, nullptr)) return false;
  const char* text = detail->DevicePath;
  const std::size_t room = required - header;
  // The search stays within the bytes after the header, so a path without a terminator ends at
  // room.
  const void* end = std::memchr(text, 0, room);
  const std::size_t length = end ? static_cast<std::size_t>(static_cast<const char*>(end) - text) : room;
  if (length == 0) return false;
  path->assign(text, length);
  return true;
}

}  // namespace

std::string UsbPortNameOf(const char* baseName, DWORD portNumber) {
  char number[16] = {};
  // At least three digits: "USB" and 1 give "USB001", while 1234 keeps all four.
  std::snprintf(number, sizeof number, "%03lu", static_cast<unsigned long>(portNumber));
  return std::string(baseName ? baseName : "") + number;
}

bool LookupDevicePath(const char* portName, std::string* devicePath) {
  if (!portName || !devicePath) return false;
  SetupApi api;
  if (!api.Complete()) return false;

  DeviceList list(api, api.getClassDevs(&kUsbPrinterInterfaceClass, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
  if (!list.Valid()) return false;

  for (DWORD index = 0;; ++index) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    // The end of the list and a failure look alike here: either way *devicePath is left as it was.
    if (!api.enumInterfaces(list.Get(), nullptr, &kUsbPrinterInterfaceClass, index, &data)) return false;
    std::string name;
    {
      Key key(api.openKey(list.Get(), &data, 0, KEY_READ, nullptr, nullptr));
      if (!key.Valid()) continue;
      name = PortNameOfKey(key.Get());
    }
    // An unreadable name is skipped first, or an empty portName would match it.
    if (name.empty() || !EqualNoCase(name, portName)) continue;
    std::string path;
    if (!InterfacePath(api, list.Get(), &data, &path)) continue;
    *devicePath = std::move(path);
    return true;
  }
}

}  // namespace kav
