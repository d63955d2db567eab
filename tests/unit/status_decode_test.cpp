// The status decoder of KavLoifStatus.h over the meanings that profiles
// declare: records of the stock profile field by field, every meaning kind,
// meanings it cannot read, the text's errors at their places, a randomized
// round trip of meanings through the explainer, and a printer on the
// in-process path whose real-time bytes went stale.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "KavLoifProfile.h"
#include "KavLoifStatus.h"
#include "sim/model_scripts.h"
#include "port_fixture.h"
#include "sim/printer_model.h"
#include "sim/sim_devices.h"

namespace kp = kav::profile;
using Bytes = std::vector<std::uint8_t>;

namespace {

std::string Errors(const std::vector<kp::Diagnostic>& errors) {
  std::string s;
  for (const kp::Diagnostic& d : errors) s += kp::FormatDiagnostic("profile", d) + "\n";
  return s;
}

// A failed compile is a non-fatal failure here, so a string comes back either way; a caller that
// depends on it has to check that it is not empty, as the first test does.
Bytes StockMeanings() {
  kp::Compiled c;
  EXPECT_TRUE(kp::ModelPrinter(c));
  return c.meanings;
}

// The decoder's result and seven fields of KavStatus as plain numbers. The defaulted comparison
// covers all eight, so one EXPECT_EQ also catches a field that a row did not mean to change. Rows
// fill it by position, so the order of the members is part of the tables.
struct Fields {
  int result, report, online, cover, paper, error, drawer, notice;
  bool operator==(const Fields&) const = default;
};

// GoogleTest prints both sides of a failed comparison with this. It has to stay in the namespace
// of Fields, where argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& o, const Fields& f) {
  return o << "{result " << f.result << ", report " << f.report << ", online " << f.online << ", cover " << f.cover
           << ", paper " << f.paper << ", error " << f.error << ", drawer " << f.drawer << ", notice " << f.notice
           << "}";
}

// Runs the decoder on heap copies of both inputs and returns what it wrote over a prefilled
// struct, so a field it left alone would carry the 0x5A pattern instead of an answer.
Fields Decode(const Bytes& meanings, const Bytes& record) {
  KavStatus s;
  std::memset(&s, 0x5A, sizeof s);  // every field is written, whatever the result
  // Has to follow the memset, which covers this member too: the decoder takes the caller's size
  // from here and answers KAV_DECODE_BAD_ARGUMENT when it is one short.
  s.size = sizeof s;
  // The record and the meanings on the heap at their exact size, so that a read past either is caught.
  auto m = std::make_unique<std::uint8_t[]>(meanings.size() + 1);
  // data() of an empty vector may be null, and memcpy may not be given a null pointer even for
  // zero bytes; the record below gets the same guard.
  if (!meanings.empty()) std::memcpy(m.get(), meanings.data(), meanings.size());
  auto r = std::make_unique<std::uint8_t[]>(record.size() + 1);
  if (!record.empty()) std::memcpy(r.get(), record.data(), record.size());
  // Empty meanings go in as a null pointer with length 0, the way a caller without meanings would
  // pass them; the record pointer is not null here, even for an empty record.
  const int result = KavDecodeStatus(meanings.empty() ? nullptr : m.get(), static_cast<unsigned>(meanings.size()),
                                     r.get(), static_cast<unsigned>(record.size()), &s);
  // Checked here because Fields has no room for it: bare record bytes carry no time, so the age is
  // unknown whether or not the decode succeeded.
  EXPECT_EQ(s.ageMs, KAV_AGE_UNKNOWN);
  return Fields{result, s.report, s.online, s.coverOpen, s.paper, s.error, s.drawerOpen, s.notice};
}

// A 611-byte record with the given bytes from offset 0, 4 and 12.
Bytes Record(Bytes head, Bytes at4 = {}, Bytes at12 = {}) {
  // Bytes not given stay 0. The parts are written in the order head, at4, at12, so at4 would
  // overwrite the tail of a head longer than 4 bytes. Record({0x02}, {0x10, 0, 0, 0}) has 0x02 at
  // 0, 0x10 at 4 and zeros elsewhere.
  Bytes r(611, 0);
  std::copy(head.begin(), head.end(), r.begin());
  std::copy(at4.begin(), at4.end(), r.begin() + 4);
  std::copy(at12.begin(), at12.end(), r.begin() + 12);
  return r;
}

