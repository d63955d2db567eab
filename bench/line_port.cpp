/*
 * Emulates a serial port at a chosen baud rate with a printer model at its far end. Bytes the
 * model sends are queued with the moment each is fully received; a read works out from those times
 * and its time-outs when it may end, then sleeps until then. The bench's LinePort and the
 * simulation's handle share one core guarded by a mutex. Add puts that core in a name table, and
 * opening by name looks it up there. Reads and writes keep an account of the time the line itself
 * needed, leaving out scheduling delay.
 */
#include "bench/line_port.h"

#include "bench/bench_support.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "port/comm_read_rule.h"
#include "sim/sim_streams.h"
#include "sim/sim.h"

namespace kavbench {

double NowUs() {
  using namespace std::chrono;
  return duration<double, std::micro>(steady_clock::now().time_since_epoch()).count();
}

namespace {

constexpr double kNever = std::numeric_limits<double>::infinity();

// The inverse of NowUs. An infinite time has no time point, so Read waits without a deadline for
// kNever instead of coming here.
std::chrono::steady_clock::time_point AtUs(double us) {
  using namespace std::chrono;
  return steady_clock::time_point(duration_cast<steady_clock::duration>(duration<double, std::micro>(us)));
}

std::string Upper(std::string s) {
  for (char& ch : s) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return s;
}

// How long a read may wait (port/comm_read_rule.h), in microseconds.
struct Rule {
  bool immediate = false;  // what has arrived, at once
  bool firstOnly = false;  // wait up to firstUs for one byte, then what has arrived
  double firstUs = 0;
  double totalUs = kNever;
  double intervalUs = kNever;
};

// Turns milliseconds into microseconds: a total of 50 becomes 50000. A missing total or a zero
// interval stays at kNever, so that limit never ends a read.
Rule RuleFor(const COMMTIMEOUTS& t, DWORD count) {
  const kav::ReadRule w = kav::CommReadRule(t, count);
  Rule r;
  r.immediate = w.immediate;
  r.firstOnly = w.firstByteOnly;
  r.firstUs = 1000.0 * w.first;
  if (w.hasTotal) r.totalUs = 1000.0 * static_cast<double>(w.total);
  if (w.interval != 0) r.intervalUs = 1000.0 * w.interval;
  return r;
}

}  // namespace

struct LinePort::Core {
  struct Byte {
    double at;  // when its last bit has arrived
    std::uint8_t value;
  };

  mutable std::mutex m;
  std::condition_variable cv;
  std::string name;
  bool open = false;
  double byteUs = 0;
  double replyDelayUs = 0;
  double lineFree = 0;  // the host-bound direction is busy until then
  // Ordered by arrival time, since Pump never starts a byte before lineFree. Arrived and PlanRead
  // rely on this when they stop at the first late byte.
  std::deque<Byte> line;
  sim::PrinterModel printer;
  COMMTIMEOUTS timeouts{};
  DCB dcb{};
  LineAccount account;

  // Puts what the printer has sent on the line, one byte time apart.
  void Pump(double now) {
    for (const auto& e : printer.TakeAll()) {
      // Only the first byte on an idle line feels the reply delay; the next ones queue behind
      // lineFree. With a delay of 500 and a byte time of 1000, two bytes sent at 0 arrive at 1500
      // and 2500.
      const double start = std::max(now + replyDelayUs, lineFree);
      lineFree = start + byteUs;
      line.push_back({lineFree, e.byte});
    }
    cv.notify_all();
  }

  std::size_t Arrived(double now) const {
    std::size_t n = 0;
    while (n < line.size() && line[n].at <= now) ++n;
    return n;
  }

