// The service's event sink over the simulated event log: what each event
// hands ReportEventA (the source, the type, the message id of the exe's
// message table, the two inserts), and a log that does not open or refuses
// a report costs the monitor nothing but the report.
#include <string>
#include <vector>

#include "fixture.h"
#include "monitor/event_log.h"
#include "sim/sim_event_log.h"

namespace kavtest {
namespace {

using kav::mon::EventKind;

class EventLogTest : public SimTest {};

// The ids are those of monitor/messages.mc: severity in the top two bits.
TEST_F(EventLogTest, EachEventIsItsMessageWithThePortAndTheDetail) {
  const struct {
    EventKind kind;
    WORD type;
    DWORD id;
  } cases[] = {
      {EventKind::Started, EVENTLOG_INFORMATION_TYPE, 0x40000001},
      {EventKind::Stopped, EVENTLOG_INFORMATION_TYPE, 0x40000002},
      {EventKind::PrinterLost, EVENTLOG_WARNING_TYPE, 0x80000003},
      {EventKind::PrinterBack, EVENTLOG_INFORMATION_TYPE, 0x40000004},
      {EventKind::PaperOut, EVENTLOG_WARNING_TYPE, 0x80000005},
      {EventKind::PaperLoaded, EVENTLOG_INFORMATION_TYPE, 0x40000006},
      {EventKind::CoverOpen, EVENTLOG_WARNING_TYPE, 0x80000007},
      {EventKind::CoverClosed, EVENTLOG_INFORMATION_TYPE, 0x40000008},
      {EventKind::ConfigurationError, EVENTLOG_ERROR_TYPE, 0xC0000009},
      {EventKind::BlockRefused, EVENTLOG_WARNING_TYPE, 0x8000000A},
  };
  ASSERT_EQ(std::size(cases), std::size(kav::mon::kEventKinds)) << "every kind has its case";
  {
    kav::mon::EventLog log;
    for (const auto& c : cases) log.Report(c.kind, "COM1", std::string("because ") + kav::mon::EventName(c.kind));
    EXPECT_EQ(log.Failures(), 0u);
  }
  const auto reported = sim::ReportedEvents();
  ASSERT_EQ(reported.size(), std::size(cases));
  for (std::size_t i = 0; i < reported.size(); ++i) {
    const auto& r = reported[i];
    const char* name = kav::mon::EventName(cases[i].kind);
    EXPECT_EQ(r.source, "KavStmMon") << name;
    EXPECT_EQ(r.type, cases[i].type) << name;
    EXPECT_EQ(r.category, 0) << name;
    EXPECT_EQ(r.id, cases[i].id) << name;
    EXPECT_EQ(r.strings, (std::vector<std::string>{"COM1", std::string("because ") + name})) << name;
  }
}

TEST_F(EventLogTest, ALogThatRefusesCostsOnlyTheReport) {
  const struct {
    const char* name;
    const char* failing;
    sim::FaultMode mode;
    std::size_t recorded;  // of three reports
    std::vector<DWORD> outcomes;
  } cases[] = {
      {"the source does not open", "RegisterEventSourceA", sim::FaultMode::Once, 0,
       {ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED}},
      {"one report refused", "ReportEventA", sim::FaultMode::Once, 2, {ERROR_ACCESS_DENIED, 0, 0}},
      {"every report refused", "ReportEventA", sim::FaultMode::Persistent, 0,
       {ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED}},
  };
  for (const auto& c : cases) {
    sim::Reset();
    sim::FailCall(c.failing, 1, ERROR_ACCESS_DENIED, c.mode);
    std::vector<DWORD> outcomes;
    {
      kav::mon::EventLog log([&](EventKind, const std::string&, DWORD error) { outcomes.push_back(error); });
      for (int i = 0; i < 3; ++i) log.Report(EventKind::PaperOut, "COM1", "");
      EXPECT_EQ(log.Failures(), static_cast<std::uint32_t>(3 - c.recorded)) << c.name;
    }
    sim::ClearFaults();
    EXPECT_EQ(outcomes, c.outcomes) << c.name;
    EXPECT_EQ(sim::ReportedEvents().size(), c.recorded) << c.name;
    EXPECT_EQ(sim::Counts(), start_) << c.name << ": " << sim::Describe(sim::Counts());
  }
}

}  // namespace
}  // namespace kavtest
