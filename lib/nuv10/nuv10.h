/* Public interface of the NUV10 packet library: record framing, decoding of
 * the common header (subformats 0 to 8) and its time tags, time-series, log
 * and configuration packets, in-place sequence edits of raw packets, the
 * time-tag increment check, text rendering and the return-code texts.
 * Compiles as C11 and as C++; every function has C linkage.
 *
 * Decoders work in place on caller-owned buffers and records and never
 * allocate. All multi-byte wire fields are big-endian. */
#ifndef PAKVERT_NUV10_H
#define PAKVERT_NUV10_H

#include <stdio.h>
#include <zlib.h>

#include "platform.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Constants ---- */

/* Seconds from 1970-01-01 to 1999-01-01, the packet format's time base. */
#define NUV10_EPOCH_1999 915148800

/* Nanoseconds in a tic, the unit of the Merl system and pulse counters
 * (10 microseconds). */
#define NUV10_NSEC_PER_TIC 10000

#define NUV10_FORMAT 10       /* format revision in byte 2 of every packet */
#define NUV10_PREAMBLE_LEN 4  /* type letters, revision, subformat */
#define NUV10_CMNHDR_LEN 50   /* common header of every subformat */
#define NUV10_TSHDR_LEN 64    /* common header plus the time-series fields */
#define NUV10_OSKLOG_LEN 1024 /* a station-processor log record */
#define NUV10_MAXDATLEN 16320 /* capacity of the sample store, in bytes */
#define NUV10_MAXPKTLEN 16384 /* NUV10_TSHDR_LEN + NUV10_MAXDATLEN */
#define NUV10_MAX_SUBFORMAT 8

/* Packet types (nuv10Type) */
#define NUV10_TYPE_UNKNOWN 0
#define NUV10_TYPE_TS 1
#define NUV10_TYPE_CA 2
#define NUV10_TYPE_CF 4
#define NUV10_TYPE_LM 8
#define NUV10_TYPE_OSKLOG 32768

/* Time-tag families (NUV10_TTAG.type) */
#define NUV10_TIMER_DUX 0
#define NUV10_TIMER_MERL 1
#define NUV10_TIMER_Q330 2
#define NUV10_TIMER_GENERIC 3
#define NUV10_TIMER_NUV9 4

/* Sample types (NUV10_TSHDR.datatype) */
#define NUV10_DATA_UNKNOWN 0
#define NUV10_DATA_INT32 1
#define NUV10_DATA_INT16 2
#define NUV10_DATA_INT8 3
#define NUV10_DATA_REAL64 4
#define NUV10_DATA_REAL32 5

/* Most samples a packet may hold, per sample type */
#define NUV10_MAXSAMP_INT32 4080
#define NUV10_MAXSAMP_INT16 8160
#define NUV10_MAXSAMP_INT8 16320
#define NUV10_MAXSAMP_REAL64 2040
#define NUV10_MAXSAMP_REAL32 4080

/* Generic tag status.generic bits */
#define NUV10_GENERIC_LOCKED 0x01
#define NUV10_GENERIC_SUSPECT 0x02
#define NUV10_GENERIC_DERIVED 0x04

/* Return codes (nuv10ErrorString gives their texts) */
#define NUV10_OK 0
#define NUV10_EINVAL -1
#define NUV10_ESRATE -2
#define NUV10_EMSGSIZE -3
#define NUV10_IOERR -4
#define NUV10_DATAERR -5
#define NUV10_EOF -6

/* ---- Decoded records ---- */

/* Sequence and source information that only some subformats carry */
typedef struct {
    BOOL valid;       /* TRUE when the packet carries sequence information */
    UINT32 seqno;     /* packet sequence number */
    UINT32 origseqno; /* second sequence number (subformats 6 and 7) */
    UINT32 tstamp;    /* host time stamp, whole seconds since 1999-01-01 */
    UINT8 src[2];     /* source bytes (subformat 4); two blanks when absent */
} NUV_EXTRA;

/* Legacy (format version 9) tag, filled only by callers converting legacy packets */
typedef struct {
    INT16 year;  /* year of the tag; 9999 means none */
    UINT32 mult; /* milliseconds per counter tick */
    UINT32 sys;  /* system time in ticks */
    UINT32 ext;  /* external time, seconds since 1970 */
    UINT32 hz;   /* system time of the last 1-Hz pulse in ticks */
    double tru;
    INT8 code;  /* receiver code */
    INT16 qual; /* 1 locked; 8 or 9 derived, unavailable; else available, not locked */
    int error;
} NUV_TIME_TAG;