constexpr int U = KAV_UNKNOWN, Y = KAV_YES, N = KAV_NO;
constexpr int kAuto = KAV_REPORT_AUTOMATIC, kRts = KAV_REPORT_REAL_TIME;
// Placed at offset 12 by rows that model the real-time status of the opening. With nothing at
// offset 4 these bytes make the decoder report kRts; beside a valid automatic status they change
// nothing.
const Bytes kRtsForm = {0x35, 0x00, 0x40, 0x00};

// A profile with the stock scripts (status step 1 stores four bytes at 4) and `meanings` behind them.
std::string WithMeanings(const std::string& meanings) {
  // Cuts the stock text at its first line that starts with 'meanings ' and appends the caller's
  // sections, so the scripts that 'from status step' refers to remain. Without such a line find
  // gives npos and the whole text is kept.
  const kp::StockProfile* stock = kp::FindStockProfile("model-printer");
  std::string text(stock->text);
  return text.substr(0, text.find("\nmeanings ")) + "\n" + meanings;
}

kp::Compiled MustCompile(const std::string& text) {
  kp::Compiled c;
  std::vector<kp::Diagnostic> errors;
  EXPECT_TRUE(kp::CompileText(text, c, errors)) << Errors(errors) << text;
  return c;
}

}  // namespace

TEST(StatusDecode, StockProfileRecordsGiveTheirFields) {
  struct Case {
    const char* name;
    Bytes record;
    Fields want;
  };
  // In the automatic status at offset 4, 0x38 is 0x10 with 0x08 (off line) and 0x20 (cover open)
  // added, hence online N and cover Y. Its second byte gives the error with 0x40, its third the
  // paper: 0x03 near end, 0x0C out. The real-time status uses 0x08, 0x20 and 0x40 of byte 0 the
  // same way, and 0x01 and 0x02 of byte 1 for the paper. Bit 0x02 of byte 0 is the notice, which
  // is read even when no report is found.
  const Case cases[] = {
      {"a record never filled (or zeroed before a call with nothing new)", Record({}), {KAV_DECODE_NO_REPORT, 0, U, U, U, U, U, N}},
      {"all well", Record({}, {0x10, 0, 0, 0}, kRtsForm), {KAV_DECODED, kAuto, Y, N, KAV_PAPER_OK, KAV_ERROR_NONE, U, N}},
      {"cover open", Record({}, {0x38, 0, 0, 0}), {KAV_DECODED, kAuto, N, Y, KAV_PAPER_OK, KAV_ERROR_NONE, U, N}},
      {"paper out", Record({}, {0x18, 0x20, 0x0C, 0}), {KAV_DECODED, kAuto, N, N, KAV_PAPER_OUT, KAV_ERROR_NONE, U, N}},
      {"paper near end", Record({}, {0x10, 0, 0x03, 0}), {KAV_DECODED, kAuto, Y, N, KAV_PAPER_NEAR_END, KAV_ERROR_NONE, U, N}},
      {"error", Record({}, {0x18, 0x40, 0, 0}), {KAV_DECODED, kAuto, N, N, KAV_PAPER_OK, KAV_ERROR_RECOVERABLE, U, N}},
      // Bytes 0..1 still say what the opening's real-time status said; the automatic status wins.
      {"opened while paper was out, paper loaded since", Record({0x48, 0x02}, {0x10, 0, 0, 0}, kRtsForm),
       {KAV_DECODED, kAuto, Y, N, KAV_PAPER_OK, KAV_ERROR_NONE, U, N}},
      {"only the real-time status of the opening", Record({0x08, 0x02}, {}, kRtsForm),
       {KAV_DECODED, kRts, N, N, KAV_PAPER_OUT, KAV_ERROR_NONE, U, N}},
      {"real-time status near end, cover open", Record({0x20, 0x01}, {}, kRtsForm),
       {KAV_DECODED, kRts, Y, Y, KAV_PAPER_NEAR_END, KAV_ERROR_NONE, U, N}},
      {"VQLGetRTSOffline put the 5 form at 4", Record({0x40, 0x00}, {0x35, 0x20, 0x40, 0x00}),
       {KAV_DECODED, kRts, Y, N, KAV_PAPER_OK, KAV_ERROR_RECOVERABLE, U, N}},
      {"a byte at 4 that is no automatic status", Record({}, {0x11, 0, 0, 0}), {KAV_DECODE_NO_REPORT, 0, U, U, U, U, U, N}},
      {"automatic status with a bad byte 3", Record({}, {0x10, 0, 0, 0x80}), {KAV_DECODE_NO_REPORT, 0, U, U, U, U, U, N}},
      {"the notice bit", Record({0x02}, {0x10, 0, 0, 0}), {KAV_DECODED, kAuto, Y, N, KAV_PAPER_OK, KAV_ERROR_NONE, U, Y}},
      {"a record of 4 bytes holds no report", Bytes{0x02, 0, 0, 0}, {KAV_DECODE_NO_REPORT, 0, U, U, U, U, U, Y}},
      {"a record of 8 bytes still holds the automatic status", Bytes{0, 0, 0, 0, 0x38, 0, 0, 0},
       {KAV_DECODED, kAuto, N, Y, KAV_PAPER_OK, KAV_ERROR_NONE, U, N}},
  };
  const Bytes m = StockMeanings();
  ASSERT_FALSE(m.empty());
  for (const Case& c : cases) EXPECT_EQ(Decode(m, c.record), c.want) << c.name;
}

