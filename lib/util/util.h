/* Public interface of the utility library: big-endian packing, calendar and
 * time-string conversions, strings and tokenizing, the linked list and the
 * hex dump, and the separately linkable modules for timed descriptor I/O,
 * buffered output streams and small helpers. Compiles as C11 and as C++;
 * every function has C linkage. */
#ifndef PAKVERT_UTIL_H
#define PAKVERT_UTIL_H

#include <stddef.h>
#include <stdio.h>
#include <string.h> /* before the strlcpy mapping below */
#include <sys/types.h>
#include <time.h>

#include "platform.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Wire byte order and value packing (pack, swap) ---- */

/* Big-endian (network order) packing into caller-owned byte buffers. Positions
 * need no alignment. Packers return the bytes written, unpackers the bytes
 * consumed; neither checks the buffer's length. */
int utilPackUINT16(UINT8 *ptr, UINT16 value);
int utilUnpackUINT16(const UINT8 *ptr, UINT16 *out);
int utilPackINT16(UINT8 *ptr, INT16 value);
int utilUnpackINT16(const UINT8 *ptr, INT16 *out);
int utilPackUINT32(UINT8 *ptr, UINT32 value);
int utilUnpackUINT32(const UINT8 *ptr, UINT32 *out);
int utilPackINT32(UINT8 *ptr, INT32 value);
int utilUnpackINT32(const UINT8 *ptr, INT32 *out);
int utilPackUINT64(UINT8 *ptr, UINT64 value);
int utilUnpackUINT64(const UINT8 *ptr, UINT64 *out);
int utilPackINT64(UINT8 *ptr, INT64 value);
int utilUnpackINT64(const UINT8 *ptr, INT64 *out);
/* IEEE 754 bit patterns, most significant byte first. */
int utilPackREAL32(UINT8 *ptr, REAL32 value);
int utilUnpackREAL32(const UINT8 *ptr, REAL32 *out);
int utilPackREAL64(UINT8 *ptr, REAL64 value);
int utilUnpackREAL64(const UINT8 *ptr, REAL64 *out);

/* Raw bytes, no terminator added or expected; both return length. */
int utilPackBytes(UINT8 *ptr, const UINT8 *string, int length);
int utilUnpackBytes(const UINT8 *ptr, UINT8 *string, int length);
/* Counted string: one length byte, then the characters, in a field of
 * maxlen + 1 bytes (the return value) however short the string. Packing writes
 * at most min(maxlen, 255) characters and leaves the rest of the field alone;
 * unpacking NUL-terminates, so string must hold maxlen + 1 bytes. */
int utilPackPascalString(UINT8 *ptr, const char *string, int maxlen);
int utilUnpackPascalString(const UINT8 *ptr, char *string, int maxlen);
/* Counted byte array: big-endian UINT16 count n, then n bytes. Unpacking copies
 * at most maxlen bytes but returns 2 + n, so the caller skips the whole field. */
int utilPackUINT8Array(UINT8 *start, const UINT8 *array, UINT16 length);
int utilUnpackUINT8Array(const UINT8 *start, UINT8 *dest, UINT16 maxlen);

/* Unconditional in-place byte reversal of count elements (none if count <= 0).
 * The arrays may be unaligned. */
void utilSwapUINT16(UINT16 *input, long count);
void utilSwapUINT32(UINT32 *input, long count);
void utilSwapUINT64(UINT64 *input, long count);

/* In-place conversion of number 32-bit reals between IEEE 754 single precision
 * (most significant byte first) and VAX F_floating. Only the exponent moves:
 * IEEE infinities, NaNs and denormals are not treated specially. */
void util_iftovf(UINT32 *input, long number);
void util_vftoif(UINT32 *input, long number);
/* The bytes 76 54 32 10 read as a host word: 0x10325476 on a little-endian
 * host, 0x76543210 on a big-endian one. */
UINT32 util_order(void);

/* ---- Calendar and epoch conversions (timefunc, etoh, htoe) ---- */

/* Calendar of the library: epoch times are seconds since 1970-01-01 00:00:00
 * UTC without leap seconds (negative before 1970); a packed date is
 * year * 1000 + day of year, 1 January being day 1 (the "jd" of the names).
 * The calendar is Gregorian throughout, also before 1582. */

/* A broken-down UTC time. second is single precision (about 4 microseconds
 * near 60 s), and every conversion through this record carries that error. */
