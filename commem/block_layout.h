// Byte layout of the communication block shared by the library, the monitor
// and every other process that uses a port. Packed, little-endian; offsets
// inside the block are 16-bit, so a block is at most 65535 bytes.
//
// The public header (KavLoif.h) holds the contract: the offsets, bits, names
// and limits that applications see. This is its C++ face for the code
// inside: the header struct is checked field by field against the public
// offsets, and every bit and limit here is taken from the public one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "KavLoif.h"

namespace kav {

#pragma pack(push, 1)
struct ComMemHeader {
  char Version[4];              // kBlockVersion, no terminator
  std::uint16_t BlockSize;
  std::uint16_t RequestFlags;
  std::uint16_t StateFlags;
  std::uint16_t MonitorInterval;
  std::uint16_t RtsReplyOffset;  // always 568
  std::uint16_t RtsScriptOffset;
  std::uint16_t StatusReplyOffset;
  std::uint16_t StatusScriptOffset;
  std::uint16_t PreludeScriptOffset;
  std::uint16_t BitMapOffset;
  std::uint16_t CancelScriptOffset;  // 0: no cancel script
  std::uint16_t ExtAreaOffset;
  std::int32_t ResultCode;
  std::uint8_t SendLength;
  std::uint8_t SendData[255];
  std::uint8_t RecvLength;
  std::uint8_t RecvData[255];
  std::uint32_t IoTimeout;
  std::uint16_t ReadWaitTimeout;
  std::uint32_t LargeRecvLength;  // unaligned
  std::uint32_t LargeSendLength;  // unaligned
  std::uint16_t ExtAreaLength;
  std::uint32_t ScnBufferSize;
  std::uint32_t ScnDataLength;
};
#pragma pack(pop)

namespace ofs {
inline constexpr std::uint32_t Version = offsetof(ComMemHeader, Version);
inline constexpr std::uint32_t BlockSize = offsetof(ComMemHeader, BlockSize);
inline constexpr std::uint32_t RequestFlags = offsetof(ComMemHeader, RequestFlags);
inline constexpr std::uint32_t StateFlags = offsetof(ComMemHeader, StateFlags);
inline constexpr std::uint32_t MonitorInterval = offsetof(ComMemHeader, MonitorInterval);
inline constexpr std::uint32_t RtsReplyOffset = offsetof(ComMemHeader, RtsReplyOffset);
inline constexpr std::uint32_t RtsScriptOffset = offsetof(ComMemHeader, RtsScriptOffset);
inline constexpr std::uint32_t StatusReplyOffset = offsetof(ComMemHeader, StatusReplyOffset);
inline constexpr std::uint32_t StatusScriptOffset = offsetof(ComMemHeader, StatusScriptOffset);
inline constexpr std::uint32_t PreludeScriptOffset = offsetof(ComMemHeader, PreludeScriptOffset);
inline constexpr std::uint32_t BitMapOffset = offsetof(ComMemHeader, BitMapOffset);
inline constexpr std::uint32_t CancelScriptOffset = offsetof(ComMemHeader, CancelScriptOffset);
inline constexpr std::uint32_t ExtAreaOffset = offsetof(ComMemHeader, ExtAreaOffset);
inline constexpr std::uint32_t ResultCode = offsetof(ComMemHeader, ResultCode);
inline constexpr std::uint32_t SendLength = offsetof(ComMemHeader, SendLength);
inline constexpr std::uint32_t SendData = offsetof(ComMemHeader, SendData);
inline constexpr std::uint32_t RecvLength = offsetof(ComMemHeader, RecvLength);
inline constexpr std::uint32_t RecvData = offsetof(ComMemHeader, RecvData);
inline constexpr std::uint32_t IoTimeout = offsetof(ComMemHeader, IoTimeout);
inline constexpr std::uint32_t ReadWaitTimeout = offsetof(ComMemHeader, ReadWaitTimeout);
inline constexpr std::uint32_t LargeRecvLength = offsetof(ComMemHeader, LargeRecvLength);
inline constexpr std::uint32_t LargeSendLength = offsetof(ComMemHeader, LargeSendLength);
inline constexpr std::uint32_t ExtAreaLength = offsetof(ComMemHeader, ExtAreaLength);
inline constexpr std::uint32_t ScnBufferSize = offsetof(ComMemHeader, ScnBufferSize);
inline constexpr std::uint32_t ScnDataLength = offsetof(ComMemHeader, ScnDataLength);
}  // namespace ofs

static_assert(ofs::Version == VQL_OFS_VERSION);
static_assert(ofs::BlockSize == VQL_OFS_BLOCK_SIZE);
static_assert(ofs::RequestFlags == VQL_OFS_REQUEST_FLAGS);
static_assert(ofs::StateFlags == VQL_OFS_STATE_FLAGS);
static_assert(ofs::MonitorInterval == VQL_OFS_MONITOR_INTERVAL);
static_assert(ofs::RtsReplyOffset == VQL_OFS_RTS_REPLY_OFFSET);
static_assert(ofs::RtsScriptOffset == VQL_OFS_RTS_SCRIPT_OFFSET);
static_assert(ofs::StatusReplyOffset == VQL_OFS_STATUS_REPLY_OFFSET);
static_assert(ofs::StatusScriptOffset == VQL_OFS_STATUS_SCRIPT_OFFSET);
static_assert(ofs::PreludeScriptOffset == VQL_OFS_PRELUDE_SCRIPT_OFFSET);
static_assert(ofs::BitMapOffset == VQL_OFS_BITMAP_OFFSET);
static_assert(ofs::CancelScriptOffset == VQL_OFS_CANCEL_SCRIPT_OFFSET);
static_assert(ofs::ExtAreaOffset == VQL_OFS_EXT_AREA_OFFSET);
static_assert(ofs::ResultCode == VQL_OFS_RESULT_CODE);
static_assert(ofs::SendLength == VQL_OFS_SEND_LENGTH);
static_assert(ofs::SendData == VQL_OFS_SEND_DATA);
static_assert(ofs::RecvLength == VQL_OFS_RECV_LENGTH);
static_assert(ofs::RecvData == VQL_OFS_RECV_DATA);
static_assert(ofs::IoTimeout == VQL_OFS_IO_TIMEOUT);
static_assert(ofs::ReadWaitTimeout == VQL_OFS_READ_WAIT_TIMEOUT);
static_assert(ofs::LargeRecvLength == VQL_OFS_LARGE_RECV_LENGTH);
static_assert(ofs::LargeSendLength == VQL_OFS_LARGE_SEND_LENGTH);
static_assert(ofs::ExtAreaLength == VQL_OFS_EXT_AREA_LENGTH);
static_assert(ofs::ScnBufferSize == VQL_OFS_SCN_BUFFER_SIZE);
static_assert(ofs::ScnDataLength == VQL_OFS_SCN_DATA_LENGTH);

inline constexpr std::uint32_t kHeaderSize = VQL_HEADER_SIZE;
static_assert(sizeof(ComMemHeader) == kHeaderSize);
inline constexpr std::uint32_t kMaxBlockSize = VQL_MAX_BLOCK_SIZE;
inline constexpr std::uint32_t kMailboxBytes = 255;  // SendData and RecvData each

// What a new block holds in Version (its four characters, no terminator)
// and in ReadWaitTimeout.
inline constexpr char kBlockVersion[] = "0100";
static_assert(sizeof kBlockVersion - 1 == sizeof ComMemHeader::Version);
inline constexpr std::uint16_t kDefaultReadWaitTimeout = VQL_DEFAULT_READ_WAIT_TIMEOUT;

// Every name made of a prefix and a port name fits a block name.
static_assert(sizeof VQL_BLOCK_PREFIX - 1 + VQL_MAX_PORT_NAME <= VQL_MAX_BLOCK_NAME);
static_assert(sizeof VQL_READ_BUFFER_PREFIX - 1 + VQL_MAX_PORT_NAME <= VQL_MAX_BLOCK_NAME);
static_assert(sizeof VQL_WRITE_BUFFER_PREFIX - 1 + VQL_MAX_PORT_NAME <= VQL_MAX_BLOCK_NAME);
static_assert(sizeof VQL_SCN_BUFFER_PREFIX - 1 + VQL_MAX_PORT_NAME <= VQL_MAX_BLOCK_NAME);

// The size of the caller's status record for the status reply length N and
// the extended area length X: the public VQL_STATUS_RECORD_BYTES, worked out
// in signed arithmetic, so that N = 0 gives the larger of the minimum size
// and X - 1, as N - 1 + X says.
constexpr std::uint32_t StatusRecordSize(std::uint32_t n, std::uint32_t x) {
  return static_cast<std::uint32_t>(VQL_STATUS_RECORD_BYTES(std::int64_t{n}, std::int64_t{x}));
}

// RequestFlags: raised by a requester, cleared by the party that serves it.
inline constexpr std::uint16_t REQ_DIRECT_IO = VQL_REQ_DIRECT_IO;
inline constexpr std::uint16_t REQ_ENABLE_ASB = VQL_REQ_ENABLE_ASB;
inline constexpr std::uint16_t REQ_UNTIL_NUL = VQL_REQ_UNTIL_NUL;
inline constexpr std::uint16_t REQ_DETACH = VQL_REQ_DETACH;
inline constexpr std::uint16_t REQ_RESET = VQL_REQ_RESET;
inline constexpr std::uint16_t REQ_RELEASE_PORT = VQL_REQ_RELEASE_PORT;
inline constexpr std::uint16_t REQ_CANCEL_ERROR = VQL_REQ_CANCEL_ERROR;
inline constexpr std::uint16_t REQ_DIRECT_IO_EX = VQL_REQ_DIRECT_IO_EX;
inline constexpr std::uint16_t REQ_NO_PRELUDE = VQL_REQ_NO_PRELUDE;
inline constexpr std::uint16_t REQ_RTS_OFFLINE = VQL_REQ_RTS_OFFLINE;

// StateFlags: the port's and the block's state, changed by both sides.
inline constexpr std::uint16_t ST_NO_STATUS = VQL_ST_NO_STATUS;
inline constexpr std::uint16_t ST_BUSY = VQL_ST_BUSY;
inline constexpr std::uint16_t ST_HOLD = VQL_ST_HOLD;
inline constexpr std::uint16_t ST_DATA_READY = VQL_ST_DATA_READY;
inline constexpr std::uint16_t ST_NOTICE = VQL_ST_NOTICE;
inline constexpr std::uint16_t ST_PORT_OPEN = VQL_ST_PORT_OPEN;
inline constexpr std::uint16_t ST_REOPEN_ACK = VQL_ST_REOPEN_ACK;
inline constexpr std::uint16_t ST_REOPEN = VQL_ST_REOPEN;
inline constexpr std::uint16_t ST_SCN_READY = VQL_ST_SCN_READY;
inline constexpr std::uint16_t ST_DELETING = VQL_ST_DELETING;
// Up while a status monitor serves the block; a block built anew starts
// without it. The library's exports never set it.
inline constexpr std::uint16_t ST_SERVED = VQL_ST_SERVED;

}  // namespace kav
