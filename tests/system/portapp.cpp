// portapp PORT: an application on the in-process path. The test that starts
// it makes Wine report Windows 98 to this program alone
// (HKCU\Software\Wine\AppDefaults\portapp.exe), so the DLL opens the port
// itself. It creates the port's block, asks the printer for its real-time
// status through VQLDirectIO, resets it, asks again, and prints each result
// as key=value lines.
#include <cstdio>
#include <string>

#include "KavLoif.h"
#include "platform/win32.h"
#include "tests/system/process_util.h"

using systest::Export;
using systest::HereDir;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string port = argv[1];
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof version;
  GetVersionExA(&version);
  std::printf("platform=%lu\n", static_cast<unsigned long>(version.dwPlatformId));
  std::printf("thread=%.8lX\n", static_cast<unsigned long>(GetCurrentThreadId()));

  HMODULE dll = LoadLibraryA((HereDir() + "KavLoif.dll").c_str());
  if (!dll) return 3;
  auto create = Export<decltype(&VQLCreateComMemory)>(dll, "VQLCreateComMemory");
  auto remove = Export<decltype(&VQLDeleteComMemory)>(dll, "VQLDeleteComMemory");
  auto directIO = Export<decltype(&VQLDirectIO)>(dll, "VQLDirectIO");
  auto reset = Export<decltype(&VQLResetPrinter)>(dll, "VQLResetPrinter");
  if (!create || !remove || !directIO || !reset) return 4;

  // A real-time status script of one step (10 04 01, one reply byte under
  // the mask 93/12), empty status, prelude and cancel scripts, no bit map.
  const unsigned char rts[] = {12, 8, 1, 3, 0x10, 0x04, 0x01, 1, 3, 0x93, 0x12, 4};
  const unsigned char status[] = {3, 16, 0};
  const unsigned char empty[] = {3, 0, 0};
  const unsigned char bitmap[] = {1};
  const std::string block = std::string(VQL_BLOCK_PREFIX) + port;
  std::printf("create=%d\n", create(block.c_str(), "portapp", 1000, rts, status, empty, bitmap, empty, 64));

  auto ask = [&](const char* key) {
    const unsigned char request[] = {0x10, 0x04, 0x01};
    unsigned char reply[4] = {};
    unsigned char count = 1;
    const int r = directIO(port.c_str(), 3, request, &count, reply, 1000, 0);
    std::printf("%s=%d n=%u byte=%02X\n", key, r, count, reply[0]);
  };
  ask("status");
  std::printf("reset=%d\n", reset(port.c_str()));
  ask("again");
  remove(block.c_str());
  FreeLibrary(dll);
  return 0;
}
