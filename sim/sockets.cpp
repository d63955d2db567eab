// The simulated network behind the Winsock calls: each socket is a handle of
// the simulation with the state of its one connection; printers listen at
// numeric addresses and answer through their printer model on the
// simulation's clock. Waits (WSAPoll, a blocking recv) sleep until the next
// thing due (a byte, the end of a connect, a close, a keep-alive verdict),
// so the virtual clock jumps and a multi-second time-out costs nothing.
#include <algorithm>
#include <array>
#include <cstring>
#include <deque>

#include "sim/internal.h"
#include "sim/printer_model.h"
#include "sim/sim.h"
#include "sim/sim_sockets.h"

namespace sim {
namespace {

constexpr std::size_t kWindow = 1 << 16;  // bytes a printer that stopped reading still takes
constexpr int kKeepAliveProbes = 10;      // what Windows sends before it gives up

// Compares ticks by their signed difference, so the order survives the 32-bit wrap: a = 0xFFFFFFF0
// and b = 0x10 differ by -32, and a counts as earlier. It holds while the two ticks lie less than
// 2^31 ms (about 24 days) apart, so ticks must not be compared with a plain <.
bool NotAfter(DWORD a, DWORD b) { return static_cast<std::int32_t>(a - b) <= 0; }

// Equality covers all 16 address bytes, so an IPv4 endpoint keeps its address in the first four
// and zeros in the rest. Anything that builds an Endpoint must start from zeroed bytes, or
// FindPrinter misses the printer.
struct Endpoint {
  int family = 0;
  std::array<std::uint8_t, 16> addr{};
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

bool ParseV4(const std::string& s, std::uint8_t* out) {
  int part = 0, digits = 0;
  unsigned value = 0;
  // The loop runs one step past the last character so that the end of the string closes the fourth
  // part just as a dot closes the others.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      // Testing part before the store keeps the writes within four bytes: the fifth part of
      // "1.2.3.4.5" fails here. An empty part, as in "1..2", fails through digits == 0.
      if (digits == 0 || value > 255 || part > 3) return false;
      out[part++] = static_cast<std::uint8_t>(value);
      value = 0;
      digits = 0;
    } else if (s[i] >= '0' && s[i] <= '9' && digits < 3) {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      ++digits;
    } else {
      return false;
    }
  }
  return part == 4;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Groups of up to four hex digits, with one "::" for a run of zero groups.
bool ParseV6(const std::string& s, std::uint8_t* out) {
  // Groups before the "::" go to head and those after it to tail, because how many zero groups the
  // gap stands for is known only once the whole text is read.
  std::vector<std::uint16_t> head, tail;
  bool gap = false;
  std::size_t i = 0;
  if (s.compare(0, 2, "::") == 0) {
    gap = true;
    i = 2;
  }
  while (i < s.size()) {
    unsigned v = 0;
    int n = 0;
    while (i < s.size() && HexValue(s[i]) >= 0 && n < 4) v = v * 16 + static_cast<unsigned>(HexValue(s[i++])), ++n;
    if (n == 0) return false;
    (gap ? tail : head).push_back(static_cast<std::uint16_t>(v));
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    if (i + 1 < s.size() && s[i + 1] == ':') {
      if (gap) return false;
      gap = true;
      i += 2;
    } else {
      ++i;
      // A single colon at the end is an error, while "1::" passes: the branch above skips both
      // colons and the loop then ends.
      if (i == s.size()) return false;
    }
  }
  // With a gap at most seven groups may be written, so that "::" stands for at least one zero
  // group. The limit also keeps the two copies below inside the array.
  if (head.size() + tail.size() > (gap ? 7u : 8u)) return false;
  if (!gap && head.size() != 8) return false;
  std::array<std::uint16_t, 8> groups{};
  std::copy(head.begin(), head.end(), groups.begin());
  // The tail is aligned to the end and the gap stays zero: "fe80::1" gives groups[0] = 0xFE80 and
  // groups[7] = 1, which become the bytes FE 80, thirteen zeros and 01.
  std::copy(tail.begin(), tail.end(), groups.end() - static_cast<std::ptrdiff_t>(tail.size()));
  for (int g = 0; g < 8; ++g) {
    out[2 * g] = static_cast<std::uint8_t>(groups[g] >> 8);
    out[2 * g + 1] = static_cast<std::uint8_t>(groups[g]);
  }
  return true;
}

// Tries IPv4 first, then IPv6. The address is cleared beforehand so that an IPv4 one leaves its
// last twelve bytes zero, as the comparison of endpoints needs. The port is not touched; callers
// set it afterwards.
bool ParseNumeric(const std::string& s, Endpoint* e) {
  e->addr.fill(0);
  if (ParseV4(s, e->addr.data())) return e->family = AF_INET, true;
  if (ParseV6(s, e->addr.data())) return e->family = AF_INET6, true;
  return false;
}

struct Arrival {
  DWORD at;
  std::uint8_t byte;
};

// One socket and the connection it makes.
struct Conn {
  int family = 0;
  bool nonBlocking = false;
  bool noDelay = false, keepAlive = false;
  DWORD keepIdle = 0, keepInterval = 0;

  std::shared_ptr<NetPrinter::Core> peer;  // set by a connect that reached a printer
  bool refused = false;                    // the connect failed: SO_ERROR, POLLERR
  int soError = 0;
  bool never = false;                      // the connect never completes
  // Tick at which the connect completes; it has a meaning only with a peer and while never is
  // false.
  DWORD readyAt = 0;
  // Set by the first Update that finds the connect complete. Until then the printer's output stays
  // in its model and the connection is not counted.
  bool accepted = false;