typedef struct css_date_time {
    REAL64 epoch;  /* seconds since 1970-01-01 00:00:00 UTC */
    UINT32 date;   /* year * 1000 + doy */
    int year;      /* four-digit year */
    int month;     /* 1 to 12 */
    char mname[4]; /* "Jan" to "Dec", NUL-terminated */
    int day;       /* day of the month, 1 to 31 */
    int doy;       /* day of the year, 1 to 366 */
    int hour;      /* 0 to 23 */
    int minute;    /* 0 to 59 */
    REAL32 second; /* seconds of the minute with their fraction */
} css_date_time;

/* Splits dtime into UTC year, day of year, hour, minute, second and rounded
 * milliseconds; a rounding to 1000 ms carries into the second. The whole
 * seconds are dtime truncated toward zero, so a negative time with a
 * fraction gives negative milliseconds. */
void utilTsplit(REAL64 dtime, int *yr, int *da, int *hr, int *mn, int *sc, int *ms);
void util_tsplit(double dtime, int *yr, int *da, int *hr, int *mn, int *sc, int *ms);
/* The epoch time of the fields, not validated (a day of 0 is taken as 1).
 * The seconds and milliseconds are summed in single precision. */
REAL64 utilYdhmsmtod(int yr, int da, int hr, int mn, int sc, int ms);
double util_ydhmsmtod(int yr, int da, int hr, int mn, int sc, int ms);
/* Month and day of the month of a day of the year (1 to the year's length). */
void utilJdtomd(int year, int day, int *m_no, int *d_no);
int util_jdtomd(int year, int day, int *m_no, int *d_no); /* always 0 */
/* Day of the year of a month (1 to 12) and day of the month. */
UINT32 utilYmdtojd(int year, int mo, int da);
int util_ymdtojd(int year, int mo, int da);
/* Today's packed date in the local time zone (not UTC). */
UINT32 utilToday(void);
UINT32 util_today(void);
/* Fills every field of dt but epoch from dt->epoch. */
void util_etoh(css_date_time *dt);
/* Sets day, month and mname from dt->year and dt->doy. */
void util_month_day(css_date_time *dt);
/* Sets dt->epoch from date, hour, minute and second alone (clock fields may
 * exceed their usual ranges and simply add up). */
void util_htoe(css_date_time *dt);

/* ---- Time strings (timefunc) ---- */

/* Text of a time in a numbered format. Base codes: 0 year:doy-hh:mm:ss.mmm,
 * 1 "Mon dd, yyyy hh:mm:ss.mmm", 2 interval yy:ddd-hh:mm:ss.mmm, 3
 * yyyydddhhmmss.mmm, 4 yyyyddd, 5 "Wkd mm/dd/yyyy", 6 yyyymmddhhmmss, 7
 * "yyyy mm dd hh mm ss", 8 interval ddd-hh:mm:ss.mmm, 9 yydddhh (year - 2000),
 * 14 "dd Mon yyyy (ddd)", 15 hh:mm:ss. Base + 1000 formats a time counted
 * from 1999-01-01 00:00:00 UTC. Any other code gives the constant text
 * "<UNSUPPORTED FORMAT CODE>" and leaves the buffer alone. buf must hold the
 * text (26 bytes cover every format for four-digit years); a null buf selects
 * a static buffer that the next such call overwrites. */
char *utilDttostr(double dtime, int code, char *buf);
/* As utilDttostr for whole seconds, without the millisecond part. */
char *utilLttostr(long ltime, int code, char *buf);
/* As utilDttostr for nanoseconds. Base + 100 (also 1100 + base) selects whole
 * seconds (rounded down) as utilLttostr does. INT64 maximum stands for no
 * time and gives a text of blanks as wide as the format (empty for 14 and
 * 15). buflen is the capacity of buf: no text is written past it. */
char *utilTimeString(INT64 value, int code, char *buf, int buflen);
/* Reads "year:doy-hh:mm:ss.ms" (any of "-/.:(),;" separates; trailing fields
 * may be left out; a two-digit year is 19yy; ms is a whole number of
 * milliseconds). "present" in any case gives 2147483647.0. Returns -1.0 for
 * text without fields and -2.0 for a field out of range, both with errno
 * EINVAL. */
double utilAttodt(const char *string);
/* Forwarders writing into static buffers of their own. */
char *util_dttostr(double dtime, int code);
char *util_lttostr(long ltime, int code);
double util_attodt(const char *string);

