/* The host side of a simulated port without Wine, for the native self-test
 * of the printer simulator and the modem-line shim (tests/prnsim/selftest.sh).
 * Built 64-bit, and 32-bit with 64-bit time_t as 32-bit Wine is, so that it
 * calls __ioctl_time64 there.
 *
 *   shimcheck PORT lines HEX   TIOCMGET gives exactly the lines HEX (DTR, RTS
 *                              left out)
 *   shimcheck PORT talk        a 1 ms DTR pulse, TIOCMSET and TIOCMGET of the
 *                              host lines, then the real-time status request
 *                              answered with one status byte
 *   shimcheck PORT hidden      the machine's serial devices do not exist
 *                              (access gives ENOENT for /dev/ttyS0)
 * Exit status 0 when all holds; the first fault is printed.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

static int fail(const char *what) {
  perror(what);
  return 1;
}

static int lines(int fd, int *out) { return ioctl(fd, TIOCMGET, out); }

/* Two DTR changes less than 10 ms apart are a pulse to the printer: the
 * changes other than the pulse keep 20 ms from every other change, also from
 * those of the run before (which left DTR low). */
static int talk(int fd) {
  int m = 0;
  if (lines(fd, &m) != 0) return fail("TIOCMGET");
  usleep(20000);
  m = TIOCM_DTR;
  if (ioctl(fd, TIOCMBIS, &m) != 0) return fail("TIOCMBIS");
  usleep(1000);
  m = TIOCM_DTR;
  if (ioctl(fd, TIOCMBIC, &m) != 0) return fail("TIOCMBIC");
  if (lines(fd, &m) != 0 || (m & TIOCM_DTR)) return fail("DTR still high");
  usleep(20000);
  m = TIOCM_DTR | TIOCM_RTS;
  if (ioctl(fd, TIOCMSET, &m) != 0) return fail("TIOCMSET");
  if (lines(fd, &m) != 0 || (m & (TIOCM_DTR | TIOCM_RTS)) != (TIOCM_DTR | TIOCM_RTS)) return fail("DTR and RTS not set");

  tcflush(fd, TCIFLUSH);
  if (write(fd, "\x10\x04\x01", 3) != 3) return fail("write");
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 2000) != 1) return fail("no answer");
  unsigned char b = 0;
  if (read(fd, &b, 1) != 1) return fail("read");
  if ((b & 0x93) != 0x12) {
    fprintf(stderr, "status byte %02X\n", b);
    return 1;
  }
  usleep(20000);
  m = TIOCM_DTR;
  if (ioctl(fd, TIOCMBIC, &m) != 0) return fail("TIOCMBIC at the end");
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  int fd = open(argv[1], O_RDWR | O_NOCTTY);
  if (fd < 0) return fail(argv[1]);
  int rc = 2;
  if (strcmp(argv[2], "talk") == 0) {
    rc = talk(fd);
  } else if (strcmp(argv[2], "hidden") == 0) {
    errno = 0;
    rc = access("/dev/ttyS0", F_OK) == -1 && errno == ENOENT && access("/dev/ttyUSB0", F_OK) == -1 ? 0 : 1;
    if (rc) fprintf(stderr, "/dev/ttyS0 is visible\n");
  } else if (strcmp(argv[2], "lines") == 0 && argc == 4) {
    int m = 0;
    if (lines(fd, &m) != 0) {
      rc = fail("TIOCMGET");
    } else {
      const int want = (int)strtol(argv[3], NULL, 16);
      m &= ~(TIOCM_DTR | TIOCM_RTS);
      rc = m == want ? 0 : 1;
      if (rc) fprintf(stderr, "lines %03X, not %03X\n", m, want);
    }
  }
  close(fd);
  return rc;
}
