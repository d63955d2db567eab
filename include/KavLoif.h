/*
 * KavLoif.h - public interface of KavLoif.dll, the low-level port library of
 * the receipt-printer status monitor.
 *
 * Plain C, usable from C and C++. Every function uses the cdecl convention and
 * is exported by its undecorated name. Texts are zero-terminated 8-bit strings.
 */
#ifndef KAVLOIF_H
#define KAVLOIF_H

#if defined(_WIN32)
#define VQLAPI __cdecl
#else
#define VQLAPI
#endif

/* The values of VQLDecodeStatus (the KAV_... names). */
#include "KavLoifStatus.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes of the int-valued exports ------------------------------ */

#define VQL_OK 0

/* VQLCreateComMemory */
#define VQL_CREATE_FAILED   (-1) /* the mapping could not be made or mapped, or the
                                    arguments break the block's limits (see below) */
#define VQL_CREATE_EXISTS   (-2) /* this process already has a block of that name */
#define VQL_CREATE_NO_MEMORY (-3) /* the entry or its lock could not be allocated */

/* The other exports. Which of them can give which code is listed with each. */
#define VQL_ERR_FAILED      (-1) /* no block for the port; a request the monitor did
                                    not serve in time; no status (monitor says so);
                                    in-process: printer off line, or a script was not
                                    answered or its command could not be written */
#define VQL_ERR_UNAVAILABLE (-2) /* direct I/O: port busy; in-process: the port did not
                                    open, the exchange failed, or the port's lock could
                                    not be taken (the port is then left as it was) */
#define VQL_ERR_PAPER_OUT   (-3) /* in-process: a script command failed with the port
                                    error CE_OOP */
#define VQL_ERR_BUSY        (-4) /* status on NT: busy while automatic status had to be
                                    armed; in-process: the port is held elsewhere, a
                                    direct I/O send timed out (CE_PTO) or the reply did
                                    not arrive in full in time */
#define VQL_ERR_NO_BUFFER   (-5) /* VQLDirectIOEx on NT: a large transfer buffer could
                                    not be made, or is above VQL_MAX_LARGE_TRANSFER */
/* On Windows NT a nonzero result written by the monitor is passed on unchanged. */

/* ---- Limits ---------------------------------------------------------------- */

#define VQL_BLOCK_PREFIX        "VQSTMComMem" /* block name = prefix + port name */
#define VQL_READ_BUFFER_PREFIX  "KAVComMemReadBuff"
#define VQL_WRITE_BUFFER_PREFIX "KAVComMemWriteBuff"
#define VQL_SCN_BUFFER_PREFIX   "KAVComMemSCNBuff"

#define VQL_MAX_PORT_NAME   109 /* characters of a port name */
/* Port names choose the driver by their prefix (case-sensitive): "COM" serial,
 * "LPT" parallel, "ZURID" USB, "NET" a network printer over raw TCP. A NET
 * name (NET followed by letters and digits, such as NET1) takes its address
 * from the REG_SZ value of the same name under VQL_NETWORK_KEY in
 * HKEY_LOCAL_MACHINE: "host[:port]", an IPv4 address, an IPv6 address in
 * brackets or a host name (resolved at each opening), port
 * VQL_NETWORK_DEFAULT_PORT when left out. Without an address, or with one
 * that does not parse, the port does not open (VQL_ERR_UNAVAILABLE). */
#define VQL_NETWORK_KEY          "Software\\KAVRO\\ZU ORB\\Network"
#define VQL_NETWORK_DEFAULT_PORT 9100
#define VQL_MAX_BLOCK_NAME  127 /* characters of a block name */
#define VQL_MAX_BLOCK_SIZE  65535
#define VQL_MAX_LARGE_TRANSFER 0x1000000u /* bytes (16 MiB): the most that VQLDirectIOEx
                                             sends, or takes, in one call on Windows NT */
#define VQL_MAX_SCANNER_BUFFER 0x7FFFFFFFu /* bytes (2 GiB - 1): the largest scanner
                                              buffer that VQLSCNCreateComMem makes, on
                                              both word sizes (no 32-bit process has
                                              room for a view of 2 GiB) */
#define VQL_HEADER_SIZE     568
#define VQL_DEFAULT_READ_WAIT_TIMEOUT 5000 /* ms: what a new block holds until
                                              VQLSetReadWaitTimeOut changes it */

