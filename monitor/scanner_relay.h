// Scanner data from the printer to the application: the buffer holds one
// transfer. Data the application has not taken yet would be overwritten
// under it, and its count would then describe the new bytes: the next
// transfer waits for the take (the printer's bytes wait in the port's input
// buffer meanwhile), and data taken just now get a moment for their copy.
// Data left too long are given up for the new transfer.
//
// The transfer writes into the status reader's copy of the header; the
// buffer is the application's, opened for one transfer and owned by the
// status reader's entry meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "commem/named_mapping.h"
#include "commem/object_namespace.h"
#include "engine/scanner.h"
#include "monitor/served_block.h"
#include "platform/win32.h"

namespace kav::mon {

struct WorkerCounters;

class ScannerRelay {
 public:
  using SayFn = std::function<void(const std::string& line)>;

  ScannerRelay(const ObjectNamespaces& ns, WorkerCounters& counters, std::uint32_t takeWaitMs, SayFn say)
      : ns_(ns), counters_(counters), takeWaitMs_(takeWaitMs), say_(std::move(say)) {}
  ScannerRelay(const ScannerRelay&) = delete;
  ScannerRelay& operator=(const ScannerRelay&) = delete;

  // A transfer begins: waits for the last one's take, then lends the
  // application's buffer to the block's status reader.
  void Start(ServedBlock& block);
  // The transfer ended: its count goes to the application, the buffer is let go of.
  void End(ServedBlock& block, ScanEnd end);

 private:
  void WaitForTake(const BlockView& v);
  void Say(const std::string& line) const {
    if (say_) say_(line);
  }

  const ObjectNamespaces& ns_;
  WorkerCounters& counters_;
  std::uint32_t takeWaitMs_;
  SayFn say_;
  DWORD lastScanTick_ = 0;  // when scanner data was last given to the application
  bool scanGiven_ = false;
};

}  // namespace kav::mon
