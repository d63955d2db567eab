// The `meanings` sections: compiled into the byte string that the status
// decoder reads (meanings_format.h), and decoded back so that a compiled
// profile explains to a text that compiles to the same bytes.
#include "meanings.h"

#include <iterator>
#include <string>

#include "meanings_format.h"

namespace kav::profile {
namespace {

namespace km = kav::meanings;

// Turns the meanings sections of a profile into bytes and back. CompileMeanings checks the
// sections against the compiled status script and the record size, and writes the reports behind a
// header whose length and count it fills in as it goes. DecodeMeanings walks such a string with
// one cursor and rebuilds the sections, noting what it has to leave out. Both sides expand a
// status step through StepTests, which is how decoding can tell that stored tests still match
// their step.
constexpr const char* kMeaningNames[] = {nullptr,          "off-line",          "cover-open",
                                         "paper-near-end", "paper-out",         "error-recoverable",
                                         "error-unrecoverable", "error-auto-recoverable", "drawer-open"};
// The two MeaningKind enums are cast into each other by number, and the names are indexed by it. A
// new kind therefore needs the same value in both enums and a name in that slot.
static_assert(std::size(kMeaningNames) == km::kMeaningKindCount);
static_assert(static_cast<std::uint8_t>(MeaningKind::DrawerOpen) ==
              static_cast<std::uint8_t>(km::MeaningKind::DrawerOpen));

// The order in which reports are written, whatever their order in the text. It follows the
// decoder's preference, automatic first.
constexpr ReportKind kReports[] = {ReportKind::Automatic, ReportKind::RealTime};

km::ReportKind WireKind(ReportKind k) {
  return k == ReportKind::Automatic ? km::ReportKind::Automatic : km::ReportKind::RealTime;
}

std::string N(std::uint32_t v) { return std::to_string(v); }

// Low byte first: 0x0102 is written as 02 01, which u16 in DecodeMeanings reverses.
void Put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

}  // namespace

const char* ReportName(ReportKind k) { return k == ReportKind::Automatic ? "automatic-status" : "realtime-status"; }

const char* MeaningName(MeaningKind k) {
  const auto i = static_cast<std::uint8_t>(k);
  return i > 0 && i < km::kMeaningKindCount ? kMeaningNames[i] : "?";
}

// Starts at 1 because slot 0 is a null pointer, which must not be compared with a string_view. k
// is left alone when no name matches.
bool MeaningByName(std::string_view name, MeaningKind& k) {
  for (std::uint8_t i = 1; i < km::kMeaningKindCount; ++i) {
    if (name == kMeaningNames[i]) {
      k = static_cast<MeaningKind>(i);
      return true;
    }
  }
  return false;
}

// Entry i of a step lands at destination + i in the record, so with destination 4 the third entry
// gives a test of record byte 6. Steps are counted from 1.
std::vector<PresenceTest> StepTests(const Script& status, std::uint8_t step) {
  std::vector<PresenceTest> out;
  if (step == 0 || step > status.steps.size()) return out;
  const Step& s = status.steps[step - 1u];
  for (std::size_t i = 0; i < s.entries.size(); ++i) {
    const Entry& e = s.entries[i];
    // One such entry empties the whole result, including the tests already collected, so a step is
    // tested in full or not at all.
    if (e.type > kMatchAndMask) return {};  // a text, skipped or scanner byte is not in the record to test
    out.push_back(PresenceTest{static_cast<std::uint16_t>(s.destination + i), e.type, e.a, e.b});
  }
  return out;
}

std::vector<std::uint8_t> CompileMeanings(const Profile& p, const std::vector<std::uint8_t>& status,
                                          std::uint32_t recordSize, std::vector<Diagnostic>& errors) {
  if (!p.automatic.present && !p.realTime.present) return {};
  auto error = [&](Pos at, std::string m) { errors.push_back(Diagnostic{at, std::move(m)}); };
  // The step patterns as the block holds them: the status script decoded from its own bytes.
  DecodeNotes ignored;
  // StepTests must see the script as DecodeMeanings will see it later, so the compiled bytes are
  // decoded here instead of using p.status.
  Compiled scriptOnly;
  scriptOnly.status = status;
  const Script script = Decode(scriptOnly, ignored).status;

  std::vector<std::uint8_t> b(km::kMagic, km::kMagic + 3);
  b.push_back(km::kVersion);
  // Places held for the total length (bytes 4 and 5) and the report count (byte 6). The count
  // grows with each report written; the length is known at the end.
  Put16(b, 0);
  b.push_back(0);
  for (ReportKind kind : kReports) {
    const ReportMeanings& r = p.Get(kind);
    if (!r.present) continue;
    ++b[6];
    b.push_back(static_cast<std::uint8_t>(WireKind(kind)));
    if (r.presence.empty())
      error(r.at, std::string("meanings ") + ReportName(kind) +
                      " needs a 'present' line: how the decoder tells that the record holds this report");
    // The count goes into one byte, where 256 would become 0. Element 255 is the first one too
    // many, so the error points there.
    if (r.presence.size() > 255) error(r.presence[255].at, "a report has 255 'present' lines at most");
    if (r.meanings.size() > 255) error(r.meanings[255].at, "a report has 255 meanings at most");
    b.push_back(static_cast<std::uint8_t>(r.presence.size()));
    for (const Presence& pr : r.presence) {
      std::vector<PresenceTest> tests = pr.tests;
      // A step line brings no tests of its own from the parser; they are made here. Compiling goes
      // on after an error, so a caller has to look at `errors` before using the bytes.
      if (pr.fromStep) {
        tests = StepTests(script, pr.fromStep);
        if (pr.fromStep > script.steps.size())
          error(pr.stepAt, "the status script has " + N(static_cast<std::uint32_t>(script.steps.size())) +
                               " step(s): there is no step " + N(pr.fromStep));
        else if (tests.empty())
          error(pr.stepAt, "status step " + N(pr.fromStep) +
                               " stores no byte that can be tested (a step of text, skip or scanner entries, or "
                               "none): name a step that stores the report");
      }
      // The parser accepts the names text, skip and scanner in a `present record` line, and they
      // are refused here. The record size is also first known here, and tests made from a step can
      // exceed it too.
      for (const PresenceTest& t : tests) {
        if (t.type > kMatchAndMask)
          error(pr.typeAt, "a presence test is equal, not-equal, or-mask or and-mask: only those bytes are stored");
        if (t.index >= recordSize)
          error(pr.stepAt, "record byte " + N(t.index) + " lies past the " + N(recordSize) +
                               "-byte status record of this profile");
      }
      // The step number is stored beside the expanded tests: the tests can be run without the
      // script, and the number lets DecodeMeanings restore the line as it was written.
      b.push_back(pr.fromStep);
      b.push_back(static_cast<std::uint8_t>(tests.size()));
      for (const PresenceTest& t : tests) {
        Put16(b, t.index);
        b.push_back(t.type);
        b.push_back(t.a);
        b.push_back(t.b);
      }
    }
    b.push_back(static_cast<std::uint8_t>(r.meanings.size()));
    for (const Meaning& m : r.meanings) {
      if (m.index >= recordSize)
        error(m.indexAt, "record byte " + N(m.index) + " lies past the " + N(recordSize) +
                             "-byte status record of this profile");
      b.push_back(static_cast<std::uint8_t>(m.kind));
      Put16(b, m.index);
      // Bit number and flag share a byte: bit 3 that counts when zero becomes 0x83.
      b.push_back(static_cast<std::uint8_t>(m.bit | (m.whenZero ? km::kBitIsZero : 0)));
    }
  }
  // The length includes the header. One report with one record test and one meaning takes 7 + 2 +
  // 2 + 5 + 1 + 4 = 21 bytes.
  b[4] = static_cast<std::uint8_t>(b.size());
  b[5] = static_cast<std::uint8_t>(b.size() >> 8);
  return b;
}

// A report is built in a local and stored once it has been read whole. If the string breaks off,
// the reports before the break stay in the profile and the broken one is dropped.
void DecodeMeanings(const std::vector<std::uint8_t>& v, Profile& p, DecodeNotes& notes) {
  if (v.empty()) return;
  auto note = [&](std::string line) {
    notes.lines.push_back(std::move(line));
    // Any note means that the explained text may not compile to the same bytes.
    notes.exact = false;
  };
  std::size_t at = 0;
  auto u8 = [&](std::uint8_t& x) {
    if (at >= v.size()) return false;
    x = v[at++];
    return true;
  };
  auto u16 = [&](std::uint16_t& x) {
    std::uint8_t lo = 0, hi = 0;
    if (!u8(lo) || !u8(hi)) return false;
    x = static_cast<std::uint16_t>(lo | hi << 8);
    return true;
  };
  std::uint16_t length = 0;
  std::uint8_t reports = 0;
  if (v.size() < km::kHeaderSize || v[0] != km::kMagic[0] || v[1] != km::kMagic[1] || v[2] != km::kMagic[2] ||
      v[3] != km::kVersion) {
    note("the meanings are not a string of version " + N(km::kVersion) + ": left out");
    return;
  }
  // Behind magic and version. The size check above guarantees the three bytes read next, so their
  // results are not tested.
  at = 4;
  u16(length);
  u8(reports);
  if (length != v.size()) note("the meanings say they are " + N(length) + " bytes, not " + N(v.size()));
  for (std::uint8_t k = 0; k < reports; ++k) {
    std::uint8_t kind = 0, alternatives = 0, count = 0;
    if (!u8(kind) || !u8(alternatives)) return note("the meanings end inside report " + N(k + 1u));
    ReportMeanings r;
    r.present = true;
    for (std::uint8_t a = 0; a < alternatives; ++a) {
      Presence pr;
      std::uint8_t tests = 0;
      if (!u8(pr.fromStep) || !u8(tests)) return note("the meanings end inside report " + N(k + 1u));
      for (std::uint8_t t = 0; t < tests; ++t) {
        PresenceTest x;
        if (!u16(x.index) || !u8(x.type) || !u8(x.a) || !u8(x.b))
          return note("the meanings end inside report " + N(k + 1u));
        pr.tests.push_back(x);
      }
      // Compares the stored tests, in order, with those the step yields now. A difference is
      // noted, yet the step line is kept, and compiling it again would write the step's own tests.
      const bool asStep = pr.fromStep && [&] {
        const auto now = StepTests(p.status, pr.fromStep);
        if (now.size() != pr.tests.size()) return false;
        for (std::size_t i = 0; i < now.size(); ++i)
          if (now[i].index != pr.tests[i].index || now[i].type != pr.tests[i].type || now[i].a != pr.tests[i].a ||
              now[i].b != pr.tests[i].b)
            return false;
        return true;
      }();
      if (pr.fromStep && !asStep)
        note("a presence test of report " + N(k + 1u) + " names status step " + N(pr.fromStep) +
             " but does not test what that step stores");
      else if (!pr.fromStep && pr.tests.size() != 1)
        note("a presence test of report " + N(k + 1u) + " holds " + N(static_cast<std::uint32_t>(pr.tests.size())) +
             " byte tests without a step: left out");
      if (pr.fromStep) pr.tests.clear();  // Compile makes them from the step
      // A `present record` line holds exactly one test, so without a step any other number cannot
      // be written as text.
      if (pr.fromStep || pr.tests.size() == 1) r.presence.push_back(std::move(pr));
    }
    if (!u8(count)) return note("the meanings end inside report " + N(k + 1u));
    for (std::uint8_t m = 0; m < count; ++m) {
      std::uint8_t mk = 0, bit = 0;
      std::uint16_t index = 0;
      if (!u8(mk) || !u16(index) || !u8(bit)) return note("the meanings end inside report " + N(k + 1u));
      // The flag is masked off before the range check: 0x83 passes as bit 3, 0x08 does not. The
      // four bytes are already consumed, so skipping leaves the cursor on the next meaning.
      if (mk == 0 || mk >= km::kMeaningKindCount || (bit & 0x7F) > 7) {
        note("meaning " + N(m + 1u) + " of report " + N(k + 1u) + " is of a kind or bit this version does not know: "
             "left out");
        continue;
      }
      r.meanings.push_back(Meaning{static_cast<MeaningKind>(mk), index, static_cast<std::uint8_t>(bit & 7),
                                   (bit & km::kBitIsZero) != 0, {}, {}});
    }
    // The kind is judged after the body has been read, because the cursor must pass an unknown
    // report to reach the next one.
    const bool automatic = kind == static_cast<std::uint8_t>(km::ReportKind::Automatic);
    if (!automatic && kind != static_cast<std::uint8_t>(km::ReportKind::RealTime)) {
      note("report " + N(k + 1u) + " is of a kind this version does not know: left out");
      continue;
    }
    ReportMeanings& slot = p.Get(automatic ? ReportKind::Automatic : ReportKind::RealTime);
    if (slot.present) {
      note(std::string("a second ") + ReportName(automatic ? ReportKind::Automatic : ReportKind::RealTime) +
           " report: left out (the decoder reads the first)");
      continue;
    }
    slot = std::move(r);
  }
  if (at != v.size() && at <= length) note("the meanings hold " + N(static_cast<std::uint32_t>(v.size() - at)) +
                                            " byte(s) behind their last report");
}

}  // namespace kav::profile
