// What makes a port name unusable for any block, told about the name itself:
// the block's name is VQL_BLOCK_PREFIX + the port name, a kernel object name
// in which a backslash would be a path, and the library takes at most
// VQL_MAX_PORT_NAME characters. (Which names the monitor serves is its own,
// narrower rule: monitor/port_name.h.)
#pragma once

#include <string>
#include <string_view>

#include "KavLoif.h"

namespace kav::cli {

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

}  // namespace kav::cli
