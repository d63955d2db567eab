// Printer profiles: a readable text for the scripts and the bit-map table
// that a communication block carries, compiled to the exact byte strings that
// VQLCreateComMemory takes, and explained back in words.
//
//   text --Parse--> Profile --Compile--> Compiled (bytes) --Decode--> Profile --Explain--> text
//
// Compile checks every limit that the creator of a block must keep and
// reports each breach at its line and column. Decode reads byte strings that
// anyone made (a live block of another process included) and never reads past
// what it is given. The text format is described in docs/profile-format.md.
//
// Plain C++ on the standard library and the limits of KavLoif.h only: no
// Win32, no exceptions of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "KavLoif.h"

namespace kav::profile {

// ---- places and messages -----------------------------------------------------------------

// A place in a profile's text, 1-based; line 0 when the item did not come from a text.
struct Pos {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

struct Diagnostic {
  Pos at;
  std::string message;
};

// "FILE:LINE:COLUMN: error: MESSAGE"
std::string FormatDiagnostic(std::string_view file, const Diagnostic& d);

// ---- match types ------------------------------------------------------------------------

// How a received byte b is tested against the operands A and B of a reply entry.
inline constexpr std::uint8_t kMatchEqual = 0;     // b == A (B ignored)
inline constexpr std::uint8_t kMatchNotEqual = 1;  // b != A (B ignored)
inline constexpr std::uint8_t kMatchOrMask = 2;    // (b | A) == B
inline constexpr std::uint8_t kMatchAndMask = 3;   // (b & A) == B
inline constexpr std::uint8_t kMatchText = 4;      // (b & A) == B; status reader: b starts a text
inline constexpr std::uint8_t kMatchSkip = 5;      // (b & A) == B; status reader: not stored
inline constexpr std::uint8_t kMatchScanner = 6;   // (b & A) == B; status reader: scanner marker
inline constexpr std::uint8_t kMatchTypeCount = 7;

// The name a profile writes for a type ("and-mask"), or nullptr above 6.
const char* MatchTypeName(std::uint8_t type);
// The type of a name; false for an unknown name.
bool MatchTypeByName(std::string_view name, std::uint8_t& type);
// Whether b matches the entry, exactly as the library decides it.
bool Matches(std::uint8_t type, std::uint8_t a, std::uint8_t b, std::uint8_t received);

// ---- a profile, as written ----------------------------------------------------------------

struct Entry {
  std::uint8_t type = 0, a = 0, b = 0;
  Pos at;      // the `expect` keyword
  Pos typeAt;  // the match type
};

struct Step {
  std::vector<std::uint8_t> command;
  std::vector<Entry> entries;
  std::uint8_t destination = 0;
  Pos at;             // the `step` keyword
  Pos destinationAt;  // the `store-at` value (the step's place when it has none)
};

enum class ScriptKind { RealTimeStatus, Status, Prelude, Cancel };
const char* SectionName(ScriptKind k);  // "realtime-status", "status", "prelude", "cancel"

struct Script {
  bool present = false;
  std::optional<std::uint32_t> replyLength;  // byte 1; prelude and cancel: 0 when absent
  std::vector<Step> steps;
  std::vector<std::uint8_t> trailing;  // bytes behind the last step, counted in the length, never read
  Pos at, replyLengthAt, trailingAt;
};

struct BitPair {
  std::uint8_t source = 0;       // high nibble: byte of the real-time status reply area; low: bit
  std::uint8_t destination = 0;  // high nibble: byte of the status record; low: bit
  Pos at;
};

struct BitMap {
  bool present = false;
  std::vector<BitPair> pairs;
  std::optional<std::uint8_t> trailing;  // a last byte that makes the length even; never read
  Pos at, trailingAt;
};

// ---- meanings of the status record's bytes ----------------------------------------------

// The two reports a record can hold, in the order the status decoder prefers them.
enum class ReportKind { Automatic, RealTime };
const char* ReportName(ReportKind k);  // "automatic-status", "realtime-status"

// What a record bit can mean (KavLoifStatus.h turns them into fields).
enum class MeaningKind : std::uint8_t {
  OffLine = 1, CoverOpen, PaperNearEnd, PaperOut, ErrorRecoverable, ErrorUnrecoverable, ErrorAutoRecoverable,
  DrawerOpen
};
const char* MeaningName(MeaningKind k);  // "off-line", "cover-open", ..., "drawer-open"
bool MeaningByName(std::string_view name, MeaningKind& k);

// One byte test of a presence alternative: (record[index], type A B) as in `expect`.
struct PresenceTest {
  std::uint16_t index = 0;
  std::uint8_t type = 0, a = 0, b = 0;
};

// One way to tell that the record holds a report: `present from status step K`
// (all the bytes that step stores match its patterns) or `present record I TYPE A [B]`.
struct Presence {
  std::uint8_t fromStep = 0;        // 1-based; 0 for a `present record` line
  std::vector<PresenceTest> tests;  // a `present record` line: its one test; from a step: made by Compile
  Pos at, stepAt, typeAt;
};

// `KIND record I bit B [is 0|1]`: the meaning holds while that bit is 1 (or 0).
struct Meaning {
  MeaningKind kind = MeaningKind::OffLine;
  std::uint16_t index = 0;
  std::uint8_t bit = 0;
  bool whenZero = false;
  Pos at, indexAt;
};

struct ReportMeanings {
  bool present = false;
  std::vector<Presence> presence;  // any one alternative will do
  std::vector<Meaning> meanings;
  Pos at;
};

struct Profile {
  std::optional<std::string> tag;  // the tag text given to VQLCreateComMemory
  std::optional<std::uint32_t> monitorInterval, readWaitTimeout, extAreaLength;
  Pos tagAt, monitorIntervalAt, readWaitTimeoutAt, extAreaLengthAt;
  Script realTimeStatus, status, prelude, cancel;
  BitMap bitMap;
  ReportMeanings automatic, realTime;  // the `meanings` sections; optional
  Pos end;  // the end of the text: where a missing part is reported

