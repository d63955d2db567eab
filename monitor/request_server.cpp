#include "monitor/request_server.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "KavLoif.h"
#include "commem/block_events.h"
#include "commem/block_layout.h"
#include "commem/handoff.h"
#include "commem/request_lock.h"
#include "commem/requester_probe.h"
#include "engine/direct.h"
#include "monitor/port_worker.h"

namespace kav::mon {

namespace {

constexpr std::uint16_t kKnownRequests = REQ_DIRECT_IO | REQ_ENABLE_ASB | REQ_UNTIL_NUL | REQ_DETACH | REQ_RESET |
                                         REQ_RELEASE_PORT | REQ_CANCEL_ERROR | REQ_DIRECT_IO_EX | REQ_NO_PRELUDE |
                                         REQ_RTS_OFFLINE;
constexpr std::uint16_t kModifiers = REQ_UNTIL_NUL | REQ_NO_PRELUDE;

RequestKind KindOf(std::uint16_t bit) {
  switch (bit) {
    case REQ_DIRECT_IO: return RequestKind::DirectIO;
    case REQ_ENABLE_ASB: return RequestKind::Arm;
    case REQ_RESET: return RequestKind::Reset;
    case REQ_CANCEL_ERROR: return RequestKind::CancelError;
    case REQ_DIRECT_IO_EX: return RequestKind::DirectIOLarge;
    default: return RequestKind::RealTime;
  }
}

// The index of a request kind in the companion record, or VQL_REQUEST_KINDS for none.
std::size_t PublishedKind(RequestKind kind) {
  switch (kind) {
    case RequestKind::Arm: return VQL_KIND_ARM;
    case RequestKind::RealTime: return VQL_KIND_REAL_TIME;
    case RequestKind::DirectIO: return VQL_KIND_DIRECT_IO;
    case RequestKind::DirectIOLarge: return VQL_KIND_DIRECT_IO_LARGE;
    case RequestKind::Reset: return VQL_KIND_RESET;
    case RequestKind::CancelError: return VQL_KIND_CANCEL_ERROR;
    default: return VQL_REQUEST_KINDS;
  }
}

const char* RequestName(std::uint16_t bit) {
  switch (bit) {
    case REQ_DIRECT_IO: return "direct I/O";
    case REQ_ENABLE_ASB: return "arm automatic status";
    case REQ_RESET: return "reset";
    case REQ_CANCEL_ERROR: return "cancel error";
    case REQ_DIRECT_IO_EX: return "direct I/O (large)";
    case REQ_RTS_OFFLINE: return "real-time status";
    default: return "request";
  }
}

std::uint16_t WithoutModifiers(std::uint16_t bits) { return static_cast<std::uint16_t>(bits & ~kModifiers); }

}  // namespace

RequestServer::RequestServer(std::string port, ServedBlock& block, const ObjectNamespaces& ns,
                             CompanionPublisher& companion, WorkerCounters& counters, RequestHost& host, SayFn say)
    : port_(std::move(port)),
      block_(block),
      ns_(ns),
      companion_(companion),
      counters_(counters),
      host_(host),
      say_(std::move(say)) {}

void RequestServer::Begin(std::uint32_t recordSize) {
  scratch_.assign(recordSize, 0);
  leftUp_ = 0;
}

bool RequestServer::BlockRebuilt() const { return !block_.View().HasState(ST_SERVED); }

// Part of a held request may have reached the printer, and a cut, a drawer
// kick or a printed line must never happen twice: it is answered with -1 and
// nothing received, never sent. A detach and a port release carry nothing
// to the printer: they are served.
void RequestServer::FailHeldRequests(const char* why) {
  constexpr std::uint16_t kKeep = REQ_DETACH | REQ_RELEASE_PORT;
  const BlockView v = block_.View();
  const std::uint16_t held = v.RequestFlags() & static_cast<std::uint16_t>(~kKeep);
  if (held) {
    requestStart_ = GetTickCount();
    v.SetI32(ofs::ResultCode, VQL_ERR_FAILED);
    v.SetU8(ofs::RecvLength, 0);
    v.SetU32(ofs::LargeRecvLength, 0);
  }
  v.ClearState(ST_HOLD);
  if (!held) return;
  v.ClearRequest(held);
  const std::uint16_t request = WithoutModifiers(held);
  if (request) Count(KindOf(request), VQL_ERR_FAILED);
  char line[120];
  std::snprintf(line, sizeof line, "%s: %s, answered with -1 and not sent again", RequestName(request), why);
  Say(line);
}

bool RequestServer::RequesterGone() const {
  if (!(block_.View().RequestFlags() & kRequesterBits)) return false;
  HANDLE m = ns_.OpenMutant(block_.Place().block.ns, block_.Name() + kRequestMutexSuffix);
  const bool gone = NoRequesterHolds(m);
  if (m) CloseHandle(m);
  return gone;
}

void RequestServer::Serve(std::uint16_t bits, std::int32_t result) {
  const BlockView v = block_.View();
  // A block built anew meanwhile holds no request of ours: its ResultCode
  // keeps saying "not served" to the requester whose request it wiped.
  if (BlockRebuilt()) {
    Say(std::string(RequestName(WithoutModifiers(bits))) + ": the block was built again meanwhile, the answer is dropped");
    return;
  }
  v.SetI32(ofs::ResultCode, result);
  if ((v.RequestFlags() & bits) == 0)
    v.ClearState(ST_HOLD);  // the requester withdrew: nobody else ends the hold
  else
    v.ClearRequest(bits);
  const std::uint16_t request = WithoutModifiers(bits);
  Signal(block_.Served());
  Count(KindOf(request), result);
  char line[80];
  std::snprintf(line, sizeof line, "%s -> %d", RequestName(request), static_cast<int>(result));
  Say(line);
}

void RequestServer::Count(RequestKind kind, std::int32_t result) {
  ++counters_.Requests;
  requests_.Add(kind, result, GetTickCount() - requestStart_);
  companion_.Result(PublishedKind(kind), result);
}

void RequestServer::ServeRequests() {
  const BlockView v = block_.View();
  const std::uint16_t req = v.RequestFlags();
  if (req == 0) return;
  lastRequestTick_ = GetTickCount();
  if (req & REQ_DETACH) {
    host_.DetachAcknowledged();
    return;
  }
  // Bits that no requester raises, and modifiers without their request,
  // would keep the word from ever reading 0 again.
  std::uint16_t stray = req & static_cast<std::uint16_t>(~kKnownRequests);
  if (!(req & (REQ_DIRECT_IO | REQ_DIRECT_IO_EX))) stray |= req & kModifiers;
  if (stray) {
    v.ClearRequest(stray);
    Signal(block_.Served());  // somebody may wait for a free word
  }

  if (req & REQ_RELEASE_PORT) {
    requestStart_ = GetTickCount();
    host_.HandOverPort();
    v.ClearRequest(REQ_RELEASE_PORT);
    Signal(block_.Served());
    Count(RequestKind::ReleasePort, 0);
  }
  // The requester may wait longer than its own limit while the monitor works on it.
  auto begin = [&] {
    v.SetState(ST_HOLD);
    requestStart_ = GetTickCount();
  };
  ComMemEntry& e = block_.Entry();
  if (req & REQ_RESET) {
    begin();
    const std::int32_t r = DirectReset(e, port_.c_str());
    // The printer restarts with its automatic status off: the requester arms
    // it again after its pause; should nobody ask, the monitor does later.
    block_.Disarm();
    host_.PrinterRestarts();
    Serve(REQ_RESET, r);
  }
  if (req & REQ_CANCEL_ERROR) {
    begin();
    Serve(REQ_CANCEL_ERROR, DirectCancelError(e, port_.c_str()));
  }
  if (req & REQ_ENABLE_ASB) {
    begin();
    Serve(REQ_ENABLE_ASB, host_.ArmAndPost());
  }
  if (req & REQ_RTS_OFFLINE) {
    begin();
    const std::int32_t r = DirectGetRTSOffline(port_.c_str(), e, scratch_.data());
    block_.Disarm();  // its drain may have taken a status report: have it sent again
    Serve(REQ_RTS_OFFLINE, r);
  }
  if (req & REQ_DIRECT_IO) {
    begin();
    const std::int32_t r = ServeDirectIO(req);
    block_.Disarm();
    Serve(REQ_DIRECT_IO | REQ_UNTIL_NUL, r);
  } else if (req & REQ_DIRECT_IO_EX) {
    begin();
    const std::int32_t r = ServeDirectIOEx(req);
    block_.Disarm();
    Serve(REQ_DIRECT_IO_EX | kModifiers, r);
  }
  leftUp_ = v.RequestFlags() & req;  // a request raised meanwhile is new, whatever its bits
}

bool RequestServer::RequestWaiting() const {
  return (block_.View().RequestFlags() & static_cast<std::uint16_t>(~leftUp_)) != 0;
}

// The library raises the bits before it sets Raised, so a request either
// shows in the word here or wakes the wait.
void RequestServer::PauseForRequest(DWORD ms) const {
  if (!RequestWaiting()) AwaitSignal(block_.Raised(), ms);
}

std::int32_t RequestServer::ServeDirectIO(std::uint16_t req) {
  const BlockView v = block_.View();
  std::uint8_t send[kMailboxBytes];
  const std::uint8_t sendCount = v.U8(ofs::SendLength);
  std::memcpy(send, v.At(ofs::SendData, kMailboxBytes).data, kMailboxBytes);
  const std::uint8_t accept = v.U8(ofs::RecvLength);
  std::uint8_t recv[kMailboxBytes] = {};
  std::uint8_t count = accept;
  const int r = DirectIO(block_.Entry(), port_.c_str(), sendCount, sendCount ? send : nullptr, &count, recv,
                         v.U32(ofs::IoTimeout), (req & REQ_UNTIL_NUL) ? 1 : 0);
  if (BlockRebuilt()) return r;  // the mailbox is no longer that request's
  // A failure before the read leaves the count as it was: nothing came.
  if (r != 0 && count == accept) count = 0;
  std::memcpy(v.At(ofs::RecvData, kMailboxBytes).data, recv, count);
  v.SetU8(ofs::RecvLength, count);
  return r;
}

std::int32_t RequestServer::ServeDirectIOEx(std::uint16_t req) {
  const BlockView v = block_.View();
  const std::uint32_t largeSend = v.U32(ofs::LargeSendLength);
  const std::uint32_t largeRecv = v.U32(ofs::LargeRecvLength);

  // The large buffers are the application's; their lengths in the header are
  // believed only as far as the buffer this process mapped reaches.
  std::uint8_t small[kMailboxBytes];
  const std::uint8_t* send = nullptr;
  std::uint32_t sendCount = 0;
  NamedMapping wbuf;
  if (largeSend) {
    block_.OpenBuffer(ns_, BesideObject::WriteBuffer, wbuf);
    if (!wbuf) {
      v.SetU8(ofs::RecvLength, 0);
      v.SetU32(ofs::LargeRecvLength, 0);
      return VQL_ERR_NO_BUFFER;
    }
    sendCount = std::min(largeSend, wbuf.Size());
    send = wbuf.View();
  } else {
    sendCount = v.U8(ofs::SendLength);
    std::memcpy(small, v.At(ofs::SendData, kMailboxBytes).data, kMailboxBytes);
    send = small;
  }

  std::uint8_t smallRecv[kMailboxBytes] = {};
  std::uint8_t* recv = smallRecv;
  std::uint32_t most = v.U8(ofs::RecvLength);
  NamedMapping rbuf;
  if (largeRecv) {
    block_.OpenBuffer(ns_, BesideObject::ReadBuffer, rbuf);
    if (!rbuf) {
      v.SetU8(ofs::RecvLength, 0);
      v.SetU32(ofs::LargeRecvLength, 0);
      return VQL_ERR_NO_BUFFER;
    }
    most = std::min(largeRecv, rbuf.Size());
    recv = rbuf.View();
  }

  std::uint32_t count = most;
  const int r = DirectIOEx(block_.Entry(), port_.c_str(), sendCount, sendCount ? send : nullptr, &count, recv,
                           v.U32(ofs::IoTimeout), (req & REQ_UNTIL_NUL) ? 1 : 0, (req & REQ_NO_PRELUDE) ? 1 : 0);
  if (BlockRebuilt()) return r;  // the mailbox is no longer that request's
  if (r != 0 && count == most) count = 0;  // nothing came
  count = std::min(count, most);
  if (largeRecv) {
    v.SetU32(ofs::LargeRecvLength, count);
    v.SetU8(ofs::RecvLength, 0);
  } else {
    std::memcpy(v.At(ofs::RecvData, kMailboxBytes).data, recv, count);
    v.SetU8(ofs::RecvLength, static_cast<std::uint8_t>(count));
    v.SetU32(ofs::LargeRecvLength, 0);
  }
  return r;
}

}  // namespace kav::mon
