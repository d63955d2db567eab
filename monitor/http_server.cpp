// One poll over the listener and every connection, 100 ms at most, so that
// Stop() is seen quickly. A connection reads until its request head is whole
// (or cannot be one), is answered from the handler, and is closed once the
// answer has left; a deadline ends it in either phase. Nothing here blocks:
// a client that stops reading or writing only loses its own connection.
#include "monitor/http_server.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/win32.h"

namespace kav::mon {
namespace {

constexpr int kPollMs = 100;
constexpr std::size_t kAcceptsPerPass = 64;  // a flood of connects still leaves time for the others
constexpr int kReadChunk = 4096;
constexpr int kSendChunk = 65536;
constexpr std::uintptr_t kNoSocket = static_cast<std::uintptr_t>(INVALID_SOCKET);

bool Passed(DWORD now, DWORD deadline) { return static_cast<std::int32_t>(now - deadline) >= 0; }
bool WouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }

struct Connection {
  SOCKET s = INVALID_SOCKET;
  std::string in, out;
  std::size_t sent = 0;
  DWORD opened = 0, deadline = 0;
  bool answering = false;
  bool done = false;
};

void Close(Connection& c) {
  if (c.s != INVALID_SOCKET) closesocket(c.s);
  c.s = INVALID_SOCKET;
  c.done = true;
}

// Sends what the socket takes now; closes once all has left.
void Send(Connection& c) {
  while (c.sent < c.out.size()) {
    const int n = send(c.s, c.out.data() + c.sent, static_cast<int>(std::min<std::size_t>(c.out.size() - c.sent, kSendChunk)), 0);
    if (n > 0) {
      c.sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && WouldBlock()) return;
    Close(c);
    return;
  }
  shutdown(c.s, SD_SEND);
  Close(c);
}

// Reads what has come; answers once the head is whole or cannot be one.
void Receive(Connection& c, const HttpServer::Handler& handler, const ServerLimits& limits, DWORD now) {
  char buf[kReadChunk];
  const int n = recv(c.s, buf, sizeof buf, 0);
  if (n == 0 || (n < 0 && !WouldBlock())) {
    Close(c);
    return;
  }
  if (n < 0) return;
  const std::size_t room = kMaxRequestHead - std::min(c.in.size(), kMaxRequestHead);
  const std::string_view chunk(buf, std::min(static_cast<std::size_t>(n), room));
  c.in.append(chunk);
  // The head is read again only when it may have changed its state: a line
  // ended, the first line goes on (garbage shows there), or the limit is reached.
  const bool worth = chunk.find('\n') != std::string_view::npos || c.in.size() >= kMaxRequestHead ||
                     c.in.find('\n') == std::string::npos;
  if (!worth) return;
  const RequestHead h = ParseRequestHead(c.in);
  if (h.state == HeadState::Incomplete) return;
  c.out = FormatResponse(handler(h), h.state == HeadState::Complete && h.method == "HEAD");
  c.answering = true;
  c.deadline = now + limits.ResponseMs;
  Send(c);
}

}  // namespace

HttpServer::HttpServer(Handler handler, ServerLimits limits)
    : handler_(std::move(handler)), limits_(limits), listener_(kNoSocket) {}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Start(const ListenAddress& at, std::string& error, std::function<void()> listening) {
  WSADATA data{};
  if (!winsock_ && WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    error = "the socket library did not start";
    return false;
  }
  winsock_ = true;
  stop_ = false;
  const bool now = Listen(at, error);
  thread_ = std::thread([this, at, now, listening = std::move(listening)] {
    if (now || AwaitListener(at, listening)) Run();
  });
  return now;
}

bool HttpServer::Listen(const ListenAddress& at, std::string& error) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    error = "no socket (socket error " + std::to_string(WSAGetLastError()) + ")";
    return false;
  }
  // No other program may bind the same address beside this one and take its clients.
  BOOL exclusive = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(at.port);
  std::memcpy(&a.sin_addr, at.ip, sizeof at.ip);
  u_long nonBlocking = 1;
  if (bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(s, SOMAXCONN) != 0 ||
      ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    error = ListenFailureText(at, WSAGetLastError());
    closesocket(s);
    return false;
  }
  listener_ = static_cast<std::uintptr_t>(s);
  return true;
}

// The tries after a first one failed, on the server's thread: the monitor
// serves its printers meanwhile, and Stop() ends the wait within kPollMs.
bool HttpServer::AwaitListener(const ListenAddress& at, const std::function<void()>& listening) {
  DWORD last = GetTickCount();
  while (!stop_.load()) {
    Sleep(kPollMs);
    if (GetTickCount() - last < limits_.ListenRetryMs) continue;
    last = GetTickCount();
    std::string ignored;  // the first failure was said; the same one is not said every few seconds
    if (!Listen(at, ignored)) continue;
    if (listening) listening();
    return true;
  }
  return false;
}

void HttpServer::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ != kNoSocket) closesocket(static_cast<SOCKET>(listener_));
  listener_ = kNoSocket;
  if (winsock_) WSACleanup();
  winsock_ = false;
}

void HttpServer::Run() {
  const SOCKET listener = static_cast<SOCKET>(listener_);
  std::vector<Connection> conns;
  std::vector<WSAPOLLFD> fds;
  while (!stop_.load()) {
    fds.assign(1, WSAPOLLFD{listener, POLLRDNORM, 0});
    for (const auto& c : conns) fds.push_back(WSAPOLLFD{c.s, static_cast<SHORT>(c.answering ? POLLWRNORM : POLLRDNORM), 0});
    const int ready = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), kPollMs);
    const DWORD now = GetTickCount();
    for (std::size_t i = 0; ready > 0 && i < conns.size(); ++i) {
      const SHORT ev = fds[i + 1].revents;
      if (ev == 0) continue;
      if (conns[i].answering && (ev & (POLLWRNORM | POLLERR | POLLHUP))) Send(conns[i]);
      else if (!conns[i].answering && (ev & (POLLRDNORM | POLLERR | POLLHUP))) Receive(conns[i], handler_, limits_, now);
      if (!conns[i].done && (ev & (POLLERR | POLLNVAL))) Close(conns[i]);
    }
    for (auto& c : conns)
      if (!c.done && Passed(now, c.deadline)) Close(c);
    std::erase_if(conns, [](const Connection& c) { return c.done; });

    for (std::size_t k = 0; ready > 0 && (fds[0].revents & POLLRDNORM) && k < kAcceptsPerPass; ++k) {
      Connection c;
      c.s = accept(listener, nullptr, nullptr);
      if (c.s == INVALID_SOCKET) break;
      u_long nonBlocking = 1;
      if (ioctlsocket(c.s, FIONBIO, &nonBlocking) != 0) {
        Close(c);
        continue;
      }
      if (conns.size() >= limits_.MaxConnections) {
        // Full: the connection that has waited longest for its request makes room.
        auto oldest = std::min_element(conns.begin(), conns.end(), [now](const Connection& a, const Connection& b) {
          return static_cast<DWORD>(now - a.opened) > static_cast<DWORD>(now - b.opened);
        });
        Close(*oldest);
        conns.erase(oldest);
      }
      c.opened = now;
      c.deadline = now + limits_.RequestMs;
      conns.push_back(std::move(c));
    }
  }
  for (auto& c : conns) Close(c);
}

}  // namespace kav::mon
