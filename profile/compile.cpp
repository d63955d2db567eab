// From a parsed profile to the block's byte strings, with every limit that
// the creator of a block keeps checked where the profile can be fixed.
#include <algorithm>
#include <string>

#include "KavLoifProfile.h"
#include "commem/block_layout.h"
#include "commem/reply_match.h"
#include "meanings.h"

namespace kav::profile {
namespace {

// The public header spells the library's match types in its own names.
static_assert(kMatchEqual == MATCH_EQUAL && kMatchNotEqual == MATCH_NOT_EQUAL && kMatchOrMask == MATCH_OR_MASK &&
              kMatchAndMask == MATCH_AND_MASK && kMatchText == MATCH_TEXT && kMatchSkip == MATCH_SKIP &&
              kMatchScanner == MATCH_SCANNER && kMatchTypeCount == kMatchTypes);

struct MatchInfo {
  const char* name;
};
// Indexed by match type number: both name lookups below rely on this order, so "equal" is type 0
// and "scanner" type 6.
constexpr MatchInfo kMatch[kMatchTypeCount] = {{"equal"}, {"not-equal"}, {"or-mask"}, {"and-mask"},
                                                {"text"},  {"skip"},      {"scanner"}};

std::string N(std::uint32_t v) { return std::to_string(v); }

// Builds one block's byte strings from a profile. A broken limit is noted in the error list and
// the work goes on, so that one run reports as many faults as it can. It keeps references, so the
// profile and the list must outlive it.
class Compiler {
 public:
  Compiler(const Profile& p, std::vector<Diagnostic>& errors) : p_(p), errors_(errors) {}

  bool Run(Compiled& out) {
    // The caller's list may already hold entries, so success is judged by whether it grew, not by
    // whether it is empty.
    const std::size_t before = errors_.size();
    Compiled c;
    Require(p_.monitorInterval.has_value(), "monitor-interval", "monitor-interval NUMBER");
    Require(p_.extAreaLength.has_value(), "ext-area", "ext-area NUMBER");
    c.monitorInterval = static_cast<std::uint16_t>(p_.monitorInterval.value_or(0));
    c.extAreaLength = static_cast<std::uint16_t>(p_.extAreaLength.value_or(0));
    c.readWaitTimeout = static_cast<std::uint16_t>(p_.readWaitTimeout.value_or(kDefaultReadWaitTimeout));
    c.tag = p_.tag.value_or("");

    for (ScriptKind k : {ScriptKind::RealTimeStatus, ScriptKind::Status, ScriptKind::Prelude, ScriptKind::Cancel}) {
      const Script& s = p_.Get(k);
      if (!s.present) {
        // Only the cancel script may be absent; its byte string then stays empty.
        if (k != ScriptKind::Cancel)
          Error(p_.end, std::string("the profile has no ") + SectionName(k) + " section");
        continue;
      }
      std::vector<std::uint8_t>& bytes = k == ScriptKind::RealTimeStatus ? c.realTimeStatus
                                         : k == ScriptKind::Status       ? c.status
                                         : k == ScriptKind::Prelude      ? c.prelude
                                                                         : c.cancel;
      bytes = Build(k, s);
    }
    if (!p_.bitMap.present) Error(p_.end, "the profile has no bitmap section");
    else c.bitMap = BuildBitMap(p_.bitMap);

    // Sizes are worked out only from faultless strings: a missing section leaves its vector empty,
    // with no byte 0 or 1 to read, and an overlong one has a wrapped length byte.
    if (errors_.size() == before) {
      // Byte 0 of a string is its own length and byte 1 of a script its reply length, so the two
      // status scripts count twice: once for the script and once for the reply area.
      c.blockSize = kHeaderSize + c.realTimeStatus[1] + c.realTimeStatus[0] + c.status[1] + c.status[0] +
                    c.prelude[0] + c.bitMap[0] + (c.HasCancel() ? c.cancel[0] : 0u) + c.extAreaLength;
      if (c.blockSize > kMaxBlockSize) {
        // Takes ext-area out of the total to see what the rest leaves: a block 100 bytes over the
        // limit gives an ext-area 100 bytes smaller than the one asked for.
        const std::uint32_t room = kMaxBlockSize - (c.blockSize - c.extAreaLength);
        Error(p_.extAreaLengthAt, "the block would be " + N(c.blockSize) + " bytes, more than " + N(kMaxBlockSize) +
                                      " (its offsets are 16-bit): with these scripts ext-area can be at most " +
                                      N(room));
      }
      c.recordSize = RecordSizeFor(c.status[1], c.extAreaLength);
      c.meanings = CompileMeanings(p_, c.status, c.recordSize, errors_);
    }
    // Tested again because CompileMeanings can add errors of its own. On failure `out` keeps what
    // it held.
    if (errors_.size() != before) return false;
    out = std::move(c);
    return true;
  }

 private:
  void Error(Pos at, std::string message) { errors_.push_back(Diagnostic{at, std::move(message)}); }

