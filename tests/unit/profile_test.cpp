// Printer profiles: the text, the compiler's limits with their places, the
// way back from bytes, live blocks, and the stock profile of the model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "KavLoif.h"
#include "KavLoifProfile.h"
#include "commem/block_build.h"
#include "commem/block_layout.h"
#include "fixture.h"
#include "sim/model_scripts.h"
#include "platform/win32.h"
#include "tools/kavprofile/live_block.h"

namespace kp = kav::profile;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Reads in binary so that line ends are compared as they are on disk. A file that cannot be opened
// gives an empty string, which then shows up as a failed comparison or compile in the caller.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Puts the diagnostics one to a line, for the failure messages of the tests below.
std::string Errors(const std::vector<kp::Diagnostic>& errors) {
  std::string s;
  for (const kp::Diagnostic& d : errors) s += kp::FormatDiagnostic("profile", d) + "\n";
  return s;
}

// Uses EXPECT and not ASSERT because an ASSERT cannot leave a function that returns a value. After
// a failure the caller goes on with whatever the compiler left in the result, so further failures
// may follow the first.
kp::Compiled MustCompile(const std::string& text) {
  kp::Compiled c;
  std::vector<kp::Diagnostic> errors;
  EXPECT_TRUE(kp::CompileText(text, c, errors)) << Errors(errors) << text;
  return c;
}

// Compares field by field so that a failure names the part that differs. The meanings are left out
// because they are not part of the block; ExpectRoundTrip compares them itself.
void ExpectSameBlock(const kp::Compiled& a, const kp::Compiled& b) {
  EXPECT_EQ(a.realTimeStatus, b.realTimeStatus);
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.prelude, b.prelude);
  EXPECT_EQ(a.bitMap, b.bitMap);
  EXPECT_EQ(a.cancel, b.cancel);
  EXPECT_EQ(a.monitorInterval, b.monitorInterval);
  EXPECT_EQ(a.readWaitTimeout, b.readWaitTimeout);
  EXPECT_EQ(a.extAreaLength, b.extAreaLength);
  EXPECT_EQ(a.tag, b.tag);
  EXPECT_EQ(a.blockSize, b.blockSize);
  EXPECT_EQ(a.recordSize, b.recordSize);
}

// Bytes -> explained text -> bytes.
void ExpectRoundTrip(const kp::Compiled& c, const std::string& what) {
  SCOPED_TRACE(what);
  kp::DecodeNotes notes;
  // Decoded here just for the notes: `exact` promises that the text can carry these bytes without
  // loss, which the rest of the function then puts to the test.
  kp::Decode(c, notes);
  EXPECT_TRUE(notes.exact) << (notes.lines.empty() ? "" : notes.lines[0]);
  const std::string text = kp::ExplainCompiled(c);
  kp::Compiled back;
  std::vector<kp::Diagnostic> errors;
  // This ASSERT leaves the helper, not the test that called it, so a loop over many profiles goes
  // on with the next one.
  ASSERT_TRUE(kp::CompileText(text, back, errors)) << Errors(errors) << text;
  ExpectSameBlock(back, c);
  EXPECT_EQ(back.meanings, c.meanings);  // not part of the block, but of the profile
}

// Walks the whole source tree, so a profile added anywhere in it is tested without being listed
// here.
std::vector<std::filesystem::path> RepositoryProfiles() {
  std::vector<std::filesystem::path> found;
  const std::filesystem::path root = KAV_SOURCE_DIR;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    const std::string name = it->path().filename().string();
    // Without this the walk would go down into build output and the git directory and might pick
    // up copies of profiles there. Disabling the recursion affects just the directory the iterator
    // stands on.
    if (it->is_directory() && (name == "build" || name == ".git")) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && it->path().extension() == ".prof") found.push_back(it->path());
  }
  return found;
}

}  // namespace

// ---- the stock profile and every profile in the repository ---------------------------

TEST(ProfileStock, DescribesTheSameModelAsTheTestScripts) {
  // The test scripts and the stock profile describe the same model separately, so a change to one
  // has to be made in the other as well.
  kp::Compiled c;
  ASSERT_TRUE(kp::ModelPrinter(c));
  EXPECT_EQ(c.realTimeStatus, kavtest::model::kRealTimeStatusScript);
  EXPECT_EQ(c.status, kavtest::model::kStatusScript);
  EXPECT_EQ(c.prelude, kavtest::model::kPreludeScript);
  EXPECT_EQ(c.bitMap, kavtest::model::kBitMapTable);
  EXPECT_EQ(c.cancel, kavtest::model::kCancelScript);
  EXPECT_EQ(c.extAreaLength, kavtest::model::kExtAreaLength);
  EXPECT_EQ(c.monitorInterval, 1000);
  EXPECT_EQ(c.tag, "model");
  EXPECT_EQ(c.readWaitTimeout, 5000);
  // With a reply length of 16 and an extended area of 32, the record needs max(611, 16, 16 - 1 +
  // 32) bytes, so the minimum of 611 decides.
  EXPECT_EQ(c.recordSize, 611u);
  // 568 + (8 + 30) + (16 + 30) + 9 + 11 + 9 + 32
  EXPECT_EQ(c.blockSize, 713u);
}

TEST(ProfileStock, BuiltInTextsAndGeneratedHeadersAreThoseOfTheTree) {
  const std::filesystem::path dir = std::filesystem::path(KAV_SOURCE_DIR) / "profile" / "stock";
  // An empty list would let the loop below pass without testing anything.
  ASSERT_FALSE(kp::StockProfiles().empty());
  for (const kp::StockProfile& p : kp::StockProfiles()) {
    const std::string name(p.name);
    SCOPED_TRACE(name);
    EXPECT_EQ(std::string(p.text), ReadFile(dir / (name + ".prof")));
    // The C header that C programs include is regenerated whenever the
    // profile changes: kavprofile compile --c profile/stock/NAME.prof > profile/stock/NAME.h
    kp::Compiled c = MustCompile(std::string(p.text));
    // Profile names may contain '-', which C identifiers may not, so the prefix for the generated
    // names takes '_' in its place.
    std::string prefix = name;
    for (char& ch : prefix)
      if (ch == '-') ch = '_';
    // The source path handed to EmitC is relative to the tree and written with forward slashes, so
    // the expected header does not depend on where the tree is checked out.
    EXPECT_EQ(kp::EmitC(c, prefix, "profile/stock/" + name + ".prof"), ReadFile(dir / (name + ".h")))
        << "profile/stock/" << name << ".h is stale: regenerate it with kavprofile compile --c";
  }
  // An unknown name is an ordinary result, reported as a null pointer.
  EXPECT_EQ(kp::FindStockProfile("no-such-printer"), nullptr);
}

