// The application side of the hostile shared-memory test: creates a port's
// block, prints "ready", then for a while calls every export on it, over and
// over, while kavscribble writes random values into the block's header from
// another process. Every buffer it passes is exactly as large as it says, and
// every call must return within its bound with a result that KavLoif.h
// documents (or one that kavscribble writes as the monitor's result).
//   kavhostile PORT MILLISECONDS
// Prints "platform N", "ready", one line per export (calls, longest call,
// results) and "ok CALLS" or "bad WHAT".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "KavLoif.h"
#include "platform/win32.h"

namespace {

template <class F>
F Find(HMODULE dll, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(dll, name)));
}

struct Stat {
  unsigned long calls = 0;
  DWORD longest = 0;
  std::map<int, unsigned long> results;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const std::string port = argv[1];
  const std::string block = VQL_BLOCK_PREFIX + port;
  const DWORD runMs = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10));

  OSVERSIONINFOA info{};
  info.dwOSVersionInfoSize = sizeof info;
  const bool nt = GetVersionExA(&info) && info.dwPlatformId == VER_PLATFORM_WIN32_NT;
  std::printf("platform %lu\n", static_cast<unsigned long>(info.dwPlatformId));

  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string dir(path);
  dir = dir.substr(0, dir.find_last_of("\\/") + 1);
  HMODULE dll = LoadLibraryA((dir + "KavLoif.dll").c_str());
  if (!dll) {
    std::printf("bad no DLL\n");
    return 3;
  }
  auto create = Find<decltype(&VQLCreateComMemory)>(dll, "VQLCreateComMemory");
  auto remove = Find<decltype(&VQLDeleteComMemory)>(dll, "VQLDeleteComMemory");
  auto status = Find<decltype(&VQLGetStatus)>(dll, "VQLGetStatus");
  auto rts = Find<decltype(&VQLGetRTSOffline)>(dll, "VQLGetRTSOffline");
  auto io = Find<decltype(&VQLDirectIO)>(dll, "VQLDirectIO");
  auto ioEx = Find<decltype(&VQLDirectIOEx)>(dll, "VQLDirectIOEx");
  auto reset = Find<decltype(&VQLResetPrinter)>(dll, "VQLResetPrinter");
  auto cancel = Find<decltype(&VQLCancelError)>(dll, "VQLCancelError");
  auto enable = Find<decltype(&VQLReqEnableASB)>(dll, "VQLReqEnableASB");
  auto interval = Find<decltype(&VQLSetPrnMonInterval)>(dll, "VQLSetPrnMonInterval");
  auto readWait = Find<decltype(&VQLSetReadWaitTimeOut)>(dll, "VQLSetReadWaitTimeOut");
  auto scnAddr = Find<decltype(&VQLGetScnMemAddr)>(dll, "VQLGetScnMemAddr");
  auto scnCreate = Find<decltype(&VQLSCNCreateComMem)>(dll, "VQLSCNCreateComMem");
  auto scnDelete = Find<decltype(&VQLSCNDeleteComMem)>(dll, "VQLSCNDeleteComMem");

  // The model printer's scripts.
  const unsigned char rtsScript[] = {0x1E, 0x08, 0x03, 0x03, 0x10, 0x04, 0x01, 0x01, 0x03, 0x93, 0x12, 0x04,
                                     0x03, 0x10, 0x04, 0x02, 0x01, 0x03, 0x93, 0x12, 0x05, 0x03, 0x10, 0x04,
                                     0x04, 0x01, 0x03, 0x93, 0x12, 0x06};
  const unsigned char statusScript[] = {0x1E, 0x10, 0x02, 0x03, 0x1D, 0x61, 0xFF, 0x04, 0x03, 0x93,
                                        0x10, 0x03, 0x90, 0x00, 0x03, 0x90, 0x00, 0x03, 0x90, 0x00,
                                        0x04, 0x00, 0x02, 0x06, 0x93, 0x13, 0x06, 0x00, 0x00, 0x00};
  const unsigned char prelude[] = {0x09, 0x00, 0x01, 0x03, 0x10, 0x04, 0x01, 0x00, 0x00};
  const unsigned char cancelScript[] = {0x09, 0x00, 0x01, 0x03, 0x10, 0x05, 0x02, 0x00, 0x00};
  const unsigned char bitMap[] = {0x0B, 0x43, 0x03, 0x52, 0x05, 0x56, 0x06, 0x55, 0x11, 0x62, 0x10};
  const unsigned short ext = 32;
  if (create(block.c_str(), "hostile", 1000, rtsScript, statusScript, prelude, bitMap, cancelScript, ext) != VQL_OK) {
    std::printf("bad create\n");
    return 4;
  }
  std::printf("ready\n");

  // What the header documents, plus what kavscribble writes as the monitor's result.
  const std::set<int> monitor = {7, 1000};
  const std::set<int> statusCodes = nt ? std::set<int>{0, -1, -4} : std::set<int>{0, -1, -2, -3, -4};
  const std::set<int> rtsCodes = nt ? std::set<int>{0, -1} : std::set<int>{0, -1, -2, -3, -4};
  const std::set<int> ioCodes = nt ? std::set<int>{0, -1, -2} : std::set<int>{0, -2, -4};
  const std::set<int> ioExCodes = nt ? std::set<int>{0, -1, -2, -5} : std::set<int>{0, -2, -4};
  const std::set<int> resetCodes = nt ? std::set<int>{0} : std::set<int>{0, -2};
  const std::set<int> cancelCodes = nt ? std::set<int>{0} : std::set<int>{0, -1, -2, -3};
  const std::set<int> made = {0, 1};
  // The longest a call may take: a request that the monitor serves late or
  // never (6.1 s) after a burst of the bits that keep it waiting; a reset
  // makes two of them with 1.5 s between.
  const DWORD bound = 9000, resetBound = 16000;

  std::map<std::string, Stat> stats;
  std::string bad;
  auto run = [&](const char* name, const std::set<int>& allowed, DWORD limit, auto&& call) {
    const DWORD t0 = GetTickCount();
    const int r = call();
    const DWORD took = GetTickCount() - t0;
    Stat& s = stats[name];
    ++s.calls;
    ++s.results[r];
    if (took > s.longest) s.longest = took;
    if (bad.empty() && !allowed.count(r) && !(nt && monitor.count(r)))
      bad = std::string(name) + " gave " + std::to_string(r);
    if (bad.empty() && took > limit) bad = std::string(name) + " took " + std::to_string(took) + " ms";
  };

  const std::size_t recordSize = VQL_STATUS_RECORD_BYTES(16, ext);
  const DWORD start = GetTickCount();
  unsigned long rounds = 0;
  while (GetTickCount() - start < runMs) {
    ++rounds;
    std::vector<unsigned char> record(recordSize, 0);
    run("VQLGetStatus", statusCodes, bound, [&] { return status(port.c_str(), 0, record.data()); });
    run("VQLGetRTSOffline", rtsCodes, bound, [&] { return rts(port.c_str(), 0, record.data()); });
    {
      const unsigned char send[3] = {0x10, 0x04, 0x01};
      std::vector<unsigned char> reply(5);
      unsigned char n = 5;
      run("VQLDirectIO", ioCodes, bound, [&] { return io(port.c_str(), 3, send, &n, reply.data(), 200, 0); });
      if (n > 5) bad = "VQLDirectIO reported " + std::to_string(n) + " bytes for a 5-byte buffer";
    }
    {
      std::vector<unsigned char> send(300, 0x20), reply(300);
      unsigned int n = 300;
      run("VQLDirectIOEx", ioExCodes, bound,
          [&] { return ioEx(port.c_str(), 300, send.data(), &n, reply.data(), 200, 0, 0); });
      if (n > 300) bad = "VQLDirectIOEx reported " + std::to_string(n) + " bytes for a 300-byte buffer";
      std::vector<unsigned char> small(7);
      n = 7;
      run("VQLDirectIOEx", ioExCodes, bound, [&] { return ioEx(port.c_str(), 3, send.data(), &n, small.data(), 200, 1, 1); });
      if (n > 7) bad = "VQLDirectIOEx reported " + std::to_string(n) + " bytes for a 7-byte buffer";
    }
    if (rounds % 4 == 0) {
      run("VQLResetPrinter", resetCodes, resetBound, [&] { return reset(port.c_str()); });
      run("VQLCancelError", cancelCodes, bound, [&] { return cancel(port.c_str()); });
    }
    run("VQLReqEnableASB", {0}, bound, [&] { return enable(port.c_str()), 0; });
    run("VQLSetPrnMonInterval", {0}, bound, [&] { return interval(block.c_str(), 1000), 0; });
    run("VQLSetReadWaitTimeOut", {0}, bound, [&] { return readWait(block.c_str(), 5000), 0; });
    run("VQLSCNCreateComMem", made, bound, [&] { return scnCreate(port.c_str(), 128); });
    unsigned char* at = nullptr;
    unsigned int count = 0;
    run("VQLGetScnMemAddr", made, bound, [&] { return scnAddr(port.c_str(), &at, &count); });
    if (at) {
      // What it hands out must lie inside the 128-byte buffer.
      if (count > 128) bad = "VQLGetScnMemAddr reported " + std::to_string(count) + " bytes of 128";
      volatile unsigned char sink = 0;
      for (unsigned int i = 0; i < count && i < 128; ++i) sink = sink ^ at[i];
    }
    run("VQLSCNDeleteComMem", {0}, bound, [&] { return scnDelete(port.c_str()), 0; });
  }
  run("VQLDeleteComMemory", {0}, bound, [&] { return remove(block.c_str()), 0; });

  unsigned long calls = 0;
  for (const auto& [name, s] : stats) {
    calls += s.calls;
    std::printf("%s calls=%lu longest=%lums results=", name.c_str(), s.calls, static_cast<unsigned long>(s.longest));
    for (const auto& [r, n] : s.results) std::printf(" %d:%lu", r, n);
    std::printf("\n");
  }
  if (!bad.empty()) {
    std::printf("bad %s\n", bad.c_str());
    return 1;
  }
  std::printf("ok %lu\n", calls);
  return 0;
}
