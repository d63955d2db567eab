// One table, a row per port: the state in words on its colour, since when,
// the last failure and the last changes, newest first. Times are UTC (the
// monitor's clock, whatever the browser's zone), written out in full unless
// they fall on the day the page is shown; ages are rounded to seconds.
// The page is small and has no resource of its own: the style is inline.
#include "monitor/status_page.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace kav::mon {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t Utf8Length(std::string_view s) {
  // The cast makes bytes from 0x80 up compare as 128 to 255 where char is signed. b(0) is read
  // unchecked, so `s` must not be empty.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c < 0x80) return 1;
  // C0 and C1 match no branch and give 0: they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else
    return 0;
  // The size test comes first so that b(1) is not read past the end: E2 82 at the end of a text
  // needs three bytes, has two, and gives 0.
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  // Starts at the third byte, since the second has just passed its narrower range.
  for (std::size_t i = 2; i < n; ++i)
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  return n;
}

// Expects a sequence that Utf8Length accepted: with C2 in front, the second byte is then at least
// 0x80, and only the upper bound is left to test.
bool IsControl(std::string_view seq) {
  const auto c = static_cast<unsigned char>(seq[0]);
  if (seq.size() == 1) return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F;
  return seq.size() == 2 && c == 0xC2 && static_cast<unsigned char>(seq[1]) < 0xA0;  // U+0080..U+009F
}

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
};

constexpr double kLastSecond = 253402300799.0;  // 9999-12-31 23:59:59: four digits of year, always

Civil CivilOf(double secondsSince1970) {
  using namespace std::chrono;
  // NaN is caught first because clamp would hand it on, and converting it to an integer is
  // undefined. Times before 1970 become 1970-01-01 00:00:00.
  const double clamped = std::isnan(secondsSince1970) ? 0 : std::clamp(secondsSince1970, 0.0, kLastSecond);
  // A fraction is cut, not rounded: 59.9 is still second 59.
  const sys_seconds t{seconds{static_cast<long long>(std::floor(clamped))}};
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{t - day};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
          static_cast<unsigned>(hms.hours().count()), static_cast<unsigned>(hms.minutes().count()),
          static_cast<unsigned>(hms.seconds().count())};
}

// The time of day alone when it is on `today`'s date.
std::string ShortTime(double t, double today) {
  const Civil a = CivilOf(t), b = CivilOf(today);
  // Another date gets the full form with its zone, so a bare time on the page means today in UTC.
  if (a.year != b.year || a.month != b.month || a.day != b.day) return UtcTime(t);
  char s[16];
  std::snprintf(s, sizeof s, "%02u:%02u:%02u", a.hour, a.minute, a.second);
  return s;
}

// "42 s", "4 min 12 s", "3 h 5 min", "12 d 3 h".
std::string Span(std::uint64_t ms) {
  // Rounds before the unit is chosen, so 59600 ms becomes 60 s and then "1 min", never "60 s".
  const std::uint64_t s = (ms + 500) / 1000;
  // A zero remainder is left out: 120 s gives "2 min".
  const auto part = [](std::uint64_t big, const char* bigUnit, std::uint64_t small, const char* smallUnit) {
    return std::to_string(big) + " " + bigUnit + (small ? " " + std::to_string(small) + " " + smallUnit : "");
  };
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) return part(s / 60, "min", s % 60, "s");
  // 11100 s gives 3 h and 300 s over, so "3 h 5 min"; what is left below the smaller unit is
  // dropped.
  if (s < 86400) return part(s / 3600, "h", s % 3600 / 60, "min");
  return part(s / 86400, "d", s % 86400 / 3600, "h");
}

