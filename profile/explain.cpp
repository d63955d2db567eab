// A profile written out as text with every line explained in its comment.
// The text is a profile itself, so it can be compiled back; the words come
// from the bytes alone (what the library will do with them).
#include <algorithm>
#include <iterator>
#include <string>

#include "KavLoifProfile.h"
#include "base/hex_text.h"

namespace kav::profile {
namespace {

// Turns a Profile into annotated profile text: the code half of a line keeps the profile syntax,
// and the half after the # is worked out from the field values. Explain is the common end of the
// road; ExplainCompiled and ExplainBlock first decode bytes into a Profile and put what the
// decoder noted into the preamble. Explainer then walks the sections in a fixed order, using
// EntryCode for an entry's syntax and Rule for its meaning. Its output gathers in one Writer,
// whose buffer is moved out at the end, so an Explainer serves a single Run.
constexpr std::size_t kCommentColumn = 36;

std::string N(std::uint32_t v) { return std::to_string(v); }

// Both ends are inclusive, so from 4 with count 3 gives "4..6". A count of 0 or 1 gives the start
// alone, which also keeps the subtraction from going below the start.
std::string Range(std::uint32_t from, std::uint32_t count) {
  return count <= 1 ? N(from) : N(from) + ".." + N(from + count - 1);
}

// Each pass clears the lowest set bit, so the loop runs once per set bit: 0x12 becomes 0x10, then
// 0, and the result is 2.
int Popcount(unsigned v) {
  int n = 0;
  for (; v; v &= v - 1) ++n;
  return n;
}

// Gathers the text in one string, line by line. Code lines go through Line and whole-line comments
// through Comment or Paragraph, so the # marks are placed here and callers pass bare words.
class Writer {
 public:
  void Comment(const std::string& text) { out_ += text.empty() ? "#\n" : "# " + text + "\n"; }
  // A comment paragraph, wrapped at word boundaries.
  void Paragraph(const std::string& text) {
    // The width leaves out the "# " that Comment puts in front, so a full line comes to 98
    // characters.
    constexpr std::size_t kWidth = 96;
    std::string line;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t sp = text.find(' ', at);
      if (sp == std::string::npos) sp = text.size();
      const std::string word = text.substr(at, sp - at);
      // The extra 1 is the space that would join the word to the line. A word longer than the
      // width is not split: it gets a line of its own, and the test for an empty line keeps an
      // empty comment from being written before it.
      if (!line.empty() && line.size() + 1 + word.size() > kWidth) {
        Comment(line);
        line.clear();
      }
      line += (line.empty() ? "" : " ") + word;
      // Steps over the space. After the last word this lands one past the end of the text, which
      // still ends the loop.
      at = sp + 1;
    }
    // The loop writes a line only when the next word does not fit, so the last one is still
    // pending here. An empty text writes nothing, unlike Comment, which writes a bare #.
    if (!line.empty()) Comment(line);
  }
  void Blank() { out_ += "\n"; }
  void Line(int indent, const std::string& code, const std::string& comment = {}) {
    std::string l(static_cast<std::size_t>(indent) * 2, ' ');
    l += code;
    if (!comment.empty()) {
      // At least two blanks stay between code and comment. Code of 34 characters is padded to
      // column 36; at 35 padding would leave one blank, so two are added and the comment starts
      // further right.
      if (l.size() + 1 < kCommentColumn) l.append(kCommentColumn - l.size(), ' ');
      else l += "  ";
      l += "# " + comment;
    }
    out_ += l + "\n";
  }
  // Moves the buffer out, so the writer should not be counted on to hold the text afterwards.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// The fixed bits as "bits 7 4 1 0 = 0 1 1 0".
std::string BitsRule(std::uint8_t mask, std::uint8_t value) {
  std::string names, values;
  // The counter is signed because the loop ends by going below zero.
  for (int bit = 7; bit >= 0; --bit) {
    if (!(mask & (1u << bit))) continue;
    names += (names.empty() ? "" : " ") + N(static_cast<std::uint32_t>(bit));
    values += (values.empty() ? "" : " ") + std::string((value & (1u << bit)) ? "1" : "0");
  }
  return (Popcount(mask) == 1 ? "bit " : "bits ") + names + " = " + values;
}

// How many of the 256 byte values match, with the first few of them.
std::string Values(std::uint8_t type, std::uint8_t a, std::uint8_t b) {
  std::uint32_t count = 0;
  std::string first;
  int shown = 0;
  // The counter has to be wider than a byte: an 8-bit one would wrap from 255 to 0 and never reach
  // 256.
  for (unsigned x = 0; x < 256; ++x) {
    if (!Matches(type, a, b, static_cast<std::uint8_t>(x))) continue;
    ++count;
    if (shown < 4) first += (shown++ ? " " : "") + HexByte(x);
  }
  if (count == 256) return "any byte";
  if (count == 1) return "only " + first;
  return N(count) + " of 256 values: " + first + (count > 4 ? " ..." : "");
}

// Puts one entry's test into words. The mask cases are checked in order: first a pair no byte can
// satisfy, then one that each byte satisfies, and only then the fixed bits, so BitsRule gets a
// mask with at least one bit.
std::string Rule(const Entry& e) {
  switch (e.type) {
    case kMatchEqual:
      return "exactly " + HexByte(e.a) + (e.b ? " (B is ignored)" : "");
    case kMatchNotEqual:
      return "any byte but " + HexByte(e.a) + (e.b ? " (B is ignored)" : "");
    case kMatchOrMask:
      // OR can only add bits, so a bit set in A but clear in B rules out a match. With A = 0C and
      // B = 04, bit 3 is set in each result but B wants it clear.
      if (e.a & ~e.b & 0xFF) return "never matches: A has bits that B lacks, and (b OR A) keeps them";
      // B must be FF as well here, since the check above has already returned for a B that lacks a
      // bit of A.
      if (e.a == 0xFF) return "(b OR FF) = FF: any byte";
      // The bits set in A come out as 1 whatever the byte holds, so only those clear in A are
      // tested. A = F0 with B = F1 gives "bits 3 2 1 0 = 0 0 0 1". The cast cuts the inverted int
      // back to 8 bits.
      return "(b OR " + HexByte(e.a) + ") = " + HexByte(e.b) + ": " + BitsRule(static_cast<std::uint8_t>(~e.a), e.b) +
             " (" + Values(e.type, e.a, e.b) + ")";
    default:
      // The default branch also serves the known types not listed above, the AND mask as well as
      // the text, skip and scanner types. They go on to the AND wording below; only numbers past
      // the table stop here.
      if (e.type >= kMatchTypeCount) return "type " + N(e.type) + " is unknown to the library: never matches";
      // AND can only remove bits, so a bit of B outside A can never appear. With A = 0F and B =
      // 10, bit 4 of the result is always 0.
      if (e.b & ~e.a & 0xFF) return "never matches: B has bits outside A, and (b AND A) never has them";
      if (e.a == 0) return "(b AND 00) = 00: any byte";
      return "(b AND " + HexByte(e.a) + ") = " + HexByte(e.b) + ": " + BitsRule(e.a, e.b) + " (" +
             Values(e.type, e.a, e.b) + ")";
  }
}

// Writes the entry in profile syntax. A type without a name is written as its number. The equal
// and not-equal types leave B out when it is 0 and keep it otherwise, so that an ignored but
// nonzero B is not lost from the text.
std::string EntryCode(const Entry& e) {
  const char* name = MatchTypeName(e.type);
  std::string s = "expect " + (name ? std::string(name) : N(e.type)) + " " + HexByte(e.a);
  if (e.type != kMatchEqual && e.type != kMatchNotEqual) return s + " " + HexByte(e.b);
  return e.b ? s + " " + HexByte(e.b) : s;
}

std::string StatusReaderRole(std::uint8_t type) {
  switch (type) {
    case kMatchText: return "; the first byte of a zero-terminated text, collected in the extended data area";
    case kMatchSkip: return "; accepted, not stored";
    case kMatchScanner: return "; a scanner-data marker (the second one hands the port to the scanner transfer)";
    default: return "";
  }
}

// Keeps a reference to the profile, not a copy, so the profile must outlive the Explainer. The
// section methods share the writer, and the order of their calls in Run is the order of the text.
class Explainer {
 public:
  Explainer(const Profile& p) : p_(p) {}

