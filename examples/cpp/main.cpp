// example_cpp: compiles a printer profile, creates a port's communication
// block from it, waits briefly for the monitor's first posting, reads and
// decodes the printer's status (or says why it failed), and deletes the block.
//
//   example_cpp PORT [PROFILE]
//
// PROFILE is a profile file; without it the stock profile of the simulator's
// printer model, built into the profile library, is used. A profile with
// errors is refused with each error at its line and column.
// Exit code: 0 when the status was read, 1 when something failed, 2 for usage.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "KavLoif.h"
#include "KavLoifProfile.h"
#include "KavLoifStatus.h"

namespace {

namespace kp = kav::profile;

// The block of one port, deleted when it goes out of scope.
class PortBlock {
 public:
  PortBlock(const std::string& port, const kp::Compiled& c) : name_(VQL_BLOCK_PREFIX + port) {
    result_ = VQLCreateComMemory(name_.c_str(), c.tag.c_str(), c.monitorInterval, c.realTimeStatus.data(),
                                 c.status.data(), c.prelude.data(), c.bitMap.data(), c.CancelOrNull(),
                                 c.extAreaLength);
    if (result_ == VQL_OK && c.readWaitTimeout != kp::kDefaultReadWaitTimeout)
      VQLSetReadWaitTimeOut(name_.c_str(), c.readWaitTimeout);
  }
  ~PortBlock() {
    if (result_ == VQL_OK) VQLDeleteComMemory(name_.c_str());
  }
  PortBlock(const PortBlock&) = delete;
  PortBlock& operator=(const PortBlock&) = delete;
  int Result() const { return result_; }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  int result_ = VQL_CREATE_FAILED;
};

const char* StatusResult(int r) {
  switch (r) {
    case VQL_OK: return "VQL_OK";
    case VQL_ERR_FAILED: return "VQL_ERR_FAILED: no status (the printer is off line, did not answer, or no monitor served the request)";
    case VQL_ERR_UNAVAILABLE: return "VQL_ERR_UNAVAILABLE: the port could not be opened";
    case VQL_ERR_PAPER_OUT: return "VQL_ERR_PAPER_OUT: a command failed with the port's paper-out error";
    case VQL_ERR_BUSY: return "VQL_ERR_BUSY: the port is busy";
    default: return "a result passed on from the monitor";
  }
}

const char* WaitResult(int r) {
  switch (r) {
    case VQL_WAIT_CHANGED: return "VQL_WAIT_CHANGED: the monitor posted status";
    case VQL_WAIT_TIMED_OUT: return "VQL_WAIT_TIMED_OUT: nothing posted yet";
    case VQL_WAIT_CANCELLED: return "VQL_WAIT_CANCELLED";
    default: return "VQL_WAIT_FAILED: no monitor posts here (Windows 95/98) or it is gone";
  }
}

// Why a call failed, as far as the library knows it.
void ExplainFailure(const std::string& port) {
  VQL_PORT_INFO info{};
  info.size = sizeof info;
  if (VQLGetPortInfo(port.c_str(), &info) != VQL_OK) {
    std::printf("VQLGetPortInfo(%s) failed: the port has no block\n", port.c_str());
    return;
  }
  const char* monitor[] = {"none", "serves", "silent (an older monitor that tells nothing more)",
                           "gone (it stopped showing life)"};
  const bool known = info.monitor >= VQL_MONITOR_NONE && info.monitor <= VQL_MONITOR_GONE;
  std::printf("VQLGetPortInfo(%s): monitor %s, printer answers: %s", port.c_str(),
              known ? monitor[info.monitor] : "unknown",
              info.printerAnswers == 1 ? "yes" : info.printerAnswers == 0 ? "no" : "unknown");
  if (info.openError)
    std::printf(", the port does not open: error %u: %.*s", info.openError, VQL_OPEN_REASON_CHARS, info.openReason);
  std::printf("\n");
}

// How long to wait for the monitor's first posting: short, as the status is read after it anyway.
constexpr unsigned kWaitMs = 2000;

bool Load(const char* file, std::string& source, std::string& text) {
  if (!file) {
    const kp::StockProfile* stock = kp::FindStockProfile("model-printer");
    if (!stock) return false;
    source = "stock:model-printer";
    text.assign(stock->text);
    return true;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  source = file;
  text = s.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || std::string(argv[1]).empty() || std::string(argv[1]).size() > VQL_MAX_PORT_NAME) {
    std::fprintf(stderr, "usage: example_cpp PORT [PROFILE]   (for example COM5)\n");
    return 2;
  }
  const std::string port = argv[1];
  std::string source, text;
  if (!Load(argc > 2 ? argv[2] : nullptr, source, text)) {
    std::fprintf(stderr, "example_cpp: cannot read %s\n", argc > 2 ? argv[2] : "the stock profile");
    return 1;
  }
  kp::Compiled profile;
  std::vector<kp::Diagnostic> errors;
  if (!kp::CompileText(text, profile, errors)) {
    for (const kp::Diagnostic& d : errors) std::fprintf(stderr, "%s\n", kp::FormatDiagnostic(source, d).c_str());
    return 1;
  }
  std::printf("profile %s: a block of %u bytes; status records of %u bytes\n", source.c_str(),
              static_cast<unsigned>(profile.blockSize), static_cast<unsigned>(profile.recordSize));

  PortBlock block(port, profile);
  std::printf("VQLCreateComMemory(%s) = %d\n", block.Name().c_str(), block.Result());
  if (block.Result() != VQL_OK) return 1;

  // Kept for the block's life: a call with nothing new leaves the last status in it.
  std::vector<unsigned char> record(profile.recordSize);
  const int w = VQLWaitStatusChange(port.c_str(), kWaitMs);
  std::printf("VQLWaitStatusChange(%s, %u) = %d (%s)\n", port.c_str(), kWaitMs, w, WaitResult(w));
  const int r = VQLGetStatus(port.c_str(), 0, record.data());
  std::printf("VQLGetStatus(%s) = %d (%s)\n", port.c_str(), r, StatusResult(r));
  if (r != VQL_OK) {
    ExplainFailure(port);
    return 1;
  }
  std::printf("record bytes 0..15:");
  for (int i = 0; i < 16; ++i) std::printf(" %02X", record[static_cast<std::size_t>(i)]);
  std::printf("\n");
  // The profile's meanings name the record's bytes; a profile without them decodes as unknown.
  KavStatus st{};
  st.size = sizeof st;
  const int d = KavDecodeStatus(profile.meanings.data(), static_cast<unsigned>(profile.meanings.size()), record.data(),
                                static_cast<unsigned>(record.size()), &st);
  if (d != KAV_DECODED) {
    std::printf("status: unknown (%s)\n", d == KAV_DECODE_NO_MEANINGS ? "the profile declares no meanings"
                                                                      : "the record holds no report yet");
    return 0;
  }
  // Each field by its names: KAV_UNKNOWN (-1) is no index.
  auto paper = [](int v) {
    return v == KAV_PAPER_OK ? "ok" : v == KAV_PAPER_NEAR_END ? "near end" : v == KAV_PAPER_OUT ? "out" : "unknown";
  };
  auto error = [](int v) {
    return v == KAV_ERROR_NONE               ? "none"
           : v == KAV_ERROR_RECOVERABLE      ? "recoverable"
           : v == KAV_ERROR_UNRECOVERABLE    ? "unrecoverable"
           : v == KAV_ERROR_AUTO_RECOVERABLE ? "clears by itself"
                                             : "unknown";
  };
  auto yes = [](int v) { return v == KAV_YES ? "yes" : v == KAV_NO ? "no" : "unknown"; };
  std::printf("on line: %s, cover open: %s, paper: %s, error: %s (from the %s)\n", yes(st.online), yes(st.coverOpen),
              paper(st.paper), error(st.error),
              st.report == KAV_REPORT_AUTOMATIC ? "automatic status" : "real-time status of the opening");
  return 0;
}
