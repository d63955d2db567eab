// Win32 helpers that the programs under Wine share: the system tests, the
// programs they start and the soak. Header-only and free of GoogleTest, so
// that a standalone program can take them as they are.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace systest {

// The folder of the running program (with a trailing backslash).
inline std::string HereDir() {
  char path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string s(path, n);
  return s.substr(0, s.find_last_of("\\/") + 1);
}

// A file's whole text, read while others may still write, rename or remove
// it; `ifMissing` when it cannot be opened.
inline std::string ReadText(const std::string& path, const std::string& ifMissing = {}) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return ifMissing;
  std::string text;
  char buf[8192];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) text.append(buf, n);
  CloseHandle(h);
  return text;
}

// A name for the objects of this process (blocks, ports) that no process
// before it used: Wine gives the ids of ended processes out again, while
// the named objects of one may outlive it in a child that is still ending.
inline std::string UniqueName(const std::string& stem) {
  return stem + std::to_string(GetCurrentProcessId()) + "T" + std::to_string(GetTickCount() % 100000000u);
}

// An export of a loaded module, as the function type F (null when missing).
template <class F>
F Export(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Starts a program (a path relative to HereDir() unless absolute) with its
// arguments, its output and errors going to the inheritable handle `output`.
// Gives the process handle, or null.
inline HANDLE Spawn(const std::string& program, const std::string& args, HANDLE output) {
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = output;
  si.hStdError = output;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION pi{};
  const bool absolute = program.size() > 1 && (program[1] == ':' || program[0] == '\\');
  std::string cmd = "\"" + (absolute ? program : HereDir() + program) + "\" " + args;
  std::vector<char> line(cmd.begin(), cmd.end());
  line.push_back(0);
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return nullptr;
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

struct Output {
  DWORD exitCode = 0xFFFFFFFF;
  std::string text;
};

// A companion process that runs beside the caller (a monitor, a second
// application); its output is collected when it ends.
class Companion {
 public:
  // `program` as Spawn takes it.
  Companion(const std::string& program, const std::string& args) {
    if (!Start(program, args)) process_ = out_ = nullptr;
  }
  ~Companion() {
    if (process_) {
      if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) TerminateProcess(process_, 99);
      CloseHandle(process_);
    }
    if (out_) CloseHandle(out_);
  }
  Companion(const Companion&) = delete;
  Companion& operator=(const Companion&) = delete;
  bool Started() const { return process_ != nullptr; }

  // Waits for the end (killing it after `timeoutMs`) and gives what it printed.
  Output Finish(DWORD timeoutMs = 30000) {
    Output o;
    if (!process_) return o;
    const DWORD start = GetTickCount();
    while (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0 && GetTickCount() - start < timeoutMs) Pump(20);
    if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) TerminateProcess(process_, 99);
    Pump(0);
    DWORD n = 0;
    char buf[4096];
    while (PeekNamedPipe(out_, nullptr, 0, nullptr, &n, nullptr) && n > 0 && ReadFile(out_, buf, sizeof buf, &n, nullptr) &&
           n > 0)
      text_.append(buf, n);
    GetExitCodeProcess(process_, &o.exitCode);
    o.text = text_;
    return o;
  }
  // Ends it now and gives what it printed.
  Output Stop() {
    if (process_ && WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) {
      Pump(50);
      TerminateProcess(process_, 99);
      WaitForSingleObject(process_, 5000);
    }
    return Finish(0);
  }
  // Waits until it has printed `text` (true) or `timeoutMs` passed.
  bool WaitFor(const std::string& text, DWORD timeoutMs = 10000) {
    const DWORD start = GetTickCount();
    while (text_.find(text) == std::string::npos) {
      if (GetTickCount() - start > timeoutMs) return false;
      Pump(10);
    }
    return true;
  }

 private:
  bool Start(const std::string& program, const std::string& args) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &sa, 1 << 16)) return false;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    process_ = Spawn(program, args, writeEnd);
    CloseHandle(writeEnd);
    if (!process_) {
      CloseHandle(readEnd);
      return false;
    }
    out_ = readEnd;
    return true;
  }
  // Takes what it printed, for `waitMs` or at least once.
  void Pump(DWORD waitMs) {
    const DWORD start = GetTickCount();
    for (;;) {
      DWORD avail = 0;
      if (out_ && PeekNamedPipe(out_, nullptr, 0, nullptr, &avail, nullptr) && avail > 0) {
        std::string buf(avail, 0);
        DWORD n = 0;
        if (ReadFile(out_, buf.data(), avail, &n, nullptr)) text_.append(buf.data(), n);
        continue;
      }
      if (GetTickCount() - start >= waitMs) return;
      Sleep(5);
    }
  }

  HANDLE process_ = nullptr;
  HANDLE out_ = nullptr;
  std::string text_;
};

// Runs a program (as Companion names it) with its arguments and collects
// what it prints, without the last line's end. Gives up after `timeoutMs`.
inline Output RunProgram(const std::string& program, const std::string& args, DWORD timeoutMs = 30000) {
  Companion c(program, args);
  if (!c.Started()) {
    Output out;
    out.text = "CreateProcess failed";
    return out;
  }
  Output out = c.Finish(timeoutMs);
  while (!out.text.empty() && (out.text.back() == '\n' || out.text.back() == '\r')) out.text.pop_back();
  return out;
}

}  // namespace systest