  std::string Run(const ExplainOptions& o) {
    for (const std::string& l : o.preamble) w_.Paragraph(l);
    Compiled c;
    std::vector<Diagnostic> broken;
    // The profile is compiled only to learn its sizes and limits. A failure does not stop the
    // explanation: the size line is left out, the diagnostics follow as LIMIT lines and the
    // sections are still written.
    if (Compile(p_, c, broken)) {
      w_.Comment("The block: " + N(c.blockSize) + " bytes (header " + N(kHeaderSize) +
                 "). Every caller's status record: at least " + N(c.recordSize) + " bytes.");
    }
    for (const Diagnostic& d : broken) w_.Comment("LIMIT: " + d.message);
    if (!o.preamble.empty() || c.blockSize || !broken.empty()) w_.Blank();

    // The settings are optional values, and one that is not set gets no line. Absent and 0 thus
    // stay apart: an ext-area of 0 is written out, a missing one is not.
    if (p_.tag) w_.Line(0, "tag " + QuoteText(*p_.tag), "kept with the block by the library, never read");
    if (p_.monitorInterval)
      w_.Line(0, "monitor-interval " + N(*p_.monitorInterval), "the monitor's polling interval, kept in the block for it");
    if (p_.readWaitTimeout)
      w_.Line(0, "read-wait-timeout " + N(*p_.readWaitTimeout),
              "the monitor's read wait (a new block holds " + N(kDefaultReadWaitTimeout) + ")");
    // The room for text is one byte less than the area, so 64 gives 63. The length is tested for 0
    // first because the unsigned subtraction would wrap.
    if (p_.extAreaLength)
      w_.Line(0, "ext-area " + N(*p_.extAreaLength),
              *p_.extAreaLength ? "extended data area: room for a text of up to " + N(*p_.extAreaLength - 1) +
                                      " bytes that arrives with the status"
                                : "no extended data area");
    w_.Blank();

    // A script or bitmap that is not present leaves a comment saying so, while an absent meanings
    // section leaves no trace.
    RealTimeStatus();
    Status();
    SendOnly(ScriptKind::Prelude);
    BitMapTable();
    SendOnly(ScriptKind::Cancel);
    for (ReportKind k : {ReportKind::Automatic, ReportKind::RealTime}) Meanings(k);
    return w_.Take();
  }