// Badge sets ColourName's word as a class beside "state". A word without a rule here would leave
// white text with no colour behind it.
constexpr char kStyle[] =
    "body{font-family:sans-serif;margin:1.5em;color:#202124;background:#fff}"
    "h1{font-size:1.4em;margin:0 0 .3em}"
    "p{margin:.3em 0 1em;color:#3c4043}"
    "table{border-collapse:collapse}"
    "th,td{text-align:left;vertical-align:top;padding:.5em .9em;border-bottom:1px solid #dadce0}"
    "th{background:#f1f3f4}"
    ".state{display:inline-block;padding:.15em .6em;border-radius:.3em;color:#fff;font-weight:bold}"
    ".green{background:#1e7b34}.amber{background:#9a5b00}.red{background:#b3261e}.grey{background:#5f6368}"
    "small{color:#5f6368}"
    ".when{white-space:nowrap}"
    "ol{margin:0;padding-left:1.2em}"
    "code{font-size:1.1em}";

// What the monitor knows beside the state's words.
std::string Detail(const PortSnapshot& p, PortState state) {
  // These states are explained without looking at the record; the others go on to the port's
  // readiness and then the record.
  switch (state) {
    case PortState::OtherMonitor: return "another monitor serves this port";
    case PortState::NoBlock: return "no application has created a block for this port";
    case PortState::WaitingForStatus: return "the block is served; the printer has not answered yet";
    case PortState::Lost: return "no status for applications";
    default: break;
  }
  // Tested before decoding, so a port that is not ready hides whatever the record still says.
  if (p.offline) return "the port shows the printer not ready";
  KavStatus s;
  if (!DecodeRecord(p.meanings, p.record, s)) return "status posted; what the record means is not known";
  std::string d;
  const auto add = [&d](const std::string& part) { d += (d.empty() ? "" : ", ") + part; };
  // Unknown fields are left out. A known paper value that is neither ok nor out reads as near end.
  if (s.paper != KAV_UNKNOWN)
    add(s.paper == KAV_PAPER_OK ? "paper ok" : s.paper == KAV_PAPER_OUT ? "paper out" : "paper near end");
  if (s.coverOpen != KAV_UNKNOWN) add(s.coverOpen == KAV_YES ? "cover open" : "cover closed");
  if (s.error != KAV_UNKNOWN) add(s.error == KAV_ERROR_NONE ? "no error" : "error");
  if (s.online != KAV_UNKNOWN) add(s.online == KAV_NO ? "off line" : "on line");
  // Added without a condition, so a decoded record never gives an empty text, even with every
  // other field unknown.
  add(s.report == KAV_REPORT_AUTOMATIC ? "from the automatic status" : "from the real-time status");
  return d;
}

std::string Badge(PortState s) {
  // Both words go into the markup as they are, so they must hold no characters that HTML treats
  // specially.
  return std::string("<span class=\"state ") + ColourName(ColourOf(s)) + "\">" + StateWords(s) + "</span>";
}

