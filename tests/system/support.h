// Shared pieces of the system tests: the DLL loaded as an application loads
// it, and (process_util.h) companion processes started by the test itself.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KavLoif.h"
#include "platform/win32.h"
#include "process_util.h"

namespace systest {

// Calls `done` every `paceMs` until it holds or `ms` passed (at least once).
template <class Done>
bool PollUntil(Done done, DWORD ms, DWORD paceMs) {
  const DWORD start = GetTickCount();
  do {
    if (done()) return true;
    Sleep(paceMs);
  } while (GetTickCount() - start < ms);
  return false;
}

// The fourteen exports, found by name in the real DLL.
struct Dll {
  HMODULE module = nullptr;
  decltype(&VQLCreateComMemory) CreateComMemory = nullptr;
  decltype(&VQLDeleteComMemory) DeleteComMemory = nullptr;
  decltype(&VQLGetStatus) GetStatus = nullptr;
  decltype(&VQLGetRTSOffline) GetRTSOffline = nullptr;
  decltype(&VQLDirectIO) DirectIO = nullptr;
  decltype(&VQLDirectIOEx) DirectIOEx = nullptr;
  decltype(&VQLResetPrinter) ResetPrinter = nullptr;
  decltype(&VQLCancelError) CancelError = nullptr;
  decltype(&VQLReqEnableASB) ReqEnableASB = nullptr;
  decltype(&VQLSetPrnMonInterval) SetPrnMonInterval = nullptr;
  decltype(&VQLSetReadWaitTimeOut) SetReadWaitTimeOut = nullptr;
  decltype(&VQLGetScnMemAddr) GetScnMemAddr = nullptr;
  decltype(&VQLSCNCreateComMem) SCNCreateComMem = nullptr;
  decltype(&VQLSCNDeleteComMem) SCNDeleteComMem = nullptr;
  int found = 0;
  // The two calls beyond the fourteen.
  decltype(&VQLGetPortInfo) GetPortInfo = nullptr;
  decltype(&VQLWaitStatusChange) WaitStatusChange = nullptr;
  int foundBeyond = 0;

  Dll();
  ~Dll();
  Dll(const Dll&) = delete;
  Dll& operator=(const Dll&) = delete;
};

}  // namespace systest
