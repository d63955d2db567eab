#include "monitor/companion_publisher.h"

namespace kav::mon {

namespace {

// The users of every session may wait on a posting event of the global namespace.
constexpr char kPostingEventSddl[] = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GX;;;IU)";

}  // namespace

HANDLE CompanionPublisher::MakePostingEvent(std::uint32_t seq) const {
  SecurityAttributes security(kPostingEventSddl);
  HANDLE h = CreateEventA(global_ ? security.Get() : nullptr, TRUE, FALSE, PostingEventName(name_, seq).c_str());
  // One made by somebody else may be set already, or never be: a waiter then
  // wakes early or polls; neither loses a posting.
  return h;
}

bool CompanionPublisher::Open(const ObjectNamespace& ns, const std::string& blockName) {
  Close();
  std::lock_guard<std::mutex> hold(lock_);
  // Another session's namespace has no Win32 name: the global one stands in
  // (the library looks there too).
  const ObjectNamespace where = ns.kind == ObjectNamespace::Kind::Session ? GlobalNamespace() : ns;
  const std::string name = CreationName(where, blockName);
  if (name.empty()) return false;
  global_ = where.kind == ObjectNamespace::Kind::Global;
  SecurityAttributes security(kSharedBlockSddl);
  if (global_ && !security.Get()) return false;
  HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, global_ ? security.Get() : nullptr, PAGE_READWRITE, 0,
                                      sizeof(CompanionRecord), CompanionName(name).c_str());
  if (!section) return false;
  // A section that exists already may be smaller than a record: it does not map.
  auto* view = static_cast<std::uint8_t*>(
      MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(CompanionRecord)));
  if (!view) {
    CloseHandle(section);
    return false;
  }
  section_ = section;
  view_ = view;
  name_ = name;
  // A record that an earlier monitor left (an application keeps it mapped)
  // goes on counting, so that no waiter mistakes a new count for an old one.
  seq_ = View().PostSeq() + 1;
  posting_ = MakePostingEvent(seq_);
  View().Init(GetCurrentProcessId(), seq_);
  View().SetFlag(cflag::Serving, true);
  return true;
}

void CompanionPublisher::Close() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!view_) return;
  View().SetFlag(cflag::Serving, false);
  View().SetFlag(cflag::PrinterAnswers, false);
  // The end of the service is news too: the count moves on, so that no
  // waiter finds the set event again without a new count to take.
  View().SetPostSeq(++seq_);
  if (posting_) {
    SetEvent(posting_);
    CloseHandle(posting_);
  }
  UnmapViewOfFile(view_);
  CloseHandle(section_);
  posting_ = nullptr;
  view_ = nullptr;
  section_ = nullptr;
}

void CompanionPublisher::Beat() {
  std::lock_guard<std::mutex> hold(lock_);
  View().SetLifeTick(GetTickCount());
}

// The next count's event comes first, so that a waiter that reads the new
// count always finds its event; the old one is set, then let go of.
void CompanionPublisher::Posted() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!view_) return;
  HANDLE next = MakePostingEvent(seq_ + 1);
  ++seq_;
  View().SetPostSeq(seq_);
  if (posting_) {
    SetEvent(posting_);
    CloseHandle(posting_);
  }
  posting_ = next;
}

void CompanionPublisher::PrinterAnswered(bool answers) {
  std::lock_guard<std::mutex> hold(lock_);
  View().SetFlag(cflag::PrinterAnswers, answers);
}

void CompanionPublisher::StatusGiven() {
  std::lock_guard<std::mutex> hold(lock_);
  View().SetLastStatusTick(GetTickCount());
  View().SetFlag(cflag::PrinterAnswers, true);
}

void CompanionPublisher::Result(std::size_t kind, std::int32_t result) {
  std::lock_guard<std::mutex> hold(lock_);
  View().SetLastResult(kind, result);
}

void CompanionPublisher::OpenResult(std::uint32_t error, const std::string& reason) {
  std::lock_guard<std::mutex> hold(lock_);
  View().SetOpenFailure(error, reason.c_str());
}

}  // namespace kav::mon
