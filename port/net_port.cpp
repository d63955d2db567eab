#include "port/net_port.h"

#include <algorithm>
#include <cstdio>

#include "port/comm_read_rule.h"
#include "port/net_address.h"

namespace kav {
namespace {

constexpr std::size_t kMaxAddressText = 300;
constexpr std::uint8_t kInitialise[] = {0x1B, 0x40};
constexpr DWORD kNoLimit = 0xFFFFFFFFu;

DWORD Elapsed(DWORD since) { return static_cast<DWORD>(GetTickCount() - since); }
DWORD Left(DWORD since, DWORD budget) {
  const DWORD used = Elapsed(since);
  return used >= budget ? 0 : budget - used;
}

// Waits up to ms for `s` to be readable (forWrite: writable). 1 ready,
// 0 out of time, -1 failed (a connect that did not come through, a reset).
// A hang-up with bytes still to read counts as readable.
int WaitFor(const WinsockApi& ws, SOCKET s, bool forWrite, DWORD ms) {
  WSAPOLLFD p{};
  p.fd = s;
  p.events = forWrite ? POLLWRNORM : POLLRDNORM;
  const INT timeout = static_cast<INT>(std::min<DWORD>(ms, 0x7FFFFFFF));
  const int r = ws->WSAPoll(&p, 1, timeout);
  if (r == SOCKET_ERROR) return -1;
  if (r == 0) return 0;
  if (p.revents & p.events) return 1;
  if (!forWrite && (p.revents & POLLHUP)) return 1;  // recv sees the close
  return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) ? -1 : 0;
}

// The registry's text for the port, or false with the reason.
bool ReadAddressText(const std::string& name, std::string& text, std::string& why) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kNetworkKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    why = "no address: the registry has no key HKLM\\" + std::string(kNetworkKey);
    return false;
  }
  char value[kMaxAddressText + 1] = {};
  DWORD size = kMaxAddressText, type = 0;
  const LSTATUS r = RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  if (r == ERROR_MORE_DATA) {
    why = "the address in the registry is too long";
    return false;
  }
  if (r != ERROR_SUCCESS) {
    why = "no address: HKLM\\" + std::string(kNetworkKey) + " has no value " + name;
    return false;
  }
  if (type != REG_SZ) {
    why = "the address in the registry is not text (REG_SZ)";
    return false;
  }
  value[std::min<DWORD>(size, kMaxAddressText)] = 0;
  text = value;  // up to the first zero
  return true;
}

std::string SocketError(const char* what, int error) {
  switch (error) {
    case WSAECONNREFUSED: return std::string(what) + ": connection refused";
    case WSAETIMEDOUT: return std::string(what) + ": no answer in time";
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH: return std::string(what) + ": the host is unreachable";
    default: break;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%s: Winsock error %d", what, error);
  return text;
}

int LastSocketError(const WinsockApi& ws, SOCKET s) {
  int error = 0;
  int length = sizeof error;
  if (ws->getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0 || error == 0)
    error = ws->WSAGetLastError();
  return error;
}

// Non-blocking socket connected to one address within `ms`, or INVALID_SOCKET
// with the reason.
SOCKET ConnectOne(const WinsockApi& ws, const addrinfo& a, DWORD ms, std::string& why) {
  const SOCKET s = ws->socket(a.ai_family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    why = SocketError("no socket", ws->WSAGetLastError());
    return INVALID_SOCKET;
  }
  u_long nonBlocking = 1;
  if (ws->ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    why = SocketError("no non-blocking socket", ws->WSAGetLastError());
    ws->closesocket(s);
    return INVALID_SOCKET;
  }
  if (ws->connect(s, a.ai_addr, static_cast<int>(a.ai_addrlen)) == 0) return s;
  const int error = ws->WSAGetLastError();
  if (error != WSAEWOULDBLOCK && error != WSAEINPROGRESS) {
    why = SocketError("no connection", error);
    ws->closesocket(s);
    return INVALID_SOCKET;
  }
  const int r = WaitFor(ws, s, true, ms);
  if (r == 1) {
    int soError = 0;
    int length = sizeof soError;
    if (ws->getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &length) == 0 && soError == 0) return s;
  }
  why = r == 0 ? SocketError("no connection", WSAETIMEDOUT) : SocketError("no connection", LastSocketError(ws, s));
  ws->closesocket(s);
  return INVALID_SOCKET;
}

