#include "monitor/status_poster.h"

#include <algorithm>
#include <cstring>

#include "KavLoif.h"
#include "commem/status_record.h"
#include "monitor/port_worker.h"

namespace kav::mon {

namespace {

constexpr DWORD kPostGuardMs = 20;  // a posting this close to the last one...
constexpr DWORD kPostPauseMs = 2;   // ...waits this long for a copy under way

bool Elapsed(DWORD now, DWORD since, DWORD ms) { return static_cast<DWORD>(now - since) >= ms; }

}  // namespace

void StatusPoster::Begin(std::uint32_t recordSize) {
  shadow_.assign(recordSize, 0);
  posted_ = false;
  postedReply_.clear();
  postedExt_.clear();
}

StatusPoster::Posting StatusPoster::Post(const BlockView& v, bool ready, bool force) {
  // While the port shows the printer not ready there is no status to give,
  // as on the in-process path; whatever it reports meanwhile waits.
  if (!ready) {
    v.SetState(ST_NO_STATUS);
    return Posting::NotReady;
  }
  const Area reply = StatusReplyArea(v);
  const std::uint32_t n = std::min<std::uint32_t>(reply.size, static_cast<std::uint32_t>(shadow_.size()));
  const Area ext = ExtDataArea(v);
  const std::uint32_t replyLength = StatusReplyLength(v);
  const std::uint32_t from = replyLength ? replyLength - 1 : 0;
  std::uint32_t x = ext.size;
  if (from >= shadow_.size()) x = 0;
  else x = std::min<std::uint32_t>(x, static_cast<std::uint32_t>(shadow_.size()) - from);

  const std::uint8_t* s = shadow_.data();
  const bool sameReply = posted_ && postedReply_.size() == n && std::equal(s, s + n, postedReply_.begin());
  const bool sameExt = posted_ && postedExt_.size() == x && std::equal(s + from, s + from + x, postedExt_.begin());
  companion_.StatusGiven();
  if (!force && sameReply && sameExt) {
    v.ClearState(ST_NO_STATUS);
    return Posting::Same;
  }

  const DWORD now = GetTickCount();
  if (v.HasState(ST_DATA_READY))
    v.ClearState(ST_DATA_READY);  // not taken yet: take it back and write it anew
  else if (posted_ && !Elapsed(now, lastPostTick_, kPostGuardMs))
    Sleep(kPostPauseMs);  // taken just now: let that copy finish
  if (n) std::memcpy(reply.data, s, n);
  if (!sameExt && x && s[from] != 0) std::memcpy(ext.data, s + from, x);
  v.SetState(ST_DATA_READY);
  v.ClearState(ST_NO_STATUS);
  postedReply_.assign(s, s + n);
  postedExt_.assign(s + from, s + from + x);
  posted_ = true;
  lastPostTick_ = now;
  ++counters_.Posts;
  companion_.Posted();
  if (sameReply && sameExt) return Posting::Rewritten;
  ++counters_.StatusChanges;
  return Posting::Changed;
}

}  // namespace kav::mon
