// What a worker tells the event log: the printer lost and back (where it
// already says so), the paper and cover as its postings show them, decoded
// by the block's meanings, and a block it refuses. An event is a change:
// the paper and cover states last reported are kept for the worker's life
// (the printer outlives a block), and a block without known meanings
// reports neither.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KavLoifStatus.h"
#include "monitor/event_sink.h"

namespace kav::mon {

class PrinterEvents {
 public:
  explicit PrinterEvents(const std::string& port) : port_(port) {}

  // From now on tells `sink` (null: nobody), which outlives this.
  void To(EventSink* sink) { sink_ = sink; }

  void Report(EventKind kind, const std::string& detail = "") const;
  // The paper and cover in `record`, a posting decoded by `meanings`.
  void PrinterChanges(const std::vector<std::uint8_t>& meanings, const std::vector<std::uint8_t>& record);
  // A look found a block not to be taken up: true once it is to be
  // reported, not being an application's block caught in the middle of its building.
  bool Refused();
  // A block was taken up.
  void Accepted() { refusals_ = 0; }

 private:
  std::string port_;
  EventSink* sink_ = nullptr;
  int paperReported_ = KAV_UNKNOWN;
  int coverReported_ = KAV_UNKNOWN;
  int refusals_ = 0;  // looks in a row that found a block not to be taken up
};

}  // namespace kav::mon
