// A hostile second process for the system tests: for a while it writes random
// values into a communication block's header (the area offsets, the lengths
// and counts, the mailbox, the flag words) and answers the requests raised in
// it like a careless monitor, with random results and reply lengths.
//   kavscribble BLOCKNAME MILLISECONDS SEED [SERVE_MS]
// The bits that keep the library waiting until the other party clears them
// (ST_BUSY, ST_HOLD, ST_REOPEN, REQ_RESET, any request bit) are raised only in
// bursts of at most kBurstMs, 0.5 to 1.5 s apart, and cleared again, and all
// of them when it ends. With SERVE_MS it then goes on for up to SERVE_MS as a
// plain monitor that answers every request with result 0, until it has
// answered a detach: the caller's last calls on Windows NT (a reset among
// them, which waits for its monitor without limit) still find their monitor.
// Results it writes come from kResults, so that the test can tell them apart.
// Prints "scribbled WRITES served REQUESTS".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "KavLoif.h"
#include "platform/win32.h"

namespace {

constexpr DWORD kBurstMs = 200;
const std::int32_t kResults[] = {0, 0, 0, -1, 7, 1000};

struct Random {
  std::uint32_t s;
  std::uint32_t Next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
  std::uint32_t Below(std::uint32_t n) { return n ? Next() % n : 0; }
};

std::uint16_t* Word(unsigned char* v, unsigned at) { return reinterpret_cast<std::uint16_t*>(v + at); }
void Or(unsigned char* v, unsigned at, std::uint16_t bits) { __atomic_fetch_or(Word(v, at), bits, __ATOMIC_SEQ_CST); }
void And(unsigned char* v, unsigned at, std::uint16_t bits) { __atomic_fetch_and(Word(v, at), bits, __ATOMIC_SEQ_CST); }
std::uint16_t Load(unsigned char* v, unsigned at) { return __atomic_load_n(Word(v, at), __ATOMIC_SEQ_CST); }

template <class T>
void Put(unsigned char* v, unsigned at, T value) {
  std::memcpy(v + at, &value, sizeof value);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: kavscribble BLOCKNAME MILLISECONDS SEED\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const DWORD runMs = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10));
  const DWORD serveMs = argc > 4 ? static_cast<DWORD>(std::strtoul(argv[4], nullptr, 10)) : 0;
  Random rnd{static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)) | 1u};
  HANDLE h = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, argv[1]);
  unsigned char* v = h ? static_cast<unsigned char*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0)) : nullptr;
  if (!v) {
    std::printf("missing %lu\n", static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  std::uint16_t size = 0;
  std::memcpy(&size, v + VQL_OFS_BLOCK_SIZE, 2);  // before it is scribbled over
  if (size < VQL_HEADER_SIZE) size = VQL_HEADER_SIZE;

  static const unsigned kOffsets[] = {
      VQL_OFS_RTS_REPLY_OFFSET,      VQL_OFS_RTS_SCRIPT_OFFSET, VQL_OFS_STATUS_REPLY_OFFSET,
      VQL_OFS_STATUS_SCRIPT_OFFSET,  VQL_OFS_PRELUDE_SCRIPT_OFFSET, VQL_OFS_BITMAP_OFFSET,
      VQL_OFS_CANCEL_SCRIPT_OFFSET,  VQL_OFS_EXT_AREA_OFFSET,   VQL_OFS_EXT_AREA_LENGTH,
      VQL_OFS_BLOCK_SIZE,            VQL_OFS_READ_WAIT_TIMEOUT, VQL_OFS_MONITOR_INTERVAL};
  static const unsigned kWords[] = {VQL_OFS_LARGE_RECV_LENGTH, VQL_OFS_LARGE_SEND_LENGTH, VQL_OFS_SCN_BUFFER_SIZE,
                                    VQL_OFS_SCN_DATA_LENGTH, VQL_OFS_IO_TIMEOUT};
  const std::uint16_t kCalmStates = VQL_ST_NO_STATUS | VQL_ST_DATA_READY | VQL_ST_NOTICE | VQL_ST_PORT_OPEN |
                                    VQL_ST_REOPEN_ACK | VQL_ST_SCN_READY | VQL_ST_DELETING;
  const std::uint16_t kEndlessStates = VQL_ST_BUSY | VQL_ST_HOLD | VQL_ST_REOPEN;

  unsigned long writes = 0, served = 0;
  std::uint16_t burstStates = 0, burstRequests = 0;
  DWORD burstEnd = 0, serveAt = 0, calmUntil = 0;
  bool serving = false;
  const DWORD start = GetTickCount();
  while (GetTickCount() - start < runMs) {
    const DWORD now = GetTickCount();
    auto anyValue16 = [&]() -> std::uint16_t {
      switch (rnd.Below(4)) {
        case 0: return static_cast<std::uint16_t>(rnd.Next());
        case 1: return static_cast<std::uint16_t>(rnd.Below(800));
        default: return static_cast<std::uint16_t>(size - rnd.Below(64));  // at the view's end
      }
    };
    switch (rnd.Below(10)) {
      case 0: case 1: case 2: case 3:
        Put(v, kOffsets[rnd.Below(sizeof kOffsets / sizeof kOffsets[0])], anyValue16());
        break;
      case 4: {
        const std::uint32_t big = rnd.Below(2) ? rnd.Next() : rnd.Below(70000);
        Put(v, kWords[rnd.Below(sizeof kWords / sizeof kWords[0])], big);
        break;
      }
      case 5:
        Put(v, VQL_OFS_RECV_LENGTH, static_cast<std::uint8_t>(rnd.Next()));
        Put(v, VQL_OFS_SEND_LENGTH, static_cast<std::uint8_t>(rnd.Next()));
        break;
      case 6:
        Put(v, VQL_OFS_RESULT_CODE, kResults[rnd.Below(sizeof kResults / sizeof kResults[0])]);
        break;
      case 7: {
        const std::uint16_t bits = static_cast<std::uint16_t>(rnd.Next() & kCalmStates);
        if (rnd.Below(2))
          Or(v, VQL_OFS_STATE_FLAGS, bits);
        else
          And(v, VQL_OFS_STATE_FLAGS, static_cast<std::uint16_t>(~bits));
        break;
      }
      case 8:
        if (!burstStates && !burstRequests && static_cast<std::int32_t>(now - calmUntil) >= 0) {
          burstStates = static_cast<std::uint16_t>(rnd.Next() & kEndlessStates);
          burstRequests = rnd.Below(3) == 0 ? static_cast<std::uint16_t>(rnd.Next() | VQL_REQ_RESET) : 0;
          burstEnd = now + rnd.Below(kBurstMs);
          Or(v, VQL_OFS_STATE_FLAGS, burstStates);
          if (burstRequests) Or(v, VQL_OFS_REQUEST_FLAGS, burstRequests);
        }
        break;
      case 9: {  // any other byte of the header
        unsigned at = rnd.Below(VQL_HEADER_SIZE);
        if (at >= VQL_OFS_REQUEST_FLAGS && at < VQL_OFS_MONITOR_INTERVAL) at = VQL_OFS_SEND_DATA + at;
        // A result code is passed on as the monitor wrote it: only the
        // values of kResults, so that the other side can tell them apart.
        if (at >= VQL_OFS_RESULT_CODE && at < VQL_OFS_RESULT_CODE + 4) at = VQL_OFS_SEND_DATA + at;
        v[at] = static_cast<unsigned char>(rnd.Next());
        break;
      }
    }
    ++writes;
    if ((burstStates || burstRequests) && static_cast<std::int32_t>(now - burstEnd) >= 0) {
      And(v, VQL_OFS_STATE_FLAGS, static_cast<std::uint16_t>(~burstStates));
      And(v, VQL_OFS_REQUEST_FLAGS, static_cast<std::uint16_t>(~burstRequests));
      burstStates = burstRequests = 0;
      calmUntil = now + 500 + rnd.Below(1000);  // most of the time the port is free
    }
    // A request of the library: answered after a while, carelessly.
    const std::uint16_t raised = static_cast<std::uint16_t>(Load(v, VQL_OFS_REQUEST_FLAGS) & ~burstRequests);
    if (raised && !serving) {
      serving = true;
      serveAt = now + rnd.Below(150);
    }
    if (serving && static_cast<std::int32_t>(now - serveAt) >= 0) {
      Put(v, VQL_OFS_RESULT_CODE, kResults[rnd.Below(sizeof kResults / sizeof kResults[0])]);
      Put(v, VQL_OFS_RECV_LENGTH, static_cast<std::uint8_t>(rnd.Next()));
      Put(v, VQL_OFS_LARGE_RECV_LENGTH, rnd.Below(2) ? rnd.Next() : rnd.Below(400));
      for (unsigned i = 0; i < 255; i += 4) Put(v, VQL_OFS_RECV_DATA + i, rnd.Next() & 0x00FFFFFFu);
      if (!(Load(v, VQL_OFS_STATE_FLAGS) & VQL_ST_REOPEN)) Or(v, VQL_OFS_STATE_FLAGS, VQL_ST_REOPEN_ACK);
      And(v, VQL_OFS_REQUEST_FLAGS, static_cast<std::uint16_t>(~raised));
      serving = false;
      ++served;
    }
    if (rnd.Below(4) == 0) Sleep(1);
  }
  // Leaves nobody waiting for it.
  And(v, VQL_OFS_STATE_FLAGS, static_cast<std::uint16_t>(~kEndlessStates));
  Put<std::uint16_t>(v, VQL_OFS_REQUEST_FLAGS, 0);
  Or(v, VQL_OFS_STATE_FLAGS, VQL_ST_REOPEN_ACK);
  const DWORD serveStart = GetTickCount();
  while (GetTickCount() - serveStart < serveMs) {
    const std::uint16_t raised = Load(v, VQL_OFS_REQUEST_FLAGS);
    if (raised) {
      Put<std::int32_t>(v, VQL_OFS_RESULT_CODE, 0);
      Put<std::uint8_t>(v, VQL_OFS_RECV_LENGTH, 0);
      Put<std::uint32_t>(v, VQL_OFS_LARGE_RECV_LENGTH, 0);
      And(v, VQL_OFS_REQUEST_FLAGS, static_cast<std::uint16_t>(~raised));
      ++served;
      if (raised & VQL_REQ_DETACH) break;
    }
    Sleep(5);
  }
  FlushViewOfFile(v, 0);
  UnmapViewOfFile(v);
  CloseHandle(h);
  std::printf("scribbled %lu served %lu\n", writes, served);
  return 0;
}
