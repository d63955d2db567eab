// kavblock: shows the communication block of a port as another process sees
// it: the header fields, the request and state bits, the area sizes.
//   kavblock [--json] PORT        the block VQL_BLOCK_PREFIX + PORT
//   kavblock [--json] -n NAME     the block NAME
// It maps the block read-only and reads nothing past what it mapped; the
// flag words are named from the profile library's table, as kavprofile
// explain names them.
#include <cstdio>
#include <string>

#include "KavLoif.h"
#include "KavLoifProfile.h"
#include "cli/command_line.h"
#include "commem/named_mapping.h"
#include "platform/win32.h"
#include "port/port_names.h"
#include "tools/common/json_out.h"

namespace {

namespace kp = kav::profile;

// Maps a communication block read-only and prints its header as text or as one JSON object. main
// settles the name, either prefix and PORT or the full name, opens the mapping and turns away one
// shorter than VQL_HEADER_SIZE. Only then do PrintText or PrintJson fetch the fields through U16
// and U32, which put little-endian bytes together and check no bounds, so the size test has to
// stay ahead of them. Both printers walk the same kAreas table, and a block that cannot be shown
// ends in Fail.
unsigned U16(const unsigned char* b, unsigned at) { return b[at] | (b[at + 1] << 8); }
// The top byte is widened to unsigned long before the shift, since a byte of 0x80 or more would
// otherwise move into the sign bit of an int. The bytes 78 56 34 12 give 0x12345678.
unsigned long U32(const unsigned char* b, unsigned at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<unsigned long>(b[at + 3]) << 24);
}

struct Area {
  // Where in the header the 16-bit field stands; the area's own offset is the value read from
  // there.
  unsigned offset;
  const char* label;  // for the text
  const char* key;    // for JSON
};
// Both outputs follow this order, and an entry added here appears in both.
constexpr Area kAreas[] = {
    {VQL_OFS_RTS_REPLY_OFFSET, "real-time reply", "rtsReply"},
    {VQL_OFS_RTS_SCRIPT_OFFSET, "real-time script", "rtsScript"},
    {VQL_OFS_STATUS_REPLY_OFFSET, "status reply", "statusReply"},
    {VQL_OFS_STATUS_SCRIPT_OFFSET, "status script", "statusScript"},
    {VQL_OFS_PRELUDE_SCRIPT_OFFSET, "prelude script", "preludeScript"},
    {VQL_OFS_BITMAP_OFFSET, "bit-map table", "bitMap"},
    {VQL_OFS_CANCEL_SCRIPT_OFFSET, "cancel script", "cancelScript"},
    {VQL_OFS_EXT_AREA_OFFSET, "extended area", "extArea"}};

// A bit without a name is missing from "names" but still shows in "value".
nlohmann::ordered_json FlagsJson(unsigned value, std::span<const kp::FlagName> names) {
  // Made an array explicitly, so that no set flag gives [] and not null.
  nlohmann::ordered_json set = nlohmann::ordered_json::array();
  for (const kp::FlagName& n : names)
    if (value & n.bit) set.push_back(n.name);
  return {{"value", value}, {"names", set}};
}

void PrintText(const std::string& name, unsigned long mapped, const unsigned char* b) {
  std::printf("block                  %s (%lu bytes mapped)\n", name.c_str(), mapped);
  // The version is four bytes with no terminator of its own; the precision stops printf there.
  std::printf("version                %.4s\n", reinterpret_cast<const char*>(b));
  std::printf("block size             %u\n", U16(b, VQL_OFS_BLOCK_SIZE));
  std::printf("%-22s %s\n", "request flags",
              kp::FlagWords(static_cast<std::uint16_t>(U16(b, VQL_OFS_REQUEST_FLAGS)), kp::RequestFlagNames()).c_str());
  std::printf("%-22s %s\n", "state flags",
              kp::FlagWords(static_cast<std::uint16_t>(U16(b, VQL_OFS_STATE_FLAGS)), kp::StateFlagNames()).c_str());
  std::printf("monitor interval       %u\n", U16(b, VQL_OFS_MONITOR_INTERVAL));
  std::printf("read-wait time-out     %u\n", U16(b, VQL_OFS_READ_WAIT_TIMEOUT));
  for (const Area& a : kAreas) std::printf("%-22s at %u\n", a.label, U16(b, a.offset));
  std::printf("extended area length   %u\n", U16(b, VQL_OFS_EXT_AREA_LENGTH));
  // Through int first, so that the sign survives where long has 64 bits: FF FF FF FF prints as -1,
  // not 4294967295.
  std::printf("last result            %ld\n", static_cast<long>(static_cast<int>(U32(b, VQL_OFS_RESULT_CODE))));
  std::printf("scanner buffer         %lu bytes, %lu of data\n", U32(b, VQL_OFS_SCN_BUFFER_SIZE),
              U32(b, VQL_OFS_SCN_DATA_LENGTH));
}

