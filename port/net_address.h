// The address of a network printer as the registry holds it: "host[:port]",
// with an IPv6 literal in brackets ("[fe80::1]:9100"). Plain text parsing
// without any system call, so that what reaches the resolver is checked
// first: a host is letters, digits, '-' and '.' (or, in brackets, hex digits,
// ':' and '.'), a port 1 to 65535 in decimal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "KavLoif.h"

namespace kav {

inline constexpr std::uint16_t kDefaultPrinterTcpPort = VQL_NETWORK_DEFAULT_PORT;  // raw printing, by convention

struct NetAddress {
  std::string host;  // without brackets
  std::uint16_t port = kDefaultPrinterTcpPort;
};

// True with `out` filled when `text` is a valid address (blanks around it are
// ignored); false with the reason in `why` otherwise.
bool ParseNetAddress(std::string_view text, NetAddress& out, std::string& why);

}  // namespace kav
