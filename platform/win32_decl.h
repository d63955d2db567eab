// The subset of the Win32 API that the library uses, declared for the native
// test build. Types, values and signatures follow the documented Windows ones;
// the functions are implemented by the simulation in sim/. Only
// platform/win32.h includes this file.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Base types -------------------------------------------------------------
using BOOL = int;
using BYTE = std::uint8_t;
using UCHAR = std::uint8_t;
using WORD = std::uint16_t;
using USHORT = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using ULONG = std::uint32_t;   // Windows long is 32-bit
using LONG = std::int32_t;
using LSTATUS = LONG;
using CHAR = char;
using WCHAR = char16_t;
using LPSTR = char*;
using LPCSTR = const char*;
using LPVOID = void*;
using LPCVOID = const void*;
using PVOID = void*;
using LPBYTE = BYTE*;
using LPDWORD = DWORD*;
using LPLONG = LONG*;
using SIZE_T = std::size_t;
using ULONG_PTR = std::uintptr_t;
using DWORD_PTR = std::uintptr_t;
using HANDLE = void*;
using HLOCAL = void*;
using HGLOBAL = void*;
using FARPROC = void (*)();
using REGSAM = DWORD;

// Never defined, only pointed to: a HANDLE does not pass for an HKEY without a cast. The other way
// converts silently, so CloseHandle on a key would compile.
struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
using HDEVINFO = void*;
struct SC_HANDLE__;  // the service manager's handles: only declared, the simulation has no service manager
using SC_HANDLE = SC_HANDLE__*;
using PSID = void*;

#define WINAPI
#define CALLBACK
#define APIENTRY

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
// Counts the terminator, so a path has at most 259 characters.
#define MAX_PATH 260
#define ANYSIZE_ARRAY 1

// CreateFileA fails with this value, while CreateFileMappingA, CreateMutexA and CreateEventA fail
// with null. A test for one does not catch the other.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))

// ---- Error codes -------------------------------------------------------------
#define ERROR_SUCCESS 0L
// The L makes these codes long, which may have 64 bits in a native build where DWORD and LSTATUS
// have 32; being small and positive, they still compare equal.
#define NO_ERROR 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_WRITE_FAULT 29L
#define ERROR_READ_FAULT 30L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_CRC 23L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
// SetupDiGetDeviceInterfaceDetailA reports a short buffer with this code, RegQueryValueExA with
// ERROR_MORE_DATA.
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
// The named create calls set this although they succeed and return a handle to the existing
// object, so it must be read before another call changes the last error.
#define ERROR_ALREADY_EXISTS 183L
// From ReleaseSemaphore when the count would pass its maximum; the count then stays as it was.
#define ERROR_TOO_MANY_POSTS 298L
#define ERROR_NOT_OWNER 288L
#define ERROR_MORE_DATA 234L
#define ERROR_INVALID_ADDRESS 487L
// The normal end of an enumeration by rising index, not a failure.
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_INVALID_USER_BUFFER 1784L
#define ERROR_DEVICE_NOT_CONNECTED 1167L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_DISK_FULL 112L
#define ERROR_NEGATIVE_SEEK 131L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_BAD_PATHNAME 161L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_DIRECTORY 267L
#define ERROR_KEY_DELETED 1018L
#define ERROR_PRIVILEGE_NOT_HELD 1314L
#define ERROR_OPERATION_ABORTED 995L
#define ERROR_IO_INCOMPLETE 996L
// The overlapped operation has started and goes on; its buffer and OVERLAPPED stay in use.
#define ERROR_IO_PENDING 997L
// From CancelIoEx when nothing was left to cancel: the operation may already have completed, and
// its result still counts.
#define ERROR_NOT_FOUND 1168L

