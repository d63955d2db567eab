#include "trace/trace_writer.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/win32.h"
#include "base/hex_text.h"
#include "trace/trace_config.h"

namespace kav {

namespace {

constexpr std::size_t kLineBuffer = 1024;
// 31 header characters, the comma, "\r\n" and the terminator leave this much
// room for data in the stack buffer.
constexpr std::uint32_t kStackDataMax = 989;
constexpr std::size_t kHeapOverhead = 53;
constexpr std::size_t kTimeTextChars = 18;

const char* const kCodeNames[] = {"???", "FUI", "FUO", "CBI", "CBO", "WDI", "WDO",
                                  "WPI", "WPO", "RDI", "RDO", "STD", "EDD", "RPN"};

const char* CodeName(std::uint8_t code) {
  return code < sizeof kCodeNames / sizeof kCodeNames[0] ? kCodeNames[code] : kCodeNames[0];
}

HANDLE OpenLog() {
  return CreateFileA(Trace.LogFileName, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                     FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The log's size, or false when it cannot be read. A size beyond 32 bits is
// reported as the largest one, so that such a log is rotated rather than
// written into at the position of its low 32 bits.
bool LogSize(HANDLE file, std::uint64_t* size) {
  DWORD high = 0;
  const DWORD low = GetFileSize(file, &high);
  if (low == INVALID_FILE_SIZE) return false;
  *size = high ? ~std::uint64_t{0} : low;
  return true;
}

}  // namespace

std::uint32_t TraceEnabled(std::uint32_t mask) { return Trace.LogPath[0] ? Trace.LogLevel & mask : 0; }

// A step whose kind is not traced waits for nothing.
TraceStep::TraceStep(std::uint32_t mask)
    : on_(TraceEnabled(mask) != 0), hold_(on_ ? TraceMutexHandle() : nullptr, HoldKind::Mutex) {}

void TraceHexDump(const std::uint8_t* bytes, std::uint32_t count, char* output, std::uint32_t* capacity,
                  std::uint8_t form) {
  if (!capacity) return;
  const bool spaced = form == 2;
  const std::uint64_t needed = spaced ? 3ull * count : 2ull * count + 1;  // no 32-bit wrap
  if (!bytes || !output || count == 0 || *capacity == 0 || *capacity < needed) {
    *capacity = 0;
    return;
  }
  const std::size_t n = WriteHexText(bytes, count, output, spaced ? HexGap::Space : HexGap::None);
  output[n] = 0;
  *capacity = static_cast<std::uint32_t>(n);
}

void FormatTimeText(char* buf) {
  SYSTEMTIME st{};
  GetLocalTime(&st);
  const int n = std::snprintf(buf, kTimeTextChars + 1, "%4d%.2d%.2d%.2d%.2d%.2d.%.3d", st.wYear, st.wMonth,
                              st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
  if (n < 0) buf[0] = 0;
}

void FormatLineHeader(std::uint8_t code, char* line, const char* timeText) {
  char* p = line;
  if (timeText) {
    // The caller's text is copied as far as a time text goes, never further.
    const void* end = std::memchr(timeText, 0, kTimeTextChars);
    const std::size_t n = end ? static_cast<std::size_t>(static_cast<const char*>(end) - timeText) : kTimeTextChars;
    std::memcpy(p, timeText, n);
    p += n;
  } else {
    FormatTimeText(p);
    p += std::strlen(p);
  }
  *p++ = ',';
  std::memcpy(p, CodeName(code), 3);
  p += 3;
  *p++ = ',';
  char id[9] = {};
  std::snprintf(id, sizeof id, "%.8X", static_cast<unsigned>(GetCurrentThreadId()));
  const std::size_t n = std::strlen(id);
  std::memcpy(p, id, n);
  p += n;
  *p = 0;
}

void TraceWriteLine(std::uint8_t code, const char* data, std::uint32_t length, const char* timeText) {
  if (!data) length = 0;
  char stack[kLineBuffer] = {};
  char* line = stack;
  HGLOBAL block = nullptr;
  // The block's size must be representable (on a 32-bit target it may not be).
  constexpr std::uint64_t kMaxHeapData = static_cast<std::uint64_t>(SIZE_MAX) - kHeapOverhead;
  if (length > kStackDataMax && static_cast<std::uint64_t>(length) <= kMaxHeapData) {
    block = GlobalAlloc(GMEM_ZEROINIT, static_cast<SIZE_T>(length) + kHeapOverhead);
    if (block) line = static_cast<char*>(block);
  }
  FormatLineHeader(code, line, timeText);
  std::size_t pos = std::strlen(line);
  if (length) {
    line[pos++] = ',';
    std::size_t n = block ? length : (length < kStackDataMax ? length : kStackDataMax);
    // The line is a text: it ends at the first zero byte of the data, and
    // keeps its line end even then.
    if (const void* zero = std::memchr(data, 0, n)) n = static_cast<std::size_t>(static_cast<const char*>(zero) - data);
    std::memcpy(line + pos, data, n);
    pos += n;
  }
  line[pos++] = '\r';
  line[pos++] = '\n';
  line[pos] = 0;
  AppendToLog(line);
  if (block) GlobalFree(block);
}

void AppendToLog(const char* line) {
  if (!Trace.LogFileName[0]) return;
  HANDLE file = OpenLog();
  if (file == INVALID_HANDLE_VALUE) return;
  const std::uint64_t limit = static_cast<std::uint64_t>(Trace.MaxLogSize) * 1024;
  std::uint64_t size = 0;
  if (!LogSize(file, &size) || size >= limit) {
    CloseHandle(file);
    DeleteFileA(Trace.BackupFileName);  // there may be no backup
    if (!MoveFileA(Trace.LogFileName, Trace.BackupFileName)) return;
    file = OpenLog();
    if (file == INVALID_HANDLE_VALUE) return;
    if (!LogSize(file, &size) || size >= limit) {  // another writer filled it meanwhile
      CloseHandle(file);
      return;
    }
  }
  // Positioned with the high part given, so the low part counts as unsigned.
  LONG high = static_cast<LONG>(size >> 32);
  SetFilePointer(file, static_cast<LONG>(static_cast<DWORD>(size)), &high, FILE_BEGIN);
  DWORD written = 0;
  WriteFile(file, line, static_cast<DWORD>(std::strlen(line)), &written, nullptr);
  SetEndOfFile(file);
  CloseHandle(file);
}

}  // namespace kav
