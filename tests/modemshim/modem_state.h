/* The modem-line state file of one simulated serial port.
 *
 * A pty has no modem lines. The printer simulator (tests/prnsim) owns one
 * such file per port, sim-PORT.modem in its directory, and the modem-line shim
 * (tests/modemshim), preloaded into every Wine process of the tests, answers
 * the modem ioctls of that pty from it:
 *
 *   printer  DSR, carrier detect, CTS and RING: written by the simulator only
 *   host     DTR and RTS: written by the shim only (TIOCMSET, TIOCMBIS, TIOCMBIC)
 *   ring     every host write with its time, so that the simulator sees a
 *            1 ms DTR pulse even though it only looks now and then
 *
 * Both sides take flock(LOCK_EX) around a read-modify-write and read and
 * write the record with pread/pwrite at offset 0. The layout is the same for
 * 32-bit and 64-bit processes (every 64-bit field lies at a multiple of 8 and
 * there is no padding), since a 32-bit test exe and the 64-bit simulator
 * share it. Plain C, so that the shim, the simulator and a test can all
 * include it.
 */
#ifndef KAV_MODEM_STATE_H
#define KAV_MODEM_STATE_H

#include <stdint.h>

#define KAV_MODEM_MAGIC "KAVMODM1"
#define KAV_MODEM_RING 64

/* The Linux TIOCM_ bits, fixed here so that no side depends on a header. */
#define KAV_TIOCM_DTR 0x002
#define KAV_TIOCM_RTS 0x004
#define KAV_TIOCM_CTS 0x020
#define KAV_TIOCM_CAR 0x040
#define KAV_TIOCM_RNG 0x080
#define KAV_TIOCM_DSR 0x100
#define KAV_MODEM_HOST_LINES (KAV_TIOCM_DTR | KAV_TIOCM_RTS)
#define KAV_MODEM_PRINTER_LINES (KAV_TIOCM_CTS | KAV_TIOCM_CAR | KAV_TIOCM_RNG | KAV_TIOCM_DSR)

/* How a host change was made. */
#define KAV_MODEM_SET 1 /* TIOCMSET */
#define KAV_MODEM_BIS 2 /* TIOCMBIS */
#define KAV_MODEM_BIC 3 /* TIOCMBIC */

struct kav_modem_change {
  uint64_t usec; /* CLOCK_MONOTONIC, microseconds */
  uint32_t host; /* the host lines after the change */
  uint32_t how;  /* KAV_MODEM_SET, _BIS or _BIC */
};

struct kav_modem_state {
  char magic[8];    /* KAV_MODEM_MAGIC, without terminator */
  uint64_t rdev;    /* the pty slave's device number (st_rdev) */
  char pts[48];     /* the pty slave's path, zero-terminated */
  uint32_t printer; /* KAV_MODEM_PRINTER_LINES that are high */
  uint32_t host;    /* KAV_MODEM_HOST_LINES that are high */
  uint32_t changes; /* host writes recorded so far; entry i is ring[i % KAV_MODEM_RING] */
  uint32_t reserved;
  struct kav_modem_change ring[KAV_MODEM_RING];
};

#ifdef __cplusplus
static_assert(sizeof(struct kav_modem_change) == 16, "same layout for every word size");
static_assert(sizeof(struct kav_modem_state) == 80 + 16 * KAV_MODEM_RING, "same layout for every word size");
#else
_Static_assert(sizeof(struct kav_modem_change) == 16, "same layout for every word size");
_Static_assert(sizeof(struct kav_modem_state) == 80 + 16 * KAV_MODEM_RING, "same layout for every word size");
#endif

#endif