  // A line that is absent has no position of its own, so the error points at the end of the
  // profile.
  void Require(bool given, const char* what, const char* usage) {
    if (!given) Error(p_.end, std::string("the profile does not say its ") + what + " (a line '" + usage + "')");
  }

  // Lays a script out as total length, reply length and step count, then for each step the command
  // length, the command, the entry count, three bytes an entry and the destination, and last the
  // trailing bytes. A script of one step with a 2-byte command and one entry takes 3 + (1 + 2 + 1
  // + 3 + 1) = 11 bytes.
  std::vector<std::uint8_t> Build(ScriptKind k, const Script& s) {
    const char* name = SectionName(k);
    const bool rts = k == ScriptKind::RealTimeStatus, status = k == ScriptKind::Status;
    // The library reads the length bytes as signed 8-bit numbers, except the
    // status script's total, which it reads unsigned.
    const std::uint32_t maxTotal = status ? kStatusScriptMax : kSignedLengthMax;

    std::uint32_t reply = s.replyLength.value_or(0);
    bool replyValid = false;  // the areas are checked against a reply length that is itself right
    if (rts || status) {
      const std::uint32_t lo = status ? kStatusReplyMin : 1;
      replyValid = s.replyLength && reply >= lo && reply <= kSignedLengthMax;
      if (!s.replyLength) {
        Error(s.at, std::string(name) + " needs 'reply-length', the size of its reply area (" + N(lo) + " to " +
                        N(kSignedLengthMax) + ")");
      } else if (reply < lo || reply > kSignedLengthMax) {
        std::string why = reply > kSignedLengthMax ? "; the library reads this length byte as a signed 8-bit number"
                          : status ? "; the status reply area keeps a 4-byte header"
                                   : "";
        Error(s.replyLengthAt,
              std::string(name) + " reply-length must be " + N(lo) + " to " + N(kSignedLengthMax) + why);
      }
    }

    // The total is not known yet; the 0 holds its place until the end.
    std::vector<std::uint8_t> b = {0, static_cast<std::uint8_t>(reply), static_cast<std::uint8_t>(s.steps.size())};
    bool tooLong = false;
    // Called after bytes are appended, it blames the first step that crosses the limit; tooLong
    // keeps the later ones, which are over it too, from repeating the error.
    auto checkLength = [&](Pos at, const char* what) {
      if (tooLong || b.size() <= maxTotal) return;
      tooLong = true;
      Error(at, std::string("with ") + what + " the " + name + " script grows to " + N(static_cast<std::uint32_t>(b.size())) +
                    " bytes; it can hold " + N(maxTotal) +
                    (status ? " (its length is one byte)" : " (the library reads its length byte as a signed 8-bit number)"));
    };
    // Index 255 is the 256th step, the first whose number no longer fits the count byte: 256 would
    // be stored as 0.
    if (s.steps.size() > 255) Error(s.steps[255].at, std::string("a script holds 255 steps at most"));

    std::uint32_t storing = 0;  // bytes one status read can accept, at most
    for (const Step& st : s.steps) {
      const std::uint32_t n = static_cast<std::uint32_t>(st.entries.size());
      if (st.command.size() > 255) Error(st.at, "a step's command is 255 bytes at most");
      if (n > 255) Error(st.at, "a step expects 255 reply bytes at most");
      b.push_back(static_cast<std::uint8_t>(st.command.size()));
      b.insert(b.end(), st.command.begin(), st.command.end());
      b.push_back(static_cast<std::uint8_t>(n));
      for (const Entry& e : st.entries) {
        // The entry is still appended after this error, so the length checks that follow see the
        // script at its full size.
        if (e.type >= kMatchTypeCount)
          Error(e.typeAt, "match type " + N(e.type) +
                              " is none of the library's types 0 to 6 and never matches: write equal, not-equal, "
                              "or-mask, and-mask, text, skip or scanner");
        b.push_back(e.type);
        b.push_back(e.a);
        b.push_back(e.b);
        // Text, skip and scanner entries do not count towards this total, though they do count in
        // n and so in the area check below.
        if (e.type <= kMatchAndMask) ++storing;
      }
      b.push_back(st.destination);
      checkLength(st.at, "this step");

      if (status && n == 0)
        Error(st.at, "a status step must expect at least one reply byte: the status reader tells the printer's "
                     "replies apart by their patterns and never tries a step without any");
      // Accepted bytes land at destination + i of the reply area (the
      // real-time status reply area, or the status record that the status
      // reply area mirrors).
      if (replyValid && n > 0 && st.destination + n > reply) {
        // With destination 6 and three entries the bytes land at 6 to 8, so a reply length of 9
        // passes and 8 is refused.
        Error(st.destinationAt, "this step stores " + N(n) + " reply byte" + (n == 1 ? "" : "s") + " at " +
                                    N(st.destination) + (n > 1 ? " to " + N(st.destination + n - 1) : "") +
                                    ", past the " + N(reply) + "-byte reply area (reply-length " + N(reply) + ")");
      }
      if (status && p_.extAreaLength) {
        const bool text = std::any_of(st.entries.begin(), st.entries.end(),
                                      [](const Entry& e) { return e.type == kMatchText; });
        // The bound is kMinRecordSize and not the record's actual size, which Run works out only
        // once all the scripts are built.
        if (text && st.destination + *p_.extAreaLength > kMinRecordSize)
          Error(st.destinationAt, "a text received by this step lands at record byte " + N(st.destination) +
                                      " and can be up to ext-area (" + N(*p_.extAreaLength) +
                                      ") bytes long: store-at + ext-area must stay within the " + N(kMinRecordSize) +
                                      "-byte status record");
      }
    }
    // Steps that each fit the reply area can still be too much together: with reply-length 8,
    // three steps of three equal entries at destination 4 each end at byte 6, yet could store 9
    // bytes in one read.
    if (status && replyValid && storing > reply)
      Error(s.replyLengthAt, "one status read can accept up to " + N(storing) +
                                 " bytes (the steps' storing entries together), more than the reader's scratch of "
                                 "reply-length " + N(reply) + " bytes");
    if (!s.trailing.empty()) {
      b.insert(b.end(), s.trailing.begin(), s.trailing.end());
      checkLength(s.trailingAt, "the trailing bytes");
    }
    // A size over 255 would wrap here, but checkLength has then reported it and Run discards the
    // string.
    b[0] = static_cast<std::uint8_t>(b.size());
    return b;
  }

