// Simulated printer ports: serial, parallel and USB devices behind
// CreateFileA, with input queues on the simulation's clock, chosen faults and
// an optional printer model at the far end.
#include <algorithm>
#include <cstring>
#include <cstddef>
#include <deque>
#include <optional>

#include "port/comm_read_rule.h"
#include "sim/internal.h"
#include "sim/printer_model.h"
#include "sim/sim.h"
#include "sim/sim_devices.h"
#include "sim/sim_registry.h"

namespace sim {

namespace {

// Simulates printer ports whose state sits in one shared Core per device, held by the device
// table, the test's Device object, open handles and overlapped reads. Open finds a Core by name
// and wraps it in a DeviceStream, which forwards handle calls to it. Input waits in arrivals until
// Deliver moves what is due into queue, where ReadProgress takes it for blocking and overlapped
// reads alike. Written bytes are recorded and passed to an attached printer, whose replies come
// back through Deliver. The state is guarded by one recursive mutex, and handles of a pulled
// device are told apart by instance number.
enum Kind { kSerial, kParallel, kUsb };

// The largest distance that NotAfter can still order. A limit 0x80000000 ticks ahead would turn
// negative as a signed difference, count as already past and end the read at once.
constexpr std::uint64_t kFarthestTicks = 0x7FFFFFFFu;
constexpr DWORD kErrorInvalidFunction = 1;
constexpr DWORD kErrorOutOfPaper = 28;
constexpr DWORD kLptOnline = 17;
constexpr DWORD kLptReset = 7;
constexpr DWORD kUsbStatus = 0x2220C4;
constexpr DWORD kUsbReset = 0x2221FC;
constexpr WORD kUsbOffline = 2;
constexpr DWORD kUsbReadWaitMs = 10;  // a USB read waits this long for its first byte

// Compares ticks across the wrap of the 32-bit counter by the sign of their difference: 0xFFFFFFF0
// against 0x10 gives -32, so the first is the earlier, though the larger number. It holds only
// while the two ticks lie less than 2^31 apart.
bool NotAfter(DWORD a, DWORD b) { return static_cast<std::int32_t>(a - b) <= 0; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A fault that applies to the next `count` calls (-1: all).
struct Countdown {
  int count = 0;
  DWORD error = 0;
  DWORD accepted = 0;
  // Uses up one call of the fault and says whether it applies. A negative count is never lowered,
  // so it applies for good. The error and accepted fields stay readable afterwards, which the
  // callers rely on, as they look at them only after Take has returned true.
  bool Take() {
    if (count == 0) return false;
    if (count > 0) --count;
    return true;
  }
};

struct Arrival {
  DWORD at;
  std::uint8_t byte;
};

}  // namespace

// Shared by pointer, so a Core that has left the device table stays valid for the handles, reads
// and Device objects that still hold it.
struct Device::Core {
  std::string name;  // the port name, or the USB device path
  int kind = kSerial;
  bool removed = false;

  // Pulled out: opens fail, and every call on a handle of the instance that
  // was pulled fails with `staleError`, also once a new instance is plugged in.
  bool present = true;
  // Raised by Plug. Each handle copies the number when it is opened and compares it on later
  // calls, which is how a replugged device refuses its old handles.
  int instance = 0;
  DWORD staleError = ERROR_ACCESS_DENIED;

  bool open = false;
  int opens = 0;
  Countdown openFaults;

  // Belongs to the port and not to the handle: neither opening nor closing resets it, so the next
  // handle starts with the time-outs the last one set.
  COMMTIMEOUTS timeouts{};
  std::vector<TimeoutSet> timeoutHistory;
  int purges = 0;
  DWORD lastPurge = 0;

  // Kept sorted by tick, which lets Deliver and NextChange look at the front entry alone.
  std::deque<Arrival> arrivals;  // scheduled, by time
  // Filled by Deliver and by nothing else, so code that reads or counts the queue has to call
  // Deliver first or it misses bytes that are already due.
  std::deque<Arrival> queue;     // arrived
  ByteVector written;
  // Counts calls, not successes: it goes up before the checks for a stale handle or a chosen
  // fault. readCalls is counted the same way.
  int writes = 0;
  int readCalls = 0;
  Countdown writeFaults, shortWrites, readFaults, shortReads;
  // Line errors gathered from failed reads and writes. They add up bit by bit until ClearError
  // hands them out and sets them back to 0.
  DWORD pendingErrors = 0;
  std::shared_ptr<PrinterModel> printer;

  // serial
  DCB dcb{};
  DCB defaultDcb{};
  bool hasDefault = false;
  bool refuseStates = false;
  bool dsr = false, rlsd = false, cts = false, ring = false;
  bool linesFollowPrinter = false;
  bool dtr = false;
  bool rts = false;
  std::vector<DtrChange> dtrChanges;
  DWORD inQueue = 0, outQueue = 0;

  // parallel
  DWORD onlineBytes = 1;
  DWORD onlineError = 0;
  bool onlineFollowsPrinter = false;
  DWORD resetError = 0;
  int resets = 0;
  int onlineQueries = 0;

  // USB
  WORD statusWord = UsbDevice::kOnlineWord;
  bool statusFollowsPrinter = false;
  Countdown statusFaults;

  // ---- under the simulation's lock --------------------------------------------------
  void Schedule(DWORD at, std::uint8_t byte) {
    // Searches from the back and stops behind the last entry that is not later, so bytes for the
    // same tick keep the order they were sent in. With entries at 10, 20 and 20, a byte for 20
    // goes to the end and one for 15 goes between 10 and the first 20.
    auto it = arrivals.end();
    while (it != arrivals.begin() && !NotAfter(std::prev(it)->at, at)) --it;
    arrivals.insert(it, Arrival{at, byte});
  }