// Goes further than comparing bytes: the text made from a compiled profile, compiled and explained
// again, must be the same text. An explanation that drifted with each pass would fail here even if
// its bytes were right.
TEST(ProfileRoundTrip, EveryProfileInTheRepository) {
  const auto files = RepositoryProfiles();
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) {
    const kp::Compiled c = MustCompile(ReadFile(f));
    ExpectRoundTrip(c, f.string());
    // And the explanation of the explanation says the same.
    const std::string once = kp::ExplainCompiled(c);
    EXPECT_EQ(kp::ExplainCompiled(MustCompile(once)), once) << f;
  }
}

// ---- the text format --------------------------------------------------------------------

namespace {

// A small profile that every bad input below edits in one place.
const std::string kBase =
    "monitor-interval 1000\n"                   // 1
    "ext-area 32\n"                             // 2
    "realtime-status\n"                         // 3
    "  reply-length 8\n"                        // 4
    "  step\n"                                  // 5
    "    send 10 04 01\n"                       // 6
    "    expect and-mask 93 12\n"               // 7
    "    store-at 4\n"                          // 8
    "end\n"                                     // 9
    "status\n"                                  // 10
    "  reply-length 16\n"                       // 11
    "  step\n"                                  // 12
    "    send 1D 61 FF\n"                       // 13
    "    expect and-mask 93 10\n"               // 14
    "    store-at 4\n"                          // 15
    "end\n"                                     // 16
    "prelude\n"                                 // 17
    "end\n"                                     // 18
    "bitmap\n"                                  // 19
    "  copy reply 4 bit 3 to record 0 bit 3\n"  // 20
    "end\n";                                    // 21

// Builds inputs that are long enough to cross a limit without writing them out.
std::string Repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// Gives n command bytes, each with a space in front, so the run can be put straight behind a
// keyword such as send or trailing.
std::string HexRun(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += " 41";
  return s;
}

// An edit of kBase and the one error it must cause. The mark in `to` is needed because the
// expected line and column are worked out from it. The second edit is for errors that need two
// settings: ext-area 600 is fine alone, but with a text stored at 12 it reaches 612, past the
// 611-byte record.
struct BadInput {
  const char* name;
  std::string from;  // replaced once in kBase ("" appends to the end)
  std::string to;    // '@' marks where the error is reported (and is removed)
  const char* message;
  bool atEnd = false;  // reported at the end of the text instead
  std::string from2 = {}, to2 = {};  // a second edit, made first
};

}  // namespace

// The real-time script reads: 0C its own length, 08 the reply length, 01 one step, 03 the command
// length, the command 10 04 01, 01 one expected byte, 03 the and-mask type with 93 and 12, and 04
// the place to store it. In the bitmap, 03 is the length with itself counted, 43 is reply byte 4
// bit 3, and the last 03 is record byte 0 bit 3.
TEST(ProfileText, BaseCompiles) {
  const kp::Compiled c = MustCompile(kBase);
  EXPECT_EQ(c.realTimeStatus, (Bytes{0x0C, 0x08, 0x01, 0x03, 0x10, 0x04, 0x01, 0x01, 0x03, 0x93, 0x12, 0x04}));
  EXPECT_EQ(c.prelude, (Bytes{0x03, 0x00, 0x00}));
  EXPECT_EQ(c.bitMap, (Bytes{0x03, 0x43, 0x03}));
  EXPECT_FALSE(c.HasCancel());
  EXPECT_EQ(c.CancelOrNull(), nullptr);
}