// What an application writes first: the field as a C truth value. Each must
// say what the printer does, and an unknown field must not read as "no".
TEST(StatusDecode, ThePlainCTestOfAFieldReadsAsItSays) {
  struct Case {
    const char* name;
    Bytes record;
    bool online, coverOpen, paperTrouble, error, notice;
  };
  const Case cases[] = {
      {"all well", Record({}, {0x10, 0, 0, 0}, kRtsForm), true, false, false, false, false},
      {"cover open", Record({}, {0x38, 0, 0, 0}), false, true, false, false, false},
      {"paper out", Record({}, {0x18, 0x20, 0x0C, 0}), false, false, true, false, false},
      {"paper near end", Record({}, {0x10, 0, 0x03, 0}), true, false, true, false, false},
      {"error", Record({}, {0x18, 0x40, 0, 0}), false, false, false, true, false},
      {"the notice bit", Record({0x02}, {0x10, 0, 0, 0}), true, false, false, false, true},
  };
  const Bytes m = StockMeanings();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KavStatus st;
    st.size = sizeof st;
    ASSERT_EQ(KavDecodeStatus(m.data(), static_cast<unsigned>(m.size()), c.record.data(),
                              static_cast<unsigned>(c.record.size()), &st),
              KAV_DECODED);
    // The conditional repeats C's own test, nonzero or not, instead of comparing with KAV_YES; for
    // paper, near end and out therefore both count as trouble.
    EXPECT_EQ(st.online ? true : false, c.online);
    EXPECT_EQ(st.coverOpen ? true : false, c.coverOpen);
    EXPECT_EQ(st.paper ? true : false, c.paperTrouble);
    EXPECT_EQ(st.error ? true : false, c.error);
    EXPECT_EQ(st.notice ? true : false, c.notice);
    // Compared by value, because an unknown field is nonzero and a plain truth test would take it
    // for an open drawer.
    EXPECT_EQ(st.drawerOpen, KAV_UNKNOWN) << "the stock profile declares no drawer";
  }
  // Unknown is a value of its own, below every answer.
  EXPECT_LT(KAV_UNKNOWN, 0);
  // The harmless answers have to be 0 for the plain tests above to be false on them; renumbering
  // one of these constants would break application code written that way.
  for (int v : {KAV_NO, KAV_PAPER_OK, KAV_ERROR_NONE}) EXPECT_EQ(v, 0);
}