// No delay for small writes, and keep-alive probes so that a printer taken
// off the network is noticed. Refusals are ignored: the connection works
// without them.
void Tune(const WinsockApi& ws, SOCKET s) {
  const int on = 1;
  ws->setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  ws->setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
  tcp_keepalive k{};
  k.onoff = 1;
  k.keepalivetime = kNetKeepAliveIdleMs;
  k.keepaliveinterval = kNetKeepAliveIntervalMs;
  DWORD returned = 0;
  ws->WSAIoctl(s, SIO_KEEPALIVE_VALS, &k, sizeof k, nullptr, 0, &returned, nullptr, nullptr);
}

}  // namespace

CNetPort::CNetPort(const char* portName) : CPort(portName, PortKind::Network) {}

CNetPort::~CNetPort() {
  if (Connected() || started_) Close();
}

bool CNetPort::StartWinsock() {
  if (started_) return true;
  if (!ws_.Load()) {
    failure_ = "Winsock (ws2_32.dll) does not load";
    return false;
  }
  WSADATA data{};
  if (ws_->WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    failure_ = "Winsock does not start";
    ws_.Unload();
    return false;
  }
  started_ = true;
  return true;
}

void CNetPort::StopWinsock() {
  if (started_) ws_->WSACleanup();
  started_ = false;
  ws_.Unload();
}

bool CNetPort::Connect() {
  std::string text;
  NetAddress address;
  if (!ReadAddressText(PortName_, text, failure_)) return false;
  if (!ParseNetAddress(text, address, failure_)) {
    std::string shown = text;  // for the log: no control characters
    for (char& c : shown)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    failure_ = "the address \"" + shown + "\" does not parse: " + failure_;
    return false;
  }
  if (!StartWinsock()) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  char service[8];
  std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(address.port));
  addrinfo* list = nullptr;
  const int r = ws_->getaddrinfo(address.host.c_str(), service, &hints, &list);
  if (r != 0 || !list) {
    failure_ = "the host " + address.host + " does not resolve";
    if (list) ws_->freeaddrinfo(list);
    return false;
  }
  const DWORD start = GetTickCount();
  SOCKET s = INVALID_SOCKET;
  failure_ = "no connection: no address to try";
  for (const addrinfo* a = list; a && s == INVALID_SOCKET; a = a->ai_next) {
    const DWORD left = Left(start, kNetConnectMs);
    if (left == 0) break;
    s = ConnectOne(ws_, *a, left, failure_);
  }
  ws_->freeaddrinfo(list);
  if (s == INVALID_SOCKET) {
    failure_ = address.host + ":" + service + ": " + failure_;
    return false;
  }
  Tune(ws_, s);
  socket_ = s;
  peerClosed_ = broken_ = false;
  failure_.clear();
  SelectArrival();
  return true;
}

void CNetPort::SelectArrival() {
  if (!OpenForAwaiting) return;
  if (!arrival_) arrival_.Reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  if (arrival_ && ws_->WSAEventSelect(socket_, arrival_.Get(), FD_READ | FD_CLOSE) != 0) arrival_.Reset();
}

bool CNetPort::ReconnectDue() const {
  return retryMs_ == 0 || static_cast<std::int32_t>(GetTickCount() - retryTick_) >= 0;
}

bool CNetPort::ConnectAgain() {
  if (!ReconnectDue()) {
    failure_ = "no connection: the next attempt is not yet due";
    return false;
  }
  if (Connect()) {
    retryMs_ = 0;
    return true;
  }
  retryMs_ = retryMs_ == 0 ? kNetRetryFirstMs : std::min<std::uint32_t>(retryMs_ * 2, kNetRetryMostMs);
  retryTick_ = GetTickCount() + retryMs_;
  return false;
}

void CNetPort::Disconnect() {
  if (Connected()) ws_->closesocket(socket_);
  socket_ = INVALID_SOCKET;
}

