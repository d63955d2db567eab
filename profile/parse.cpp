// Reading a profile's text: one statement per line, the first word saying
// what it is; sections from their keyword to `end`.
#include <cctype>
#include <string>

#include "KavLoifProfile.h"
#include "base/hex_text.h"

namespace kav::profile {
namespace {

// Turns a profile's text into a Profile by way of line, tokens and statement, collecting a
// Diagnostic for what it cannot accept instead of stopping at the first error. Parse clears the
// profile and runs a Parser over the text. Each line is cut into Tokens, and Statement hands them
// to the handler of the section that is open. Handlers share the parser's state: the open section,
// its current step and the end of the line. A section must be opened before its lines, and a step
// before its send, expect and store-at lines. The functions at the end pick a script by kind and
// word the messages.
struct Token {
  std::string text;
  Pos at;
  bool quoted = false;  // a "string"; text holds its bytes
};

std::string Quote(const Token& t) { return t.quoted ? "a text" : "'" + t.text + "'"; }

// Recovers line by line: a statement with an error is mostly dropped and the next line is read as
// usual, so one run can report many errors. Keywords whose intent is plain (section openers, step,
// end) still take effect when extra words follow them.
class Parser {
 public:
  Parser(Profile& out, std::vector<Diagnostic>& errors) : p_(out), errors_(errors) {}

  void Run(std::string_view text) {
    std::uint32_t line = 0;
    std::size_t at = 0;
    Pos last{1, 1};
    while (at <= text.size()) {
      std::size_t nl = text.find('\n', at);
      if (nl == std::string_view::npos) nl = text.size();
      std::string_view l = text.substr(at, nl - at);
      // Takes the '\r' off a CRLF line, which the tokenizer would otherwise put into the last word
      // or refuse as a character.
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      ++line;
      std::vector<Token> tokens;
      // One column past the last character. It must be set before Statement runs, because the
      // handlers point here when operands are missing.
      lineEnd_ = Pos{line, static_cast<std::uint32_t>(l.size() + 1)};
      // A line that fails to tokenize has already been reported and is skipped whole; a blank or
      // comment line gives no tokens and passes silently.
      if (Tokenize(l, line, tokens) && !tokens.empty()) Statement(tokens);
      last = Pos{line, static_cast<std::uint32_t>(l.size() + 1)};
      if (nl == text.size()) break;
      at = nl + 1;
    }
    p_.end = last;
    // The text ran out inside a section. What was read of it stays in the profile, but the error
    // makes Parse return false.
    if (section_) {
      Error(p_.end, std::string(SectionLabel()) + " (line " + std::to_string(sectionAt_.line) + ") has no 'end'");
      CloseSection();
    }
  }

 private:
  // Which handler gets the next line. Script covers all four script sections, with kind_ telling
  // them apart.
  enum class In { Top, Script, BitMap, Meanings };

  void Error(Pos at, std::string message) { errors_.push_back(Diagnostic{at, std::move(message)}); }

  // Splits a line into words and quoted texts; '#' starts a comment.
  bool Tokenize(std::string_view l, std::uint32_t line, std::vector<Token>& out) {
    std::size_t i = 0;
    while (i < l.size()) {
      const unsigned char c = static_cast<unsigned char>(l[i]);
      if (c == ' ' || c == '\t') {
        ++i;
        continue;
      }
      if (c == '#') break;
      Token t;
      // Columns count bytes from 1, and a tab counts as one.
      t.at = Pos{line, static_cast<std::uint32_t>(i + 1)};
      if (c == '"') {
        t.quoted = true;
        ++i;
        bool closed = false;
        while (i < l.size()) {
          const unsigned char d = static_cast<unsigned char>(l[i]);
          if (d == '"') {
            closed = true;
            ++i;
            break;
          }
          if (d == '\\' && i + 1 < l.size() && (l[i + 1] == '"' || l[i + 1] == '\\')) {
            t.text += l[i + 1];
            i += 2;
            continue;
          }
          if (d < 0x20 || d > 0x7E) {
            Error(Pos{line, static_cast<std::uint32_t>(i + 1)},
                  "a text holds printable characters only; write other bytes in hex outside the quotes");
            return false;
          }
          t.text += static_cast<char>(d);
          ++i;
        }
        if (!closed) {
          Error(t.at, "a text that starts here has no closing '\"'");
          return false;
        }
      } else if (c < 0x20 || c > 0x7E) {
        Error(t.at, "unexpected character (byte " + HexByte(c) + ")");
        return false;
      } else {
        while (i < l.size() && l[i] != ' ' && l[i] != '\t' && l[i] != '#' && l[i] != '"') t.text += l[i++];
      }
      // A word also ends at a quote or '#', without a blank: tag"X" gives the word tag and the
      // text X, and step#1 gives just step. A '#' inside quotes is ordinary text.
      out.push_back(std::move(t));
    }
    return true;
  }

