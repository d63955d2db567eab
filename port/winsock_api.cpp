#include "port/winsock_api.h"

namespace kav {
namespace {

constexpr char kWinsockModule[] = "ws2_32.dll";

template <class T>
bool Resolve(HMODULE module, const char* name, T& out) {
  // Through the generic function type, which converts to any other.
  out = reinterpret_cast<T>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
  return out != nullptr;
}

}  // namespace

bool WinsockApi::Load() {
  if (module_) return true;
  module_ = LoadLibraryA(kWinsockModule);
  if (!module_) return false;
  const bool all = Resolve(module_, "WSAStartup", e_.WSAStartup) && Resolve(module_, "WSACleanup", e_.WSACleanup) &&
                   Resolve(module_, "WSAGetLastError", e_.WSAGetLastError) && Resolve(module_, "socket", e_.socket) &&
                   Resolve(module_, "closesocket", e_.closesocket) && Resolve(module_, "connect", e_.connect) &&
                   Resolve(module_, "WSAPoll", e_.WSAPoll) &&
                   Resolve(module_, "WSAEventSelect", e_.WSAEventSelect) &&
                   Resolve(module_, "WSAEnumNetworkEvents", e_.WSAEnumNetworkEvents) && Resolve(module_, "send", e_.send) &&
                   Resolve(module_, "recv", e_.recv) && Resolve(module_, "setsockopt", e_.setsockopt) &&
                   Resolve(module_, "getsockopt", e_.getsockopt) && Resolve(module_, "ioctlsocket", e_.ioctlsocket) &&
                   Resolve(module_, "WSAIoctl", e_.WSAIoctl) && Resolve(module_, "getaddrinfo", e_.getaddrinfo) &&
                   Resolve(module_, "freeaddrinfo", e_.freeaddrinfo);
  // Best effort: without the pin the module goes at the last close, as before.
  HMODULE pinned = nullptr;
  if (all) GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_PIN, kWinsockModule, &pinned);
  if (!all) Unload();
  return all;
}

void WinsockApi::Unload() {
  // Once pinned, the module outlives this call, which only gives back Load's reference.
  if (module_) FreeLibrary(module_);
  module_ = nullptr;
  e_ = WinsockEntries{};
}

}  // namespace kav