// Each case must give exactly one diagnostic, at the marked place. This also checks that one
// mistake does not set off follow-up errors. The message is matched in part, so its wording around
// the quoted words is free to change.
TEST(ProfileText, EveryBadInputIsReportedAtItsPlace) {
  // How the sizes in the limit cases come about: the base real-time script has 12 bytes, and 125
  // command bytes in place of 3 make 134. The status script gains 56 bytes a step (1 + 50 + 1 + 3
  // + 1), so four added steps reach 236 and fit, and the fifth reaches 292 and is the one marked.
  // The bitmap is 1 + 64 * 2 = 129. The block is 568 + 8 + 12 + 16 + 12 + 3 + 3 + 65000 = 65622.
  const BadInput cases[] = {
      // Syntax.
      {"unknown keyword", "", "@colour red\n", "unknown keyword 'colour'"},
      {"not a hex byte", "send 10 04 01", "send 10 @1G 01", "a command byte must be a byte in hex"},
      {"three hex digits", "send 10 04 01", "send 10 @100 01", "a command byte must be a byte in hex"},
      {"unknown match type", "expect and-mask 93 12", "expect @biggest 93 12", "unknown match type 'biggest'"},
      {"missing operand", "expect and-mask 93 12", "expect @and-mask 93", "needs two operands"},
      {"operand not hex", "expect and-mask 93 12", "expect and-mask 93 @XY", "operand B must be a byte in hex"},
      {"too many operands", "expect and-mask 93 12", "expect and-mask 93 12 @00", "unexpected '00'"},
      {"send outside a step", "  reply-length 8\n", "  reply-length 8\n  @send 10\n", "'send' outside a step"},
      {"store-at out of range", "store-at 4\nend\nstatus", "store-at @300\nend\nstatus", "store-at must be 0 to 255 (not 300)"},
      {"store-at twice", "    store-at 4\nend\nstatus", "    store-at 4\n    @store-at 5\nend\nstatus",
       "'store-at' is given twice in this step"},
      {"section left open", "end\nstatus", "@status", "'status' inside realtime-status (line 3)"},
      {"section without end", "bitmap\n  copy reply 4 bit 3 to record 0 bit 3\nend\n",
       "bitmap\n  copy reply 4 bit 3 to record 0 bit 3\n", "bitmap (line 19) has no 'end'", true},
      {"section twice", "", "@prelude\nend\n", "a second prelude section (the first is at line 17)"},
      {"setting twice", "ext-area 32\n", "ext-area 32\n@ext-area 16\n", "'ext-area' is given twice (first at line 2)"},
      {"end outside a section", "", "@end\n", "'end' without a section to close"},
      {"end with more", "end\nprelude", "end @now\nprelude", "unexpected 'now'"},
      {"step with more", "  step\n    send 10", "  step @1\n    send 10", "unexpected '1'"},
      {"reply-length after a step", "    store-at 4\nend\nstatus", "    store-at 4\n  @reply-length 9\nend\nstatus",
       "reply-length belongs before the first step"},
      {"open quote", "", "tag @\"model\n", "has no closing '\"'"},
      {"control character in a text", "", "tag \"mo@\tdel\"\n", "printable characters only"},
      {"tag not quoted", "", "tag @model\n", "the tag is a text in quotes"},
      {"setting not a number", "monitor-interval 1000", "monitor-interval @fast", "monitor-interval must be a number"},
      {"setting too large", "monitor-interval 1000", "monitor-interval @70000", "must be 0 to 65535 (not 70000)"},
      {"bitmap byte index", "copy reply 4 bit 3", "copy reply @16 bit 3", "a reply byte index must be 0 to 15 (not 16)"},
      {"bitmap wording", "bit 3 to record", "bit 3 @into record", "expected 'to' here"},
      {"bitmap short", "copy reply 4 bit 3 to record 0 bit 3", "copy reply 4 bit 3 to record 0 bit @", "needs more"},
      {"copy outside the bitmap", "  reply-length 8\n", "  reply-length 8\n  @copy reply 4 bit 3 to record 0 bit 3\n",
       "'copy' belongs inside the bitmap section"},
      {"step behind trailing bytes", "    store-at 4\nend\nstatus", "    store-at 4\n  trailing 00\n  @step\nend\nstatus",
       "no step can follow the trailing bytes"},
      // Limits of the block's creator.
      {"match type above 6", "expect and-mask 93 12", "expect @9 93 12", "match type 9 is none of the library's types 0 to 6"},
      {"real-time reply-length 0", "reply-length 8", "reply-length @0", "realtime-status reply-length must be 1 to 127"},
      {"real-time reply-length signed", "reply-length 8", "reply-length @128", "reads this length byte as a signed"},
      {"status reply-length below 4", "reply-length 16", "reply-length @3", "the status reply area keeps a 4-byte header"},
      {"status reply-length signed", "reply-length 16", "reply-length @200", "status reply-length must be 4 to 127"},
      {"no reply-length", "realtime-status\n  reply-length 8\n", "@realtime-status\n", "needs 'reply-length'"},
      {"real-time reply area too small", "store-at 4\nend\nstatus", "store-at @8\nend\nstatus",
       "stores 1 reply byte at 8, past the 8-byte reply area"},
      {"status reply area too small", "    store-at 4\nend\nprelude", "    store-at @16\nend\nprelude",
       "past the 16-byte reply area"},
      {"status step without reply", "    store-at 4\nend\nprelude", "    store-at 4\n  @step\n    send 1D 61 00\nend\nprelude",
       "a status step must expect at least one reply byte"},
      {"scratch too small", "  reply-length 16\n  step\n    send 1D 61 FF\n    expect and-mask 93 10\n    store-at 4\n",
       "  reply-length @4\n  step\n" + Repeat("    expect equal 01\n", 3) + "  step\n" + Repeat("    expect equal 02\n", 2),
       "one status read can accept up to 5 bytes"},
      {"text past the status record", "    expect and-mask 93 10\n    store-at 4\n",
       "    expect and-mask 93 10\n    store-at 4\n  step\n    expect text 00 00\n    store-at @12\n",
       "store-at + ext-area must stay within the 611-byte status record", false, "ext-area 32", "ext-area 600"},
      {"real-time script too long", "  step\n    send 10 04 01",
       "  @step\n    send" + HexRun(125), "realtime-status script grows to 134 bytes; it can hold 127"},
      {"status script too long", "    store-at 4\nend\nprelude",
       "    store-at 4\n" + Repeat("  step\n    send" + HexRun(50) + "\n    expect equal 00\n", 4) +
           "  @step\n    send" + HexRun(50) + "\n    expect equal 00\nend\nprelude",
       "status script grows to 292 bytes; it can hold 255"},
      {"prelude too long", "prelude\nend", "prelude\n  @trailing" + HexRun(100) + "\n  trailing" + HexRun(30) + "\nend",
       "with the trailing bytes the prelude script grows to 133 bytes"},
      {"cancel too long", "", "cancel\n  @step\n    send" + HexRun(130) + "\nend\n", "the cancel script grows to 136 bytes"},
      {"bitmap too long", "  copy reply 4 bit 3 to record 0 bit 3\n",
       Repeat("  copy reply 4 bit 3 to record 0 bit 3\n", 63) + "  @copy reply 4 bit 3 to record 0 bit 3\n",
       "bitmap grows to 129 bytes; it can hold 127 (63 pairs)"},
      {"block too large", "ext-area 32", "ext-area @65000", "the block would be 65622 bytes, more than 65535"},
      {"no status section", "status\n  reply-length 16\n  step\n    send 1D 61 FF\n    expect and-mask 93 10\n    store-at 4\nend\n",
       "", "the profile has no status section", true},
      {"no bitmap", "bitmap\n  copy reply 4 bit 3 to record 0 bit 3\nend\n", "", "the profile has no bitmap section", true},
      {"no monitor-interval", "monitor-interval 1000\n", "", "does not say its monitor-interval", true},
      {"no ext-area", "ext-area 32\n", "", "does not say its ext-area", true},
  };
  for (const BadInput& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = kBase;
    // Done before the main edit and before the mark is looked for, so that the mark's position is
    // taken from the finished text.
    if (!c.from2.empty()) text.replace(text.find(c.from2), c.from2.size(), c.to2);
    if (c.from.empty()) {
      text += c.to;
    } else {
      // Finds the first match. Lines that occur twice in kBase, such as store-at 4, therefore
      // carry the lines behind them in `from` to pick the right section.
      const std::size_t at = text.find(c.from);
      ASSERT_NE(at, std::string::npos) << c.from;
      text.replace(at, c.from.size(), c.to);
    }
    // Worked out from the text itself, so the cases need no line numbers that would go stale when
    // kBase changes.
    kp::Pos want;
    const std::size_t mark = text.find('@');
    if (!c.atEnd) {
      ASSERT_NE(mark, std::string::npos);
      const std::string before = text.substr(0, mark);
      // On the first line there is no line break to find, and the line starts at 0. For "    send
      // 10 @1G 01" the mark has 12 characters before it on its line, which gives column 13.
      const std::size_t lineStart = before.rfind('\n') == std::string::npos ? 0 : before.rfind('\n') + 1;
      want = kp::Pos{static_cast<std::uint32_t>(std::count(before.begin(), before.end(), '\n') + 1),
                     static_cast<std::uint32_t>(mark - lineStart + 1)};
      // The mark has to go before compiling, since it is not part of the format. Removing it moves
      // the faulty word to the very column just computed.
      text.erase(mark, 1);
    } else {
      // A case reported at the end must carry no mark, or the mark would stay in the text and
      // cause an error of its own.
      ASSERT_EQ(mark, std::string::npos);
      // The end of the text: the line behind its last line break.
      want = kp::Pos{static_cast<std::uint32_t>(std::count(text.begin(), text.end(), '\n') + 1), 1};
    }
    kp::Compiled out;
    std::vector<kp::Diagnostic> errors;
    EXPECT_FALSE(kp::CompileText(text, out, errors));
    // Stops the test here if the count is wrong, because the lines below read errors[0].
    ASSERT_EQ(errors.size(), 1u) << Errors(errors);
    EXPECT_EQ(errors[0].at.line, want.line) << Errors(errors);
    EXPECT_EQ(errors[0].at.column, want.column) << Errors(errors);
    EXPECT_NE(errors[0].message.find(c.message), std::string::npos) << Errors(errors);
  }
}