  // The printer's bytes leave it only as they fall due, so that whatever it
  // sends later queues up behind them, as on a line: taken all at once, a
  // report sent while another is under way would be woven into it.
  void Deliver(DWORD now) {
    // The printer's due bytes are merged into arrivals before the loop below runs, so that they
    // reach the queue in tick order together with the bytes a test scheduled.
    if (printer) {
      for (const auto& e : printer->TakeDueEmissions(now)) Schedule(e.at, e.byte);
    }
    while (!arrivals.empty() && NotAfter(arrivals.front().at, now)) {
      queue.push_back(arrivals.front());
      arrivals.pop_front();
    }
  }

  // When the next byte comes, from the printer or from the test: false when none is on its way.
  bool NextArrival(DWORD* at) const {
    bool have = !arrivals.empty();
    *at = have ? arrivals.front().at : 0;
    std::uint32_t due = 0;
    if (printer && printer->NextDue(&due) && (!have || NotAfter(due, *at))) {
      *at = due;
      have = true;
    }
    return have;
  }

  // Records a change only when the level really changes, but tells the printer every time.
  // onPurpose is true only for the explicit SETDTR and CLRDTR calls; opening, closing and setting
  // the state pass false, and the printer hears of those through a separate call.
  void SetDtr(bool high, bool onPurpose) {
    if (high != dtr) {
      dtr = high;
      dtrChanges.push_back({GetTickCount(), high});
    }
    if (printer) {
      if (onPurpose) {
        printer->SetDtr(high);
      } else {
        printer->SetDtrResting(high);
      }
    }
  }

  void Closed() {
    open = false;
    if (kind == kSerial) SetDtr(false, false);  // the line drops with the handle
    queue.clear();
    NotifyAll();
  }

  bool PrinterReady() const { return printer && printer->Ready(); }

  // Two tests, because one alone would let old handles through: while the device is out, present
  // is false; once it is back, present is true again but the number has moved on. A handle opened
  // at instance 0 meets instance 1 after one replug.
  bool Stale(int handleInstance) const { return !present || handleInstance != instance; }

  // The device leaves with whatever was on its way in either direction.
  void Pull(DWORD error) {
    if (!present) return;
    present = false;
    staleError = error;
    // Ends a blocking read on this device: its wait condition looks at open, and it then finds
    // itself stale and reports staleError.
    open = false;
    if (kind == kSerial) SetDtr(false, false);
    if (printer) printer->TakeAll();
    arrivals.clear();
    queue.clear();
    NotifyAll();
  }
};

struct DeviceAccess {
  template <class T>
  static std::shared_ptr<T> Make(std::shared_ptr<Device::Core> core) {
    // Constructed with a plain new, so that the constructor is called from inside this struct;
    // make_shared would call it from library code, which does not share this struct's access
    // rights.
    return std::shared_ptr<T>(new T(std::move(core)));
  }
  static Device::Core& Of(const Device& d) { return *d.s_; }
};

namespace {

using Core = Device::Core;
using kav::CommReadRule;
using kav::ReadRule;

struct DeviceTable {
  std::vector<std::shared_ptr<Core>> cores;
};

DeviceTable& T();

// ---- reading ----------------------------------------------------------------------------------
// How long a read may wait: a USB printer's read waits a fixed time for its
// first byte; a serial or parallel port's as its COMMTIMEOUTS say.
ReadRule RuleFor(const Core& c, DWORD count) {
  // The parallel port takes this path too, so for a printer on LPT the same COMMTIMEOUTS
  // arithmetic applies as on a serial port.
  if (c.kind != kUsb) return CommReadRule(c.timeouts, count);
  ReadRule r;
  r.firstByteOnly = true;
  r.first = kUsbReadWaitMs;
  return r;
}

// A wait in ticks from now: the wrap-safe tick comparisons reach at most
// this far ahead (24.8 days), so a longer time-out waits this long.
DWORD Ticks(std::uint64_t ms) { return static_cast<DWORD>(std::min<std::uint64_t>(ms, kFarthestTicks)); }

// One read's progress against its time-outs: what it took so far, and when
// it ends. A blocking read and an overlapped one run the same rule.
struct ReadProgress {
  // Both start and lastByte begin at the current tick, from which the time-outs are measured. The
  // buffer is only pointed to, so the caller must keep it alive until the read has ended.
  ReadProgress(void* buffer, DWORD wanted, const ReadRule& r, DWORD now)
      : out(static_cast<std::uint8_t*>(buffer)), count(wanted), rule(r), start(now), lastByte(now) {}

  // Takes what has arrived by `now`: true when the read is complete.
  bool Take(Core& c, DWORD now) {
    c.Deliver(now);
    // Stops at count and leaves the rest queued, so surplus bytes go to the next read.
    while (n < count && !c.queue.empty()) {
      const Arrival a = c.queue.front();
      c.queue.pop_front();
      out[n++] = a.byte;
      // A byte that was waiting before the read began counts as received at its start. With a byte
      // from tick 90, a read started at 100 and an interval of 20, the gap runs out at 120;
      // measured from the byte itself it would be 110.
      lastByte = NotAfter(a.at, start) ? start : a.at;
    }
    // These ends need no clock. A read of 0 bytes completes here at once, and a port closed or
    // pulled meanwhile ends the read with what it has.
    if (n == count || rule.immediate || (rule.firstByteOnly && n > 0) || !c.open) return true;
    DWORD limit = 0;
    // The limit is tested only after the due bytes were taken, so a byte that falls due on the
    // very tick of the limit still belongs to this read.
    return Limit(&limit) && NotAfter(limit, now);
  }