  std::deque<Arrival> arrivals, queue;  // on their way, arrived
  // The printer has closed its side: output taken from the model from now on is dropped, but the
  // host sees the close only at finAt and after the bytes still on their way.
  bool finPending = false;
  DWORD finAt = 0;
  std::size_t closeAfter = SIZE_MAX;  // output bytes still sent before the close
  bool reset = false;
  // Set by closesocket. A call that is still waiting can keep the Conn alive after its handle has
  // gone, so the flag, not the object's lifetime, says that the host is done with it.
  bool hostClosed = false;
  std::size_t held = 0;  // host bytes the printer did not take

  // WSAEventSelect: the event, the network events asked for, those recorded
  // and not yet enumerated, and whether each may be recorded again (FD_READ
  // after the next recv, FD_CLOSE once).
  HANDLE selectEvent = nullptr;
  long selectMask = 0;
  long recorded = 0;
  int closeError = 0;
  bool readArmed = true, closeArmed = true;
};

}  // namespace

struct NetPrinter::Core {
  Endpoint at;
  std::shared_ptr<PrinterModel> model = std::make_shared<PrinterModel>();
  bool refuse = false, vanished = false, halfOpen = false;
  // Tick of the change to vanished, from which the keep-alive verdict is counted.
  DWORD vanishedAt = 0;
  DWORD acceptAfter = 0;
  std::vector<std::weak_ptr<Conn>> conns;  // the sockets own them
  int connections = 0;

