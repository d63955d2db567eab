// Hostile shared memory: another process writes anything into a block's
// header (the area offsets, the lengths and counts, the flag words, the
// mailbox) before and while every export runs, on both paths. No read or
// write may leave this process's view, the caller's record or buffers, and
// every call must return.
//
// Some waits have no limit by design, because the other party ends them:
//   VQLDeleteComMemory          while ST_BUSY is up (looks every 500 ms)
//   VQLResetPrinter, in-process while REQ_RELEASE_PORT stays up after ST_BUSY (1 ms)
//   the hand-off (NT)           for a free request word, RequestFlags 0 (100 ms),
//                               and past the 6 s time-out while ST_HOLD or REQ_RESET is up
//   the busy check, in-process  for ST_REOPEN_ACK after ST_REOPEN (10 ms)
// Here the other party ends them after kPatience sleeps of one call: from then
// on it clears those bits at every sleep and writes no more of them, and the
// call must return within kHardLimit sleeps in all.
//
// Input: a mode byte (bit 0: Windows NT, bit 1: a scanner buffer, bit 2: the
// "monitor" serves requests when told), the extended area length, damage
// records applied before the first export, then damage records that the
// other party applies one per sleep; the rest is what the printer sends.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "KavLoif.h"
#include "base/platform_id.h"
#include "byte_port.h"
#include "commem/block_layout.h"
#include "commem/block_view.h"
#include "fuzz_input.h"
#include "interface/entry_list.h"
#include "port/port.h"

namespace {

constexpr char kPort[] = "COM9";
constexpr char kBlock[] = "VQSTMComMemCOM9";
constexpr int kPatience = 200;
constexpr int kHardLimit = kPatience + 4000;

// The model printer's scripts: a sound block before the damage.
const std::uint8_t kRts[] = {0x1E, 0x08, 0x03, 0x03, 0x10, 0x04, 0x01, 0x01, 0x03, 0x93, 0x12, 0x04,
                             0x03, 0x10, 0x04, 0x02, 0x01, 0x03, 0x93, 0x12, 0x05, 0x03, 0x10, 0x04,
                             0x04, 0x01, 0x03, 0x93, 0x12, 0x06};
const std::uint8_t kStatus[] = {0x1E, 0x10, 0x02, 0x03, 0x1D, 0x61, 0xFF, 0x04, 0x03, 0x93,
                                0x10, 0x03, 0x90, 0x00, 0x03, 0x90, 0x00, 0x03, 0x90, 0x00,
                                0x04, 0x00, 0x02, 0x06, 0x93, 0x13, 0x06, 0x00, 0x00, 0x00};
const std::uint8_t kPrelude[] = {0x09, 0x00, 0x01, 0x03, 0x10, 0x04, 0x01, 0x00, 0x00};
const std::uint8_t kCancel[] = {0x09, 0x00, 0x01, 0x03, 0x10, 0x05, 0x02, 0x00, 0x00};
const std::uint8_t kBitMap[] = {0x0B, 0x43, 0x03, 0x52, 0x05, 0x56, 0x06, 0x55, 0x11, 0x62, 0x10};

// A serial port whose printer answers each write with the next piece of the
// input (the first piece is there from the start), with the few
// configuration calls a serial driver makes.
struct SerialBytePort : fuzzport::BytePort {
  std::vector<std::vector<std::uint8_t>> pieces;
  std::size_t nextPiece = 0;
  std::vector<std::uint8_t> ready;
  std::size_t readAt = 0;

