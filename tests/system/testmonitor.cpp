// A stand-in monitor for the system tests: it serves the requests raised in
// one block the way the status monitor would, with canned printer answers,
// and prints one line for each request it served.
//   testmonitor BLOCKNAME PORT [seconds [post-every-ms]]
// It plays a monitor of before the companion record: it marks the block
// served (VQL_ST_SERVED) and publishes nothing beside it. Direct I/O is answered with the bytes sent, each plus one; a status request
// posts a status; a real-time request writes 0x6C as the status byte. A
// detach is acknowledged. With post-every-ms it also posts the status that
// often by itself, as a monitor posts each change of the printer. It ends after `seconds` (default 60), or when the
// test stops it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KavLoif.h"
#include "commem/named_mapping.h"
#include "platform/win32.h"

namespace {

struct Block {
  unsigned char* b = nullptr;
  SIZE_T size = 0;
  unsigned U16(unsigned at) const { return b[at] | (b[at + 1] << 8); }
  unsigned long U32(unsigned at) const {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<unsigned long>(b[at + 3]) << 24);
  }
  void Put32(unsigned at, unsigned long v) const {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
  }
  // Status as a monitor posts it: reply area bytes 4.. and an extended text.
  void PostStatus() const {
    const unsigned at = U16(VQL_OFS_STATUS_REPLY_OFFSET);
    b[at + 4] = 0x14;
    b[at + 5] = 0x02;
    const unsigned ext = U16(VQL_OFS_EXT_AREA_OFFSET);
    if (U16(VQL_OFS_EXT_AREA_LENGTH) >= 3) std::memcpy(b + ext, "OK", 3);
    Put32(VQL_OFS_RESULT_CODE, 0);
    SetState(VQL_ST_DATA_READY);
  }
  unsigned short Requests() const { return __atomic_load_n(reinterpret_cast<unsigned short*>(b + VQL_OFS_REQUEST_FLAGS), __ATOMIC_ACQUIRE); }
  void Clear(unsigned short bits) const {
    __atomic_fetch_and(reinterpret_cast<unsigned short*>(b + VQL_OFS_REQUEST_FLAGS), static_cast<unsigned short>(~bits), __ATOMIC_ACQ_REL);
  }
  void SetState(unsigned short bits) const {
    __atomic_fetch_or(reinterpret_cast<unsigned short*>(b + VQL_OFS_STATE_FLAGS), bits, __ATOMIC_ACQ_REL);
  }
};

void ServeDirectIO(const Block& k, const std::string& port, bool ex) {
  const bool untilNul = k.Requests() & VQL_REQ_UNTIL_NUL;
  unsigned long sendLen = k.b[VQL_OFS_SEND_LENGTH];
  const unsigned char* send = k.b + VQL_OFS_SEND_DATA;
  const kav::NamedMapping wbuf("KAVComMemWriteBuff" + port);
  if (ex && k.U32(VQL_OFS_LARGE_SEND_LENGTH) != 0 && wbuf) {
    sendLen = k.U32(VQL_OFS_LARGE_SEND_LENGTH);
    if (sendLen > wbuf.Size()) sendLen = wbuf.Size();
    send = wbuf.View();
  }
  unsigned long want = k.b[VQL_OFS_RECV_LENGTH];
  unsigned char* recv = k.b + VQL_OFS_RECV_DATA;
  const kav::NamedMapping rbuf("KAVComMemReadBuff" + port);
  const bool large = ex && k.U32(VQL_OFS_LARGE_RECV_LENGTH) != 0 && rbuf;
  if (large) {
    want = k.U32(VQL_OFS_LARGE_RECV_LENGTH);
    if (want > rbuf.Size()) want = rbuf.Size();
    recv = rbuf.View();
  }
  unsigned long n = sendLen < want ? sendLen : want;
  for (unsigned long i = 0; i < n; ++i) recv[i] = static_cast<unsigned char>(send[i] + 1);
  if (large)
    k.Put32(VQL_OFS_LARGE_RECV_LENGTH, n);
  else
    k.b[VQL_OFS_RECV_LENGTH] = static_cast<unsigned char>(n);
  k.Put32(VQL_OFS_RESULT_CODE, 0);
  std::printf("%s send=%lu recv=%lu%s first=%02X\n", ex ? "DIRECT_IO_EX" : "DIRECT_IO", sendLen, n,
              untilNul ? " until-nul" : "", sendLen ? send[0] : 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const std::string port = argv[2];
  const DWORD limit = (argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 60) * 1000;
  const DWORD postEvery = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 0;
  const kav::NamedMapping view(argv[1]);
  if (!view) {
    std::printf("no block\n");
    return 1;
  }
  Block k{view.View(), view.Size()};
  std::printf("serving %s\n", argv[1]);
  const DWORD start = GetTickCount();
  DWORD lastPost = start;
  while (GetTickCount() - start < limit) {
    // A block made anew over the mapping has lost the bit: take it up again.
    if (!(__atomic_load_n(reinterpret_cast<unsigned short*>(k.b + VQL_OFS_STATE_FLAGS), __ATOMIC_ACQUIRE) &
          VQL_ST_SERVED))
      k.SetState(VQL_ST_SERVED);
    if (postEvery && GetTickCount() - lastPost >= postEvery) {
      k.PostStatus();
      lastPost = GetTickCount();
      std::printf("POSTED\n");
    }
    const unsigned short r = k.Requests();
    if (r & VQL_REQ_DETACH) {
      k.Clear(VQL_REQ_DETACH);
      std::printf("DETACH\n");
    }
    if (r & VQL_REQ_DIRECT_IO) {
      ServeDirectIO(k, port, false);
      k.Clear(VQL_REQ_DIRECT_IO | VQL_REQ_UNTIL_NUL);
    } else if (r & VQL_REQ_DIRECT_IO_EX) {
      ServeDirectIO(k, port, true);
      k.Clear(VQL_REQ_DIRECT_IO_EX | VQL_REQ_UNTIL_NUL | VQL_REQ_NO_PRELUDE);
    } else if (r & VQL_REQ_ENABLE_ASB) {
      k.PostStatus();
      k.Clear(VQL_REQ_ENABLE_ASB);
      std::printf("ENABLE_ASB\n");
    } else if (r & VQL_REQ_RTS_OFFLINE) {
      k.b[k.U16(VQL_OFS_RTS_REPLY_OFFSET) + 4] = 0x6C;
      k.Put32(VQL_OFS_RESULT_CODE, 0);
      k.Clear(VQL_REQ_RTS_OFFLINE);
      std::printf("RTS_OFFLINE\n");
    } else if (r & VQL_REQ_RESET) {
      k.Put32(VQL_OFS_RESULT_CODE, 0);
      k.Clear(VQL_REQ_RESET);
      std::printf("RESET\n");
    } else if (r & VQL_REQ_CANCEL_ERROR) {
      k.Put32(VQL_OFS_RESULT_CODE, 0);
      k.Clear(VQL_REQ_CANCEL_ERROR);
      std::printf("CANCEL_ERROR\n");
    }
    Sleep(5);
  }
  std::printf("timeout\n");
  return 3;
}
