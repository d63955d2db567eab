// The status page at "/": each port's state in words and colour, the history
// that the published snapshots make, the escaping of every text from outside,
// and, over the simulation, a worker whose printer is lost and comes back.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KavLoifProfile.h"
#include "monitor/http.h"
#include "monitor/monitor.h"
#include "monitor/status_page.h"
#include "port_fixture.h"
#include "sim/model_scripts.h"
#include "sim/printer_model.h"
#include "sim/sim_devices.h"

namespace kavtest {
namespace {

using Bytes = std::vector<std::uint8_t>;
using kav::mon::PortSnapshot;
using kav::mon::PortState;

constexpr std::uint32_t kNow = 50000;
constexpr double kWallNow = 1798815600;  // 2027-01-01 15:00:00 UTC
const kav::mon::MonitorFacts kFacts{"1.2.3", kWallNow - 3600};

// Takes the meanings from the stock profile, so the states below come from real decoding of record
// bytes.
Bytes ModelMeanings() {
  kav::profile::Compiled c;
  EXPECT_TRUE(kav::profile::ModelPrinter(c));
  return c.meanings;
}

// A served model-printer port whose last posting is `asb` (record bytes 4..7).
PortSnapshot Served(const Bytes& asb) {
  PortSnapshot p;
  p.port = "COM5";
  p.served = p.portOpen = p.statusAvailable = p.answered = true;
  p.meanings = ModelMeanings();
  // Sixteen bytes hold the status at 4 to 7 with room to spare; asb may have at most 12 bytes. An
  // empty asb leaves zeros, in which the decoder finds no report.
  p.record.assign(16, 0);
  std::copy(asb.begin(), asb.end(), p.record.begin() + 4);
  // Heard 1.5 s before the page's tick, which the page rounds to 'last heard 2 s ago'.
  p.lastAnswerTick = kNow - 1500;
  p.publishedTick = kNow;
  return p;
}

// What a slot gives after the worker published these snapshots in turn.
PortSnapshot Through(const std::vector<PortSnapshot>& published) {
  // The slot builds the history as snapshots are published, so the copy from Read carries changes
  // that the arguments did not have. The vector must be oldest first.
  kav::mon::SnapshotSlot slot;
  for (const auto& s : published) slot.Publish(s);
  return slot.Read();
}

// Takes the snapshot by value, so one prototype can be placed at several ticks; the tick of the
// last answer stays as it was.
PortSnapshot At(PortSnapshot s, std::uint32_t tick) {
  s.publishedTick = tick;
  return s;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The names of every element in the page, in order: what a browser would build.
std::vector<std::string> Tags(const std::string& page) {
  // A name is what stands between '<' and the next space or '>', so a td with a class gives td and
  // its closing one gives /td. Any '<' counts, which makes one that was not escaped show up as a
  // foreign name.
  std::vector<std::string> tags;
  for (std::size_t at = page.find('<'); at != std::string::npos; at = page.find('<', at + 1)) {
    std::size_t end = at + 1;
    while (end < page.size() && page[end] != ' ' && page[end] != '>') ++end;
    tags.push_back(page.substr(at + 1, end - at - 1));
  }
  return tags;
}

TEST(StatusPage, EachStateInWordsAndColour) {
  auto with = [](PortSnapshot p, const std::function<void(PortSnapshot&)>& change) {
    change(p);
    return p;
  };
  // The rows also fix which state wins: with 0x38, 0x20 and 0x0F both cover and paper are bad, and
  // the state is cover open while the detail names both. A record that cannot be read leaves the
  // state to the port's own flags: on line and green, with the detail admitting that its meaning
  // is not known.
  const struct {
    const char* name;
    PortSnapshot snapshot;
    PortState state;
    const char* words;
    const char* colour;
    const char* detail;
  } cases[] = {
      {"all well", Served({0x10, 0, 0, 0}), PortState::OnLine, "on line", "green",
       "paper ok, cover closed, no error, on line, from the automatic status"},
      {"near end", Served({0x10, 0, 0x03, 0}), PortState::PaperNearEnd, "paper near end", "amber",
       "paper near end, cover closed"},
      {"paper out", Served({0x18, 0x20, 0x0F, 0}), PortState::PaperOut, "paper out", "red", "paper out, cover closed"},
      {"cover open", Served({0x38, 0, 0, 0}), PortState::CoverOpen, "cover open", "red", "paper ok, cover open"},
      {"cover open and paper out", Served({0x38, 0x20, 0x0F, 0}), PortState::CoverOpen, "cover open", "red",
       "paper out, cover open"},
      {"error", Served({0x18, 0x40, 0, 0}), PortState::Error, "error", "red", ", error,"},
      {"off line in the record", Served({0x18, 0, 0, 0}), PortState::OffLine, "off line", "red", "no error, off line"},
      {"record with no report", with(Served({}), [](PortSnapshot& p) { p.record.assign(16, 0); }), PortState::OnLine,
       "on line", "green", "what the record means is not known"},
      {"meanings not known", with(Served({0x38, 0x20, 0, 0}), [](PortSnapshot& p) { p.meanings.clear(); }),
       PortState::OnLine, "on line", "green", "what the record means is not known"},
      {"off line at the port", with(Served({0x10, 0, 0, 0}), [](PortSnapshot& p) {
         p.statusAvailable = false;
         p.offline = true;
       }),
       PortState::OffLine, "off line", "red", "the port shows the printer not ready"},
      {"lost", with(Served({0x10, 0, 0, 0}), [](PortSnapshot& p) { p.statusAvailable = p.portOpen = false; }),
       PortState::Lost, "lost", "red", "no status for applications"},
      {"lost, the port open again", with(Served({0x10, 0, 0, 0}), [](PortSnapshot& p) {
         // portOpen stays true from Served, so the lost flag has to tell this case from a printer
         // that is merely not ready.
         p.statusAvailable = false;
         p.lost = true;
       }),
       PortState::Lost, "lost", "red", "no status for applications"},
      {"waiting for the first status", with(Served({}), [](PortSnapshot& p) {
         p.statusAvailable = p.answered = false;
         p.record.clear();
       }),
       PortState::WaitingForStatus, "waiting for status", "amber", "has not answered yet"},
      {"no block", with(PortSnapshot{}, [](PortSnapshot& p) { p.port = "COM5"; }), PortState::NoBlock, "not served",
       "grey", "no application has created a block for this port"},
      {"another monitor", with(PortSnapshot{}, [](PortSnapshot& p) {
         // Differs from the row before by this flag alone, which turns 'not served' into 'other
         // monitor'.
         p.port = "COM5";
         p.exclusive = false;
       }),
       PortState::OtherMonitor, "other monitor", "grey", "another monitor serves this port"},
  };
  for (const auto& c : cases) {
    const PortState s = kav::mon::PortStateOf(c.snapshot);
    EXPECT_EQ(s, c.state) << c.name;
    EXPECT_STREQ(kav::mon::StateWords(s), c.words) << c.name;
    EXPECT_STREQ(kav::mon::ColourName(kav::mon::ColourOf(s)), c.colour) << c.name;
    const std::string page = kav::mon::StatusPage(kFacts, {Through({c.snapshot})}, kNow, kWallNow);
    // Exactly one match: class and words must stand together, and the state must appear once for
    // the port.
    EXPECT_EQ(Count(page, std::string("<span class=\"state ") + c.colour + "\">" + c.words + "</span>"), 1u)
        << c.name;
    EXPECT_NE(page.find(c.detail), std::string::npos) << c.name << "\n" << page;
  }
}

// Every element of the page is one of its own; what came from outside shows
// as text, and what is not well-formed UTF-8 or a control character as U+FFFD.
TEST(StatusPage, EveryTextFromOutsideIsEscaped) {
  // Malformed bytes are replaced one by one: E2 82 before a quote gives two U+FFFD and then the
  // escaped quote, so a cut character cannot swallow what follows. The C1 control is a well-formed
  // character of two bytes and gives a single U+FFFD. The control row adds its zero byte as a
  // separate string, because the first part ends at its stated 8 bytes.
  const struct {
    const char* name;
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain", "COM5", "COM5"},
      {"markup", "<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"out of an attribute", "\"'><img src=x onerror=alert(1)>", "&quot;&#39;&gt;&lt;img src=x onerror=alert(1)&gt;"},
      {"a reference already", "&amp;&#60;", "&amp;amp;&amp;#60;"},
      {"UTF-8 kept", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x96\xA8 \xC2\xA0",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x96\xA8 \xC2\xA0"},
      {"tab and line end kept", "a\tb\r\nc", "a\tb\r\nc"},
      {"control bytes", std::string("a\x01\x1B[31m\x7F", 8) + std::string(1, '\0'),
       "a\xEF\xBF\xBD\xEF\xBF\xBD[31m\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"C1 control", "a\xC2\x85z", "a\xEF\xBF\xBDz"},
      {"lone lead byte before markup", "\xC3<b>", "\xEF\xBF\xBD&lt;b&gt;"},
      {"lead byte swallowing a quote", "\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD&quot;"},
      {"overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong in three bytes", "\xE0\x80\xBC", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut at the end", "ab\xF0\x9F\x96", "ab\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(kav::mon::HtmlText(c.text), c.shown) << c.name;

  // Ends in a lone lead byte, which would take in whatever the page puts behind it if it were
  // copied through.
  const std::string hostile = "<script>alert(1)</script>\"'><img src=x onerror=alert(1)>&\xC3";
  PortSnapshot lost = Served({0x10, 0, 0, 0});
  lost.port = hostile;
  lost.statusAvailable = lost.portOpen = false;
  // A raised count of losses makes this a failure in the history, so the hostile reason reaches
  // both the last failure and the list of changes.
  lost.losses = 1;
  lost.lastLoss = "the port does not open: " + hostile;
  const kav::mon::MonitorFacts facts{"</title><b>1.2.3</b>", kFacts.startTime};
  const std::string page = kav::mon::StatusPage(facts, {Through({lost})}, kNow, kWallNow);

  // The complete set of element names the page may use; an element newly added to the page has to
  // be added here too.
  const std::vector<std::string> own = {"!DOCTYPE", "html", "head", "meta", "title", "/title", "style", "/style",
                                        "/head", "body", "h1", "/h1", "p", "/p", "table", "thead", "tr", "th", "/th",
                                        "/tr", "/thead", "tbody", "td", "code", "/code", "span", "/span", "br",
                                        "small", "/small", "/td", "ol", "li", "/li", "/ol", "/tbody", "/table", "a",
                                        "/a", "/body", "/html"};
  for (const std::string& tag : Tags(page))
    EXPECT_NE(std::find(own.begin(), own.end(), tag), own.end()) << "<" << tag << " in\n" << page;
  const std::string shown = kav::mon::HtmlText(hostile);
  EXPECT_EQ(Count(page, shown), 3u) << "the port, the failure and the change\n" << page;
  EXPECT_NE(page.find("KavStmMon &lt;/title&gt;&lt;b&gt;1.2.3&lt;/b&gt;"), std::string::npos) << page;
}

TEST(StatusPage, RefreshesItselfWithoutScript) {
  const std::string page = kav::mon::StatusPage(kFacts, {Through({Served({0x10, 0, 0, 0})})}, kNow, kWallNow);
  const std::size_t head = page.find("</head>");
  ASSERT_NE(head, std::string::npos);
  // rfind from position 0 can match at the start alone, so this asks whether the page begins with
  // that line.
  EXPECT_EQ(page.rfind("<!DOCTYPE html>\n", 0), 0u);
  // Fails for a missing element too: find then gives npos, which is larger than head.
  EXPECT_LT(page.find("<meta charset=\"utf-8\">"), head);
  EXPECT_LT(page.find("<meta http-equiv=\"refresh\" content=\"5\">"), head);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"/metrics\">"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"/status\">"), std::string::npos);
  EXPECT_NE(page.find("KavStmMon 1.2.3, running since 2027-01-01 14:00:00 UTC (1 h). Shown at 2027-01-01 15:00:00 UTC"),
            std::string::npos)
      << page;
  EXPECT_NE(kav::mon::StatusPage(kFacts, {}, kNow, kWallNow).find("No ports are configured."), std::string::npos);
}

// The history keeps a change per new state, with its time; the last one is
// "since when", and a new count of losses is the last failure with its reason.
TEST(StatusPage, LastChangesAndTheLastFailure) {
  const PortSnapshot well = Served({0x10, 0, 0, 0});
  const PortSnapshot out = Served({0x18, 0x20, 0x0F, 0});
  PortSnapshot lost = well;
  lost.statusAvailable = lost.portOpen = false;
  lost.losses = 1;
  lost.lastLoss = "the printer fell silent";
  PortSnapshot back = well;
  // Count and reason stay after the recovery. An unchanged count is no new loss, so the last
  // failure keeps the time of the lost snapshot and the return to on line gets no reason.
  back.losses = 1;
  back.lastLoss = lost.lastLoss;
  back.recoveries = 1;
  // 50000 - 300000 wraps below zero to 4294717296, so the sequence also crosses the wrap of the
  // 32-bit tick, between the return at t0 + 180000 and the last snapshot.
  const std::uint32_t t0 = kNow - 300000;  // five minutes before the page
  // The states come in pairs, and the second of a pair adds no change: eight snapshots give four
  // changes, timed at the first of each pair.
  const PortSnapshot s = Through({At(well, t0), At(well, t0 + 1000), At(out, t0 + 60000), At(out, t0 + 61000),
                                  At(lost, t0 + 120000), At(lost, t0 + 121000), At(back, t0 + 180000),
                                  At(back, kNow - 10)});
  const auto& changes = s.history.Changes();
  ASSERT_EQ(changes.size(), 4u);
  const PortState want[] = {PortState::OnLine, PortState::PaperOut, PortState::Lost, PortState::OnLine};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(changes[i].state, want[i]) << i;
  EXPECT_EQ(changes[2].reason, "the printer fell silent");
  EXPECT_EQ(changes[3].reason, "") << "only a change to lost says why";
  EXPECT_EQ(changes[3].atMs - changes[0].atMs, 180000u);
  EXPECT_TRUE(s.history.LastFailure().happened);
  EXPECT_EQ(s.history.LastFailure().atMs - changes[0].atMs, 120000u);

  const std::string page = kav::mon::StatusPage(kFacts, {s}, kNow, kWallNow);
  // The page at 15:00:00; the port came back at 14:58:00, lost at 14:57:00.
  EXPECT_NE(page.find("<td class=\"when\">14:58:00<br><small>for 2 min</small>"), std::string::npos) << page;
  EXPECT_NE(page.find("the printer fell silent<br><small>14:57:00, 3 min ago; 1 loss in all</small>"),
            std::string::npos)
      << page;
  // The page lists the newest change first, while Changes() is oldest first.
  EXPECT_NE(page.find("<ol><li>14:58:00 on line</li><li>14:57:00 lost: the printer fell silent</li>"
                      "<li>14:56:00 paper out</li><li>14:55:00 on line</li></ol>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("last heard 2 s ago"), std::string::npos) << page;

  const std::string quiet = kav::mon::StatusPage(kFacts, {Through({At(well, t0)})}, kNow, kWallNow);
  EXPECT_NE(quiet.find("none since the monitor started"), std::string::npos);
}

TEST(StatusPage, HistoryIsShortAndSurvivesTheTickWrap) {
  // Odd i is cover open and even i on line, so each snapshot is a change, and three times as many
  // arrive as the history keeps.
  std::vector<PortSnapshot> flapping;
  for (std::uint32_t i = 0; i < 3 * kav::mon::PortHistory::kKept; ++i)
    flapping.push_back(At(Served({i % 2 ? std::uint8_t{0x38} : std::uint8_t{0x10}, 0, 0, 0}), 1000 * i));
  const PortSnapshot f = Through(flapping);
  ASSERT_EQ(f.history.Changes().size(), kav::mon::PortHistory::kKept);
  // The last index, 3 x kKept - 1, is odd and so cover open as long as kKept is even; an odd kKept
  // would need the other state here.
  EXPECT_EQ(f.history.Changes().back().state, PortState::CoverOpen) << "the newest kept";
  // The kept changes are consecutive and one second apart, so kKept of them span kKept - 1
  // seconds.
  EXPECT_EQ(f.history.Changes().back().atMs - f.history.Changes().front().atMs,
            1000u * (kav::mon::PortHistory::kKept - 1));

  // On line for 60 days, published every hour across two wraps of the
  // 32-bit tick.
  kav::mon::SnapshotSlot slot;
  // This is 65536 ms before the wrap, so the first step crosses it. The 60 days are 5184000000 ms,
  // more than the 4294967296 ms of a full turn, so a second wrap follows.
  std::uint32_t tick = 0xFFFF0000u;
  // Steps of an hour stay far below a full turn, so the difference between two ticks has one
  // reading. Both ends are included, which makes 1441 snapshots.
  for (int hour = 0; hour <= 60 * 24; ++hour, tick += 3600000) slot.Publish(At(Served({0x10, 0, 0, 0}), tick));
  const PortSnapshot s = slot.Read();
  // Takes back the hour that the loop added after its last snapshot.
  const std::uint32_t last = tick - 3600000;
  ASSERT_EQ(s.history.Changes().size(), 1u);
  // The expected sum does not fit in 32 bits, so the history has to keep a wider time than the
  // tick.
  EXPECT_EQ(s.history.MsAt(last + 16) - s.history.Changes().back().atMs, 60ull * 24 * 3600 * 1000 + 16);
  // The time has to stop at the last snapshot: taken as an unsigned difference, 16 ms back would
  // be 4294967280 ms ahead, almost 50 days.
  EXPECT_EQ(s.history.MsAt(last - 16), s.history.MsAt(last)) << "a tick read before the last snapshot";
  const std::string page = kav::mon::StatusPage(kFacts, {s}, last, kWallNow);
  EXPECT_NE(page.find(">2026-11-02 15:00:00 UTC<br><small>for 60 d</small>"), std::string::npos) << page;
}

TEST(StatusPage, TimesAreUtcWhateverTheClockSays) {
  // Fractions are dropped, so 1700000000.9 shows second 20. Values outside the range stop at its
  // ends: negative ones and NaN at 1970, 1e300 at the last second of 9999. Those have to be caught
  // before a conversion to an integer type, which is undefined in C++ for a value that does not
  // fit.
  const struct {
    double seconds;
    const char* text;
  } cases[] = {
      {0, "1970-01-01 00:00:00 UTC"},
      {1700000000.9, "2023-11-14 22:13:20 UTC"},
      {951782400, "2000-02-29 00:00:00 UTC"},
      {4107542399, "2100-02-28 23:59:59 UTC"},
      {-5, "1970-01-01 00:00:00 UTC"},
      {1e300, "9999-12-31 23:59:59 UTC"},
      {std::numeric_limits<double>::quiet_NaN(), "1970-01-01 00:00:00 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(kav::mon::UtcTime(c.seconds), c.text) << c.seconds;
}

TEST(StatusPage, ServedAtTheRootAsHtml) {
  // The callbacks are told apart by position, and '/' has to reach the third. Their bodies differ,
  // so a wrong route would show.
  const kav::mon::Pages pages{[] { return std::string("m 1\n"); }, [] { return std::string("{}\n"); },
                              [] { return std::string("<!DOCTYPE html>\n<p>page</p>\n"); }};
  const struct {
    const char* request;
    int status;
    bool body;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: till\r\n\r\n", 200, true},
      {"GET /?refresh=1 HTTP/1.0\r\n\r\n", 200, true},
      {"HEAD / HTTP/1.1\r\n\r\n", 200, false},
  };
  for (const auto& c : cases) {
    const auto h = kav::mon::ParseRequestHead(c.request);
    const auto r = kav::mon::Respond(h, pages);
    EXPECT_EQ(r.status, c.status) << c.request;
    EXPECT_EQ(r.contentType, "text/html; charset=utf-8") << c.request;
    const std::string sent = kav::mon::FormatResponse(r, h.method == "HEAD");
    EXPECT_NE(sent.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos) << c.request;
    // The length is that of r.body for HEAD too, although formatting leaves the body out.
    EXPECT_NE(sent.find("\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n"), std::string::npos);
    EXPECT_EQ(sent.find("<p>page</p>") != std::string::npos, c.body) << c.request;
  }
}

// ---- a worker's snapshots over the simulation --------------------------------------------------------

kav::mon::Timing FastTiming() {
  // Small values for three of the waits, so that the worker passes through its states within the
  // limit of Eventually; other members keep their defaults.
  kav::mon::Timing t;
  t.AttachPoll = 10;
  t.DetachGrace = 200;
  t.NamespaceLook = 200;
  return t;
}

bool Eventually(const std::function<bool()>& done, int ms = 3000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One more look after the deadline, for a thread that slept past it while the condition became
  // true.
  return done();
}

class StatusPageWorkerTest : public PortTest {
 protected:
  void SetUp() override {
    PortTest::SetUp();
    // The worker and Eventually wait in real time, so the simulation has to run on the same clock.
    sim::UseRealClock();
    UsePlatform(2);
    device_ = sim::AddSerialPort("COM1");
    printer_ = std::make_shared<sim::PrinterModel>();
    device_->Attach(printer_);
    ASSERT_EQ(ModelProfile().Create("COM1"), VQL_OK);
    // The setters address the block by name, VQSTMComMem plus the port, so it must have been
    // created first.
    VQLSetPrnMonInterval("VQSTMComMemCOM1", 150);
    VQLSetReadWaitTimeOut("VQSTMComMemCOM1", 200);
  }
  // The block goes first, then the monitor, then the base class, so the monitor is gone before the
  // base cleans up. reset does nothing when a test ended before making one.
  void TearDown() override {
    VQLDeleteComMemory("VQSTMComMemCOM1");
    monitor_.reset();
    PortTest::TearDown();
  }
  template <class F>
  void Printer(F change) {
    auto lock = sim::DeviceLock();
    change(*printer_);
  }
  // Worker 0 serves COM1, the one port the test gives the monitor. A call takes a new snapshot and
  // needs monitor_ to be set.
  PortState Now() const { return kav::mon::PortStateOf(monitor_->Worker(0).Snapshot()); }

  std::shared_ptr<sim::SerialDevice> device_;
  std::shared_ptr<sim::PrinterModel> printer_;
  std::unique_ptr<kav::mon::Monitor> monitor_;
};

TEST_F(StatusPageWorkerTest, APrinterLostAndBackLeavesItsReasonAndChanges) {
  monitor_ = std::make_unique<kav::mon::Monitor>(std::vector<std::string>{"COM1"}, FastTiming());
  monitor_->Start();
  // Waiting for on line first puts that state into the history, which the check of the change
  // before the loss relies on.
  ASSERT_TRUE(Eventually([&] { return Now() == PortState::OnLine; }));
  Printer([](sim::PrinterModel& m) { m.SetSilent(true); });
  ASSERT_TRUE(Eventually([&] { return Now() == PortState::Lost; }));
  // Both settings in one locked change: were the printer to answer first with paper loaded, an on
  // line state could slip in between, and the loss would no longer be the last change but one.
  Printer([](sim::PrinterModel& m) {
    m.SetSilent(false);
    m.SetPaperOut(true);
  });
  ASSERT_TRUE(Eventually([&] { return Now() == PortState::PaperOut; }));

  // One copy for the checks on the history, as the worker may go on publishing.
  const PortSnapshot s = monitor_->Worker(0).Snapshot();
  EXPECT_NE(s.publishedTick, 0u);
  // ... on line, lost (the port opened again meanwhile, the printer silent), paper out.
  const auto& changes = s.history.Changes();
  // At least three, since other states may come before on line; the ASSERT also protects the
  // iterators counted back from the end.
  ASSERT_GE(changes.size(), 3u);
  const auto lost = changes.end() - 2;
  EXPECT_EQ(lost->state, PortState::Lost);
  EXPECT_EQ((lost - 1)->state, PortState::OnLine);
  EXPECT_EQ(changes.back().state, PortState::PaperOut);
  EXPECT_FALSE(lost->reason.empty());
  EXPECT_EQ(lost->reason, s.lastLoss);
  EXPECT_EQ(s.history.LastFailure().reason, s.lastLoss);
  EXPECT_EQ(s.history.LastFailure().atMs, lost->atMs);
  EXPECT_LE(lost->atMs, changes.back().atMs);
  // The live tick, because the worker's snapshots carry real ticks; kNow belongs to the handmade
  // ones.
  const std::string page = kav::mon::StatusPage(kFacts, {s}, GetTickCount(), kWallNow);
  EXPECT_NE(page.find(" lost: " + kav::mon::HtmlText(s.lastLoss) + "</li>"), std::string::npos) << page;
  EXPECT_NE(page.find("<span class=\"state red\">paper out</span>"), std::string::npos) << page;
}

}  // namespace
}  // namespace kavtest