/* ---- Strings and tokenizing (string, parse) ---- */

/* The library's bounded copy returns the destination, not a length, so it
 * cannot share the symbol `strlcpy` with C libraries that declare their own
 * (BSD, glibc 2.38 and later), nor rely on one being there (older glibc).
 * It is therefore defined under its own symbol, utilStrlcpy, and the name
 * strlcpy is mapped onto it here. <string.h> is included first so that any
 * platform declaration has already been read (its include guard keeps a later
 * #include from reading it again under the mapping), and a platform macro of
 * the same name is replaced. The mapping therefore holds whatever the
 * platform's headers declare, in C and in C++, with no configure check.
 * Define PAKVERT_NO_STRLCPY_MAPPING before including this header to keep the
 * platform's strlcpy in a translation unit that needs it. */

char *utilStrlcpy(char *dst, const char *src, size_t len);
#ifndef PAKVERT_NO_STRLCPY_MAPPING
#ifdef strlcpy
#undef strlcpy
#endif
#define strlcpy utilStrlcpy
#endif

/* "Blank" below means the space character only. */
void utilTrimNewline(char *string);
BOOL utilIsBlankString(const char *string);
/* dst must hold 16 bytes; a null dst uses a static buffer shared by all callers. */
char *utilDotDecimalString(UINT32 address, char *dst);
/* Pads with padchar or cuts to maxlen - 1 characters; a string of exactly
 * maxlen characters is left as it is. The buffer must hold maxlen bytes. */
char *utilPadString(char *input, int maxlen, char padchar);
char *util_strpad(char *input, int maxlen, char padchar);
/* Removes every trailing blank in place. */
char *utilTrimString(char *input);
char *util_strtrm(char *input);
const char *utilBoolToString(BOOL value);
const char *utilProcessPriorityToString(int priority);
const char *utilThreadPriorityToString(int priority);
int utilStringToProcessPriority(const char *string, BOOL *status);
int utilStringToThreadPriority(const char *string, BOOL *status);

/* Tokenizers. Runs of delimiters separate tokens (no empty tokens). With a
 * non-zero quote character, blanks between a pair of quotes do not split;
 * the quotes themselves stay unless they are also delimiters. */
typedef struct lnklst LNKLST;
/* A new list with one node per token (payload: the token and its terminator);
 * input is not changed. The caller releases it with listDestroy. */
LNKLST *utilStringTokenList(const char *input, const char *delimiters, char quote);
/* Splits input in place into at most max_tokens tokens stored in argv; returns
 * the count, or -1 with errno EINVAL for max_tokens of 0 or less. */
int utilParse(char *input, char **argv, const char *delimiters, int max_tokens, char quote);
int util_parse(char *input, char **argv, const char *delimiters, int max_tokens, char quote);
/* utilParse without quoting; a bad max_tokens is reported on stderr. */
int util_sparse(char *input, char **argv, const char *delimiters, int max_tokens);
/* Splits "host" or "host:port" (in place). pserver must hold 4096 bytes; *pport
 * keeps the caller's default when no port is given. FALSE without a host or
 * with a port that is not a positive number. */
BOOL utilParseServer(char *string, char *pserver, int *pport);

/* ---- Linked list and hex dump (list, hexdump) ---- */

typedef struct list_node {
    struct list_node *prev;
    struct list_node *next;
    UINT32 length;
    void *payload;
    void *parent;
} LNKLST_NODE;

/* Doubly linked list between two sentinels; the front sentinel's prev and
 * the back sentinel's next point to themselves. Nodes own copies of their
 * payloads. array, when built by listSetArrayView, holds the payload pointers
 * in list order until the next change of membership. */
struct lnklst {
    LNKLST_NODE head;
    LNKLST_NODE tail;
    UINT32 count;
    void **array;
    BOOL FreeMe;
};