/*
 * The caller's status record for VQLGetStatus and VQLGetRTSOffline. It must be
 * at least VQL_STATUS_RECORD_SIZE bytes, at least N bytes and at least
 * N - 1 + X bytes, where N is the status reply length (byte 1 of the status
 * script) and X the extended area length given to VQLCreateComMemory.
 * VQL_STATUS_RECORD_BYTES(N, X) gives that size. The library never writes past
 * it, whatever another process writes into the block.
 */
#define VQL_STATUS_RECORD_SIZE 611
#define VQL_MAX2_(a, b) ((a) > (b) ? (a) : (b))
#define VQL_STATUS_RECORD_BYTES(n, x) \
  VQL_MAX2_(VQL_MAX2_(VQL_STATUS_RECORD_SIZE, (n)), (n) - 1 + (x))

#define VQL_STATUS_NOTICE_BIT 0x2 /* bit of the record's 32-bit status word */

/* ---- Layout of the communication block (little-endian, packed) ------------- */

#define VQL_OFS_VERSION              0   /* "0100", 4 characters */
#define VQL_OFS_BLOCK_SIZE           4   /* u16 */
#define VQL_OFS_REQUEST_FLAGS        6   /* u16 */
#define VQL_OFS_STATE_FLAGS          8   /* u16 */
#define VQL_OFS_MONITOR_INTERVAL     10  /* u16 */
#define VQL_OFS_RTS_REPLY_OFFSET     12  /* u16 */
#define VQL_OFS_RTS_SCRIPT_OFFSET    14  /* u16 */
#define VQL_OFS_STATUS_REPLY_OFFSET  16  /* u16 */
#define VQL_OFS_STATUS_SCRIPT_OFFSET 18  /* u16 */
#define VQL_OFS_PRELUDE_SCRIPT_OFFSET 20 /* u16 */
#define VQL_OFS_BITMAP_OFFSET        22  /* u16 */
#define VQL_OFS_CANCEL_SCRIPT_OFFSET 24  /* u16, 0 without a cancel script */
#define VQL_OFS_EXT_AREA_OFFSET      26  /* u16 */
#define VQL_OFS_RESULT_CODE          28  /* i32 */
#define VQL_OFS_SEND_LENGTH          32  /* u8 */
#define VQL_OFS_SEND_DATA            33  /* 255 bytes */
#define VQL_OFS_RECV_LENGTH          288 /* u8 */
#define VQL_OFS_RECV_DATA            289 /* 255 bytes */
#define VQL_OFS_IO_TIMEOUT           544 /* u32 */
#define VQL_OFS_READ_WAIT_TIMEOUT    548 /* u16 */
#define VQL_OFS_LARGE_RECV_LENGTH    550 /* u32 */
#define VQL_OFS_LARGE_SEND_LENGTH    554 /* u32 */
#define VQL_OFS_EXT_AREA_LENGTH      558 /* u16 */
#define VQL_OFS_SCN_BUFFER_SIZE      560 /* u32 */
#define VQL_OFS_SCN_DATA_LENGTH      564 /* u32 */

/* RequestFlags bits */
#define VQL_REQ_DIRECT_IO     0x0001
#define VQL_REQ_ENABLE_ASB    0x0004
#define VQL_REQ_UNTIL_NUL     0x0010
#define VQL_REQ_DETACH        0x0020
#define VQL_REQ_RESET         0x0040
#define VQL_REQ_RELEASE_PORT  0x0080
#define VQL_REQ_CANCEL_ERROR  0x0100
#define VQL_REQ_DIRECT_IO_EX  0x0200
#define VQL_REQ_NO_PRELUDE    0x0400
#define VQL_REQ_RTS_OFFLINE   0x0800

/* StateFlags bits */
#define VQL_ST_NO_STATUS      0x0001
#define VQL_ST_BUSY           0x0002
#define VQL_ST_HOLD           0x0008
#define VQL_ST_DATA_READY     0x0010
#define VQL_ST_NOTICE         0x0020
#define VQL_ST_PORT_OPEN      0x0040
#define VQL_ST_REOPEN_ACK     0x0200
#define VQL_ST_REOPEN         0x0400
#define VQL_ST_SCN_READY      0x0800
#define VQL_ST_DELETING       0x8000
#define VQL_ST_SERVED         0x1000 /* a status monitor (KavStmMon) serves the block */