  // The tick at which the time-outs end the read; false: they never do.
  bool Limit(DWORD* at) const {
    bool have = false;
    // Keeps the earliest limit. The first call writes *at without reading it, so the caller need
    // not set it. For a read started at 1000 with a total of 500, an interval of 20 and its last
    // byte at 1100, the candidates are 1500 and 1120, and 1120 wins.
    auto tighten = [&](DWORD t) {
      if (!have || NotAfter(t, *at)) *at = t;
      have = true;
    };
    if (rule.firstByteOnly) tighten(start + rule.first);
    if (rule.hasTotal) tighten(start + Ticks(rule.total));
    // The gap counts only once a byte is there. Without a total time-out, a read therefore waits
    // for its first byte without end, whatever the interval.
    if (rule.interval != 0 && n > 0) tighten(lastByte + rule.interval);
    return have;
  }

  // When the read may next move by itself: its next byte due, or its limit.
  bool NextChange(const Core& c, DWORD* at) const {
    const bool limited = Limit(at);
    if (c.arrivals.empty()) return limited;
    const DWORD next = c.arrivals.front().at;
    if (!limited || NotAfter(next, *at)) *at = next;
    return true;
  }

  std::uint8_t* out;
  DWORD count;
  ReadRule rule;
  DWORD start, lastByte;
  DWORD n = 0;
};

// Checks the handle first, then the chosen faults, and only then runs the normal read, which
// alternates between taking what is due and waiting for the next change. *got is set to 0 at the
// start, so the early failures report no bytes.
BOOL ReadDevice(const std::shared_ptr<Core>& c, int instance, void* buffer, DWORD count, DWORD* got) {
  std::unique_lock<std::recursive_mutex> lock(Mutex());
  ++c->readCalls;
  *got = 0;
  if (c->Stale(instance)) {
    if (VirtualClock()) AdvanceClock(1);  // as a failing read
    return Fail(c->staleError);
  }
  if (!c->open) return Fail(ERROR_INVALID_HANDLE);
  if (c->readFaults.Take()) {
    // The caller sees only a general failure from the read; the chosen error word is kept for the
    // next ClearError, as a driver reports line errors.
    c->pendingErrors |= c->readFaults.error;
    if (VirtualClock()) AdvanceClock(1);  // a failing read still takes a moment
    return Fail(ERROR_GEN_FAILURE);
  }
  if (c->shortReads.Take()) {
    // Only part of the bytes came within the read's time-outs.
    const ReadRule r = RuleFor(*c, count);
    // The call uses up its whole time-out before it comes back short: the total if there is one,
    // else the wait for the first byte, else nothing. With a total of 500, 10 bytes asked and 3
    // accepted, the virtual clock moves 500 ms and at most 3 bytes are returned; further ones stay
    // queued.
    const DWORD wait = r.hasTotal ? Ticks(r.total) : (r.firstByteOnly ? r.first : 0);
    if (VirtualClock() && wait) AdvanceClock(wait);
    c->Deliver(GetTickCount());
    auto* to = static_cast<std::uint8_t*>(buffer);
    DWORD n = 0;
    while (n < count && n < c->shortReads.accepted && !c->queue.empty()) {
      to[n++] = c->queue.front().byte;
      c->queue.pop_front();
    }
    *got = n;
    return TRUE;
  }
  ReadProgress read(buffer, count, RuleFor(*c, count), GetTickCount());
  // Due bytes enter the queue only through Deliver, so the condition calls it itself. The test of
  // open lets a close or an unplug end the wait.
  auto ready = [&] {
    c->Deliver(GetTickCount());
    return !c->queue.empty() || !c->open;
  };
  for (;;) {
    const DWORD now = GetTickCount();
    if (read.Take(*c, now)) break;
    DWORD at = 0;
    if (!read.NextChange(*c, &at)) {
      // No time-out: wait for bytes that another thread may send.
      if (!WaitUntil(lock, INFINITE, ready)) break;
      continue;
    }
    // Take has just returned false, so a limit lies ahead of now and the unsigned difference is a
    // true distance, also across the tick wrap. Whatever ended the wait, the loop goes back to
    // Take to decide.
    WaitUntil(lock, at - now, ready);
  }
  *got = read.n;
  // *got is already set here, so a read cut short by an unplug fails but still reports the bytes
  // it took.
  if (c->Stale(instance)) return Fail(c->staleError);  // pulled out during the read
  return TRUE;
}

// An overlapped read that did not complete at once: it goes on until its
// bytes come, its time-outs end it, or it is cancelled (keeping what came).
struct PendingRead {
  std::shared_ptr<Core> c;
  int instance;  // the device instance its handle was opened on
  HANDLE handle;
  // Owned by the caller, like the buffer inside read. Both must stay valid until Finish has run or
  // the entry was dropped by a reset.
  OVERLAPPED* ov;
  ReadProgress read;
};

std::vector<PendingRead>& PendingReads() {
  static auto* reads = [] {
    auto* list = new std::vector<PendingRead>;
    OnReset([] {
      Guard g(Mutex());
      // Drops the reads without Finish: after a reset no OVERLAPPED is written to and no event is
      // signalled for them.
      PendingReads().clear();
    });
    return list;
  }();
  return *reads;
}

// Status and byte count are stored before the event is signalled, so a thread woken by the event
// finds the final result.
void Finish(PendingRead& p, ULONG_PTR status) {
  p.ov->Internal = status;
  p.ov->InternalHigh = p.read.n;
  if (p.ov->hEvent) SignalEventObject(p.ov->hEvent);
}

// Ends every read under way that `status` gives an end for (nothing: it
// stays under way). True when one ended.
using ReadEnd = std::optional<ULONG_PTR>;
template <class Status>
bool EndReads(Status status) {
  auto& reads = PendingReads();
  bool any = false;
  for (auto it = reads.begin(); it != reads.end();) {
    const ReadEnd end = status(*it);
    if (!end) {
      ++it;
      continue;
    }
    Finish(*it, *end);
    it = reads.erase(it);
    any = true;
  }
  return any;
}

// A null ov stands for every read on the handle; otherwise only the read started with that very
// OVERLAPPED matches.
bool Concerns(const PendingRead& p, HANDLE h, const OVERLAPPED* ov) { return p.handle == h && (!ov || p.ov == ov); }

// ---- writing ------------------------------------------------------------------------------------
BOOL WriteDevice(const std::shared_ptr<Core>& c, int instance, const void* data, DWORD count, DWORD* put) {
  Guard g(Mutex());
  ++c->writes;
  *put = 0;
  if (c->Stale(instance)) return Fail(c->staleError);
  if (!c->open) return Fail(ERROR_INVALID_HANDLE);
  DWORD accepted = count;
  BOOL ok = TRUE;
  DWORD error = 0;
  if (c->writeFaults.Take()) {
    // Limited by count, so that a fault set to accept more than was asked never reads past the
    // caller's data.
    accepted = std::min(count, c->writeFaults.accepted);
    c->pendingErrors |= c->writeFaults.error;
    error = (c->writeFaults.error & CE_OOP) ? kErrorOutOfPaper : ERROR_GEN_FAILURE;
    ok = FALSE;
  } else if (c->shortWrites.Take()) {
    accepted = std::min(count, c->shortWrites.accepted);
    // The write waited out its time-out.
    const std::uint64_t wait = static_cast<std::uint64_t>(c->timeouts.WriteTotalTimeoutMultiplier) * count +
                               c->timeouts.WriteTotalTimeoutConstant;
    if (VirtualClock()) AdvanceClock(Ticks(wait));
  }
  const auto* p = static_cast<const std::uint8_t*>(data);
  if (accepted > 0 && p) {
    c->written.insert(c->written.end(), p, p + accepted);
    if (c->printer) c->printer->Receive(p, accepted);
  }
  *put = accepted;
  NotifyAll();
  if (!ok) return Fail(error);
  return TRUE;
}

// ---- the handle ---------------------------------------------------------------------------------
struct DeviceStream : Stream {
  // Members are initialised in the order of their declaration, so c already holds the pointer
  // moved into it when instance is read through it. Declaring instance before c would break this.
  explicit DeviceStream(std::shared_ptr<Core> core) : c(std::move(core)), instance(c->instance) {}
  const char* Kind() const override { return "device"; }
  std::shared_ptr<Core> c;
  const int instance;  // the device instance this handle was opened on
  bool overlapped = false;  // opened with FILE_FLAG_OVERLAPPED