  // A byte in hex: 1 or 2 digits, with or without 0x.
  bool Byte(const Token& t, std::uint8_t& out, const char* what) {
    std::string_view s = t.text;
    // The prefix comes off only when a digit follows it, so a bare "0x" keeps its x and fails
    // below. "1F" and "0x1F" both give 31, while "0x123" is refused for its three digits. Beware
    // that "10" is 16 here but 10 in Number.
    if (!t.quoted && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
    bool ok = !t.quoted && !s.empty() && s.size() <= 2;
    unsigned v = 0;
    for (char c : s) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) ok = false;
      else v = v * 16 + (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
    }
    if (!ok) {
      Error(t.at, std::string(what) + " must be a byte in hex, 00 to FF (not " + Quote(t) + ")");
      return false;
    }
    out = static_cast<std::uint8_t>(v);
    return true;
  }

  // A number in decimal (or in hex with 0x) within lo..hi.
  bool Number(const Token& t, std::uint32_t lo, std::uint32_t hi, std::uint32_t& out, const std::string& what) {
    std::string_view s = t.text;
    unsigned base = 10;
    if (!t.quoted && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
      s.remove_prefix(2);
      base = 16;
    }
    // At most 8 digits, so v cannot overflow 32 bits: the largest values are 99999999 and
    // 0xFFFFFFFF. A leading zero does not mean octal; "010" is ten.
    bool ok = !t.quoted && !s.empty() && s.size() <= 8;
    std::uint32_t v = 0;
    for (char c : s) {
      const unsigned char u = static_cast<unsigned char>(c);
      unsigned d;
      if (std::isdigit(u)) d = u - '0';
      else if (base == 16 && std::isxdigit(u)) d = static_cast<unsigned>(std::tolower(u) - 'a' + 10);
      else {
        ok = false;
        break;
      }
      v = v * base + d;
    }
    if (!ok) {
      Error(t.at, what + " must be a number (not " + Quote(t) + ")");
      return false;
    }
    // The range is tested after the syntax, so the message can show the value in decimal. `out` is
    // written only on success.
    if (v < lo || v > hi) {
      Error(t.at, what + " must be " + std::to_string(lo) + " to " + std::to_string(hi) + " (not " +
                      std::to_string(v) + ")");
      return false;
    }
    out = v;
    return true;
  }

  // Checks the word count, where n includes the keyword itself: n = 2 means one operand. Too few
  // words are reported at the end of the line, too many at the first extra word. Some callers
  // ignore the result on purpose and carry on after the error.
  bool Arity(const std::vector<Token>& t, std::size_t n, const char* usage) {
    if (t.size() < n) {
      Error(lineEnd_, std::string("'") + t[0].text + "' needs more: " + usage);
      return false;
    }
    if (t.size() > n) {
      Error(t[n].at, "unexpected " + Quote(t[n]) + ": " + usage);
      return false;
    }
    return true;
  }

  // Leaves k untouched when w is no script keyword. The words must stay the same as those
  // SectionName gives back.
  static bool IsScriptSection(const std::string& w, ScriptKind& k) {
    if (w == "realtime-status") k = ScriptKind::RealTimeStatus;
    else if (w == "status") k = ScriptKind::Status;
    else if (w == "prelude") k = ScriptKind::Prelude;
    else if (w == "cancel") k = ScriptKind::Cancel;
    else return false;
    return true;
  }

  // Meaningful only while a section is open: at top level it would name the script kind opened
  // last. Both callers test section_ first.
  const char* SectionLabel() const {
    return in_ == In::BitMap ? "bitmap" : in_ == In::Meanings ? "meanings" : SectionName(kind_);
  }

