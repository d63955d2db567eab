// Request heads are read strictly (RFC 9112 syntax, CR LF or bare LF line
// ends): a token method, a target of visible characters in origin form or in
// absolute form (which a server must accept; a proxy-minded client sends it),
// HTTP/1.0 or HTTP/1.1, header lines "name: value" without folding. Anything
// else is a 400, so that nothing ambiguous reaches the routing.
#include "monitor/http.h"

#include <charconv>

namespace kav::mon {
namespace {

// A method of 16 characters still passes and one of 17 is refused, since ParseRequestLine compares
// this with the index of the first space.
constexpr std::size_t kMaxMethod = 16;

// Used for methods and for header names, so a blank before the colon ("Host : x") makes the whole
// head Bad.
bool IsTchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  for (char t : std::string_view("!#$%&'*+-.^_`|~"))
    if (c == t) return true;
  return false;
}
// Bytes from 0x80 up fail whether char is signed or not: as negative values they miss the lower
// bound, as positive ones the upper.
bool IsVisible(char c) { return c > 0x20 && c < 0x7F; }
// The cast lets bytes 0x80 to 0xFF through in header values; with a signed char they would compare
// as negative and be refused.
bool IsFieldByte(char c) { return c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F); }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// The result is a view into the caller's bytes; a value of blanks alone becomes empty.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A line without its end; false when it held a bare CR or a NUL.
bool StripLine(std::string_view& line) {
  // One CR at most is taken off, so a line ending in CR CR LF keeps one and the loop refuses it.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  for (char c : line)
    if (c == '\r' || c == 0) return false;
  return true;
}

// The request line so far may still become a valid one.
bool PlausibleStart(std::string_view partial) {
  // CR is let through because the CR of a CR LF may have arrived before its LF; spaces separate
  // the parts of the line.
  for (char c : partial)
    if (c != ' ' && c != '\r' && !IsVisible(c)) return false;
  return true;
}

// The origin form of a target: itself, or the path and query of an absolute
// "http://authority/path?query" (the authority is ignored: this server has
// one name; an empty path is "/"). Empty when it is neither.
std::string OriginForm(std::string_view target) {
  if (!target.empty() && target[0] == '/') return std::string(target);
  std::size_t skip = 0;
  for (std::string_view scheme : {"http://", "https://"})
    if (target.size() >= scheme.size() && SameName(target.substr(0, scheme.size()), scheme)) skip = scheme.size();
  if (skip == 0) return {};
  const std::string_view rest = target.substr(skip);
  const std::size_t end = rest.find_first_of("/?#");
  if (end == 0 || rest.empty()) return {};  // no host
  if (end == std::string_view::npos) return "/";
  if (rest[end] == '#') return {};  // a fragment is never sent
  const std::string_view tail = rest.substr(end);
  return tail[0] == '?' ? "/" + std::string(tail) : std::string(tail);
}

// Cuts the line at exactly two spaces. "GET /status HTTP/1.1" has them at 3 and 11, so the target
// is the 7 characters from index 4. The head is filled in only after every check has passed.
bool ParseRequestLine(std::string_view line, RequestHead& h) {
  const std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0 || sp1 > kMaxMethod) return false;
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return false;
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  for (char c : method)
    if (!IsTchar(c)) return false;
  for (char c : target)
    if (!IsVisible(c)) return false;
  std::string origin = OriginForm(target);
  // This also catches an empty target, as two adjacent spaces give.
  if (origin.empty()) return false;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  h.method = method;
  h.target = std::move(origin);
  return true;
}

// Checks the syntax of every header but keeps only whether a body is announced. The flag is set
// and never cleared, so a later "Content-Length: 0" cannot undo an earlier 5.
bool ParseHeader(std::string_view line, RequestHead& h) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;  // also a folded line, which starts blank
  const std::string_view name = line.substr(0, colon);
  for (char c : name)
    if (!IsTchar(c)) return false;
  const std::string_view value = Trim(line.substr(colon + 1));
  for (char c : value)
    if (!IsFieldByte(c)) return false;
  if (SameName(name, "Transfer-Encoding")) h.hasBody = true;
  if (SameName(name, "Content-Length")) {
    std::uint64_t n = 0;
    // from_chars takes no plus sign or leading blank and reports a number beyond 64 bits; the
    // check of the end refuses what follows the digits, as in "12a" or "5, 5".
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size()) return false;
    if (n != 0) h.hasBody = true;
  }
  return true;
}

// Starts from a fresh head, so that a failure result carries no method or target from the lines
// already read.
RequestHead With(HeadState s) {
  RequestHead h;
  h.state = s;
  return h;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

HttpResponse Plain(int status, std::string body) { return HttpResponse{status, "text/plain; charset=utf-8", std::move(body)}; }

}  // namespace