  // The newest connection the host has not closed, which is the one that gets the printer's
  // output. It counts from the call of connect, even before it is accepted; when it is closed, the
  // next older open one takes its place.
  std::shared_ptr<Conn> Current() const {
    for (auto it = conns.rbegin(); it != conns.rend(); ++it)
      if (auto c = it->lock(); c && !c->hostClosed) return c;
    return nullptr;
  }
  // The last connection made, whether closed or not, and null once its Conn is gone. Unlike
  // Current it does not fall back to an older one, so the option queries then answer false or 0.
  std::shared_ptr<Conn> Newest() const { return conns.empty() ? nullptr : conns.back().lock(); }
};

namespace {

struct SocketObject : Object {
  const char* Kind() const override { return "socket"; }
  std::shared_ptr<Conn> c = std::make_shared<Conn>();
};

struct NetState {
  std::vector<std::shared_ptr<NetPrinter::Core>> printers;
  std::vector<std::weak_ptr<Conn>> selected;  // sockets tied to an event
  std::vector<std::pair<std::string, std::vector<std::string>>> names;
  NetLive live;
};
// The state is made on first use and not deleted, so calls during static construction or
// destruction still find it. A reset assigns a fresh NetState to the same object.
NetState& N() {
  static auto* s = new NetState;
  return *s;
}

// Winsock errors share the thread's last error, which WSAGetLastError reads back. Functions that
// return their error code directly, such as getaddrinfo, do not go through here.
int SocketFail(int error) {
  SetLastError(static_cast<DWORD>(error));
  return SOCKET_ERROR;
}

// Worked out from the clock alone, so a connect completes without anything having to run at that
// tick. It stays true after a close or reset; callers test for those separately.
bool Connected(const Conn& c, DWORD now) { return c.peer && !c.never && NotAfter(c.readyAt, now); }
// Waits for arrivals to drain so that bytes sent before the close come first. It does not look at
// queue, so a caller that reports the end of the stream must check that itself.
bool PeerClosed(const Conn& c, DWORD now) { return c.finPending && NotAfter(c.finAt, now) && c.arrivals.empty(); }
// Keep-alive gives up at vanishedAt + idle + 10 x interval: with an idle time of 1000 ms and an
// interval of 500 ms, 6000 ms after the printer vanished. With no idle time set, or a printer that
// is merely half open, the connection is not given up.
bool Dead(const Conn& c, DWORD now) {
  if (!c.peer || !c.peer->vanished || !c.keepAlive || c.keepIdle == 0) return false;
  return NotAfter(c.peer->vanishedAt + c.keepIdle + kKeepAliveProbes * c.keepInterval, now);
}
bool Deaf(const Conn& c) { return c.peer && (c.peer->vanished || c.peer->halfOpen); }

// Moves the printer's output into the current connection and what is due into its queue.
void Update(Conn& c, DWORD now) {
  // A socket that has not connected, or whose connect was refused, has no peer and nothing to
  // move.
  if (!c.peer) return;
  NetPrinter::Core& p = *c.peer;
  if (Connected(c, now) && !c.accepted) {
    c.accepted = true;
    ++p.connections;
  }
  // TakeAll empties the model, so only the current, accepted connection may call it; any other
  // would swallow output meant for that one.
  if (p.Current().get() == &c && c.accepted && !c.reset) {
    for (const auto& e : p.model->TakeAll()) {
      // The byte has already left the model, so it is lost for good: a printer that comes back
      // does not deliver what it said while it was deaf.
      if (Deaf(c) || c.finPending) continue;  // a printer that does not answer, or has closed
      c.arrivals.push_back(Arrival{e.at, e.byte});
      // After CloseAfter(3), five bytes of output play out like this: the third sets finPending
      // with its own tick as finAt, and the fourth and fifth are dropped by the test above.
      if (c.closeAfter != SIZE_MAX && --c.closeAfter == 0) {
        c.finPending = true;
        c.finAt = e.at;
      }
    }
  }
  // Stops at the first byte that is not due yet, which keeps the stream in order whatever the
  // ticks behind it say.
  while (!c.arrivals.empty() && NotAfter(c.arrivals.front().at, now)) {
    c.queue.push_back(c.arrivals.front());
    c.arrivals.pop_front();
  }
}

// The next moment at which something about the connection changes.
bool NextChange(const Conn& c, DWORD now, DWORD* at) {
  bool have = false;
  auto consider = [&](DWORD t) {
    // A moment already past becomes the next tick. A close that lies behind, for instance, stays a
    // candidate, and without this a waiting loop would get a wait of 0 ms and spin without moving
    // the clock.
    if (NotAfter(t, now)) t = now + 1;
    if (!have || NotAfter(t, *at)) *at = t;
    have = true;
  };
  if (!c.peer) return false;
  if (!c.never && !c.accepted) consider(c.readyAt);
  if (!c.arrivals.empty()) consider(c.arrivals.front().at);
  if (c.finPending) consider(c.finAt);
  if (c.peer->vanished && c.keepAlive && c.keepIdle)
    consider(c.peer->vanishedAt + c.keepIdle + kKeepAliveProbes * c.keepInterval);
  std::uint32_t due = 0;
  // Output still held by the model is not among the arrivals yet, so the model is asked for its
  // own next tick too.
  if (c.peer->model->NextDue(&due)) consider(due);
  return have;
}

// Works out the poll result of one socket and brings it up to date first, so the wait predicates
// in WSAPoll and recv can call it alone. Errors and hang-ups are reported whether or not they were
// asked for, as WSAPoll does.
SHORT Events(Conn& c, SHORT wanted, DWORD now) {
  Update(c, now);
  if (c.refused) return POLLERR | POLLHUP;
  if (!Connected(c, now)) return 0;
  SHORT r = 0;
  if (!c.queue.empty()) r |= POLLRDNORM;
  // A reset or dead connection can report its error together with POLLRDNORM, since queued bytes
  // are still readable. A plain close shows as POLLHUP only once the queue is empty. Writable
  // holds unless the printer is deaf and its window is full.
  if (c.reset || Dead(c, now)) r |= POLLERR | POLLHUP;
  else if (PeerClosed(c, now) && c.queue.empty()) r |= POLLHUP;
  else if (c.held < kWindow || !Deaf(c)) r |= POLLWRNORM;
  return static_cast<SHORT>(r & (wanted | POLLERR | POLLHUP | POLLNVAL));
}

// Records the network events that are due on a socket tied to an event and
// sets the event, as Winsock does: FD_READ when bytes are there (again only
// after a recv), FD_CLOSE once, when the printer closed or reset the
// connection or keep-alive gave it up.
void RecordNetworkEvents(Conn& c, DWORD now) {
  if (!c.selectEvent || c.hostClosed) return;
  Update(c, now);
  if (!Connected(c, now)) return;
  long fresh = 0;
  // Disarmed here and armed again by recv, so bytes that pile up unread do not set the event again
  // and again.
  if ((c.selectMask & FD_READ) && c.readArmed && !c.queue.empty()) {
    c.readArmed = false;
    fresh |= FD_READ;
  }
  // Unread bytes may still sit in the queue when the close is recorded, so the host has to read
  // until recv reports the end and not stop at FD_CLOSE.
  const bool closed = c.reset || Dead(c, now) || PeerClosed(c, now);
  if ((c.selectMask & FD_CLOSE) && c.closeArmed && closed) {
    c.closeArmed = false;
    // An orderly close carries 0. A keep-alive verdict is WSAECONNABORTED here, while recv and
    // send report the same state as WSAETIMEDOUT.
    c.closeError = c.reset ? WSAECONNRESET : Dead(c, now) ? WSAECONNABORTED : 0;
    fresh |= FD_CLOSE;
  }
  if (!fresh) return;
  // Events add up until WSAEnumNetworkEvents fetches them; the event object is set only when
  // something new was added.
  c.recorded |= fresh;
  SignalEventObject(c.selectEvent);
}

// Finds the connection behind a socket handle, or sets WSAENOTSOCK and returns null, so callers
// just return SOCKET_ERROR. The shared pointer keeps the connection valid through a wait even if
// another thread closes the socket meanwhile.
std::shared_ptr<Conn> ConnOf(SOCKET s) {
  auto o = FindHandleAs<SocketObject>(reinterpret_cast<HANDLE>(s));
  if (!o) {
    SetLastError(WSAENOTSOCK);
    return nullptr;
  }
  return o->c;
}

std::shared_ptr<NetPrinter::Core> FindPrinter(const Endpoint& e) {
  for (const auto& p : N().printers)
    if (p->at == e) return p;
  return nullptr;
}

// Makes one list entry from two allocations, the addrinfo and a sockaddr_storage large enough for
// either family. freeaddrinfo deletes exactly these two types, so a change here must be matched
// there. ai_next starts as null and getaddrinfo links it.
addrinfo* MakeInfo(const Endpoint& e, int socktype) {
  auto* ai = new addrinfo{};
  auto* sa = new sockaddr_storage{};
  ai->ai_family = e.family;
  ai->ai_socktype = socktype;
  ai->ai_protocol = IPPROTO_TCP;
  ai->ai_addr = reinterpret_cast<sockaddr*>(sa);
  if (e.family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(sa);
    in->sin_family = AF_INET;
    in->sin_port = htons(e.port);
    std::memcpy(in->sin_addr.s_b, e.addr.data(), 4);
    ai->ai_addrlen = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(sa);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(e.port);
    std::memcpy(in6->sin6_addr.s6_addr, e.addr.data(), 16);
    ai->ai_addrlen = sizeof(sockaddr_in6);
  }
  return ai;
}

}  // namespace

// ---- control ------------------------------------------------------------------------------------
std::shared_ptr<PrinterModel> NetPrinter::Printer() const { return s_->model; }

void NetPrinter::Refuse(bool on) {
  Guard g(Mutex());
  s_->refuse = on;
}
// Read at the moment of connect: a connect already under way keeps the tick it was given.
void NetPrinter::AcceptAfter(DWORD ms) {
  Guard g(Mutex());
  s_->acceptAfter = ms;
}
void NetPrinter::Vanish(bool on) {
  Guard g(Mutex());
  // Only the change to vanished takes the time, so a repeated Vanish(true) does not restart the
  // keep-alive count.
  if (on && !s_->vanished) s_->vanishedAt = GetTickCount();
  s_->vanished = on;
  NotifyAll();
}
void NetPrinter::HalfOpen(bool on) {
  Guard g(Mutex());
  s_->halfOpen = on;
  NotifyAll();
}
void NetPrinter::ResetConnection() {
  Guard g(Mutex());
  if (auto c = s_->Current()) {
    // Bytes due by now are moved to the queue first and stay readable; those still on their way
    // are dropped below. With bytes due at ticks 100 and 200 and a reset at 150, the host reads
    // the first and then gets WSAECONNRESET.
    Update(*c, GetTickCount());
    c->reset = true;
    c->arrivals.clear();
  }
  NotifyAll();
}
void NetPrinter::CloseConnection() {
  Guard g(Mutex());
  if (auto c = s_->Current()) {
    const DWORD now = GetTickCount();
    // Pulls out what the model has already produced before finPending is set, because Update
    // discards output taken after that.
    Update(*c, now);
    c->finPending = true;
    // The close takes effect with the last byte on its way, or at once when there is none.
    c->finAt = c->arrivals.empty() ? now : c->arrivals.back().at;
  }
  NotifyAll();
}
void NetPrinter::CloseAfter(std::size_t bytes) {
  Guard g(Mutex());
  if (auto c = s_->Current()) {
    if (bytes == 0) {
      c->finPending = true;
      c->finAt = GetTickCount();
    } else {
      // Counts bytes that Update takes from the model from now on; those already among the
      // arrivals are not included.
      c->closeAfter = bytes;
    }
  }
}
int NetPrinter::Connections() const {
  Guard g(Mutex());
  return s_->connections;
}
int NetPrinter::OpenConnections() const {
  Guard g(Mutex());
  // Expired entries are sockets that no longer exist; they count as closed.
  return static_cast<int>(std::count_if(s_->conns.begin(), s_->conns.end(), [](const auto& w) {
    const auto c = w.lock();
    return c && c->accepted && !c->hostClosed;
  }));
}
bool NetPrinter::NoDelay() const {
  Guard g(Mutex());
  const auto c = s_->Newest();
  return c && c->noDelay;
}
bool NetPrinter::KeepAlive() const {
  Guard g(Mutex());
  const auto c = s_->Newest();
  return c && c->keepAlive;
}
DWORD NetPrinter::KeepAliveIdleMs() const {
  Guard g(Mutex());
  const auto c = s_->Newest();
  return c ? c->keepIdle : 0;
}
DWORD NetPrinter::KeepAliveIntervalMs() const {
  Guard g(Mutex());
  const auto c = s_->Newest();
  return c ? c->keepInterval : 0;
}

void RegisterWinsock() {
  RegisterModule("ws2_32.dll",
                 {{"WSAStartup", reinterpret_cast<FARPROC>(&::WSAStartup)},
                  {"WSACleanup", reinterpret_cast<FARPROC>(&::WSACleanup)},
                  {"WSAGetLastError", reinterpret_cast<FARPROC>(&::WSAGetLastError)},
                  {"socket", reinterpret_cast<FARPROC>(&::socket)},
                  {"closesocket", reinterpret_cast<FARPROC>(&::closesocket)},
                  {"connect", reinterpret_cast<FARPROC>(&::connect)},
                  {"WSAPoll", reinterpret_cast<FARPROC>(&::WSAPoll)},
                  {"WSAEventSelect", reinterpret_cast<FARPROC>(&::WSAEventSelect)},
                  {"WSAEnumNetworkEvents", reinterpret_cast<FARPROC>(&::WSAEnumNetworkEvents)},
                  {"send", reinterpret_cast<FARPROC>(&::send)},
                  {"recv", reinterpret_cast<FARPROC>(&::recv)},
                  {"setsockopt", reinterpret_cast<FARPROC>(&::setsockopt)},
                  {"getsockopt", reinterpret_cast<FARPROC>(&::getsockopt)},
                  {"ioctlsocket", reinterpret_cast<FARPROC>(&::ioctlsocket)},
                  {"WSAIoctl", reinterpret_cast<FARPROC>(&::WSAIoctl)},
                  {"getaddrinfo", reinterpret_cast<FARPROC>(&::getaddrinfo)},
                  {"freeaddrinfo", reinterpret_cast<FARPROC>(&::freeaddrinfo)}});
}

std::shared_ptr<NetPrinter> AddNetPrinter(const std::string& address, std::uint16_t port) {
  RegisterWinsock();
  Guard g(Mutex());
  auto core = std::make_shared<NetPrinter::Core>();
  // Returns null when the address is not numeric, so a host name has to be given through
  // AddHostName instead.
  if (!ParseNumeric(address, &core->at)) return nullptr;
  core->at.port = port;
  // The model has to stamp its output with the same ticks that Update and NextChange compare
  // against.
  core->model->SetClock([] { return GetTickCount(); });
  N().printers.push_back(core);
  return std::make_shared<NetPrinter>(core);
}

void AddHostName(const std::string& name, const std::vector<std::string>& addresses) {
  RegisterWinsock();
  Guard g(Mutex());
  N().names.emplace_back(name, addresses);
}

NetLive NetCounts() {
  Guard g(Mutex());
  return N().live;
}

// Drops sockets that are gone, closed or untied, then records what is due on the others. It takes
// no lock itself although it changes the shared list, so the caller must hold the simulation's
// lock.
void AdvanceSocketEvents() {
  const DWORD now = GetTickCount();
  auto& list = N().selected;
  list.erase(std::remove_if(list.begin(), list.end(),
                            [](const std::weak_ptr<Conn>& w) {
                              auto c = w.lock();
                              return !c || !c->selectEvent || c->hostClosed;
                            }),
             list.end());
  for (const auto& w : list)
    if (auto c = w.lock()) RecordNetworkEvents(*c, now);
}

// Gives the earliest tick at which a socket tied to an event may have something to record, so that
// a wait on that event knows how far to move the clock. *at is written only when the result is
// true. As above, the caller holds the lock.
bool NextSocketEventChange(DWORD* at) {
  const DWORD now = GetTickCount();
  bool any = false;
  for (const auto& w : N().selected) {
    auto c = w.lock();
    DWORD t = 0;
    if (!c || !c->selectEvent || c->hostClosed || !NextChange(*c, now, &t)) continue;
    if (!any || NotAfter(t, *at)) *at = t;
    any = true;
  }
  return any;
}

namespace {
// The initializer hooks the network into sim::Reset when the program starts; the value itself
// carries nothing. Sockets still open at a reset keep their connection and its printer through
// their own shared pointers.
const bool kRegistered = [] {
  OnReset([] {
    Guard g(Mutex());
    N() = NetState{};
  });
  return true;
}();
}  // namespace

}  // namespace sim

