// Shared pieces of the system tests: the DLL loaded as an application loads
// it, and companion processes started by the test itself.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KavLoif.h"
#include "platform/win32.h"

namespace systest {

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

  Dll();
  ~Dll();
  Dll(const Dll&) = delete;
  Dll& operator=(const Dll&) = delete;
};

// The folder of the running test program (with a trailing backslash).
std::string HereDir();

struct Output {
  DWORD exitCode = 0xFFFFFFFF;
  std::string text;
};

// Runs a program (a path relative to HereDir() unless absolute) with its
// arguments and collects what it prints. Gives up after `timeoutMs`.
Output RunProgram(const std::string& program, const std::string& args, DWORD timeoutMs = 30000);

// A companion process that runs beside the test (a monitor, a second
// application); its output is collected when it ends.
class Companion {
 public:
  Companion(const std::string& program, const std::string& args);
  ~Companion();
  Companion(const Companion&) = delete;
  Companion& operator=(const Companion&) = delete;
  bool Started() const { return process_ != nullptr; }
  // Waits for the end (killing it after `timeoutMs`) and gives what it printed.
  Output Finish(DWORD timeoutMs = 30000);
  // Ends it now and gives what it printed.
  Output Stop();
  // Waits until it has printed `text` (true) or `timeoutMs` passed.
  bool WaitFor(const std::string& text, DWORD timeoutMs = 10000);

 private:
  void Pump(DWORD waitMs);
  HANDLE process_ = nullptr;
  HANDLE out_ = nullptr;
  std::string text_;
};

// Hex text of bytes, as kavpeer prints them.
std::string Hex(const unsigned char* p, size_t n);

}  // namespace systest
