/*
 * KavLoifStatus.h - the printer's status in named fields, decoded from the
 * caller's status record by the meanings that the block's printer profile
 * declares for the record's bytes (docs/profile-format.md, "Meanings").
 *
 * Plain C, usable from C and C++; a small static library of its own
 * (KavLoif::Status, libKavLoifStatus.a) that needs no runtime beyond the C
 * library. It knows no printer: a record decodes only by the meanings the
 * caller passes, and without them, or with meanings it cannot read, every
 * field is "unknown", never a guess.
 *
 * The meanings are the byte string that the profile compiler makes beside the
 * block's scripts (the generated C header's PREFIX_meanings, or
 * kav::profile::Compiled::meanings): pass the meanings of the profile that the
 * block was created with. docs/using-the-library.md shows the record.
 */
#ifndef KAVLOIF_STATUS_H
#define KAVLOIF_STATUS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Results of KavDecodeStatus. */
#define KAV_DECODED           0  /* a report was found: the fields say what it holds */
#define KAV_DECODE_NO_REPORT  1  /* the record holds no report the meanings describe (a record
                                    never filled, or zeroed before a call that had nothing new):
                                    every field unknown */
#define KAV_DECODE_NO_MEANINGS (-1) /* no meanings, or a byte string this decoder cannot read:
                                       every field unknown */
#define KAV_DECODE_BAD_ARGUMENT (-2) /* out is NULL, out->size too small, or no record */

/* KavStatus.report: which of the printer's reports the fields come from. */
#define KAV_REPORT_NONE      0
#define KAV_REPORT_AUTOMATIC 1 /* the automatic status the printer sends by itself on each change */
#define KAV_REPORT_REAL_TIME 2 /* the real-time status read when the port was opened (or by
                                  VQLGetRTSOffline) */

/* Every field: 0 when unknown (the profile declares nothing for it, or no report is there). */
#define KAV_UNKNOWN 0
/* online, coverOpen, drawerOpen, notice */
#define KAV_NO  1
#define KAV_YES 2
/* paper */
#define KAV_PAPER_OK       1
#define KAV_PAPER_NEAR_END 2
#define KAV_PAPER_OUT      3
/* error */
#define KAV_ERROR_NONE             1
#define KAV_ERROR_RECOVERABLE      2 /* VQLCancelError (the profile's cancel script) clears it */
#define KAV_ERROR_UNRECOVERABLE    3 /* only a service of the printer clears it */
#define KAV_ERROR_AUTO_RECOVERABLE 4 /* clears by itself (for example once the head cools down) */

#define KAV_AGE_UNKNOWN 0xFFFFFFFFu

typedef struct KavStatus {
  unsigned int size; /* the caller sets sizeof(KavStatus) before the call */
  int report;        /* KAV_REPORT_... */
  int online;        /* KAV_YES / KAV_NO */
  int coverOpen;     /* KAV_YES / KAV_NO */
  int paper;         /* KAV_PAPER_... */
  int error;         /* KAV_ERROR_... */
  int drawerOpen;    /* KAV_YES / KAV_NO, where the profile declares the drawer */
  int notice;        /* bit 0x2 of the record's status word (VQL_STATUS_NOTICE_BIT): the monitor
                        lost the printer and has it back; the caller clears it once told */
  unsigned int ageMs; /* how old the report is; KAV_AGE_UNKNOWN: the record carries no time */
} KavStatus;

/*
 * Decodes `recordSize` bytes of a status record (as VQLGetStatus or
 * VQLGetRTSOffline left it, kept between calls) by `meaningsLength` bytes of
 * meanings into *out. The automatic status is preferred whenever the record
 * holds one: it follows every change, while the real-time status bytes are
 * read only when the port is opened. Reads nothing outside the meanings and
 * the record, writes nothing outside *out. Result: KAV_DECODED,
 * KAV_DECODE_NO_REPORT, KAV_DECODE_NO_MEANINGS, KAV_DECODE_BAD_ARGUMENT.
 */
int KavDecodeStatus(const unsigned char* meanings, unsigned int meaningsLength, const void* record,
                    unsigned int recordSize, KavStatus* out);

#ifdef __cplusplus
}
#endif

#endif /* KAVLOIF_STATUS_H */