/*
 * A block whose header another process damaged. Every process that maps a
 * block can write any byte of it. The library finds each area through the
 * header's offsets and length bytes, but cuts it to the view this process
 * mapped (an offset past the view gives an empty area), cuts every copy to the
 * caller's record (the size the block was created with), buffer or maximum,
 * believes ScnBufferSize and LargeRecvLength only up to the buffers this
 * process made, and never reads Version or BlockSize. So a damaged header
 * yields wrong or missing status, a script step that lies outside its area
 * not run (in-process status and real-time status then give VQL_ERR_FAILED),
 * reply bytes whose place lies outside dropped, and no access outside the
 * view, the record or the buffers. The flag words are obeyed as they stand:
 * ST_NO_STATUS fails status reads, and ST_BUSY, ST_HOLD, REQ_RESET (while a
 * monitor serves the block, ST_SERVED), ST_REOPEN
 * or any request bit left up by a party that never clears it keep waiting the
 * calls that wait for that party (VQLResetPrinter while the port is held, the
 * Windows NT requests, the in-process busy check); VQLDeleteComMemory waits for
 * ST_BUSY at most 5 s, and a Windows NT direct exchange never past its
 * time-out plus 250 ms.
 *
 * Results by export (besides -1 for a port or name without a block):
 *   VQLGetStatus, VQLGetRTSOffline   NT: 0, -1, -4 (status only);
 *                                    in-process: 0, -1, -2, -3, -4
 *   VQLDirectIO, VQLDirectIOEx       NT: 0, -1, -2, -5 (VQLDirectIOEx only);
 *                                    in-process: 0, -2, -4
 *   VQLResetPrinter                  NT: 0, -1; in-process: 0, -2
 *   VQLCancelError                   NT: 0, -1; in-process: 0, -1, -2, -3
 * (NT: 0 once the monitor served the request, -1 when no monitor served it
 * within the 6 s limit or the one that took it up died.)
 * On NT a nonzero result that the monitor wrote comes on top.
 */

/* ---- The exports ----------------------------------------------------------- */

/*
 * Builds the communication block `name` (conventionally VQL_BLOCK_PREFIX + port
 * name) from the scripts and enters it in this process's list.
 *   rtsScript, statusScript, preludeScript, bitMap: byte strings whose byte 0 is
 *   their total length; cancelScript may be NULL.
 * Limits (anything else gives VQL_CREATE_FAILED and makes nothing): name not
 * NULL, 1..VQL_MAX_BLOCK_NAME characters (not read past its limit); the tag
 * is never read; no script pointer NULL but the cancel
 * script; byte 0 (total length) of the real-time status script 2..127, of
 * the status script 2..255, of the prelude and cancel scripts and the bit-map
 * table 1..127; byte 1 (reply length) of the real-time status script 1..127,
 * of the status script 4..127. A script shorter than 3 bytes has no steps.
 * the whole block at most VQL_MAX_BLOCK_SIZE bytes.
 * Result: VQL_OK, VQL_CREATE_FAILED, VQL_CREATE_EXISTS, VQL_CREATE_NO_MEMORY.
 */
int VQLAPI VQLCreateComMemory(const char* name, const char* tag, unsigned short monitorInterval,
                              const unsigned char* rtsScript, const unsigned char* statusScript,
                              const unsigned char* preludeScript, const unsigned char* bitMap,
                              const unsigned char* cancelScript, unsigned short extAreaLength);

/* Removes the block `name` from this process (waits while another party holds the port). */
void VQLAPI VQLDeleteComMemory(const char* name);

/* Fills `record` with the printer's status. `reserved` is ignored. */
int VQLAPI VQLGetStatus(const char* port, int reserved, void* record);

/* Reads the real-time off-line status into `record`. `reserved` is ignored. */
int VQLAPI VQLGetRTSOffline(const char* port, int reserved, void* record);

/*
 * Sends `sendCount` bytes and reads a reply of at most *recvCount bytes into
 * `recvBuffer`; *recvCount receives the bytes read. `untilZero` nonzero: the reply
 * ends at its first zero byte (included). Once the request went out, a failure
 * too gives only the bytes that really arrived (0 when no monitor served it).
 */
int VQLAPI VQLDirectIO(const char* port, unsigned char sendCount, const unsigned char* sendData,
                       unsigned char* recvCount, unsigned char* recvBuffer, unsigned int timeoutMs,
                       int untilZero);

/*
 * As VQLDirectIO with 32-bit counts; `skipPrelude` nonzero sends no prelude script.
 * On Windows NT a send count or *recvCount above VQL_MAX_LARGE_TRANSFER is
 * refused at once with VQL_ERR_NO_BUFFER: nothing is made, sent or changed.
 */
