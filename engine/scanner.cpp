#include "engine/scanner.h"

#include "commem/block_view.h"
#include "engine/port_session.h"
#include "platform/win32.h"
#include "port/port.h"

namespace kav {
namespace {

constexpr std::uint32_t kPiece = 83;

// The buffer as this process mapped it; the header's size is believed only
// as far as the mapping goes.
struct ScannerBuffer {
  std::uint8_t* data = nullptr;
  std::uint32_t capacity = 0;
};

ScannerBuffer BufferOf(const ComMemEntry& e) {
  const std::uint32_t declared = e.View().U32(ofs::ScnBufferSize);
  if (!e.ScnBuf || declared == 0) return {};
  return ScannerBuffer{e.ScnBuf.View(), declared < e.ScnBuf.Size() ? declared : e.ScnBuf.Size()};
}

bool Elapsed(DWORD start, DWORD limit) { return GetTickCount() - start > limit; }

// Reads `count` bytes one at a time into buf[len...]: each byte must come
// within `limit` ms of the one before, and no byte is stored at or past the
// capacity. False when a read brought nothing or the limit passed.
bool SingleBytes(CPort& port, const ScannerBuffer& b, std::uint32_t& len, std::uint32_t count, DWORD limit,
                 bool untilZero) {
  DWORD start = GetTickCount();
  for (std::uint32_t n = 0; (untilZero || n < count) && len < b.capacity; ++n) {
    if (Elapsed(start, limit)) return false;
    std::uint32_t got = 0;
    if (!port.Read(b.data + len, 1, &got)) return false;
    const std::uint8_t byte = b.data[len++];
    start = GetTickCount();
    if (untilZero && byte == 0) break;
  }
  return true;
}

// Reads pieces until `wanted` gives 0: each read asks for `wanted()` bytes
// (cut to the room left); a read that brings nothing is repeated; `limit` ms
// may pass between two pieces.
template <class Wanted>
bool Pieces(CPort& port, const ScannerBuffer& b, std::uint32_t& len, DWORD limit, Wanted wanted) {
  DWORD start = GetTickCount();
  for (std::uint32_t want = wanted(); want != 0 && len < b.capacity; want = wanted()) {
    if (Elapsed(start, limit)) return false;
    const std::uint32_t room = b.capacity - len;
    std::uint32_t got = 0;
    port.Read(b.data + len, want < room ? want : room, &got);
    if (got == 0) continue;
    len += got;
    start = GetTickCount();
  }
  return true;
}

std::uint32_t CountAt(const ScannerBuffer& b, std::uint32_t len, std::uint32_t base) {
  if (base + 4 >= len) return 0;  // the count was cut off by a full buffer
  return b.data[base + 3] | (b.data[base + 4] << 8);
}

void SetDataLength(ComMemEntry& e, std::uint32_t len) { e.View().SetU32(ofs::ScnDataLength, len); }

// A full buffer ends the exchange: the printer is told there is no room for more.
ScanEnd EndTransfer(CPort& port) {
  std::uint32_t written = 0;
  const std::uint8_t end = kScnEnd;
  port.Write(&end, 1, &written, nullptr);
  return ScanEnd::Finished;
}

ScanEnd FetchBlock(ComMemEntry& e, DWORD firstByteLimit, bool second) {
  const ScannerBuffer b = BufferOf(e);
  CPort* driver = DriverOf(e);
  if (!b.data || !driver) return ScanEnd::Finished;
  CPort& port = *driver;
  const std::uint32_t stored = e.View().U32(ofs::ScnDataLength);
  std::uint32_t len = stored < b.capacity ? stored : b.capacity;
  if (len >= b.capacity) return EndTransfer(port);
  const std::uint32_t base = len;
  const DWORD start = GetTickCount();
  const std::uint8_t ack = kScnAck;
  for (;;) {
    std::uint32_t written = 0;
    if (port.Write(&ack, 1, &written, nullptr) && written == 1) break;
    if (Elapsed(start, 500)) return ScanEnd::TimedOut;
  }
  std::uint8_t form = 0;
  for (;;) {
    std::uint32_t got = 0;
    if (port.Read(&form, 1, &got)) break;
    if (Elapsed(start, firstByteLimit)) return ScanEnd::TimedOut;
  }
  b.data[len++] = form;
  bool ok = true;
  if (form == kScnTerminated) {
    if (second)
      ok = SingleBytes(port, b, len, 0, 5000, true);
    else  // pieces until one ends with a zero byte
      ok = Pieces(port, b, len, 1000, [&] { return len > base + 1 && b.data[len - 1] == 0 ? 0u : kPiece; });
  } else if (form == kScnCounted) {
    ok = Pieces(port, b, len, 1000, [&] { return len >= base + 5 ? 0u : base + 5 - len; });
    if (ok) {
      const std::uint32_t count = CountAt(b, len, base);
      ok = Pieces(port, b, len, 1000, [&] { return len >= base + 5 + count ? 0u : kPiece; });
    }
  }
  if (!ok) return ScanEnd::TimedOut;
  SetDataLength(e, len);
  if (len >= b.capacity) return EndTransfer(port);
  if (second) return ScanEnd::More;
  if (base + 2 < len && (b.data[base + 2] & 1)) return ScanEnd::More;
  return EndTransfer(port);
}

}  // namespace

ScanEnd ScnReceive(ComMemEntry& e, std::uint8_t form) {
  const ScannerBuffer b = BufferOf(e);
  CPort* driver = DriverOf(e);
  if (!b.data || !driver) return ScanEnd::Finished;
  CPort& port = *driver;
  std::uint32_t len = 0;
  b.data[len++] = form;
  if (len < b.capacity) b.data[len++] = 0xFF;  // in place of block byte 1, which the status reader took
  bool ok = true;
  if (form == kScnTerminated) {
    ok = SingleBytes(port, b, len, 0, 5000, true);
  } else if (form == kScnCounted) {
    ok = SingleBytes(port, b, len, 3, 5000, false);
    if (ok) ok = SingleBytes(port, b, len, CountAt(b, len, 0), 5000, false);
  }
  // A first block cut short leaves no complete block behind: none is counted.
  SetDataLength(e, ok ? len : 0);
  if (!ok) return ScanEnd::TimedOut;
  if (len >= b.capacity) return EndTransfer(port);
  ScanEnd r = ScnFetchSecondBlock(e);
  if (r != ScanEnd::More) return r;
  while ((r = ScnFetchNextBlock(e)) == ScanEnd::More) {
  }
  return r;
}

ScanEnd ScnFetchSecondBlock(ComMemEntry& e) { return FetchBlock(e, 1000, true); }
ScanEnd ScnFetchNextBlock(ComMemEntry& e) { return FetchBlock(e, 500, false); }

}  // namespace kav