// ---- Waits, synchronisation --------------------------------------------------
#define INFINITE 0xFFFFFFFFu
// A base for WaitForMultipleObjects, which returns it plus the index: a result of 2 means the
// third handle.
#define WAIT_OBJECT_0 0x00000000u
// The waiting thread now owns the mutex and must release it, but the data under it may be half
// changed.
#define WAIT_ABANDONED 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
// The same bits as INFINITE; one is a result, the other an argument.
#define WAIT_FAILED 0xFFFFFFFFu

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// Must stay in place, with the buffer, until the operation has ended, since the system writes to
// it meanwhile.
struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;
// What Internal holds: the I/O is under way, done, or was cancelled.
#define STATUS_PENDING 0x00000103u
// Unsigned here, while NTSTATUS is signed: Internal, as wide as a pointer, holds it without sign
// extension.
#define STATUS_CANCELLED 0xC0000120u
// True for failed and cancelled operations too; it says only that the I/O has ended.
#define HasOverlappedIoCompleted(ov) ((ov)->Internal != STATUS_PENDING)

// ---- Memory ---------------------------------------------------------------------
#define GMEM_FIXED 0x0000u
#define GMEM_ZEROINIT 0x0040u
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)
#define LMEM_FIXED 0x0000u
#define LMEM_ZEROINIT 0x0040u
// Zeroed memory at a fixed address. Blocks from LocalAlloc go back through LocalFree, those from
// GlobalAlloc through GlobalFree.
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

// Page protections and view rights share numbers with other meanings: PAGE_READONLY is 2, as is
// FILE_MAP_WRITE, and PAGE_READWRITE is 4, as is FILE_MAP_READ. CreateFileMappingA takes the first
// kind, MapViewOfFile the second.
#define PAGE_READONLY 0x02u
#define PAGE_READWRITE 0x04u
#define SECTION_QUERY 0x0001u
#define SECTION_MAP_WRITE 0x0002u
#define SECTION_MAP_READ 0x0004u
#define FILE_MAP_WRITE SECTION_MAP_WRITE
#define FILE_MAP_READ SECTION_MAP_READ
#define SECTION_MAP_EXECUTE 0x0008u
#define FILE_MAP_ALL_ACCESS 0x000F001Fu

// RegionSize counts from BaseAddress, not from the address asked about: with base 0x10000 and size
// 0x3000, 0x2C00 bytes remain from 0x10400.
struct MEMORY_BASIC_INFORMATION {
  PVOID BaseAddress;
  PVOID AllocationBase;
  DWORD AllocationProtect;
  SIZE_T RegionSize;
  DWORD State;
  DWORD Protect;
  DWORD Type;
};
using PMEMORY_BASIC_INFORMATION = MEMORY_BASIC_INFORMATION*;

// ---- Files ------------------------------------------------------------------------
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u
#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
// The same number as GENERIC_WRITE, so it must go into CreateFileA's flags and not its access.
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u
#define INVALID_FILE_SIZE 0xFFFFFFFFu
// Also a possible low half of a large file's position, so only the last error tells failure from
// success.
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
// Has every bit set, FILE_ATTRIBUTE_DIRECTORY included: test for it before any single attribute,
// or a missing path looks like a directory.
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

// ---- Serial communications ----------------------------------------------------------
#define PURGE_TXABORT 0x0001u
// The ABORT bits end pending operations, the CLEAR bits empty the buffers; both for receiving are
// 0x0002 | 0x0008 = 0x000A.
#define PURGE_RXABORT 0x0002u
#define PURGE_TXCLEAR 0x0004u
#define PURGE_RXCLEAR 0x0008u

#define CE_RXOVER 0x0001u
#define CE_OVERRUN 0x0002u
#define CE_RXPARITY 0x0004u
#define CE_FRAME 0x0008u
#define CE_BREAK 0x0010u
#define CE_TXFULL 0x0100u
#define CE_PTO 0x0200u
#define CE_IOE 0x0400u
#define CE_DNS 0x0800u
#define CE_OOP 0x1000u
#define CE_MODE 0x8000u

#define MS_CTS_ON 0x0010u
#define MS_DSR_ON 0x0020u
#define MS_RING_ON 0x0040u
#define MS_RLSD_ON 0x0080u