 private:
  // A quote or backslash gets a backslash in front so that it does not end or alter the quoted
  // text. Bytes outside 20..7E show as a question mark, which keeps a line break in the tag from
  // splitting the line.
  static std::string QuoteText(const std::string& t) {
    std::string s = "\"";
    for (char ch : t) {
      const unsigned char u = static_cast<unsigned char>(ch);
      if (ch == '"' || ch == '\\') s += '\\';
      s += (u < 0x20 || u > 0x7E) ? '?' : ch;
    }
    return s + "\"";
  }

  // Adds up the size from the parts: 3 bytes for the script, 3 for each step, 3 for each entry,
  // plus the command and trailing bytes. One step with a 3-byte command and 4 entries gives 3 + 3
  // + 12 + 3 = 21.
  std::string Size(const Script& s) const {
    std::uint32_t n = 3;
    for (const Step& st : s.steps) n += static_cast<std::uint32_t>(st.command.size() + 3 * st.entries.size() + 3);
    n += static_cast<std::uint32_t>(s.trailing.size());
    return N(n) + " bytes";
  }

  void Commands(const Step& st, const char* when) {
    if (st.command.empty()) {
      w_.Line(2, "send", "no command");
      return;
    }
    // Long commands go over several lines, 16 bytes each.
    for (std::size_t i = 0; i < st.command.size(); i += 16) {
      std::vector<std::uint8_t> part(st.command.begin() + static_cast<std::ptrdiff_t>(i),
                                     st.command.begin() + static_cast<std::ptrdiff_t>(std::min(i + 16, st.command.size())));
      w_.Line(2, "send " + HexText(part, HexGap::Space),
              i == 0 ? N(static_cast<std::uint32_t>(st.command.size())) + " byte" +
                           (st.command.size() == 1 ? "" : "s") + when
                     : "");
    }
  }

