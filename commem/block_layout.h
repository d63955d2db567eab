// Byte layout of the communication block shared by the library, the monitor
// and every other process that uses a port. Packed, little-endian; offsets
// inside the block are 16-bit, so a block is at most 65535 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kav {

#pragma pack(push, 1)
struct ComMemHeader {
  char Version[4];              // "0100", no terminator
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

static_assert(ofs::Version == 0);
static_assert(ofs::BlockSize == 4);
static_assert(ofs::RequestFlags == 6);
static_assert(ofs::StateFlags == 8);
static_assert(ofs::MonitorInterval == 10);
static_assert(ofs::RtsReplyOffset == 12);
static_assert(ofs::RtsScriptOffset == 14);
static_assert(ofs::StatusReplyOffset == 16);
static_assert(ofs::StatusScriptOffset == 18);
static_assert(ofs::PreludeScriptOffset == 20);
static_assert(ofs::BitMapOffset == 22);
static_assert(ofs::CancelScriptOffset == 24);
static_assert(ofs::ExtAreaOffset == 26);
static_assert(ofs::ResultCode == 28);
static_assert(ofs::SendLength == 32);
static_assert(ofs::SendData == 33);
static_assert(ofs::RecvLength == 288);
static_assert(ofs::RecvData == 289);
static_assert(ofs::IoTimeout == 544);
static_assert(ofs::ReadWaitTimeout == 548);
static_assert(ofs::LargeRecvLength == 550);
static_assert(ofs::LargeSendLength == 554);
static_assert(ofs::ExtAreaLength == 558);
static_assert(ofs::ScnBufferSize == 560);
static_assert(ofs::ScnDataLength == 564);

inline constexpr std::uint32_t kHeaderSize = 568;
static_assert(sizeof(ComMemHeader) == kHeaderSize);
inline constexpr std::uint32_t kMaxBlockSize = 65535;
inline constexpr std::uint32_t kMailboxBytes = 255;  // SendData and RecvData each

// RequestFlags: raised by a requester, cleared by the party that serves it.
inline constexpr std::uint16_t REQ_DIRECT_IO = 0x0001;
inline constexpr std::uint16_t REQ_ENABLE_ASB = 0x0004;
inline constexpr std::uint16_t REQ_UNTIL_NUL = 0x0010;
inline constexpr std::uint16_t REQ_DETACH = 0x0020;
inline constexpr std::uint16_t REQ_RESET = 0x0040;
inline constexpr std::uint16_t REQ_RELEASE_PORT = 0x0080;
inline constexpr std::uint16_t REQ_CANCEL_ERROR = 0x0100;
inline constexpr std::uint16_t REQ_DIRECT_IO_EX = 0x0200;
inline constexpr std::uint16_t REQ_NO_PRELUDE = 0x0400;
inline constexpr std::uint16_t REQ_RTS_OFFLINE = 0x0800;

// StateFlags: the port's and the block's state, changed by both sides.
inline constexpr std::uint16_t ST_NO_STATUS = 0x0001;
inline constexpr std::uint16_t ST_BUSY = 0x0002;
inline constexpr std::uint16_t ST_HOLD = 0x0008;
inline constexpr std::uint16_t ST_DATA_READY = 0x0010;
inline constexpr std::uint16_t ST_NOTICE = 0x0020;
inline constexpr std::uint16_t ST_PORT_OPEN = 0x0040;
inline constexpr std::uint16_t ST_REOPEN_ACK = 0x0200;
inline constexpr std::uint16_t ST_REOPEN = 0x0400;
inline constexpr std::uint16_t ST_SCN_READY = 0x0800;
inline constexpr std::uint16_t ST_DELETING = 0x8000;

}  // namespace kav
