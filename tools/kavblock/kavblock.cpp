// kavblock: shows the communication block of a port as another process sees
// it: the header fields, the request and state bits, the area sizes.
//   kavblock PORT        the block VQL_BLOCK_PREFIX + PORT
//   kavblock -n NAME     the block NAME
#include <cstdio>
#include <cstring>
#include <string>

#include "KavLoif.h"
#include "commem/named_mapping.h"

namespace {

unsigned U16(const unsigned char* b, unsigned at) { return b[at] | (b[at + 1] << 8); }
unsigned long U32(const unsigned char* b, unsigned at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<unsigned long>(b[at + 3]) << 24);
}

void Bits(const char* title, unsigned value, const std::pair<unsigned, const char*>* names, size_t n) {
  std::printf("%-22s 0x%04X", title, value);
  for (size_t i = 0; i < n; ++i)
    if (value & names[i].first) std::printf(" %s", names[i].second);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kavblock PORT | kavblock -n BLOCKNAME\n");
    return 2;
  }
  std::string name = (std::strcmp(argv[1], "-n") == 0 && argc > 2) ? argv[2] : std::string(VQL_BLOCK_PREFIX) + argv[1];
  const kav::NamedMapping block(name, kav::MapAccess::Read);
  if (block.Failure() == kav::MapFailure::NoSuchName) {
    std::printf("%s: no such block (error %lu)\n", name.c_str(), static_cast<unsigned long>(block.Error()));
    return 1;
  }
  if (!block || block.Size() < VQL_HEADER_SIZE) {
    std::printf("%s: cannot be read\n", name.c_str());
    return 1;
  }
  const unsigned char* b = block.View();
  static const std::pair<unsigned, const char*> req[] = {
      {VQL_REQ_DIRECT_IO, "DIRECT_IO"},     {VQL_REQ_ENABLE_ASB, "ENABLE_ASB"},   {VQL_REQ_UNTIL_NUL, "UNTIL_NUL"},
      {VQL_REQ_DETACH, "DETACH"},           {VQL_REQ_RESET, "RESET"},             {VQL_REQ_RELEASE_PORT, "RELEASE_PORT"},
      {VQL_REQ_CANCEL_ERROR, "CANCEL_ERROR"}, {VQL_REQ_DIRECT_IO_EX, "DIRECT_IO_EX"}, {VQL_REQ_NO_PRELUDE, "NO_PRELUDE"},
      {VQL_REQ_RTS_OFFLINE, "RTS_OFFLINE"}};
  static const std::pair<unsigned, const char*> st[] = {
      {VQL_ST_NO_STATUS, "NO_STATUS"}, {VQL_ST_BUSY, "BUSY"},           {VQL_ST_HOLD, "HOLD"},
      {VQL_ST_DATA_READY, "DATA_READY"}, {VQL_ST_NOTICE, "NOTICE"},     {VQL_ST_PORT_OPEN, "PORT_OPEN"},
      {VQL_ST_REOPEN_ACK, "REOPEN_ACK"}, {VQL_ST_REOPEN, "REOPEN"},     {VQL_ST_SCN_READY, "SCN_READY"},
      {VQL_ST_SERVED, "SERVED"},       {VQL_ST_DELETING, "DELETING"}};
  std::printf("block                  %s (%lu bytes mapped)\n", name.c_str(), static_cast<unsigned long>(block.Size()));
  std::printf("version                %.4s\n", reinterpret_cast<const char*>(b));
  std::printf("block size             %u\n", U16(b, VQL_OFS_BLOCK_SIZE));
  Bits("request flags", U16(b, VQL_OFS_REQUEST_FLAGS), req, sizeof req / sizeof req[0]);
  Bits("state flags", U16(b, VQL_OFS_STATE_FLAGS), st, sizeof st / sizeof st[0]);
  std::printf("monitor interval       %u\n", U16(b, VQL_OFS_MONITOR_INTERVAL));
  std::printf("read-wait time-out     %u\n", U16(b, VQL_OFS_READ_WAIT_TIMEOUT));
  static const std::pair<unsigned, const char*> areas[] = {
      {VQL_OFS_RTS_REPLY_OFFSET, "real-time reply"}, {VQL_OFS_RTS_SCRIPT_OFFSET, "real-time script"},
      {VQL_OFS_STATUS_REPLY_OFFSET, "status reply"},  {VQL_OFS_STATUS_SCRIPT_OFFSET, "status script"},
      {VQL_OFS_PRELUDE_SCRIPT_OFFSET, "prelude script"}, {VQL_OFS_BITMAP_OFFSET, "bit-map table"},
      {VQL_OFS_CANCEL_SCRIPT_OFFSET, "cancel script"}, {VQL_OFS_EXT_AREA_OFFSET, "extended area"}};
  for (auto& [ofs, label] : areas) std::printf("%-22s at %u\n", label, U16(b, ofs));
  std::printf("extended area length   %u\n", U16(b, VQL_OFS_EXT_AREA_LENGTH));
  std::printf("last result            %ld\n", static_cast<long>(static_cast<int>(U32(b, VQL_OFS_RESULT_CODE))));
  std::printf("scanner buffer         %lu bytes, %lu of data\n", U32(b, VQL_OFS_SCN_BUFFER_SIZE),
              U32(b, VQL_OFS_SCN_DATA_LENGTH));
  return 0;
}