// The compiler does not stop at the first mistake. The two errors lie in different sections, so
// reading must go on past the first and keep the order of the lines.
TEST(ProfileText, ReportsEveryErrorOfOneRunInLineOrder) {
  std::string text = kBase;
  text.replace(text.find("send 10 04 01"), 13, "send 10 0G 01");
  text.replace(text.find("copy reply 4"), 12, "copy reply 99");
  std::vector<kp::Diagnostic> errors;
  kp::Compiled out;
  EXPECT_FALSE(kp::CompileText(text, out, errors));
  ASSERT_EQ(errors.size(), 2u) << Errors(errors);
  EXPECT_EQ(errors[0].at.line, 6u);
  EXPECT_EQ(errors[1].at.line, 20u);
  EXPECT_EQ(kp::FormatDiagnostic("x.prof", errors[0]),
            "x.prof:6:13: error: a command byte must be a byte in hex, 00 to FF (not '0G')");
}

TEST(ProfileText, LimitsThemselvesAreAllowed) {
  // Each at its largest: a real-time status script of 127 bytes, a status
  // script of 255, 63 bitmap pairs, a text that ends at the record's 611
  // bytes, and a block of exactly 65535 bytes.
  std::string text = kBase;
  // The replaced text is 24 characters long. The script had 12 bytes with a 3-byte command, so 118
  // command bytes make 12 - 3 + 118 = 127.
  text.replace(text.find("  step\n    send 10 04 01"), 24, "  step\n    send" + HexRun(118));
  // One length byte and 63 pairs make 127 bytes; a further pair would make 129.
  text.replace(text.find("  copy reply 4 bit 3 to record 0 bit 3\n"), 39, Repeat("  copy reply 4 bit 3 to record 0 bit 3\n", 63));
  // Adds a step of 1 + 200 + 1 + 3 + 1 = 206 bytes to the 12 there were, and 37 trailing bytes:
  // 255 in all, the most a length byte can say. The text match is stored at 11, so with an
  // extended area of 600 it ends exactly at 611.
  text.replace(text.find("    store-at 4\nend\nprelude"), 26,
               "    store-at 4\n  step\n    send" + HexRun(200) + "\n    expect text 00 00\n    store-at 11\n  trailing" +
                   HexRun(37) + "\nend\nprelude");
  text.replace(text.find("ext-area 32"), 11, "ext-area 600");
  kp::Compiled c = MustCompile(text);
  EXPECT_EQ(c.realTimeStatus.size(), 127u);
  EXPECT_EQ(c.realTimeStatus[0], 127);
  EXPECT_EQ(c.status.size(), 255u);
  EXPECT_EQ(c.status[0], 255);
  EXPECT_EQ(c.bitMap.size(), 127u);
  EXPECT_EQ(c.recordSize, 615u);  // max(611, 16, 16 - 1 + 600)
  ExpectRoundTrip(c, "largest scripts");

  // Everything but the extended area takes 1104 bytes here (568 + 8 + 127 + 16 + 255 + 3 + 127),
  // which leaves 64431 for the area in a block of 65535.
  const std::uint32_t room = 65535 - (c.blockSize - 600);
  text.replace(text.find("ext-area 600"), 12, "ext-area " + std::to_string(room));
  // With so large an area a text match stored at 11 would run far past the 611-byte status record
  // and be refused. An equal match takes the same three bytes in the script, so the sizes worked
  // out above still hold.
  text.replace(text.find("    expect text 00 00\n"), 22, "    expect equal 00\n");
  c = MustCompile(text);
  EXPECT_EQ(c.blockSize, 65535u);
  EXPECT_EQ(c.recordSize, 16 - 1 + room);
}

// The compiler, the library's block builder and the public macro agree on
// the caller's record, N = 0 included (which only a damaged block shows).
TEST(ProfileRecordSize, OneRuleForEveryStatusReplyAndExtendedAreaLength) {
  // The rule is the largest of 611, N and N - 1 + X, where N is the status reply length and X the
  // length of the extended area. For 100 and 1000 that is 1099. With N = 0 the term starts from
  // -1, so 613 gives 612, and with X = 0 as well it must not wrap round to a huge unsigned number.
  struct Case {
    const char* name;
    std::uint32_t n, x, size;
  };
  const Case cases[] = {
      {"the minimum", 4, 0, 611},
      {"an extended area that just fits", 4, 608, 611},
      {"one byte more", 4, 609, 612},
      {"the longest reply, no extended area", 127, 0, 611},
      {"reply and extended area", 100, 1000, 1099},
      {"no reply, no extended area", 0, 0, 611},
      {"no reply: the area starts one byte before it", 0, 612, 611},
      {"no reply, one byte more", 0, 613, 612},
      {"no reply, the largest area", 0, 65535, 65534},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kp::RecordSizeFor(c.n, c.x), c.size);
    EXPECT_EQ(kav::StatusRecordSize(c.n, c.x), c.size);
    EXPECT_EQ(static_cast<std::uint32_t>(VQL_STATUS_RECORD_BYTES(static_cast<int>(c.n), static_cast<int>(c.x))),
              c.size);
    if (c.n < 4) continue;  // a block's creator gives N >= 4
    // The shortest scripts that will do: a length byte and a reply length for the two status
    // scripts, a bare length byte for prelude and bitmap, and no cancel script. Just N and X can
    // then influence the planned record size.
    const std::uint8_t rts[] = {2, 1}, status[] = {2, static_cast<std::uint8_t>(c.n)}, one[] = {1};
    kav::BlockScripts s{rts, status, one, one, nullptr, static_cast<std::uint16_t>(c.x)};
    kav::BlockLayout l;
    ASSERT_TRUE(kav::PlanBlock(s, l));
    EXPECT_EQ(l.RecordSize, c.size);
  }
}

// Puts the freedoms of the text format into one input: quoted text mixed with hex, a 0x prefix in
// either place, escapes, comments, blank lines and Windows line ends.
TEST(ProfileText, ReadsCommentsTextsHexPrefixesAndLineEnds) {
  std::string text = kBase;
  // The quotes inside the comment must not open a text, and the escaped quote and backslash must
  // not close the one before it. In the profile the last text reads "q\"\\", three characters.
  text.replace(text.find("send 10 04 01"), 13, "send \"AB\" 0x0a \"q\\\"\\\\\"   # a comment \"not a text\"");
  text.replace(text.find("monitor-interval 1000"), 21, "monitor-interval 0x3E8");
  text.insert(0, "# heading\n\n   \t\n");
  std::string crlf;
  // Turns each line end into CR LF after the edits, so the searches above could still use plain
  // line breaks.
  for (char ch : text) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  const kp::Compiled c = MustCompile(crlf);
  EXPECT_EQ(c.monitorInterval, 1000);
  // Byte 3 is the command length of the first step, behind the script length, the reply length and
  // the step count.
  EXPECT_EQ(c.realTimeStatus[3], 6);  // command length: 'A' 'B' 0A 'q' '"' '\'
  EXPECT_EQ(Bytes(c.realTimeStatus.begin() + 4, c.realTimeStatus.begin() + 10),
            (Bytes{'A', 'B', 0x0A, 'q', '"', '\\'}));
}