// Codes, not bits, so each needs its own call: SETRTS | SETDTR would be 7, which is neither.
#define SETXOFF 1u
#define SETXON 2u
#define SETRTS 3u
#define CLRRTS 4u
#define SETDTR 5u
#define CLRDTR 6u
#define SETBREAK 8u
#define CLRBREAK 9u

#define DTR_CONTROL_DISABLE 0x0u
#define DTR_CONTROL_ENABLE 0x1u
// With handshake the driver moves the line itself, and EscapeCommFunction may not set it.
#define DTR_CONTROL_HANDSHAKE 0x2u
#define RTS_CONTROL_DISABLE 0x0u
#define RTS_CONTROL_ENABLE 0x1u
#define RTS_CONTROL_HANDSHAKE 0x2u

#define PST_RS232 0x00000001u

#define NOPARITY 0
// Zero means one stop bit, not none.
#define ONESTOPBIT 0

// A total timeout is the multiplier times the bytes asked for, plus the constant: 2 and 100 for 50
// bytes give 200 ms. With both at 0 there is no total timeout.
struct COMMTIMEOUTS {
  DWORD ReadIntervalTimeout;
  DWORD ReadTotalTimeoutMultiplier;
  DWORD ReadTotalTimeoutConstant;
  DWORD WriteTotalTimeoutMultiplier;
  DWORD WriteTotalTimeoutConstant;
};
using LPCOMMTIMEOUTS = COMMTIMEOUTS*;

// The flags fill one DWORD (7 + 25 bits), so the two queue counts follow at offsets 4 and 8.
struct COMSTAT {
  DWORD fCtsHold : 1;
  DWORD fDsrHold : 1;
  DWORD fRlsdHold : 1;
  DWORD fXoffHold : 1;
  DWORD fXoffSent : 1;
  DWORD fEof : 1;
  DWORD fTxim : 1;
  DWORD fReserved : 25;
  DWORD cbInQue;
  DWORD cbOutQue;
};
using LPCOMSTAT = COMSTAT*;

struct DCB {
  // Set to sizeof(DCB) before the structure is handed to a call.
  DWORD DCBlength;
  DWORD BaudRate;
  DWORD fBinary : 1;
  DWORD fParity : 1;
  DWORD fOutxCtsFlow : 1;
  DWORD fOutxDsrFlow : 1;
  DWORD fDtrControl : 2;
  DWORD fDsrSensitivity : 1;
  DWORD fTXContinueOnXoff : 1;
  DWORD fOutX : 1;
  DWORD fInX : 1;
  DWORD fErrorChar : 1;
  DWORD fNull : 1;
  DWORD fRtsControl : 2;
  // When set, an error stops further reads and writes until ClearCommError is called.
  DWORD fAbortOnError : 1;
  DWORD fDummy2 : 17;
  WORD wReserved;
  WORD XonLim;
  WORD XoffLim;
  BYTE ByteSize;
  BYTE Parity;
  BYTE StopBits;
  char XonChar;
  char XoffChar;
  char ErrorChar;
  char EofChar;
  char EvtChar;
  WORD wReserved1;
};
using LPDCB = DCB*;
// Bit-field packing is up to the compiler; this stops a build whose flags do not fill exactly one
// DWORD.
static_assert(sizeof(DCB) == 28, "DCB is 28 bytes");

struct COMMCONFIG {
  DWORD dwSize;
  WORD wVersion;
  WORD wReserved;
  DCB dcb;
  DWORD dwProviderSubType;
  DWORD dwProviderOffset;
  DWORD dwProviderSize;
  WCHAR wcProviderData[1];
};
using LPCOMMCONFIG = COMMCONFIG*;
// The fields end at byte 50 (8 + 28 + 12 + 2), and alignment to 4 pads that to 52.
static_assert(sizeof(COMMCONFIG) == 52, "COMMCONFIG is 52 bytes");

