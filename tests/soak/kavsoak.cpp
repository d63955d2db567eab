// The soak under Wine: one program in two roles.
//
//   kavsoak drive RUNDIR SECONDS LOGKB [--no-monitor]
//       Starts the applications and the status monitor, disturbs the printer
//       simulator's ports for SECONDS seconds, samples every child's handle
//       count, and writes RUNDIR\driver.txt and RUNDIR\phases.txt.
//   kavsoak work NAME PORT RUNDIR PLATFORM      (as kavsoak.exe or kavsoak98.exe)
//       One application: loads the DLL, creates the port's block and scanner
//       buffer, and runs five threads on it until the driver says stop. Writes
//       every operation to RUNDIR\NAME-T<n>.ops and its handle counts to
//       stdout. PLATFORM is the platform id it must see (kavsoak98.exe is
//       the copy that Wine is told to show Windows 98: the in-process path).
//
// The applications on the in-process path (A1 on COM5, A2 on COM6, A3 on the
// network printer NET1) each trace into a log directory of their own; those on
// Windows NT (B1 and B2 sharing COM7, B3 on COM8) are served by one
// KavStmMon.exe, which traces; each monitor that the driver starts after
// killing the last one traces into a directory of its own. The trace
// settings are read once, when a process loads the library, so the driver
// writes the fixed key for each process just before it starts it and waits
// until it has loaded.
//
// Every direct exchange starts with a tag, "<NAME>T<thread>#<sequence>:", so
// that tests/soak/soak.py can find each one in the trace log that recorded it.
//
// The worker is in soak_worker.cpp, the driver in soak_driver.cpp, what they
// share in soak_shared.h; this file picks the role.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/soak/soak_shared.h"

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const std::string role = argc > 1 ? argv[1] : "";
  if (role == "work" && argc == 6) {
    return soak::RunWorker(argv[2], argv[3], argv[4], std::atoi(argv[5]) == 2);
  }
  if (role == "drive" && (argc == 5 || argc == 6)) {
    const bool monitor = !(argc == 6 && std::strcmp(argv[5], "--no-monitor") == 0);
    return soak::RunDriver(argv[2], static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10)),
                           static_cast<DWORD>(std::strtoul(argv[4], nullptr, 10)), monitor);
  }
  std::fprintf(stderr,
               "usage: kavsoak drive RUNDIR SECONDS LOGKB [--no-monitor]\n"
               "       kavsoak work NAME PORT RUNDIR PLATFORM\n");
  return 2;
}
