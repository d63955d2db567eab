// Port names: the prefixes that choose a driver, and the one check of a name
// that the port factory, the monitor and the tools share. Header-only, so
// that the tools, which only load the DLL, judge a name as the library and
// the monitor do.
//
// Two rules, one narrower than the other:
//  - PortNameProblem: what makes a name unusable for any block. The block's
//    name is VQL_BLOCK_PREFIX + the port name, a kernel object name in which
//    a backslash would be a path, and the library takes at most
//    VQL_MAX_PORT_NAME characters.
//  - ValidPortName: the names the monitor serves, a driver prefix
//    (case-sensitive, as the factory compares it) followed by letters and
//    digits only. The name becomes part of kernel object names and of the
//    device path that the driver opens, so nothing else gets through.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "KavLoif.h"

namespace kav {

// The prefixes that choose a port's driver, in the order in which they are
// tried.
inline constexpr char kUsbPrefix[] = "ZURID";
inline constexpr char kSerialPrefix[] = "COM";
inline constexpr char kParallelPrefix[] = "LPT";
// A network printer: its address comes from the registry (port/net_address.h).
inline constexpr char kNetworkPrefix[] = "NET";
inline constexpr const char* kPortPrefixes[] = {kUsbPrefix, kSerialPrefix, kParallelPrefix, kNetworkPrefix};

// The forms of name that the prefixes allow, for help and error texts.
inline constexpr char kPortNameForms[] = "COMn, LPTn, ZURIDnnn or NETname";

inline constexpr std::size_t kMaxPortName = VQL_MAX_PORT_NAME;

// `name` starts with `prefix` and has more after it.
inline bool HasPortPrefix(std::string_view name, std::string_view prefix) {
  return name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix;
}

inline bool ValidPortName(std::string_view name) {
  if (name.empty() || name.size() > kMaxPortName) return false;
  const auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!std::all_of(name.begin(), name.end(), alnum)) return false;
  return std::any_of(std::begin(kPortPrefixes), std::end(kPortPrefixes),
                     [&](std::string_view p) { return HasPortPrefix(name, p); });
}

// A serial or parallel port numbered 10 and up: Windows reaches those only as
// \\.\COMn (\\.\LPTn), and the drivers open the plain name, so the monitor can
// serve the block but not reach the printer.
inline bool UnreachableDosNumber(std::string_view name) {
  for (std::string_view p : {std::string_view(kSerialPrefix), std::string_view(kParallelPrefix)}) {
    if (!HasPortPrefix(name, p)) continue;
    const std::string_view digits = name.substr(p.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    std::size_t first = digits.find_first_not_of('0');
    return first != std::string_view::npos && digits.size() - first >= 2;
  }
  return false;
}

// "" when `port` can name a block; otherwise why not, in one sentence.
inline std::string PortNameProblem(std::string_view port) {
  const std::string quoted = "\"" + std::string(port) + "\"";
  if (port.empty()) return "the port name is empty";
  if (port.size() > VQL_MAX_PORT_NAME)
    return "the port name " + quoted + " is longer than " + std::to_string(VQL_MAX_PORT_NAME) + " characters";
  for (char c : port) {
    if (c == '\\')
      return "the port name " + quoted + " holds a backslash: it is part of the block's kernel object name, "
             "where a backslash would make a path (name the port as COM5, LPT1 or ZURID001)";
    if (static_cast<unsigned char>(c) < 0x20) return "the port name " + quoted + " holds a control character";
  }
  return "";
}

}  // namespace kav