  Script& Get(ScriptKind k);
  const Script& Get(ScriptKind k) const;
  ReportMeanings& Get(ReportKind k) { return k == ReportKind::Automatic ? automatic : realTime; }
  const ReportMeanings& Get(ReportKind k) const { return k == ReportKind::Automatic ? automatic : realTime; }
};

// Reads a profile's text. False, with every error found, when it is not well formed.
bool Parse(std::string_view text, Profile& out, std::vector<Diagnostic>& errors);

// ---- a profile, compiled ----------------------------------------------------------------

inline constexpr std::uint16_t kDefaultReadWaitTimeout = VQL_DEFAULT_READ_WAIT_TIMEOUT;  // what a new block holds

// The byte strings and settings of one block, as VQLCreateComMemory and
// VQLSetReadWaitTimeOut take them.
struct Compiled {
  std::vector<std::uint8_t> realTimeStatus, status, prelude, bitMap;
  std::vector<std::uint8_t> cancel;  // empty: the block has no cancel script
  // What the record's bytes mean, for KavDecodeStatus (KavLoifStatus.h); empty
  // when the profile declares no meanings. Not part of the block.
  std::vector<std::uint8_t> meanings;
  std::uint16_t monitorInterval = 0;
  std::uint16_t readWaitTimeout = kDefaultReadWaitTimeout;
  std::uint16_t extAreaLength = 0;
  std::string tag;
  std::uint32_t blockSize = 0;   // bytes of the block they make
  std::uint32_t recordSize = 0;  // bytes every caller's status record must hold