  void Release() {
    if (nextPiece < pieces.size()) {
      const auto& p = pieces[nextPiece++];
      ready.insert(ready.end(), p.begin(), p.end());
    }
  }
  BOOL Read(void* buffer, DWORD count, DWORD* got) override {
    sim::Guard g(sim::Mutex());
    const std::size_t n = std::min<std::size_t>(count, ready.size() - readAt);
    if (n) std::memcpy(buffer, ready.data() + readAt, n);
    readAt += n;
    *got = static_cast<DWORD>(n);
    if (n < count)
      sim::AdvanceClock(std::max<DWORD>(1, timeouts.ReadTotalTimeoutMultiplier * count +
                                               timeouts.ReadTotalTimeoutConstant));
    return TRUE;
  }
  BOOL Write(const void*, DWORD count, DWORD* put) override {
    ++writes;
    *put = count;
    Release();
    return TRUE;
  }
  BOOL GetState(DCB* dcb) override {
    std::memset(dcb, 0, sizeof *dcb);
    dcb->DCBlength = sizeof *dcb;
    return TRUE;
  }
  BOOL SetState(const DCB&) override { return TRUE; }
  BOOL Setup(DWORD, DWORD) override { return TRUE; }
  BOOL Escape(DWORD) override { return TRUE; }
};

struct Field {
  std::uint32_t at;
  std::uint8_t width;
};
constexpr Field kFields[] = {
    {kav::ofs::RequestFlags, 2},    {kav::ofs::StateFlags, 2},          {kav::ofs::RtsReplyOffset, 2},
    {kav::ofs::RtsScriptOffset, 2}, {kav::ofs::StatusReplyOffset, 2},   {kav::ofs::StatusScriptOffset, 2},
    {kav::ofs::PreludeScriptOffset, 2}, {kav::ofs::BitMapOffset, 2},    {kav::ofs::CancelScriptOffset, 2},
    {kav::ofs::ExtAreaOffset, 2},   {kav::ofs::ResultCode, 4},          {kav::ofs::SendLength, 1},
    {kav::ofs::RecvLength, 1},      {kav::ofs::IoTimeout, 4},           {kav::ofs::LargeRecvLength, 4},
    {kav::ofs::LargeSendLength, 4}, {kav::ofs::ExtAreaLength, 2},       {kav::ofs::ScnBufferSize, 4},
    {kav::ofs::ScnDataLength, 4},   {kav::ofs::BlockSize, 2},           {kav::ofs::ReadWaitTimeout, 2},
};
constexpr std::size_t kFieldCount = sizeof kFields / sizeof kFields[0];

// The bits that keep a wait going until the other party clears them.
constexpr std::uint16_t kEndlessRequests = 0xFFFF;  // any request bit keeps the free-word wait going
constexpr std::uint16_t kEndlessStates = kav::ST_BUSY | kav::ST_HOLD | kav::ST_REOPEN;

// One write of the other party: a header field (or a raw header byte) gets
// a value, or the "monitor" serves the request that is up.
struct Damage {
  std::uint8_t op = 0;
  std::uint8_t field = 0;
  std::uint32_t value = 0;
};

std::vector<Damage> ReadDamage(fuzzport::Input& in, std::size_t count) {
  std::vector<Damage> out;
  for (std::size_t i = 0; i < count; ++i) {
    Damage d;
    d.op = in.U8();
    d.field = in.U8();
    d.value = in.U16() | static_cast<std::uint32_t>(in.U16()) << 16;
    out.push_back(d);
  }
  return out;
}

struct Party {
  kav::BlockView view;
  std::uint32_t viewSize = 0;
  std::vector<Damage> during;
  std::size_t next = 0;
  bool serves = false;
  int sleeps = 0;  // in the current export call
  bool patient() const { return sleeps <= kPatience; }

  void Apply(const Damage& d) {
    if (!view) return;
    switch (d.op % 4) {
      case 0:
      case 1: {  // a header field; op 1 places it near the end of the view
        const Field f = kFields[d.field % kFieldCount];
        std::uint32_t v = d.value;
        if (d.op % 4 == 1) v = viewSize - (v & 0xFF);
        if (!patient() && f.at == kav::ofs::RequestFlags) v &= ~kEndlessRequests;
        if (!patient() && f.at == kav::ofs::StateFlags) v &= ~kEndlessStates;
        if (f.width == 1) view.SetU8(f.at, static_cast<std::uint8_t>(v));
        if (f.width == 2) view.SetU16(f.at, static_cast<std::uint16_t>(v));
        if (f.width == 4) view.SetU32(f.at, v);
        break;
      }
      case 2: {  // any byte of the header
        const std::uint32_t at = d.value % kav::kHeaderSize;
        if (at == kav::ofs::RequestFlags || at == kav::ofs::RequestFlags + 1 || at == kav::ofs::StateFlags ||
            at == kav::ofs::StateFlags + 1) {
          if (!patient()) break;
        }
        view.SetU8(at, d.field);
        break;
      }
      case 3:  // the monitor is done with whatever is up
        if (serves) {
          view.SetI32(kav::ofs::ResultCode, static_cast<std::int8_t>(d.value));
          view.SetU16(kav::ofs::RequestFlags, 0);
        }
        break;
    }
  }

