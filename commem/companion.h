// The monitor's companion record "<block>.Monitor": a small mapping beside a
// block in which the monitor that serves it says what it knows (its process
// id, a life sign, a count of its postings, the last result of each kind of
// request, why the port last failed to open). The block's 568-byte header
// stays as it is; a monitor that makes no such record serves the block all the same.
//
// The record is memory that other processes write (any of them may make the
// name first): every read goes through CompanionView, which checks the size
// this process mapped and the record's own size and version before any
// field, and cuts the reason text to its field with a terminator. The life
// sign and the posting count are 32-bit words read and written whole.
//
// Each posting also has a wake-up event, "<block>.Monitor.<n>", made by the
// monitor before the count reads n and set (then let go of) when the count
// moves past n: a waiter that read n and opens that event either finds it
// still unset and sleeps until it is set, or finds it set, or cannot open it
// because the count moved on already. No posting is lost between reading
// the count and waiting, and every waiter of n wakes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "KavLoif.h"

namespace kav {

inline constexpr char kCompanionSuffix[] = ".Monitor";
inline constexpr std::uint32_t kCompanionVersion = 1;

// The security of the record and its posting events as a service makes
// them: SYSTEM and Administrators all; every logged-on account reads the
// record and waits on the events (GR maps a section for reading, GX is a
// wait), nothing more. The label is Low with no-write-up, so that a
// low-integrity application still reads and waits, and writes nothing.
inline constexpr char kCompanionSddl[] = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGX;;;AU)S:(ML;;NW;;;LW)";

// A life sign older than this means the monitor is gone.
inline constexpr std::uint32_t kLifeSignStaleMs = 2000;
// The monitor renews its life sign at least this often.
inline constexpr std::uint32_t kLifeSignPeriodMs = 250;

namespace cflag {
inline constexpr std::uint32_t Serving = 0x1;          // the monitor serves the block now
inline constexpr std::uint32_t PrinterAnswers = 0x2;  // the printer answered the last time it was asked
inline constexpr std::uint32_t StatusSeen = 0x4;      // LastStatusTick holds a tick
inline constexpr std::uint32_t AnswerKnown = 0x8;     // PrinterAnswers tells: the printer was asked since
                                                      // the take-up (a monitor without this flag never says)
}  // namespace cflag

#pragma pack(push, 1)
struct CompanionRecord {
  std::uint32_t Size;            // sizeof(CompanionRecord) of the writer
  std::uint32_t Version;         // kCompanionVersion
  std::uint32_t ProcessId;       // the monitor's
  std::uint32_t LifeTick;        // GetTickCount when the monitor last showed life
  std::uint32_t PostSeq;         // +1 at every status posting (and every loss of status)
  std::uint32_t Flags;           // cflag
  std::uint32_t LastStatusTick;  // GetTickCount of the printer's last status
  std::int32_t LastResult[VQL_REQUEST_KINDS];  // VQL_RESULT_NONE until served
  std::uint32_t OpenError;       // system error of the last failed port opening, 0 none
  char OpenReason[VQL_OPEN_REASON_CHARS];     // zero-terminated
};
#pragma pack(pop)

namespace cofs {
inline constexpr std::uint32_t Size = offsetof(CompanionRecord, Size);
inline constexpr std::uint32_t Version = offsetof(CompanionRecord, Version);
inline constexpr std::uint32_t ProcessId = offsetof(CompanionRecord, ProcessId);
inline constexpr std::uint32_t LifeTick = offsetof(CompanionRecord, LifeTick);
inline constexpr std::uint32_t PostSeq = offsetof(CompanionRecord, PostSeq);
inline constexpr std::uint32_t Flags = offsetof(CompanionRecord, Flags);
inline constexpr std::uint32_t LastStatusTick = offsetof(CompanionRecord, LastStatusTick);
inline constexpr std::uint32_t LastResult = offsetof(CompanionRecord, LastResult);
inline constexpr std::uint32_t OpenError = offsetof(CompanionRecord, OpenError);
inline constexpr std::uint32_t OpenReason = offsetof(CompanionRecord, OpenReason);
}  // namespace cofs
static_assert(cofs::Size == 0 && cofs::Version == 4, "size and version come first, for every later version");
static_assert(cofs::ProcessId == 8 && cofs::LifeTick == 12 && cofs::PostSeq == 16 && cofs::Flags == 20);
static_assert(cofs::LastStatusTick == 24 && cofs::LastResult == 28 && cofs::OpenError == 52 && cofs::OpenReason == 56);
static_assert(sizeof(CompanionRecord) == 152, "the record's layout is shared with other processes");
static_assert(cofs::LifeTick % 4 == 0 && cofs::PostSeq % 4 == 0, "whole-word access needs aligned words");

// What a reader takes out of a record, checked and terminated.
struct CompanionFacts {
  std::uint32_t ProcessId = 0;
  std::uint32_t LifeTick = 0;
  std::uint32_t PostSeq = 0;
  std::uint32_t Flags = 0;
  std::uint32_t LastStatusTick = 0;
  std::int32_t LastResult[VQL_REQUEST_KINDS] = {};
  std::uint32_t OpenError = 0;
  char OpenReason[VQL_OPEN_REASON_CHARS] = {};
};

// Checked access to a mapped record of `size` bytes (what this process mapped).
class CompanionView {
 public:
  CompanionView() = default;
  CompanionView(void* base, std::uint32_t size) : base_(static_cast<std::uint8_t*>(base)), size_(size) {}

  // The view holds a whole record of a version this code reads: its Size
  // field covers every field of version 1 (a later version's larger Size is
  // read as far as version 1 goes) and is no more than a page, 4096 bytes.
  bool Valid() const;
  // False when the record is not Valid(); `out` is then left as it was.
  bool Read(CompanionFacts& out) const;
  // The posting count alone (0 for a record that is not Valid()).
  std::uint32_t PostSeq() const;

  // The writer's side (the monitor, over a view it made of sizeof(CompanionRecord)).
  void Init(std::uint32_t processId, std::uint32_t postSeq) const;
  void SetLifeTick(std::uint32_t tick) const;
  void SetPostSeq(std::uint32_t seq) const;
  void SetFlag(std::uint32_t flag, bool on) const;
  void SetLastStatusTick(std::uint32_t tick) const;
  void SetLastResult(std::size_t kind, std::int32_t result) const;
  void SetOpenFailure(std::uint32_t error, const char* reason) const;

  explicit operator bool() const { return base_ != nullptr && size_ >= sizeof(CompanionRecord); }

 private:
  std::uint32_t Word(std::uint32_t off) const;
  void SetWord(std::uint32_t off, std::uint32_t v) const;

  std::uint8_t* base_ = nullptr;
  std::uint32_t size_ = 0;
};

// "<block>.Monitor" and "<block>.Monitor.<n>" of a block name.
std::string CompanionName(const std::string& blockName);
std::string PostingEventName(const std::string& blockName, std::uint32_t seq);

// What the facts say of the monitor at `now`: one of VQL_MONITOR_NONE,
// VQL_MONITOR_SERVES or VQL_MONITOR_GONE (a record exists, so never SILENT).
int JudgeMonitor(const CompanionFacts& f, std::uint32_t now);

// The reason in words for a system error of a port opening ("access
// denied", "no such port", ...; "system error N" for the others).
std::string OpenFailureText(std::uint32_t error);

}  // namespace kav