// The order of the names is the numbering used in the scripts, so a name moved in the list would
// change what existing profiles mean. The loop checks the way from number to name and back.
TEST(ProfileMatch, NamesAndRulesAreTheLibrarys) {
  const char* names[] = {"equal", "not-equal", "or-mask", "and-mask", "text", "skip", "scanner"};
  for (std::uint8_t t = 0; t < kp::kMatchTypeCount; ++t) {
    EXPECT_STREQ(kp::MatchTypeName(t), names[t]);
    // Starts with a value that is no match type, so a lookup that returns true without setting it
    // is noticed.
    std::uint8_t back = 99;
    EXPECT_TRUE(kp::MatchTypeByName(names[t], back));
    EXPECT_EQ(back, t);
  }
  EXPECT_EQ(kp::MatchTypeName(7), nullptr);
  EXPECT_TRUE(kp::Matches(kp::kMatchEqual, 0x90, 0x55, 0x90));
  EXPECT_FALSE(kp::Matches(kp::kMatchNotEqual, 0x90, 0, 0x90));
  int orCount = 0;
  // (b OR 0F) = 1F leaves the low four bits free and fixes the high four, so it holds for 10 to
  // 1F, which is 16 values.
  for (int b = 0; b < 256; ++b) orCount += kp::Matches(kp::kMatchOrMask, 0x0F, 0x1F, static_cast<std::uint8_t>(b));
  EXPECT_EQ(orCount, 16);
  // 16 AND 93 is 12 and matches; 17 AND 93 is 13, because bit 0 is inside the mask, and does not.
  EXPECT_TRUE(kp::Matches(kp::kMatchAndMask, 0x93, 0x12, 0x16));
  EXPECT_FALSE(kp::Matches(kp::kMatchAndMask, 0x93, 0x12, 0x17));
  // A type above 6 matches nothing, even where A, B and the byte are all equal.
  EXPECT_FALSE(kp::Matches(7, 0, 0, 0));
}

// ---- back from bytes ------------------------------------------------------------------------

namespace {

// Builds a compiled profile straight from bytes, past the compiler and its limits, so that the
// decoder can be given things no profile text would produce. The two status scripts need at least
// two bytes and the prelude and bitmap at least one, because the sizes below are read from them.
kp::Compiled Raw(Bytes rts, Bytes status, Bytes prelude, Bytes bitmap, Bytes cancel = {}) {
  kp::Compiled c;
  c.realTimeStatus = std::move(rts);
  c.status = std::move(status);
  c.prelude = std::move(prelude);
  c.bitMap = std::move(bitmap);
  c.cancel = std::move(cancel);
  c.monitorInterval = 250;
  c.extAreaLength = 40;
  c.readWaitTimeout = 1234;
  // The quotes in the tag make sure that the explanation escapes them and the compiler reads them
  // back.
  c.tag = "odd \"one\"";
  // Header, then reply area and script for both status parts, then prelude, bitmap, cancel and
  // extended area. It uses the length bytes and not the sizes of the vectors, so a script with a
  // false length byte gives the block size it claims.
  c.blockSize = kp::kHeaderSize + c.realTimeStatus[1] + c.realTimeStatus[0] + c.status[1] + c.status[0] +
                c.prelude[0] + c.bitMap[0] + (c.cancel.empty() ? 0 : c.cancel[0]) + c.extAreaLength;
  c.recordSize = kp::RecordSizeFor(c.status[1], c.extAreaLength);
  return c;
}

}  // namespace

// Bytes that no one would write by hand but that are within the limits. Each must decode as exact
// and compile back unchanged, including details that have no effect, such as a B operand that the
// match type ignores.
TEST(ProfileDecode, OddButValidBytesComeBackExactly) {
  const Bytes rts = {12, 8, 1, 3, 0x10, 0x04, 0x01, 1, 3, 0x93, 0x12, 4};
  const Bytes status = {3, 16, 0};
  const Bytes prelude = {3, 0, 0};
  const Bytes bitmap = {1};
  struct Case {
    const char* name;
    kp::Compiled c;
  };
  // A step with a 40-byte command and no expected reply. The first byte is filled in last, when
  // the length is known: 4 + 40 + 2 = 46. The final 9 lies past the 8-byte reply area, which does
  // no harm as the step stores nothing.
  Bytes longCommand = {0, 8, 1, 40};
  for (int i = 0; i < 40; ++i) longCommand.push_back(static_cast<std::uint8_t>(i * 7));
  longCommand.insert(longCommand.end(), {0, 9});
  longCommand[0] = static_cast<std::uint8_t>(longCommand.size());
  // Sixty expected bytes of three script bytes each give 5 + 180 + 1 = 186, more than a signed
  // byte can hold. A status script may be that long, though a real-time status script may not.
  Bytes bigStatus = {0, 100, 1, 0, 60};
  for (int i = 0; i < 60; ++i) bigStatus.insert(bigStatus.end(), {3, 0x90, 0x00});
  bigStatus.push_back(4);
  bigStatus[0] = static_cast<std::uint8_t>(bigStatus.size());
  // The bitmap cases include even lengths: the length byte and whole pairs always add up to an odd
  // number, so an even length means one byte is left over, and that byte must survive too.
  const Case cases[] = {
      {"trailing bytes behind the steps", Raw({15, 8, 1, 3, 0x10, 0x04, 0x01, 1, 3, 0x93, 0x12, 4, 0xAA, 0xBB, 0xCC},
                                              status, prelude, bitmap)},
      {"a bitmap of even length", Raw(rts, status, prelude, {4, 0x43, 0x03, 0x5A})},
      {"a bitmap of two bytes", Raw(rts, status, prelude, {2, 0x77})},
      {"no-bit pairs", Raw(rts, status, prelude, {5, 0x08, 0x00, 0x00, 0x0F})},
      {"B given where it is ignored", Raw({12, 8, 1, 0, 2, 0, 0x37, 0x55, 1, 0x22, 0x01, 4}, status, prelude, bitmap)},
      {"every match type", Raw(rts,
                               {27, 16, 1, 0, 7, 0, 0x10, 0, 1, 0x10, 0, 2, 0x0F, 0x1F, 3, 0x93, 0x12, 4, 0, 0, 5, 0xFF,
                                0x5F, 6, 0x93, 0x13, 8},
                               prelude, bitmap)},
      {"reply length in the prelude, steps with replies in the cancel script",
       Raw(rts, status, {9, 42, 1, 3, 0x10, 0x04, 0x01, 0, 7}, bitmap, {12, 0, 1, 1, 0x06, 1, 0, 0x06, 0, 3, 0, 0})},
      {"a command longer than one line", Raw(longCommand, status, prelude, bitmap)},
      {"a status script above 127 bytes", Raw(rts, bigStatus, prelude, bitmap)},
  };
  for (const Case& c : cases) {
    // The type-4 entry of "every match type" keeps its place only as bytes.
    ExpectRoundTrip(c.c, c.name);
  }
}