OpenResult CNetPort::Open() {
  buffer_.clear();
  retryMs_ = 0;
  if (!Connect()) {
    StopWinsock();
    return OpenResult::Failed;
  }
  SetTimeouts(1, 0, AdaptiveReadConstant.load(std::memory_order_relaxed), 1, 2000);
  ApplyTimeouts();
  return OpenResult::Opened;
}

int CNetPort::Close() {
  const bool was = Connected();
  Disconnect();
  arrival_.Reset();
  buffer_.clear();
  StopWinsock();
  return was ? 1 : 0;
}

int CNetPort::IsOnline() { return started_ && Refresh() ? 1 : 0; }

// Keeps what the printer sent before the connection was lost.
// A reconnect that is not yet due leaves the lost connection as it is.
void CNetPort::Reconnect() {
  if (!started_ || Alive() || !ReconnectDue()) return;
  Disconnect();
  ConnectAgain();
}

ResetResult CNetPort::Reset() {
  if (!started_) return ResetResult::Failed;
  Disconnect();
  buffer_.clear();
  if (!Connect()) return ResetResult::Failed;
  std::uint32_t written = 0;
  const bool sent = Write(kInitialise, sizeof kInitialise, &written, nullptr) && written == sizeof kInitialise;
  return sent ? ResetResult::Done : ResetResult::Failed;
}

// Once the connection is lost nothing more comes from the socket: what the
// driver took from it is all there is.
std::int32_t CNetPort::InputQueued() {
  if (!Connected()) return -1;
  if (!Alive()) return WithHeld(buffer_.size());
  u_long inSocket = 0;
  if (ws_->ioctlsocket(socket_, FIONREAD, &inSocket) != 0) return -1;
  return WithHeld(std::uint64_t{inSocket} + buffer_.size());
}

// The wait starts from a reset event after a look at the socket, so a byte
// that came before it is never waited for.
CPort::LineWait CNetPort::AwaitInput(const HANDLE* wakes, DWORD count, DWORD ms) {
  constexpr DWORD kMostWakes = 4;
  if (!arrival_ || count > kMostWakes) return PollInput(wakes, count, ms);
  if (Holding() || !buffer_.empty() || !Alive()) return LineWait::Input;
  WSANETWORKEVENTS seen{};
  ws_->WSAEnumNetworkEvents(socket_, arrival_.Get(), &seen);
  if (!Refresh() || !buffer_.empty()) return LineWait::Input;
  HANDLE all[1 + kMostWakes] = {arrival_.Get()};
  for (DWORD i = 0; i < count; ++i) all[1 + i] = wakes[i];
  const DWORD r = WaitForMultipleObjects(1 + count, all, FALSE, ms);
  if (r == WAIT_TIMEOUT) return LineWait::Quiet;
  if (r > WAIT_OBJECT_0 && r <= WAIT_OBJECT_0 + count) return LineWait::Woken;
  if (r == WAIT_OBJECT_0 && Refresh() && buffer_.empty()) return LineWait::Quiet;  // nothing after all
  return LineWait::Input;  // a byte, a close, or a failed wait: the next read tells
}

int CNetPort::ApplyTimeouts() {
  applied_ = COMMTIMEOUTS{ReadIntervalTimeout, ReadTotalTimeoutMultiplier, ReadTotalTimeoutConstant,
                          WriteTotalTimeoutMultiplier, WriteTotalTimeoutConstant};
  return 1;
}

bool CNetPort::Refresh() {
  while (Pull(0)) {
  }  // up to a close that follows the bytes, or a full buffer
  return Alive();
}

bool CNetPort::Pull(DWORD ms) {
  if (!Alive() || buffer_.size() >= kNetBufferBytes) return false;
  const int ready = WaitFor(ws_, socket_, false, ms);
  if (ready == 0) return false;
  char chunk[kNetBufferBytes];
  const int room = static_cast<int>(kNetBufferBytes - buffer_.size());
  const int n = ready < 0 ? SOCKET_ERROR : ws_->recv(socket_, chunk, room, 0);
  if (n > 0) {
    buffer_.insert(buffer_.end(), chunk, chunk + std::min(n, room));
    return true;
  }
  if (n == 0) {
    peerClosed_ = true;
  } else if (ws_->WSAGetLastError() != WSAEWOULDBLOCK) {
    broken_ = true;  // reset by the printer, or keep-alive found it gone
  }
  return false;
}

