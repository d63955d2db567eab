// Rendering of the ports' snapshots. The text exposition groups every
// metric's lines under one HELP and TYPE header, as the format demands;
// gauges that describe the printer appear only while there is a status to
// describe, so that a monitoring system sees "no data" rather than a state
// left over from before the printer was lost.
#include "monitor/metrics.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <nlohmann/json.hpp>

#include "KavLoif.h"
#include "base/hex_text.h"

namespace kav::mon {
namespace {

// Indexed by the numeric value of RequestKind, as is kKindNames below: RequestStats::Add casts the
// kind straight to an index. A new kind, or a changed order, has to be carried through both
// tables, or counts appear under the wrong label.
constexpr const char* kKindLabels[kRequestKinds] = {"reset",    "cancel_error", "arm",          "realtime",
                                                    "direct_io", "direct_io_large", "release_port"};
// Indexed by what ResultIndex returns: first the return codes by their negated value, then the two
// labels no code maps to by value, timed_out and other.
constexpr const char* kResultNames[kResultLabels] = {"ok",        "failed",    "unavailable", "paper_out",
                                                     "busy",      "no_buffer", "timed_out",   "other"};
constexpr std::size_t kCodeLabels = 6;  // the labels of 0 to -5, by the code's value
// Both are counted from the end of the table, so with eight labels they are 6 and 7, just behind
// the codes' 0 to 5. New labels for codes therefore belong before "timed_out", together with a
// larger kCodeLabels.
constexpr std::size_t kTimedOut = kResultLabels - 2;
constexpr std::size_t kOtherResult = kResultLabels - 1;
// The same kinds and results as names of the JSON document, in its style (the
// tools' camelCase; the labels above keep the Prometheus style).
constexpr const char* kKindNames[kRequestKinds] = {"reset",    "cancelError",   "arm",        "realTime",
                                                   "directIo", "directIoLarge", "releasePort"};
constexpr const char* kResultJsonNames[kResultLabels] = {"ok",   "failed",   "unavailable", "paperOut",
                                                         "busy", "noBuffer", "other"};
constexpr std::size_t kShownRecordBytes = 16;  // the JSON's record: its first bytes, as kavstat shows them

double Seconds(std::uint32_t ms) { return static_cast<double>(ms) / 1000.0; }
double Age(const PortSnapshot& p, std::uint32_t nowTick) { return Seconds(nowTick - p.lastAnswerTick); }
bool Describable(const PortSnapshot& p) { return p.served && p.statusAvailable; }
// The printer's state, while there is a status and the block's meanings find a report in it.
bool StateOf(const PortSnapshot& p, KavStatus& s) { return Describable(p) && DecodeRecord(p.meanings, p.record, s); }
bool OnLine(const PortSnapshot& p) {
  KavStatus s;
  // A status that cannot be decoded, or that leaves the on-line field unknown, still counts as on
  // line; it takes p.offline or an explicit KAV_NO to deny it. `s` is read only after StateOf has
  // succeeded, thanks to the order of the ||.
  return Describable(p) && !p.offline && (!StateOf(p, s) || s.online != KAV_NO);
}

// A label value as the format quotes it.
std::string Escaped(const std::string& v) {
  std::string s;
  for (char c : v) {
    if (c == '\\' || c == '"') s += '\\';
    // A raw line break would end the sample in the middle of its label, so it becomes a backslash
    // and an n, and the `continue` keeps the original character out. Quotes and backslashes get
    // their prefix above and are then appended as usual.
    if (c == '\n') {
      s += "\\n";
      continue;
    }
    s += c;
  }
  return s;
}

// The shortest text that reads back as the same double.
std::string Number(double v) {
  char b[32];
  // to_chars ignores the locale, so the decimal separator is always a point. The shortest form of
  // a double takes at most 24 characters and fits the buffer; no terminating zero is written,
  // hence the length taken from r.ptr.
  const auto r = std::to_chars(b, b + sizeof b, v);
  return std::string(b, r.ptr);
}

// Builds the text in order: Family opens a metric and each Sample after it belongs to that metric
// until the next Family. Callers therefore loop over the ports inside one family, not over the
// families inside one port.
class Exposition {
 public:
  void Family(const char* name, const char* type, const char* help) {
    name_ = name;
    // The help text goes out unescaped, so it must hold no line break or backslash.
    out_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  // A sample of the current family; `labels` already formatted (a="b",c="d").
  void Sample(const std::string& labels, double value, const char* suffix = "") {
    // The suffix lets a histogram write its _bucket, _sum and _count lines under the single header
    // of the family's base name.
    out_ += name_ + suffix;
    if (!labels.empty()) out_ += "{" + labels + "}";
    out_ += " " + Number(value) + "\n";
  }
  const std::string& Text() const { return out_; }

 private:
  std::string name_;
  std::string out_;
};

std::string PortLabel(const PortSnapshot& p) { return "port=\"" + Escaped(p.port) + "\""; }

using PortValue = std::function<double(const PortSnapshot&)>;
using PortFilter = std::function<bool(const PortSnapshot&)>;

// Writes one family with at most one sample per port. The header appears even if `when` turns down
// every port. `when` runs before `value`, so `value` may rely on what it has checked; an empty
// `when` admits all ports.
void PerPort(Exposition& e, const std::vector<PortSnapshot>& ports, const char* name, const char* type,
             const char* help, const PortValue& value, const PortFilter& when = nullptr) {
  e.Family(name, type, help);
  for (const auto& p : ports)
    if (!when || when(p)) e.Sample(PortLabel(p), value(p));
}

void Requests(Exposition& e, const std::vector<PortSnapshot>& ports) {
  e.Family("kavloif_requests_total", "counter", "Requests served, by kind and result.");
  for (const auto& p : ports)
    for (std::size_t k = 0; k < kRequestKinds; ++k)
      for (std::size_t r = 0; r < kResultLabels; ++r) {
        const std::uint64_t n = p.requests.served[k][r];
        if (n == 0 && r != 0) continue;  // "ok" is always there, the others once they happened
        e.Sample(PortLabel(p) + ",kind=\"" + kKindLabels[k] + "\",result=\"" + kResultNames[r] + "\"",
                 static_cast<double>(n));
      }
  e.Family("kavloif_request_duration_seconds", "histogram", "Time from taking up a request to its result.");
  for (const auto& p : ports)
    for (std::size_t k = 0; k < kRequestKinds; ++k) {
      const DurationHistogram& h = p.requests.duration[k];
      const std::string labels = PortLabel(p) + ",kind=\"" + kKindLabels[k] + "\"";
      // The stored counts are per bucket, while the format wants each bucket to include all
      // shorter ones. With three limits and counts 3, 2, 0, 1 the lines read 3, 5, 5, and +Inf
      // reads 6.
      std::uint64_t cumulative = 0;
      for (std::size_t b = 0; b < kDurationBucketsMs.size(); ++b) {
        cumulative += h.counts[b];
        // The limits are kept in milliseconds and shown in seconds, so a limit of 250 gives
        // le="0.25".
        e.Sample(labels + ",le=\"" + Number(Seconds(kDurationBucketsMs[b])) + "\"", static_cast<double>(cumulative),
                 "_bucket");
      }
      // Count() also takes in the last bucket, the requests longer than every limit, which the
      // loop above leaves out. +Inf and _count thus always agree, as the format requires.
      e.Sample(labels + ",le=\"+Inf\"", static_cast<double>(h.Count()), "_bucket");
      e.Sample(labels, static_cast<double>(h.sumMs) / 1000.0, "_sum");
      e.Sample(labels, static_cast<double>(h.Count()), "_count");
    }
}

// What VQLGetStatus gives an application now: the arming of automatic status
// fails with -2 while the port does not open, every other lack of status is -1.
int StatusResult(const PortSnapshot& p) {
  // Tested first, so a status that can be given wins over a port that fails to open.
  if (Describable(p)) return VQL_OK;
  if (p.exclusive && p.served && p.portFails) return VQL_ERR_UNAVAILABLE;
  return VQL_ERR_FAILED;
}

// The first condition that holds decides, so the order is part of the meaning: a posted status is
// reported even if p.offline is set, and "off line" takes precedence over a port that does not
// open. The later tests may assume that the port is exclusive and served.
std::string Message(const PortSnapshot& p) {
  if (!p.exclusive) return "another monitor serves this port";
  if (!p.served) return "no block: no application has created one";
  if (p.statusAvailable) return "status posted";
  if (p.offline) return "no status: the port shows the printer not ready (off line)";
  if (p.portFails) return "no status: the port does not open";
  if (!p.portOpen) return "no status: the printer or its port is lost";
  return "no status yet";
}

nlohmann::ordered_json PortJson(const PortSnapshot& p, std::uint32_t nowTick) {
  nlohmann::ordered_json j;
  j["port"] = p.port;
  j["result"] = StatusResult(p);
  j["message"] = Message(p);
  KavStatus s;
  // The printer's fields appear only when the record decodes, and cover, paper and error only when
  // known. A reader must take a missing key as "unknown", not as "no".
  if (StateOf(p, s)) {
    j["online"] = OnLine(p);
    if (s.coverOpen != KAV_UNKNOWN) j["cover"] = s.coverOpen == KAV_YES ? "open" : "closed";
    // The JSON writes "near end" with a space, whereas the metric's label is near_end; the other
    // states share PaperLabel's text.
    if (s.paper != KAV_UNKNOWN) j["paper"] = s.paper == KAV_PAPER_NEAR_END ? "near end" : PaperLabel(s.paper);
    if (s.error != KAV_UNKNOWN) j["error"] = s.error != KAV_ERROR_NONE;
    j["from"] = s.report == KAV_REPORT_AUTOMATIC ? "automatic status" : "real-time status";
  }
  // Created explicitly as an array so that an empty record is written as [] and not as null;
  // `requests` below is made an object for the same reason.
  nlohmann::ordered_json record = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < std::min(p.record.size(), kShownRecordBytes); ++i) record.push_back(p.record[i]);
  j["record"] = record;
  j["served"] = p.served;
  j["exclusive"] = p.exclusive;
  j["portOpen"] = p.portOpen;
  j["statusAvailable"] = Describable(p);
  // Null until the printer has answered once, since lastAnswerTick gives no age before that. Both
  // branches are wrapped because ?: needs one common type.
  j["statusAgeSeconds"] = p.answered ? nlohmann::ordered_json(Age(p, nowTick)) : nlohmann::ordered_json(nullptr);
  j["statusChanges"] = p.statusChanges;
  j["losses"] = p.losses;
  j["recoveries"] = p.recoveries;
  j["scannerTransfers"] = p.scanTransfers;
  nlohmann::ordered_json requests = nlohmann::ordered_json::object();
  for (std::size_t k = 0; k < kRequestKinds; ++k) {
    nlohmann::ordered_json byResult = nlohmann::ordered_json::object();
    for (std::size_t r = 0; r < kResultLabels; ++r)
      if (p.requests.served[k][r]) byResult[kResultJsonNames[r]] = p.requests.served[k][r];
    // A kind that has served nothing is left out, unlike in the metrics, where its "ok" line
    // stands at 0.
    if (!byResult.empty()) requests[kKindNames[k]] = byResult;
  }
  j["requests"] = requests;
  return j;
}

}  // namespace

std::size_t ResultIndex(RequestKind kind, int result) {
  const bool exchange = kind == RequestKind::DirectIO || kind == RequestKind::DirectIOLarge;
  // For the two direct exchanges the busy code is counted as a time-out; for the other kinds it
  // keeps its own label. This has to come before the general mapping, which would file it under
  // "busy".
  if (exchange && result == VQL_ERR_BUSY) return kTimedOut;
  // Codes 0 to -5 map to 0 to 5, so -3 gives "paper_out"; positive results and -6 or lower go to
  // "other". The range is checked before the sign is turned, so even the smallest int is never
  // negated.
  return result <= 0 && result > -static_cast<int>(kCodeLabels) ? static_cast<std::size_t>(-result) : kOtherResult;
}

// The limits are inclusive, matching the "le" of the exposition, and must ascend. With limits 10
// and 50, a time of 10 falls in bucket 0, 11 in bucket 1 and 51 in bucket 2. `counts` therefore
// needs one entry more than there are limits.
void DurationHistogram::Add(std::uint32_t ms) {
  std::size_t b = 0;
  while (b < kDurationBucketsMs.size() && ms > kDurationBucketsMs[b]) ++b;
  ++counts[b];
  sumMs += ms;
}

// Summed on demand instead of being kept as a field, so the total cannot drift from the buckets.
std::uint64_t DurationHistogram::Count() const {
  std::uint64_t n = 0;
  for (auto c : counts) n += c;
  return n;
}

void RequestStats::Add(RequestKind kind, int result, std::uint32_t ms) {
  // The value serves as an index without a check, so `kind` must be one of the kRequestKinds
  // request kinds.
  const auto k = static_cast<std::size_t>(kind);
  ++served[k][ResultIndex(kind, result)];
  duration[k].Add(ms);
}

bool DecodeRecord(const std::vector<std::uint8_t>& meanings, const std::vector<std::uint8_t>& record, KavStatus& out) {
  // Cleared first so that nothing from an earlier decoding remains, with the structure's size
  // filled in before KavDecodeStatus gets it. Callers should use `out` only when the result is
  // true.
  out = KavStatus{};
  out.size = sizeof out;
  return KavDecodeStatus(meanings.data(), static_cast<unsigned>(meanings.size()), record.data(),
                         static_cast<unsigned>(record.size()), &out) == KAV_DECODED;
}

// Returns nullptr for anything but the three known states, so a caller has to sort out KAV_UNKNOWN
// before building text from the result.
const char* PaperLabel(int paper) {
  switch (paper) {
    case KAV_PAPER_OK: return "ok";
    case KAV_PAPER_NEAR_END: return "near_end";
    case KAV_PAPER_OUT: return "out";
    default: return nullptr;
  }
}

std::string PrometheusText(const MonitorFacts& m, const std::vector<PortSnapshot>& ports, std::uint32_t nowTick) {
  Exposition e;
  e.Family("kavloif_monitor_build_info", "gauge", "The monitor's build; always 1.");
  e.Sample("version=\"" + Escaped(m.version) + "\"", 1);
  e.Family("kavloif_monitor_start_time_seconds", "gauge", "When the monitor started, in seconds since 1970.");
  // Empty labels make Sample leave out the braces altogether.
  e.Sample("", m.startTime);

  auto flag = [](bool b) { return b ? 1.0 : 0.0; };
  PerPort(e, ports, "kavloif_port_exclusive", "gauge", "0 while another monitor serves the port.",
          [&](const PortSnapshot& p) { return flag(p.exclusive); });
  PerPort(e, ports, "kavloif_block_served", "gauge", "Whether the monitor serves a communication block for the port.",
          [&](const PortSnapshot& p) { return flag(p.served); });
  PerPort(e, ports, "kavloif_port_open", "gauge", "Whether the monitor holds the printer port open.",
          [&](const PortSnapshot& p) { return flag(p.portOpen); });
  PerPort(e, ports, "kavloif_status_available", "gauge",
          "Whether the monitor has a status of the printer to give applications.",
          [&](const PortSnapshot& p) { return flag(Describable(p)); });
  // Filtered by p.served alone, not by the presence of a status: a served port whose printer is
  // lost shows 0 here instead of losing its series.
  PerPort(e, ports, "kavloif_printer_online", "gauge", "Whether the printer is on line.",
          [&](const PortSnapshot& p) { return flag(OnLine(p)); },
          [](const PortSnapshot& p) { return p.served; });

  e.Family("kavloif_paper", "gauge", "The paper sensor: 1 for the state it reports (ok, near_end, out).");
  // Each port with a known paper state gets three series, one of them 1: near the end of the roll
  // gives ok 0, near_end 1, out 0. Writing the zeros too makes the old state drop to 0 when the
  // paper changes.
  for (const auto& p : ports) {
    KavStatus s;
    if (!StateOf(p, s) || s.paper == KAV_UNKNOWN) continue;
    for (int state : {KAV_PAPER_OK, KAV_PAPER_NEAR_END, KAV_PAPER_OUT})
      e.Sample(PortLabel(p) + ",state=\"" + PaperLabel(state) + "\"", flag(s.paper == state));
  }
  // A field of the state: its series is there while the field is known.
  auto field = [](int KavStatus::*f, auto value) {
    // Returns the value and its filter as a pair for PerPort. Both lambdas copy `f` and `value`,
    // because they outlive this call.
    return std::pair<PortValue, PortFilter>{[f, value](const PortSnapshot& p) {
                                              KavStatus s;
                                              // The result can be ignored: PerPort calls this only
                                              // after the filter below has decoded the same
                                              // snapshot successfully.
                                              StateOf(p, s);
                                              return value(s.*f) ? 1.0 : 0.0;
                                            },
                                            [f](const PortSnapshot& p) {
                                              KavStatus s;
                                              return StateOf(p, s) && s.*f != KAV_UNKNOWN;
                                            }};
  };
  const auto cover = field(&KavStatus::coverOpen, [](int v) { return v == KAV_YES; });
  PerPort(e, ports, "kavloif_cover_open", "gauge", "Whether the printer's cover is open.", cover.first, cover.second);
  // Every known code other than KAV_ERROR_NONE counts as 1; which error it is does not show in the
  // metric.
  const auto error = field(&KavStatus::error, [](int v) { return v != KAV_ERROR_NONE; });
  PerPort(e, ports, "kavloif_printer_error", "gauge", "Whether the printer reports an error.", error.first,
          error.second);
  // Depends on p.answered and not on a status being available, so the age stays visible and keeps
  // growing while the printer is silent.
  PerPort(e, ports, "kavloif_status_age_seconds", "gauge", "Seconds since the printer last sent anything.",
          [&](const PortSnapshot& p) { return Age(p, nowTick); }, [](const PortSnapshot& p) { return p.answered; });

  // Makes a PortValue from a pointer to a 64-bit counter. The conversion to double is exact up to
  // 2^53.
  auto count = [](std::uint64_t PortSnapshot::*field) {
    return [field](const PortSnapshot& p) { return static_cast<double>(p.*field); };
  };
  // The counters have no filter, so they stay present through a loss of the printer or its status.
  PerPort(e, ports, "kavloif_status_changes_total", "counter", "Status postings that changed what applications see.",
          count(&PortSnapshot::statusChanges));
  PerPort(e, ports, "kavloif_port_losses_total", "counter",
          "Times the printer was lost (the port did not open or the printer did not answer).",
          count(&PortSnapshot::losses));
  PerPort(e, ports, "kavloif_port_recoveries_total", "counter", "Times the printer came back after a loss.",
          count(&PortSnapshot::recoveries));
  PerPort(e, ports, "kavloif_scanner_transfers_total", "counter",
          "Scanner transfers that delivered data to the application.", count(&PortSnapshot::scanTransfers));
  Requests(e, ports);
  return e.Text();
}

// Takes two clocks: nowTick in milliseconds for the ages of the answers, and nowTime in seconds,
// on the same scale as m.startTime, for the uptime.
std::string StatusJson(const MonitorFacts& m, const std::vector<PortSnapshot>& ports, std::uint32_t nowTick,
                       double nowTime) {
  nlohmann::ordered_json j;
  j["version"] = kStatusJsonVersion;
  j["monitor"] = {{"version", m.version}, {"startTime", m.startTime}, {"uptimeSeconds", nowTime - m.startTime}};
  // Set before the loop so that a monitor without ports yields [] and not null.
  j["ports"] = nlohmann::ordered_json::array();
  for (const auto& p : ports) j["ports"].push_back(PortJson(p, nowTick));
  // Every text here is the monitor's own, but a dump never throws on a bad byte.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace kav::mon