using namespace sim;

// ---- Winsock ----------------------------------------------------------------------------------
int WSAStartup(WORD version, LPWSADATA data) {
  if (Fault("WSAStartup")) return static_cast<int>(GetLastError());
  // The low byte of the version is the major number: 2.2 arrives as 0x0202 and passes, 1.1 as
  // 0x0101 and is refused.
  if ((version & 0xFF) < 2 || !data) return WSAEINVAL;
  Guard g(Mutex());
  *data = WSADATA{};
  data->wVersion = data->wHighVersion = MAKEWORD(2, 2);
  ++N().live.startups;
  return 0;
}

int WSACleanup() {
  if (Fault("WSACleanup")) return SOCKET_ERROR;
  Guard g(Mutex());
  if (N().live.startups == 0) return SocketFail(WSANOTINITIALISED);
  --N().live.startups;
  return 0;
}

int WSAGetLastError() { return static_cast<int>(GetLastError()); }
void WSASetLastError(int error) { SetLastError(static_cast<DWORD>(error)); }

SOCKET socket(int family, int type, int protocol) {
  if (Fault("socket")) return INVALID_SOCKET;
  Guard g(Mutex());
  // SocketFail is called for the error it sets; the comma then makes INVALID_SOCKET the result.
  if (N().live.startups == 0) return SocketFail(WSANOTINITIALISED), INVALID_SOCKET;
  if ((family != AF_INET && family != AF_INET6) || type != SOCK_STREAM || (protocol != 0 && protocol != IPPROTO_TCP))
    return SocketFail(WSAEAFNOSUPPORT), INVALID_SOCKET;
  auto o = std::make_shared<SocketObject>();
  o->c->family = family;
  return reinterpret_cast<SOCKET>(AddHandle(o));
}