typedef struct {
    UINT16 raw;     /* the whole wire word */
    UINT8 receiver; /* bits 9-14 */
    UINT8 type;     /* bits 6-7: 0 NMEA, 1 TSIP */
    BOOL init;      /* bit 4 clear */
    BOOL pps;       /* bit 0 */
    BOOL pll;       /* bit 1 */
    BOOL avail;     /* bit 2 */
    BOOL rtt_fail;  /* bit 5 */
    BOOL suspect;   /* bit 8 */
    BOOL locked;    /* bit 3 */
} NUV10_DUX_CLOCK_STATUS;

typedef struct {
    UINT32 ext; /* external reference time, seconds since 1999-01-01 */
    struct {
        UINT32 sec;
        UINT16 msc;
    } sys; /* system time */
    struct {
        UINT32 sec;
        UINT16 msc;
    } epoch;      /* second time stamp, as read */
    UINT16 pll;   /* PLL control word */
    UINT16 phase; /* phase of the 1-Hz pulse in 1/51200 s */
    NUV10_DUX_CLOCK_STATUS status;
} NUV10_DUXTTAG;

typedef struct {
    UINT16 raw;     /* the whole wire word */
    UINT8 receiver; /* bits 4-7 */
    BOOL init;      /* bit 2 clear */
    BOOL pps;       /* bit 0 */
    BOOL avail;     /* bit 1 */
    BOOL suspect;   /* bit 3 */
    BOOL locked;    /* bit 8 */
    BOOL leapsec;   /* bit 9 */
} NUV10_MERL_CLOCK_STATUS;

typedef struct {
    UINT32 ext; /* external reference time, seconds since 1999-01-01 */
    UINT64 sys; /* system counter, units of 10 microseconds */
    UINT64 pps; /* system counter at the last 1-Hz pulse, units of 10 microseconds */
    NUV10_MERL_CLOCK_STATUS status;
} NUV10_MERLTAG;

typedef struct {
    UINT32 seqno; /* seconds since 2000-01-01 */
    struct {
        INT32 sec;
        INT32 usec;
        INT32 index; /* taken as nanoseconds */
    } offset;
    INT32 delay; /* microseconds, subtracted from the time */
    UINT16 loss;
    struct {
        UINT8 bitmap;
        UINT8 percent;
    } qual;
} NUV10_Q330TAG;

typedef struct {
    UINT64 tstamp; /* nanoseconds since 1999-01-01 */
    struct {
        UINT8 receiver;
        UINT8 generic; /* NUV10_GENERIC_LOCKED, _SUSPECT, _DERIVED */
    } status;
} NUV10_GENTAG;

/* Family-independent clock status */
typedef struct {
    UINT8 receiver;
    BOOL init;
    BOOL avail;
    BOOL suspect;
    BOOL locked;
    BOOL derived;
} NUV10_CLOCK_STATUS;

/* One time tag: the raw member selected by type, and its completion */
typedef struct {
    int type; /* NUV10_TIMER_... */
    NUV10_DUXTTAG dux;
    NUV10_MERLTAG merl;
    NUV10_Q330TAG q330;
    NUV10_GENTAG gen;
    NUV_TIME_TAG nuv9;
    UINT64 ext;    /* external time, ns since 1999-01-01 */
    UINT64 sys;    /* system time, ns */
    UINT64 hz;     /* system time of the last 1-Hz pulse, ns */
    UINT64 offset; /* ext - hz, modulo 2^64 */
    REAL64 epoch;  /* seconds since 1999-01-01 */
    BOOL derived;  /* TRUE for an end tag made by nuv10SetEndTime */
    NUV10_CLOCK_STATUS status;
} NUV10_TTAG;

typedef struct {
    int type;        /* NUV10_TYPE_... */
    int format;      /* always 10 */
    int subformat;   /* 0 to 8 */
    UINT16 boxid;    /* 65535 when the subformat has none */
    UINT64 serialno; /* subformat 4; packed station/network names in 5 and 8; else all bits set */
    struct {
        NUV10_TTAG beg; /* first sample */
        NUV10_TTAG end; /* last sample */
    } ttag;
    int nbytes; /* bytes after the 50-byte common header */
    REAL64 beg; /* ttag.beg.epoch + NUV10_EPOCH_1999 */
    REAL64 end; /* ttag.end.epoch + NUV10_EPOCH_1999 */
    NUV_EXTRA extra;
} NUV10_CMNHDR;