  void Trailing(const Script& s) {
    if (s.trailing.empty()) return;
    w_.Line(1, "trailing " + HexText(s.trailing, HexGap::Space), "counted in the script's length, never read");
  }

  void RealTimeStatus() {
    const Script& s = p_.realTimeStatus;
    if (!s.present) {
      w_.Comment("(no real-time status script)");
      w_.Blank();
      return;
    }
    const std::uint32_t r = s.replyLength.value_or(0);
    w_.Paragraph("The real-time status script (" + Size(s) + ", " + N(static_cast<std::uint32_t>(s.steps.size())) +
                 " step" + (s.steps.size() == 1 ? "" : "s") +
                 "). It runs for VQLGetRTSOffline and, on the in-process path, once after each opening of the port. "
                 "Each step sends its command, pauses 10 ms and reads until all its reply bytes have matched in a row "
                 "(up to 3 s for each byte); a byte that does not match is dropped and the reply starts over.");
    w_.Line(0, "realtime-status");
    // Reply bytes are counted from 0, so byte 4 exists only when the area has at least 5 bytes.
    w_.Line(1, "reply-length " + N(r),
            r > 4 ? "reply area of " + N(r) + " bytes; byte 4 is the status byte the record's \"5\" form comes from"
                  : "reply area of " + N(r) + " bytes; with 4 or less the record changes only through the bitmap");
    for (std::size_t k = 0; k < s.steps.size(); ++k) {
      const Step& st = s.steps[k];
      w_.Blank();
      w_.Line(1, "step", "step " + N(static_cast<std::uint32_t>(k + 1)) + " of " + N(static_cast<std::uint32_t>(s.steps.size())));
      Commands(st, "");
      for (std::size_t i = 0; i < st.entries.size(); ++i)
        w_.Line(2, EntryCode(st.entries[i]), "reply byte " + N(static_cast<std::uint32_t>(i + 1)) + ": " + Rule(st.entries[i]));
      const std::uint32_t n = static_cast<std::uint32_t>(st.entries.size());
      if (n == 0) {
        // A step without entries shows its destination only when it is nonzero, so that the value
        // stays in the text although nothing uses it.
        if (st.destination) w_.Line(2, "store-at " + N(st.destination), "unused: the step reads nothing");
      } else {
        std::string where = "into reply area byte" + std::string(n > 1 ? "s " : " ") + Range(st.destination, n);
        // The destination plus the count is the first byte after the reply. With an area of 8, a
        // 3-byte reply stored at 6 covers 6..8, and 9 > 8 adds the warning.
        if (st.destination + n > r) where += " (past the reply area: those bytes are not stored)";
        w_.Line(2, "store-at " + N(st.destination), where);
      }
    }
    Trailing(s);
    w_.Line(0, "end");
    w_.Blank();
  }