  // The earliest moment a read that began at `start` can end with what is on
  // the line, and how many bytes it then takes. `end` is kNever when only
  // bytes not yet sent could end it.
  struct Plan {
    std::size_t taken = 0;
    double end = kNever;
  };
  // Only computes and removes nothing, so Read can call it again whenever the line changes.
  Plan PlanRead(const Rule& r, DWORD count, double start) const {
    Plan p;
    double last = start;
    for (std::size_t i = 0; i < line.size() && p.taken < count; ++i) {
      // A byte that came before the read counts as arriving at its start, so the interval time-out
      // is never measured from before the read.
      const double a = std::max(line[i].at, start);
      if (r.immediate && line[i].at > start) break;
      // After the first byte, only bytes that arrived no later than it are taken along.
      if (r.firstOnly && (a > start + r.firstUs || (p.taken > 0 && a > last))) break;
      if (a > start + r.totalUs) break;
      if (p.taken > 0 && a > last + r.intervalUs) break;
      ++p.taken;
      last = a;
    }
    if (p.taken == count || r.immediate || (r.firstOnly && p.taken > 0)) {
      p.end = p.taken > 0 ? last : start;
      return p;
    }
    // Not enough is on the line, so the earliest deadline decides. With start 0, a total of 50000,
    // an interval of 5000 and one byte at 2000, the read ends at 7000.
    double end = start + r.totalUs;
    if (r.firstOnly) end = std::min(end, start + r.firstUs);
    if (p.taken > 0) end = std::min(end, last + r.intervalUs);
    p.end = end;
    return p;
  }

  BOOL Read(void* buffer, DWORD count, DWORD* got) {
    NotTheLibrary bench;
    std::unique_lock<std::mutex> lock(m);
    *got = 0;
    if (!open) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    const double start = NowUs();
    // Taken once: a SetTimeouts during the wait affects only later reads.
    const Rule rule = RuleFor(timeouts, count);
    Plan plan = PlanRead(rule, count, start);
    for (;;) {
      const double now = NowUs();
      if (!open || now >= plan.end) break;
      if (plan.end == kNever)
        cv.wait(lock);
      else
        cv.wait_until(lock, AtUs(plan.end));
      // Planned from the original start, so neither a spurious wake-up nor new bytes restart the
      // total time-out. The lock is held from here until the bytes are popped, so the plan still
      // matches the queue.
      plan = PlanRead(rule, count, start);  // the printer may have sent more meanwhile
    }
    auto* out = static_cast<std::uint8_t*>(buffer);
    // A close during the wait ends the read successfully with no bytes.
    const std::size_t n = open ? plan.taken : 0;
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = line.front().value;
      line.pop_front();
    }
    *got = static_cast<DWORD>(n);
    ++account.reads;
    account.bytesIn += n;
    // Charges the planned end, not the actual wake-up time; a late wake-up is thus left out of the
    // floor.
    if (plan.end != kNever) account.readWaitUs += std::max(0.0, plan.end - start);
    if (n < count) ++account.timedOutReads;
    return TRUE;
  }

  BOOL Write(const void* data, DWORD count, DWORD* put) {
    NotTheLibrary bench;
    // The lock is released before the sleep, so reads and status calls go on while the bytes are
    // under way.
    double lineUs = 0;
    {
      std::lock_guard<std::mutex> lock(m);
      *put = 0;
      if (!open) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
      }
      lineUs = byteUs * count;
    }
    // A synchronous write returns once its bytes are on the line.
    if (lineUs > 0) std::this_thread::sleep_until(AtUs(NowUs() + lineUs));
    std::lock_guard<std::mutex> lock(m);
    if (count > 0 && data) printer.Receive(static_cast<const std::uint8_t*>(data), count);
    Pump(NowUs());
    *put = count;
    ++account.writes;
    account.bytesOut += count;
    account.writeUs += lineUs;
    return TRUE;
  }
};