void PrintJson(const std::string& name, unsigned long mapped, const unsigned char* b) {
  nlohmann::ordered_json offsets = nlohmann::ordered_json::object();
  for (const Area& a : kAreas) offsets[a.key] = U16(b, a.offset);
  // The name is converted from the ANSI code page, but the version bytes go in as they are; the
  // shared PrintJson replaces what is not UTF-8 when it writes the line.
  kav::cli::PrintJson({{"version", kav::cli::kJsonVersion},
                       {"block", kav::cli::AnsiToUtf8(name)},
                       {"mapped", mapped},
                       {"blockVersion", std::string(reinterpret_cast<const char*>(b), 4)},
                       {"blockSize", U16(b, VQL_OFS_BLOCK_SIZE)},
                       {"requestFlags", FlagsJson(U16(b, VQL_OFS_REQUEST_FLAGS), kp::RequestFlagNames())},
                       {"stateFlags", FlagsJson(U16(b, VQL_OFS_STATE_FLAGS), kp::StateFlagNames())},
                       {"monitorInterval", U16(b, VQL_OFS_MONITOR_INTERVAL)},
                       {"readWaitTimeout", U16(b, VQL_OFS_READ_WAIT_TIMEOUT)},
                       {"offsets", offsets},
                       {"extAreaLength", U16(b, VQL_OFS_EXT_AREA_LENGTH)},
                       {"lastResult", static_cast<int>(U32(b, VQL_OFS_RESULT_CODE))},
                       {"scannerBufferSize", U32(b, VQL_OFS_SCN_BUFFER_SIZE)},
                       {"scannerDataLength", U32(b, VQL_OFS_SCN_DATA_LENGTH)}});
}

// Reports on the standard output in both forms, so a JSON reader gets an object with "error" in
// place of the fields. It returns the exit code for main to pass on.
int Fail(bool json, const std::string& name, const std::string& message, unsigned long code) {
  if (json)
    kav::cli::PrintJson({{"version", kav::cli::kJsonVersion},
                         {"block", kav::cli::AnsiToUtf8(name)},
                         {"error", {{"message", kav::cli::AnsiToUtf8(message)}, {"systemError", code}}}});
  else
    std::printf("%s: %s (error %lu)\n", name.c_str(), message.c_str(), code);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Shows a port's communication block as another process sees it.", "kavblock"};
  kav::cli::Setup(app);
  std::string port, blockName;
  bool json = false;
  CLI::Option* portOption = app.add_option("PORT", port, "the port: the block " VQL_BLOCK_PREFIX " + PORT");
  // PORT and -n together are refused by the parser; giving neither is caught below.
  app.add_option("-n,--name", blockName, "the block by its full name instead")->excludes(portOption);
  app.add_flag("--json", json, "one JSON object (docs/json.md)");
  app.footer("Exit codes: 0 shown, 1 no such block or unreadable, 2 usage.");
  // A result of 0 or more is the exit code to end with; a negative one means go on.
  if (const int rc = kav::cli::Parse(app, argc, argv); rc >= 0) return rc;
  if (port.empty() && blockName.empty()) {
    std::fprintf(stderr, "kavblock: name a PORT or a block (-n NAME)\n(kavblock --help shows the options)\n");
    return kav::cli::kExitUsage;
  }
  if (!port.empty()) {
    // Only PORT is checked, because it becomes part of a longer name; a name given with -n is used
    // as it stands.
    if (const std::string problem = kav::PortNameProblem(port); !problem.empty()) {
      std::fprintf(stderr, "kavblock: %s\n", problem.c_str());
      return kav::cli::kExitUsage;
    }
  }
  const std::string name = blockName.empty() ? std::string(VQL_BLOCK_PREFIX) + port : blockName;
  // The mapping belongs to this object and b points into it, so it has to live until the printing
  // is done.
  const kav::NamedMapping block(name, kav::MapAccess::Read);
  if (!block) return Fail(json, name, block.Failure() == kav::MapFailure::NoSuchName ? "no such block" : "cannot be read", block.Error());
  // The mapping itself succeeded here, so there is no system error to pass on and the code is
  // chosen by hand.
  if (block.Size() < VQL_HEADER_SIZE) return Fail(json, name, "cannot be read", ERROR_INVALID_DATA);
  const unsigned char* b = block.View();
  const unsigned long mapped = static_cast<unsigned long>(block.Size());
  if (json) PrintJson(name, mapped, b);
  else PrintText(name, mapped, b);
  return 0;
}