DWORD CNetPort::Take(std::uint8_t* out, DWORD count) {
  const DWORD n = static_cast<DWORD>(std::min<std::size_t>(count, buffer_.size()));
  std::copy_n(buffer_.begin(), n, out);
  buffer_.erase(buffer_.begin(), buffer_.begin() + n);
  return n;
}

// A read keeps the rule of a serial line (port/comm_read_rule.h): the total
// time-out bounds the whole read, the interval ends it at a gap after a
// byte, and the two immediate forms return with what has arrived.
BOOL CNetPort::ReadSome(void* buffer, DWORD count, DWORD* got) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  const ReadRule rule = CommReadRule(applied_, count);
  const DWORD total = static_cast<DWORD>(std::min<std::uint64_t>(rule.total, kNoLimit - 1));
  const DWORD start = GetTickCount();
  DWORD lastByte = start;
  DWORD n = Take(out, count);
  if (n > 0) lastByte = GetTickCount();
  while (n < count) {
    if (rule.immediate || (rule.firstByteOnly && n > 0)) {
      Pull(0);
      n += Take(out + n, count - n);
      break;
    }
    DWORD wait = kNoLimit;
    if (rule.firstByteOnly) wait = Left(start, rule.first);
    if (rule.hasTotal) wait = Left(start, total);
    if (n > 0 && rule.interval != 0) wait = std::min(wait, Left(lastByte, rule.interval));
    if (wait == 0) break;
    if (!Alive()) {
      // Nothing more can come: the read still takes its time, as on a line
      // that fell silent, so that callers that poll do not spin.
      if (wait != kNoLimit) Sleep(wait);
      *got = n;
      SetLastError(ERROR_DEVICE_NOT_CONNECTED);
      return FALSE;
    }
    Pull(wait == kNoLimit ? 1000 : wait);
    const DWORD more = Take(out + n, count - n);
    if (more > 0) lastByte = GetTickCount();
    n += more;
  }
  *got = n;
  return TRUE;
}

// Sends everything within the write time-out (multiplier x count + constant;
// 2000 ms when both are 0, since a printer that stopped reading would hold
// the write for ever). Out of time the write succeeds with what went, as a
// write time-out on a serial line does; a broken connection fails it.
BOOL CNetPort::WriteSome(const void* data, DWORD count, DWORD* put) {
  const auto* p = static_cast<const char*>(data);
  *put = 0;
  if (started_ && !Refresh()) Reconnect();  // lost: bytes go out on a new connection, if the printer takes one
  if (!Alive()) {
    SetLastError(ERROR_DEVICE_NOT_CONNECTED);
    return FALSE;
  }
  const COMMTIMEOUTS& t = applied_;
  std::uint64_t budget = static_cast<std::uint64_t>(t.WriteTotalTimeoutMultiplier) * count + t.WriteTotalTimeoutConstant;
  if (budget == 0) budget = 2000;
  const DWORD limit = static_cast<DWORD>(std::min<std::uint64_t>(budget, kNoLimit - 1));
  const DWORD start = GetTickCount();
  DWORD sent = 0;
  while (sent < count) {
    const int chunk = static_cast<int>(std::min<DWORD>(count - sent, 1u << 16));
    const int n = ws_->send(socket_, p + sent, chunk, 0);
    if (n > 0) {
      sent += static_cast<DWORD>(std::min(n, chunk));
      continue;
    }
    if (n == 0 || ws_->WSAGetLastError() != WSAEWOULDBLOCK) {
      broken_ = true;
      *put = sent;
      SetLastError(ERROR_DEVICE_NOT_CONNECTED);
      return FALSE;
    }
    const DWORD left = Left(start, limit);
    const int ready = left == 0 ? 0 : WaitFor(ws_, socket_, true, left);
    if (ready == 0) break;
    if (ready < 0) {
      broken_ = true;
      *put = sent;
      SetLastError(ERROR_DEVICE_NOT_CONNECTED);
      return FALSE;
    }
  }
  *put = sent;
  return TRUE;
}

bool CNetPort::TakeErrorWord(DWORD* word) {
  *word = 0;
  return true;
}

}  // namespace kav