  void Status() {
    const Script& s = p_.status;
    if (!s.present) {
      w_.Comment("(no status script)");
      w_.Blank();
      return;
    }
    const std::uint32_t r = s.replyLength.value_or(0);
    w_.Paragraph("The status script (" + Size(s) + ", " + N(static_cast<std::uint32_t>(s.steps.size())) + " kind" +
                 (s.steps.size() == 1 ? "" : "s") +
                 " of reply). Its commands arm the printer's automatic status: they go out back to back and nothing "
                 "is read. Its reply patterns describe what the printer then sends of its own accord: on every status "
                 "request the reader tries them in order on the bytes that have arrived, until the line has been "
                 "silent for 51 ms.");
    w_.Line(0, "status");
    std::uint32_t storing = 0;
    // Counts over the entries of all reply kinds together, and relies on the numeric order of the
    // match types: those up to the AND mask count, those numbered above it do not.
    for (const Step& st : s.steps)
      for (const Entry& e : st.entries) storing += e.type <= kMatchAndMask ? 1 : 0;
    // The last byte is the length less one; a length of 0 is caught first because the unsigned
    // subtraction would wrap.
    w_.Line(1, "reply-length " + N(r),
            "record bytes 0.." + N(r ? r - 1 : 0) + " as a monitor posts them; the reader's scratch (" +
                N(storing) + " needed)");
    for (std::size_t k = 0; k < s.steps.size(); ++k) {
      const Step& st = s.steps[k];
      w_.Blank();
      w_.Line(1, "step", "reply kind " + N(static_cast<std::uint32_t>(k + 1)) + " of " + N(static_cast<std::uint32_t>(s.steps.size())));
      Commands(st, ", sent when automatic status is armed");
      bool text = false;
      std::uint32_t stored = 0;
      for (std::size_t i = 0; i < st.entries.size(); ++i) {
        const Entry& e = st.entries[i];
        text = text || e.type == kMatchText;
        // Unlike the total above, this count is per step and leaves out only skipped bytes and
        // scanner markers, so a text entry counts as stored.
        stored += e.type == kMatchSkip || e.type == kMatchScanner ? 0 : 1;
        w_.Line(2, EntryCode(e), "reply byte " + N(static_cast<std::uint32_t>(i + 1)) + ": " + Rule(e) + StatusReaderRole(e.type));
      }
      const std::uint32_t n = static_cast<std::uint32_t>(st.entries.size());
      std::string where;
      if (n == 0) where = "no reply byte: the reader never tries this step";
      else if (stored == 0) where = "nothing is stored: every entry is a marker or skipped";
      else where = "accepted bytes into record byte" + std::string(n > 1 ? "s " : " ") + Range(st.destination, n);
      // True when the step's range takes in record byte 17. Two bytes stored at 16 cover 16..17
      // and qualify; two stored at 15 end at 16 and do not. Both ranges named in the note are 83
      // bytes long.
      if (n && st.destination <= 17 && st.destination + n > 17)
        where += "; record bytes 17..99 move to 528..610 at the end of each read";
      if (text) where += "; a text goes to record bytes from " + N(st.destination) + " on, without its zero";
      w_.Line(2, "store-at " + N(st.destination), where);
    }
    Trailing(s);
    w_.Line(0, "end");
    w_.Blank();
  }

  // Serves both scripts that send without reading. Patterns, destination and reply length have no
  // effect here but are still written when set, so the text keeps them.
  void SendOnly(ScriptKind k) {
    const Script& s = p_.Get(k);
    const bool prelude = k == ScriptKind::Prelude;
    if (!s.present) {
      w_.Comment(prelude ? "(no prelude script)" : "No cancel script: VQLCancelError sends nothing on the in-process path.");
      w_.Blank();
      return;
    }
    w_.Paragraph(std::string("The ") + (prelude ? "prelude" : "cancel") + " script (" + Size(s) + ", " +
                 N(static_cast<std::uint32_t>(s.steps.size())) + " step" + (s.steps.size() == 1 ? "" : "s") + "). " +
                 (prelude ? "Its commands go out ahead of each direct I/O exchange"
                          : "Its commands go out for VQLCancelError") +
                 " on the in-process path, back to back; nothing is read, so reply patterns here are never used.");
    w_.Line(0, SectionName(k));
    if (s.replyLength.value_or(0)) w_.Line(1, "reply-length " + N(*s.replyLength), "not used by this script");
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
      const Step& st = s.steps[i];
      w_.Line(1, "step", "step " + N(static_cast<std::uint32_t>(i + 1)) + " of " + N(static_cast<std::uint32_t>(s.steps.size())));
      Commands(st, "");
      for (const Entry& e : st.entries) w_.Line(2, EntryCode(e), "never read");
      if (st.destination || !st.entries.empty()) w_.Line(2, "store-at " + N(st.destination), "not used");
    }
    Trailing(s);
    w_.Line(0, "end");
    w_.Blank();
  }