int VQLAPI VQLDirectIOEx(const char* port, unsigned int sendCount, const unsigned char* sendData,
                         unsigned int* recvCount, unsigned char* recvBuffer, unsigned int timeoutMs,
                         int untilZero, unsigned char skipPrelude);

/*
 * Resets the printer. On Windows NT the monitor does it (VQL_OK; VQL_ERR_FAILED
 * when no monitor served the reset and the re-arming after it). In-process:
 * a DTR pulse (serial) or the port driver's reset request (parallel, USB); a
 * USB port is closed afterwards and opened afresh by the next request.
 * VQL_ERR_UNAVAILABLE when the port does not open or a parallel port refuses
 * the reset.
 */
int VQLAPI VQLResetPrinter(const char* port);

/*
 * Cancels the printer's error state. In-process: sends the commands of the
 * block's cancel script and reads nothing. A block created without a cancel
 * script (cancelScript NULL) has nothing to send: the call then gives
 * VQL_ERR_FAILED without opening the port or sending anything, so that an
 * error that was not cancelled is never reported as cancelled. A port that
 * another party holds has its error cancelled by that party (result VQL_OK;
 * VQL_ERR_FAILED when that party does not serve the request within 6 s).
 */
int VQLAPI VQLCancelError(const char* port);

/* The next status request arms the printer's automatic status again. */
void VQLAPI VQLReqEnableASB(const char* port);

/* Store the low 16 bits of the value in the block `name`. */
void VQLAPI VQLSetPrnMonInterval(const char* name, int interval);
void VQLAPI VQLSetReadWaitTimeOut(const char* name, int timeout);

/* 1 when the port has a block: *address and *count describe the scanner data. */
int VQLAPI VQLGetScnMemAddr(const char* port, unsigned char** address, unsigned int* count);

/*
 * 1 when the scanner buffer of `size` bytes was made. A size above
 * VQL_MAX_SCANNER_BUFFER gives 0 at once and changes nothing (an earlier
 * buffer stays as it was).
 */
int VQLAPI VQLSCNCreateComMem(const char* port, unsigned int size);
void VQLAPI VQLSCNDeleteComMem(const char* port);

/* ---- Beyond the fourteen: why, and waiting for a change (Windows NT) ------ */

/*
 * A status monitor that knows of them publishes what it knows of a port in a
 * small companion mapping beside the block ("<block name>.Monitor"): its
 * process id, a life sign it renews at least every 500 ms, a count of its
 * status postings, the last result of each kind of request and the system
 * error of the last port opening that failed. A monitor that publishes
 * nothing of this serves the block as before; the two calls below then say
 * "served, nothing known" and poll.
 */

/* VQL_PORT_INFO.monitor */
#define VQL_MONITOR_NONE   0 /* no monitor serves the block */
#define VQL_MONITOR_SERVES 1 /* a monitor serves it and shows life */
#define VQL_MONITOR_SILENT 2 /* a monitor serves it but publishes nothing (life unknown) */
#define VQL_MONITOR_GONE   3 /* the monitor that served it stopped showing life */

/* Indexes of VQL_PORT_INFO.lastResult: the monitor's last result per kind */
#define VQL_KIND_ARM             0 /* arming automatic status (VQLGetStatus) */
#define VQL_KIND_REAL_TIME       1 /* VQLGetRTSOffline */
#define VQL_KIND_DIRECT_IO       2 /* VQLDirectIO */
#define VQL_KIND_DIRECT_IO_LARGE 3 /* VQLDirectIOEx */
#define VQL_KIND_RESET           4 /* VQLResetPrinter */
#define VQL_KIND_CANCEL_ERROR    5 /* VQLCancelError */
#define VQL_REQUEST_KINDS        6
#define VQL_RESULT_NONE     0x7FFFFFFF /* no request of that kind was served yet */
#define VQL_AGE_UNKNOWN     0xFFFFFFFFu /* an age that nothing tells */

#define VQL_PORT_INFO_VERSION 1
#define VQL_OPEN_REASON_CHARS 96

typedef struct VQL_PORT_INFO {
  unsigned int size;              /* set by the caller: sizeof(VQL_PORT_INFO) */
  unsigned int version;           /* VQL_PORT_INFO_VERSION */
  int monitor;                    /* VQL_MONITOR_... */
  unsigned int monitorProcessId;  /* 0 when not known */
  unsigned int lifeSignAgeMs;     /* since the monitor last showed life; VQL_AGE_UNKNOWN */
  int printerAnswers;             /* 1 yes, 0 no, -1 not known */
  unsigned int statusAgeMs;       /* since the printer last gave status; VQL_AGE_UNKNOWN */
  int lastResult[VQL_REQUEST_KINDS]; /* VQL_OK, VQL_ERR_..., or VQL_RESULT_NONE */
  unsigned int openError;         /* system error of the last failed port opening, 0 none */
  char openReason[VQL_OPEN_REASON_CHARS]; /* that failure in words, zero-terminated ("" none) */
} VQL_PORT_INFO;