TEST(StatusDecode, MeaningsItCannotReadGiveUnknown) {
  const Bytes good = StockMeanings();
  // Copies the good string and changes one byte, so that an edited row has a single fault. The
  // offsets follow the row names: magic from 0, version at 3, length at 4, report count at 6.
  auto edited = [&](std::size_t at, std::uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  struct Case {
    const char* name;
    Bytes meanings;
  };
  const Case cases[] = {
      {"none (a profile without meanings)", {}},
      {"shorter than their header", Bytes(good.begin(), good.begin() + 6)},
      {"another magic", edited(0, 'X')},
      {"a newer version", edited(3, 2)},
      {"cut short (length says more than given)", Bytes(good.begin(), good.end() - 1)},
      {"a length below the header", edited(4, 3)},
      {"a report count past the end", edited(6, 3)},
      {"a length that ends inside a report", edited(4, static_cast<std::uint8_t>(good.size() - 2))},
  };
  // This record decodes with readable meanings, as the longer string below shows, so the unknown
  // fields in the rows come from the meanings alone. Bit 0x02 of byte 0 is clear, hence no notice.
  const Bytes record = Record({0x08}, {0x10, 0, 0, 0}, kRtsForm);
  const Fields unknown{KAV_DECODE_NO_MEANINGS, 0, U, U, U, U, U, N};
  for (const Case& c : cases) EXPECT_EQ(Decode(c.meanings, record), unknown) << c.name;
  // Meanings followed by other bytes are read by their own length.
  Bytes longer = good;
  longer.push_back(0xEE);
  EXPECT_EQ(Decode(longer, record).result, KAV_DECODED);

  KavStatus s{};
  s.size = sizeof s - 1;
  EXPECT_EQ(KavDecodeStatus(good.data(), static_cast<unsigned>(good.size()), record.data(), 611, &s),
            KAV_DECODE_BAD_ARGUMENT);
  EXPECT_EQ(KavDecodeStatus(good.data(), static_cast<unsigned>(good.size()), record.data(), 611, nullptr),
            KAV_DECODE_BAD_ARGUMENT);
  // Restores a valid size, so that the null record is the sole reason for the refusal that
  // follows.
  s.size = sizeof s;
  EXPECT_EQ(KavDecodeStatus(good.data(), static_cast<unsigned>(good.size()), nullptr, 611, &s),
            KAV_DECODE_BAD_ARGUMENT);
  EXPECT_EQ(s.report, KAV_REPORT_NONE);
}

TEST(StatusDecode, EveryMeaningKind) {
  // Record byte 20 carries one bit per kind; byte 21 bit 0 is a drawer whose sensor reads 0 while open.
  const kp::Compiled c = MustCompile(WithMeanings(
      "meanings automatic-status\n"
      "  present record 30 equal 01\n"
      "  off-line record 20 bit 0\n"
      "  cover-open record 20 bit 1\n"
      "  paper-near-end record 20 bit 2\n"
      "  paper-out record 20 bit 3\n"
      "  error-recoverable record 20 bit 4\n"
      "  error-auto-recoverable record 20 bit 5\n"
      "  error-unrecoverable record 20 bit 6\n"
      "  drawer-open record 21 bit 0 is 0\n"
      "end\n"
      "meanings realtime-status\n"
      "  present record 30 not-equal 01\n"
      "  present record 31 or-mask 0F 3F\n"
      "end\n"));
  struct Case {
    const char* name;
    std::uint8_t b20, b21, b30, b31;
    Fields want;
  };
  const int ok = KAV_PAPER_OK, near = KAV_PAPER_NEAR_END, out = KAV_PAPER_OUT;
  // Some rows set several bits to test priority: 0x0C sets bits 2 and 3, near end and out, and out
  // is expected; 0x30 sets bits 4 and 5, and 0x70 adds bit 6, which beats both. With 0x7F and byte
  // 30 at 2 the automatic section does not apply, so its bits are ignored and all fields but the
  // notice stay unknown.
  const Case cases[] = {
      {"nothing holds; drawer sensor 1", 0x00, 0x01, 1, 0, {0, kAuto, Y, N, ok, KAV_ERROR_NONE, N, N}},
      {"drawer sensor 0: open", 0x00, 0x00, 1, 0, {0, kAuto, Y, N, ok, KAV_ERROR_NONE, Y, N}},
      {"off line", 0x01, 0x01, 1, 0, {0, kAuto, N, N, ok, KAV_ERROR_NONE, N, N}},
      {"cover open", 0x02, 0x01, 1, 0, {0, kAuto, Y, Y, ok, KAV_ERROR_NONE, N, N}},
      {"near end", 0x04, 0x01, 1, 0, {0, kAuto, Y, N, near, KAV_ERROR_NONE, N, N}},
      {"out wins over near end", 0x0C, 0x01, 1, 0, {0, kAuto, Y, N, out, KAV_ERROR_NONE, N, N}},
      {"recoverable", 0x10, 0x01, 1, 0, {0, kAuto, Y, N, ok, KAV_ERROR_RECOVERABLE, N, N}},
      {"auto-recoverable wins over recoverable", 0x30, 0x01, 1, 0, {0, kAuto, Y, N, ok, KAV_ERROR_AUTO_RECOVERABLE, N, N}},
      {"unrecoverable wins over both", 0x70, 0x01, 1, 0, {0, kAuto, Y, N, ok, KAV_ERROR_UNRECOVERABLE, N, N}},
      {"the other report, which declares nothing", 0x7F, 0x00, 2, 0, {0, kRts, U, U, U, U, U, N}},
      {"its second presence line (or-mask)", 0x7F, 0x00, 0, 0x30, {0, kRts, U, U, U, U, U, N}},
  };
  for (const Case& k : cases) {
    Bytes r(611, 0);
    r[20] = k.b20;
    r[21] = k.b21;
    r[30] = k.b30;
    r[31] = k.b31;
    EXPECT_EQ(Decode(c.meanings, r), k.want) << k.name;
  }
  // A record that ends before a meaning's byte: that meaning says nothing.
  Bytes shortRecord(31, 0);
  // The record ends with this byte, which selects the automatic report. Bytes 20 and 21 are zero:
  // no condition holds except the drawer's, whose 'is 0' makes it open.
  shortRecord[30] = 1;
  EXPECT_EQ(Decode(c.meanings, shortRecord), (Fields{0, kAuto, Y, N, ok, KAV_ERROR_NONE, Y, N}));
  // Now byte 20 is the last one, and bytes 30 and 31 lie outside. A missing byte satisfies no
  // presence test, not even not-equal, so no report is found.
  shortRecord.resize(21);
  EXPECT_EQ(Decode(c.meanings, shortRecord).result, KAV_DECODE_NO_REPORT);
}

TEST(StatusDecode, MeaningsTextErrorsAreReportedAtTheirPlace) {
  struct Case {
    const char* name;
    std::string text;  // '@' marks the place of the error
    const char* message;
  };
  const Case cases[] = {
      {"unknown report", "meanings @sideways\nend\n", "unknown report"},
      {"second section", "meanings realtime-status\n  present record 0 equal 35\nend\n@meanings realtime-status\nend\n",
       "a second meanings realtime-status section"},
      {"no presence", "@meanings realtime-status\n  off-line record 0 bit 3\nend\n", "needs a 'present' line"},
      {"no such step", "meanings automatic-status\n  present from status step @3\nend\n", "there is no step 3"},
      {"a step of scanner markers", "meanings automatic-status\n  present from status step @2\nend\n",
       "stores no byte that can be tested"},
      {"a presence test of type text", "meanings automatic-status\n  present record 4 @text 93 10\nend\n",
       "a presence test is equal, not-equal, or-mask or and-mask"},
      {"a meaning past the record", "meanings realtime-status\n  present record 0 equal 35\n  off-line record @611 bit 0\nend\n",
       "record byte 611 lies past the 611-byte status record"},
      {"a bit above 7", "meanings realtime-status\n  present record 0 equal 35\n  off-line record 0 bit @8\nend\n",
       "a bit number must be 0 to 7"},
      {"an unknown kind", "meanings realtime-status\n  @paper-low record 0 bit 1\nend\n", "unknown keyword 'paper-low'"},
      {"a meaning outside", "@off-line record 0 bit 3\n", "'off-line' belongs inside a meanings section"},
      {"a section left open", "meanings realtime-status\n@bitmap\nend\n", "close that section with 'end' first"},
      {"is 2", "meanings realtime-status\n  present record 0 equal 35\n  off-line record 0 bit 3 is @2\nend\n",
       "the bit's value must be 0 to 1"},
  };
  for (const Case& c : cases) {
    std::string meanings = c.text;
    const std::size_t mark = meanings.find('@');
    ASSERT_NE(mark, std::string::npos) << c.name;
    meanings.erase(mark, 1);
    const std::string text = WithMeanings(meanings);
    // The offset in the whole profile: the stock scripts come before the meanings, and diagnostics
    // count lines from the top of the text.
    const std::size_t at = text.find(meanings) + mark;
    const std::uint32_t line = static_cast<std::uint32_t>(std::count(text.begin(), text.begin() + at, '\n') + 1);
    // Columns count from 1, starting after the last line end before the place. In 'meanings
    // @sideways' the mark is 9 characters into its line, so the column is 10; a mark at the start
    // of a line gives 1. at - 1 is valid because the scripts come first.
    const std::uint32_t column = static_cast<std::uint32_t>(at - (text.rfind('\n', at - 1) + 1) + 1);
    kp::Compiled out;
    std::vector<kp::Diagnostic> errors;
    EXPECT_FALSE(kp::CompileText(text, out, errors)) << c.name;
    bool found = false;
    // Message, line and column must match in the same diagnostic; further diagnostics are allowed.
    for (const kp::Diagnostic& d : errors)
      found = found || (d.message.find(c.message) != std::string::npos && d.at.line == line && d.at.column == column);
    EXPECT_TRUE(found) << c.name << ": wanted " << line << ":" << column << " " << c.message << "\n" << Errors(errors);
  }
}

// Random meanings: compiled, explained, compiled again to the same bytes,
// and both strings decode random records alike.
TEST(StatusDecode, RandomMeaningsRoundTripThroughTheExplainer) {
  // The fixed seed makes a failing round come back in the next run of the same build.
  std::mt19937 rng(20240611);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* kinds[] = {"off-line",          "cover-open",          "paper-near-end",         "paper-out",
                         "error-recoverable", "error-unrecoverable", "error-auto-recoverable", "drawer-open"};
  const char* types[] = {"equal", "not-equal", "or-mask", "and-mask"};
  for (int round = 0; round < 300; ++round) {
    std::string m;
    const int sections = 1 + pick(2);
    const int first = pick(2);
    for (int s = 0; s < sections; ++s) {
      // The parity of s + first alternates, so two sections name different reports; a repeated one
      // would be refused as a second section. With first 1, s 0 gives the real-time report and s 1
      // the automatic one.
      m += (s + first) % 2 ? "meanings realtime-status\n" : "meanings automatic-status\n";
      // One to three presence lines, because a section without any does not compile.
      for (int k = 0, n = 1 + pick(3); k < n; ++k) {
        if (pick(3) == 0) m += "  present from status step 1\n";
        else m += "  present record " + std::to_string(pick(40)) + " " + types[pick(4)] + " " + std::to_string(pick(100)) + " " + std::to_string(pick(100)) + "\n";
      }
      for (int k = 0, n = pick(12); k < n; ++k) {
        // About half the fields look at the first 16 bytes and the others anywhere in the 611, so
        // short records leave some out of reach. Half of the lines give no bit value (2/3 times
        // 3/4), which exercises the default.
        m += std::string("  ") + kinds[pick(8)] + " record " + std::to_string(pick(2) ? pick(16) : pick(611)) +
             " bit " + std::to_string(pick(8)) + (pick(3) == 0 ? " is 0" : pick(4) == 0 ? " is 1" : "") + "\n";
      }
      m += "end\n";
    }
    const kp::Compiled c = MustCompile(WithMeanings(m));
    ASSERT_FALSE(c.meanings.empty()) << m;
    kp::DecodeNotes notes;
    kp::Decode(c, notes);
    EXPECT_TRUE(notes.exact) << m << (notes.lines.empty() ? "" : notes.lines[0]);
    const std::string explained = kp::ExplainCompiled(c);
    const kp::Compiled back = MustCompile(explained);
    // Byte equality also covers meanings that none of the random records below would bring out.
    ASSERT_EQ(back.meanings, c.meanings) << m << "\n" << explained;
    for (int k = 0; k < 20; ++k) {
      // About a third of the records are 1 to 40 bytes long, so presence and field bytes can lie
      // past their end; the others have the full size.
      Bytes r(static_cast<std::size_t>(pick(3) == 0 ? 1 + pick(40) : 611));
      // About three quarters of the bytes are 0x10 or 0, so that {0x10, 0, 0, 0}, a valid
      // automatic status, turns up at offset 4 far more often than with purely random bytes.
      for (auto& b : r) b = static_cast<std::uint8_t>(pick(4) == 0 ? rng() : pick(2) ? 0x10 : 0);
      EXPECT_EQ(Decode(back.meanings, r), Decode(c.meanings, r));
    }
    // Every cut and every single-byte change of the string is read safely (ASan watches).
    Bytes cut(c.meanings.begin(), c.meanings.begin() + pick(static_cast<int>(c.meanings.size())));
    // The result is ignored, as a damaged string may still be readable; what counts is that the
    // decoder stays within its input and sets the age, which Decode checks. The cut has 0 to size
    // - 1 bytes, and at 0 the decoder gets a null pointer.
    Decode(cut, Record({}, {0x10, 0, 0, 0}));
    Bytes changed = c.meanings;
    changed[static_cast<std::size_t>(pick(static_cast<int>(changed.size())))] = static_cast<std::uint8_t>(rng());
    Decode(changed, Record({}, {0x10, 0, 0, 0}));
  }
}

// ---- a printer behind the in-process path ----------------------------------------------------

class StatusDecodePrinter : public kavtest::PortTest {
 protected:
  // The model is attached before Create, so a printer is behind the port from the first opening
  // on. A failed ASSERT ends SetUp, and GoogleTest then skips the test body.
  void SetUp() override {
    PortTest::SetUp();
    UsePlatform(1);
    device_ = sim::AddSerialPort("COM1");
    printer_ = std::make_shared<sim::PrinterModel>();
    device_->Attach(printer_);
    ASSERT_EQ(kavtest::ModelProfile{}.Create("COM1"), VQL_OK);
    meanings_ = StockMeanings();
  }
  void TearDown() override {
    VQLDeleteComMemory("VQSTMComMemCOM1");
    PortTest::TearDown();
  }
  // Changes the model under the device lock, which lasts until change returns, so that code taking
  // the same lock does not meet it half changed.
  template <class F>
  void Printer(F change) {
    auto lock = sim::DeviceLock();
    change(*printer_);
  }
  std::shared_ptr<sim::SerialDevice> device_;
  std::shared_ptr<sim::PrinterModel> printer_;
  Bytes meanings_;
};

TEST_F(StatusDecodePrinter, AKeptRecordFollowsThePaperWhileBytesZeroToOneStayAsAtTheOpening) {
  // Has to come before the first status call: byte 1 keeps what held at the opening, and the check
  // of its 0x02 bit below depends on the paper being out then.
  Printer([](sim::PrinterModel& m) { m.SetPaperOut(true); });
  Bytes kept(611, 0);
  ASSERT_EQ(VQLGetStatus("COM1", 0, kept.data()), VQL_OK);
  EXPECT_EQ(Decode(meanings_, kept), (Fields{0, kAuto, N, N, KAV_PAPER_OUT, KAV_ERROR_NONE, U, N}));

  Printer([](sim::PrinterModel& m) { m.SetPaperOut(false); });
  // The same buffer on purpose: the call brings the new automatic status and leaves byte 1 alone,
  // so the record holds two reports that disagree and the decoder must prefer the automatic one.
  ASSERT_EQ(VQLGetStatus("COM1", 0, kept.data()), VQL_OK);
  EXPECT_EQ(kept[1] & 0x02, 0x02) << "byte 1 still holds the paper-out bit of the opening";
  EXPECT_EQ(Decode(meanings_, kept), (Fields{0, kAuto, Y, N, KAV_PAPER_OK, KAV_ERROR_NONE, U, N}));

  // A record zeroed before a call that has nothing new stays zero: "no report", not "all well".
  Bytes zeroed(611, 0);
  ASSERT_EQ(VQLGetStatus("COM1", 0, zeroed.data()), VQL_OK);
  EXPECT_EQ(Decode(meanings_, zeroed).result, KAV_DECODE_NO_REPORT);

  // The real-time status read anew: its "5" form at 4, its bits fresh.
  Bytes rts(611, 0);
  // A new buffer, so that no automatic status from the calls above can win over the real-time one.
  ASSERT_EQ(VQLGetRTSOffline("COM1", 0, rts.data()), VQL_OK);
  EXPECT_EQ(Decode(meanings_, rts), (Fields{0, kRts, Y, N, KAV_PAPER_OK, KAV_ERROR_NONE, U, N}));
}

// An object compiled against the header's first issue (0 unknown, 1 no,
// 2 yes; paper ok 1, no error 1) calls the symbol KavDecodeStatus and keeps
// reading those values when it is linked with this decoder.
#undef KavDecodeStatus
// After the #undef the name means the plain C symbol. Decode and the tests above were expanded
// while the header's macro was in force and get the current values, so tests of those values have
// to stay above this point.
extern "C" int KavDecodeStatus(const unsigned char* meanings, unsigned int meaningsLength, const void* record,
                               unsigned int recordSize, KavStatus* out);

TEST(StatusDecode, ObjectsOfTheFirstHeaderKeepTheirValues) {
  struct Case {
    const char* name;
    Bytes record;
    // Plain numbers instead of the header's constants, which differ now: KAV_NO is 0, while the
    // first issue's no is 1.
    int result, online, cover, paper, error, drawer, notice;
  };
  const Case cases[] = {
      {"all well", Record({}, {0x10, 0, 0, 0}, kRtsForm), KAV_DECODED, 2, 1, 1, 1, 0, 1},
      {"cover open, notice", Record({0x02}, {0x38, 0, 0, 0}), KAV_DECODED, 1, 2, 1, 1, 0, 2},
      {"paper out", Record({}, {0x18, 0x20, 0x0C, 0}), KAV_DECODED, 1, 1, 3, 1, 0, 1},
      {"error", Record({}, {0x18, 0x40, 0, 0}), KAV_DECODED, 1, 1, 1, 2, 0, 1},
      {"no report", Record({}), KAV_DECODE_NO_REPORT, 0, 0, 0, 0, 0, 1},
  };
  const Bytes m = StockMeanings();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KavStatus st;
    st.size = sizeof st;
    EXPECT_EQ(KavDecodeStatus(m.data(), static_cast<unsigned>(m.size()), c.record.data(),
                              static_cast<unsigned>(c.record.size()), &st),
              c.result);
    EXPECT_EQ(st.online, c.online);
    EXPECT_EQ(st.coverOpen, c.cover);
    EXPECT_EQ(st.paper, c.paper);
    EXPECT_EQ(st.error, c.error);
    EXPECT_EQ(st.drawerOpen, c.drawer);
    EXPECT_EQ(st.notice, c.notice);
  }
  KavStatus small{};
  // The size rule holds for this symbol too; the struct starts zeroed so that the last check can
  // tell whether it was written.
  small.size = sizeof small - 1;
  EXPECT_EQ(KavDecodeStatus(m.data(), static_cast<unsigned>(m.size()), Record({}).data(), 611, &small),
            KAV_DECODE_BAD_ARGUMENT);
  EXPECT_EQ(small.online, 0) << "a struct too small is not written";
}
