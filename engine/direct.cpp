#include "engine/direct.h"

#include <cstring>

#include "KavLoif.h"
#include "commem/block_layout.h"
#include "commem/entry_lock.h"
#include "commem/handoff.h"
#include "commem/status_record.h"
#include "engine/port_session.h"
#include "engine/script.h"
#include "platform/win32.h"
#include "port/port.h"
#include "port/port_factory.h"
#include "trace/trace_config.h"
#include "trace/trace_writer.h"

namespace kav {
namespace {

// What an operation gives when it cannot take the entry's Lock: it leaves
// the port as it is, as when the port does not open.
constexpr int kLockNotTaken = VQL_ERR_UNAVAILABLE;

static_assert(rec::kRtsFormHome + rec::kRtsFormLength <= rec::kMinSize, "the moved status stays in every record");

enum class OpenFailure { AskBusyCheck, Unavailable };

// Opens the port on first use. On failure the Lock is released (the busy
// check takes it itself) and the result to return is in `result`.
bool OpenOnFirstUse(ComMemEntry& e, const char* port, EntryLock& lock, bool resetsRtsDone, OpenFailure how,
                    int& result) {
  PortSession& s = SessionOf(e);
  // A driver whose device went away under it is opened afresh.
  if (s.portOpen && s.port && s.port->Lost()) ClosePortDriver(e);
  if (s.portOpen) return true;
  s.port = CreatePort(port);
  if (!s.port) {
    lock.Release();
    result = (how == OpenFailure::AskBusyCheck && CheckBusy(e) != 0) ? VQL_ERR_BUSY : VQL_ERR_UNAVAILABLE;
    return false;
  }
  e.View().SetState(ST_PORT_OPEN);
  s.portOpen = 1;
  if (resetsRtsDone) s.rtsDone = 0;
  return true;
}

Script ScriptOf(const ComMemEntry& e, std::uint32_t offsetField) {
  const BlockView v = e.View();
  return ScriptAt(v, v.U16(offsetField));
}

void RestoreAfterDirectIO(CPort& port) {
  port.UnlimitReads();
  port.ApplyRestingTimeouts();
  port.SetReadAllTimeout(3);
}

// One direct exchange: prelude, drain, send, read. Counts are 32-bit; the
// caller narrows them for the 8-bit export. The caller's time-out bounds the
// whole exchange from its first step: each read waits at most what is left of
// it (the read time-outs alone would let every read of a large reply wait
// 1 ms a byte asked), and the reply's reading ends once it has passed.
int Exchange(ComMemEntry& e, const char* port, bool withPrelude, std::uint32_t sendCount,
             const std::uint8_t* sendData, std::uint32_t* recvCount, std::uint8_t* recvBuffer,
             std::uint32_t timeoutMs, int untilZero) {
  EntryLock lock(e);
  if (!lock.Held()) return kLockNotTaken;
  int result = 0;
  if (!OpenOnFirstUse(e, port, lock, true, OpenFailure::AskBusyCheck, result)) return result;
  const DWORD start = GetTickCount();
  CPort& p = *SessionOf(e).port;
  if (withPrelude && SendScript(p, ScriptOf(e, ofs::PreludeScriptOffset)) != 0) return VQL_ERR_UNAVAILABLE;
  if (recvCount) DrainInput(&p);  // also what the printer answered to the prelude
  p.SetTimeouts(1, 1, 100, 1, timeoutMs);
  p.ApplyTimeouts();
  p.SetReadAllTimeout(static_cast<std::int32_t>(timeoutMs / 1000));
  p.LimitReadsTo(start, timeoutMs);
  if (sendCount > 0 && sendData) {
    std::uint32_t written = 0, errors = 0;
    if (!p.Write(sendData, sendCount, &written, &errors) || written != sendCount) {
      RestoreAfterDirectIO(p);
      return errors == CE_PTO ? VQL_ERR_BUSY : VQL_ERR_UNAVAILABLE;
    }
  }
  if (p.IsUsb()) Sleep(10);
  std::uint32_t received = 0;
  if (recvCount && *recvCount > 0 && recvBuffer) {
    const std::uint32_t n = *recvCount;
    if (!untilZero) {
      if (!p.ReadAll(recvBuffer, n, &received)) result = VQL_ERR_BUSY;
    } else {
      while (received < n) {
        std::uint32_t got = 0;
        if ((received > 0 && p.ReadWindowPassed()) || !p.ReadAll(recvBuffer + received, 1, &got)) {
          result = VQL_ERR_BUSY;
          break;
        }
        if (recvBuffer[received++] == 0) break;  // the zero stays and is counted
      }
    }
  }
  if (recvCount) *recvCount = received;
  RestoreAfterDirectIO(p);
  return result;
}

void PutNoticeBack(std::uint8_t* record, std::uint8_t notice) { record[0] |= notice; }

}  // namespace

// The real-time status is read once per opening of the port: its "5" form
// then moves to its home in the record, leaving bytes 4..7 to the automatic
// status. The workspace runs over the entry's session, so over its driver.
StatusRequestOutcome RunStatusRequest(ComMemEntry& e, std::uint8_t* record, const StatusRequestOptions& options) {
  StatusRequestOutcome out;
  ComMemEntry& w = options.Workspace ? *options.Workspace : e;
  w.Holder = e.Holder;
  PortSession& s = SessionOf(e);
  if (!s.rtsDone) {
    DrainInput(s.port);
    out.Result = RunRtsScriptWithin(w, record, options.PatienceMs);
    if (out.Result != 0) {
      ClosePortDriver(e);
      out.PortClosed = true;
      return out;
    }
    if (record[rec::kRtsForm] == rec::kRtsFormMark) {
      std::memcpy(record + rec::kRtsFormHome, record + rec::kRtsForm, rec::kRtsFormLength);
      std::memset(record + rec::kRtsForm, 0, rec::kRtsFormLength);
    }
    s.rtsDone = 1;
    e.AsbArmed = 0;
    out.RealTimeRead = true;
    out.RealTimeTick = GetTickCount();
  }
  if (!e.AsbArmed && !options.HoldArming && OnLineElseReconnect(*s.port)) {
    out.Result = SendScript(*s.port, ScriptOf(e, ofs::StatusScriptOffset));
    if (out.Result != 0) return out;
    e.AsbArmed = 1;
  }
  AutoStatusEvents none;
  AutoStatusEvents& events = options.Events ? *options.Events : none;
  out.Result = ReadAutoStatus(w, record, &events);
  // Armed again once the printer is back, or at once after a report that was
  // dropped: arming makes the printer send its whole status.
  if (out.Result == VQL_ERR_FAILED || events.ReportsDropped) e.AsbArmed = 0;
  return out;
}

int RunRtsScriptWithin(ComMemEntry& e, std::uint8_t* record, std::uint32_t patienceMs) {
  CPort* port = DriverOf(e);
  if (patienceMs == 0 || !port) return RunRtsScript(e, record);
  const std::uint32_t own = port->ReadAllTimeout;
  port->ReadAllTimeout = patienceMs;
  const int result = RunRtsScript(e, record);
  port->ReadAllTimeout = own;
  return result;
}

// A notice that the block holds for the application (ST_NOTICE) moves into
// the record's status word, and that bit survives whatever the scripts write.
int DirectGetStatus(const char* port, ComMemEntry& e, std::uint8_t* record) {
  EntryLock lock(e);
  if (!lock.Held()) return kLockNotTaken;
  const BlockView v = e.View();
  if (v.HasState(ST_NOTICE)) {
    record[0] |= rec::kNoticeBit;
    v.ClearState(ST_NOTICE);
  }
  const std::uint8_t notice = record[0] & rec::kNoticeBit;
  int result = 0;
  if (!OpenOnFirstUse(e, port, lock, true, OpenFailure::AskBusyCheck, result)) return result;
  result = RunStatusRequest(e, record).Result;
  PutNoticeBack(record, notice);
  return result;
}

int DirectGetRTSOffline(const char* port, ComMemEntry& e, std::uint8_t* record) {
  EntryLock lock(e);
  if (!lock.Held()) return kLockNotTaken;
  int result = 0;
  if (!OpenOnFirstUse(e, port, lock, false, OpenFailure::AskBusyCheck, result)) return result;
  CPort* p = SessionOf(e).port;
  if (!OnLineElseReconnect(*p)) return VQL_ERR_FAILED;
  Sleep(300);
  DrainInput(p);
  result = RunRtsScript(e, record);
  if (result != 0) ClosePortDriver(e);
  return result;
}

int DirectIO(ComMemEntry& e, const char* port, std::uint8_t sendCount, const std::uint8_t* sendData,
             std::uint8_t* recvCount, std::uint8_t* recvBuffer, std::uint32_t timeoutMs, int untilZero) {
  std::uint32_t count = recvCount ? *recvCount : 0;
  const int r = Exchange(e, port, true, sendCount, sendData, recvCount ? &count : nullptr, recvBuffer, timeoutMs,
                         untilZero);
  if (recvCount && count <= 255) *recvCount = static_cast<std::uint8_t>(count);
  return r;
}

int DirectIOEx(ComMemEntry& e, const char* port, std::uint32_t sendCount, const std::uint8_t* sendData,
               std::uint32_t* recvCount, std::uint8_t* recvBuffer, std::uint32_t timeoutMs, int untilZero,
               std::uint8_t skipPrelude) {
  return Exchange(e, port, skipPrelude == 0, sendCount, sendData, recvCount, recvBuffer, timeoutMs, untilZero);
}

int DirectReset(ComMemEntry& e, const char* port) {
  EntryLock lock(e);
  if (!lock.Held()) return kLockNotTaken;
  int result = 0;
  if (!OpenOnFirstUse(e, port, lock, true, OpenFailure::Unavailable, result)) return result;
  if (TraceStep step(kTracePortMask); step.Enabled()) TraceWriteLine(TRACE_RPN, nullptr, 0, nullptr);
  PortSession& s = SessionOf(e);
  result = ResetCode(s.port->Reset());
  // A USB printer is opened afresh by the next request.
  if (s.port->IsUsb() && s.portOpen) ClosePortDriver(e);
  return result;
}

int DirectCancelError(ComMemEntry& e, const char* port) {
  EntryLock lock(e);
  if (!lock.Held()) return kLockNotTaken;
  // Without a cancel script there is nothing to send: the error is not cancelled.
  if (e.View().U16(ofs::CancelScriptOffset) == 0) return VQL_ERR_FAILED;
  int result = 0;
  if (!OpenOnFirstUse(e, port, lock, true, OpenFailure::Unavailable, result)) return result;
  return SendScript(*SessionOf(e).port, ScriptOf(e, ofs::CancelScriptOffset));
}

}  // namespace kav
