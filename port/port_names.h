// The port-name prefixes that choose a driver. The factory compares them at
// the start of a name (case-sensitively); the monitor's port-name check and
// the tools accept exactly these.
#pragma once

namespace kav {

// The prefixes that choose a port's driver, in the order in which they are
// tried.
inline constexpr char kUsbPrefix[] = "ZURID";
inline constexpr char kSerialPrefix[] = "COM";
inline constexpr char kParallelPrefix[] = "LPT";
// A network printer: its address comes from the registry (port/net_address.h).
inline constexpr char kNetworkPrefix[] = "NET";
inline constexpr const char* kPortPrefixes[] = {kUsbPrefix, kSerialPrefix, kParallelPrefix, kNetworkPrefix};

}  // namespace kav
