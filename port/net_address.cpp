/*
 * Splits an address text into host and port by characters and ranges alone; whether the host
 * exists is left to the resolver. ParseNetAddress trims the text, cuts it at the brackets or the
 * single colon, then puts both forms through the same final checks. Until the host is copied into
 * the result, the pieces are views into the caller's text. The first broken rule ends the parse
 * with its reason, and out is written only once everything has passed.
 */
#include "port/net_address.h"

namespace kav {
namespace {

constexpr std::size_t kMaxHost = 253;  // the longest DNS name

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsNameChar(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.'; }
bool IsV6Char(char c) { return IsHex(c) || c == ':' || c == '.'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool ParsePort(std::string_view s, std::uint16_t& port) {
  // At most five digits keep v at 99999 or below, so it cannot overflow; "00080" gives 80, while
  // "000080" is refused.
  if (s.empty() || s.size() > 5) return false;
  std::uint32_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v == 0 || v > 65535) return false;
  port = static_cast<std::uint16_t>(v);
  return true;
}

template <class Pred>
bool All(std::string_view s, Pred ok) {
  for (char c : s)
    if (!ok(c)) return false;
  return true;
}

bool Fail(std::string& why, const char* reason) {
  why = reason;
  return false;
}

}  // namespace

bool ParseNetAddress(std::string_view text, NetAddress& out, std::string& why) {
  std::string_view s = Trim(text);
  if (s.empty()) return Fail(why, "the address is empty");
  std::string_view host, port;
  bool bracketed = false;
  if (s.front() == '[') {
    const std::size_t close = s.find(']');
    if (close == std::string_view::npos) return Fail(why, "an IPv6 address without its closing bracket");
    // For "[fe80::1]:9100" close is 8: host takes the 7 characters from index 1, and rest is
    // ":9100".
    host = s.substr(1, close - 1);
    bracketed = true;
    std::string_view rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Fail(why, "text after the bracketed address");
      port = rest.substr(1);
      if (port.empty()) return Fail(why, "a ':' without a port number");
    }
  } else {
    const std::size_t colon = s.find(':');
    if (colon != std::string_view::npos && s.find(':', colon + 1) != std::string_view::npos)
      return Fail(why, "an IPv6 address must stand in brackets");
    // Without a colon the count is npos, which substr cuts down to the whole text.
    host = s.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = s.substr(colon + 1);
      if (port.empty()) return Fail(why, "a ':' without a port number");
    }
  }
  if (host.empty()) return Fail(why, "no host");
  if (host.size() > kMaxHost) return Fail(why, "the host name is too long");
  if (bracketed ? (!All(host, IsV6Char) || host.find(':') == std::string_view::npos) : !All(host, IsNameChar))
    return Fail(why, bracketed ? "not an IPv6 address in the brackets" : "the host holds a character a host name cannot");
  NetAddress a;
  a.host.assign(host);
  // An empty port means none was given, so the default set by NetAddress stays.
  if (!port.empty() && !ParsePort(port, a.port)) return Fail(why, "the port is not a number from 1 to 65535");
  out = a;
  why.clear();
  return true;
}

}  // namespace kav
