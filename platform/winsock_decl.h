// The subset of Winsock 2 (ws2_32) that the network port uses, declared for
// the native test build with the documented Windows types, values and
// signatures; sim/sockets.cpp implements it over simulated printers. Only
// platform/win32.h includes this file, after platform/win32_decl.h.
#pragma once

#include <cstdint>

using SOCKET = std::uintptr_t;
// The same types as the C library's own aliases, which its headers declare too.
using u_long = unsigned long;
using u_short = unsigned short;
using ADDRESS_FAMILY = std::uint16_t;
using SHORT = short;
using INT = int;

// SOCKET is unsigned, so a failed socket() can't be found with a test for a negative value:
// compare with this constant, which has all bits set. Zero doesn't mark failure.
#define INVALID_SOCKET (static_cast<SOCKET>(~static_cast<SOCKET>(0)))
#define SOCKET_ERROR (-1)

// ---- Error codes (WSAGetLastError) ------------------------------------------------------
#define WSAEINTR 10004
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEWOULDBLOCK 10035
#define WSAEINPROGRESS 10036
#define WSAENOTSOCK 10038
#define WSAEAFNOSUPPORT 10047
#define WSAENETDOWN 10050
#define WSAENETUNREACH 10051
#define WSAENETRESET 10052
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAEISCONN 10056
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAEHOSTUNREACH 10065
#define WSANOTINITIALISED 10093
#define WSAHOST_NOT_FOUND 11001
#define WSATRY_AGAIN 11002
#define WSANO_RECOVERY 11003
#define WSANO_DATA 11004
// This shares the value 11001 with WSAHOST_NOT_FOUND, so the two can't both be case labels in one
// switch.
#define EAI_NONAME WSAHOST_NOT_FOUND

// ---- Addresses ------------------------------------------------------------------------------
#define AF_UNSPEC 0
#define AF_INET 2
#define AF_INET6 23
#define SOCK_STREAM 1
#define IPPROTO_TCP 6
#define AI_PASSIVE 0x01
#define AI_NUMERICHOST 0x04
#define AI_NUMERICSERV 0x08

struct in_addr {
  std::uint8_t s_b[4];
};
struct in6_addr {
  std::uint8_t s6_addr[16];
};
// At 2 + 14 = 16 bytes this matches sockaddr_in but is shorter than sockaddr_in6, so a call needs
// the length of the real structure, not sizeof(sockaddr).
struct sockaddr {
  ADDRESS_FAMILY sa_family;
  char sa_data[14];
};
struct sockaddr_in {
  ADDRESS_FAMILY sin_family;
  u_short sin_port;  // network order
  in_addr sin_addr;
  char sin_zero[8];
};
struct sockaddr_in6 {
  ADDRESS_FAMILY sin6_family;
  u_short sin6_port;  // network order
  std::uint32_t sin6_flowinfo;
  in6_addr sin6_addr;
  std::uint32_t sin6_scope_id;
};
struct sockaddr_storage {
  ADDRESS_FAMILY ss_family;
  char ss_pad[126];
};
// The sizes hold only without padding: 2 + 2 + 4 + 8 = 16 here, and 2 + 2 + 4 + 16 + 4 = 28 for
// IPv6. A changed field type or order that alters them stops the build.
static_assert(sizeof(sockaddr_in) == 16, "sockaddr_in is 16 bytes");
static_assert(sizeof(sockaddr_in6) == 28, "sockaddr_in6 is 28 bytes");

// Windows puts ai_canonname ahead of ai_addr, while some other C libraries have them the other way
// round, so positional initialisers don't carry over.
struct addrinfo {
  int ai_flags;
  int ai_family;
  int ai_socktype;
  int ai_protocol;
  std::size_t ai_addrlen;
  char* ai_canonname;
  sockaddr* ai_addr;
  addrinfo* ai_next;
};
using ADDRINFOA = addrinfo;
using PADDRINFOA = addrinfo*;

// ---- Options and control codes --------------------------------------------------------------
#define SOL_SOCKET 0xFFFF
#define SO_KEEPALIVE 0x0008
#define SO_LINGER 0x0080
#define SO_ERROR 0x1007
#define TCP_NODELAY 0x0001
#define MSG_PEEK 0x2
#define SD_RECEIVE 0
#define SD_SEND 1
#define SD_BOTH 2
#define FIONREAD 0x4004667Fu
// The value is above 0x7FFFFFFF, so passing it as ioctlsocket's long makes it negative where long
// has 32 bits and leaves it positive where long has 64. Compare commands after converting both
// sides to the same type.
#define FIONBIO 0x8004667Eu
#define SIO_KEEPALIVE_VALS 0x98000004u

