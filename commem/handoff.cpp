#include "commem/handoff.h"

#include <algorithm>
#include <cstring>

#include "base/platform_id.h"
#include "commem/block_events.h"
#include "commem/entry_lock.h"
#include "commem/monitor_watch.h"
#include "commem/requester_probe.h"
#include "commem/status_record.h"
#include "platform/win32.h"

namespace kav {

namespace {

constexpr DWORD kPollMs = 100;
constexpr std::uint32_t kRequestLimitMs = 6000;
constexpr DWORD kReopenPollMs = 10;

// Waits, looking every 10 ms and without a limit, for the other party's answer
// to a reopen request, and takes it.
void AwaitReopenAck(const BlockView& v) {
  while (!v.HasState(ST_REOPEN_ACK)) Sleep(kReopenPollMs);
  v.ClearState(ST_REOPEN_ACK);
}

// A block built anew while the request was up has lost it with the rest of
// its header: a monitor that had taken the block up (ST_SERVED) shows it no
// more, and the new block's ResultCode says "not served".
bool RebuiltUnder(const BlockView& v, bool servedAtRaise) { return servedAtRaise && !v.HasState(ST_SERVED); }

// A hold or a reset waits without a limit for the monitor that took it up;
// once that monitor stopped showing life nobody ends it: the request is
// withdrawn and the hold taken down for whoever serves the block next.
bool WithdrawFromDeadMonitor(ComMemEntry& e, std::uint16_t bits) {
  if (!ServingMonitorGone(e)) return false;
  const BlockView v = e.View();
  v.ClearRequest(bits);
  v.ClearState(ST_HOLD);
  return true;
}

}  // namespace

// The driver is touched only while the entry's Lock is held,
// so that another thread of this process that is in the middle of an
// in-process operation on it finishes first. Under ST_BUSY the Lock is taken
// even when no driver seems open: a thread may be opening one at this moment.
// Callers never hold the Lock here (the in-process path releases it before it
// asks), so the wait cannot deadlock; on Windows NT nobody else takes it.
int CheckBusy(ComMemEntry& e) {
  const BlockView v = e.View();
  if (v.HasState(ST_BUSY)) {
    EntryLock lock(e);
    if (lock.Held() && e.Holder && e.Holder->DriverOpen()) e.Holder->LetGo(v);
    return 2;
  }
  if (!IsWindowsNT() && v.HasState(ST_REOPEN)) {
    EntryLock lock(e);
    if (!lock.Held()) return 0;  // the request stays up for the next check
    const bool paused = e.Holder && e.Holder->PauseForReopen();
    v.ClearState(ST_REOPEN);
    AwaitReopenAck(v);
    if (paused) e.Holder->ResumeAfterReopen();  // the driver counts as open whatever the result
  }
  return 0;
}

// A hold with no request up belongs to a monitor that is finishing a request
// its requester withdrew; it ends the hold itself when it is done. The wait
// for that has an end all the same: a hold that no monitor serves (none
// serves the block, or the one that did stopped showing life) is taken down
// at once, and one that outlasts the withdrawn exchange's own time-out by the
// request limit (a monitor that missed the withdrawal) is taken down then.
void WaitForFreeRequestWord(ComMemEntry& e) {
  const BlockView v = e.View();
  while (v.RequestFlags() != 0) AwaitSignal(e.ServedEvent.Get(), kPollMs);
  const std::uint32_t io = v.U32(ofs::IoTimeout);
  const std::uint32_t most = io > kNoExchangeBound - kRequestLimitMs ? kNoExchangeBound : io + kRequestLimitMs;
  const std::uint32_t start = GetTickCount();
  while (v.HasState(ST_HOLD) && v.RequestFlags() == 0) {
    if (!v.HasState(ST_SERVED) || ServingMonitorGone(e) ||
        static_cast<std::uint32_t>(GetTickCount() - start) > most) {
      v.ClearState(ST_HOLD);
      break;
    }
    AwaitSignal(e.ServedEvent.Get(), kPollMs);
  }
  while (v.RequestFlags() != 0) AwaitSignal(e.ServedEvent.Get(), kPollMs);
}

// Only the bits raised under the mutex (kRequesterBits) are the dead
// requester's: a detach or a port release is raised without it. A hold whose
// request is already answered was left for that requester to take down; one
// whose request is still up ends with the monitor's answer, which then finds
// it withdrawn.
void WithdrawDeadRequest(ComMemEntry& e) {
  const BlockView v = e.View();
  if (v.RequestFlags() & kRequesterBits)
    v.ClearRequest(kRequesterBits);
  else
    v.ClearState(ST_HOLD);
  v.SetU8(ofs::SendLength, 0);
  v.SetU8(ofs::RecvLength, 0);
  v.SetU32(ofs::LargeSendLength, 0);
  v.SetU32(ofs::LargeRecvLength, 0);
}

// The limit is measured as an unsigned difference of tick counts, so the wrap
// of the 32-bit counter during a wait does no harm.
//
// The requester holds the requesters' mutex, so it is the only one of this
// library waiting for Served. A Served still up from an earlier request (one
// withdrawn and served late, or one whose bits this side saw cleared before
// the monitor signalled) is taken before the raise; one that the monitor
// sets after that still only costs a look at bits that are not yet clear.
// Served set before the wait begins stays up until the wait takes it.
//
// A held request has no other limit: a monitor works on it. A reset that is
// up has none either, but only while a monitor serves the block: one that
// nobody serves is never taken up, and it would keep the caller, and the
// requesters' mutex it holds, waiting for ever.
//
// A direct exchange's wait ends at its caller's time-out plus the margin,
// whatever holds it: the request is withdrawn then, and a hold stays up for
// the monitor to take down once it is done, so that the next request waits
// for the late answer to land before it fills the mailbox.
RequestOutcome RaiseAndAwait(ComMemEntry& e, std::uint16_t bits, std::uint32_t exchangeMs) {
  constexpr RequestOutcome kUnserved{false, VQL_ERR_FAILED};
  const BlockView v = e.View();
  const bool served = v.HasState(ST_SERVED);
  const std::uint32_t bound =
      exchangeMs > kNoExchangeBound - kHandOffMarginMs ? kNoExchangeBound : exchangeMs + kHandOffMarginMs;
  ForgetSignal(e.ServedEvent.Get());
  v.RaiseRequest(bits);
  Signal(e.RaisedEvent.Get());
  const std::uint32_t start = GetTickCount();
  for (;;) {
    const std::uint32_t left = bound - std::min<std::uint32_t>(GetTickCount() - start, bound);
    AwaitSignal(e.ServedEvent.Get(), left < kPollMs ? left + 1 : kPollMs);
    if ((v.RequestFlags() & bits) == 0) {
      v.ClearState(ST_HOLD);
      if (RebuiltUnder(v, served)) return kUnserved;
      return {true, v.I32(ofs::ResultCode)};
    }
    if (bound != kNoExchangeBound && static_cast<std::uint32_t>(GetTickCount() - start) > bound) {
      v.ClearRequest(bits);
      return kUnserved;
    }
    if (v.HasState(ST_HOLD) || (v.HasRequest(REQ_RESET) && v.HasState(ST_SERVED))) {
      if (WithdrawFromDeadMonitor(e, bits)) return kUnserved;
      continue;
    }
    if (static_cast<std::uint32_t>(GetTickCount() - start) <= kRequestLimitMs) continue;
    v.ClearRequest(bits);
    return kUnserved;
  }
}

std::int32_t RequestAndWait(ComMemEntry& e, std::uint16_t bits, std::uint32_t exchangeMs) {
  return RaiseAndAwait(e, bits, exchangeMs).Result;
}

// The status reply area and the extended data area are found through header
// fields that another process may change: every copy is cut to this
// process's view and to the caller's record.
//
// The record's notice bit is the caller's: a posting may set it (an older
// monitor posts it in the status word), never clear it, so that a notice
// stays until the caller has told it and cleared the bit, however many
// postings come first.
int CopyPostedStatus(ComMemEntry& e, std::uint8_t* record) {
  const BlockView v = e.View();
  if (!record || v.HasState(ST_NO_STATUS)) return VQL_ERR_FAILED;
  if (!v.HasState(ST_DATA_READY)) return 0;
  v.ClearState(ST_DATA_READY);
  const std::uint32_t size = e.RecordSize;

  if (const Area reply = StatusReplyArea(v); reply && size > 0) {
    const std::uint8_t notice = record[0] & rec::kNoticeBit;
    std::memcpy(record, reply.data, std::min(reply.size, size));
    record[0] |= notice;
    if (reply.size > rec::kStatusReplyHeader)
      std::memset(reply.data + rec::kStatusReplyHeader, 0, reply.size - rec::kStatusReplyHeader);
  }
  MoveCollectedBytes(record, size);

  const Area ext = ExtDataArea(v);
  if (ext && ext.size > 0 && ext.data[0] != 0) {
    const std::uint32_t at = StatusReplyLength(v) - 1;  // N - 1; wraps to "nowhere" for N = 0
    if (at < size) std::memcpy(record + at, ext.data, std::min(ext.size, size - at));
    std::memset(ext.data, 0, ext.size);
  }
  return 0;
}

}  // namespace kav