  bool Comm() const { return c->kind != kUsb; }
  bool Serial() const { return c->kind == kSerial; }
  bool Stale() const { return c->Stale(instance); }

  // Closing the handle cancels what is under way on it.
  void OnHandleClosed() override {
    // Matches by device and instance and not by handle value, which this method is not given. A
    // port has at most one open handle per instance, so this finds exactly the reads of this one.
    EndReads([&](const PendingRead& p) {
      return p.c == c && p.instance == instance ? ReadEnd(STATUS_CANCELLED) : std::nullopt;
    });
    if (!Stale()) c->Closed();  // a handle of a pulled instance closes nothing of the present one
  }

  BOOL Read(void* buffer, DWORD count, DWORD* got) override { return ReadDevice(c, instance, buffer, count, got); }

  // On a handle opened overlapped a read that cannot complete at once goes
  // on (ERROR_IO_PENDING); one that can, and every read on another handle,
  // completes as a plain read.
  BOOL ReadOverlapped(HANDLE self, void* buffer, DWORD count, OVERLAPPED* ov) override {
    if (!overlapped) return Stream::ReadOverlapped(self, buffer, count, ov);
    Guard g(Mutex());
    ++c->readCalls;
    if (Stale()) return Fail(c->staleError);
    if (!c->open) return Fail(ERROR_INVALID_HANDLE);
    PendingRead p{c, instance, self, ov, ReadProgress(buffer, count, RuleFor(*c, count), GetTickCount())};
    // Tries to finish with what is already there. Even then Finish fills in the OVERLAPPED and
    // signals its event, so a caller that waits on the event in both cases is served.
    if (p.read.Take(*c, GetTickCount())) {
      Finish(p, 0);
      return TRUE;
    }
    PendingReads().push_back(p);
    // Not a failure: FALSE with this code is how Windows reports an overlapped call that was
    // started. The read must be in the list by now, or nothing would ever complete it.
    return Fail(ERROR_IO_PENDING);
  }
  BOOL Write(const void* data, DWORD count, DWORD* put) override {
    return WriteDevice(c, instance, data, count, put);
  }

  BOOL Control(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) override {
    (void)in;
    (void)inSize;
    *returned = 0;
    if (Stale()) return Fail(c->staleError);
    if (c->kind == kParallel) return ParallelControl(code, out, outSize, returned);
    if (c->kind == kUsb) return UsbControl(code, out, outSize, returned);
    return Fail(kErrorInvalidFunction);
  }

  BOOL ParallelControl(DWORD code, void* out, DWORD outSize, DWORD* returned) {
    if (code == kLptOnline) {
      ++c->onlineQueries;
      // The number of bytes returned carries the answer: 1 for a ready printer and 0 for one that
      // is not, or the count a test has set. It is cut to the caller's buffer, and is 0 without
      // one.
      DWORD bytes = c->onlineFollowsPrinter ? (c->PrinterReady() ? 1u : 0u) : c->onlineBytes;
      if (!out) bytes = 0;
      bytes = std::min(bytes, outSize);
      if (bytes > 0) std::memset(out, 0x18, bytes);
      *returned = bytes;
      // Tested after the bytes are stored, so a test can have the query fail and still return a
      // byte count.
      if (c->onlineError) return Fail(c->onlineError);
      return TRUE;
    }
    if (code == kLptReset) {
      ++c->resets;
      // A refused reset is counted but does not reach the printer model.
      if (c->resetError) return Fail(c->resetError);
      if (c->printer) c->printer->ControlReset();
      return TRUE;
    }
    return Fail(kErrorInvalidFunction);
  }