BOOL listInit(LNKLST *list);
LNKLST *listCreate(void);
LNKLST_NODE *listFirstNode(LNKLST *list);
LNKLST_NODE *listLastNode(LNKLST *list);
LNKLST_NODE *listNextNode(LNKLST_NODE *node);
LNKLST_NODE *listPrevNode(LNKLST_NODE *node);
LNKLST_NODE *listInsertAfter(LNKLST_NODE *node, const void *payload, UINT32 length);
LNKLST_NODE *listInsertBefore(LNKLST_NODE *node, const void *payload, UINT32 length);
BOOL listAppend(LNKLST *list, const void *payload, UINT32 length);
/* The caller owns the returned node and its payload (release both with free). */
LNKLST_NODE *listUnlinkNode(LNKLST_NODE *node);
LNKLST_NODE *listDestroyNode(LNKLST_NODE *node);
LNKLST_NODE *listRemoveNode(LNKLST *list, LNKLST_NODE *node);
void listDestroy(LNKLST *list);
void listClear(LNKLST *list);
BOOL listSetArrayView(LNKLST *list);
BOOL listCopy(LNKLST *dest, LNKLST *src);
UINT32 listCount(LNKLST *list);
void listDump(FILE *fp, LNKLST *list);
void listPrintList(LNKLST *list);
void listPrintNode(LNKLST_NODE *node);

/* Sixteen bytes a line: offset, hex bytes, " | ", printable ASCII. */
void utilPrintHexDump(FILE *fp, const void *ptr, int count);

/* ---- Logging, error texts and configuration lines (logio) ---- */

#if defined(__GNUC__)
#define UTIL_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define UTIL_PRINTF_FORMAT(fmt, args)
#endif

/* Writes one line to the standard error stream: "level N: " and the
 * formatted text (a newline is added). Every level is written, and errno
 * is left as it was, so callers may log between a failing call and their
 * look at errno. */
void util_log(int level, const char *format, ...) UTIL_PRINTF_FORMAT(2, 3);
/* A printable text for an errno value, in a per-thread buffer that the
 * thread's next call overwrites; the caller does not release it. */
const char *syserrmsg(int error);
/* Reads the next line that holds something besides blanks, tabs and a
 * comment (from the character comment to the end of the line) into buffer,
 * without its newline, comment and trailing white space. *lineno (when
 * lineno is not null) counts every line read, skipped ones included.
 * Returns 0 for a line, 1 at the end of the input, -3 with errno from the
 * stream when reading fails, and -2 with errno EOVERFLOW for a line that
 * does not fit in buflen - 1 characters (the rest of that line is read and
 * dropped, so the next call goes on after it); -1 with errno EINVAL for
 * missing arguments or a buflen below 2. */
int util_getline(FILE *fp, char *buffer, int buflen, char comment, int *lineno);

/* ---- Timed descriptor I/O (gatedio) ---- */

/* Transfer exactly n bytes on descriptor fd, waiting with select before each
 * transfer and continuing partial transfers; interrupted and would-block
 * calls are retried. The time-out bounds the total waiting of the call: to
 * milliseconds for utilRead/utilWrite, to seconds for util_read/util_write;
 * 0 requires the descriptor to be ready at once. Results:
 *   n        done (also for n of 0 or less, without waiting); errno as on
 *            entry (the read functions set it to 0 on entry)
 *   0..n-1   time-out, with the count transferred before it; ETIMEDOUT
 *   -1       select failed, or (write functions) write failed; errno from
 *            that call. Also a descriptor that a select set cannot hold
 *            (below 0 or 1024 and above), with EBADF
 *   -2       (read functions) read failed; errno from read
 *   -3       (read functions) end of file or peer closed; ECONNRESET
 * A write is one write of all remaining bytes: on a blocking descriptor it
 * may block beyond the time-out, so writers give a non-blocking one.
 * utilWrite refuses an n of 2^31 or more with -1 and EINVAL.
 * util_read traces every step through util_log at level 3. */
INT32 utilRead(int fd, UINT8 *buffer, INT32 n, INT32 to);
INT32 utilWrite(int fd, const UINT8 *buffer, UINT32 n, INT32 to);
long util_read(int fd, void *buffer, long n, int to);
long util_write(int fd, const void *buffer, long n, int to);

/* ---- Buffered output streams (Spoolway) ---- */

#define SPOOLWAY_BUFFER_SIZE 131072
#define SPOOLWAY_NAME_SIZE 4096

/* An append-only output file, identified by the path name it was opened
 * with. Bytes collect in cBuff and are appended to the file (created with
 * mode 0666 less the umask) when the buffer is full and another byte
 * arrives, or on a flush; the file is opened and closed at every flush. */
typedef struct Spoolway {
    char cBuff[SPOOLWAY_BUFFER_SIZE];   /* bytes not yet in the file */
    char cFileName[SPOOLWAY_NAME_SIZE]; /* at most 4095 characters */
    int nBytes;                         /* bytes held in cBuff */
    long nTotalBytes;                   /* bytes accepted since the open */
} Spoolway;

