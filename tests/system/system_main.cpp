#include <gtest/gtest.h>

#include <cstdio>

#include "support.h"

namespace systest {

Dll::Dll() {
  module = LoadLibraryA((HereDir() + "KavLoif.dll").c_str());
  if (!module) return;
  auto get = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(
        reinterpret_cast<void*>(GetProcAddress(module, name)));
    if (fn) ++found;
  };
  get(CreateComMemory, "VQLCreateComMemory");
  get(DeleteComMemory, "VQLDeleteComMemory");
  get(GetStatus, "VQLGetStatus");
  get(GetRTSOffline, "VQLGetRTSOffline");
  get(DirectIO, "VQLDirectIO");
  get(DirectIOEx, "VQLDirectIOEx");
  get(ResetPrinter, "VQLResetPrinter");
  get(CancelError, "VQLCancelError");
  get(ReqEnableASB, "VQLReqEnableASB");
  get(SetPrnMonInterval, "VQLSetPrnMonInterval");
  get(SetReadWaitTimeOut, "VQLSetReadWaitTimeOut");
  get(GetScnMemAddr, "VQLGetScnMemAddr");
  get(SCNCreateComMem, "VQLSCNCreateComMem");
  get(SCNDeleteComMem, "VQLSCNDeleteComMem");
}

Dll::~Dll() {
  if (module) FreeLibrary(module);
}

std::string HereDir() {
  char path[MAX_PATH] = {};
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string s(path, n);
  return s.substr(0, s.find_last_of("\\/") + 1);
}

namespace {
bool StartProcess(const std::string& program, const std::string& args, HANDLE& process, HANDLE& out) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 1 << 16)) return false;
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION pi{};
  const bool absolute = program.size() > 1 && (program[1] == ':' || program[0] == '\\');
  std::string cmd = "\"" + (absolute ? program : HereDir() + program) + "\" " + args;
  std::vector<char> line(cmd.begin(), cmd.end());
  line.push_back(0);
  const BOOL ok = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  CloseHandle(writeEnd);
  if (!ok) {
    CloseHandle(readEnd);
    return false;
  }
  CloseHandle(pi.hThread);
  process = pi.hProcess;
  out = readEnd;
  return true;
}
}  // namespace

Companion::Companion(const std::string& program, const std::string& args) {
  if (!StartProcess(program, args, process_, out_)) process_ = out_ = nullptr;
}

Companion::~Companion() {
  if (process_) {
    if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) TerminateProcess(process_, 99);
    CloseHandle(process_);
  }
  if (out_) CloseHandle(out_);
}

void Companion::Pump(DWORD waitMs) {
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

bool Companion::WaitFor(const std::string& text, DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  while (text_.find(text) == std::string::npos) {
    if (GetTickCount() - start > timeoutMs) return false;
    Pump(10);
  }
  return true;
}

Output Companion::Stop() {
  if (process_ && WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) {
    Pump(50);
    TerminateProcess(process_, 99);
    WaitForSingleObject(process_, 5000);
  }
  return Finish(0);
}

Output Companion::Finish(DWORD timeoutMs) {
  Output o;
  if (!process_) return o;
  const DWORD start = GetTickCount();
  while (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0 && GetTickCount() - start < timeoutMs) Pump(20);
  if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) TerminateProcess(process_, 99);
  Pump(0);
  DWORD n = 0;
  char buf[4096];
  while (PeekNamedPipe(out_, nullptr, 0, nullptr, &n, nullptr) && n > 0 && ReadFile(out_, buf, sizeof buf, &n, nullptr) && n > 0)
    text_.append(buf, n);
  GetExitCodeProcess(process_, &o.exitCode);
  o.text = text_;
  return o;
}

Output RunProgram(const std::string& program, const std::string& args, DWORD timeoutMs) {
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

std::string Hex(const unsigned char* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02X", p[i]);
    s += b;
  }
  return s;
}

}  // namespace systest

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