  void Statement(const std::vector<Token>& t) {
    const Token& k = t[0];
    if (k.quoted) {
      Error(k.at, "a line starts with a keyword, not a text");
      return;
    }
    ScriptKind kind = ScriptKind::RealTimeStatus;
    const bool opensScript = IsScriptSection(k.text, kind);
    const bool isSetting = k.text == "tag" || k.text == "monitor-interval" || k.text == "read-wait-timeout" ||
                           k.text == "ext-area";
    // These words never occur as the first word of a line inside a section, so meeting one means
    // an 'end' was forgotten. Closing here sets in_ to Top, and the dispatch below then treats the
    // line as a normal top-level one: the missing 'end' costs one error instead of one for each
    // following line.
    if (section_ && (opensScript || k.text == "bitmap" || k.text == "meanings" || isSetting)) {
      // A section left open: say so, and go on as if it had been closed.
      Error(k.at, std::string("'") + k.text + "' inside " + SectionLabel() + " (line " +
                      std::to_string(sectionAt_.line) + "): close that section with 'end' first");
      CloseSection();
    }
    if (in_ == In::Top) return Top(t, opensScript, kind);
    if (in_ == In::BitMap) return BitMapLine(t);
    if (in_ == In::Meanings) return MeaningsLine(t);
    ScriptLine(t);
  }

  void Top(const std::vector<Token>& t, bool opensScript, ScriptKind kind) {
    const Token& k = t[0];
    if (opensScript) {
      Arity(t, 1, "a section keyword stands alone on its line");  // opened all the same
      Script& s = p_.Get(kind);
      if (s.present) {
        Error(k.at, std::string("a second ") + SectionName(kind) + " section (the first is at line " +
                        std::to_string(s.at.line) + ")");
        s = Script{};  // the second one replaces the first; only the error counts
      }
      s.present = true;
      s.at = k.at;
      in_ = In::Script;
      kind_ = kind;
      section_ = &s;
      sectionAt_ = k.at;
      // No step is open yet, so a send, expect or store-at before the first 'step' is refused
      // instead of reaching through a stale pointer.
      step_ = nullptr;
      return;
    }
    if (k.text == "bitmap") {
      Arity(t, 1, "a section keyword stands alone on its line");
      if (p_.bitMap.present) {
        Error(k.at, "a second bitmap section (the first is at line " + std::to_string(p_.bitMap.at.line) + ")");
        // As with scripts, the second section starts from nothing, so pairs of the two never mix.
        p_.bitMap = BitMap{};
      }
      p_.bitMap.present = true;
      p_.bitMap.at = k.at;
      in_ = In::BitMap;
      section_ = &p_.bitMap;
      sectionAt_ = k.at;
      return;
    }
    if (k.text == "meanings") return OpenMeanings(t);
    if (k.text == "tag") {
      if (!Arity(t, 2, "tag \"TEXT\"")) return;
      if (!t[1].quoted) {
        Error(t[1].at, "the tag is a text in quotes");
        return;
      }
      // On a repeat the first value is kept, unlike repeated sections, where the last one wins.
      if (Once(p_.tag.has_value(), p_.tagAt, k)) {
        p_.tag = t[1].text;
        p_.tagAt = k.at;
      }
      return;
    }
    // Pointers to Profile members let the number settings share one piece of code; a new one with
    // the same range needs a row here and its word in Statement's isSetting test.
    struct Setting {
      const char* word;
      std::optional<std::uint32_t> Profile::*value;
      Pos Profile::*at;
      const char* usage;
    };
    static const Setting kSettings[] = {
        {"monitor-interval", &Profile::monitorInterval, &Profile::monitorIntervalAt, "monitor-interval NUMBER (0 to 65535)"},
        {"read-wait-timeout", &Profile::readWaitTimeout, &Profile::readWaitTimeoutAt, "read-wait-timeout NUMBER (0 to 65535)"},
        {"ext-area", &Profile::extAreaLength, &Profile::extAreaLengthAt, "ext-area NUMBER (bytes, 0 to 65535)"},
    };
    for (const Setting& s : kSettings) {
      if (k.text != s.word) continue;
      if (!Arity(t, 2, s.usage)) return;
      std::uint32_t v = 0;
      if (!Number(t[1], 0, 65535, v, s.word)) return;
      // `p_.*s.value` reads as `p_.*(s.value)`: the row names the member, p_ supplies the object.
      if (Once((p_.*s.value).has_value(), p_.*s.at, k)) {
        p_.*s.value = v;
        p_.*s.at = t[1].at;
      }
      return;
    }
    if (k.text == "end") {
      Error(k.at, "'end' without a section to close");
      return;
    }
    // From here on the line is wrong in any case. The tests only choose a message that says where
    // a known word belongs, before falling back to "unknown keyword".
    if (k.text == "step" || k.text == "send" || k.text == "expect" || k.text == "store-at" ||
        k.text == "reply-length" || k.text == "trailing") {
      Error(k.at, "'" + k.text + "' belongs inside a script section (realtime-status, status, prelude, cancel)");
      return;
    }
    if (k.text == "copy") {
      Error(k.at, "'copy' belongs inside the bitmap section");
      return;
    }
    // Only there to receive the lookup's result; just whether the name is known matters here.
    MeaningKind m;
    if (k.text == "present" || MeaningByName(k.text, m)) {
      Error(k.at, "'" + k.text + "' belongs inside a meanings section");
      return;
    }
    Error(k.at, "unknown keyword " + Quote(k));
  }