// ---- Registry ----------------------------------------------------------------------------
#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000001u)))
// The predefined keys are always open and serve as roots for RegOpenKeyExA and RegCreateKeyExA.
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000002u)))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000003u)))

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_READ 0x20019u
// READ_CONTROL (0x20000) with KEY_SET_VALUE and KEY_CREATE_SUB_KEY; it gives no right to query
// values.
#define KEY_WRITE 0x20006u
#define KEY_ALL_ACCESS 0xF003Fu
#define REG_OPTION_NON_VOLATILE 0u
#define REG_CREATED_NEW_KEY 1u
#define REG_OPENED_EXISTING_KEY 2u

#define REG_NONE 0u
// Sizes count bytes with the terminator, but stored data may lack one, so a reader must not rely
// on it.
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
// Strings each ended by a zero, then one more zero: "A" and "B" take 5 bytes.
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u

// ---- Version, time, process ---------------------------------------------------------------
#define VER_PLATFORM_WIN32s 0u
#define VER_PLATFORM_WIN32_WINDOWS 1u
#define VER_PLATFORM_WIN32_NT 2u

struct OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
};
using LPOSVERSIONINFOA = OSVERSIONINFOA*;
// Five DWORDs and 128 characters; the caller puts this size into dwOSVersionInfoSize before the
// call.
static_assert(sizeof(OSVERSIONINFOA) == 148, "OSVERSIONINFOA is 148 bytes");

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  // Stands between month and day, so a positional initialiser must not skip it; Sunday is 0.
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
using LPSYSTEMTIME = SYSTEMTIME*;

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

// ---- Device I/O and setupapi ----------------------------------------------------------------
struct GUID {
  // Fixed widths keep the GUID at 16 bytes even where the native long has 64 bits.
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
using LPGUID = GUID*;

#define DIGCF_DEFAULT 0x00000001u
#define DIGCF_PRESENT 0x00000002u
#define DIGCF_ALLCLASSES 0x00000004u
#define DIGCF_PROFILE 0x00000008u
// Combined with DIGCF_PRESENT (0x12) it asks for the interfaces of devices that are there now.
#define DIGCF_DEVICEINTERFACE 0x00000010u
#define DIREG_DEV 0x00000001u
#define DIREG_DRV 0x00000002u

struct SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;
  ULONG_PTR Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;

struct SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize;
  GUID InterfaceClassGuid;
  DWORD Flags;
  ULONG_PTR Reserved;
};
using PSP_DEVICE_INTERFACE_DATA = SP_DEVICE_INTERFACE_DATA*;

struct SP_DEVICE_INTERFACE_DETAIL_DATA_A {
  // The size of the fixed structure, 8 with this layout, not of the larger buffer that holds the
  // path; the buffer's size is a separate argument.
  DWORD cbSize;
  CHAR DevicePath[ANYSIZE_ARRAY];
};
using PSP_DEVICE_INTERFACE_DETAIL_DATA_A = SP_DEVICE_INTERFACE_DETAIL_DATA_A*;

// ---- Object paths (ntdll), sessions (wtsapi32), security descriptors --------------------
using NTSTATUS = LONG;
using ACCESS_MASK = DWORD;
using PHANDLE = HANDLE*;
using PWSTR = WCHAR*;
using PULONG = ULONG*;
using PSECURITY_DESCRIPTOR = void*;
#define NTAPI

// "AB" has Length 4, as each WCHAR takes two bytes.
struct UNICODE_STRING {
  USHORT Length;         // in bytes, without a terminator
  USHORT MaximumLength;  // in bytes
  PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;

struct OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  // Only pointed to, so the string and its buffer must outlive the call. With a null RootDirectory
  // it is the full object path.
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
};
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;

// The order fixes the values, counted from 0: WTSActive is 0 and WTSDisconnected is 4.
enum WTS_CONNECTSTATE_CLASS {
  WTSActive, WTSConnected, WTSConnectQuery, WTSShadow, WTSDisconnected, WTSIdle, WTSListen, WTSReset, WTSDown, WTSInit
};
struct WTS_SESSION_INFOA {
  DWORD SessionId;
  LPSTR pWinStationName;
  WTS_CONNECTSTATE_CLASS State;
};
using PWTS_SESSION_INFOA = WTS_SESSION_INFOA*;
#define WTS_CURRENT_SERVER_HANDLE (static_cast<HANDLE>(nullptr))

