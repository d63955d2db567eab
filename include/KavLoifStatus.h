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

/*
 * The fields' values. A yes/no field is 0 for no and 1 for yes, paper and
 * error are 0 while all is well, so that the plain C test reads as it says:
 * `if (st.coverOpen)` is true with the cover open, `if (st.error)` with an
 * error. A field that nothing tells (the profile declares nothing for it, or
 * the result is not KAV_DECODED) is KAV_UNKNOWN, -1: a value of its own rather
 * than a flag beside the field, so that an unknown cover never reads as a
 * closed one. Where a profile may leave a field undeclared (the drawer),
 * compare with the names: `st.drawerOpen == KAV_YES`.
 *
 * The first issue of this header had 0 for unknown, 1 for no and 2 for yes.
 * The decoder is a static library linked into the application, so an
 * application keeps the values it was built with until it is built again,
 * and then gets the new header and the new decoder together. The name
 * KavDecodeStatus below stands for the symbol KavDecodeStatus2: an object
 * compiled against the first header calls KavDecodeStatus itself, which this
 * library still gives, with the first values; a new header over an older
 * library does not link rather than read values it does not mean.
 */
#define KAV_UNKNOWN (-1)
/* online, coverOpen, drawerOpen, notice */
#define KAV_NO  0
#define KAV_YES 1
/* paper */
#define KAV_PAPER_OK       0
#define KAV_PAPER_NEAR_END 1
#define KAV_PAPER_OUT      2
/* error */
#define KAV_ERROR_NONE             0
#define KAV_ERROR_RECOVERABLE      1 /* VQLCancelError (the profile's cancel script) clears it */
#define KAV_ERROR_UNRECOVERABLE    2 /* only a service of the printer clears it */
#define KAV_ERROR_AUTO_RECOVERABLE 3 /* clears by itself (for example once the head cools down) */

#define KAV_AGE_UNKNOWN 0xFFFFFFFFu

typedef struct KavStatus {
  unsigned int size; /* the caller sets sizeof(KavStatus) before the call */
  int report;        /* KAV_REPORT_... */
  int online;        /* KAV_YES / KAV_NO / KAV_UNKNOWN */
  int coverOpen;     /* KAV_YES / KAV_NO / KAV_UNKNOWN */
  int paper;         /* KAV_PAPER_... / KAV_UNKNOWN */
  int error;         /* KAV_ERROR_... / KAV_UNKNOWN */
  int drawerOpen;    /* KAV_YES / KAV_NO where the profile declares the drawer, else KAV_UNKNOWN */
  int notice;        /* bit 0x2 of the record's status word (VQL_STATUS_NOTICE_BIT): the monitor
                        lost the printer and has it back. It stays in the kept record, across
                        postings, until the caller clears the bit once it has told the user
                        (record[0] &= ~VQL_STATUS_NOTICE_BIT). KAV_NO without a record. */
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
int KavDecodeStatus2(const unsigned char* meanings, unsigned int meaningsLength, const void* record,
                     unsigned int recordSize, KavStatus* out);
#define KavDecodeStatus KavDecodeStatus2

#ifdef __cplusplus
}
#endif

#endif /* KAVLOIF_STATUS_H */