  // True when the setting has not been given yet and may be stored. Otherwise reports the repeat,
  // naming the line of the first.
  bool Once(bool seen, Pos first, const Token& k) {
    if (!seen) return true;
    Error(k.at, "'" + k.text + "' is given twice (first at line " + std::to_string(first.line) + ")");
    return false;
  }

  void ScriptLine(const std::vector<Token>& t) {
    Script& s = p_.Get(kind_);
    const Token& k = t[0];
    const std::string& w = k.text;
    if (w == "end") {
      Arity(t, 1, "'end' stands alone on its line");
      CloseSection();  // what the line means is plain, whatever follows
      return;
    }
    if (w == "reply-length") {
      if (!Arity(t, 2, "reply-length NUMBER")) return;
      // Trailing bytes count too, since a script may have them without any step.
      if (!s.steps.empty() || !s.trailing.empty()) {
        Error(k.at, "reply-length belongs before the first step");
        return;
      }
      std::uint32_t v = 0;
      if (!Number(t[1], 0, 255, v, "reply-length")) return;
      if (Once(s.replyLength.has_value(), s.replyLengthAt, k)) {
        s.replyLength = v;
        s.replyLengthAt = t[1].at;
      }
      return;
    }
    if (w == "step") {
      // The step is opened even after this error; otherwise each of its lines would be reported as
      // standing outside a step.
      Arity(t, 1, "'step' stands alone on its line; its lines follow");
      if (!s.trailing.empty()) {
        Error(k.at, "no step can follow the trailing bytes");
        return;
      }
      s.steps.push_back(Step{});
      // Points into the vector, whose push_back may move the steps. It is taken anew after each
      // push and must not be kept across one.
      step_ = &s.steps.back();
      step_->at = k.at;
      // Until a store-at gives its own position, messages about the destination can point at the
      // step.
      step_->destinationAt = k.at;
      destinationGiven_ = false;
      return;
    }
    if (w == "trailing") {
      if (t.size() < 2) {
        Error(k.at, "'trailing' needs at least one byte");
        return;
      }
      if (s.trailingAt.line == 0) s.trailingAt = k.at;
      // Ends the current step, so a later send or expect cannot change a step that comes before
      // the trailing bytes.
      step_ = nullptr;
      for (std::size_t i = 1; i < t.size(); ++i) {
        std::uint8_t b;
        if (!Byte(t[i], b, "a trailing byte")) return;
        s.trailing.push_back(b);
      }
      return;
    }
    if (w == "send" || w == "expect" || w == "store-at") {
      if (!step_) {
        Error(k.at, "'" + w + "' outside a step: begin the step with a line 'step'");
        return;
      }
      if (w == "send") return Send(t);
      if (w == "expect") return Expect(t);
      if (!Arity(t, 2, "store-at NUMBER")) return;
      std::uint32_t v = 0;
      if (!Number(t[1], 0, 255, v, "store-at")) return;
      // A flag is needed because 0 is a valid destination, so the stored value cannot tell whether
      // the line was given.
      if (destinationGiven_) {
        Error(k.at, "'store-at' is given twice in this step (line " + std::to_string(step_->destinationAt.line) + ")");
        return;
      }
      destinationGiven_ = true;
      step_->destination = static_cast<std::uint8_t>(v);
      step_->destinationAt = t[1].at;
      return;
    }
    if (w == "copy") {
      Error(k.at, "'copy' belongs inside the bitmap section");
      return;
    }
    Error(k.at, "unknown keyword " + Quote(k) + " in " + SectionName(kind_) +
                    " (expected reply-length, step, send, expect, store-at, trailing or end)");
  }