// Keeps nothing between calls: each one reads from the first byte again, so the caller passes
// everything received so far, not just the newest chunk.
RequestHead ParseRequestHead(std::string_view bytes) {
  RequestHead h;
  std::size_t pos = 0;
  bool first = true;
  for (;;) {
    const std::size_t end = bytes.find('\n', pos);
    // A line end at index 8191 is the last that counts; one at 8192 would make the head 8193 bytes
    // long.
    if (end == std::string_view::npos || end >= kMaxRequestHead) {
      // Tested before the size, so an overlong first line with a control byte in it is Bad rather
      // than TooLarge. Later lines are judged only once they have ended.
      if (first && !PlausibleStart(bytes.substr(0, std::min(bytes.size(), kMaxRequestHead)))) return With(HeadState::Bad);
      return With(bytes.size() >= kMaxRequestHead ? HeadState::TooLarge : HeadState::Incomplete);
    }
    std::string_view line = bytes.substr(pos, end - pos);
    pos = end + 1;
    if (!StripLine(line)) return With(HeadState::Bad);
    // An empty first line has no space and so fails here; it is not taken for the blank line that
    // ends the head.
    if (first) {
      if (!ParseRequestLine(line, h)) return With(HeadState::Bad);
      first = false;
      continue;
    }
    // Whatever follows the blank line is not looked at.
    if (line.empty()) {
      h.state = HeadState::Complete;
      return h;
    }
    if (!ParseHeader(line, h)) return With(HeadState::Bad);
  }
}

// Content-Length gives the body's size even when `head` leaves the body out, so HEAD announces the
// same length as GET.
std::string FormatResponse(const HttpResponse& r, bool head) {
  std::string s = "HTTP/1.1 " + std::to_string(r.status) + " " + Reason(r.status) + "\r\n";
  if (!r.contentType.empty()) s += "Content-Type: " + r.contentType + "\r\n";
  s += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  if (r.status == 405) s += "Allow: GET, HEAD\r\n";
  s += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
  if (!head) s += r.body;
  return s;
}

// The order of the checks decides the answer: a POST with a body gets 405, a GET with one 413.
// Method names are case-sensitive, so "get" is a 405 as well.
HttpResponse Respond(const RequestHead& h, const Pages& pages) {
  switch (h.state) {
    // The state comes first because the method and target are filled in only for a complete head.
    case HeadState::Complete: break;
    case HeadState::TooLarge: return Plain(431, "request head larger than 8 KiB\n");
    default: return Plain(400, "not a request\n");
  }
  if (h.method != "GET" && h.method != "HEAD") return Plain(405, "only GET and HEAD\n");
  if (h.hasBody) return Plain(413, "no request bodies\n");
  // Without a '?' find returns npos and substr keeps the whole target; "/metrics?x=1" is routed as
  // "/metrics".
  const std::string path = h.target.substr(0, h.target.find('?'));
  // A page whose function is not set falls through to the 404, since calling an empty
  // std::function throws.
  if (path == "/" && pages.page) return HttpResponse{200, kPageContentType, pages.page()};
  if (path == "/metrics" && pages.metrics) return HttpResponse{200, kMetricsContentType, pages.metrics()};
  if (path == "/status" && pages.status) return HttpResponse{200, "application/json", pages.status()};
  return Plain(404, "not here: see /\n");
}

std::string ListenAddress::Text() const {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]) + ":" + std::to_string(port);
}

std::string ListenFailureText(const ListenAddress& at, int socketError) {
  // The socket library's codes, which this file knows without its header.
  constexpr int kAccessDenied = 10013, kAddressInUse = 10048, kAddressNotHere = 10049;
  switch (socketError) {
    case kAddressInUse: return "the address " + at.Text() + " is in use by another program";
    case kAddressNotHere: return "the address " + at.Text() + " is not one of this machine's";
    case kAccessDenied: return "access to the address " + at.Text() + " is denied";
    default: return "cannot listen on " + at.Text() + " (socket error " + std::to_string(socketError) + ")";
  }
}

// Sets `out` only on success and `error` only on failure.
bool ParseListenAddress(std::string_view text, ListenAddress& out, std::string& error) {
  auto number = [](std::string_view s, unsigned max, unsigned& v) {
    // Five digits at most keep the value far from overflow. A leading zero is refused, so "010"
    // cannot be taken for octal, while "0" alone stays valid for a part of the address.
    if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return false;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && end == s.data() + s.size() && v <= max;
  };
  ListenAddress a;
  // The last colon separates the port, so "::1:80" leaves "::1" as the host, which then fails as
  // IPv4.
  const std::size_t colon = text.rfind(':');
  const std::string_view portText = colon == std::string_view::npos ? text : text.substr(colon + 1);
  unsigned port = 0;
  if (!number(portText, 65535, port) || port == 0) {
    error = "not a port number (1 to 65535): \"" + std::string(portText) + "\"";
    return false;
  }
  a.port = static_cast<std::uint16_t>(port);
  if (colon != std::string_view::npos) {
    std::string_view host = text.substr(0, colon);
    for (int i = 0; i < 4; ++i) {
      // The first three parts end at a dot and the fourth takes all that is left: "1.2.3.4.5"
      // leaves "4.5", which is no number.
      const std::size_t dot = i < 3 ? host.find('.') : host.size();
      unsigned part = 0;
      if (dot == std::string_view::npos || !number(host.substr(0, dot), 255, part)) {
        error = "not an IPv4 address: \"" + std::string(text.substr(0, colon)) + "\"";
        return false;
      }
      a.ip[i] = static_cast<std::uint8_t>(part);
      // The last part has no dot after it to skip; removing one character more would run past the
      // end of the view.
      host.remove_prefix(i < 3 ? dot + 1 : dot);
    }
  }
  out = a;
  return true;
}

}  // namespace kav::mon