int closesocket(SOCKET s) {
  if (Fault("closesocket")) return SOCKET_ERROR;
  Guard g(Mutex());
  auto c = ConnOf(s);
  if (!c) return SOCKET_ERROR;
  // Marked before the handle goes, because the Conn may outlive it in another thread's wait. From
  // here Current passes over it, and NotifyAll lets waiting threads look again.
  c->hostClosed = true;
  RemoveHandle(reinterpret_cast<HANDLE>(s));
  NotifyAll();
  return 0;
}

int connect(SOCKET s, const sockaddr* address, int length) {
  if (Fault("connect")) return SOCKET_ERROR;
  std::unique_lock<std::recursive_mutex> lock(Mutex());
  auto c = ConnOf(s);
  if (!c) return SOCKET_ERROR;
  // A socket gets one attempt: after a refused connect too, the host needs a new socket to try
  // again.
  if (c->peer || c->refused) return SocketFail(WSAEISCONN);
  Endpoint e;
  if (!address || address->sa_family != c->family) return SocketFail(WSAEAFNOSUPPORT);
  if (c->family == AF_INET && length >= static_cast<int>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    e.family = AF_INET;
    std::memcpy(e.addr.data(), in->sin_addr.s_b, 4);
    e.port = ntohs(in->sin_port);
  } else if (c->family == AF_INET6 && length >= static_cast<int>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    e.family = AF_INET6;
    std::memcpy(e.addr.data(), in6->sin6_addr.s6_addr, 16);
    e.port = ntohs(in6->sin6_port);
  } else {
    return SocketFail(WSAEFAULT);
  }
  auto p = FindPrinter(e);
  const DWORD now = GetTickCount();
  if (!p || p->refuse) {
    // A blocking connect learns of the refusal at once. A non-blocking one gets WSAEWOULDBLOCK and
    // finds it later as POLLERR from WSAPoll and as the soError that getsockopt returns.
    c->refused = true;
    c->soError = WSAECONNREFUSED;
    return SocketFail(c->nonBlocking ? WSAEWOULDBLOCK : WSAECONNREFUSED);
  }
  c->peer = p;
  // Decided once, at this moment: a connect made while the printer is off the network does not
  // complete even if the printer returns.
  c->never = p->vanished || p->acceptAfter == kNeverMs;
  c->readyAt = now + (c->never ? 0 : p->acceptAfter);
  // From here this is the printer's current connection, so an older one falls silent even before
  // this one is accepted.
  p->conns.push_back(c);
  Update(*c, now);
  // With no accept delay readyAt equals now and Update has just accepted the connection, so a
  // non-blocking connect succeeds straight away as well.
  if (c->accepted) return 0;
  if (c->nonBlocking) return SocketFail(WSAEWOULDBLOCK);
  if (c->never) {
    c->refused = true;  // a blocking connect gives up as the system would
    return SocketFail(WSAETIMEDOUT);
  }
  // The clock moves on by up to the accept delay; the Update after it marks the connection
  // accepted and counts it.
  WaitUntil(lock, p->acceptAfter, [&] { return Connected(*c, GetTickCount()); });
  Update(*c, GetTickCount());
  return 0;
}