  void Send(const std::vector<Token>& t) {
    // Collected apart and appended at the end, so a bad byte leaves the step's command unchanged.
    // Hex bytes and texts may be mixed: send 10 "A" 04 adds 10 41 04. Further send lines in the
    // same step continue the command.
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 1; i < t.size(); ++i) {
      if (t[i].quoted) {
        bytes.insert(bytes.end(), t[i].text.begin(), t[i].text.end());
        continue;
      }
      std::uint8_t b;
      if (!Byte(t[i], b, "a command byte")) return;
      bytes.push_back(b);
    }
    step_->command.insert(step_->command.end(), bytes.begin(), bytes.end());
  }

  void Expect(const std::vector<Token>& t) {
    if (t.size() < 3) {
      Error(lineEnd_, "'expect' needs a match type and its operands: expect TYPE A [B]");
      return;
    }
    Entry e;
    e.at = t[0].at;
    e.typeAt = t[1].at;
    std::uint8_t type = 0;
    if (!t[1].quoted && MatchTypeByName(t[1].text, type)) {
      e.type = type;
    } else {
      // A number is taken as it stands, so that a block that holds an
      // unknown type can be written down; the compiler refuses it.
      std::uint32_t v = 0;
      // Decimal, at most three digits, which keeps v within 999 before the test against 255. For
      // other characters the subtraction may wrap, but digits is then false and v is not used.
      bool digits = !t[1].quoted && !t[1].text.empty() && t[1].text.size() <= 3;
      for (char c : t[1].text) {
        digits = digits && std::isdigit(static_cast<unsigned char>(c));
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
      }
      if (!digits || v > 255) {
        Error(t[1].at, "unknown match type " + Quote(t[1]) +
                           ": equal, not-equal, or-mask, and-mask, text, skip or scanner");
        return;
      }
      e.type = static_cast<std::uint8_t>(v);
    }
    // Only equal and not-equal may leave out B, which then keeps the value of a fresh Entry. A
    // type given by number goes through the same test.
    const bool bOptional = e.type == kMatchEqual || e.type == kMatchNotEqual;
    if (t.size() == 3 && !bOptional) {
      Error(t[1].at, std::string("'") + t[1].text + "' needs two operands: expect " + t[1].text + " A B");
      return;
    }
    if (t.size() > 4) {
      Error(t[4].at, "unexpected " + Quote(t[4]) + ": expect TYPE A [B]");
      return;
    }
    if (!Byte(t[2], e.a, "operand A")) return;
    if (t.size() == 4 && !Byte(t[3], e.b, "operand B")) return;
    // Added only once the whole line has passed, so the step never holds a half-read entry.
    // Entries keep the order of their lines.
    step_->entries.push_back(e);
  }

  void BitMapLine(const std::vector<Token>& t) {
    const Token& k = t[0];
    if (k.text == "end") {
      Arity(t, 1, "'end' stands alone on its line");
      CloseSection();
      return;
    }
    if (k.text == "trailing") {
      if (!Arity(t, 2, "trailing BYTE")) return;
      if (p_.bitMap.trailing) {
        Error(k.at, "the bitmap has one trailing byte at most");
        return;
      }
      std::uint8_t b;
      if (!Byte(t[1], b, "the trailing byte")) return;
      p_.bitMap.trailing = b;
      p_.bitMap.trailingAt = k.at;
      return;
    }
    if (k.text != "copy") {
      Error(k.at, "unknown keyword " + Quote(k) + " in bitmap (expected copy, trailing or end)");
      return;
    }
    static const char* kUsage = "copy reply BYTE bit BIT to record BYTE bit BIT";
    // The trailing byte closes the list of pairs; only 'end' may follow it.
    if (p_.bitMap.trailing) {
      Error(k.at, "no pair can follow the trailing byte");
      return;
    }
    if (!Arity(t, 10, kUsage)) return;
    // The fixed words by position; nullptr marks the keyword, already matched, and the four
    // numbers, checked below.
    static const char* kWords[] = {nullptr, "reply", nullptr, "bit", nullptr, "to", "record", nullptr, "bit", nullptr};
    for (std::size_t i = 1; i < 10; ++i) {
      if (kWords[i] && (t[i].quoted || t[i].text != kWords[i])) {
        Error(t[i].at, std::string("expected '") + kWords[i] + "' here: " + kUsage);
        return;
      }
    }
    std::uint32_t sb, sbit, db, dbit;
    if (!Number(t[2], 0, 15, sb, "a reply byte index") || !Number(t[4], 0, 15, sbit, "a bit number") ||
        !Number(t[7], 0, 15, db, "a record byte index") || !Number(t[9], 0, 15, dbit, "a bit number"))
      return;
    // Each place is packed into one byte, index in the high four bits and bit in the low four,
    // which is why both stop at 15. "copy reply 2 bit 3 to record 1 bit 5" gives 0x23 and 0x15.
    p_.bitMap.pairs.push_back(BitPair{static_cast<std::uint8_t>(sb << 4 | sbit),
                                      static_cast<std::uint8_t>(db << 4 | dbit), k.at});
  }