namespace {

struct PortTable {
  std::mutex m;
  std::map<std::string, std::shared_ptr<LinePort::Core>> ports;  // by upper-case name
};

// Declared ahead because OpenLinePort uses the table and Table registers OpenLinePort.
PortTable& Table();

// The handle's side: every call but Read and Write comes under the
// simulation's lock, and takes only the port's own lock beneath it. The
// port never calls into the simulation while it holds its lock.
struct LineStream : sim::Stream {
  explicit LineStream(std::shared_ptr<LinePort::Core> core) : c(std::move(core)) {}
  const char* Kind() const override { return "line port"; }
  std::shared_ptr<LinePort::Core> c;

  void OnHandleClosed() override {
    NotTheLibrary bench;
    std::lock_guard<std::mutex> lock(c->m);
    c->open = false;
    c->line.clear();
    c->printer.SetDtrResting(false);
    // Wakes a Read still waiting, which then sees the port closed.
    c->cv.notify_all();
  }
  BOOL Read(void* buffer, DWORD count, DWORD* got) override { return c->Read(buffer, count, got); }
  BOOL Write(const void* data, DWORD count, DWORD* put) override { return c->Write(data, count, put); }
  BOOL Purge(DWORD flags) override {
    std::lock_guard<std::mutex> lock(c->m);
    if (flags & PURGE_RXCLEAR) c->line.erase(c->line.begin(), c->line.begin() + c->Arrived(NowUs()));
    return TRUE;
  }
  BOOL SetTimeouts(const COMMTIMEOUTS& t) override {
    std::lock_guard<std::mutex> lock(c->m);
    c->timeouts = t;
    return TRUE;
  }
  BOOL GetTimeouts(COMMTIMEOUTS* t) override {
    std::lock_guard<std::mutex> lock(c->m);
    if (t) *t = c->timeouts;
    return t != nullptr;
  }
  BOOL ClearError(DWORD* errors, COMSTAT* stat) override {
    std::lock_guard<std::mutex> lock(c->m);
    if (errors) *errors = 0;
    if (stat) {
      *stat = COMSTAT{};
      stat->cbInQue = static_cast<DWORD>(c->Arrived(NowUs()));
    }
    return TRUE;
  }
  BOOL GetState(DCB* dcb) override {
    std::lock_guard<std::mutex> lock(c->m);
    if (dcb) *dcb = c->dcb;
    return dcb != nullptr;
  }
  BOOL SetState(const DCB& dcb) override {
    std::lock_guard<std::mutex> lock(c->m);
    const DWORD baud = c->dcb.BaudRate;
    c->dcb = dcb;
    c->dcb.BaudRate = baud;  // the line keeps the rate the bench gave it
    // Any setting other than disabled, handshake included, counts as DTR raised.
    c->printer.SetDtrResting(dcb.fDtrControl != DTR_CONTROL_DISABLE);
    return TRUE;
  }
  BOOL Setup(DWORD, DWORD) override { return TRUE; }
  BOOL ModemStatus(DWORD* status) override {
    std::lock_guard<std::mutex> lock(c->m);
    if (status) *status = c->printer.Ready() ? (MS_DSR_ON | MS_CTS_ON) : 0;
    return status != nullptr;
  }
  BOOL Escape(DWORD function) override {
    NotTheLibrary bench;
    std::lock_guard<std::mutex> lock(c->m);
    if (function == SETDTR || function == CLRDTR) {
      c->printer.SetDtr(function == SETDTR);
      // Whatever the model sends in answer to the DTR change goes on the line from this moment.
      c->Pump(NowUs());
    }
    return TRUE;
  }
};

// The result tells whether the name is a line port, not whether it opened: a busy port returns
// true with an invalid handle and ERROR_ACCESS_DENIED.
bool OpenLinePort(LPCSTR name, DWORD, DWORD, DWORD, DWORD, HANDLE* out) {
  NotTheLibrary bench;
  std::shared_ptr<LinePort::Core> c;
  {
    std::lock_guard<std::mutex> lock(Table().m);
    auto it = Table().ports.find(Upper(name));
    if (it == Table().ports.end()) return false;
    // The shared pointer keeps the core alive if a reset empties the table once its lock is
    // released.
    c = it->second;
  }
  {
    std::lock_guard<std::mutex> lock(c->m);
    if (c->open) {
      *out = INVALID_HANDLE_VALUE;
      SetLastError(ERROR_ACCESS_DENIED);  // ports are never shared
      return true;
    }
    c->open = true;
    // Drops what arrived while the port was closed; bytes still under way are kept for the new
    // handle.
    c->line.erase(c->line.begin(), c->line.begin() + c->Arrived(NowUs()));
  }
  *out = sim::AddHandle(std::make_shared<LineStream>(c));
  SetLastError(ERROR_SUCCESS);
  return true;
}

// The first call registers the opener and the reset hook, once. A reset forgets only the names:
// cores still held by a LinePort or a handle live on.
PortTable& Table() {
  static PortTable* t = [] {
    auto* table = new PortTable;
    sim::AddOpener(OpenLinePort);
    sim::OnReset([] {
      std::lock_guard<std::mutex> lock(Table().m);
      Table().ports.clear();
    });
    return table;
  }();
  return *t;
}

}  // namespace