typedef struct {
    NUV10_CMNHDR cmn;
    struct {
        char strm[7]; /* six wire characters, terminated */
        UINT8 format; /* bit 0: undecodable encoding; bits 4-5: sample type */
        UINT8 gain;
        UINT16 nsamp;
        struct {
            INT16 factor;
            INT16 multiplier;
        } srate;
    } dl;
    char sname[7]; /* station name */
    char cname[7]; /* channel (stream) name */
    double tofs;   /* time of first sample, seconds since 1970 */
    double tols;   /* time of last sample, seconds since 1970 */
    double sint;   /* sample interval, seconds */
    UINT64 nsint;  /* sample interval, nanoseconds */
    double srate;  /* samples per second; 0 when nsint is 0 */
    int gain;
    int nsamp;
    int nbytes;   /* bytes of samples */
    int unused;   /* data-area bytes after the samples */
    int datatype; /* NUV10_DATA_... */
    struct {
        INT64 nsec; /* signed error, nanoseconds */
        INT64 samp; /* error in whole sample intervals */
        BOOL ok;
        BOOL fresh; /* clock became initialised within this record or since the previous */
    } incerr;
} NUV10_TSHDR;

/* Sample store, host byte order */
typedef union {
    INT8 int8[NUV10_MAXSAMP_INT8];
    INT16 int16[NUV10_MAXSAMP_INT16];
    INT32 int32[NUV10_MAXSAMP_INT32];
    REAL32 real32[NUV10_MAXSAMP_REAL32];
    REAL64 real64[NUV10_MAXSAMP_REAL64];
} NUV10_TSDAT;

typedef struct {
    NUV10_TSHDR hdr;
    NUV10_TSDAT data;
} NUV10_TS;

/* A decoded log-message packet */
typedef struct {
    NUV10_CMNHDR cmn;
    char text[NUV10_MAXDATLEN]; /* the message, terminated */
    double tofs;                /* cmn.beg, seconds since 1970 */
    double tols;                /* cmn.end, seconds since 1970 */
    char sname[7];              /* box id as "%04x" */
} NUV10_LM;

/* A decoded configuration packet */
typedef struct {
    NUV10_CMNHDR cmn;
    int seqno;                  /* sequence number of this configuration packet */
    int done;                   /* the done word, as read */
    int nbytes;                 /* configuration bytes in data */
    char data[NUV10_MAXDATLEN]; /* not terminated */
    double tstamp;              /* cmn.beg, seconds since 1970 */
    char sname[7];              /* box id as "%04x" */
} NUV10_CF;

/* Caller-owned state of a time-tag listing (nuv10PrintTSttag) */
#define NUV10_TTAG_GPS_STUCK 0x01 /* external time stood still while the 1-Hz time moved */
typedef struct {
    UINT64 count;    /* rows printed so far */
    UINT64 offset;   /* free for the caller; the listing does not use it */
    NUV10_TTAG ttag; /* tag of the previous row */
    UINT32 flags;    /* NUV10_TTAG_GPS_STUCK, for the last row */
} NUV10_TTAG_HISTORY;

/* The reader's source: exactly one of the two is set */
typedef struct {
    FILE *fp;
    gzFile gz;
} FPGZ_HANDLE;

/* ---- Reading (read) ---- */

/* Reads the next record into buffer (capacity buflen). Returns its length in
 * bytes or a negative NUV10_ code; the type is stored through pType as soon
 * as the preamble is read. TSheaders TRUE: the input holds only the first 64
 * bytes of every packet; the rest of the packet is zero-filled in buffer and
 * the full length is returned. */
int nuv10ReadRecord(FILE *fp, UINT8 *buffer, int buflen, int *pType, BOOL TSheaders);
int nuv10ReadGz(gzFile gz, UINT8 *buffer, int buflen, int *pType, BOOL TSheaders);

/* ---- Decoding (unpack) ---- */

int nuv10Type(UINT8 *raw);
/* Bytes consumed (50), or 0 for an unknown type or subformat. */
int nuv10UnpackCmnHdr(UINT8 *start, NUV10_CMNHDR *cmnhdr);
/* Bytes consumed (64), or 0 when not a decodable time-series packet (also
 * when the declared body is too short to hold the time-series fields). */
int nuv10UnpackTSHdr(UINT8 *start, NUV10_TSHDR *tshdr);
/* TRUE when header and samples were decoded; on FALSE errno is EINVAL,
 * EOPNOTSUPP, or 0 for a packet that is not a time series. Reads nothing
 * beyond the 50 + nbytes bytes the header declares: samples that do not fit
 * the declared data area are refused with EINVAL. */
BOOL nuv10UnpackTS(UINT8 *start, NUV10_TS *ts);
/* Writes the 10-byte wire form of a Generic tag; returns 10. */
int nuv10PackGenericTtag(UINT8 *start, NUV10_GENTAG *gen);
/* Decode a whole log-message or configuration packet. FALSE with errno
 * EINVAL for an undecodable header, another packet type, or a text or data
 * length that exceeds the store or the body the header declares. */
BOOL nuv10UnpackLM(UINT8 *start, NUV10_LM *lm);
BOOL nuv10UnpackCF(UINT8 *start, NUV10_CF *cf);

/* ---- Time tags (ttag) ---- */