int WSAPoll(LPWSAPOLLFD sockets, ULONG count, INT timeoutMs) {
  if (Fault("WSAPoll")) return SOCKET_ERROR;
  if (!sockets && count) return SocketFail(WSAEFAULT);
  std::unique_lock<std::recursive_mutex> lock(Mutex());
  // The connections are looked up once and held for the whole call, so a socket closed by another
  // thread during the wait leaves no dangling pointer.
  std::vector<std::shared_ptr<Conn>> conns;
  for (ULONG i = 0; i < count; ++i) {
    auto o = FindHandleAs<SocketObject>(reinterpret_cast<HANDLE>(sockets[i].fd));
    conns.push_back(o ? o->c : nullptr);
  }
  const DWORD start = GetTickCount();
  for (;;) {
    const DWORD now = GetTickCount();
    int ready = 0;
    for (ULONG i = 0; i < count; ++i) {
      // A handle that is not a socket yields POLLNVAL, which counts as ready, so the call returns
      // at once instead of waiting on the others.
      sockets[i].revents = conns[i] ? Events(*conns[i], sockets[i].events, now) : static_cast<SHORT>(POLLNVAL);
      if (sockets[i].revents) ++ready;
    }
    if (ready) return ready;
    // The unsigned difference stays right when the tick count wraps during the wait.
    const DWORD used = now - start;
    if (timeoutMs >= 0 && used >= static_cast<DWORD>(timeoutMs)) return 0;
    DWORD wake = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs) - used;
    for (const auto& c : conns) {
      DWORD at = 0;
      // Sleeps no longer than to the next change on any of the sockets. With a time-out of 5000
      // ms, 1200 ms used and a byte due in 300 ms, the wait is 300 ms and not 3800. The loop then
      // evaluates everything anew.
      if (c && NextChange(*c, now, &at) && (wake == INFINITE || at - now < wake)) wake = at - now;
    }
    auto changed = [&] {
      const DWORD t = GetTickCount();
      for (ULONG i = 0; i < count; ++i)
        if (conns[i] && Events(*conns[i], sockets[i].events, t)) return true;
      return false;
    };
    WaitUntil(lock, wake, changed);
  }
}

// Ties the socket to `event` for `networkEvents` (0: unties it) and makes it
// non-blocking; what is already due is recorded at once.
int WSAEventSelect(SOCKET s, WSAEVENT event, long networkEvents) {
  if (Fault("WSAEventSelect")) return SOCKET_ERROR;
  Guard g(Mutex());
  auto c = ConnOf(s);
  if (!c) return SOCKET_ERROR;
  // The event has to be a live handle only when events are asked for; untying a socket ignores it.
  if (networkEvents != 0 && !FindHandle(event)) return SocketFail(WSAEINVAL);
  c->selectEvent = networkEvents != 0 ? event : nullptr;
  c->selectMask = networkEvents;
  c->recorded = 0;
  // A new selection starts afresh: what was recorded and not fetched is dropped, and bytes or a
  // close already reported under the old one are recorded again.
  c->readArmed = c->closeArmed = true;
  // Untying leaves the socket non-blocking; ioctlsocket can set it back.
  if (!c->selectEvent) return 0;
  c->nonBlocking = true;
  // Selecting the same socket again adds a second entry. That does no harm to the result, since
  // the armed flags keep an event from being recorded twice.
  N().selected.push_back(c);
  RecordNetworkEvents(*c, GetTickCount());
  return 0;
}