  BOOL UsbControl(DWORD code, void* out, DWORD outSize, DWORD* returned) {
    if (code == kUsbStatus) {
      if (c->statusFaults.Take()) return Fail(c->statusFaults.error);
      if (!out || outSize < sizeof(WORD)) return Fail(ERROR_INSUFFICIENT_BUFFER);
      const WORD word =
          c->statusFollowsPrinter ? (c->PrinterReady() ? UsbDevice::kOnlineWord : kUsbOffline) : c->statusWord;
      std::memcpy(out, &word, sizeof word);
      *returned = sizeof word;
      return TRUE;  // the last error stays as it was, as on Windows
    }
    if (code == kUsbReset) {
      ++c->resets;
      if (c->resetError) return Fail(c->resetError);
      if (c->printer) c->printer->ControlReset();
      return TRUE;
    }
    return Fail(kErrorInvalidFunction);
  }

  BOOL Purge(DWORD flags) override {
    if (Stale()) return Fail(c->staleError);
    if (!Comm()) return Fail(kErrorInvalidFunction);
    if (flags & ~0x0Fu) return Fail(ERROR_INVALID_PARAMETER);
    ++c->purges;
    c->lastPurge = flags;
    if (flags & PURGE_RXCLEAR) {
      // Bytes already due may still sit in arrivals; without this call they would survive the
      // purge and turn up in the next read. Bytes due later are left alone.
      c->Deliver(GetTickCount());
      c->queue.clear();
    }
    return TRUE;
  }

  BOOL SetTimeouts(const COMMTIMEOUTS& t) override {
    if (Stale()) return Fail(c->staleError);
    if (!Comm()) return Fail(kErrorInvalidFunction);
    c->timeouts = t;
    // The number of read calls so far is stored with the values, so a test can tell between which
    // reads the time-outs were changed.
    c->timeoutHistory.push_back({GetTickCount(), c->readCalls, t});
    return TRUE;
  }

  BOOL GetTimeouts(COMMTIMEOUTS* t) override {
    if (Stale()) return Fail(c->staleError);
    if (!Comm()) return Fail(kErrorInvalidFunction);
    if (!t) return Fail(ERROR_INVALID_PARAMETER);
    *t = c->timeouts;
    return TRUE;
  }

  BOOL ClearError(DWORD* errors, COMSTAT* stat) override {
    if (Stale()) return Fail(c->staleError);
    if (!Comm()) return Fail(kErrorInvalidFunction);
    if (errors) *errors = c->pendingErrors;
    // Cleared even when the caller passed no place for the error word, so a call with a null
    // pointer discards the errors.
    c->pendingErrors = 0;
    if (stat) {
      std::memset(stat, 0, sizeof *stat);
      c->Deliver(GetTickCount());
      stat->cbInQue = static_cast<DWORD>(c->queue.size());
    }
    return TRUE;
  }

  BOOL GetState(DCB* dcb) override {
    if (Stale()) return Fail(c->staleError);
    if (!Serial()) return Fail(kErrorInvalidFunction);
    if (!dcb) return Fail(ERROR_INVALID_PARAMETER);
    *dcb = c->dcb;
    return TRUE;
  }

  BOOL SetState(const DCB& dcb) override {
    if (Stale()) return Fail(c->staleError);
    if (!Serial()) return Fail(kErrorInvalidFunction);
    const bool xon = dcb.fOutX || dcb.fInX;
    // Everything is checked before anything is stored, so a refused state leaves the current one
    // and the DTR and RTS levels unchanged. Equal XON and XOFF characters are refused only when
    // software flow control is on in at least one direction.
    if (c->refuseStates || dcb.BaudRate == 0 || dcb.ByteSize < 5 || dcb.ByteSize > 8 || dcb.Parity > 4 ||
        dcb.StopBits > 2 || (xon && dcb.XonChar == dcb.XoffChar)) {
      return Fail(ERROR_INVALID_PARAMETER);
    }
    c->dcb = dcb;
    // Every setting except disable raises the line, handshake included. The change is marked as
    // not on purpose, since it is a side effect of the configuration.
    c->SetDtr(dcb.fDtrControl != DTR_CONTROL_DISABLE, false);
    c->rts = dcb.fRtsControl != RTS_CONTROL_DISABLE;
    return TRUE;
  }

  BOOL Setup(DWORD inQueue, DWORD outQueue) override {
    if (Stale()) return Fail(c->staleError);
    if (!Serial()) return Fail(kErrorInvalidFunction);
    c->inQueue = inQueue;
    c->outQueue = outQueue;
    return TRUE;
  }

  BOOL ModemStatus(DWORD* status) override {
    if (Stale()) return Fail(c->staleError);
    if (!Serial()) return Fail(kErrorInvalidFunction);
    if (!status) return Fail(ERROR_INVALID_PARAMETER);
    bool dsr = c->dsr, cts = c->cts;
    // With a printer attached, its readiness drives DSR and CTS together, while ring and carrier
    // detect keep the values set by hand.
    if (c->linesFollowPrinter) dsr = cts = c->PrinterReady();
    *status = (cts ? MS_CTS_ON : 0) | (dsr ? MS_DSR_ON : 0) | (c->ring ? MS_RING_ON : 0) |
              (c->rlsd ? MS_RLSD_ON : 0);
    return TRUE;
  }

