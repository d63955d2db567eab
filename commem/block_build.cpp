#include "commem/block_build.h"

#include <cstring>

#include "commem/block_view.h"
#include "commem/name_length.h"
#include "commem/named_mapping.h"
#include "platform/scoped_hold.h"

namespace kav {
namespace {

// How long a builder waits for the requesters' mutex of a block that exists:
// longer than a request's own 6 s limit and a reset's pause with its
// re-arming. A requester that holds it longer (a direct exchange with a long
// time-out) has its block built anew under it, and reads that as a failure.
constexpr DWORD kRebuildWaitMs = 10000;

bool InRange(std::uint32_t v, std::uint32_t lo, std::uint32_t hi) { return v >= lo && v <= hi; }

const char* AuxPrefix(AuxKind kind) {
  switch (kind) {
    case AuxKind::Read: return VQL_READ_BUFFER_PREFIX;
    case AuxKind::Write: return VQL_WRITE_BUFFER_PREFIX;
    case AuxKind::Scanner: return VQL_SCN_BUFFER_PREFIX;
  }
  return nullptr;
}

}  // namespace

bool PlanBlock(const BlockScripts& s, BlockLayout& out) {
  if (!s.Rts || !s.Status || !s.Prelude || !s.BitMap) return false;
  // Length bytes that a 16-bit offset sum reads as signed must stay below
  // 0x80; the status script's total is read unsigned. The real-time status and
  // status scripts carry their reply length in byte 1, so they have at least two
  // bytes; the status reply area keeps a 4-byte header.
  if (!InRange(s.Rts[0], 2, 127) || !InRange(s.Rts[1], 1, 127)) return false;
  if (!InRange(s.Status[0], 2, 255) || !InRange(s.Status[1], 4, 127)) return false;
  if (!InRange(s.Prelude[0], 1, 127) || !InRange(s.BitMap[0], 1, 127)) return false;
  if (s.Cancel && !InRange(s.Cancel[0], 1, 127)) return false;

  std::uint32_t at = kHeaderSize;
  BlockLayout l;
  l.RtsReply = static_cast<std::uint16_t>(at);
  at += s.Rts[1];
  l.RtsScript = static_cast<std::uint16_t>(at);
  at += s.Rts[0];
  l.StatusReply = static_cast<std::uint16_t>(at);
  at += s.Status[1];
  l.StatusScript = static_cast<std::uint16_t>(at);
  at += s.Status[0];
  l.Prelude = static_cast<std::uint16_t>(at);
  at += s.Prelude[0];
  l.BitMap = static_cast<std::uint16_t>(at);
  at += s.BitMap[0];
  const std::uint32_t cancelAt = at;
  if (s.Cancel) {
    l.Cancel = static_cast<std::uint16_t>(cancelAt);
    at += s.Cancel[0];
  }
  l.ExtArea = static_cast<std::uint16_t>(at);
  at += s.ExtAreaLength;
  if (at > kMaxBlockSize) return false;
  l.Total = at;
  l.StatusReplyLength = s.Status[1];
  l.RecordSize = StatusRecordSize(l.StatusReplyLength, s.ExtAreaLength);
  out = l;
  return true;
}

bool BuildBlock(const char* name, std::uint16_t monitorInterval, const BlockScripts& s,
                const BlockLayout& l, HANDLE requesters, MappedBlock& out) {
  NamedMapping mapping;
  if (!mapping.Create(name, l.Total)) return false;
  std::uint8_t* base = mapping.View();
  // A block of that name made earlier by another process is rebuilt all the
  // same: once no request of a requester of this library is in its mailbox,
  // or when the wait's bound has passed or there is no requesters' mutex.
  const ScopedHold quiet(requesters, HoldKind::Mutex, kRebuildWaitMs);
  std::memset(base, 0, l.Total);
  BlockView v(base, l.Total);
  // A request that the clearing may have wiped out reads as not served, never as done.
  if (requesters && !quiet.Held()) v.SetI32(ofs::ResultCode, VQL_ERR_FAILED);
  std::memcpy(v.Base() + ofs::Version, kBlockVersion, sizeof ComMemHeader::Version);
  v.SetU16(ofs::BlockSize, static_cast<std::uint16_t>(l.Total));
  v.SetU16(ofs::MonitorInterval, monitorInterval);
  v.SetU16(ofs::ReadWaitTimeout, kDefaultReadWaitTimeout);
  v.SetU16(ofs::RtsReplyOffset, l.RtsReply);
  v.SetU16(ofs::RtsScriptOffset, l.RtsScript);
  v.SetU16(ofs::StatusReplyOffset, l.StatusReply);
  v.SetU16(ofs::StatusScriptOffset, l.StatusScript);
  v.SetU16(ofs::PreludeScriptOffset, l.Prelude);
  v.SetU16(ofs::BitMapOffset, l.BitMap);
  if (s.Cancel) v.SetU16(ofs::CancelScriptOffset, l.Cancel);
  v.SetU16(ofs::ExtAreaOffset, l.ExtArea);
  std::memcpy(v.Base() + l.RtsScript, s.Rts, s.Rts[0]);
  std::memcpy(v.Base() + l.StatusScript, s.Status, s.Status[0]);
  std::memcpy(v.Base() + l.Prelude, s.Prelude, s.Prelude[0]);
  std::memcpy(v.Base() + l.BitMap, s.BitMap, s.BitMap[0]);
  if (s.Cancel) std::memcpy(v.Base() + l.Cancel, s.Cancel, s.Cancel[0]);
  v.SetU16(ofs::ExtAreaLength, s.ExtAreaLength);
  FlushViewOfFile(base, l.Total);
  std::uint32_t size = 0;
  mapping.Take(out.Mapping, out.View, size);
  return true;
}

bool CreateAuxBuffer(const char* port, std::uint32_t size, AuxKind kind, HANDLE& mapping,
                     std::uint8_t*& view) {
  mapping = nullptr;
  view = nullptr;
  const char* prefix = AuxPrefix(kind);
  if (!prefix || !port || size == 0) return false;
  char name[128] = {};
  const std::size_t pre = std::strlen(prefix);
  const std::size_t len = BoundedLength(port, sizeof name - 1 - pre);
  if (pre + len >= sizeof name) return false;
  std::memcpy(name, prefix, pre);
  std::memcpy(name + pre, port, len);
  NamedMapping buffer;
  if (!buffer.Create(name, size)) return false;
  std::memset(buffer.View(), 0, size);  // also when the mapping existed already
  FlushViewOfFile(buffer.View(), size);
  std::uint32_t mapped = 0;
  buffer.Take(mapping, view, mapped);
  return true;
}

void ReleaseIoBuffers(ComMemEntry& e) {
  e.ReadBuf.Close();
  e.WriteBuf.Close();
}

}  // namespace kav