std::string Row(const PortSnapshot& p, std::uint32_t nowTick, double nowTime) {
  const PortState state = PortStateOf(p);
  const PortHistory& h = p.history;
  const std::uint64_t nowMs = h.MsAt(nowTick);
  // Events carry only the workers' clock, so their wall time is counted back from now: 90000 ms
  // ago is nowTime - 90. `atMs` must not lie after nowMs, or the unsigned difference wraps.
  const auto when = [&](std::uint64_t atMs) { return nowTime - static_cast<double>(nowMs - atMs) / 1000.0; };

  std::string r = "<tr><td><code>" + HtmlText(p.port) + "</code></td>";
  r += "<td>" + Badge(state) + "<br><small>" + HtmlText(Detail(p, state));
  if (p.answered && p.served) {
    // The 32-bit subtraction carries across the tick counter's wrap: now 5 and last 0xFFFFFFF6
    // give 15 ms.
    const auto heard = static_cast<std::int32_t>(nowTick - p.lastAnswerTick);  // a later answer counts as now
    r += "; last heard " + Span(static_cast<std::uint32_t>(std::max<std::int32_t>(0, heard))) + " ago";
  }
  r += "</small></td>";

  r += "<td class=\"when\">";
  if (!h.Empty()) {
    // The last entry is the newest change, so its time is when the present state began.
    const std::uint64_t since = h.Changes().back().atMs;
    r += ShortTime(when(since), nowTime) + "<br><small>for " + Span(nowMs - since) + "</small>";
  }
  r += "</td><td>";
  const PortFailure& f = h.LastFailure();
  if (f.happened)
    r += HtmlText(f.reason) + "<br><small>" + ShortTime(when(f.atMs), nowTime) + ", " + Span(nowMs - f.atMs) +
         " ago; " + std::to_string(p.losses) + (p.losses == 1 ? " loss" : " losses") + " in all</small>";
  else
    r += "<small>none since the monitor started</small>";
  r += "</td><td><ol>";
  const auto& changes = h.Changes();
  // The history runs from oldest to newest; walking it backwards puts the newest first.
  for (auto c = changes.rbegin(); c != changes.rend(); ++c) {
    r += "<li>" + ShortTime(when(c->atMs), nowTime) + " " + StateWords(c->state);
    if (!c->reason.empty()) r += ": " + HtmlText(c->reason);
    r += "</li>";
  }
  r += "</ol></td></tr>\n";
  return r;
}

}  // namespace

std::string HtmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t n = Utf8Length(text);
    // n == 0 is tested first because IsControl reads the first byte and must not get an empty
    // sequence.
    if (n == 0 || IsControl(text.substr(0, n))) {
      out += kReplacement;
      // A malformed start costs one byte, so reading picks up at the next: FF 41 gives U+FFFD and
      // "A". A control character goes whole: C2 85 gives one U+FFFD.
      text.remove_prefix(n ? n : 1);
      continue;
    }
    // One byte decides, as a longer sequence starts at C2 or above and cannot match these ASCII
    // cases.
    switch (text[0]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

std::string UtcTime(double secondsSince1970) {
  const Civil c = CivilOf(secondsSince1970);
  char s[40];
  std::snprintf(s, sizeof s, "%04d-%02u-%02u %02u:%02u:%02u UTC", c.year, c.month, c.day, c.hour, c.minute, c.second);
  return s;
}

std::string StatusPage(const MonitorFacts& m, const std::vector<PortSnapshot>& ports, std::uint32_t nowTick,
                       double nowTime) {
  const std::string refresh = std::to_string(kPageRefreshSeconds);
  // The uptime is held at 0 or more: a wall clock set back can put nowTime before startTime, and a
  // negative double has no defined conversion to an unsigned integer.
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"refresh\" content=\"" + refresh + "\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Receipt printers</title>\n<style>" + std::string(kStyle) + "</style>\n</head>\n<body>\n"
      "<h1>Receipt printers</h1>\n"
      "<p>KavStmMon " + HtmlText(m.version) + ", running since " + HtmlText(UtcTime(m.startTime)) + " (" +
      Span(static_cast<std::uint64_t>(std::max(0.0, nowTime - m.startTime) * 1000)) + "). Shown at " +
      HtmlText(UtcTime(nowTime)) + ", again every " + refresh + " s; times are UTC.</p>\n";
  if (ports.empty()) {
    page += "<p>No ports are configured.</p>\n";
  } else {
    page += "<table>\n<thead><tr><th>Port</th><th>State</th><th>Since</th><th>Last failure</th>"
            "<th>Last changes</th></tr></thead>\n<tbody>\n";
    // Rows keep the caller's order, and all share one pair of clock readings, so their ages can be
    // compared.
    for (const auto& p : ports) page += Row(p, nowTick, nowTime);
    page += "</tbody>\n</table>\n";
  }
  page += "<p><small>For monitoring systems: <a href=\"/metrics\">/metrics</a> (Prometheus text) and "
          "<a href=\"/status\">/status</a> (JSON).</small></p>\n</body>\n</html>\n";
  return page;
}

}  // namespace kav::mon
