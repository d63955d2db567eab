/*
 * example_c: creates the communication block of a printer port from the
 * stock profile of the simulator's printer model, waits briefly for the
 * monitor's first posting, reads and decodes the printer's status, says why
 * when that fails, and deletes the block again.
 *
 *   example_c PORT              for example: example_c COM5
 *   example_c PORT --watch N    then shows the next N changes, as they come
 *
 * The profile's bytes come from model-printer.h, which kavprofile generates
 * from profile/stock/model-printer.prof (kavprofile compile --c FILE); its
 * meanings turn the status record into named fields (KavLoifStatus.h). The
 * record is kept between calls: a call with nothing new leaves it as it was.
 * The wait returns at once where no monitor posts (Windows 95/98: the library
 * opens the port itself); the status is read either way.
 * Watching, a failed wait is no end: the monitor may have stopped and be
 * started again (a service is restarted), so the loop pauses and waits on;
 * only the block's deletion ends it.
 * Exit code: 0 when the status was read, 1 when a call failed, 2 for usage.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "KavLoif.h"
#include "KavLoifStatus.h"
#include "model-printer.h"

/* How long to wait for the monitor's first posting: a short limit, since the
 * status is read after it in any case. */
#define WAIT_MS 2000

static const char* CreateResult(int r) {
  switch (r) {
    case VQL_OK: return "VQL_OK";
    case VQL_CREATE_FAILED: return "VQL_CREATE_FAILED: the block could not be made";
    case VQL_CREATE_EXISTS: return "VQL_CREATE_EXISTS: this process has that block already";
    case VQL_CREATE_NO_MEMORY: return "VQL_CREATE_NO_MEMORY";
    default: return "unknown result";
  }
}

static const char* StatusResult(int r) {
  switch (r) {
    case VQL_OK: return "VQL_OK";
    case VQL_ERR_FAILED: return "VQL_ERR_FAILED: no status (the printer is off line, did not answer, or no monitor served the request)";
    case VQL_ERR_UNAVAILABLE: return "VQL_ERR_UNAVAILABLE: the port could not be opened";
    case VQL_ERR_PAPER_OUT: return "VQL_ERR_PAPER_OUT: a command failed with the port's paper-out error";
    case VQL_ERR_BUSY: return "VQL_ERR_BUSY: the port is busy";
    default: return "a result passed on from the monitor";
  }
}

static const char* WaitResult(int r) {
  switch (r) {
    case VQL_WAIT_CHANGED: return "VQL_WAIT_CHANGED: the monitor posted status";
    case VQL_WAIT_TIMED_OUT: return "VQL_WAIT_TIMED_OUT: nothing posted yet";
    case VQL_WAIT_CANCELLED: return "VQL_WAIT_CANCELLED";
    default: return "VQL_WAIT_FAILED: no monitor posts here (Windows 95/98) or it is gone";
  }
}

static const char* Monitor(int m) {
  switch (m) {
    case VQL_MONITOR_NONE: return "none";
    case VQL_MONITOR_SERVES: return "serves";
    case VQL_MONITOR_SILENT: return "silent (an older monitor that tells nothing more)";
    case VQL_MONITOR_GONE: return "gone (it stopped showing life)";
    default: return "unknown";
  }
}

/* Why a call failed, as far as the library knows it. */
static void ExplainFailure(const char* port) {
  VQL_PORT_INFO info;
  memset(&info, 0, sizeof info);
  info.size = sizeof info;
  if (VQLGetPortInfo(port, &info) != VQL_OK) {
    printf("VQLGetPortInfo(%s) failed: the port has no block\n", port);
    return;
  }
  printf("VQLGetPortInfo(%s): monitor %s, printer answers: %s", port, Monitor(info.monitor),
         info.printerAnswers == 1 ? "yes" : info.printerAnswers == 0 ? "no" : "unknown");
  if (info.openError)
    printf(", the port does not open: error %u: %.*s", info.openError, VQL_OPEN_REASON_CHARS, info.openReason);
  printf("\n");
}

static const char* YesNo(int v) { return v == KAV_YES ? "yes" : v == KAV_NO ? "no" : "unknown"; }

static const char* Paper(int v) {
  switch (v) {
    case KAV_PAPER_OK: return "ok";
    case KAV_PAPER_NEAR_END: return "near end";
    case KAV_PAPER_OUT: return "out";
    default: return "unknown";
  }
}

