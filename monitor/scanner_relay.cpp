#include "monitor/scanner_relay.h"

#include <algorithm>
#include <cstdio>

#include "KavLoif.h"
#include "monitor/port_worker.h"

namespace kav::mon {

namespace {

constexpr DWORD kCopyGuardMs = 20;     // data taken this recently...
constexpr DWORD kScanCopyPauseMs = 5;  // ...get this long for their copy
constexpr DWORD kScanPollMs = 5;       // looks this often whether the scanner data was taken

bool Elapsed(DWORD now, DWORD since, DWORD ms) { return static_cast<DWORD>(now - since) >= ms; }

}  // namespace

void ScannerRelay::WaitForTake(const BlockView& v) {
  if (!v.HasState(ST_SCN_READY)) {
    if (scanGiven_ && !Elapsed(GetTickCount(), lastScanTick_, kCopyGuardMs)) Sleep(kScanCopyPauseMs);
    return;
  }
  const DWORD start = GetTickCount();
  while (v.HasState(ST_SCN_READY) && !Elapsed(GetTickCount(), start, takeWaitMs_)) Sleep(kScanPollMs);
  if (v.HasState(ST_SCN_READY)) {
    v.ClearState(ST_SCN_READY);
    v.SetU32(ofs::ScnDataLength, 0);
    Say("scanner data not taken in time: the next transfer replaces it");
  } else {
    Sleep(kScanCopyPauseMs);
  }
}

void ScannerRelay::Start(ServedBlock& block) {
  const BlockView v = block.View();
  WaitForTake(v);
  const std::uint32_t declared = v.U32(ofs::ScnBufferSize);
  block.EndScannerLoan();
  NamedMapping buffer;
  if (declared && block.OpenBuffer(ns_, BesideObject::ScannerBuffer, buffer)) block.LendScannerBuffer(buffer, declared);
  const BlockView mine = block.Reader().View();
  mine.SetU32(ofs::ScnBufferSize, block.LentScannerSize());
  mine.SetU32(ofs::ScnDataLength, 0);
  v.SetState(ST_BUSY);  // the transfer holds the port
}

void ScannerRelay::End(ServedBlock& block, ScanEnd end) {
  const BlockView v = block.View();
  const std::uint32_t length = std::min(block.Reader().View().U32(ofs::ScnDataLength), block.LentScannerSize());
  const bool delivered = block.LentScannerBuffer() && length;
  if (block.LentScannerBuffer()) {
    v.SetU32(ofs::ScnDataLength, length);
    char line[80];
    // Finished is the transfer's own end (or a full buffer); TimedOut a time limit that passed.
    std::snprintf(line, sizeof line, "scanner data: %u bytes (%s)", static_cast<unsigned>(length),
                  end == ScanEnd::TimedOut ? "the printer stopped sending in the middle" : "transfer complete");
    Say(line);
  } else {
    Say("scanner data came, but the application has no scanner buffer");
  }
  block.EndScannerLoan();  // lets go of the application's buffer
  v.ClearState(ST_BUSY);
  if (delivered) {
    v.SetState(ST_SCN_READY);
    lastScanTick_ = GetTickCount();
    scanGiven_ = true;
    ++counters_.ScanTransfers;
  }
}

}  // namespace kav::mon
