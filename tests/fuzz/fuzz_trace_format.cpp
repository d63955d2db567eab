// The trace writer's formatting: hex dumps of any count into output buffers
// of any capacity, and lines of any code, data and length, with or without a
// caller's time text, into a log that rotates at a small limit, with the
// line buffer's allocation failing when asked. Every buffer is exactly as
// large as its caller says, so that a read or write past it is caught; each
// dump must be exactly as long as its form says; each line must end up in
// the log (or the backup) ended by "\r\n"; nothing may stay open or
// allocated.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "sim/sim.h"
#include "sim/sim_files.h"
#include "trace/trace_config.h"
#include "trace/trace_writer.h"

namespace {

// A broken promise: says which one, then crashes so that the fuzzer keeps the input.
void Fail(const char* what, int line) {
  std::fprintf(stderr, "check failed at line %d: %s\n", line, what);
  std::abort();
}
#define Check(ok) ((ok) ? (void)0 : Fail(#ok, __LINE__))

bool HexChar(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

void Dump(fuzzport::Input& in) {
  const std::uint32_t count = in.U16() % 2048;
  const std::uint8_t form = in.U8();
  const bool spaced = form == 2;
  // A capacity around what the form needs, or anything at all.
  const std::uint32_t needed = spaced ? 3 * count : 2 * count + 1;
  const std::uint8_t how = in.U8();
  std::uint32_t capacity = how & 1 ? needed + static_cast<std::int8_t>(in.U8()) : in.U16();
  if (capacity > (1u << 16)) capacity = needed;
  std::vector<std::uint8_t> bytes = in.Bytes(count);
  std::unique_ptr<char[]> out(capacity ? new char[capacity] : nullptr);
  if (capacity) std::memset(out.get(), 0x7F, capacity);
  std::uint32_t cap = capacity;
  kav::TraceHexDump(count ? bytes.data() : nullptr, count, out.get(), &cap, form);
  if (cap == 0) return;
  Check(capacity >= needed);
  Check(cap == (spaced ? 3 * count - 1 : 2 * count));
  Check(cap < capacity && out[cap] == 0);
  for (std::uint32_t i = 0; i < cap; ++i) Check(spaced && i % 3 == 2 ? out[i] == ' ' : HexChar(out[i]));
}

void Line(fuzzport::Input& in) {
  const std::uint8_t code = in.U8();
  const std::uint8_t how = in.U8();
  std::uint32_t length = in.U16() % 4096;
  std::vector<std::uint8_t> raw = in.Bytes(length);
  std::unique_ptr<char[]> text(new char[length ? length : 1]);
  if (length) std::memcpy(text.get(), raw.data(), length);
  // A caller's time text is 18 characters; this one has no terminator.
  std::unique_ptr<char[]> time;
  if (how & 1) {
    time.reset(new char[18]);
    for (int i = 0; i < 18; ++i) time[i] = static_cast<char>('0' + in.U8() % 10);
  }
  if (how & 2) sim::FailCall("GlobalAlloc", 1, ERROR_NOT_ENOUGH_MEMORY);
  const std::string before = sim::FileBytes("C:\\Logs\\KavStmMon.log").value_or("");
  const char* given = (how & 4) ? nullptr : text.get();
  kav::TraceWriteLine(code, given, length, time.get());
  sim::ClearFaults();
  // The data as the line carries it: cut to 989 characters without a heap
  // block for it, and at its first zero byte.
  std::size_t n = given ? length : 0;
  if (n > 989 && (how & 2)) n = 989;
  if (const void* zero = n ? std::memchr(text.get(), 0, n) : nullptr)
    n = static_cast<std::size_t>(static_cast<const char*>(zero) - text.get());
  const std::size_t lineLength = 31 + (given && length ? 1 + n : 0) + 2;
  const std::string after = sim::FileBytes("C:\\Logs\\KavStmMon.log").value_or("");
  if (before.size() >= kav::Trace.MaxLogSize * 1024u) {
    // Rotated: the old log is the backup, the new one holds just this line.
    Check(sim::FileBytes("C:\\Logs\\KavStmMon_BAK.log").value_or("") == before);
    Check(after.size() == lineLength);
  } else {
    Check(after.size() == before.size() + lineLength && after.compare(0, before.size(), before) == 0);
  }
  Check(after.compare(after.size() - 2, 2, "\r\n") == 0);
  if (given && length && n) Check(after.compare(after.size() - 2 - n, n, text.get(), n) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sim::Reset();
  sim::UseVirtualClock();
  fuzzport::Input in(data, size);
  kav::Trace = kav::TraceSettings{};
  std::strcpy(kav::Trace.LogPath, "C:\\Logs");
  std::strcpy(kav::Trace.LogFileName, "C:\\Logs\\KavStmMon.log");
  std::strcpy(kav::Trace.BackupFileName, "C:\\Logs\\KavStmMon_BAK.log");
  kav::Trace.LogLevel = 0x10;
  kav::Trace.MaxLogSize = 1 + in.U8() % 4;
  sim::MakeDirectory("C:\\Logs");
  if (const std::uint16_t prefill = in.U16() % 5000) sim::PutFile("C:\\Logs\\KavStmMon.log", std::string(prefill, 'x'));
  const sim::Live start = sim::Counts();
  for (int i = 0; i < 16 && in.U8() != 0;) {
    if (in.U8() & 1)
      Dump(in);
    else
      Line(in), ++i;
  }
  Check(sim::Counts() == start);
  kav::Trace = kav::TraceSettings{};
  return 0;
}
