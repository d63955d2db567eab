// The six Windows NT operations: each hands its request to the monitor
// through the block and takes the reply out again.
//
// One request at a time per block: every operation holds the block's
// requesters' mutex (commem/request_lock.h) from before its wait for a free
// request word until it has copied the reply out. Reset and cancel raise
// their bits without waiting for a free word, but they hold the mutex too, so
// that no request of this library in another thread or process is in the
// mailbox while they run; a reset holds it across its pause and the re-arming
// that follows, so that nothing of ours reaches a printer that is still
// coming back. If the mutex cannot be taken at all, no request goes out.
//
// The block is memory that other processes write: every length read back
// from it is cut to what the caller asked for, the caller's buffer and this
// process's mapping.
#include <algorithm>
#include <cstring>

#include "commem/block_build.h"
#include "commem/handoff.h"
#include "commem/monitor_watch.h"
#include "commem/request_lock.h"
#include "commem/status_record.h"
#include "platform/win32.h"

namespace kav {
namespace {

constexpr DWORD kResetPauseMs = 1500;
constexpr std::uint32_t kLargeTransfer = 256;  // from here on a side travels through its own buffer
constexpr int kNotServed = VQL_ERR_FAILED;
constexpr int kNoBuffer = VQL_ERR_NO_BUFFER;
constexpr std::uint32_t kMaxLargeTransfer = VQL_MAX_LARGE_TRANSFER;  // a larger side is refused before any buffer

void ClearTransferLengths(const BlockView& v) {
  v.SetU8(ofs::RecvLength, 0);
  v.SetU8(ofs::SendLength, 0);
  v.SetU32(ofs::LargeRecvLength, 0);
  v.SetU32(ofs::LargeSendLength, 0);
}

std::uint8_t* Mailbox(const BlockView& v, std::uint32_t field) { return v.At(field, kMailboxBytes).data; }

// One transfer buffer of `size` bytes, owned by `into` from here on.
bool MakeBuffer(const char* port, std::uint32_t size, AuxKind kind, NamedMapping& into) {
  HANDLE section = nullptr;
  std::uint8_t* view = nullptr;
  if (!CreateAuxBuffer(port, size, kind, section, view)) return false;
  into.Own(section, view, size);
  return true;
}

}  // namespace

int HandOffGetStatus(ComMemEntry& e, std::uint8_t* record) {
  if (!record) return kNotServed;
  const BlockView v = e.View();
  if (v.HasState(ST_NOTICE)) {
    record[0] |= rec::kNoticeBit;
    v.ClearState(ST_NOTICE);
  }
  if (!e.AsbArmed) {
    if (CheckBusy(e) != 0) return VQL_ERR_BUSY;
    RequestLock lock(e);
    if (!lock.Held()) return kNotServed;
    if (lock.TookOver()) WithdrawDeadRequest(e);
    if (!e.AsbArmed) {  // another thread may have armed it while this one waited
      WaitForFreeRequestWord(e);
      const std::int32_t r = RequestAndWait(e, REQ_ENABLE_ASB);
      if (r != 0) return r;
      e.AsbArmed = 1;
    }
  }
  // The notice bit and byte N-1 survive this copy of the posted status.
  const std::uint32_t last = StatusReplyLength(v) - 1;  // wraps to "none" for N = 0
  const bool keepLast = last < e.RecordSize;
  const std::uint8_t notice = record[0] & rec::kNoticeBit;
  const std::uint8_t lastByte = keepLast ? record[last] : 0;
  if (CopyPostedStatus(e, record) == VQL_ERR_FAILED) return VQL_ERR_FAILED;
  record[0] |= notice;
  if (keepLast) record[last] |= lastByte;
  return 0;
}

int HandOffGetRtsOffline(ComMemEntry& e, std::uint8_t* record) {
  if (!record) return kNotServed;
  // A port held by the monitor's transfer leaves the record as it is; a
  // holder that died leaves it held for nobody.
  if (CheckBusy(e) != 0) return ServingMonitorGone(e) ? kNotServed : 0;
  const BlockView v = e.View();
  RequestLock lock(e);
  if (!lock.Held()) return kNotServed;
  if (lock.TookOver()) WithdrawDeadRequest(e);
  WaitForFreeRequestWord(e);
  const std::int32_t r = RequestAndWait(e, REQ_RTS_OFFLINE);
  if (r != 0) return r;
  const Area reply = RtsReplyArea(v);
  ConvertRtsReply(reply.data, reply.size, record, e.RecordSize);
  ApplyBitMap(e, reply.data, reply.size, record, e.RecordSize);
  return 0;
}

int HandOffDirectIO(ComMemEntry& e, std::uint8_t sendCount, const std::uint8_t* sendData, std::uint8_t* recvCount,
                    std::uint8_t* recvBuffer, std::uint32_t timeoutMs, int untilZero) {
  const BlockView v = e.View();
  if (!sendData) sendCount = 0;
  const std::uint8_t accept = recvCount ? *recvCount : 0;  // the most the caller's buffer takes
  RequestLock lock(e);
  if (!lock.Held()) return kNotServed;
  if (lock.TookOver()) WithdrawDeadRequest(e);
  WaitForFreeRequestWord(e);
  v.SetI32(ofs::ResultCode, 0);
  v.SetU8(ofs::SendLength, sendCount);
  if (sendCount) std::memcpy(Mailbox(v, ofs::SendData), sendData, sendCount);
  v.SetU8(ofs::RecvLength, accept);
  v.SetU32(ofs::IoTimeout, timeoutMs);
  const RequestOutcome r = RaiseAndAwait(
      e, static_cast<std::uint16_t>(REQ_DIRECT_IO | (untilZero ? REQ_UNTIL_NUL : 0)), timeoutMs);
  // Whatever the result, the caller gets what the monitor put in the mailbox,
  // never more than it accepts; a request nobody served brought nothing (the
  // mailbox still holds the caller's maximum and an older exchange's bytes).
  const std::uint8_t got = r.Served ? std::min(v.U8(ofs::RecvLength), accept) : 0;
  if (recvCount) *recvCount = got;
  if (recvBuffer && got) std::memcpy(recvBuffer, Mailbox(v, ofs::RecvData), got);
  return r.Result;
}

int HandOffDirectIOEx(ComMemEntry& e, const char* port, std::uint32_t sendCount, const std::uint8_t* sendData,
                      std::uint32_t* recvCount, std::uint8_t* recvBuffer, std::uint32_t timeoutMs, int untilZero,
                      std::uint8_t skipPrelude) {
  const BlockView v = e.View();
  if (!sendData) sendCount = 0;
  const std::uint32_t accept = recvCount ? *recvCount : 0;
  if (sendCount > kMaxLargeTransfer || accept > kMaxLargeTransfer) return kNoBuffer;
  const bool largeSend = sendCount >= kLargeTransfer;
  const bool largeRecv = accept >= kLargeTransfer;
  RequestLock lock(e);
  if (!lock.Held()) return kNotServed;
  if (lock.TookOver()) WithdrawDeadRequest(e);
  WaitForFreeRequestWord(e);
  v.SetI32(ofs::ResultCode, 0);

  if (largeSend) {
    v.SetU32(ofs::LargeSendLength, sendCount);
    v.SetU8(ofs::SendLength, 0);
    if (!MakeBuffer(port, sendCount, AuxKind::Write, e.WriteBuf)) {
      ClearTransferLengths(v);
      return kNoBuffer;
    }
    std::memcpy(e.WriteBuf.View(), sendData, sendCount);
  } else {
    v.SetU8(ofs::SendLength, static_cast<std::uint8_t>(sendCount));
    v.SetU32(ofs::LargeSendLength, 0);
    if (sendCount) std::memcpy(Mailbox(v, ofs::SendData), sendData, sendCount);
  }

  if (largeRecv) {
    v.SetU32(ofs::LargeRecvLength, accept);
    v.SetU8(ofs::RecvLength, 0);
    if (!MakeBuffer(port, accept, AuxKind::Read, e.ReadBuf)) {
      ReleaseIoBuffers(e);
      ClearTransferLengths(v);
      return kNoBuffer;
    }
  } else {
    v.SetU8(ofs::RecvLength, static_cast<std::uint8_t>(accept));
    v.SetU32(ofs::LargeRecvLength, 0);
  }

  v.SetU32(ofs::IoTimeout, timeoutMs);
  std::uint16_t bits = REQ_DIRECT_IO_EX;
  if (untilZero) bits |= REQ_UNTIL_NUL;
  if (skipPrelude) bits |= REQ_NO_PRELUDE;
  const RequestOutcome outcome = RaiseAndAwait(e, bits, timeoutMs);
  const std::int32_t r = outcome.Result;

  if (r != 0 || (recvBuffer && accept != 0)) {
    // The route follows the caller's maximum, and so does the count; a
    // request nobody served brought nothing.
    std::uint32_t got = 0;
    const std::uint8_t* from = nullptr;
    if (outcome.Served && largeRecv) {
      got = std::min({v.U32(ofs::LargeRecvLength), accept, e.ReadBuf.Size()});
      from = e.ReadBuf.View();
    } else if (outcome.Served) {
      got = std::min<std::uint32_t>(v.U8(ofs::RecvLength), accept);
      from = Mailbox(v, ofs::RecvData);
    }
    if (recvCount) *recvCount = got;
    if (recvBuffer && got) std::memcpy(recvBuffer, from, got);
  }
  ReleaseIoBuffers(e);
  ClearTransferLengths(v);
  return r;
}

// A reset and a cancel give 0 once served, whatever the monitor wrote; one
// that no monitor served did nothing and says so.
int HandOffReset(ComMemEntry& e) {
  RequestLock lock(e);
  if (!lock.Held()) return kNotServed;
  if (lock.TookOver()) WithdrawDeadRequest(e);
  // While a monitor serves the block REQ_RESET keeps its own wait going until it is served.
  if (!RaiseAndAwait(e, REQ_RESET).Served) return kNotServed;
  Sleep(kResetPauseMs);
  if (!RaiseAndAwait(e, REQ_ENABLE_ASB).Served) return kNotServed;
  return 0;  // AsbArmed stays as it was
}

int HandOffCancel(ComMemEntry& e) {
  RequestLock lock(e);
  if (!lock.Held()) return kNotServed;
  if (lock.TookOver()) WithdrawDeadRequest(e);
  return RaiseAndAwait(e, REQ_CANCEL_ERROR).Served ? 0 : kNotServed;
}

}  // namespace kav