  void OpenMeanings(const std::vector<Token>& t) {
    static const char* kUsage = "meanings automatic-status, or meanings realtime-status";
    const Token& k = t[0];
    // Unlike the other sections, a faulty opening line opens nothing: without a known report there
    // is no place for the lines that follow, and Top will report them.
    if (!Arity(t, 2, kUsage)) return;
    ReportKind kind;
    if (t[1].text == ReportName(ReportKind::Automatic)) kind = ReportKind::Automatic;
    else if (t[1].text == ReportName(ReportKind::RealTime)) kind = ReportKind::RealTime;
    else {
      Error(t[1].at, "unknown report " + Quote(t[1]) + ": " + kUsage);
      return;
    }
    ReportMeanings& m = p_.Get(kind);
    if (m.present) {
      Error(k.at, std::string("a second meanings ") + ReportName(kind) + " section (the first is at line " +
                      std::to_string(m.at.line) + ")");
      m = ReportMeanings{};
    }
    m.present = true;
    m.at = k.at;
    in_ = In::Meanings;
    // CloseSection does not reset this pointer. It is used only while in_ is Meanings, and both
    // are set together here.
    meanings_ = &m;
    section_ = &m;
    sectionAt_ = k.at;
  }

  // present from status step K | present record I TYPE A [B] | KIND record I bit B [is 0|1]
  void MeaningsLine(const std::vector<Token>& t) {
    const Token& k = t[0];
    if (k.text == "end") {
      Arity(t, 1, "'end' stands alone on its line");
      CloseSection();
      return;
    }
    const std::uint32_t maxIndex = 65535;
    if (k.text == "present") {
      static const char* kUsage = "present from status step K, or present record INDEX TYPE A [B]";
      // Each present line becomes one Presence of its own, an alternative to the others. It
      // carries either a step number or a single test, never both.
      Presence pr;
      pr.at = k.at;
      if (t.size() >= 2 && t[1].text == "from") {
        if (!Arity(t, 5, kUsage)) return;
        if (t[2].text != "status" || t[3].text != "step") {
          Error(t[2].at, std::string("expected 'status step' here: ") + kUsage);
          return;
        }
        std::uint32_t step = 0;
        // Steps count from 1, because origin 0 in the byte string stands for a `present record`
        // line.
        if (!Number(t[4], 1, 255, step, "a step number")) return;
        pr.fromStep = static_cast<std::uint8_t>(step);
        pr.stepAt = t[4].at;
      } else {
        if (t.size() < 5 || t.size() > 6 || t[1].text != "record") {
          Error(t.size() > 1 ? t[1].at : lineEnd_, kUsage);
          return;
        }
        PresenceTest test;
        std::uint32_t index = 0;
        std::uint8_t type = 0;
        if (!Number(t[2], 0, maxIndex, index, "a record byte index")) return;
        // Names only: the bare numbers that Expect takes are refused here.
        if (t[3].quoted || !MatchTypeByName(t[3].text, type)) {
          Error(t[3].at, "unknown match type " + Quote(t[3]) + ": equal, not-equal, or-mask or and-mask");
          return;
        }
        const bool bOptional = type == kMatchEqual || type == kMatchNotEqual;
        if (t.size() == 5 && !bOptional) {
          Error(t[3].at, "'" + t[3].text + "' needs two operands: A B");
          return;
        }
        if (!Byte(t[4], test.a, "operand A") || (t.size() == 6 && !Byte(t[5], test.b, "operand B"))) return;
        test.index = static_cast<std::uint16_t>(index);
        test.type = type;
        pr.typeAt = t[3].at;
        // For a record line stepAt holds the position of the index, the counterpart of the step
        // number in the other form.
        pr.stepAt = t[2].at;
        pr.tests.push_back(test);
      }
      meanings_->presence.push_back(std::move(pr));
      return;
    }
    Meaning m;
    if (k.quoted || !MeaningByName(k.text, m.kind)) {
      Error(k.at, "unknown keyword " + Quote(k) +
                      " in meanings (expected present, off-line, cover-open, paper-near-end, paper-out, "
                      "error-recoverable, error-unrecoverable, error-auto-recoverable, drawer-open or end)");
      return;
    }
    static const char* kUsage = "KIND record INDEX bit BIT [is 0|1]";
    // Five words without the "is" part, seven with it; six would be an "is" lacking its value, or
    // a stray word.
    if (t.size() != 5 && t.size() != 7) {
      Error(t.size() > 5 ? t[5].at : lineEnd_, std::string("'") + k.text + "': " + kUsage);
      return;
    }
    if (t[1].text != "record" || t[3].text != "bit" || (t.size() == 7 && t[5].text != "is")) {
      // Points at the first of the fixed words that is wrong, in reading order.
      Error(t[1].text != "record" ? t[1].at : t[3].text != "bit" ? t[3].at : t[5].at,
            std::string("expected ") + kUsage);
      return;
    }
    // `is` starts at 1, so a line without that part holds when the bit is set. "paper-out record 2
    // bit 5 is 0" gives index 2, bit 5 and whenZero true.
    std::uint32_t index = 0, bit = 0, is = 1;
    if (!Number(t[2], 0, maxIndex, index, "a record byte index") || !Number(t[4], 0, 7, bit, "a bit number") ||
        (t.size() == 7 && !Number(t[6], 0, 1, is, "the bit's value")))
      return;
    m.index = static_cast<std::uint16_t>(index);
    m.bit = static_cast<std::uint8_t>(bit);
    m.whenZero = is == 0;
    m.at = k.at;
    m.indexAt = t[2].at;
    meanings_->meanings.push_back(m);
  }