// The fields are as wide as unsigned long: 12 bytes in all where that is 4 bytes, 24 where it is
// 8. Take the size for WSAIoctl from sizeof.
struct tcp_keepalive {
  u_long onoff;
  u_long keepalivetime;      // ms of silence before the first probe
  u_long keepaliveinterval;  // ms between probes
};

// ---- WSAPoll (select's fd_set and timeval would meet the C library's own) ------------------
#define POLLERR 0x0001
#define POLLHUP 0x0002
#define POLLNVAL 0x0004
#define POLLWRNORM 0x0010
#define POLLWRBAND 0x0020
#define POLLRDNORM 0x0100
#define POLLRDBAND 0x0200
#define POLLPRI 0x0400
// Two bits, 0x0100 | 0x0200 = 0x0300, and either may come back alone, so test revents with & and
// not for equality.
#define POLLIN (POLLRDNORM | POLLRDBAND)
#define POLLOUT POLLWRNORM
struct WSAPOLLFD {
  SOCKET fd;
  SHORT events;
  SHORT revents;
};
using LPWSAPOLLFD = WSAPOLLFD*;

// ---- WSAEventSelect ------------------------------------------------------------------------
#define FD_READ_BIT 0
#define FD_READ (1 << FD_READ_BIT)
#define FD_WRITE_BIT 1
#define FD_WRITE (1 << FD_WRITE_BIT)
#define FD_CLOSE_BIT 5
#define FD_CLOSE (1 << FD_CLOSE_BIT)
#define FD_MAX_EVENTS 10
using WSAEVENT = HANDLE;
// iErrorCode is indexed by the bit number, not the mask: FD_CLOSE is 1 << 5 = 32, but its error is
// in iErrorCode[5]. Indexing with the mask would run past the 10 entries.
struct WSANETWORKEVENTS {
  long lNetworkEvents;
  int iErrorCode[FD_MAX_EVENTS];
};
using LPWSANETWORKEVENTS = WSANETWORKEVENTS*;

// ---- Start-up --------------------------------------------------------------------------------
#define MAKEWORD(lo, hi) (static_cast<WORD>((static_cast<unsigned>(lo) & 0xFF) | ((static_cast<unsigned>(hi) & 0xFF) << 8)))
struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
  char szDescription[257];
  char szSystemStatus[129];
};
using LPWSADATA = WSADATA*;
using LPWSAOVERLAPPED = OVERLAPPED*;
using LPWSAOVERLAPPED_COMPLETION_ROUTINE = void (*)(DWORD error, DWORD transferred, LPWSAOVERLAPPED ov,
                                                    DWORD flags);

// ---- Functions (ws2_32) ------------------------------------------------------------------------
int WSAStartup(WORD version, LPWSADATA data);
int WSACleanup();
// Read the code straight after the call that failed, since a later socket call, even one that
// cleans up, may replace it.
int WSAGetLastError();
void WSASetLastError(int error);
SOCKET socket(int family, int type, int protocol);
int closesocket(SOCKET s);
// On a non-blocking socket, SOCKET_ERROR with WSAEWOULDBLOCK means the connection is still being
// made, not that it failed.
int connect(SOCKET s, const sockaddr* address, int length);
int WSAPoll(LPWSAPOLLFD sockets, ULONG count, INT timeoutMs);
// This also makes the socket non-blocking, and FIONBIO can't make it blocking again until the
// selection is cleared with networkEvents 0.
int WSAEventSelect(SOCKET s, WSAEVENT event, long networkEvents);
int WSAEnumNetworkEvents(SOCKET s, WSAEVENT event, LPWSANETWORKEVENTS events);
int send(SOCKET s, const char* data, int length, int flags);
// Zero for a non-zero length means the peer closed its sending side, not that nothing has arrived
// yet. With MSG_PEEK the bytes stay queued for the next call.
int recv(SOCKET s, char* buffer, int length, int flags);
int shutdown(SOCKET s, int how);
int setsockopt(SOCKET s, int level, int name, const char* value, int length);
int getsockopt(SOCKET s, int level, int name, char* value, int* length);
int ioctlsocket(SOCKET s, long command, u_long* argument);
int WSAIoctl(SOCKET s, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned,
             LPWSAOVERLAPPED ov, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine);
// A failure is the returned code itself, not SOCKET_ERROR. On success the list belongs to the
// caller, who releases it whole by passing its head to freeaddrinfo.
int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result);
void freeaddrinfo(addrinfo* list);
// On a little-endian machine this swaps the bytes: port 9100 is 0x238C and becomes 0x8C23.
// Converting twice gives back the original value.
u_short htons(u_short value);
u_short ntohs(u_short value);
