// The little HTTP that the monitor's endpoint speaks: the head of a request
// read from bytes that anyone may send, the answer for it, and the address to
// listen on. One request per connection, no bodies, nothing but GET and HEAD.
// Plain C++ (the sockets are in http_server.cpp), so that every rule here is
// tested natively and fuzzed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kav::mon {

// The request line and the headers together, blank line included.
inline constexpr std::size_t kMaxRequestHead = 8192;

enum class HeadState {
  Incomplete,  // no blank line yet, and nothing wrong so far
  Complete,
  Bad,       // not a request this server reads: 400
  TooLarge,  // no end within kMaxRequestHead bytes: 431
};

struct RequestHead {
  HeadState state = HeadState::Incomplete;
  std::string method, target;  // the target in origin form ("/path?query"), also when sent absolute
  bool hasBody = false;  // Content-Length other than 0, or Transfer-Encoding
};

// Reads the head from the bytes received so far. It gives up as soon as they
// cannot begin a request (a control byte in the request line, a bad header
// line), so that garbage is answered at once rather than after 8 KiB.
RequestHead ParseRequestHead(std::string_view bytes);

struct HttpResponse {
  int status = 200;
  std::string contentType;
  std::string body;
};

// The whole response as sent: status line, headers (Connection: close) and,
// unless `head`, the body.
std::string FormatResponse(const HttpResponse& r, bool head);

// What the endpoint serves: GET (or HEAD) of "/", "/metrics" and "/status".
struct Pages {
  std::function<std::string()> metrics;  // Prometheus text
  std::function<std::string()> status;   // JSON
  std::function<std::string()> page;     // HTML for a person, at "/"
};
inline constexpr char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr char kPageContentType[] = "text/html; charset=utf-8";
HttpResponse Respond(const RequestHead& h, const Pages& pages);

// An IPv4 address and port to listen on. A bare port means 127.0.0.1, so
// that nothing beyond this machine sees the endpoint unless it is named.
struct ListenAddress {
  std::uint8_t ip[4] = {127, 0, 0, 1};
  std::uint16_t port = 0;
  std::string Text() const;  // "127.0.0.1:9464"
};
// "9464" or "A.B.C.D:9464" (port 1..65535). False, with the reason, otherwise.
bool ParseListenAddress(std::string_view text, ListenAddress& out, std::string& error);

// Why the endpoint cannot listen on `at`, in words, from the socket error
// of the bind or the listen ("the address 127.0.0.1:9464 is in use by another
// program"); an error without words of its own keeps its number.
std::string ListenFailureText(const ListenAddress& at, int socketError);

}  // namespace kav::mon