  // Resets the parser's state only; what the section put into the profile stays. Clearing step_
  // keeps a later script from adding to an old step.
  void CloseSection() {
    in_ = In::Top;
    section_ = nullptr;
    step_ = nullptr;
  }

  Profile& p_;
  std::vector<Diagnostic>& errors_;
  In in_ = In::Top;
  ScriptKind kind_ = ScriptKind::RealTimeStatus;
  // Used only as a flag that a section is open; it is const void* because sections are of
  // different types, and it is never read through.
  const void* section_ = nullptr;
  Pos sectionAt_;
  Pos lineEnd_;
  Step* step_ = nullptr;
  ReportMeanings* meanings_ = nullptr;
  bool destinationGiven_ = false;
};

}  // namespace

// Cancel leaves the switch and shares the final return, so the function returns a script on every
// path.
Script& Profile::Get(ScriptKind k) {
  switch (k) {
    case ScriptKind::RealTimeStatus: return realTimeStatus;
    case ScriptKind::Status: return status;
    case ScriptKind::Prelude: return prelude;
    case ScriptKind::Cancel: break;
  }
  return cancel;
}

// The cast is sound because the other overload only picks a member and changes nothing, and the
// result is const again.
const Script& Profile::Get(ScriptKind k) const { return const_cast<Profile*>(this)->Get(k); }

const char* SectionName(ScriptKind k) {
  switch (k) {
    case ScriptKind::RealTimeStatus: return "realtime-status";
    case ScriptKind::Status: return "status";
    case ScriptKind::Prelude: return "prelude";
    case ScriptKind::Cancel: break;
  }
  return "cancel";
}

std::string FormatDiagnostic(std::string_view file, const Diagnostic& d) {
  std::string s(file);
  if (d.at.line) s += ":" + std::to_string(d.at.line) + ":" + std::to_string(d.at.column);
  return s + ": error: " + d.message;
}

// Errors are added to those already in the list, and the result tells only whether this call added
// one. On false, `out` still holds whatever was understood, so callers must test the result before
// relying on it.
bool Parse(std::string_view text, Profile& out, std::vector<Diagnostic>& errors) {
  out = Profile{};
  const std::size_t before = errors.size();
  Parser(out, errors).Run(text);
  return errors.size() == before;
}

}  // namespace kav::profile