// The counterpart of the test above: scripts whose structure contradicts their own lengths or
// counts. The decoder must still return, clear `exact`, and say in its first note what is wrong.
TEST(ProfileDecode, BytesAProfileCannotWriteAreNamedInTheNotes) {
  const Bytes status = {3, 16, 0};
  const Bytes prelude = {3, 0, 0};
  const Bytes bitmap = {1};
  struct Case {
    const char* name;
    kp::Compiled c;
    const char* note;
  };
  // In the first case the script claims two steps in 9 bytes. Step 1 expects one reply byte, but
  // the script ends behind the match type, before A and B, so the step cannot be complete.
  const Case cases[] = {
      {"a step that runs past its script", Raw({9, 8, 2, 3, 0x10, 0x04, 0x01, 1, 3}, status, prelude, bitmap),
       "step 1 of the realtime-status script runs past its 9 bytes"},
      {"more steps than bytes", Raw({7, 8, 3, 1, 0x10, 0, 0}, status, prelude, bitmap),
       "says it has 3 steps, but its 7 bytes end after 1"},
      {"bytes behind the length", Raw({3, 8, 0, 0xEE}, status, prelude, bitmap), "the 1 behind them are not part of it"},
      {"a length byte beyond what is there", Raw({40, 8, 0}, status, prelude, bitmap), "says it is 40 bytes, but only 3"},
      {"a script of one byte", Raw({12, 8, 1, 3, 0x10, 0x04, 0x01, 1, 3, 0x93, 0x12, 4}, status, {1}, bitmap),
       "is only 1 byte(s) long"},
      {"a bitmap without its length", Raw({3, 8, 0}, status, prelude, {0}), "the bitmap's length byte is 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kp::DecodeNotes notes;
    kp::Decode(c.c, notes);
    EXPECT_FALSE(notes.exact);
    ASSERT_FALSE(notes.lines.empty());
    EXPECT_NE(notes.lines[0].find(c.note), std::string::npos) << notes.lines[0];
    // The warning must also stand in the text itself, where someone who sees just the explanation
    // will find it.
    EXPECT_NE(kp::ExplainCompiled(c.c).find("NOTE: this text does not compile back"), std::string::npos);
  }

  // An unknown match type is written down as its number; the explanation
  // says it never matches, and compiling it points at the number.
  const kp::Compiled seven = Raw({12, 8, 1, 3, 0x10, 0x04, 0x01, 1, 9, 0x93, 0x12, 4}, status, prelude, bitmap);
  // Here the structure is sound and just the value is unknown, so the bytes can be written down.
  // The text therefore carries the number 9 and leaves it to the compiler to refuse it.
  const std::string text = kp::ExplainCompiled(seven);
  EXPECT_NE(text.find("expect 9 93 12"), std::string::npos) << text;
  EXPECT_NE(text.find("never matches"), std::string::npos);
  EXPECT_NE(text.find("LIMIT: match type 9"), std::string::npos);
  kp::Compiled out;
  std::vector<kp::Diagnostic> errors;
  EXPECT_FALSE(kp::CompileText(text, out, errors));
  ASSERT_EQ(errors.size(), 1u) << Errors(errors);
  const std::size_t at = text.find("expect 9 93 12");
  const std::string before = text.substr(0, at);
  EXPECT_EQ(errors[0].at.line, static_cast<std::uint32_t>(std::count(before.begin(), before.end(), '\n') + 1));
  // The first part is the number of characters before "expect" on its line. The word and its space
  // take 7 more, and columns count from 1, which makes 8.
  EXPECT_EQ(errors[0].at.column, at - before.rfind('\n') - 1 + 8);
}

// Looks for phrases and not for the whole text, so the layout may change freely. Mask 93 fixes
// four of the eight bits, which leaves 16 matching values, and the explanation has to work that
// out.
TEST(ProfileDecode, ExplainsInWords) {
  kp::Compiled c;
  ASSERT_TRUE(kp::ModelPrinter(c));
  const std::string text = kp::ExplainCompiled(c);
  for (const char* words : {
           "The block: 713 bytes",
           "expect and-mask 93 12",
           "(b AND 93) = 12: bits 7 4 1 0 = 0 1 1 0 (16 of 256 values: 12 16 1A 1E ...)",
           "into reply area byte 4",
           "accepted bytes into record bytes 4..7",
           "a scanner-data marker",
           "reply byte 4 bit 3 (08) -> record byte 0 bit 3 (08)",
           "Its commands go out for VQLCancelError",
       })
    EXPECT_NE(text.find(words), std::string::npos) << words << "\n" << text;
  // One oddity for each phrase looked for below: A = 10 with B = 12 asks for a bit the mask
  // removes; 8 is the first place behind an 8-byte reply area; source 08 names bit 8 of a byte;
  // target 0C names bit 12.
  const kp::Compiled odd = Raw({12, 8, 1, 3, 0x10, 0x04, 0x01, 1, 3, 0x10, 0x12, 8}, {3, 16, 0}, {3, 0, 0},
                               {5, 0x08, 0x03, 0x43, 0x0C});
  const std::string t2 = kp::ExplainCompiled(odd);
  for (const char* words : {"never matches: B has bits outside A", "past the reply area",
                            "source bit 8 reads as 0: always clears record byte 0 bit 3", "bit 12 is no bit"})
    EXPECT_NE(t2.find(words), std::string::npos) << words << "\n" << t2;
}

TEST(ProfileDecode, RandomBytesNeverLeaveTheirBuffers) {
  // Whatever the bytes, decoding, explaining and compiling the explanation
  // stay inside what they were given (the sanitizers watch), and a decoding
  // called exact compiles, when it compiles, to the very same bytes.
  std::mt19937 rng(11);
  // Returns 0 to n - 1, so n must not be 0, and the result is cut to a byte. Several picks in one
  // braced list are drawn from left to right, which keeps the sequence the same under different
  // compilers.
  auto pick = [&](unsigned n) { return static_cast<std::uint8_t>(rng() % n); };
  // Mostly well-formed scripts with small fields, now and then cut short,
  // lengthened or given a wrong length byte.
  auto script = [&](unsigned minReply, unsigned minEntries) {
    // The first byte is a placeholder for the length, set once the steps are there. The reply
    // length is at least minReply, and there are 0 to 3 steps.
    Bytes b = {0, static_cast<std::uint8_t>(minReply + pick(16)), pick(4)};
    for (unsigned k = 0; k < b[2]; ++k) {
      // minEntries is 1 for the status script, because the compiler refuses a status step that
      // expects no reply byte. With 0 there, few random profiles would compile.
      const std::uint8_t l = pick(5), n = static_cast<std::uint8_t>(minEntries + pick(4));
      b.push_back(l);
      for (unsigned i = 0; i < l; ++i) b.push_back(pick(256));
      b.push_back(n);
      // About one match type in twenty is above 6, so the unknown types are met without spoiling
      // most of the scripts.
      for (unsigned i = 0; i < n; ++i)
        b.insert(b.end(), {pick(20) ? pick(7) : static_cast<std::uint8_t>(7 + pick(249)), pick(256), pick(256)});
      b.push_back(pick(minReply + 1));
    }
    // Up to two bytes behind the steps, counted in the length byte set next, so they are trailing
    // bytes and not damage.
    for (unsigned t = pick(3); t > 0; --t) b.push_back(pick(256));
    b[0] = static_cast<std::uint8_t>(b.size());
    // Three draws in eight damage the script after its length was set: cut short, possibly to
    // nothing, given a random length byte, or lengthened by a byte the length does not cover.
    switch (pick(8)) {
      case 0: b.resize(pick(static_cast<unsigned>(b.size()) + 1)); break;
      case 1: b[0] = pick(256); break;
      case 2: b.push_back(pick(256)); break;
      default: break;
    }
    return b;
  };
  int exactAndCompiled = 0;
  for (int i = 0; i < 1500; ++i) {
    kp::Compiled c;
    c.realTimeStatus = script(8, 0);
    c.status = script(16, 1);
    c.prelude = script(0, 0);
    Bytes table = {0};
    for (unsigned k = pick(5); k > 0; --k) table.insert(table.end(), {pick(256), pick(256)});
    // One table in four gets half a pair at its end.
    if (pick(4) == 0) table.push_back(pick(256));
    table[0] = static_cast<std::uint8_t>(table.size());
    c.bitMap = table;
    if (pick(2)) c.cancel = script(0, 0);
    c.extAreaLength = pick(100);
    c.monitorInterval = static_cast<std::uint16_t>(rng());
    kp::DecodeNotes notes;
    // Decoding and explaining must survive all of the inputs, so they run whether or not the
    // result is exact.
    const kp::Profile p = kp::Decode(c, notes);
    const std::string text = kp::Explain(p);
    kp::Compiled back;
    std::vector<kp::Diagnostic> errors;
    // An exact decoding may still be refused by the compiler, for instance for an unknown match
    // type or a store-at past the reply area. Such a refusal is no failure; the bytes are compared
    // only when it compiles.
    if (notes.exact && kp::CompileText(text, back, errors)) {
      ++exactAndCompiled;
      EXPECT_EQ(back.realTimeStatus, c.realTimeStatus);
      EXPECT_EQ(back.status, c.status);
      EXPECT_EQ(back.prelude, c.prelude);
      EXPECT_EQ(back.bitMap, c.bitMap);
      EXPECT_EQ(back.cancel, c.cancel);
    }
    // Half of the views hold the 568-byte header and up to 254 bytes more; the others are 0 to
    // 1016 bytes long in steps of four, many of them too short for a header.
    Bytes view(pick(2) ? 568 + pick(255) : pick(255) * 4u);
    // Mostly small values, so that counts and lengths read from the view often fit inside it and
    // the decoder gets beyond its first check.
    for (auto& x : view) x = pick(4) ? pick(4) : pick(256);
    // Offsets that land inside the view now and then.
    if (view.size() >= 568)
      for (unsigned at = 12; at < 28; at += 2) {
        // Places the eight offsets at 12 to 26 between 560 and the size of the view, so they point
        // into the header's tail, into the data, or exactly at the end. A purely random offset
        // would nearly always miss the view. They are stored low byte first.
        const unsigned off = 560 + pick(static_cast<unsigned>(view.size()) - 559);
        view[at] = static_cast<std::uint8_t>(off);
        view[at + 1] = static_cast<std::uint8_t>(off >> 8);
      }
    kp::BlockImage image;
    kp::DecodeNotes blockNotes;
    // The text is thrown away on purpose, as what counts here is that building it reads nothing
    // outside the view.
    if (kp::DecodeBlock(view.data(), view.size(), image, blockNotes)) kp::ExplainBlock(image, blockNotes);
  }
  // Guards the comparison above: if a change made nearly all the scripts inexact or refused, the
  // loop would otherwise pass without comparing anything.
  EXPECT_GT(exactAndCompiled, 100);
}

// ---- live blocks ----------------------------------------------------------------------------

using ProfileLiveBlock = kavtest::SimTest;

// Takes the stock profile the whole way round: through the public call into shared memory, back
// out as raw bytes, into text, and through the compiler again.
TEST_F(ProfileLiveBlock, ABlockMadeFromTheStockProfileExplainsBackToItsBytes) {
  kp::Compiled c;
  ASSERT_TRUE(kp::ModelPrinter(c));
  ASSERT_EQ(VQLCreateComMemory("VQSTMComMemCOM7", c.tag.c_str(), c.monitorInterval, c.realTimeStatus.data(),
                               c.status.data(), c.prelude.data(), c.bitMap.data(), c.CancelOrNull(), c.extAreaLength),
            VQL_OK);
  // Differs from the 5000 in the profile, so finding 2500 in the text shows that the value was
  // read from the block.
  VQLSetReadWaitTimeOut("VQSTMComMemCOM7", 2500);
  Bytes bytes;
  std::string error;
  ASSERT_TRUE(kp::ReadLiveBlock("VQSTMComMemCOM7", bytes, error)) << error;
  // The view can be larger than the block, since mappings are made in whole pages. The decoder has
  // to take the block's size from the header, which the check of image.blockSize confirms.
  EXPECT_GE(bytes.size(), c.blockSize);
  kp::BlockImage image;
  kp::DecodeNotes notes;
  ASSERT_TRUE(kp::DecodeBlock(bytes.data(), bytes.size(), image, notes));
  // DecodeBlock is given bytes alone, so the name for the heading has to be filled in by the
  // caller.
  image.name = "VQSTMComMemCOM7";
  EXPECT_TRUE(notes.exact);
  EXPECT_EQ(image.blockSize, c.blockSize);
  EXPECT_STREQ(image.version, "0100");
  const std::string text = kp::ExplainBlock(image, notes);
  EXPECT_NE(text.find("The live block VQSTMComMemCOM7"), std::string::npos) << text;
  EXPECT_NE(text.find("read-wait-timeout 2500"), std::string::npos) << text;
  kp::Compiled back = MustCompile(text);
  back.tag = c.tag;  // a block does not keep the tag
  back.readWaitTimeout = c.readWaitTimeout;
  ExpectSameBlock(back, c);
  VQLDeleteComMemory("VQSTMComMemCOM7");

  // Once the block is deleted, reading it must fail with a message and not open or create an empty
  // one.
  EXPECT_FALSE(kp::ReadLiveBlock("VQSTMComMemCOM7", bytes, error));
  EXPECT_NE(error.find("no such block"), std::string::npos);
}

// Nothing in a foreign block can be relied on, so every offset and length has to be held against
// the size of the view before it is used. The block still decodes, with notes, as far as it goes.
TEST_F(ProfileLiveBlock, AHeaderThatPointsOutsideItsViewIsReadOnlyAsFarAsTheView) {
  // Another process's block, 600 bytes, whose offsets and length bytes point
  // past its end.
  HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 600, "VQSTMComMemBAD");
  ASSERT_NE(h, nullptr);
  auto* v = static_cast<std::uint8_t*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 600));
  ASSERT_NE(v, nullptr);
  std::memset(v, 0, 600);
  // Gives the block the version text a real one carries, so that the bad offsets are what the
  // decoder meets and not a missing version.
  std::memcpy(v, "0100", 4);
  // Writes a 16-bit value low byte first, the order the header's fields are in.
  auto put16 = [&](std::size_t at, std::uint16_t x) {
    v[at] = static_cast<std::uint8_t>(x);
    v[at + 1] = static_cast<std::uint8_t>(x >> 8);
  };
  put16(4, 60000);             // BlockSize
  put16(12, 568);              // real-time status reply
  put16(14, 590);              // real-time status script: 10 bytes left in the view
  put16(16, 599);              // status reply
  put16(18, 599);              // status script: its last byte
  put16(20, 40000);            // prelude: far outside
  put16(22, 598);              // bitmap
  put16(24, 0);                // no cancel
  put16(26, 65000);            // extended area
  put16(558, 500);             // extended area length
  v[590] = 120;                // says 120 bytes, 10 are there
  v[591] = 100;                // reply length past the view
  v[592] = 9;                  // steps
  v[599] = 0xC8;               // status script of 200 bytes at the view's last byte
  v[598] = 0x7F;
  Bytes bytes;
  std::string error;
  ASSERT_TRUE(kp::ReadLiveBlock("VQSTMComMemBAD", bytes, error)) << error;
  kp::BlockImage image;
  kp::DecodeNotes notes;
  ASSERT_TRUE(kp::DecodeBlock(bytes.data(), bytes.size(), image, notes));
  EXPECT_FALSE(notes.exact);
  // The script claims 120 bytes but starts at 590, so at most what lies behind that offset may be
  // copied. The prelude and the extended area start outside the view and must come back empty.
  EXPECT_LE(image.scripts.realTimeStatus.size(), bytes.size() - 590);
  EXPECT_TRUE(image.scripts.prelude.empty());
  EXPECT_TRUE(image.extArea.empty());
  image.name = "VQSTMComMemBAD";
  const std::string text = kp::ExplainBlock(image, notes);
  // Both complaints must reach the reader: the offset that was ignored, and the block size of
  // 60000 that the view does not bear out.
  EXPECT_NE(text.find("the prelude script offset 40000 lies outside"), std::string::npos) << text;
  EXPECT_NE(text.find("the header says 60000 bytes"), std::string::npos) << text;
  UnmapViewOfFile(v);
  CloseHandle(h);

  kp::BlockImage small;
  kp::DecodeNotes smallNotes;
  // Less than a header cannot be decoded even in part, so this is refused, where the damaged block
  // above was accepted with notes.
  EXPECT_FALSE(kp::DecodeBlock(bytes.data(), 100, small, smallNotes));
  ASSERT_FALSE(smallNotes.lines.empty());
  EXPECT_NE(smallNotes.lines[0].find("not even the 568-byte header"), std::string::npos);
}

