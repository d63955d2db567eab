#include "port/port.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "trace/trace_config.h"
#include "trace/trace_writer.h"

namespace kav {

std::atomic<std::uint32_t> AdaptiveReadConstant{1};

namespace {

constexpr DWORD kPurgeAll = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;  // 0x0F

// A step of the port's traffic. The port I/O itself always runs outside
// such a step, so tracing threads never wait on each other's ports.
class PortTraceStep : public TraceStep {
 public:
  PortTraceStep() : TraceStep(kTracePortMask) {}
};

// A line whose data text is a count: "%.8X".
void WriteCountLine(std::uint8_t code, std::uint32_t count, const char* timeText) {
  char text[10] = {};
  std::snprintf(text, sizeof text, "%.8X", static_cast<unsigned>(count));
  TraceWriteLine(code, text, 8, timeText);
}

// A line whose data text is the count, "," and the spaced hex dump of the
// bytes, built in a zero-filled heap buffer of 3 n + 11 bytes. Without the
// buffer only this line is lost.
void WriteDataLine(std::uint8_t code, const void* bytes, std::uint32_t n) {
  const std::uint64_t size = 3ull * n + 11;
  if (size > 0xFFFFFFFFull) return;  // no dump of this size fits a line buffer
  auto* text = static_cast<char*>(GlobalAlloc(GMEM_ZEROINIT, static_cast<SIZE_T>(size)));
  if (!text) return;
  std::snprintf(text, 10, "%.8X", static_cast<unsigned>(n));
  text[8] = ',';
  std::uint32_t dumped = static_cast<std::uint32_t>(size - 9);
  TraceHexDump(static_cast<const std::uint8_t*>(bytes), n, text + 9, &dumped, 2);
  if (dumped > size - 10) dumped = static_cast<std::uint32_t>(size - 10);  // a writer that misreports stays in the buffer
  TraceWriteLine(code, text, 9 + dumped, nullptr);
  GlobalFree(text);
}

// The moment before a read, taken only while port tracing is on.
bool TakeReadTime(char (&timeText)[19]) {
  PortTraceStep step;
  if (!step.Enabled()) return false;
  FormatTimeText(timeText);
  timeText[18] = 0;
  return true;
}

void TraceReadLines(std::uint32_t asked, const void* bytes, std::uint32_t got, bool haveTime,
                    const char (&timeText)[19]) {
  PortTraceStep step;
  if (!step.Enabled()) return;
  WriteCountLine(TRACE_RDI, asked, haveTime ? timeText : nullptr);
  WriteDataLine(TRACE_RDO, bytes, got);
}

}  // namespace

CPort::CPort(const char* portName, PortKind kind) : PortName_(portName ? portName : ""), Kind_(kind) {}

OpenResult CPort::BaseOpen(DWORD flags) {
  heldCount_ = 0;
  Handle_ = CreateFileA(PortName_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
  if (Handle_ == INVALID_HANDLE_VALUE) return OpenResult::Failed;
  PurgeComm(Handle_, kPurgeAll);
  LastLineTick_ = GetTickCount();
  ApplyRestingTimeouts(AdaptiveReadConstant.load(std::memory_order_relaxed));
  return OpenResult::Opened;
}

OpenResult CPort::Open() { return BaseOpen(); }

void CPort::CheckHandleAnswers() {
  DWORD errors = 0;
  if (IsUsb() || TakeErrorWord(&errors)) return;
  Lost_ = true;
}

int CPort::Close() {
  SettleWait();
  heldCount_ = 0;
  PurgeComm(Handle_, kPurgeAll);
  const BOOL r = CloseHandle(Handle_);
  Handle_ = INVALID_HANDLE_VALUE;
  return r;
}

BOOL CPort::ReadSome(void* buffer, DWORD count, DWORD* got) { return ReadFile(Handle_, buffer, count, got, nullptr); }

void CPort::Hold(std::uint8_t byte) {
  if (heldCount_ < kHeldBytes) held_[heldCount_++] = byte;  // callers hold no more than HoldRoom()
  LastLineTick_ = GetTickCount();
}

void CPort::Stray(std::uint8_t byte) {
  if (!keeping_) return;
  if (strayCount_ < kHeldBytes)
    strays_[strayCount_++] = byte;
  else
    straysLost_ = true;
}

// The strays came before whatever is still held (they were read out of it
// or after it): they go in front.
bool CPort::EndKeepingStrays() {
  keeping_ = false;
  const std::uint32_t room = kHeldBytes - heldCount_;
  const std::uint32_t n = std::min(strayCount_, room);
  std::memmove(held_ + n, held_, heldCount_);
  std::memcpy(held_, strays_, n);
  heldCount_ += n;
  const bool whole = !straysLost_ && n == strayCount_;
  strayCount_ = 0;
  straysLost_ = false;
  return whole;
}

BOOL CPort::ReadFromLine(void* buffer, DWORD count, DWORD* got) {
  SettleWait();
  *got = 0;
  if (count == 0) return ReadSome(buffer, count, got);
  auto* out = static_cast<std::uint8_t*>(buffer);
  const DWORD first = std::min<DWORD>(count, heldCount_);
  std::memcpy(out, held_, first);
  std::memmove(held_, held_ + first, heldCount_ - first);
  heldCount_ -= first;
  if (first == count) {
    *got = first;
    return TRUE;
  }
  DWORD more = 0;
  const BOOL ok = ReadSome(out + first, count - first, &more);
  *got = first + std::min<DWORD>(more, count - first);  // never trust a count past the buffer
  return ok;
}

BOOL CPort::WriteSome(const void* data, DWORD count, DWORD* put) {
  return WriteFile(Handle_, data, count, put, nullptr);
}

bool CPort::TakeErrorWord(DWORD* word) {
  COMSTAT stat{};
  return ClearCommError(Handle_, word, &stat) != 0;
}

bool CPort::GoneAfter(DWORD) const { return !IsUsb(); }

bool CPort::TakeWordOrNoteLoss(DWORD error, DWORD* word) {
  if (TakeErrorWord(word)) return true;
  if (GoneAfter(error)) Lost_ = true;
  return false;
}

int CPort::IsOnline() { return 1; }
ResetResult CPort::Reset() { return ResetResult::NotSupported; }

void CPort::SetTimeouts(std::uint32_t readInterval, std::uint32_t readMultiplier, std::uint32_t readConstant,
                        std::uint32_t writeMultiplier, std::uint32_t writeConstant) {
  ReadIntervalTimeout = readInterval;
  ReadTotalTimeoutMultiplier = readMultiplier;
  ReadTotalTimeoutConstant = readConstant;
  WriteTotalTimeoutMultiplier = writeMultiplier;
  WriteTotalTimeoutConstant = writeConstant;
}

COMMTIMEOUTS CPort::TimeoutsWanted() const {
  return {ReadIntervalTimeout, ReadTotalTimeoutMultiplier, ReadTotalTimeoutConstant, WriteTotalTimeoutMultiplier,
          WriteTotalTimeoutConstant};
}

int CPort::ApplyTimeouts() {
  COMMTIMEOUTS t = TimeoutsWanted();
  return SetCommTimeouts(Handle_, &t);
}

int CPort::ApplyRestingTimeouts(std::uint32_t readConstant) {
  SetTimeouts(1, 0, readConstant, 1, 2000);
  return ApplyTimeouts();
}

int CPort::ApplySilenceTimeouts(std::uint32_t ms) {
  // interval 1, and 1 ms for the one byte plus the constant: `ms` in all
  const std::uint32_t constant = ms > 1 ? std::min(ms, kLineSilenceMs) - 1 : 0;
  SetTimeouts(1, 1, constant, 1, 2000);
  return ApplyTimeouts();
}

std::int32_t CPort::InputQueued() {
  if (!IsOpen()) return -1;
  SettleWait();
  DWORD errors = 0;
  COMSTAT stat{};
  if (!ClearCommError(Handle_, &errors, &stat)) return -1;
  if (errors) CommErrors = errors;  // kept, as a failed read keeps them
  return WithHeld(stat.cbInQue);
}

std::int32_t CPort::WithHeld(std::uint64_t queued) const {
  const std::uint64_t all = queued + heldCount_;
  return all > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<std::int32_t>(all);
}

namespace {

// Waits up to `ms` for any of `wakes`: true when one ended the wait. A wait
// that cannot be made still lasts its length, so that a caller's loop keeps its pace.
bool AwaitAny(const HANDLE* wakes, DWORD count, DWORD ms) {
  if (count == 0) {
    Sleep(ms);
    return false;
  }
  const DWORD r = WaitForMultipleObjects(count, wakes, FALSE, ms);
  if (r == WAIT_FAILED) Sleep(ms);
  return r < WAIT_OBJECT_0 + count;
}

}  // namespace

CPort::LineWait CPort::PollInput(const HANDLE* wakes, DWORD count, DWORD ms) {
  if (InputQueued() != 0) return LineWait::Input;
  return AwaitAny(wakes, count, ms) ? LineWait::Woken : LineWait::Quiet;
}

CPort::LineWait CPort::AwaitInput(const HANDLE* wakes, DWORD count, DWORD ms) { return PollInput(wakes, count, ms); }

void CPort::SetReadAllTimeout(std::int32_t seconds) {
  ReadAllTimeout = static_cast<std::uint32_t>(seconds) * 1000u;
}

void CPort::LimitReadsTo(DWORD start, DWORD ms) { Window_ = {true, start, ms}; }

bool CPort::ReadWindowPassed() const {
  return Window_.on && static_cast<DWORD>(GetTickCount() - Window_.start) > Window_.ms;
}

// A read whose total time-out reaches past the window waits only what is left
// of it (at least 1 ms: total values of 0 would mean no limit at all).
void CPort::FitReadToWindow(std::uint32_t wanted) {
  if (!Window_.on) return;
  const DWORD used = GetTickCount() - Window_.start;
  const DWORD left = used < Window_.ms ? Window_.ms - used : 0;
  const DWORD most = left > 0 ? left : 1;
  const std::uint64_t own = std::uint64_t{ReadTotalTimeoutMultiplier} * wanted + ReadTotalTimeoutConstant;
  if (own != 0 && own <= most) return;
  SetTimeouts(ReadIntervalTimeout, 0, most, WriteTotalTimeoutMultiplier, WriteTotalTimeoutConstant);
  ApplyTimeouts();
}

int CPort::Read(void* buffer, std::uint32_t count, std::uint32_t* received) {
  if (!IsOpen()) return 0;
  char timeText[19] = {};
  const bool haveTime = TakeReadTime(timeText);

  DWORD got = 0;
  const BOOL ok = ReadFromLine(buffer, count, &got);
  const DWORD error = ok ? 0 : GetLastError();
  if (got > count) got = count;  // never trust a count past the buffer
  if (received) *received = got;
  if (got != 0) LastLineTick_ = GetTickCount();
  if (got != 0) TraceReadLines(count, buffer, got, haveTime, timeText);

  if (!ok) {
    DWORD errors = 0;
    if (TakeWordOrNoteLoss(error, &errors)) CommErrors = errors;
  }
  return got == count ? 1 : 0;
}

int CPort::ReadAll(void* buffer, std::uint32_t count, std::uint32_t* received) {
  if (!IsOpen()) return 0;
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::uint32_t total = 0;
  if (received) *received = 0;
  std::uint32_t passes = 0;
  bool readOnce = false;
  const DWORD start = GetTickCount();

  while (total < count) {
    // The port's read constant grows on every 12th pass, never past the limit.
    if (passes > 10) {
      passes = 0;
      const std::uint32_t constant = AdaptiveReadConstant.load(std::memory_order_relaxed);
      if (static_cast<std::uint64_t>(constant) + 10 <= ReadAllTimeout) {
        AdaptiveReadConstant.store(constant + 10, std::memory_order_relaxed);
        ApplyRestingTimeouts(constant + 10);
      }
    } else {
      ++passes;
    }

    // A device that went away sends nothing more: the read ends at once
    // instead of failing on the dead handle until its time has passed.
    if (static_cast<DWORD>(GetTickCount() - start) > ReadAllTimeout || (readOnce && ReadWindowPassed()) || Lost_) {
      AdaptiveReadConstant.store(1, std::memory_order_relaxed);
      ApplyRestingTimeouts();
      return 0;
    }

    char timeText[19] = {};
    const bool haveTime = TakeReadTime(timeText);
    const std::uint32_t wanted = count - total;
    FitReadToWindow(wanted);
    DWORD got = 0;
    const BOOL ok = ReadFromLine(out + total, wanted, &got);
    const DWORD error = ok ? 0 : GetLastError();
    readOnce = true;
    if (got > wanted) got = wanted;
    if (got != 0) LastLineTick_ = GetTickCount();
    if (got != 0) TraceReadLines(wanted, out + total, got, haveTime, timeText);
    if (!ok) {
      DWORD errors = 0;
      TakeWordOrNoteLoss(error, &errors);  // the word is not kept here
    }
    total += got;
    if (received) *received = total;
  }
  return 1;
}

int CPort::Write(const void* data, std::uint32_t count, std::uint32_t* written, std::uint32_t* errors) {
  if (!IsOpen()) return 0;
  if (written) *written = 0;
  {
    PortTraceStep step;
    if (step.Enabled()) WriteDataLine(TRACE_WDI, data, count);
  }

  DWORD put = 0;
  const BOOL ok = WriteSome(data, count, &put);
  const DWORD error = ok ? 0 : GetLastError();
  if (put > count) put = count;
  LastLineTick_ = GetTickCount();  // whatever went out may be answered
  if (written) *written = put;
  {
    PortTraceStep step;
    if (step.Enabled()) WriteCountLine(TRACE_WDO, put, nullptr);
  }

  if (!ok) {
    DWORD word = 0;
    if (TakeWordOrNoteLoss(error, &word) && errors) *errors = word;
  }
  return put == count ? 1 : 0;
}

}  // namespace kav
