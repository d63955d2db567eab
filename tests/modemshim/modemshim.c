/* Modem lines for the printer simulator's ptys, preloaded into Wine.
 *
 * Wine reads and sets a serial port's modem lines with TIOCMGET and TIOCMSET
 * (GetCommModemStatus, EscapeCommFunction, SetCommState), and a pty answers
 * both with an error. Preloaded with LD_PRELOAD, this library answers
 * TIOCMGET, TIOCMSET, TIOCMBIS and TIOCMBIC for the ptys that the printer
 * simulator publishes, from their state files (modem_state.h), and passes
 * every other call, and every other descriptor, to the real ioctl.
 *
 * A pty is the simulator's when a file *.modem in $KAV_PTY_DIR carries the
 * magic and the pty's device number. Without KAV_PTY_DIR the library does
 * nothing of its own.
 *
 * 32-bit Wine's ntdll.so is built with 64-bit time_t and imports
 * __ioctl_time64, so the 32-bit build overrides that name as well as ioctl;
 * the 64-bit build overrides ioctl. Both are built from this file.
 *
 * It also hides the machine's own serial devices from Wine. At every server
 * start Wine looks for /dev/ttyS<n>, /dev/ttyUSB<n> and /dev/ttyACM<n> with
 * access(path, F_OK) and gives each one a COM number that
 * HKLM\Software\Wine\Ports leaves free (COM256 at least, which the registry
 * cannot claim). In a process with this library those paths do not exist, so
 * no COM name of the tests' prefix ever leads to a real port.
 *
 * With KAV_MODEMSHIM_LOG naming a file, every load and every answered call
 * appends one line there (process id, executable, request): this is how one
 * sees which Wine process makes the calls.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include "modem_state.h"

/* The Linux request numbers (the same on i386 and x86_64). */
#define REQ_TIOCMGET 0x5415UL
#define REQ_TIOCMBIS 0x5416UL
#define REQ_TIOCMBIC 0x5417UL
#define REQ_TIOCMSET 0x5418UL

/* Unix98 pty slaves have the majors 136 to 143. */
#define PTY_SLAVE_MAJOR_FIRST 136u
#define PTY_SLAVE_MAJOR_LAST 143u

typedef int (*ioctl_fn)(int, unsigned long, ...);

static void debug_line(const char *what, int fd, unsigned long request, unsigned value) {
  const char *path = getenv("KAV_MODEMSHIM_LOG");
  if (!path || !*path) return;
  char exe[256];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  exe[n > 0 ? n : 0] = 0;
  char line[512];
  int len = snprintf(line, sizeof line, "pid=%d bits=%d exe=%s %s fd=%d req=0x%lx value=0x%x\n", (int)getpid(),
                     (int)(sizeof(void *) * 8), exe, what, fd, request, value);
  if (len <= 0) return;
  if (len >= (int)sizeof line) len = (int)sizeof line - 1;
  int out = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (out < 0) return;
  ssize_t written = write(out, line, (size_t)len);
  (void)written;
  close(out);
}

__attribute__((constructor)) static void announce(void) { debug_line("loaded", -1, 0, 0); }