// The network events recorded since the last call, which it clears; with an
// event it resets that too.
int WSAEnumNetworkEvents(SOCKET s, WSAEVENT event, LPWSANETWORKEVENTS events) {
  if (Fault("WSAEnumNetworkEvents")) return SOCKET_ERROR;
  Guard g(Mutex());
  auto c = ConnOf(s);
  if (!c) return SOCKET_ERROR;
  if (!events) return SocketFail(WSAEFAULT);
  // Picks up what has fallen due since the last wait. This may set the event, which is why the
  // event is cleared only at the end.
  RecordNetworkEvents(*c, GetTickCount());
  *events = WSANETWORKEVENTS{};
  events->lNetworkEvents = c->recorded;
  if (c->recorded & FD_CLOSE) events->iErrorCode[FD_CLOSE_BIT] = c->closeError;
  c->recorded = 0;
  if (event) ClearEventObject(event);
  return 0;
}

int send(SOCKET s, const char* data, int length, int) {
  if (Fault("send")) return SOCKET_ERROR;
  Guard g(Mutex());
  auto c = ConnOf(s);
  if (!c) return SOCKET_ERROR;
  const DWORD now = GetTickCount();
  Update(*c, now);
  // The checks that follow go from no connection through broken to closed, and their order decides
  // which error the host sees when several states hold.
  if (length < 0 || (!data && length)) return SocketFail(WSAEFAULT);
  if (!Connected(*c, now)) return SocketFail(WSAENOTCONN);
  if (c->reset) return SocketFail(WSAECONNRESET);
  if (Dead(*c, now)) return SocketFail(WSAETIMEDOUT);
  if (c->finPending) return length;  // taken by the system, never read
  if (Deaf(*c)) {
    // A deaf printer's connection fills up like a real TCP window: with 65000 bytes held, a send
    // of 1000 takes 536, and the next fails with WSAEWOULDBLOCK.
    const std::size_t room = kWindow - c->held;
    if (room == 0) return SocketFail(WSAEWOULDBLOCK);
    const int n = static_cast<int>(std::min<std::size_t>(room, static_cast<std::size_t>(length)));
    c->held += static_cast<std::size_t>(n);
    return n;
  }
  // On an older connection the bytes are dropped, yet the host is told they were sent.
  if (c->peer->Current() == c) c->peer->model->Receive(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length));
  NotifyAll();
  return length;
}

int recv(SOCKET s, char* buffer, int length, int flags) {
  if (Fault("recv")) return SOCKET_ERROR;
  std::unique_lock<std::recursive_mutex> lock(Mutex());
  auto c = ConnOf(s);
  if (!c) return SOCKET_ERROR;
  if (length < 0 || (!buffer && length)) return SocketFail(WSAEFAULT);
  for (;;) {
    const DWORD now = GetTickCount();
    Update(*c, now);
    if (!Connected(*c, now)) return SocketFail(WSAENOTCONN);
    // Queued bytes come before any error or end of stream, so a reset, a dead connection or a
    // close shows only once they have been read.
    if (!c->queue.empty()) {
      const int n = static_cast<int>(std::min<std::size_t>(c->queue.size(), static_cast<std::size_t>(length)));
      for (int i = 0; i < n; ++i) buffer[i] = static_cast<char>(c->queue[static_cast<std::size_t>(i)].byte);
      if (!(flags & MSG_PEEK)) c->queue.erase(c->queue.begin(), c->queue.begin() + n);
      // Armed again even when bytes remain: after a recv of 4 out of 10 queued bytes, the next
      // line records FD_READ at once for the other 6.
      c->readArmed = true;  // more bytes record FD_READ again
      RecordNetworkEvents(*c, now);
      return n;
    }
    if (c->reset) return SocketFail(WSAECONNRESET);
    if (Dead(*c, now)) return SocketFail(WSAETIMEDOUT);
    if (PeerClosed(*c, now)) return 0;
    if (c->nonBlocking) return SocketFail(WSAEWOULDBLOCK);
    DWORD at = 0;
    // With nothing due the wait has no limit and ends when another thread changes the connection,
    // for example through one of the control calls that notify.
    const DWORD wake = NextChange(*c, now, &at) ? at - now : INFINITE;
    WaitUntil(lock, wake, [&] { return Events(*c, POLLRDNORM, GetTickCount()) != 0; });
  }
}

int shutdown(SOCKET s, int) {
  if (Fault("shutdown")) return SOCKET_ERROR;
  Guard g(Mutex());
  // Checks the handle and nothing more; the connection goes on in both directions.
  return ConnOf(s) ? 0 : SOCKET_ERROR;
}

int setsockopt(SOCKET s, int level, int name, const char* value, int length) {
  if (Fault("setsockopt")) return SOCKET_ERROR;
  Guard g(Mutex());
  auto c = ConnOf(s);
  if (!c) return SOCKET_ERROR;
  if (!value || length < static_cast<int>(sizeof(int))) return SocketFail(WSAEFAULT);
  int on = 0;
  std::memcpy(&on, value, sizeof on);
  // SO_KEEPALIVE sets the flag without any times. Until WSAIoctl supplies an idle time, Dead does
  // not give the connection up. SO_LINGER is accepted without effect.
  if (level == IPPROTO_TCP && name == TCP_NODELAY) c->noDelay = on != 0;
  else if (level == SOL_SOCKET && name == SO_KEEPALIVE) c->keepAlive = on != 0;
  else if (!(level == SOL_SOCKET && name == SO_LINGER)) return SocketFail(WSAEINVAL);
  return 0;
}

