// The hand-off of requests to the monitor process through the block, and the
// busy check that nearly every export runs first on both platforms.
#pragma once

#include <cstdint>

#include "commem/entry.h"

namespace kav {

// Waits, without a limit, until RequestFlags reads 0, and then while the
// monitor still holds (ST_HOLD) a request that its requester withdrew: its
// answer would otherwise land in the next request's mailbox. It looks when
// the monitor signals that it served a request, and every 100 ms in any
// case. A hold that nobody can end any more is taken down (see the .cpp).
void WaitForFreeRequestWord(ComMemEntry& e);

// The caller took the requesters' mutex over from a requester that died
// holding it (RequestLock::TookOver): that requester's bits are withdrawn,
// so that no later requester waits for them and no monitor carries out an
// exchange whose requester is gone.
void WithdrawDeadRequest(ComMemEntry& e);

// No bound but the request's own: see RequestAndWait.
inline constexpr std::uint32_t kNoExchangeBound = 0xFFFFFFFFu;
// What a direct exchange's requester waits beyond its caller's time-out for
// the monitor's answer: the hand-off itself, a tick's granularity.
inline constexpr std::uint32_t kHandOffMarginMs = 250;

// Raises `bits`, wakes the monitor, and looks whether the server cleared
// them whenever it signals and at least every 100 ms: the block's
// ResultCode, or VQL_ERR_FAILED when the request timed out and was
// withdrawn, or when the block was built anew under it. Only the bits
// decide; the signals only shorten the wait. A direct exchange passes its
// caller's time-out as `exchangeMs`: the wait then ends after at most that
// plus kHandOffMarginMs, also while the monitor holds the request.
std::int32_t RequestAndWait(ComMemEntry& e, std::uint16_t bits, std::uint32_t exchangeMs = kNoExchangeBound);

// RequestAndWait, telling also whether a server cleared the bits (Served)
// or the request ended without one: timed out and withdrawn, withdrawn from
// a dead monitor, or wiped by a rebuild. Result is VQL_ERR_FAILED then.
struct RequestOutcome {
  bool Served;
  std::int32_t Result;
};
RequestOutcome RaiseAndAwait(ComMemEntry& e, std::uint16_t bits, std::uint32_t exchangeMs = kNoExchangeBound);

// 2 when another party holds the port (ST_BUSY); lets go of this process's
// driver then, and follows a reopen request on the in-process path.
int CheckBusy(ComMemEntry& e);

// Copies status that the monitor posted into the caller's record: 0, or
// VQL_ERR_FAILED under ST_NO_STATUS. The record is `e.RecordSize` bytes long.
int CopyPostedStatus(ComMemEntry& e, std::uint8_t* record);

// The Windows NT operations. Each holds the block's requesters' mutex
// (commem/request_lock.h) for the whole of its request(s); none of them
// writes past the caller's record (e.RecordSize), its buffers or this
// process's view, whatever lengths the block holds.
int HandOffGetStatus(ComMemEntry& e, std::uint8_t* record);
int HandOffGetRtsOffline(ComMemEntry& e, std::uint8_t* record);
int HandOffDirectIO(ComMemEntry& e, std::uint8_t sendCount, const std::uint8_t* sendData,
                    std::uint8_t* recvCount, std::uint8_t* recvBuffer, std::uint32_t timeoutMs,
                    int untilZero);
int HandOffDirectIOEx(ComMemEntry& e, const char* port, std::uint32_t sendCount, const std::uint8_t* sendData,
                      std::uint32_t* recvCount, std::uint8_t* recvBuffer, std::uint32_t timeoutMs,
                      int untilZero, std::uint8_t skipPrelude);
int HandOffReset(ComMemEntry& e);
int HandOffCancel(ComMemEntry& e);

}  // namespace kav