static const char* Error(int v) {
  switch (v) {
    case KAV_ERROR_NONE: return "none";
    case KAV_ERROR_RECOVERABLE: return "recoverable (VQLCancelError clears it)";
    case KAV_ERROR_UNRECOVERABLE: return "unrecoverable";
    case KAV_ERROR_AUTO_RECOVERABLE: return "clears by itself";
    default: return "unknown";
  }
}

static const char* Report(int v) {
  return v == KAV_REPORT_AUTOMATIC ? "the automatic status"
         : v == KAV_REPORT_REAL_TIME ? "the real-time status of the opening"
                                     : "no report yet";
}

/* The record's bytes 0..15 and its fields by the stock profile's meanings. */
static void Show(const unsigned char* record) {
  KavStatus st;
  int i;
  printf("record bytes 0..15:");
  for (i = 0; i < 16; ++i) printf(" %02X", record[i]);
  printf("\n");
  st.size = sizeof st;
  KavDecodeStatus(MODEL_PRINTER_MEANINGS, MODEL_PRINTER_MEANINGS_LENGTH, record, MODEL_PRINTER_RECORD_BYTES, &st);
  printf("on line: %s, cover open: %s, paper: %s, error: %s (from %s)\n", YesNo(st.online), YesNo(st.coverOpen),
         Paper(st.paper), Error(st.error), Report(st.report));
  fflush(stdout); /* a watcher reads each line as it comes */
}

/* Shows each status the monitor posts until `changes` were shown or the block is deleted. */
static void Watch(const char* port, unsigned char* record, int changes) {
  int shown = 0;
  /* wait loop: from here */
  while (shown < changes) {
    int r = VQLWaitStatusChange(port, 5000);
    if (r == VQL_WAIT_CANCELLED) break; /* the block was deleted */
    if (r == VQL_WAIT_FAILED) {         /* no monitor just now: it may be started again */
      printf("no monitor posts on %s now; waiting on\n", port);
      fflush(stdout);
      Sleep(1000);
      continue;
    }
    if (r == VQL_WAIT_CHANGED && VQLGetStatus(port, 0, record) == VQL_OK) {
      Show(record);
      ++shown;
    }
  }
  /* wait loop: to here */
}

/* first program: from here */
int main(int argc, char** argv) {
  char name[VQL_MAX_BLOCK_NAME + 1];
  unsigned char record[MODEL_PRINTER_RECORD_BYTES]; /* 1. one record, kept between calls */
  const char* port;
  int r, w, changes = 0;

  if (argc == 4 && strcmp(argv[2], "--watch") == 0) changes = atoi(argv[3]);
  if ((argc != 2 && changes <= 0) || strlen(argv[1]) == 0 || strlen(argv[1]) > VQL_MAX_PORT_NAME) {
    fprintf(stderr, "usage: example_c PORT [--watch N]   (for example COM5)\n");
    return 2;
  }
  port = argv[1];
  snprintf(name, sizeof name, "%s%s", VQL_BLOCK_PREFIX, port);

  /* 2. the port's block, once per process */
  r = VQLCreateComMemory(name, MODEL_PRINTER_TAG, MODEL_PRINTER_MONITOR_INTERVAL, model_printer_rts,
                         model_printer_status, model_printer_prelude, model_printer_bitmap, MODEL_PRINTER_CANCEL,
                         MODEL_PRINTER_EXT_AREA_LENGTH);
  printf("VQLCreateComMemory(%s) = %d (%s)\n", name, r, CreateResult(r));
  if (r != VQL_OK) return 1;

  /* 3. wait briefly for the monitor's posting; read the status whatever the wait says. The
   *    record is zeroed once: a call with nothing new leaves the last status in it. */
  memset(record, 0, sizeof record);
  w = VQLWaitStatusChange(port, WAIT_MS);
  printf("VQLWaitStatusChange(%s, %d) = %d (%s)\n", port, WAIT_MS, w, WaitResult(w));
  r = VQLGetStatus(port, 0, record);
  printf("VQLGetStatus(%s) = %d (%s)\n", port, r, StatusResult(r));
  if (r == VQL_OK)
    Show(record); /* 4. decode by the meanings of the profile the block was made with */
  else
    ExplainFailure(port); /* 5. ask why */
  fflush(stdout);
  if (changes > 0) Watch(port, record, changes);

  VQLDeleteComMemory(name); /* 6. once, before the end */
  printf("VQLDeleteComMemory(%s) done\n", name);
  return r == VQL_OK ? 0 : 1;
}
/* first program: to here */
