// VQLDecodeStatus: the status decoder of KavLoifStatus.h as an export, so
// that programs that cannot link its static library (MSVC's linker, .NET)
// get the same decoding. It holds no rule of its own: it runs the decoder
// into the decoder's struct and copies the fields into the caller's
// versioned one, so the two can never tell a record apart.
#include <cstddef>
#include <cstring>

#include "KavLoif.h"
#include "KavLoifStatus.h"

namespace {

// Every field of this version; a newer, longer struct keeps its tail as it was.
constexpr unsigned kFieldsSize = sizeof(VQL_STATUS_FIELDS);

static_assert(offsetof(VQL_STATUS_FIELDS, size) == 0, "the size comes first");
static_assert(offsetof(VQL_STATUS_FIELDS, report) == 8 && kFieldsSize == 40,
              "the layout that callers of every language declare");

}  // namespace

extern "C" int VQLAPI VQLDecodeStatus(const unsigned char* meanings, unsigned int meaningsLength,
                                      const void* record, unsigned int recordSize, VQL_STATUS_FIELDS* fields) {
  if (!fields || fields->size < kFieldsSize) return KAV_DECODE_BAD_ARGUMENT;
  KavStatus s{};
  s.size = sizeof s;
  const int result = KavDecodeStatus(meanings, meaningsLength, record, recordSize, &s);
  VQL_STATUS_FIELDS out{};
  out.size = fields->size;
  out.version = VQL_STATUS_FIELDS_VERSION;
  out.report = s.report;
  out.online = s.online;
  out.coverOpen = s.coverOpen;
  out.paper = s.paper;
  out.error = s.error;
  out.drawerOpen = s.drawerOpen;
  out.notice = s.notice;
  out.ageMs = s.ageMs;
  std::memcpy(fields, &out, kFieldsSize);
  return result;
}