  void BitMapTable() {
    const BitMap& m = p_.bitMap;
    if (!m.present) {
      w_.Comment("(no bitmap)");
      w_.Blank();
      return;
    }
    // One byte, two for each pair and one more for a half pair at the end: 5 pairs take 11 bytes,
    // or 12 with a trailing one.
    const std::uint32_t t = 1 + 2 * static_cast<std::uint32_t>(m.pairs.size()) + (m.trailing ? 1 : 0);
    w_.Paragraph("The bitmap (" + N(t) + " bytes, " + N(static_cast<std::uint32_t>(m.pairs.size())) + " pair" +
                 (m.pairs.size() == 1 ? "" : "s") +
                 "). After each real-time status read, and when a status is taken from the monitor, single bits of "
                 "the real-time status reply area are copied into the caller's status record, pair by pair (a later "
                 "pair wins over an earlier one).");
    w_.Line(0, "bitmap");
    for (const BitPair& pr : m.pairs) {
      // Each half of a pair packs a byte number in its high four bits and a bit number in its low
      // four: 0x43 is byte 4, bit 3. The bit number can thus run to 15, though only 0..7 exist in
      // a byte.
      const unsigned sb = pr.source >> 4, sbit = pr.source & 15, db = pr.destination >> 4, dbit = pr.destination & 15;
      std::string what;
      // The destination is checked first, because without a real bit to write the source does not
      // matter. A source bit above 7 still has an effect: it reads as 0 and clears the
      // destination. Past both checks the shifts stay within one byte.
      if (dbit > 7) what = "bit " + N(dbit) + " is no bit: this pair changes nothing";
      else if (sbit > 7)
        what = "source bit " + N(sbit) + " reads as 0: always clears record byte " + N(db) + " bit " + N(dbit) + " (" +
               HexByte(1u << dbit) + ")";
      else
        what = "reply byte " + N(sb) + " bit " + N(sbit) + " (" + HexByte(1u << sbit) + ") -> record byte " + N(db) +
               " bit " + N(dbit) + " (" + HexByte(1u << dbit) + ")";
      w_.Line(1, "copy reply " + N(sb) + " bit " + N(sbit) + " to record " + N(db) + " bit " + N(dbit), what);
    }
    // Tests whether the byte is there, not its value, so a trailing 00 is written too.
    if (m.trailing) w_.Line(1, "trailing " + HexByte(*m.trailing), "half a pair: never read");
    w_.Line(0, "end");
    w_.Blank();
  }

  // A meanings section: how the decoder finds the report in a record, and what its bits say.
  void Meanings(ReportKind k) {
    const ReportMeanings& r = p_.Get(k);
    if (!r.present) return;
    w_.Paragraph(std::string("Meanings of the ") +
                 (k == ReportKind::Automatic ? "automatic status (preferred whenever the record holds one)"
                                             : "real-time status (read when the port is opened)") +
                 ": the status decoder takes this report when one of the 'present' lines holds, and reads the "
                 "meanings below from it.");
    w_.Line(0, std::string("meanings ") + ReportName(k));
    for (const Presence& pr : r.presence) {
      // A nonzero step number takes the place of explicit tests. Without one, the list of tests
      // must hold at least one element, because its front is read next.
      if (pr.fromStep) {
        w_.Line(1, "present from status step " + N(pr.fromStep), "the bytes that step stores match its patterns");
        continue;
      }
      const PresenceTest& t = pr.tests.front();
      // The presence test is recast as an entry so that Rule and EntryCode word it just like a
      // reply byte.
      Entry e{t.type, t.a, t.b, {}, {}};
      // Dropping the first 6 characters removes the word "expect" and keeps the blank after it,
      // which then separates the record number from the match type.
      w_.Line(1, "present record " + N(t.index) + EntryCode(e).substr(6), "record byte " + N(t.index) + ": " + Rule(e));
    }
    // The line says "is 0" only for a meaning that holds on a clear bit; with nothing added it
    // holds on a set bit. The hex value is the mask of that bit, so bit 3 shows 08.
    for (const Meaning& m : r.meanings)
      w_.Line(1, std::string(MeaningName(m.kind)) + " record " + N(m.index) + " bit " + N(m.bit) +
                     (m.whenZero ? " is 0" : ""),
              "while record byte " + N(m.index) + " bit " + N(m.bit) + " (" + HexByte(1u << m.bit) + ") is " +
                  (m.whenZero ? "0" : "1"));
    w_.Line(0, "end");
    w_.Blank();
  }