  bool HasCancel() const { return !cancel.empty(); }
  const std::uint8_t* CancelOrNull() const { return cancel.empty() ? nullptr : cancel.data(); }
  const std::vector<std::uint8_t>& Get(ScriptKind k) const;
};

// Turns a parsed profile into bytes, checking every limit of a block's
// creator. False, with every breach found, when the block could not be made
// or would not work as written.
bool Compile(const Profile& p, Compiled& out, std::vector<Diagnostic>& errors);

// Parse and Compile.
bool CompileText(std::string_view text, Compiled& out, std::vector<Diagnostic>& errors);

// The limits that Compile checks, for the explainer and the tools.
inline constexpr std::uint32_t kHeaderSize = VQL_HEADER_SIZE;
inline constexpr std::uint32_t kMaxBlockSize = VQL_MAX_BLOCK_SIZE;
inline constexpr std::uint32_t kMinRecordSize = VQL_STATUS_RECORD_SIZE;
inline constexpr std::uint32_t kSignedLengthMax = 127;  // length bytes read as signed 8-bit
inline constexpr std::uint32_t kStatusScriptMax = 255;
inline constexpr std::uint32_t kStatusReplyMin = 4;

// VQL_STATUS_RECORD_BYTES(N, X) for the status reply length N and the extended area length X
// (for N = 0: the larger of kMinRecordSize and X - 1).
std::uint32_t RecordSizeFor(std::uint32_t statusReplyLength, std::uint32_t extAreaLength);

// ---- back from bytes ----------------------------------------------------------------------

// What a decoded script or table did not say in a way a profile can write
// down. Empty when the profile compiles back to the very same bytes.
struct DecodeNotes {
  std::vector<std::string> lines;
  bool exact = true;
};

// Reads byte strings (each as long as it is given, whatever its byte 0 says)
// back into a profile. Steps that do not fit their script are not taken, and
// the notes say so.
Profile Decode(const Compiled& c, DecodeNotes& notes);

// A block as another process may have left it: the header fields that
// matter here and the areas, each cut at the end of the bytes given.
struct BlockImage {
  std::string name;
  std::size_t mappedSize = 0;
  char version[5] = {};
  std::uint16_t blockSize = 0, requestFlags = 0, stateFlags = 0;
  std::uint16_t monitorInterval = 0, readWaitTimeout = 0, extAreaLength = 0;
  std::uint16_t rtsReplyOffset = 0, rtsScriptOffset = 0, statusReplyOffset = 0, statusScriptOffset = 0,
                preludeOffset = 0, bitMapOffset = 0, cancelOffset = 0, extAreaOffset = 0;
  Compiled scripts;  // cut where the view ends; tag empty
  std::vector<std::uint8_t> rtsReply, statusReply, extArea;
};

// Reads a block from `size` bytes at `view`. False (with a note) when the
// bytes do not even hold a header.
bool DecodeBlock(const std::uint8_t* view, std::size_t size, BlockImage& out, DecodeNotes& notes);

// ---- explaining and emitting --------------------------------------------------------------

struct ExplainOptions {
  std::vector<std::string> preamble;  // comment lines put first (without "# ")
};

// The profile as text, every line explained in words in its comment. The
// text is itself a profile: it compiles to the same bytes.
std::string Explain(const Profile& p, const ExplainOptions& o = {});

// Explains the bytes: Decode, then Explain, with the notes of the decoding.
std::string ExplainCompiled(const Compiled& c, const ExplainOptions& o = {});

// Explains a live block: its header in comments, its scripts as a profile.
std::string ExplainBlock(const BlockImage& b, const DecodeNotes& notes);

// The names of a block's request and state bits (the VQL_REQ_... and VQL_ST_...
// constants of KavLoif.h without their prefix), in bit order: one table for
// every tool that shows a block's flag words.
struct FlagName {
  std::uint16_t bit;
  const char* name;
};
std::span<const FlagName> RequestFlagNames();
std::span<const FlagName> StateFlagNames();
// "0x1041 NO_STATUS PORT_OPEN SERVED": the word in hex, then the name of each set bit.
std::string FlagWords(std::uint16_t value, std::span<const FlagName> names);

// The bytes as hex lines, one per script.
std::string EmitHex(const Compiled& c, std::string_view source);
// The bytes as a C header of arrays and constants named from `prefix`.
std::string EmitC(const Compiled& c, std::string_view prefix, std::string_view source);

// ---- stock profiles -----------------------------------------------------------------------

struct StockProfile {
  std::string_view name;  // "model-printer"
  std::string_view text;  // the profile's text, as in profile/stock/NAME.prof
};

// Every profile shipped in profile/stock/, built into the library.
const std::vector<StockProfile>& StockProfiles();
const StockProfile* FindStockProfile(std::string_view name);

// The stock profile of the simulator's printer model, compiled.
bool ModelPrinter(Compiled& out);

}  // namespace kav::profile