#define SDDL_REVISION_1 1u
#define MUTANT_QUERY_STATE 0x0001u

// ---- Functions ---------------------------------------------------------------------------------
// kernel32: handles, mappings, synchronisation
BOOL CloseHandle(HANDLE h);
// INVALID_HANDLE_VALUE as the file gives memory backed by the paging file. If the name exists, the
// existing section is opened and keeps its size.
HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD sizeHigh,
                          DWORD sizeLow, LPCSTR name);
HANDLE OpenFileMappingA(DWORD access, BOOL inherit, LPCSTR name);
// A `bytes` of 0 maps from the offset to the end of the section; failure gives null.
LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes);
BOOL UnmapViewOfFile(LPCVOID base);
BOOL FlushViewOfFile(LPCVOID base, SIZE_T bytes);
SIZE_T VirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION info, SIZE_T length);
HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES sa, LONG initial, LONG maximum, LPCSTR name);
BOOL ReleaseSemaphore(HANDLE sem, LONG release, LPLONG previous);
// `initialOwner` takes effect only when this call creates the mutex; for an existing one the
// caller must wait.
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES sa, BOOL initialOwner, LPCSTR name);
HANDLE OpenMutexA(DWORD access, BOOL inherit, LPCSTR name);
// Only the owning thread may release it, once for each wait that succeeded.
BOOL ReleaseMutex(HANDLE mutex);
DWORD WaitForSingleObject(HANDLE h, DWORD ms);
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState, LPCSTR name);
HANDLE OpenEventA(DWORD access, BOOL inherit, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms);  // events only
#define SYNCHRONIZE 0x00100000u
#define DELETE 0x00010000u
#define READ_CONTROL 0x00020000u
#define WRITE_DAC 0x00040000u
#define WRITE_OWNER 0x00080000u
#define MAXIMUM_ALLOWED 0x02000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
// 0x1F0000 is the sum of DELETE, READ_CONTROL, WRITE_DAC, WRITE_OWNER and SYNCHRONIZE; the last
// digit is MUTANT_QUERY_STATE.
#define MUTEX_ALL_ACCESS 0x1F0001u
#define EVENT_MODIFY_STATE 0x0002u
#define EVENT_ALL_ACCESS 0x1F0003u
#define SEMAPHORE_MODIFY_STATE 0x0002u
#define SEMAPHORE_ALL_ACCESS 0x1F0003u
// The source handle is closed even when the duplication fails, so it must not be used or closed
// again.
#define DUPLICATE_CLOSE_SOURCE 0x00000001u
#define DUPLICATE_SAME_ACCESS 0x00000002u
// A pseudo handle that needs no closing and means the calling process wherever it is used.
HANDLE GetCurrentProcess();
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target, DWORD access,
                     BOOL inherit, DWORD options);

// kernel32: time, version, threads, errors
void Sleep(DWORD ms);
// Wraps to 0 after about 49.7 days, so intervals are compared by unsigned difference: now 5 and
// since 0xFFFFFFFB give 10 ms.
DWORD GetTickCount();
void GetLocalTime(LPSYSTEMTIME st);
BOOL GetVersionExA(LPOSVERSIONINFOA info);
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();
BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId);
DWORD GetLastError();
void SetLastError(DWORD error);

// kernel32: heaps
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
// Returns null on success and the handle itself on failure.
HGLOBAL GlobalFree(HGLOBAL mem);
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
HLOCAL LocalFree(HLOCAL mem);