/* Every stream lives in one process-wide registry without a lock: use the
 * streams from one thread. A second call leaves a registry that is already
 * set up alone (its streams stay), and the first open sets it up when no
 * call was made. */
void utilInitOutputStreamBuffers(void);
/* The stream of that exact name (byte comparison, a longer name is cut to
 * 4095 characters), created empty on its first open without touching the
 * file; null when it cannot be stored or pFileName is null. */
Spoolway *utilOpenSpoolway(const char *pFileName);
/* Returns n, or -1: for a null stream or buffer or a negative n (errno
 * EINVAL), or when a flush needed to make room fails; the bytes before the
 * point of failure are then buffered and nTotalBytes is unchanged. */
int utilWriteSpoolway(Spoolway *p, const void *pBuff, int n);
/* Appends the buffered bytes to the file with one write: 1 when the buffer
 * is empty afterwards (an empty buffer does not touch the file); -1 when
 * open or write fails (errno from that call) or the write is short (errno
 * as it was). Bytes that reached the file in a short write leave the
 * buffer, so a later flush never writes a byte twice. */
int utilFlushBuffer(Spoolway *p);
/* Flushes every stream in the order of opening, ignoring failures; 0. */
int utilFlushAllSpoolway(void);
/* Flushes every stream and releases them all (earlier pointers become
 * invalid); bytes whose flush fails are lost. Streams may be opened again. */
void utilDestroyOutputStreamBuffers(void);

/* ---- Small helpers (colfit, twostate, detachd, optsnap, kvsplit, sizemult) ---- */

/* Prints text with at most len characters a line, or len - 1 and the
 * continuation character cont on broken lines when cont is not 0; a
 * non-empty output ends with a newline. Returns 0; -1 (no stream), -2 (no
 * text), -3 (no room for a character) or -4 (cont not printable ASCII) with
 * errno EINVAL before any output; -5 when the stream has its error set. */
int util_colfit(FILE *fp, const char *text, int len, char cont);

/* The 8 binary digits of value, most significant first; buf must hold 9
 * bytes, and a null buf selects a static one that the next such call
 * overwrites. */
char *utilBinString(UINT8 value, char *buf);
/* Each byte as 8 digits, most significant byte first, one blank between
 * bytes, no newline. */
void utilPrintBinUINT8(FILE *fp, UINT8 value);
void utilPrintBinUINT16(FILE *fp, UINT16 value);
void utilPrintBinUINT32(FILE *fp, UINT32 value);

/* For a single-threaded program at start-up. utilFork ignores SIGTTOU,
 * SIGTTIN and SIGTSTP, flushes every stdio stream (so that buffered output
 * is neither lost nor written by both processes), puts "/dev/null" on the
 * standard input, output and error when it can be opened, and forks:
 * 0 in the child, the child's id in the parent, -1 on failure. */
pid_t utilFork(void);
/* TRUE in the background process, FALSE when it cannot be made; the calling
 * process ends with exit(0). */
BOOL utilBackGround(void);
/* utilBackGround; the background process's id or -1. The arguments have no
 * effect. */
pid_t util_detachd(int ignsigcld, int closefd);

/* Logs the socket-level options of sd at loglevel through util_log, always
 * 11 lines; an option that cannot be read is logged at level 1 as
 * "(ignored)". Reading SO_ERROR clears a pending error of the socket. */
void util_optsnap(int sd, int loglevel);

/* Reads the next "identifier value" pair (separated by blanks, tabs or an
 * equals sign; double quotes keep blanks in a value) with util_getline,
 * skipping comments after '#'. Returns 0 with *identifier and *value
 * pointing into a static buffer valid until the next call; -1 with errno
 * EINVAL for a line without exactly two fields or a null argument; any
 * other status of util_getline unchanged (1 at the end of the input, -2 for
 * an over-long line, -3 when the stream cannot be read). */
int util_kvsplit(FILE *fp, int *lineno, char **identifier, char **value);

/* The number in string (as atol reads it) times 1024 when the last
 * character is 'k' or 'K', which is cut off in place. A product beyond
 * the range of a long gives LONG_MAX or LONG_MIN with errno ERANGE. */
long util_sizemult(char *string);

#ifdef __cplusplus
}
#endif

#endif /* PAKVERT_UTIL_H */
