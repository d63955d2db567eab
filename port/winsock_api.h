// Winsock (ws2_32.dll) for the network port, loaded at run time by each
// network driver: a process that uses only COM, LPT and USB ports never
// loads it, and the DLL's import table stays as it was. Once loaded it stays
// for the life of the process (pinned): Winsock keeps state for every thread
// that called it and frees that only as the thread ends, so letting it go
// while the application's threads live left an event per thread behind.
// The entry points have the declared types of platform/win32.h.
#pragma once

#include "platform/win32.h"

namespace kav {

struct WinsockEntries {
  decltype(&::WSAStartup) WSAStartup = nullptr;
  decltype(&::WSACleanup) WSACleanup = nullptr;
  decltype(&::WSAGetLastError) WSAGetLastError = nullptr;
  decltype(&::socket) socket = nullptr;
  decltype(&::closesocket) closesocket = nullptr;
  decltype(&::connect) connect = nullptr;
  decltype(&::WSAPoll) WSAPoll = nullptr;
  decltype(&::WSAEventSelect) WSAEventSelect = nullptr;
  decltype(&::WSAEnumNetworkEvents) WSAEnumNetworkEvents = nullptr;
  decltype(&::send) send = nullptr;
  decltype(&::recv) recv = nullptr;
  decltype(&::setsockopt) setsockopt = nullptr;
  decltype(&::getsockopt) getsockopt = nullptr;
  decltype(&::ioctlsocket) ioctlsocket = nullptr;
  decltype(&::WSAIoctl) WSAIoctl = nullptr;
  decltype(&::getaddrinfo) getaddrinfo = nullptr;
  decltype(&::freeaddrinfo) freeaddrinfo = nullptr;
};

class WinsockApi {
 public:
  WinsockApi() = default;
  ~WinsockApi() { Unload(); }
  WinsockApi(const WinsockApi&) = delete;
  WinsockApi& operator=(const WinsockApi&) = delete;

  // True when ws2_32.dll loaded and every entry point was found; otherwise
  // nothing stays loaded.
  bool Load();
  void Unload();
  const WinsockEntries* operator->() const { return &e_; }

 private:
  HMODULE module_ = nullptr;
  WinsockEntries e_;
};

}  // namespace kav
