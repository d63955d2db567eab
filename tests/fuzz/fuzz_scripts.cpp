// Random scripts, bit-map tables, extended-area lengths, header damage and
// printer byte streams through the real-time status script, the send-only
// scripts and the automatic-status reader (with the scanner hand-over).
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "KavLoif.h"
#include "base/platform_id.h"
#include "byte_port.h"
#include "commem/block_layout.h"
#include "commem/handoff.h"
#include "engine/port_session.h"
#include "engine/script.h"
#include "fuzz_input.h"
#include "interface/entry_list.h"
#include "port/port.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzport::Install("FUZZ1");
  sim::Reset();
  sim::UseVirtualClock();
  sim::SetPlatformId(1);
  kav::RecordPlatformId();

  fuzzport::Input in(data, size);
  auto rts = in.Script(2, 127);
  if (rts[1] == 0 || rts[1] > 127) rts[1] = 1 + rts[1] % 127;
  auto status = in.Script(2, 255);
  status[1] = static_cast<std::uint8_t>(4 + status[1] % 124);
  auto prelude = in.Script(1, 127);
  auto bitmap = in.Script(1, 127);
  auto cancel = in.Script(1, 127);
  const std::uint16_t ext = in.U16() % 1024;
  const std::uint8_t damage = in.U8();
  const std::uint16_t scanner = in.U16() % 600;
  if (VQLCreateComMemory("VQSTMComMemFUZZ1", "", 0, rts.data(), status.data(), prelude.data(), bitmap.data(),
                         cancel.data(), ext) != VQL_OK)
    return 0;
  kav::ComMemEntry* e = kav::FindPortEntry("FUZZ1");
  const kav::BlockView v = e->View();
  // Another process may write anything into the header's offsets and lengths.
  for (int i = 0; i < (damage & 7); ++i) {
    const std::uint8_t field = in.U8() % 13;
    const std::uint16_t value = in.U16();
    const std::uint32_t at = field < 8 ? kav::ofs::RtsReplyOffset + 2 * field
                                       : (field == 8 ? kav::ofs::ExtAreaLength : kav::ofs::ScnBufferSize);
    v.SetU16(at, value);
  }
  if (scanner) VQLSCNCreateComMem("FUZZ1", scanner);

  auto port = std::make_shared<fuzzport::BytePort>();
  port->input = in.Rest();
  fuzzport::Current() = port;
  kav::SessionOf(*e).port = new kav::CPort("FUZZ1");
  kav::SessionOf(*e).port->Open();
  kav::SessionOf(*e).portOpen = 1;

  // The record is exactly as large as the caller was told to make it.
  std::vector<std::uint8_t> record(e->RecordSize, 0);
  kav::RunRtsScript(*e, record.data());
  kav::SendScript(*kav::SessionOf(*e).port, kav::ScriptAt(v, v.U16(kav::ofs::StatusScriptOffset)));
  kav::SendScript(*kav::SessionOf(*e).port, kav::ScriptAt(v, v.U16(kav::ofs::PreludeScriptOffset)));
  kav::ReadAutoStatus(*e, record.data());

  kav::ClosePortDriver(*e);
  fuzzport::Current().reset();
  v.SetU16(kav::ofs::StateFlags, 0);
  VQLSCNDeleteComMem("FUZZ1");
  VQLDeleteComMemory("VQSTMComMemFUZZ1");
  return 0;
}
