// The metrics endpoint's texts: the Prometheus exposition and the JSON of a
// few ports in the states that matter, from snapshots made by hand.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "KavLoifProfile.h"
#include "monitor/metrics.h"

namespace kavtest {
namespace {

using kav::mon::PortSnapshot;
using Bytes = std::vector<std::uint8_t>;

// The current time in millisecond ticks, handed to the text builders as an argument so that the
// ages they print are fixed.
constexpr std::uint32_t kNow = 50000;
// The half second in the start time shows that the fraction survives printing at this size.
const kav::mon::MonitorFacts kFacts{"1.2.3", 1700000000.5};

// What the stock model-printer profile says its record's bytes mean.
Bytes ModelMeanings() {
  kav::profile::Compiled c;
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(kav::profile::ModelPrinter(c));
  return c.meanings;
}

// A served model-printer port whose last posting is `asb` (record bytes 4..7).
PortSnapshot Served(const std::string& port, const Bytes& asb) {
  // The healthy port from which most tests start; they then change just the fields they are about.
  PortSnapshot p;
  p.port = port;
  p.served = p.portOpen = p.statusAvailable = p.answered = true;
  p.meanings = ModelMeanings();
  // The record is 16 bytes, zero where nothing was reported. With an empty asb it stays all zero,
  // which decodes to no printer state.
  p.record.assign(16, 0);
  std::copy(asb.begin(), asb.end(), p.record.begin() + 4);
  // 1500 ticks before kNow, which the texts must show as an age of 1.5 seconds.
  p.lastAnswerTick = kNow - 1500;
  return p;
}

// The samples of a text: "name{labels}" -> value.
std::map<std::string, std::string> Samples(const std::string& text) {
  std::map<std::string, std::string> m;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Leaves out the HELP and TYPE lines along with empty ones.
    if (line.empty() || line[0] == '#') continue;
    // The value follows the last blank. Searching from the front would cut a series in two where a
    // label value contains a blank, as the version in LabelValuesAreEscaped does.
    const auto sp = line.rfind(' ');
    // A series that occurs twice keeps its last value here, so this map cannot reveal duplicates.
    m[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return m;
}

TEST(MetricsText, PrinterStatesBecomeSeries) {
  PortSnapshot lost;  // served, but the printer does not answer: nothing about its state
  lost.port = "COM6";
  lost.served = true;
  lost.losses = 2;
  // Two ports in one text, told apart by their port label. COM5 has paper out and is off line,
  // though its status is available: the two series are independent.
  const std::vector<PortSnapshot> ports = {Served("COM5", {0x18, 0x20, 0x0C, 0x00}), lost};
  const auto s = Samples(kav::mon::PrometheusText(kFacts, ports, kNow));
  // Absent and "0" differ. COM6 has no known paper or cover state, so those series must be
  // missing, while its online series is still there as 0. Its reset counter for "ok" appears as 0
  // before any request, but the one for "failed" does not.
  const struct {
    const char* series;
    const char* value;  // nullptr: absent
  } cases[] = {
      {"kavloif_monitor_build_info{version=\"1.2.3\"}", "1"},
      {"kavloif_monitor_start_time_seconds", "1700000000.5"},
      {"kavloif_status_available{port=\"COM5\"}", "1"},
      {"kavloif_printer_online{port=\"COM5\"}", "0"},
      {"kavloif_paper{port=\"COM5\",state=\"out\"}", "1"},
      {"kavloif_paper{port=\"COM5\",state=\"ok\"}", "0"},
      {"kavloif_paper{port=\"COM5\",state=\"near_end\"}", "0"},
      {"kavloif_cover_open{port=\"COM5\"}", "0"},
      {"kavloif_printer_error{port=\"COM5\"}", "0"},
      {"kavloif_status_age_seconds{port=\"COM5\"}", "1.5"},
      {"kavloif_status_available{port=\"COM6\"}", "0"},
      {"kavloif_printer_online{port=\"COM6\"}", "0"},
      {"kavloif_paper{port=\"COM6\",state=\"out\"}", nullptr},
      {"kavloif_cover_open{port=\"COM6\"}", nullptr},
      {"kavloif_status_age_seconds{port=\"COM6\"}", nullptr},
      {"kavloif_port_losses_total{port=\"COM6\"}", "2"},
      {"kavloif_requests_total{port=\"COM6\",kind=\"reset\",result=\"ok\"}", "0"},
      {"kavloif_requests_total{port=\"COM6\",kind=\"reset\",result=\"failed\"}", nullptr},
  };
  for (const auto& c : cases) {
    // Looked up with find, so that a missing series is reported by name instead of at() throwing
    // and ending the test.
    const auto it = s.find(c.series);
    if (!c.value) EXPECT_EQ(it, s.end()) << c.series;
    else if (it == s.end()) ADD_FAILURE() << "missing " << c.series;
    else EXPECT_EQ(it->second, c.value) << c.series;
  }
}

// The record decodes by the block's meanings, as kavstat decodes it: the
// automatic status when there is one, else the real-time status of the
// opening (its "5" form at 12 says it was read), else nothing.
TEST(MetricsText, DecodingFollowsTheBlocksMeanings) {
  const struct {
    const char* name;
    // Bytes 4 to 7 hold the automatic status, and byte 12 is 0x35, the character "5", when the
    // real-time status was read. The bit-map rows leave bytes 4 to 7 zero, so the decoder has to
    // fall back to the first bytes.
    Bytes record;
    bool meanings;
    const char* paper;  // nullptr: no printer series at all
    // Where nothing can be decoded, online is expected true because the status is available. The
    // last row shows this: its 0x38 means off line and cover open under the model's meanings, but
    // without them it says nothing.
    bool online, cover, error;
    const char* from;
  } cases[] = {
      {"all well", {0, 0, 0, 0, 0x10, 0, 0, 0}, true, "ok", true, false, false, "automatic status"},
      {"cover open", {0, 0, 0, 0, 0x38, 0, 0, 0}, true, "ok", false, true, false, "automatic status"},
      {"near end", {0, 0, 0, 0, 0x10, 0, 0x03, 0}, true, "near_end", true, false, false, "automatic status"},
      {"paper out", {0, 0, 0, 0, 0x18, 0x20, 0x0F, 0}, true, "out", false, false, false, "automatic status"},
      {"error", {0, 0, 0, 0, 0x18, 0x40, 0, 0}, true, "ok", false, false, true, "automatic status"},
      {"bit-map only", {0x28, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x35, 0, 0x40, 0}, true, "near_end", false, true,
       false, "real-time status"},
      {"bit-map paper out", {0x08, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x35, 0, 0x40, 0}, true, "out", false, false,
       false, "real-time status"},
      {"no report in the record", Bytes(16, 0), true, nullptr, true, false, false, ""},
      {"meanings not known", {0, 0, 0, 0, 0x38, 0x20, 0, 0}, false, nullptr, true, false, false, ""},
  };
  for (const auto& c : cases) {
    PortSnapshot p = Served("COM5", {});
    p.record = c.record;
    // Pads the short rows with zeros to the full record, so byte 12 is 0 there and no real-time
    // status is claimed.
    p.record.resize(16);
    if (!c.meanings) p.meanings.clear();
    // Both outputs come from the same snapshot and are held to the same row, so the Prometheus
    // text and the JSON cannot drift apart in how they decode.
    const auto s = Samples(kav::mon::PrometheusText(kFacts, {p}, kNow));
    const auto j = nlohmann::json::parse(kav::mon::StatusJson(kFacts, {p}, kNow, kFacts.startTime))["ports"][0];
    EXPECT_EQ(s.at("kavloif_printer_online{port=\"COM5\"}"), c.online ? "1" : "0") << c.name;
    // Unknown state must be left out of both outputs, not shown as 0 or false, which would read as
    // a printer in order. The continue also keeps the null paper pointer away from the std::string
    // conversions below.
    if (!c.paper) {
      EXPECT_EQ(s.count("kavloif_paper{port=\"COM5\",state=\"ok\"}"), 0u) << c.name;
      EXPECT_EQ(s.count("kavloif_cover_open{port=\"COM5\"}"), 0u) << c.name;
      EXPECT_EQ(s.count("kavloif_printer_error{port=\"COM5\"}"), 0u) << c.name;
      EXPECT_FALSE(j.contains("paper") || j.contains("cover") || j.contains("from")) << c.name;
      continue;
    }
    // Paper is one series per state, of which exactly one is 1; near end, for example, gives ok 0,
    // near_end 1 and out 0.
    for (const char* state : {"ok", "near_end", "out"})
      EXPECT_EQ(s.at(std::string("kavloif_paper{port=\"COM5\",state=\"") + state + "\"}"),
                std::string(state) == c.paper ? "1" : "0")
          << c.name << " " << state;
    EXPECT_EQ(s.at("kavloif_cover_open{port=\"COM5\"}"), c.cover ? "1" : "0") << c.name;
    EXPECT_EQ(s.at("kavloif_printer_error{port=\"COM5\"}"), c.error ? "1" : "0") << c.name;
    EXPECT_EQ(j["online"], c.online) << c.name;
    EXPECT_EQ(j["cover"], c.cover ? "open" : "closed") << c.name;
    // The label has an underscore where the JSON has a blank: near_end against "near end".
    EXPECT_EQ(j["paper"], std::string(c.paper) == "near_end" ? "near end" : c.paper) << c.name;
    EXPECT_EQ(j["error"], c.error) << c.name;
    EXPECT_EQ(j["from"], c.from) << c.name;
  }
}

TEST(MetricsText, FamiliesAreWholeAndHistogramsCumulative) {
  PortSnapshot p = Served("COM5", {0x10, 0, 0, 0});
  // Times in milliseconds, picked around the bucket bounds: 10 lies exactly on 0.01 s, 11 just
  // above it, and 20000 beyond the largest finite bound.
  for (std::uint32_t ms : {0u, 10u, 11u, 3000u, 20000u}) p.requests.Add(kav::mon::RequestKind::DirectIO, 0, ms);
  p.requests.Add(kav::mon::RequestKind::DirectIO, -4, 40);
  p.requests.Add(kav::mon::RequestKind::Arm, -99, 0);
  // The second port matters: a text written port by port would declare each family twice or put
  // samples under the wrong one.
  const std::string text = kav::mon::PrometheusText(kFacts, {p, Served("COM7", {0x10, 0, 0, 0})}, kNow);

  // Every sample belongs to the family declared last, and no family is declared twice.
  std::set<std::string> declared;
  std::string family;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("# TYPE ", 0) == 0) {
      // The name starts after the 7 characters of "# TYPE " and runs to the next blank.
      family = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(declared.insert(family).second) << family;
    } else if (line[0] != '#') {
      // A prefix is enough, because a histogram's samples add _bucket, _sum or _count to the
      // family name. An empty line would fail here as well.
      EXPECT_EQ(line.rfind(family, 0), 0u) << line << " outside " << family;
    }
  }
  const auto s = Samples(text);
  const std::string io = "port=\"COM5\",kind=\"direct_io\"";
  // Bounds are inclusive and counts cumulative: 0 and 10 ms make 2, 11 ms makes 3, the timed-out
  // 40 ms makes 4, and 3000 ms makes 5 from the 5 s bound on. The 20000 ms request is counted in
  // +Inf alone, which must equal the count of 6.
  EXPECT_EQ(s.at("kavloif_request_duration_seconds_bucket{" + io + ",le=\"0.01\"}"), "2");
  EXPECT_EQ(s.at("kavloif_request_duration_seconds_bucket{" + io + ",le=\"0.025\"}"), "3");
  EXPECT_EQ(s.at("kavloif_request_duration_seconds_bucket{" + io + ",le=\"0.05\"}"), "4");
  EXPECT_EQ(s.at("kavloif_request_duration_seconds_bucket{" + io + ",le=\"5\"}"), "5");
  EXPECT_EQ(s.at("kavloif_request_duration_seconds_bucket{" + io + ",le=\"10\"}"), "5");
  EXPECT_EQ(s.at("kavloif_request_duration_seconds_bucket{" + io + ",le=\"+Inf\"}"), "6");
  EXPECT_EQ(s.at("kavloif_request_duration_seconds_count{" + io + "}"), "6");
  // 0 + 10 + 11 + 3000 + 20000 + 40 ms is 23061 ms. The failed request counts towards the duration
  // too; results are split in requests_total only.
  EXPECT_EQ(s.at("kavloif_request_duration_seconds_sum{" + io + "}"), "23.061");
  EXPECT_EQ(s.at("kavloif_requests_total{" + io + ",result=\"ok\"}"), "5");
  EXPECT_EQ(s.at("kavloif_requests_total{" + io + ",result=\"timed_out\"}"), "1");
  EXPECT_EQ(s.at("kavloif_requests_total{port=\"COM5\",kind=\"arm\",result=\"other\"}"), "1");
  // The exposition format wants a line feed after the last line as well.
  EXPECT_EQ(text.back(), '\n');
}

// -4 is a time-out for a direct exchange and a busy port for the others.
TEST(MetricsText, EachResultHasItsLabel) {
  using kav::mon::RequestKind;
  // The label depends on kind and result together. Codes without a label of their own, such as -6
  // for a reset or a positive 1, fall under "other", so they are still counted.
  const struct {
    RequestKind kind;
    int result;
    const char* kind_label;
    const char* label;
  } cases[] = {
      {RequestKind::DirectIO, 0, "direct_io", "ok"},
      {RequestKind::DirectIO, -1, "direct_io", "failed"},
      {RequestKind::DirectIO, -2, "direct_io", "unavailable"},
      {RequestKind::DirectIO, -4, "direct_io", "timed_out"},
      {RequestKind::DirectIOLarge, -4, "direct_io_large", "timed_out"},
      {RequestKind::DirectIOLarge, -5, "direct_io_large", "no_buffer"},
      {RequestKind::Arm, -4, "arm", "busy"},
      {RequestKind::RealTime, -3, "realtime", "paper_out"},
      {RequestKind::Reset, -6, "reset", "other"},
      {RequestKind::CancelError, 1, "cancel_error", "other"},
  };
  for (const auto& c : cases) {
    // A new snapshot for each row, so the expected count is 1 whatever the rows before it added.
    PortSnapshot p = Served("COM5", {0x10, 0, 0, 0});
    p.requests.Add(c.kind, c.result, 5);
    const auto s = Samples(kav::mon::PrometheusText(kFacts, {p}, kNow));
    const std::string series = std::string("kavloif_requests_total{port=\"COM5\",kind=\"") + c.kind_label +
                               "\",result=\"" + c.label + "\"}";
    // Asking count first avoids the exception from at(); an absent series then fails the
    // comparison as "missing".
    EXPECT_EQ(s.count(series) ? s.at(series) : "missing", "1") << c.kind_label << " " << c.result;
  }
}

// /status says what VQLGetStatus gives an application for the port now.
TEST(MetricsJson, ResultIsWhatTheStatusCallGives) {
  // Builds a row's port from a healthy one by applying a small change, so each row shows just what
  // sets it apart.
  auto with = [](auto change) {
    PortSnapshot p = Served("COM5", {0x10, 0, 0, 0});
    change(p);
    return p;
  };
  const struct {
    const char* name;
    PortSnapshot port;
    // -2 needs portFails. A port that is merely closed, as after a silence, gives -1 like a
    // printer that is off line or does not answer.
    int result;
  } cases[] = {
      {"status posted", with([](PortSnapshot&) {}), 0},
      {"the printer does not answer", with([](PortSnapshot& p) { p.statusAvailable = false, p.lost = true; }), -1},
      {"off line", with([](PortSnapshot& p) { p.statusAvailable = false, p.offline = true; }), -1},
      {"the port does not open",
       with([](PortSnapshot& p) { p.statusAvailable = p.portOpen = false, p.portFails = true, p.lost = true; }), -2},
      {"closed after a silence, not yet tried again",
       with([](PortSnapshot& p) { p.statusAvailable = p.portOpen = false, p.lost = true; }), -1},
      {"no block", with([](PortSnapshot& p) { p.served = p.statusAvailable = p.portOpen = false; }), -1},
  };
  for (const auto& c : cases) {
    const auto j = nlohmann::json::parse(kav::mon::StatusJson(kFacts, {c.port}, kNow, kFacts.startTime));
    EXPECT_EQ(j["ports"][0]["result"], c.result) << c.name;
  }
}

TEST(MetricsText, LabelValuesAreEscaped) {
  // The version holds the three characters that need escaping in a label value: a quote, a
  // backslash and a line feed. No ports are passed, since the build info does not depend on them.
  kav::mon::MonitorFacts facts{"1.0 \"test\"\\\n", 0};
  const auto s = Samples(kav::mon::PrometheusText(facts, {}, kNow));
  // In the text itself each quote becomes backslash quote, the backslash is doubled and the line
  // feed becomes backslash n. A raw line feed would break the sample over two lines, and this key
  // would not be found.
  EXPECT_EQ(s.count("kavloif_monitor_build_info{version=\"1.0 \\\"test\\\"\\\\\\n\"}"), 1u);
}

TEST(MetricsJson, OneObjectPerPortInTheToolsShape) {
  // Served and open but off line, and never answered: this port has a result and a message, but no
  // printer state.
  PortSnapshot off;
  off.port = "COM6";
  off.served = off.portOpen = off.offline = true;
  PortSnapshot other;
  other.port = "LPT1";
  other.exclusive = false;
  PortSnapshot ok = Served("COM5", {0x38, 0, 0, 0});
  ok.requests.Add(kav::mon::RequestKind::Reset, 0, 20);
  // The time passed in is 60 seconds after the start, which gives the uptime checked below.
  const auto j = nlohmann::json::parse(kav::mon::StatusJson(kFacts, {ok, off, other}, kNow, kFacts.startTime + 60));
  // The version of the JSON's layout, separate from the monitor's own version beneath it.
  EXPECT_EQ(j["version"], kav::mon::kStatusJsonVersion);
  EXPECT_EQ(j["monitor"]["version"], "1.2.3");
  EXPECT_EQ(j["monitor"]["uptimeSeconds"], 60.0);
  // ASSERT stops the test here if a port is missing, because indexing a const JSON array past its
  // end is undefined.
  ASSERT_EQ(j["ports"].size(), 3u);
  const auto& a = j["ports"][0];
  EXPECT_EQ(a["port"], "COM5");
  EXPECT_EQ(a["result"], 0);
  EXPECT_EQ(a["online"], false);
  EXPECT_EQ(a["cover"], "open");
  EXPECT_EQ(a["paper"], "ok");
  EXPECT_EQ(a["error"], false);
  EXPECT_EQ(a["from"], "automatic status");
  // The record goes out as 16 plain numbers, so the posted 0x38 appears as 56 at index 4.
  EXPECT_EQ(a["record"], nlohmann::json::parse("[0,0,0,0,56,0,0,0,0,0,0,0,0,0,0,0]"));
  EXPECT_EQ(a["statusAgeSeconds"], 1.5);
  EXPECT_EQ(a["requests"]["reset"]["ok"], 1);
  const auto& b = j["ports"][1];
  EXPECT_EQ(b["result"], -1);
  EXPECT_NE(b["message"].get<std::string>().find("off line"), std::string::npos);
  EXPECT_FALSE(b.contains("paper")) << "no status, no state";
  // A port without an answer keeps the key with null, where the Prometheus text drops the series;
  // 0 would claim an answer just now.
  EXPECT_TRUE(b["statusAgeSeconds"].is_null());
  EXPECT_EQ(j["ports"][2]["message"], "another monitor serves this port");
  EXPECT_EQ(j["ports"][2]["exclusive"], false);
}

}  // namespace
}  // namespace kavtest
