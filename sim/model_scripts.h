// The block's scripts for the printer model (sim/printer_model.h): what a
// creator of a port's block passes to VQLCreateComMemory so that the
// in-process path can read that printer's status, arm its automatic status,
// take its scanner data and cancel its errors. Kept in one place so that the
// tests, the tools and the system tests speak to the model alike.
//
// Script format: byte 0 total length, byte 1 reply length, byte 2 step count;
// each step: command length L, L command bytes, reply count N, N match entries
// (type, A, B), destination index D. Match types used here: 03 AND mask
// ((b AND A) == B, the byte is stored), 06 scanner marker.
//
// What the record holds after a status request on the in-process path:
//   bytes 0..1   status bits copied by the bit-map table (below); bit 0x2 of
//                byte 0 is the notice bit and is never a destination here
//   bytes 4..7   the last four-byte automatic status
//   bytes 12..15 the real-time status in the "5" form: 35, bits, 40, 00
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KavLoif.h"

namespace kavtest {

namespace model {

using Bytes = std::vector<std::uint8_t>;

// Real-time status: three one-byte requests, answered at once by the printer
// whatever its state. Every answer has the fixed bits 0x12 under the mask
// 0x93; a byte that does not is dropped and the step waits for the next one.
// The answers land at indices 4, 5 and 6 of an 8-byte reply area: index 4 is
// the byte that the "5" form is made from.
inline const Bytes kRealTimeStatusScript = {
    0x1E,  // 30 bytes in all
    0x08,  // reply area of 8 bytes (indices 0..7)
    0x03,  // three steps
    // step 1: printer status (0x08 off line)
    0x03, 0x10, 0x04, 0x01,  // command of 3 bytes: real-time status request, printer
    0x01,                    // one reply byte
    0x03, 0x93, 0x12,        //   AND mask 0x93 must give 0x12
    0x04,                    // stored at index 4
    // step 2: off-line cause (0x04 cover open, 0x20 paper out, 0x40 error)
    0x03, 0x10, 0x04, 0x02,  // real-time status request, off-line cause
    0x01, 0x03, 0x93, 0x12,  // one reply byte under 0x93 / 0x12
    0x05,                    // stored at index 5
    // step 3: paper sensor (0x0C paper near end, 0x60 paper out)
    0x03, 0x10, 0x04, 0x04,  // real-time status request, paper
    0x01, 0x03, 0x93, 0x12,  // one reply byte under 0x93 / 0x12
    0x06,                    // stored at index 6
};

// Status: its one command switches the printer's automatic status on; its
// reply patterns describe what the printer then sends by itself.
inline const Bytes kStatusScript = {
    0x1E,  // 30 bytes in all
    0x10,  // status reply area of 16 bytes: the record's bytes 0..15 as a
           // monitor posts them; also the reader's scratch (4 bytes are enough)
    0x02,  // two kinds of reply
    // step 1: the four-byte automatic status, stored at record[4..7]
    0x03, 0x1D, 0x61, 0xFF,  // command of 3 bytes: automatic status on, every kind of change
    0x04,                    // four reply bytes
    0x03, 0x93, 0x10,        //   byte 0: AND mask 0x93 gives 0x10 (0x08 off line, 0x20 cover open)
    0x03, 0x90, 0x00,        //   byte 1: bits 4 and 7 clear (0x20 paper out, 0x40 error)
    0x03, 0x90, 0x00,        //   byte 2: bits 4 and 7 clear (0x03 paper near end, 0x0C paper out)
    0x03, 0x90, 0x00,        //   byte 3: bits 4 and 7 clear
    0x04,                    // stored from record index 4
    // step 2: scanner data. The form byte ("7" 0x37 or "S" 0x53; both give
    // 0x13 under 0x93, which no automatic status does) and the block's byte 1
    // are two markers; the second hands the port to the scanner transfer.
    0x00,              // no command
    0x02,              // two reply bytes
    0x06, 0x93, 0x13,  //   scanner marker: the form byte
    0x06, 0x00, 0x00,  //   scanner marker: any byte
    0x00,              // destination (markers are not stored)
};

// Prelude, sent ahead of every direct exchange: a real-time status request
// that shows in the trace that the printer answers; the input drain right
// behind it throws its one-byte answer away, so the exchange starts clean.
inline const Bytes kPreludeScript = {
    0x09,                    // 9 bytes in all
    0x00,                    // no reply area
    0x01,                    // one step
    0x03, 0x10, 0x04, 0x01,  // real-time status request, printer
    0x00,                    // nothing is read
    0x00,                    // destination (unused)
};

// Cancel: the error recovery request that clears a recoverable error after
// clearing the printer's buffers.
inline const Bytes kCancelScript = {
    0x09,                    // 9 bytes in all
    0x00,                    // no reply area
    0x01,                    // one step
    0x03, 0x10, 0x05, 0x02,  // error recovery request, buffers cleared
    0x00,                    // nothing is read
    0x00,                    // destination (unused)
};

// Bit map: single bits of the real-time status reply area into the status
// word at the record's start. High nibble byte index, low nibble bit number.
inline const Bytes kBitMapTable = {
    0x0B,        // 11 bytes: five pairs
    0x43, 0x03,  // reply[4] bit 3 (off line)       -> record[0] bit 3 (0x08)
    0x52, 0x05,  // reply[5] bit 2 (cover open)     -> record[0] bit 5 (0x20)
    0x56, 0x06,  // reply[5] bit 6 (error)          -> record[0] bit 6 (0x40)
    0x55, 0x11,  // reply[5] bit 5 (paper out)      -> record[1] bit 1 (0x02)
    0x62, 0x10,  // reply[6] bit 2 (paper near end) -> record[1] bit 0 (0x01)
};

// The model sends no texts; the area is there for a profile that adds them.
inline constexpr std::uint16_t kExtAreaLength = 32;

// Where the in-process path leaves things in the record.
inline constexpr std::size_t kRecordAutoStatus = 4;  // 4 bytes
inline constexpr std::size_t kRecordRealTime = 12;   // 4 bytes, the "5" form
inline constexpr std::uint8_t kWordOffline = 0x08;    // record[0]
inline constexpr std::uint8_t kWordCoverOpen = 0x20;  // record[0]
inline constexpr std::uint8_t kWordError = 0x40;      // record[0]
inline constexpr std::uint8_t kWordNearEnd = 0x01;    // record[1]
inline constexpr std::uint8_t kWordPaperOut = 0x02;   // record[1]

}  // namespace model

// The scripts as one set, so that a test can swap one of them.
struct ModelProfile {
  model::Bytes rts = model::kRealTimeStatusScript;
  model::Bytes status = model::kStatusScript;
  model::Bytes prelude = model::kPreludeScript;
  model::Bytes bitmap = model::kBitMapTable;
  model::Bytes cancel = model::kCancelScript;
  bool withCancel = true;
  std::uint16_t ext = model::kExtAreaLength;

  // The block of `port` under its conventional name.
  int Create(const std::string& port) const {
    const std::string name = std::string(VQL_BLOCK_PREFIX) + port;
    return VQLCreateComMemory(name.c_str(), "model", 1000, rts.data(), status.data(), prelude.data(), bitmap.data(),
                              withCancel ? cancel.data() : nullptr, ext);
  }
};

}  // namespace kavtest