  void OnSleep() {
    ++sleeps;
    if (sleeps > kHardLimit) {
      std::fprintf(stderr, "a call did not return within %d sleeps\n", kHardLimit);
      std::abort();
    }
    if (next < during.size()) Apply(during[next++]);
    if (!patient() && view) {
      view.ClearRequest(kEndlessRequests);
      view.ClearState(kEndlessStates);
      view.SetState(kav::ST_REOPEN_ACK);
    }
  }
};

Party* g_party = nullptr;

// Every buffer is exactly as large as the caller says, so that a write past
// it is caught.
void RunEveryExport(Party& p, std::size_t recordSize) {
  auto call = [&](auto&& f) {
    p.sleeps = 0;
    f();
  };
  std::vector<std::uint8_t> record(recordSize, 0);
  call([&] { VQLGetStatus(kPort, 0, record.data()); });
  call([&] { VQLGetStatus(kPort, 0, record.data()); });
  call([&] { VQLGetRTSOffline(kPort, 0, record.data()); });
  {
    const std::uint8_t send[3] = {0x10, 0x04, 0x01};
    std::uint8_t n = 4;
    std::vector<std::uint8_t> reply(4);
    call([&] { VQLDirectIO(kPort, 3, send, &n, reply.data(), 1000, 0); });
    n = 4;
    call([&] { VQLDirectIO(kPort, 3, send, &n, reply.data(), 1000, 1); });
  }
  {
    std::vector<std::uint8_t> send(300, 0x20);
    std::uint32_t n = 300;
    std::vector<std::uint8_t> reply(300);
    call([&] { VQLDirectIOEx(kPort, 300, send.data(), &n, reply.data(), 1000, 0, 0); });
    n = 8;
    std::vector<std::uint8_t> small(8);
    call([&] { VQLDirectIOEx(kPort, 3, send.data(), &n, small.data(), 1000, 1, 1); });
  }
  call([&] { VQLCancelError(kPort); });
  call([&] { VQLResetPrinter(kPort); });
  call([&] { VQLReqEnableASB(kPort); });
  call([&] { VQLGetStatus(kPort, 0, record.data()); });
  call([&] { VQLSetPrnMonInterval(kBlock, 70000); });
  call([&] { VQLSetReadWaitTimeOut(kBlock, 100); });
  unsigned char* at = nullptr;
  unsigned int count = 0;
  call([&] { VQLGetScnMemAddr(kPort, &at, &count); });
  // What it hands out lies inside the scanner buffer.
  if (at && count) {
    volatile std::uint8_t sink = 0;
    for (unsigned int i = 0; i < count; ++i) sink = sink ^ at[i];
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sim::Reset();
  sim::UseVirtualClock();
  fuzzport::Input in(data, size);
  const std::uint8_t mode = in.U8();
  sim::SetPlatformId(mode & 1 ? 2 : 1);
  kav::RecordPlatformId();
  kav::AdaptiveReadConstant.store(1);

  // The port and the printer behind it.
  static std::shared_ptr<SerialBytePort> port;
  static bool installed = false;
  if (!installed) {
    installed = true;
    sim::AddOpener([](LPCSTR n, DWORD, DWORD, DWORD, DWORD, HANDLE* out) {
      if (std::strcmp(n, kPort) != 0 || !port) return false;
      *out = sim::AddHandle(port);
      return true;
    });
  }
  port = std::make_shared<SerialBytePort>();

  const std::uint16_t ext = in.U16() % 512;
  if (VQLCreateComMemory(kBlock, "", 0, kRts, kStatus, kPrelude, kBitMap, kCancel, ext) != VQL_OK) return 0;
  kav::ComMemEntry* e = kav::FindPortEntry(kPort);
  if (mode & 2) VQLSCNCreateComMem(kPort, 64 + in.U8());

  // The other party maps the block itself, so its view outlives the
  // library's during the deletion.
  HANDLE theirs = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, kBlock);
  void* theirView = theirs ? MapViewOfFile(theirs, FILE_MAP_ALL_ACCESS, 0, 0, e->ViewSize) : nullptr;
  if (!theirView) std::abort();
  Party party;
  party.view = kav::BlockView(theirView, e->ViewSize);
  party.viewSize = e->ViewSize;
  party.serves = (mode & 4) != 0;
  for (const Damage& d : ReadDamage(in, in.U8() % 16)) party.Apply(d);
  party.during = ReadDamage(in, in.U8());
  // The printer's answers: pieces of a length byte and that many bytes.
  const std::vector<std::uint8_t> answers = in.Rest();
  for (std::size_t at = 0; at < answers.size() && port->pieces.size() < 64;) {
    const std::size_t length = std::min<std::size_t>(answers[at], answers.size() - at - 1);
    port->pieces.emplace_back(answers.begin() + static_cast<std::ptrdiff_t>(at + 1),
                              answers.begin() + static_cast<std::ptrdiff_t>(at + 1 + length));
    at += 1 + length;
  }
  port->Release();
  g_party = &party;
  sim::OnSleep([](DWORD) {
    if (g_party) g_party->OnSleep();
  });

  RunEveryExport(party, e->RecordSize);

  party.sleeps = kPatience + 1;  // the other party lets go of everything
  party.during.clear();
  party.OnSleep();
  VQLSCNDeleteComMem(kPort);
  party.sleeps = 0;
  VQLDeleteComMemory(kBlock);
  g_party = nullptr;
  sim::OnSleep(nullptr);
  UnmapViewOfFile(theirView);
  CloseHandle(theirs);
  port.reset();
  if (kav::FindPortEntry(kPort)) std::abort();  // the deletion must have gone through
  return 0;
}
