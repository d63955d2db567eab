// JSON answers of the tools, on Debian's header-only nlohmann-json. Text that
// comes from Windows (file names, port names) is in the ANSI code page and is
// turned into UTF-8 first; bytes that come from another process (a block's
// version field) may be anything, so a byte that is not UTF-8 never makes the
// output fail: it is written as U+FFFD.
#pragma once

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/win32.h"

namespace kav::cli {

// The version of the objects the tools print with --json (docs/json.md).
inline constexpr int kJsonVersion = 1;

inline std::string AnsiToUtf8(const std::string& text) {
  if (text.empty()) return text;
  const int n = static_cast<int>(text.size());
  const int wide = MultiByteToWideChar(CP_ACP, 0, text.data(), n, nullptr, 0);
  if (wide <= 0) return text;
  std::wstring w(static_cast<std::size_t>(wide), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), n, w.data(), wide);
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, w.data(), wide, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return text;
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), wide, out.data(), bytes, nullptr, nullptr);
  return out;
}

// Bytes as an array of numbers 0..255.
inline nlohmann::ordered_json ByteArray(const std::uint8_t* p, std::size_t n) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < n; ++i) a.push_back(p[i]);
  return a;
}

// The time now as ISO 8601 in UTC, to the millisecond: 2024-05-01T09:30:00.125Z.
inline std::string IsoTimeNow() {
  SYSTEMTIME t{};
  GetSystemTime(&t);
  char b[32];
  std::snprintf(b, sizeof b, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond, t.wMilliseconds);
  return b;
}

// One object on one line of the standard output.
inline void PrintJson(const nlohmann::ordered_json& j) {
  const std::string line = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace kav::cli