void nuv10CompleteTimeTag(NUV10_TTAG *ttag);
/* Makes the end tag from the begin tag moved by duration nanoseconds;
 * subformat 0 keeps its own end tag. */
void nuv10SetEndTime(NUV10_CMNHDR *cmnhdr, UINT64 duration);
INT64 nuv10DuxPhaseToNanosec(UINT16 phase);

/* Checks that the system times of the tags advance by what nsamp and sint
 * predict: within chdr when phdr is NULL, else from phdr's end to chdr's
 * begin. Writes chdr->incerr, *sign (-1, 0, +1) and *errptr (ns). Returns 0,
 * or -1 (sign/errptr missing) or -2 (zero nsint, or sint differs) with errno
 * EINVAL and nothing written. */
int nuv10TtagIncrErr(NUV10_TSHDR *phdr, NUV10_TSHDR *chdr, int *sign, UINT64 *errptr);
/* Quality code of a tag's clock status: -2 (unusable) for no tag, a clock
 * not initialised or a suspect one, else 8 when not available, 1 when
 * locked, otherwise 6. */
int nuv10ClockQuality(NUV10_TTAG *ttag);

/* Starts a time-tag listing: count 0, nothing else touched. */
void nuv10InitTtagHistory(NUV10_TTAG_HISTORY *history);
/* Prints the listing row of ts's begin tag to fp, with the column header
 * before rows 1, 26, 51, ..., and flushes fp. Nothing for a null argument. */
void nuv10PrintTSttag(FILE *fp, NUV10_TS *ts, NUV10_TTAG_HISTORY *history);

/* ---- Log and configuration packets, in-place edits (unpack, misc) ---- */

/* TRUE for the subformats that carry origseqno (6 and 7). */
BOOL nuv10HaveOrigSeqno(NUV10_CMNHDR *hdr);
/* Byte offsets of the sequence number and the host time stamp in a raw
 * packet, by subformat; -1 when the subformat has none or the packet is not
 * of revision 10. */
int nuv10SeqnoOffset(UINT8 *packet);
int nuv10TstampOffset(UINT8 *packet);
/* Writes seqno big-endian into the raw packet's sequence-number field; only
 * those four bytes change. TRUE also for subformats without the field (0, 1,
 * 5, and any unknown one), where nothing is written; FALSE with errno EINVAL
 * only for a null packet or another revision. */
BOOL nuv10InsertSeqno32(UINT8 *packet, UINT32 seqno);

/* ---- Text (string) ---- */

/* Constant text of a return code, "unknown error" for any other; never NULL. */
char *nuv10ErrorString(int code);
/* Constant name of hdr's sample type ("i4", "i2", "i1", "f8", "f4", "??"). */
char *nuv10DataTypeString(NUV10_TSHDR *hdr);
/* One-line summaries of a common header, a time-series header and a whole
 * time-series packet (header line, smallest and largest sample). Written
 * into msgbuf, which must hold the line (1024 bytes always do), or into the
 * function's own static buffer when msgbuf is NULL; returns the buffer. */
char *nuv10CMNHDRtoString(NUV10_CMNHDR *hdr, char *msgbuf);
char *nuv10TSHDRtoString(NUV10_TSHDR *hdr, char *msgbuf);
char *nuv10TStoString(NUV10_TS *ts, char *msgbuf);
/* A name taken from a packet (station, channel), fit to be shown: every byte
 * outside printable ASCII becomes \xNN, so that a packet cannot put line
 * breaks or terminal control sequences on a user's screen; a printable name
 * is copied unchanged. Writes at most size bytes into text, always ended by a
 * NUL when size > 0, and returns the length of the whole escaped name (as
 * snprintf does). NUV10_PRINTABLE_NAME_LEN holds any name of a header. */
size_t nuv10PrintableName(const char *name, char *text, size_t size);
#define NUV10_PRINTABLE_NAME_LEN (4 * 6 + 1)
/* The escaping of nuv10PrintableName over `length` bytes (NUL bytes
 * included), with the further escapes that `flags` asks for, so that text
 * shown or quoted by any of our programs is escaped by one rule. Writes and
 * returns as nuv10PrintableName does. */
size_t nuv10EscapeBytes(const char *bytes, size_t length, int flags, char *text, size_t size);
#define NUV10_ESCAPE_BACKSLASH 0x1   /* a backslash becomes \\ */
#define NUV10_ESCAPE_QUOTE 0x2       /* a double quote becomes \" */
#define NUV10_ESCAPE_NEWLINE_TAB 0x4 /* newline and tab become \n and \t */
#define NUV10_ESCAPE_KEEP_HIGH 0x8   /* bytes 0x80 to 0xff stay as they are */

#ifdef __cplusplus
}
#endif

#endif /* PAKVERT_NUV10_H */