// The one table of flag names that kavblock and the block explainer print:
// every bit of the public header named, none twice, SERVED included.
TEST(ProfileFlagNames, NameEachBitOfTheHeaderOnce) {
  // `all` is put together by hand from the public flags, so a flag added to the public header has
  // to be added to the table of names and to this list.
  struct Case {
    const char* what;
    std::span<const kp::FlagName> names;
    std::uint16_t all;
  };
  const Case cases[] = {
      {"requests", kp::RequestFlagNames(),
       VQL_REQ_DIRECT_IO | VQL_REQ_ENABLE_ASB | VQL_REQ_UNTIL_NUL | VQL_REQ_DETACH | VQL_REQ_RESET |
           VQL_REQ_RELEASE_PORT | VQL_REQ_CANCEL_ERROR | VQL_REQ_DIRECT_IO_EX | VQL_REQ_NO_PRELUDE |
           VQL_REQ_RTS_OFFLINE},
      {"states", kp::StateFlagNames(),
       VQL_ST_NO_STATUS | VQL_ST_BUSY | VQL_ST_HOLD | VQL_ST_DATA_READY | VQL_ST_NOTICE | VQL_ST_PORT_OPEN |
           VQL_ST_REOPEN_ACK | VQL_ST_REOPEN | VQL_ST_SCN_READY | VQL_ST_SERVED | VQL_ST_DELETING},
  };
  for (const Case& c : cases) {
    std::uint16_t seen = 0;
    for (const kp::FlagName& n : c.names) {
      // Taking 1 from a power of two clears its bit and sets all bits below it, so the AND is 0
      // when a single bit is set. An entry that combined two flags, such as 3, would give 3 AND 2
      // = 2 and fail.
      EXPECT_EQ(n.bit & (n.bit - 1), 0) << c.what << ": " << n.name << " is one bit";
      EXPECT_EQ(seen & n.bit, 0) << c.what << ": " << n.name << " named twice";
      seen |= n.bit;
    }
    // Equality catches both directions: a flag without a name, and a name for a bit that the list
    // above does not have.
    EXPECT_EQ(seen, c.all) << c.what;
  }
  // The three flags add up to 1041, and the names follow the number, separated by spaces. With no
  // flag set, just the four-digit number remains, without a space behind it.
  EXPECT_EQ(kp::FlagWords(VQL_ST_NO_STATUS | VQL_ST_PORT_OPEN | VQL_ST_SERVED, kp::StateFlagNames()),
            "0x1041 NO_STATUS PORT_OPEN SERVED");
  EXPECT_EQ(kp::FlagWords(0, kp::RequestFlagNames()), "0x0000");
}