  BOOL Escape(DWORD function) override {
    if (Stale()) return Fail(c->staleError);
    if (!Serial()) return Fail(kErrorInvalidFunction);
    switch (function) {
      case SETDTR: c->SetDtr(true, true); return TRUE;
      case CLRDTR: c->SetDtr(false, true); return TRUE;
      case SETRTS: c->rts = true; return TRUE;
      case CLRRTS: c->rts = false; return TRUE;
      case SETXON:
      case SETXOFF:
      case SETBREAK:
      case CLRBREAK: return TRUE;
      default: return Fail(ERROR_INVALID_PARAMETER);
    }
  }
};

// ---- opening --------------------------------------------------------------------------------------
// COMn or LPTn, after an optional "\\.\" and before an optional ':'.
bool PortDeviceName(std::string name, std::string* out) {
  if (name.size() > 4 && name.compare(0, 4, "\\\\.\\") == 0) name.erase(0, 4);
  if (!name.empty() && name.back() == ':') name.pop_back();
  if (name.size() < 4) return false;
  const std::string prefix = {Lower(name[0]), Lower(name[1]), Lower(name[2])};
  if (prefix != "com" && prefix != "lpt") return false;
  for (std::size_t i = 3; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  *out = name;
  return true;
}

// The result says that the name was recognised, not that the open worked, so it is true on every
// path. A failed open is shown by INVALID_HANDLE_VALUE and the last error. A device that is pulled
// out does not use up an open fault.
bool OpenCore(const std::shared_ptr<Core>& c, DWORD flags, HANDLE* out) {
  *out = INVALID_HANDLE_VALUE;
  if (!c->present) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return true;
  }
  if (c->openFaults.Take()) {
    SetLastError(c->openFaults.error);
    return true;
  }
  if (c->open) {
    SetLastError(ERROR_ACCESS_DENIED);  // ports are never shared
    return true;
  }
  c->open = true;
  ++c->opens;
  c->queue.clear();
  // Opening raises DTR again as the stored DCB says, because closing the previous handle dropped
  // it.
  if (c->kind == kSerial) c->SetDtr(c->dcb.fDtrControl != DTR_CONTROL_DISABLE, false);
  auto stream = std::make_shared<DeviceStream>(c);
  stream->overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
  *out = AddHandle(stream);
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool Open(LPCSTR name, DWORD, DWORD, DWORD, DWORD flags, HANDLE* out) {
  Guard g(Mutex());
  const std::string n = name;
  for (auto& c : T().cores) {
    // USB paths are compared whole, before the name is taken apart, since they do not have the
    // COMn or LPTn form that PortDeviceName demands.
    if (c->kind == kUsb && EqualNoCase(c->name, n)) return OpenCore(c, flags, out);
  }
  std::string port;
  if (!PortDeviceName(n, &port)) return false;
  for (auto& c : T().cores) {
    if (c->kind != kUsb && EqualNoCase(c->name, port)) return OpenCore(c, flags, out);
  }
  return false;  // no such port: CreateFileA reports ERROR_FILE_NOT_FOUND unless another opener knows it
}

bool DefaultConfig(const std::string& name, DCB* dcb) {
  Guard g(Mutex());
  for (auto& c : T().cores) {
    if (c->kind == kSerial && c->hasDefault && EqualNoCase(c->name, name)) {
      *dcb = c->defaultDcb;
      return true;
    }
  }
  return false;
}

DeviceTable& T() {
  // Built on first use, which also registers the opener and the source of default configurations,
  // once for the whole process. The table is never deleted, so it stays usable while other static
  // objects are being destroyed; a reset only empties it.
  static auto* t = [] {
    auto* table = new DeviceTable;
    AddOpener(Open);
    SetDefaultConfigSource(DefaultConfig);
    OnReset([] {
      Guard g(Mutex());
      for (auto& c : T().cores) c->removed = true;
      T().cores.clear();
    });
    return table;
  }();
  return *t;
}

std::shared_ptr<Core> NewCore(const std::string& name, int kind) {
  Guard g(Mutex());
  auto c = std::make_shared<Core>();
  c->name = name;
  c->kind = kind;
  auto& cores = T().cores;
  // A new device replaces any of the same name, so a lookup finds at most one. The old Core lives
  // on for those who hold it, but can no longer be opened by name.
  cores.erase(std::remove_if(cores.begin(), cores.end(),
                             [&](const std::shared_ptr<Core>& o) {
                               if (!EqualNoCase(o->name, name)) return false;
                               o->removed = true;
                               return true;
                             }),
              cores.end());
  cores.push_back(c);
  return c;
}

}  // namespace

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Completes the overlapped reads whose bytes or time-outs are due, all judged at one tick. It
// takes no lock itself, although the list is otherwise changed under Mutex(), so the caller has to
// hold it.
void AdvanceOverlappedReads() {
  const DWORD now = GetTickCount();
  EndReads([&](PendingRead& p) { return p.read.Take(*p.c, now) ? ReadEnd(0) : std::nullopt; });
  AdvanceSocketEvents();
}

// Finds the earliest tick at which an overlapped read or a socket event may change. *at is
// meaningful only when the result is true; like AdvanceOverlappedReads, it leaves the locking to
// the caller.
bool NextOverlappedChange(DWORD* at) {
  bool any = false;
  for (const auto& p : PendingReads()) {
    DWORD t = 0;
    if (!p.read.NextChange(*p.c, &t)) continue;
    if (!any || NotAfter(t, *at)) *at = t;
    any = true;
  }
  if (DWORD t = 0; NextSocketEventChange(&t)) {
    if (!any || NotAfter(t, *at)) *at = t;
    any = true;
  }
  return any;
}

bool OverlappedReadOf(HANDLE h, const OVERLAPPED* ov) {
  const auto& reads = PendingReads();
  return std::any_of(reads.begin(), reads.end(), [&](const PendingRead& p) { return Concerns(p, h, ov); });
}

// What arrived before the cancel is the read's: it completes with those bytes.
bool CancelOverlappedReads(HANDLE h, const OVERLAPPED* ov) {
  const DWORD now = GetTickCount();
  return EndReads([&](PendingRead& p) {
    if (!Concerns(p, h, ov)) return ReadEnd();
    // A last Take collects the bytes due by now. If that completes the read it ends with status 0,
    // as if the cancel had come too late; otherwise it is cancelled, and Finish still reports the
    // bytes taken. The result is false when no read matched.
    return ReadEnd(p.read.Take(*p.c, now) ? 0 : STATUS_CANCELLED);
  });
}

// ---- Device ---------------------------------------------------------------------------------------
std::string Device::Name() const {
  Guard g(Mutex());
  return s_->name;
}

void Device::Send(const ByteVector& bytes, DWORD delayMs) {
  Guard g(Mutex());
  // SendAt locks again, which works because the mutex is recursive. The outer lock keeps the tick
  // worked out here current until the bytes are scheduled.
  SendAt(GetTickCount() + delayMs, bytes);
}

void Device::SendAt(DWORD tick, const ByteVector& bytes) {
  Guard g(Mutex());
  for (auto b : bytes) s_->Schedule(tick, b);
  NotifyAll();
}

std::size_t Device::InputQueued() {
  Guard g(Mutex());
  s_->Deliver(GetTickCount());
  return s_->queue.size();
}

ByteVector Device::Written() const {
  Guard g(Mutex());
  return s_->written;
}
int Device::Writes() const {
  Guard g(Mutex());
  return s_->writes;
}

void Device::FailWrites(DWORD errorWord, int count, DWORD accepted) {
  Guard g(Mutex());
  // Replaces an earlier fault of the same sort, with whatever was left of its count; a count of 0
  // therefore switches the fault off.
  s_->writeFaults = Countdown{count, errorWord, accepted};
}
void Device::ShortWrites(DWORD accepted, int count) {
  Guard g(Mutex());
  s_->shortWrites = Countdown{count, 0, accepted};
}
void Device::FailReads(DWORD errorWord, int count) {
  Guard g(Mutex());
  s_->readFaults = Countdown{count, errorWord, 0};
}
void Device::ShortReads(DWORD accepted, int count) {
  Guard g(Mutex());
  s_->shortReads = Countdown{count, 0, accepted};
}
void Device::FailOpens(DWORD error, int count) {
  Guard g(Mutex());
  s_->openFaults = Countdown{count, error, 0};
}

void Device::Unplug(DWORD staleHandleError) {
  Guard g(Mutex());
  s_->Pull(staleHandleError);
  // A read under way on the pulled instance ends at once, failed.
  EndReads([&](const PendingRead& p) { return p.c == s_ ? ReadEnd(FailedStatus(staleHandleError)) : std::nullopt; });
  if (s_->kind == kUsb) SetInterfacePresent(s_->name, false);
}
void Device::Plug() {
  Guard g(Mutex());
  // Plugging in a device that is present must not raise the instance number, or its open handle
  // would go stale.
  if (s_->present) return;
  s_->present = true;
  ++s_->instance;
  if (s_->kind == kUsb) SetInterfacePresent(s_->name, true);
}
bool Device::Plugged() const {
  Guard g(Mutex());
  return s_->present;
}

bool Device::IsOpen() const {
  Guard g(Mutex());
  return s_->open;
}
int Device::Opens() const {
  Guard g(Mutex());
  return s_->opens;
}
int Device::ReadCalls() const {
  Guard g(Mutex());
  return s_->readCalls;
}
COMMTIMEOUTS Device::Timeouts() const {
  Guard g(Mutex());
  return s_->timeouts;
}
int Device::TimeoutSets() const {
  Guard g(Mutex());
  return static_cast<int>(s_->timeoutHistory.size());
}
std::vector<TimeoutSet> Device::TimeoutHistory() const {
  Guard g(Mutex());
  return s_->timeoutHistory;
}
int Device::Purges() const {
  Guard g(Mutex());
  return s_->purges;
}
DWORD Device::LastPurgeFlags() const {
  Guard g(Mutex());
  return s_->lastPurge;
}

void Device::Attach(std::shared_ptr<PrinterModel> printer) {
  Guard g(Mutex());
  s_->printer = std::move(printer);
  if (s_->printer) {
    s_->printer->SetClock([] { return static_cast<std::uint32_t>(GetTickCount()); });
    // Gives a newly attached printer the present level of the line, which may have been raised
    // long before, without recording a change.
    s_->printer->SetDtrResting(s_->dtr);
  }
  // Attaching a printer overrides replies set by hand earlier; attaching null brings them back, as
  // the stored values were never erased. To override a printer, set the lines or status after
  // attaching it.
  s_->linesFollowPrinter = s_->onlineFollowsPrinter = s_->statusFollowsPrinter = s_->printer != nullptr;
}

std::shared_ptr<PrinterModel> Device::Printer() const {
  Guard g(Mutex());
  return s_->printer;
}

// ---- SerialDevice ---------------------------------------------------------------------------------
DCB SerialDevice::State() const {
  Guard g(Mutex());
  return s_->dcb;
}
void SerialDevice::SetState(const DCB& dcb) {
  Guard g(Mutex());
  // Stored without the checks a handle's SetState makes, and DTR does not move: the new setting
  // takes effect on the line at the next open.
  s_->dcb = dcb;
}
void SerialDevice::SetDefaultConfig(const DCB& dcb) {
  Guard g(Mutex());
  s_->defaultDcb = dcb;
  s_->hasDefault = true;
}
void SerialDevice::RemoveDefaultConfig() {
  Guard g(Mutex());
  s_->hasDefault = false;
}
void SerialDevice::RefuseStates(bool refuse) {
  Guard g(Mutex());
  s_->refuseStates = refuse;
}
void SerialDevice::SetModemLines(bool dsr, bool carrierDetect, bool cts, bool ring) {
  Guard g(Mutex());
  s_->dsr = dsr;
  s_->rlsd = carrierDetect;
  s_->cts = cts;
  s_->ring = ring;
  // Values set by hand would otherwise be hidden by the printer's readiness.
  s_->linesFollowPrinter = false;
}
DWORD SerialDevice::ModemStatus() const {
  Guard g(Mutex());
  bool dsr = s_->dsr, cts = s_->cts;
  if (s_->linesFollowPrinter) dsr = cts = s_->PrinterReady();
  return (cts ? MS_CTS_ON : 0) | (dsr ? MS_DSR_ON : 0) | (s_->ring ? MS_RING_ON : 0) | (s_->rlsd ? MS_RLSD_ON : 0);
}
bool SerialDevice::Dtr() const {
  Guard g(Mutex());
  return s_->dtr;
}
std::vector<DtrChange> SerialDevice::DtrChanges() const {
  Guard g(Mutex());
  return s_->dtrChanges;
}
void SerialDevice::ClearDtrChanges() {
  Guard g(Mutex());
  s_->dtrChanges.clear();
}
DWORD SerialDevice::InQueueSize() const {
  Guard g(Mutex());
  return s_->inQueue;
}
DWORD SerialDevice::OutQueueSize() const {
  Guard g(Mutex());
  return s_->outQueue;
}

// ---- ParallelDevice -------------------------------------------------------------------------------
void ParallelDevice::SetOnlineReply(DWORD bytes, DWORD error) {
  Guard g(Mutex());
  s_->onlineBytes = bytes;
  s_->onlineError = error;
  s_->onlineFollowsPrinter = false;
}
void ParallelDevice::SetResetError(DWORD error) {
  Guard g(Mutex());
  s_->resetError = error;
}
int ParallelDevice::OnlineQueries() const {
  Guard g(Mutex());
  return s_->onlineQueries;
}
int ParallelDevice::Resets() const {
  Guard g(Mutex());
  return s_->resets;
}

// ---- UsbDevice -----------------------------------------------------------------------------------
void UsbDevice::SetStatusWord(WORD word) {
  Guard g(Mutex());
  s_->statusWord = word;
  s_->statusFollowsPrinter = false;
}
void UsbDevice::FailStatus(DWORD error, int count) {
  Guard g(Mutex());
  s_->statusFaults = Countdown{count, error, 0};
}
void UsbDevice::SetResetError(DWORD error) {
  Guard g(Mutex());
  s_->resetError = error;
}
int UsbDevice::Resets() const {
  Guard g(Mutex());
  return s_->resets;
}

// ---- making devices ---------------------------------------------------------------------------------
DCB SerialDcb(DWORD baud, Flow flow) {
  DCB d{};
  d.DCBlength = sizeof(DCB);
  d.BaudRate = baud;
  d.fBinary = 1;
  d.fDtrControl = DTR_CONTROL_ENABLE;
  d.fRtsControl = RTS_CONTROL_ENABLE;
  d.XonLim = 2048;
  d.XoffLim = 512;
  d.ByteSize = 8;
  d.Parity = NOPARITY;
  d.StopBits = ONESTOPBIT;
  d.XonChar = 0x11;
  d.XoffChar = 0x13;
  switch (flow) {
    case Flow::None: break;
    case Flow::XonXoff: d.fOutX = d.fInX = 1; break;
    case Flow::XonXoffOutOnly: d.fOutX = 1; break;
    case Flow::XonXoffInOnly: d.fInX = 1; break;
    case Flow::Hardware:
      d.fOutxCtsFlow = 1;
      d.fOutxDsrFlow = 1;
      // Replaces the plain enable set above. The simulated lines still count as raised, since only
      // the disable settings lower them.
      d.fDtrControl = DTR_CONTROL_HANDSHAKE;
      d.fRtsControl = RTS_CONTROL_HANDSHAKE;
      break;
  }
  return d;
}

std::shared_ptr<SerialDevice> AddSerialPort(const std::string& name, const DCB& config) {
  Guard g(Mutex());
  auto c = NewCore(name, kSerial);
  c->dcb = config;
  // The given configuration serves both as the current state and as the system's default for the
  // port; later changes to one do not touch the other.
  c->defaultDcb = config;
  c->hasDefault = true;
  return DeviceAccess::Make<SerialDevice>(c);
}

std::shared_ptr<SerialDevice> AddSerialPort(const std::string& name) { return AddSerialPort(name, SerialDcb()); }

std::shared_ptr<ParallelDevice> AddParallelPort(const std::string& name) {
  Guard g(Mutex());
  return DeviceAccess::Make<ParallelDevice>(NewCore(name, kParallel));
}

std::shared_ptr<UsbDevice> AddUsbDevice(const std::string& devicePath) {
  Guard g(Mutex());
  RegisterSetupApi();
  return DeviceAccess::Make<UsbDevice>(NewCore(devicePath, kUsb));
}

// Lets a caller hold the simulation's lock over several calls so that nothing changes in between.
// The Device methods can still be called from the same thread, because the mutex is recursive.
std::unique_lock<std::recursive_mutex> DeviceLock() { return std::unique_lock<std::recursive_mutex>(Mutex()); }

}  // namespace sim
