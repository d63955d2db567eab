// Registry contents of any shape through the trace settings: the fixed key's
// values, the application key that APRegKey names and the directory value
// that APLogKey names, each of any type, length and bytes (texts without a
// terminator, too long for their buffers, numbers of the wrong size). The
// settings must come out usable (every text terminated in its buffer, numbers
// in range, a log directory only when it exists, file names that match it),
// every key must be closed again, and a traced line must go through.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_input.h"
#include "sim/sim.h"
#include "sim/sim_files.h"
#include "sim/sim_registry.h"
#include "trace/trace_config.h"
#include "trace/trace_writer.h"

namespace {

const char* const kKeys[] = {
    "HKEY_LOCAL_MACHINE\\Software\\KAVRO\\ZU ORB",
    "HKEY_CURRENT_USER\\Software\\App",
    "HKEY_LOCAL_MACHINE\\App",
    "HKEY_USERS",
    "HKEY_CLASSES_ROOT\\Cls\\Sub",
    "HKEY_CURRENT_USER",
};
const char* const kValues[] = {"LogPath", "LogLevel", "MaxLogSize", "MaxBinFile", "APRegKey", "APLogKey", "LogDir", ""};
constexpr std::size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];
constexpr std::size_t kValueCount = sizeof kValues / sizeof kValues[0];

// A broken promise: says which one, then crashes so that the fuzzer keeps the input.
void Fail(const char* what, int line) {
  std::fprintf(stderr, "check failed at line %d: %s\n", line, what);
  std::abort();
}
#define Check(ok) ((ok) ? (void)0 : Fail(#ok, __LINE__))

bool Terminated(const char* text, std::size_t size) { return std::memchr(text, 0, size) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kav::TraceClose();
  sim::Reset();
  sim::UseVirtualClock();
  sim::MakeDirectory("C:\\Logs");
  sim::MakeDirectory("D:\\App Logs\\Deep");
  fuzzport::Input in(data, size);
  const std::uint8_t role = in.U8();
  // Values until the input runs out: key, name, type, length, bytes.
  for (int i = 0; i < 24; ++i) {
    const std::uint8_t key = in.U8(), name = in.U8(), type = in.U8();
    std::size_t length = in.U8();
    if (length == 0xFF) length = in.U16() % 1200;
    if (key == 0 && name == 0 && type == 0 && length == 0) break;
    const std::vector<std::uint8_t> bytes = in.Bytes(length);
    sim::SetRegBytes(kKeys[key % kKeyCount], kValues[name % kValueCount], type % 12, bytes.data(), bytes.size());
  }
  const sim::Live before = sim::Counts();

  const int r = kav::TraceInit(role);
  const kav::TraceSettings& t = kav::Trace;
  Check(r == 0 || r == 1);
  Check(Terminated(t.LogPath, sizeof t.LogPath) && Terminated(t.APRegKey, sizeof t.APRegKey) &&
        Terminated(t.APLogKey, sizeof t.APLogKey) && Terminated(t.LogFileName, sizeof t.LogFileName) &&
        Terminated(t.BackupFileName, sizeof t.BackupFileName));
  Check(t.LogLevel != 0 && (t.LogLevel & 0xEFFFEEEEu) == 0);
  Check(t.MaxLogSize >= 1 && t.MaxLogSize <= 10240);
  Check(t.MaxBinFile >= 1 && t.MaxBinFile <= 9);
  if (t.LogPath[0]) {
    Check(std::strlen(t.LogPath) <= 240);
    const std::string base = role == 1 ? "KavVuzOvu" : "KavStmMon";
    Check(t.LogFileName == std::string(t.LogPath) + "\\" + base + ".log");
    Check(t.BackupFileName == std::string(t.LogPath) + "\\" + base + "_BAK.log");
  } else {
    Check(!t.LogFileName[0] && !t.BackupFileName[0]);
    Check(kav::TraceEnabled(0xFFFFFFFFu) == 0);
  }

  {
    const kav::TraceHold hold;
    if (kav::TraceEnabled(kav::kTracePortMask)) kav::TraceWriteLine(kav::TRACE_RPN, nullptr, 0, nullptr);
  }
  kav::TraceClose();
  // Every key that was opened is closed again; nothing else stays behind.
  Check(sim::Counts() == before);
  kav::Trace = kav::TraceSettings{};
  return 0;
}