  // The string is its own length, the source and destination pairs, and perhaps one trailing byte.
  // 63 pairs make 1 + 2 * 63 = 127 bytes, which just fits; a 64th pair makes 129, and a trailing
  // byte after 63 pairs makes 128, both refused. Without pairs or trailing byte it is the single
  // byte 1.
  std::vector<std::uint8_t> BuildBitMap(const BitMap& m) {
    std::vector<std::uint8_t> b = {0};
    bool tooLong = false;
    for (const BitPair& pr : m.pairs) {
      b.push_back(pr.source);
      b.push_back(pr.destination);
      if (!tooLong && b.size() > kSignedLengthMax) {
        tooLong = true;
        Error(pr.at, "with this pair the bitmap grows to " + N(static_cast<std::uint32_t>(b.size())) +
                         " bytes; it can hold " + N(kSignedLengthMax) +
                         " (63 pairs), since the library reads its length byte as a signed 8-bit number");
      }
    }
    if (m.trailing) {
      b.push_back(*m.trailing);
      if (!tooLong && b.size() > kSignedLengthMax)
        Error(m.trailingAt, "with the trailing byte the bitmap grows to " + N(static_cast<std::uint32_t>(b.size())) +
                                " bytes; it can hold " + N(kSignedLengthMax));
    }
    b[0] = static_cast<std::uint8_t>(b.size());
    return b;
  }

  const Profile& p_;
  std::vector<Diagnostic>& errors_;
};

}  // namespace

// Gives null for a number outside the table, so a caller must test the result before printing it.
const char* MatchTypeName(std::uint8_t type) { return type < kMatchTypeCount ? kMatch[type].name : nullptr; }

// The name must match exactly, case included; `type` is left alone when none does.
bool MatchTypeByName(std::string_view name, std::uint8_t& type) {
  for (std::uint8_t t = 0; t < kMatchTypeCount; ++t) {
    if (name == kMatch[t].name) {
      type = t;
      return true;
    }
  }
  return false;
}

bool Matches(std::uint8_t type, std::uint8_t a, std::uint8_t b, std::uint8_t x) {
  return ReplyByteMatches(type, a, b, x);
}

// `n` is the status reply length and `x` the ext-area length, as Run passes them.
std::uint32_t RecordSizeFor(std::uint32_t n, std::uint32_t x) { return StatusRecordSize(n, x); }

// The reference is to a member, so it lives no longer than this object. Cancel leaves the switch
// to reach the final return.
const std::vector<std::uint8_t>& Compiled::Get(ScriptKind k) const {
  switch (k) {
    case ScriptKind::RealTimeStatus: return realTimeStatus;
    case ScriptKind::Status: return status;
    case ScriptKind::Prelude: return prelude;
    case ScriptKind::Cancel: break;
  }
  return cancel;
}

// Adds to `errors` without clearing it, and sets `out` only on success.
bool Compile(const Profile& p, Compiled& out, std::vector<Diagnostic>& errors) {
  return Compiler(p, errors).Run(out);
}

bool CompileText(std::string_view text, Compiled& out, std::vector<Diagnostic>& errors) {
  Profile p;
  // Limits are checked only on a well-formed text: a line that could not be
  // read would make them report things that are not there.
  return Parse(text, p, errors) && Compile(p, out, errors);
}

}  // namespace kav::profile
