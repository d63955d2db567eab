// The metrics endpoint's HTTP rules: request heads from anyone, the answer
// to each, and the address it listens on. Plain functions, no sockets.
#include <gtest/gtest.h>

#include <string>

#include "monitor/http.h"

namespace kavtest {
namespace {

using kav::mon::HeadState;
using kav::mon::kMaxRequestHead;

// One table drives ParseRequestHead over four outcomes: Complete, Incomplete (more bytes may still
// finish the head), Bad and TooLarge. Bad does not wait for the blank line that ends a head: the
// four binary bytes are refused at once, while "GET /met" is merely Incomplete.
TEST(HttpHead, RequestHeadsFromAnyone) {
  // As long as the whole limit by itself, so a row that adds a request line to it is over the
  // limit whether or not the head ever ends.
  const std::string big(kMaxRequestHead, 'x');
  const struct {
    const char* name;
    // A std::string, not a char pointer, because two rows hold a NUL. They pass their length
    // explicitly: "GET /" is 5 bytes, the NUL 1, " HTTP/1.1" 9 and the two line ends 4, which
    // makes 19.
    std::string bytes;
    HeadState state;
    const char* target;
    // Whether the headers announce a body. The rows never send one: Content-Length 5 or a chunked
    // encoding is enough for true, and Content-Length 0 gives false.
    bool body;
  } cases[] = {
      {"plain", "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n", HeadState::Complete, "/metrics", false},
      {"bare line ends", "GET / HTTP/1.0\n\n", HeadState::Complete, "/", false},
      {"query kept in the target", "GET /metrics?x=1 HTTP/1.1\r\n\r\n", HeadState::Complete, "/metrics?x=1", false},
      {"header value with blanks around", "HEAD / HTTP/1.1\r\nAccept:  text/plain \r\n\r\n", HeadState::Complete, "/",
       false},
      {"content length 0", "GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", HeadState::Complete, "/", false},
      {"a body", "GET / HTTP/1.1\r\ncontent-length: 5\r\n\r\n", HeadState::Complete, "/", true},
      {"chunked", "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", HeadState::Complete, "/", true},
      {"nothing yet", "", HeadState::Incomplete, "", false},
      {"half a request line", "GET /met", HeadState::Incomplete, "", false},
      {"headers not ended", "GET / HTTP/1.1\r\nHost: a\r\n", HeadState::Incomplete, "", false},
      {"binary at once", std::string("\x16\x03\x01\x00", 4), HeadState::Bad, "", false},
      {"NUL in the line", std::string("GET /\0 HTTP/1.1\r\n\r\n", 19), HeadState::Bad, "", false},
      {"bare CR", "GET / HTTP/1.1\rHost: a\r\n\r\n", HeadState::Bad, "", false},
      {"no version", "GET /\r\n\r\n", HeadState::Bad, "", false},
      {"HTTP/2", "GET / HTTP/2.0\r\n\r\n", HeadState::Bad, "", false},
      {"absolute form", "GET http://a/ HTTP/1.1\r\n\r\n", HeadState::Complete, "/", false},
      {"absolute form with port and query", "GET http://127.0.0.1:9464/metrics?x=1 HTTP/1.1\r\n\r\n",
       HeadState::Complete, "/metrics?x=1", false},
      {"absolute form, scheme in capitals", "HEAD HTTPS://till.example/status HTTP/1.1\r\n\r\n", HeadState::Complete,
       "/status", false},
      {"absolute form without a path", "GET http://a HTTP/1.1\r\n\r\n", HeadState::Complete, "/", false},
      {"absolute form, query without a path", "GET http://a?x=1 HTTP/1.1\r\n\r\n", HeadState::Complete, "/?x=1",
       false},
      {"absolute form without a host", "GET http:///metrics HTTP/1.1\r\n\r\n", HeadState::Bad, "", false},
      {"absolute form, nothing after the scheme", "GET http:// HTTP/1.1\r\n\r\n", HeadState::Bad, "", false},
      {"another scheme", "GET ftp://a/metrics HTTP/1.1\r\n\r\n", HeadState::Bad, "", false},
      {"a relative target", "GET metrics HTTP/1.1\r\n\r\n", HeadState::Bad, "", false},
      {"asterisk form", "OPTIONS * HTTP/1.1\r\n\r\n", HeadState::Bad, "", false},
      {"two blanks", "GET  / HTTP/1.1\r\n\r\n", HeadState::Bad, "", false},
      {"method too long", std::string(17, 'G') + " / HTTP/1.1\r\n\r\n", HeadState::Bad, "", false},
      {"folded header", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", HeadState::Bad, "", false},
      {"header without colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", HeadState::Bad, "", false},
      {"blank in a header name", "GET / HTTP/1.1\r\nHo st: a\r\n\r\n", HeadState::Bad, "", false},
      {"control byte in a value", "GET / HTTP/1.1\r\nA: b\x01\r\n\r\n", HeadState::Bad, "", false},
      {"length not a number", "GET / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", HeadState::Bad, "", false},
      {"8 KiB without an end", "GET / HTTP/1.1\r\nX: " + big, HeadState::TooLarge, "", false},
      {"one line of 8 KiB", "GET /" + big + " HTTP/1.1\r\n\r\n", HeadState::TooLarge, "", false},
      {"head just within", "GET / HTTP/1.1\r\nX: " + std::string(kMaxRequestHead - 23, 'x') + "\r\n\r\n",
       HeadState::Complete, "/", false},
      {"head one byte over", "GET / HTTP/1.1\r\nX: " + std::string(kMaxRequestHead - 22, 'x') + "\r\n\r\n",
       HeadState::TooLarge, "", false},
  };
  // The last two rows pin the limit to the byte. The text around the x's is 16 bytes of request
  // line, 3 of "X: " and 4 of line ends, 23 in all, so kMaxRequestHead - 23 x's fill the limit
  // exactly and one more is TooLarge.
  for (const auto& c : cases) {
    const auto h = kav::mon::ParseRequestHead(c.bytes);
    EXPECT_EQ(h.state, c.state) << c.name;
    // Target and body flag are compared for complete heads alone; in the other rows the empty
    // target and false are mere fillers.
    if (c.state != HeadState::Complete) continue;
    EXPECT_EQ(h.target, c.target) << c.name;
    EXPECT_EQ(h.hasBody, c.body) << c.name;
  }
}

// Runs parser and responder together, from request bytes to status and content type. Paths match
// exactly once the query is cut off: "/metrics?name[]=up" is served, while "/metrics/" and
// "/../metrics" get 404, since dot segments are not resolved. Methods are case-sensitive, so "get"
// gets 405.
TEST(HttpHead, EveryRequestGetsItsAnswer) {
  // Each page is a callback that makes its text on demand. The checks below look at status and
  // type, not at these bodies.
  const kav::mon::Pages pages{[] { return std::string("m 1\n"); }, [] { return std::string("{}\n"); },
                              [] { return std::string("<p>page</p>\n"); }};
  const struct {
    const char* request;
    // A body gets 413 even on a path that is served, and bytes that do not parse as a head get
    // 400.
    int status;
    const char* type;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\n\r\n", 200, kav::mon::kMetricsContentType},
      {"GET /metrics?name[]=up HTTP/1.1\r\n\r\n", 200, kav::mon::kMetricsContentType},
      {"GET http://127.0.0.1:9464/metrics HTTP/1.1\r\n\r\n", 200, kav::mon::kMetricsContentType},
      {"GET http://127.0.0.1:9464/../metrics HTTP/1.1\r\n\r\n", 404, "text/plain; charset=utf-8"},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", 200, kav::mon::kMetricsContentType},
      {"GET /status HTTP/1.1\r\n\r\n", 200, "application/json"},
      {"GET / HTTP/1.1\r\n\r\n", 200, kav::mon::kPageContentType},
      {"HEAD /?x=1 HTTP/1.0\r\n\r\n", 200, kav::mon::kPageContentType},
      {"GET /index.html HTTP/1.1\r\n\r\n", 404, "text/plain; charset=utf-8"},
      {"GET /metrics/ HTTP/1.1\r\n\r\n", 404, "text/plain; charset=utf-8"},
      {"GET /../metrics HTTP/1.1\r\n\r\n", 404, "text/plain; charset=utf-8"},
      {"POST /metrics HTTP/1.1\r\n\r\n", 405, "text/plain; charset=utf-8"},
      {"get /metrics HTTP/1.1\r\n\r\n", 405, "text/plain; charset=utf-8"},
      {"GET /metrics HTTP/1.1\r\nContent-Length: 2\r\n\r\n", 413, "text/plain; charset=utf-8"},
      {"\x01\x02", 400, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    const auto r = kav::mon::Respond(kav::mon::ParseRequestHead(c.request), pages);
    EXPECT_EQ(r.status, c.status) << c.request;
    EXPECT_EQ(r.contentType, c.type) << c.request;
  }
  // The state is set by hand, so no oversized request has to be built; Respond must answer from
  // the state without needing a target.
  kav::mon::RequestHead tooLarge;
  tooLarge.state = HeadState::TooLarge;
  EXPECT_EQ(kav::mon::Respond(tooLarge, pages).status, 431);
}

// The second argument of FormatResponse says whether the request was a HEAD. The first check
// compares the entire text, so a header added, dropped or moved in FormatResponse must be changed
// here too.
TEST(HttpHead, ResponsesCloseAndHeadHasNoBody) {
  const kav::mon::HttpResponse r{200, "text/plain", "hello"};
  EXPECT_EQ(kav::mon::FormatResponse(r, false),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nCache-Control: no-store\r\n"
            "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\nhello");
  const std::string head = kav::mon::FormatResponse(r, true);
  // A HEAD answer still gives the length the body would have, 5 for "hello".
  EXPECT_NE(head.find("Content-Length: 5\r\n"), std::string::npos);
  // Ending in the blank line shows that "hello" was not appended.
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
  // HTTP requires a 405 to name the allowed methods. The line ends in the search text make sure
  // that Allow is a whole header line of its own.
  EXPECT_NE(kav::mon::FormatResponse({405, "text/plain", ""}, false).find("\r\nAllow: GET, HEAD\r\n"),
            std::string::npos);
}

TEST(HttpAddress, ListenFailuresInWords) {
  // The address itself is left at its default, which the expected texts show to be 127.0.0.1.
  kav::mon::ListenAddress at;
  at.port = 9464;
  // Three errors have words of their own; 10055 shows the general text, which keeps the number so
  // that the cause can still be looked up.
  const struct {
    int error;
    const char* text;
  } cases[] = {
      {10048, "the address 127.0.0.1:9464 is in use by another program"},
      {10049, "the address 127.0.0.1:9464 is not one of this machine's"},
      {10013, "access to the address 127.0.0.1:9464 is denied"},
      {10055, "cannot listen on 127.0.0.1:9464 (socket error 10055)"},
  };
  for (const auto& c : cases) EXPECT_EQ(kav::mon::ListenFailureText(at, c.error), c.text) << c.error;
}

TEST(HttpAddress, BarePortMeansLoopbackOnly) {
  const struct {
    const char* text;
    const char* address;  // nullptr: refused
  } cases[] = {
      {"9464", "127.0.0.1:9464"},
      {"127.0.0.1:9464", "127.0.0.1:9464"},
      {"0.0.0.0:80", "0.0.0.0:80"},
      {"192.168.10.20:65535", "192.168.10.20:65535"},
      {"", nullptr},
      {"0", nullptr},
      {"65536", nullptr},
      {"09464", nullptr},
      {"-1", nullptr},
      {"9464 ", nullptr},
      {":9464", nullptr},
      {"localhost:9464", nullptr},
      {"256.0.0.1:9464", nullptr},
      {"1.2.3:9464", nullptr},
      {"1.2.3.4.5:9464", nullptr},
      {"01.2.3.4:9464", nullptr},
      {"[::1]:9464", nullptr},
      {"1.2.3.4:", nullptr},
  };
  for (const auto& c : cases) {
    // A fresh address and error text for each row, so a value left by an earlier row cannot make a
    // later one pass.
    kav::mon::ListenAddress a;
    std::string error;
    const bool ok = kav::mon::ParseListenAddress(c.text, a, error);
    EXPECT_EQ(ok, c.address != nullptr) << c.text;
    // An accepted text is checked by writing the address out again; a refused one must leave an
    // explanation in error.
    if (ok) EXPECT_EQ(a.Text(), c.address) << c.text;
    else EXPECT_FALSE(error.empty()) << c.text;
  }
}

}  // namespace
}  // namespace kavtest
