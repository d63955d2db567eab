// The status page that the monitor's endpoint serves at "/": the ports for a
// person at the till or on the shop's network, as plain HTML without any
// script, which the browser loads again by itself every few seconds. Built
// from the same snapshots as /metrics and /status; every text that comes
// from outside the page (port names, the workers' reasons, the version) goes
// through HtmlText.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/metrics.h"

namespace kav::mon {

inline constexpr int kPageRefreshSeconds = 5;

// Text for an HTML element or a quoted attribute: & < > " ' as character
// references, and every byte that is not part of well-formed UTF-8, and
// every control character but tab and line end, as U+FFFD.
std::string HtmlText(std::string_view text);

// "2027-01-01 15:07:33 UTC" for seconds since 1970.
std::string UtcTime(double secondsSince1970);

// The page. `nowTick` is the workers' clock and `nowTime` the wall clock, both
// read after the snapshots.
std::string StatusPage(const MonitorFacts& m, const std::vector<PortSnapshot>& ports, std::uint32_t nowTick,
                       double nowTime);

}  // namespace kav::mon