int getsockopt(SOCKET s, int level, int name, char* value, int* length) {
  if (Fault("getsockopt")) return SOCKET_ERROR;
  Guard g(Mutex());
  auto c = ConnOf(s);
  if (!c) return SOCKET_ERROR;
  if (!value || !length || *length < static_cast<int>(sizeof(int))) return SocketFail(WSAEFAULT);
  if (level != SOL_SOCKET || name != SO_ERROR) return SocketFail(WSAEINVAL);
  const DWORD now = GetTickCount();
  Update(*c, now);
  // The error of a failed connect comes first and is cleared by this read. A reset or a keep-alive
  // verdict is worked out from the state each time, so it is reported again on every call.
  int error = c->soError;
  if (!error && c->reset) error = WSAECONNRESET;
  if (!error && Dead(*c, now)) error = WSAETIMEDOUT;
  c->soError = 0;
  std::memcpy(value, &error, sizeof error);
  *length = sizeof error;
  return 0;
}

int ioctlsocket(SOCKET s, long command, u_long* argument) {
  if (Fault("ioctlsocket")) return SOCKET_ERROR;
  Guard g(Mutex());
  auto c = ConnOf(s);
  if (!c) return SOCKET_ERROR;
  if (!argument) return SocketFail(WSAEFAULT);
  // The command arrives as a signed long while FIONBIO has its top bit set, so both are compared
  // as unsigned 32-bit values.
  if (static_cast<DWORD>(command) == FIONBIO) {
    c->nonBlocking = *argument != 0;
    return 0;
  }
  if (static_cast<DWORD>(command) == FIONREAD) {
    // Brings the queue up to date so that the count includes bytes due by now and leaves out those
    // still on their way.
    Update(*c, GetTickCount());
    *argument = static_cast<u_long>(c->queue.size());
    return 0;
  }
  return SocketFail(WSAEINVAL);
}

int WSAIoctl(SOCKET s, DWORD code, LPVOID in, DWORD inSize, LPVOID, DWORD, LPDWORD returned, LPWSAOVERLAPPED ov,
             LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
  if (Fault("WSAIoctl")) return SOCKET_ERROR;
  Guard g(Mutex());
  auto c = ConnOf(s);
  if (!c) return SOCKET_ERROR;
  if (ov || routine) return SocketFail(WSAEINVAL);  // only the synchronous form is simulated
  if (code != SIO_KEEPALIVE_VALS) return SocketFail(WSAEINVAL);
  if (!in || inSize < sizeof(tcp_keepalive)) return SocketFail(WSAEFAULT);
  tcp_keepalive k{};
  std::memcpy(&k, in, sizeof k);
  // One call sets the switch and both times, which the keep-alive verdict in Dead needs together.
  c->keepAlive = k.onoff != 0;
  c->keepIdle = static_cast<DWORD>(k.keepalivetime);
  c->keepInterval = static_cast<DWORD>(k.keepaliveinterval);
  if (returned) *returned = 0;
  return 0;
}

int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
  if (Fault("getaddrinfo")) return static_cast<int>(GetLastError());
  if (!result || !node || !service) return WSAEINVAL;
  *result = nullptr;
  unsigned port = 0;
  for (const char* p = service; *p; ++p) {
    // Testing port before the next digit is added keeps it from overflowing on long input. A value
    // that passes the limit with its last digit, such as 70000, is caught by the check after the
    // loop, which also refuses an empty service.
    if (*p < '0' || *p > '9' || port > 65535) return WSAEINVAL;
    port = port * 10 + static_cast<unsigned>(*p - '0');
  }
  if (port > 65535 || !*service) return WSAEINVAL;
  Guard g(Mutex());
  std::vector<std::string> texts{node};
  Endpoint probe;
  if (!ParseNumeric(node, &probe)) {
    texts.clear();
    // Names are compared exactly, case included, and the scan does not stop at a match, so the
    // last AddHostName for a name wins.
    for (const auto& [name, addresses] : N().names)
      if (name == node) texts = addresses;
    if (texts.empty()) return WSAHOST_NOT_FOUND;
  }
  const int family = hints ? hints->ai_family : AF_UNSPEC;
  addrinfo* head = nullptr;
  // Points at the link to fill next, so the entries keep the order of the addresses without a
  // special case for the first.
  addrinfo** tail = &head;
  for (const auto& t : texts) {
    Endpoint e;
    // An address that does not parse, or is of another family than the hints ask for, is left out.
    if (!ParseNumeric(t, &e) || (family != AF_UNSPEC && family != e.family)) continue;
    e.port = static_cast<std::uint16_t>(port);
    *tail = MakeInfo(e, SOCK_STREAM);
    tail = &(*tail)->ai_next;
  }
  // The name is known but no address of the wanted family is left; an unknown name has already
  // returned WSAHOST_NOT_FOUND.
  if (!head) return WSANO_DATA;
  // Counts lists, not entries. freeaddrinfo takes one off per call, so it must be given the head
  // and only once.
  ++N().live.addressLists;
  *result = head;
  return 0;
}

void freeaddrinfo(addrinfo* list) {
  if (!list) return;
  Guard g(Mutex());
  --N().live.addressLists;
  while (list) {
    addrinfo* next = list->ai_next;
    // Deleted as the sockaddr_storage that MakeInfo allocated, not as the sockaddr that the
    // pointer claims.
    delete reinterpret_cast<sockaddr_storage*>(list->ai_addr);
    delete list;
    list = next;
  }
}

// Swaps the two bytes whatever the host's own order, which is right on a little-endian machine:
// port 9100 is 0x238C and becomes 0x8C23. The swap undoes itself, so ntohs can simply call it.
u_short htons(u_short value) { return static_cast<u_short>(((value & 0xFF) << 8) | (value >> 8)); }
u_short ntohs(u_short value) { return htons(value); }
