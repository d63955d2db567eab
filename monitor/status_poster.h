// The status a worker gives applications: the shadow record, which the
// status cycle fills as the in-process path would, and the postings of it
// into the block's status reply and extended data areas.
//
// A posting writes the shadow record's first N bytes into the status reply
// area, and its bytes N-1 onward into the extended data area when they
// changed, then raises ST_DATA_READY. The application clears ST_DATA_READY
// before it copies; a posting keeps out of a copy that may be under way.
#pragma once

#include <cstdint>
#include <vector>

#include "commem/block_view.h"
#include "monitor/companion_publisher.h"
#include "platform/win32.h"

namespace kav::mon {

struct WorkerCounters;

class StatusPoster {
 public:
  StatusPoster(CompanionPublisher& companion, WorkerCounters& counters) : companion_(companion), counters_(counters) {}
  StatusPoster(const StatusPoster&) = delete;
  StatusPoster& operator=(const StatusPoster&) = delete;

  // A block taken up: a shadow of `recordSize` zero bytes, nothing posted yet.
  void Begin(std::uint32_t recordSize);

  std::uint8_t* Shadow() { return shadow_.data(); }

  enum class Posting {
    NotReady,   // the port shows the printer not ready: no status to give
    Same,       // what is posted stands
    Rewritten,  // posted again, unchanged (forced)
    Changed,    // what applications see changed
  };
  // Posts the shadow record into `v` unless it is what is posted already
  // (`force` posts it all the same); `ready`: the port shows the printer ready.
  Posting Post(const BlockView& v, bool ready, bool force);

  bool Posted() const { return posted_; }
  const std::vector<std::uint8_t>& PostedReply() const { return postedReply_; }

 private:
  CompanionPublisher& companion_;
  WorkerCounters& counters_;
  std::vector<std::uint8_t> shadow_;
  std::vector<std::uint8_t> postedReply_, postedExt_;
  bool posted_ = false;
  DWORD lastPostTick_ = 0;
};

}  // namespace kav::mon
