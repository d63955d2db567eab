// The product's registry key under HKEY_LOCAL_MACHINE: the trace settings,
// the monitor's ports and, beneath it, the network printers' addresses all
// live there. Spelled here once; the public header's VQL_NETWORK_KEY, the
// trace settings, the benches and the package (scripts/package.sh reads the
// constant from this file) take it from here.
#pragma once

#include "KavLoif.h"

namespace kav {

inline constexpr char kProductKey[] = "Software\\KAVRO\\ZU ORB";

// The key of the network printers' addresses, below the product's key.
inline constexpr char kNetworkSubkey[] = "Network";

namespace product_key_detail {
// `whole` is `head` + "\\" + `tail`, character for character.
constexpr bool IsBelow(const char* whole, const char* head, const char* tail) {
  while (*head)
    if (*whole++ != *head++) return false;
  if (*whole++ != '\\') return false;
  while (*tail)
    if (*whole++ != *tail++) return false;
  return *whole == '\0';
}
}  // namespace product_key_detail

// The public header spells the network key out for C callers; it must stay
// the product's key with the subkey below it.
static_assert(product_key_detail::IsBelow(VQL_NETWORK_KEY, kProductKey, kNetworkSubkey),
              "VQL_NETWORK_KEY is the product's key followed by \\Network");

}  // namespace kav
