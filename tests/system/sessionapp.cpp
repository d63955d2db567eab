// sessionapp PORT: a whole session of an application on the in-process path
// against the printer simulator, through the DLL's exports. The test that
// starts it makes Wine report Windows 98 to this program alone, so the DLL
// opens the port itself. The program drives the simulator (through its
// control file) between the steps and prints each result as key=value.
#include <cstdio>
#include <string>
#include <vector>

#include "KavLoif.h"
#include "KavLoifProfile.h"
#include "platform/win32.h"
#include "tests/system/prnsim_client.h"
#include "tests/system/process_util.h"
#include "base/hex_text.h"

using systest::Export;
using systest::HereDir;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string port = argv[1];
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  systest::SimPrinter sim(port);
  if (!sim.Present()) {
    std::printf("no simulator: %s\n", sim.Why().c_str());
    return 5;
  }
  sim.Command("offline 0\ncover 0\npaper-out 0\nerror 0\nsilent 0\ndelay 1\ngap 0\nclear-replies\ndsr auto");
  kav::profile::Compiled p;
  if (!kav::profile::ModelPrinter(p)) return 6;
  HMODULE dll = LoadLibraryA((HereDir() + "KavLoif.dll").c_str());
  if (!dll) return 3;
  auto create = Export<decltype(&VQLCreateComMemory)>(dll, "VQLCreateComMemory");
  auto remove = Export<decltype(&VQLDeleteComMemory)>(dll, "VQLDeleteComMemory");
  auto status = Export<decltype(&VQLGetStatus)>(dll, "VQLGetStatus");
  auto directIO = Export<decltype(&VQLDirectIO)>(dll, "VQLDirectIO");
  auto reset = Export<decltype(&VQLResetPrinter)>(dll, "VQLResetPrinter");
  auto cancel = Export<decltype(&VQLCancelError)>(dll, "VQLCancelError");
  auto scnCreate = Export<decltype(&VQLSCNCreateComMem)>(dll, "VQLSCNCreateComMem");
  auto scnAddr = Export<decltype(&VQLGetScnMemAddr)>(dll, "VQLGetScnMemAddr");
  auto scnDelete = Export<decltype(&VQLSCNDeleteComMem)>(dll, "VQLSCNDeleteComMem");
  const std::string block = std::string(VQL_BLOCK_PREFIX) + port;
  std::printf("create=%d\n", create(block.c_str(), "sessionapp", p.monitorInterval, p.realTimeStatus.data(),
                                    p.status.data(), p.prelude.data(), p.bitMap.data(), p.CancelOrNull(),
                                    p.extAreaLength));
  std::printf("scanner=%d\n", scnCreate(port.c_str(), 1024));
  std::vector<unsigned char> rec(p.recordSize, 0);
  auto ask = [&](const char* key) {
    std::fill(rec.begin(), rec.end(), 0);
    const int r = status(port.c_str(), 0, rec.data());
    std::printf("%s=%d rec=%s\n", key, r, kav::HexText(rec.data(), 16).c_str());
  };
  ask("online");
  ask("again");
  sim.Command("paper-out 1");
  ask("paperout");
  sim.Command("paper-out 0");
  ask("paperback");
  sim.Command("offline 1");
  ask("offline");
  sim.Command("offline 0");
  ask("backonline");

  const unsigned char request[] = {0x10, 0x04, 0x01};
  unsigned char reply[8] = {};
  unsigned char n = 1;
  const int io = directIO(port.c_str(), 3, request, &n, reply, 1000, 0);
  std::printf("directio=%d n=%u reply=%s\n", io, n, kav::HexText(reply, n).c_str());

  sim.Sync();
  std::printf("reset=%d\n", reset(port.c_str()));
  sim.Sync();
  std::printf("pulses=%zu\n", sim.Since("pulse").size());

  sim.Command("");
  std::printf("cancel=%d\n", cancel(port.c_str()));
  sim.Sync();
  std::printf("cancelbytes=%s\n", sim.Received().c_str());

  // Scanner data among the automatic status: three terminated blocks (a
  // terminated block ends at its first zero, so byte 2 is never 0; bit 0 of
  // it says another block follows).
  sim.Command("scan 370101414200 3702034300 3703024400");
  ask("scanning");
  unsigned char* data = nullptr;
  unsigned int count = 0;
  const int found = scnAddr(port.c_str(), &data, &count);
  std::printf("scandata=%d count=%u bytes=%s\n", found, count, data ? kav::HexText(data, count).c_str() : "");
  scnDelete(port.c_str());
  remove(block.c_str());
  FreeLibrary(dll);
  std::printf("done\n");
  return 0;
}