std::shared_ptr<LinePort> LinePort::Add(const std::string& name, DWORD baud) {
  auto c = std::make_shared<Core>();
  c->name = name;
  c->dcb = DCB{};
  c->dcb.DCBlength = sizeof(DCB);
  c->dcb.fBinary = 1;
  c->dcb.fDtrControl = DTR_CONTROL_ENABLE;
  c->dcb.fRtsControl = RTS_CONTROL_ENABLE;
  c->dcb.ByteSize = 8;
  c->dcb.Parity = NOPARITY;
  c->dcb.StopBits = ONESTOPBIT;
  c->printer.SetClock([] { return static_cast<std::uint32_t>(NowUs() / 1000.0); });
  // The port adds its own delay in Pump, in microseconds, so the model's is set to zero.
  c->printer.SetReplyDelay(0);
  auto port = std::make_shared<LinePort>(c);
  port->SetBaud(baud);
  std::lock_guard<std::mutex> lock(Table().m);
  // The core enters the table only when fully set up. A handle open on a replaced port keeps its
  // old core.
  Table().ports[Upper(name)] = c;
  return port;
}

double LinePort::ByteUs() const {
  std::lock_guard<std::mutex> lock(c_->m);
  return c_->byteUs;
}

void LinePort::SetBaud(DWORD baud) {
  std::lock_guard<std::mutex> lock(c_->m);
  c_->dcb.BaudRate = baud ? baud : 9600;
  // At 9600 baud a byte takes about 1041.7 microseconds. Bytes already queued keep their arrival
  // times. With baud 0 the DCB still reports 9600.
  c_->byteUs = baud ? 10.0 * 1e6 / baud : 0;  // start bit, 8 data bits, stop bit
}

void LinePort::SetReplyDelayUs(double us) {
  std::lock_guard<std::mutex> lock(c_->m);
  c_->replyDelayUs = us;
}

// The mutex is not recursive, so `f` must not call this port's methods or use its handle.
void LinePort::WithPrinter(const std::function<void(sim::PrinterModel&)>& f) {
  NotTheLibrary bench;
  std::lock_guard<std::mutex> lock(c_->m);
  f(c_->printer);
  c_->Pump(NowUs());
}

// A copy: take one before and one after a call and subtract them. A read still waiting is not yet
// counted.
LineAccount LinePort::Account() const {
  std::lock_guard<std::mutex> lock(c_->m);
  return c_->account;
}

std::size_t LinePort::ArrivedBytes() const {
  std::lock_guard<std::mutex> lock(c_->m);
  return c_->Arrived(NowUs());
}

bool LinePort::IsOpen() const {
  std::lock_guard<std::mutex> lock(c_->m);
  return c_->open;
}

}  // namespace kavbench
