// The byte string of a profile's meanings: what the compiler writes and the
// status decoder (status_decode.cpp) reads. Little-endian, versioned, so that
// a decoder meeting a newer string says "unknown" instead of guessing, and
// one meeting a newer meaning kind or report kind skips just that item.
//
//   0..3   'K' 'S' 'M' version (1)
//   4..5   total length, u16
//   6      report count
//   each report:
//     kind (ReportKind), alternative count;
//     each alternative (the report is there when all its tests hold; any
//     alternative will do): origin (0: a `present record` line, K: status
//     step K), test count, then per test: record index u16, match type, A, B;
//     meaning count; per meaning: kind (MeaningKind), record index u16,
//     bit (0..7, kBitIsZero set when the meaning holds while the bit is 0).
#pragma once

#include <cstdint>

namespace kav::meanings {

inline constexpr std::uint8_t kMagic[3] = {'K', 'S', 'M'};
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::uint32_t kHeaderSize = 7;
inline constexpr std::uint32_t kTestSize = 5;
inline constexpr std::uint32_t kMeaningSize = 4;
inline constexpr std::uint8_t kBitIsZero = 0x80;
inline constexpr std::uint32_t kMaxLength = 65535;

// Report kinds, in the order the decoder prefers them.
enum class ReportKind : std::uint8_t { Automatic = 1, RealTime = 2 };

enum class MeaningKind : std::uint8_t {
  OffLine = 1,
  CoverOpen = 2,
  PaperNearEnd = 3,
  PaperOut = 4,
  ErrorRecoverable = 5,
  ErrorUnrecoverable = 6,
  ErrorAutoRecoverable = 7,
  DrawerOpen = 8,
};
inline constexpr std::uint8_t kMeaningKindCount = 9;  // kinds are 1..8

}  // namespace kav::meanings