  const Profile& p_;
  Writer w_;
};

}  // namespace

// The sections close with a blank line, so the raw text ends in several newlines; the loop takes
// them off until one is left.
std::string Explain(const Profile& p, const ExplainOptions& o) {
  std::string text = Explainer(p).Run(o);
  // No line ends in blanks, and the text ends with one newline.
  while (text.size() > 1 && text[text.size() - 1] == '\n' && text[text.size() - 2] == '\n') text.pop_back();
  return text;
}

// The options are copied because the notes are added to their preamble, after the caller's own
// lines. The sizes in the text come from compiling the decoded profile again in Run, not from the
// block passed in.
std::string ExplainCompiled(const Compiled& c, const ExplainOptions& o) {
  DecodeNotes notes;
  const Profile p = Decode(c, notes);
  ExplainOptions with = o;
  for (const std::string& l : notes.lines) with.preamble.push_back("NOTE: " + l);
  if (!notes.exact) with.preamble.push_back("NOTE: this text does not compile back to the very same bytes.");
  return Explain(p, with);
}

// Builds the preamble from the live state of the block, then decodes its scripts and explains them
// like any other profile. The state thus appears only in comment lines and the profile text below
// comes from the scripts alone.
std::string ExplainBlock(const BlockImage& b, const DecodeNotes& blockNotes) {
  ExplainOptions o;
  o.preamble.push_back("The live block " + b.name + ": " + std::to_string(b.mappedSize) + " bytes mapped, version '" +
                       b.version + "', block size " + std::to_string(b.blockSize) + ".");
  o.preamble.push_back("Requests now: " + FlagWords(b.requestFlags, RequestFlagNames()) +
                       "; state now: " + FlagWords(b.stateFlags, StateFlagNames()) + ".");
  o.preamble.push_back("Offsets: real-time status reply " + std::to_string(b.rtsReplyOffset) + ", script " +
                       std::to_string(b.rtsScriptOffset) + "; status reply " + std::to_string(b.statusReplyOffset) +
                       ", script " + std::to_string(b.statusScriptOffset) + "; prelude " +
                       std::to_string(b.preludeOffset) + "; bitmap " + std::to_string(b.bitMapOffset) + "; cancel " +
                       std::to_string(b.cancelOffset) + "; extended area " + std::to_string(b.extAreaOffset) + ".");
  // A reply area of no length gets no line, while one filled with zeros is still printed byte by
  // byte.
  if (!b.rtsReply.empty())
    o.preamble.push_back("Real-time status reply area now: " + HexText(b.rtsReply, HexGap::Space));
  if (!b.statusReply.empty()) o.preamble.push_back("Status reply area now: " + HexText(b.statusReply, HexGap::Space));
  // Stays true only while each byte is 0. An area of no length also leaves it true, so the size is
  // tested before the word "empty" is used.
  bool extEmpty = true;
  for (std::uint8_t x : b.extArea) extEmpty = extEmpty && x == 0;
  if (!b.extArea.empty())
    o.preamble.push_back(extEmpty ? "Extended data area now: empty"
                                  : "Extended data area now: " + HexText(b.extArea, HexGap::Space));
  // Decode takes notes it can write to and blockNotes is const, so it works on a copy that starts
  // with what was noted about the block.
  DecodeNotes notes = blockNotes;
  const Profile p = Decode(b.scripts, notes);
  for (const std::string& l : notes.lines) o.preamble.push_back("NOTE: " + l);
  if (!notes.exact) o.preamble.push_back("NOTE: this text does not compile back to the very same bytes.");
  return Explain(p, o);
}

}  // namespace kav::profile
