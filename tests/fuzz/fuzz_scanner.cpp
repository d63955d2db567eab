// Random printer byte streams and buffer sizes through the scanner transfer.
#include <cstdint>
#include <memory>

#include "KavLoif.h"
#include "base/platform_id.h"
#include "byte_port.h"
#include "commem/block_layout.h"
#include "commem/handoff.h"
#include "engine/port_session.h"
#include "engine/scanner.h"
#include "fuzz_input.h"
#include "interface/entry_list.h"
#include "port/port.h"

// Creates a block and a scanner buffer for one port, may falsify the size in the header, then
// calls the receive routine directly on a session opened by hand, and tears it all down. The first
// five input bytes give the buffer size, form and declared size; the rest becomes the printer's
// stream.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzport::Install("FUZZ2");
  sim::Reset();
  sim::UseVirtualClock();
  sim::SetPlatformId(1);
  kav::RecordPlatformId();
  fuzzport::Input in(data, size);
  const std::uint8_t script[] = {3, 4, 0};
  const std::uint8_t table[] = {1};
  if (VQLCreateComMemory("VQSTMComMemFUZZ2", "", 0, script, script, script, table, nullptr, 0) != VQL_OK) return 0;
  kav::ComMemEntry* e = kav::FindPortEntry("FUZZ2");
  // Gives 1 to 700, never zero: an input word of 700 wraps to 1.
  const std::uint16_t bufferSize = 1 + in.U16() % 700;
  const std::uint8_t form = in.U8();
  const std::uint16_t declared = in.U16();  // what another process may claim the size is
  VQLSCNCreateComMem("FUZZ2", bufferSize);
  // Only odd values are written, so an even one leaves the header as created. With a buffer
  // created for 10 bytes, 0x0201 claims 513.
  if (declared & 1) e->View().SetU32(kav::ofs::ScnBufferSize, declared);
  auto port = std::make_shared<fuzzport::BytePort>();
  port->input = in.Rest();
  fuzzport::Current() = port;
  kav::SessionOf(*e).port = new kav::CPort("FUZZ2");
  kav::SessionOf(*e).port->Open();
  kav::SessionOf(*e).portOpen = 1;
  kav::ScnReceive(*e, form);
  kav::ClosePortDriver(*e);
  fuzzport::Current().reset();
  VQLSCNDeleteComMem("FUZZ2");
  VQLDeleteComMemory("VQSTMComMemFUZZ2");
  return 0;
}