static uint64_t now_usec(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

static int read_state(int sfd, struct kav_modem_state *s) {
  return pread(sfd, s, sizeof *s, 0) == (ssize_t)sizeof *s && memcmp(s->magic, KAV_MODEM_MAGIC, 8) == 0;
}

/* The state file of the simulator's pty behind fd, opened, or -1. */
static int open_state_for(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return -1;
  const unsigned maj = major(st.st_rdev);
  if (maj < PTY_SLAVE_MAJOR_FIRST || maj > PTY_SLAVE_MAJOR_LAST) return -1;
  const char *dir = getenv("KAV_PTY_DIR");
  if (!dir || !*dir) return -1;

  DIR *d = opendir(dir);
  if (!d) return -1;
  int found = -1;
  struct dirent *e;
  while (found < 0 && (e = readdir(d)) != NULL) {
    const size_t len = strlen(e->d_name);
    if (len <= 6 || strcmp(e->d_name + len - 6, ".modem") != 0) continue;
    char path[4096];
    if (snprintf(path, sizeof path, "%s/%s", dir, e->d_name) >= (int)sizeof path) continue;
    int sfd = open(path, O_RDWR | O_CLOEXEC);
    if (sfd < 0) continue;
    struct kav_modem_state s;
    if (read_state(sfd, &s) && s.rdev == (uint64_t)st.st_rdev)
      found = sfd;
    else
      close(sfd);
  }
  closedir(d);
  return found;
}

/* The host lines after a write request. */
static uint32_t host_after(unsigned long request, uint32_t host, uint32_t asked, uint32_t *how) {
  asked &= KAV_MODEM_HOST_LINES;
  host &= KAV_MODEM_HOST_LINES;
  if (request == REQ_TIOCMSET) {
    *how = KAV_MODEM_SET;
    return asked;
  }
  if (request == REQ_TIOCMBIS) {
    *how = KAV_MODEM_BIS;
    return host | asked;
  }
  *how = KAV_MODEM_BIC;
  return host & ~asked;
}

/* One modem request on the locked state file: 0, or -1 with errno. */
static int answer_locked(int sfd, unsigned long request, int *arg) {
  struct kav_modem_state s;
  if (!read_state(sfd, &s)) {
    errno = EIO;
    return -1;
  }
  if (request == REQ_TIOCMGET) {
    *arg = (int)((s.printer & KAV_MODEM_PRINTER_LINES) | (s.host & KAV_MODEM_HOST_LINES));
    return 0;
  }
  uint32_t how = 0;
  const uint32_t host = host_after(request, s.host, (uint32_t)*arg, &how);
  struct kav_modem_change *c = &s.ring[s.changes % KAV_MODEM_RING];
  c->usec = now_usec();
  c->host = host;
  c->how = how;
  s.host = host;
  s.changes++;
  if (pwrite(sfd, &s, sizeof s, 0) != (ssize_t)sizeof s) {
    errno = EIO;
    return -1;
  }
  return 0;
}

static int answer(int sfd, unsigned long request, int *arg) {
  if (!arg) {
    errno = EFAULT;
    return -1;
  }
  if (flock(sfd, LOCK_EX) != 0) return -1;
  const int rc = answer_locked(sfd, request, arg);
  const int err = errno;
  flock(sfd, LOCK_UN);
  errno = err;
  return rc;
}

static int modem_request(unsigned long request) {
  return request == REQ_TIOCMGET || request == REQ_TIOCMSET || request == REQ_TIOCMBIS || request == REQ_TIOCMBIC;
}

/* 0 or -1 when answered here; 1 when the real call must run. */
static int try_answer(int fd, unsigned long request, void *arg) {
  if (!modem_request(request)) return 1;
  const int saved = errno;
  const int sfd = open_state_for(fd);
  if (sfd < 0) {
    errno = saved;
    return 1;
  }
  const int rc = answer(sfd, request, (int *)arg);
  const int err = errno;
  close(sfd);
  debug_line(rc == 0 ? "answered" : "failed", fd, request, rc == 0 && arg ? (unsigned)*(int *)arg : 0);
  errno = rc == 0 ? saved : err;
  return rc;
}

static int real_serial_device(const char *path) {
  static const char *const prefixes[] = {"/dev/ttyS", "/dev/ttyUSB", "/dev/ttyACM"};
  for (size_t i = 0; i < sizeof prefixes / sizeof prefixes[0]; ++i) {
    const size_t n = strlen(prefixes[i]);
    if (strncmp(path, prefixes[i], n) == 0 && path[n] >= '0' && path[n] <= '9') return 1;
  }
  return 0;
}

typedef int (*access_fn)(const char *, int);

int access(const char *path, int mode) {
  if (real_serial_device(path)) {
    debug_line("hidden", -1, 0, 0);
    errno = ENOENT;
    return -1;
  }
  static access_fn next;
  if (!next) next = (access_fn)dlsym(RTLD_NEXT, "access");
  if (!next) {
    errno = ENOSYS;
    return -1;
  }
  return next(path, mode);
}

static ioctl_fn real_ioctl(const char *name) {
  ioctl_fn fn = (ioctl_fn)dlsym(RTLD_NEXT, name);
  if (!fn) fn = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
  return fn;
}

/* A modem request on a simulated port is answered here; everything else
 * goes on to the C library's `name`, found once into *next. */
static int answer_or_forward(const char *name, ioctl_fn *next, int fd, unsigned long request, void *arg) {
  const int rc = try_answer(fd, request, arg);
  if (rc <= 0) return rc;
  if (!*next) *next = real_ioctl(name);
  if (!*next) {
    errno = ENOSYS;
    return -1;
  }
  return (*next)(fd, request, arg);
}

int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  static ioctl_fn next;
  return answer_or_forward("ioctl", &next, fd, request, arg);
}

#if defined(__i386__)
int __ioctl_time64(int fd, unsigned long request, ...);
int __ioctl_time64(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  static ioctl_fn next;
  return answer_or_forward("__ioctl_time64", &next, fd, request, arg);
}
#endif
