// The port names the monitor serves: a driver prefix (kPortPrefixes, as the
// port factory knows them, case-sensitive) followed by letters and digits
// only, at most VQL_MAX_PORT_NAME characters in all. The name becomes part of
// kernel object names and of the device path that the driver opens, so
// nothing else gets through. Header-only so that kavstat, which only loads
// the DLL, suggests a monitor command line only for a name the monitor takes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "KavLoif.h"
#include "port/port_names.h"

namespace kav::mon {

inline constexpr std::size_t kMaxPortName = VQL_MAX_PORT_NAME;

inline bool ValidPortName(std::string_view name) {
  if (name.empty() || name.size() > kMaxPortName) return false;
  const auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!std::all_of(name.begin(), name.end(), alnum)) return false;
  for (std::string_view p : kav::kPortPrefixes)
    if (name.size() > p.size() && name.substr(0, p.size()) == p) return true;
  return false;
}

// A serial or parallel port numbered 10 and up: Windows reaches those only as
// \\.\COMn (\\.\LPTn), and the drivers open the plain name, so the monitor can
// serve the block but not reach the printer.
inline bool UnreachableDosNumber(std::string_view name) {
  for (std::string_view p : {std::string_view(kav::kSerialPrefix), std::string_view(kav::kParallelPrefix)}) {
    if (name.size() <= p.size() || name.substr(0, p.size()) != p) continue;
    const std::string_view digits = name.substr(p.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    std::size_t first = digits.find_first_not_of('0');
    return first != std::string_view::npos && digits.size() - first >= 2;
  }
  return false;
}

}  // namespace kav::mon
