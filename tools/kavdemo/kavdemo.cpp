// kavdemo: what a user of the library sees. It loads KavLoif.dll, creates
// the communication block of a port, and lets a second process read it back.
#include <cstdio>
#include <string>
#include <vector>

#include "KavLoif.h"
#include "platform/win32.h"

namespace {

std::string HereDir() {
  char path[MAX_PATH] = {};
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string s(path, n);
  return s.substr(0, s.find_last_of("\\/") + 1);
}

int RunAndWait(const std::string& cmd) {
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::vector<char> line(cmd.begin(), cmd.end());
  line.push_back(0);
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
  WaitForSingleObject(pi.hProcess, 30000);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return static_cast<int>(code);
}

template <class F>
F Get(HMODULE m, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

}  // namespace

int main(int argc, char** argv) {
  const char* port = argc > 1 ? argv[1] : "COM1";
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  HMODULE dll = LoadLibraryA((HereDir() + "KavLoif.dll").c_str());
  if (!dll) {
    std::printf("KavLoif.dll could not be loaded (error %lu)\n", static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  auto create = Get<decltype(&VQLCreateComMemory)>(dll, "VQLCreateComMemory");
  auto remove = Get<decltype(&VQLDeleteComMemory)>(dll, "VQLDeleteComMemory");
  // A real-time status script of one step (10 04 01, one reply byte under the
  // mask 93/12 stored at index 4), an empty status, prelude and cancel script,
  // and a bit-map table without pairs.
  const unsigned char rts[] = {12, 8, 1, 3, 0x10, 0x04, 0x01, 1, 3, 0x93, 0x12, 4};
  const unsigned char status[] = {3, 16, 0};
  const unsigned char prelude[] = {3, 0, 0};
  const unsigned char bitmap[] = {1};
  const unsigned char cancel[] = {3, 0, 0};
  const std::string block = std::string(VQL_BLOCK_PREFIX) + port;
  std::printf("== creating the block %s\n", block.c_str());
  const int r = create(block.c_str(), "kavdemo", 1000, rts, status, prelude, bitmap, cancel, 64);
  std::printf("VQLCreateComMemory -> %d\n", r);
  if (r != VQL_OK) return 1;
  std::printf("== a second process reads it back\n");
  RunAndWait("\"" + HereDir() + "kavblock.exe\" " + port);
  std::printf("== deleting the block\n");
  remove(block.c_str());
  FreeLibrary(dll);
  return 0;
}