/*
 * Fills `info` up to info->size bytes (at most sizeof(VQL_PORT_INFO); an older,
 * shorter struct gets its own fields only) with what is known of the port.
 * Result: VQL_OK; VQL_ERR_FAILED for a port without a block, a NULL `info`
 * or info->size smaller than the first three fields (12 bytes). On Windows
 * 95/98 no monitor serves: monitor is VQL_MONITOR_NONE.
 */
int VQLAPI VQLGetPortInfo(const char* port, VQL_PORT_INFO* info);

/* Results of VQLWaitStatusChange */
#define VQL_WAIT_CHANGED    1  /* the monitor posted status (or a posting awaits VQLGetStatus) */
#define VQL_WAIT_TIMED_OUT  0  /* nothing was posted within the time */
#define VQL_WAIT_CANCELLED  2  /* VQLDeleteComMemory of the block ran meanwhile */
#define VQL_WAIT_FAILED     (-1) /* no block; Windows 95/98; the monitor is gone */

/*
 * Waits until the monitor posts the port's status (a change, or the printer
 * lost), at most `timeoutMs` ms (INFINITE, 0xFFFFFFFF: no limit), and says
 * which. A posting not yet taken by VQLGetStatus ends the wait at once, so a
 * posting between the last VQLGetStatus and this call is never missed. Any
 * number of threads and processes may wait on one port; every one of them
 * wakes. A monitor that publishes nothing is looked at every 20 ms. Windows
 * 95/98, where no monitor posts, gives VQL_WAIT_FAILED at once (poll
 * VQLGetStatus there).
 */
int VQLAPI VQLWaitStatusChange(const char* port, unsigned int timeoutMs);

/* ---- The status in named fields, from the DLL ------------------------------ */

/*
 * The decoder of KavLoifStatus.h as an export of the DLL, for every compiler
 * and language that can call a C function (MSVC, .NET): the same decoding as
 * KavDecodeStatus, without linking its static library. Pure: no block, no
 * port and no state are involved, and it works on every platform id.
 * The fields hold the KAV_... values of KavLoifStatus.h, and the result is a
 * KAV_DECODE_... code of that header (use the names, not the numbers).
 */
#define VQL_STATUS_FIELDS_VERSION 1

typedef struct VQL_STATUS_FIELDS {
  unsigned int size;    /* set by the caller: sizeof(VQL_STATUS_FIELDS) */
  unsigned int version; /* VQL_STATUS_FIELDS_VERSION, set by the call */
  int report;           /* KAV_REPORT_... */
  int online;           /* KAV_YES / KAV_NO / KAV_UNKNOWN */
  int coverOpen;        /* KAV_YES / KAV_NO / KAV_UNKNOWN */
  int paper;            /* KAV_PAPER_... */
  int error;            /* KAV_ERROR_... */
  int drawerOpen;       /* KAV_YES / KAV_NO / KAV_UNKNOWN */
  int notice;           /* KAV_YES / KAV_NO: VQL_STATUS_NOTICE_BIT of the record */
  unsigned int ageMs;   /* how old the report is; KAV_AGE_UNKNOWN */
} VQL_STATUS_FIELDS;

/*
 * Decodes `recordSize` bytes of a status record (as VQLGetStatus or
 * VQLGetRTSOffline left it) by `meaningsLength` bytes of the block's profile
 * meanings into *fields, as KavDecodeStatus does. fields->size must cover
 * this version's struct; a larger struct (from a newer header) gets this
 * version's fields only, and `version` says which. Reads nothing outside the
 * meanings and the record, writes nothing outside *fields. Result:
 * KAV_DECODED, KAV_DECODE_NO_REPORT, KAV_DECODE_NO_MEANINGS, or
 * KAV_DECODE_BAD_ARGUMENT (no record: every field unknown; fields NULL or
 * too small: nothing written).
 */
int VQLAPI VQLDecodeStatus(const unsigned char* meanings, unsigned int meaningsLength, const void* record,
                           unsigned int recordSize, VQL_STATUS_FIELDS* fields);

#ifdef __cplusplus
}
#endif

#endif /* KAVLOIF_H */