// kernel32: files and devices
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                   DWORD flags, HANDLE templ);
// Success with 0 bytes read means the end of a file, or on a serial port that the timeout passed.
BOOL ReadFile(HANDLE h, LPVOID buffer, DWORD count, LPDWORD read, LPOVERLAPPED ov);
BOOL WriteFile(HANDLE h, LPCVOID buffer, DWORD count, LPDWORD written, LPOVERLAPPED ov);
// Overlapped reads: on a device opened with FILE_FLAG_OVERLAPPED a read that
// cannot complete at once fails with ERROR_IO_PENDING and goes on; its event
// is set when it completes or is cancelled (then with what had arrived).
BOOL GetOverlappedResult(HANDLE h, LPOVERLAPPED ov, LPDWORD transferred, BOOL wait);
// Only asks for the cancellation; the OVERLAPPED and buffer stay in use until GetOverlappedResult
// reports the end.
BOOL CancelIoEx(HANDLE h, LPOVERLAPPED ov);
BOOL DeviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     LPDWORD returned, LPOVERLAPPED ov);
DWORD GetFileAttributesA(LPCSTR name);
DWORD GetFileSize(HANDLE h, LPDWORD high);
DWORD SetFilePointer(HANDLE h, LONG distance, LPLONG distanceHigh, DWORD method);
// Cuts or extends the file at the current position, so SetFilePointer comes first.
BOOL SetEndOfFile(HANDLE h);
BOOL DeleteFileA(LPCSTR name);
BOOL MoveFileA(LPCSTR from, LPCSTR to);
BOOL CreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES sa);
BOOL RemoveDirectoryA(LPCSTR name);

// kernel32: serial communications
BOOL PurgeComm(HANDLE h, DWORD flags);
BOOL SetCommTimeouts(HANDLE h, LPCOMMTIMEOUTS t);
BOOL GetCommTimeouts(HANDLE h, LPCOMMTIMEOUTS t);
BOOL ClearCommError(HANDLE h, LPDWORD errors, LPCOMSTAT stat);
BOOL GetCommState(HANDLE h, LPDCB dcb);
// Applies every field, so read the state with GetCommState and change only what is needed.
BOOL SetCommState(HANDLE h, LPDCB dcb);
BOOL GetDefaultCommConfigA(LPCSTR name, LPCOMMCONFIG cc, LPDWORD size);
BOOL SetupComm(HANDLE h, DWORD inQueue, DWORD outQueue);
BOOL GetCommModemStatus(HANDLE h, LPDWORD status);
BOOL EscapeCommFunction(HANDLE h, DWORD func);

// kernel32: modules
HMODULE LoadLibraryA(LPCSTR name);
// Null when the name is not exported; the pointer is valid only while the module stays loaded.
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
BOOL FreeLibrary(HMODULE module);
#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001u
BOOL GetModuleHandleExA(DWORD flags, LPCSTR name, HMODULE* module);

// advapi32: registry
LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM sam, PHKEY result);
// The registry calls return their error code directly, so GetLastError is not the place to look.
LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR cls, DWORD options, REGSAM sam,
                        LPSECURITY_ATTRIBUTES sa, PHKEY result, LPDWORD disposition);
// `size` goes in as the buffer's size and comes out as the data's; null data asks for the size
// alone.
LSTATUS RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD size);
LSTATUS RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
LSTATUS RegDeleteValueA(HKEY key, LPCSTR name);
// Fails while the key still has subkeys, so those go first.
LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subKey);
LSTATUS RegCloseKey(HKEY key);

// advapi32: security descriptors (the result is freed with LocalFree)
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR sddl, DWORD revision, PSECURITY_DESCRIPTOR* sd,
                                                          PULONG size);

// advapi32: the event log. The simulation records what is reported
// (sim/sim_event_log.h).
#define EVENTLOG_SUCCESS 0x0000
#define EVENTLOG_ERROR_TYPE 0x0001
#define EVENTLOG_WARNING_TYPE 0x0002
// The types are bits: error, warning and information together make 7.
#define EVENTLOG_INFORMATION_TYPE 0x0004
HANDLE RegisterEventSourceA(LPCSTR server, LPCSTR source);
// `count` is the number of strings, `dataSize` the bytes at `data`.
BOOL ReportEventA(HANDLE log, WORD type, WORD category, DWORD id, PSID user, WORD count, DWORD dataSize,
                  LPCSTR* strings, LPVOID data);
// The counterpart of RegisterEventSourceA; CloseHandle does not fit this handle.
BOOL DeregisterEventSource(HANDLE log);
