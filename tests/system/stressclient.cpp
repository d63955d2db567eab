// A second application for the stress test: several threads issue direct I/O
// on one port at once; every reply must be its own request's answer.
//   stressclient BLOCKNAME PORT THREADS ITERATIONS [create]
// Prints "ok N" with the number of exchanges, or what went wrong.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "KavLoif.h"
#include "platform/win32.h"

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const std::string name = argv[1], port = argv[2];
  const int threads = std::atoi(argv[3]), iterations = std::atoi(argv[4]);
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string dir(path);
  dir = dir.substr(0, dir.find_last_of("\\/") + 1);
  HMODULE dll = LoadLibraryA((dir + "KavLoif.dll").c_str());
  if (!dll) return 3;
  auto create = reinterpret_cast<decltype(&VQLCreateComMemory)>(reinterpret_cast<void*>(GetProcAddress(dll, "VQLCreateComMemory")));
  auto remove = reinterpret_cast<decltype(&VQLDeleteComMemory)>(reinterpret_cast<void*>(GetProcAddress(dll, "VQLDeleteComMemory")));
  auto io = reinterpret_cast<decltype(&VQLDirectIO)>(reinterpret_cast<void*>(GetProcAddress(dll, "VQLDirectIO")));
  const unsigned char rts[] = {3, 8, 0}, status[] = {3, 16, 0}, empty[] = {3, 0, 0}, table[] = {1};
  if (create(name.c_str(), "stress", 1000, rts, status, empty, table, empty, 32) != VQL_OK) {
    std::printf("create failed\n");
    return 4;
  }
  std::printf("ready\n");
  std::atomic<int> done{0}, bad{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (int i = 0; i < iterations; ++i) {
        unsigned char send[8];
        for (int k = 0; k < 8; ++k) send[k] = static_cast<unsigned char>((GetCurrentProcessId() * 7 + t * 31 + i * 3 + k) & 0x7F);
        unsigned char recv[16] = {};
        unsigned char n = sizeof recv;
        const int r = io(port.c_str(), 8, send, &n, recv, 1000, 0);
        bool ok = r == 0 && n == 8;
        for (int k = 0; ok && k < 8; ++k) ok = recv[k] == static_cast<unsigned char>(send[k] + 1);
        if (ok)
          ++done;
        else
          ++bad;
      }
    });
  for (auto& th : pool) th.join();
  if (argc <= 5) remove(name.c_str());
  std::printf("%s %d %d\n", bad ? "bad" : "ok", done.load(), bad.load());
  return bad ? 1 : 0;
}
