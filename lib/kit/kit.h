/* The MiniSEED and time kit of the converter: the kit time types and their
 * conversions (with a compiled-in leap-second table), MiniSEED headers and
 * blockettes, and the record packer, whose record layout is done by libmseed.
 * C11 and C++ alike. */
#ifndef PAKVERT_KIT_H
#define PAKVERT_KIT_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Operating mode ------------------------------------------------------ */

/* Mode 0: a kit routine that meets an error prints a message and returns
 * its error result. Mode 1: it reports the error through its result only.
 * The kit never ends the program: its caller decides what an error means. */
#define QLIB2_CLASSIC 0
#define QLIB2_NOEXIT 1

/* The kit's current operating mode; read it, set it with init_qlib2. */
extern int qlib2_op_mode;

/* Sets the operating mode (0 or 1) and makes the kit's leap-second table
 * ready. Returns 0, or -1 for an unknown mode (the mode is then unchanged). */
int init_qlib2(int mode);

/* Prints each line of the null-terminated table `syntax`, using the line as
 * a printf format whose only argument is `cmdname`, followed by a newline. */
void print_syntax(const char *cmdname, const char *const *syntax, FILE *fp);

/* ---- Time ---------------------------------------------------------------- */

/* Internal time: the second of the year counts leap seconds, so the last
 * second of a year with an inserted leap second is 31536000 (or 31622400
 * in a leap year). */
typedef struct {
    int year;   /* e.g. 2016 */
    int second; /* second of the year, from 0, leap seconds counted */
    int usec;   /* microseconds, 0 to 999999 */
} INT_TIME;

/* Broken-down UTC time. `second` is 60 during an inserted leap second. */
typedef struct {
    int year;   /* e.g. 2016 */
    int doy;    /* day of year, 1 to 366 */
    int month;  /* 1 to 12 */
    int day;    /* day of month, 1 to 31 */
    int hour;   /* 0 to 23 */
    int minute; /* 0 to 59 */
    int second; /* 0 to 60 */
    int usec;   /* microseconds, 0 to 999999 */
} EXT_TIME;

/* Number of entries of the compiled-in leap-second table, and the moment
 * (leap-second-free seconds since 1970) just after the n-th inserted second,
 * i.e. the midnight at which TAI-UTC grew. -1 for n out of range. */
int kit_leap_second_count(void);
double kit_leap_second_nepoch(int n);

/* Leap-second-free seconds since 1970-01-01 00:00:00 UTC ("nepoch") to
 * internal time. Times before 1970 are converted as well. */
INT_TIME nepoch_to_int(double nepoch);
/* Internal time to leap-second-free seconds since 1970. During an inserted
 * leap second the result is that of the following second's start. */
double int_to_nepoch(INT_TIME it);
/* Internal time to seconds since 1970 with leap seconds counted ("tepoch"):
 * the leap seconds inserted between 1972 and the moment are added. */
double int_to_tepoch(INT_TIME it);
/* Seconds since 1970 with leap seconds counted to internal time. */
INT_TIME tepoch_to_int(double tepoch);

/* Internal time to broken-down time (second 60 during a leap second). */
EXT_TIME int_to_ext(INT_TIME it);
/* Broken-down time to internal time, from year, day of year, hour, minute,
 * second and microseconds; month and day of month are not used. Fields out
 * of their ranges carry into the next field. */
INT_TIME ext_to_int(EXT_TIME et);

/* a - b in microseconds, leap seconds counted. */
double tdiff(INT_TIME a, INT_TIME b);
/* `it` moved by the given seconds and microseconds (add_dtime: microseconds
 * as a real, rounded to the nearest), leap seconds counted. */
INT_TIME add_time(INT_TIME it, int seconds, int usec);
INT_TIME add_dtime(INT_TIME it, double usec);

/* Text of a time in a static buffer that the next call overwrites.
 * fmt 0 (JULIAN_FMT): "yyyy.ddd hh:mm:ss.ffff" (fraction in units of 100 us,
 * truncated like the seconds of file names, so a time never reads as the
 * next second).
 * fmt 1 (MONTHS_FMT): "yyyy.mm.dd hh:mm:ss.ffff".
 * Unknown formats give format 0. */
#define JULIAN_FMT 0
#define MONTHS_FMT 1
char *time_to_str(INT_TIME it, int fmt);

/* Nearest integer, halves away from zero. */
int roundoff(double value);

/* ---- MiniSEED header and blockettes -------------------------------------- */

/* SEED field types, as the records hold them. */
typedef unsigned char SEED_UBYTE;
typedef char SEED_CHAR;
typedef unsigned short SEED_UWORD;
typedef short SEED_WORD;
typedef int SEED_LONG;
typedef float SEED_FLOAT;

/* Data format codes (SEED encodings) of DATA_HDR.data_type. */
#define UNKNOWN_DATATYPE 0
#define INT_16 1
#define INT_24 2
#define INT_32 3
#define IEEE_FP_SP 4
#define IEEE_FP_DP 5
#define STEIM1 10
#define STEIM2 11

/* Word orders: 0 little-endian, 1 big-endian (SEED's own). */
#define SEED_LITTLE_ENDIAN 0
#define SEED_BIG_ENDIAN 1

/* The data-quality flag of a questionable time tag. */
#define DQ_QUESTIONABLE_TIME_TAG 0x80

#define DH_STATION_LEN 5
#define DH_CHANNEL_LEN 3
#define DH_LOCATION_LEN 2
#define DH_NETWORK_LEN 2

/* Blockette header, as it opens every blockette. */
typedef struct {
    SEED_UWORD type; /* blockette type, e.g. 100 */
    SEED_UWORD next; /* offset of the next blockette in the record; the packer links them */
} BLOCKETTE_HDR;

/* Blockette 100, the actual sample rate: 12 bytes. */
typedef struct {
    BLOCKETTE_HDR hdr;
    SEED_FLOAT actual_rate;
    SEED_CHAR flags;
    SEED_CHAR reserved[3];
} BLOCKETTE_100;

/* One blockette of a header's list: `len` bytes at `pb` (blockette header
 * included), held in SEED (big-endian) word order whatever order the caller
 * handed it in. Owned by the header. */
typedef struct bs {
    unsigned char *pb;
    int len;
    int type;
    int wordorder;
    struct bs *next;
} BS;

/* The timing quality of a run of samples: from sample `first` (counted from
 * the timeseries' first sample, the one at DATA_HDR.begtime) up to the next
 * run's first sample. */
typedef struct {
    long long first;
    int quality; /* 0 to 100 % */
} KIT_QUALITY_RUN;

/* A MiniSEED header: what the packer writes into every record. The rate is
 * SEED's factor/multiplier pair, taken as is into the records:
 *   factor > 0, mult > 0: factor * mult samples/s
 *   factor > 0, mult < 0: factor / -mult samples/s (1.5 = 3, -2)
 *   factor < 0, mult > 0: mult / -factor samples/s (0.1 = -10, 1)
 *   factor < 0, mult < 0: 1 / (factor * mult) samples/s
 * A factor of 0 is no rate; a multiplier of 0 is taken as 1. */
typedef struct data_hdr {
    int seq_no;                          /* sequence number of the first record */
    char station_id[DH_STATION_LEN + 1]; /* NUL-terminated */
    char location_id[DH_LOCATION_LEN + 1];
    char channel_id[DH_CHANNEL_LEN + 1];
    char network_id[DH_NETWORK_LEN + 1];
    INT_TIME begtime;         /* time of the first sample */
    INT_TIME endtime;         /* time of the last sample (informative) */
    INT_TIME hdrtime;         /* header time (informative for packing) */
    int num_samples;          /* informative */
    int num_data_frames;      /* Steim frames per record (informative) */
    int sample_rate;          /* rate factor */
    int sample_rate_mult;     /* rate multiplier */
    int num_blockettes;       /* entries of pblockettes */
    int num_ticks_correction; /* time correction, 0.0001 s */
    int first_data;           /* informative; the packer lays records out */
    int first_blockette;      /* informative */
    BS *pblockettes;          /* blockette list, null when empty */
    int data_type;            /* SEED encoding, e.g. STEIM2 */
    int blksize;              /* record length in bytes */
    unsigned char activity_flags;
    unsigned char io_flags;
    unsigned char data_quality_flags; /* e.g. DQ_QUESTIONABLE_TIME_TAG */
    char record_type;                 /* data-quality indicator: D, R, Q or M */
    int timing_quality;               /* clock quality, 0 to 100 %, for blockette 1001 */
    int hdr_wordorder;                /* SEED_BIG_ENDIAN or SEED_LITTLE_ENDIAN */
    int data_wordorder;               /* must equal hdr_wordorder for packing */
    int xm1;                          /* last integer sample packed: Steim history */
    /* Timing quality sample by sample, in increasing order of `first`; null
     * for one quality (timing_quality) throughout. Not owned: it must stay
     * in place while records are packed with the header. */
    const KIT_QUALITY_RUN *quality_runs;
    int num_quality_runs;
} DATA_HDR;

/* Packing attributes of an encoding and record length. */
typedef struct {
    int sample_size; /* bytes per sample; 0 for Steim (compressed) */
    int alignment;   /* alignment of the data section: 64 Steim frame, 2/4/8 otherwise;
                        0 when the kit cannot pack the encoding */
    int nframes;     /* Steim frames of a record of blksize bytes with a data section at
                        64; 0 for other encodings */
    int nbytes;      /* data bytes of such a record */
} MS_ATTR;

/* The defaults that new_data_hdr gives the next header. Each returns 0, or
 * -1 (and changes nothing) for a value it does not know. */
int set_hdr_wordorder(int wordorder);
int set_data_wordorder(int wordorder);
int set_record_type(char record_type);

/* The machine's word order, SEED_LITTLE_ENDIAN or SEED_BIG_ENDIAN; -1 until
 * get_my_wordorder has been called, which sets it and returns it. */
extern int my_wordorder;
int get_my_wordorder(void);

/* A new zero-filled header with the current defaults (word orders, record
 * type), sequence number 1 and record length 4096; null when no memory.
 * Release it with free_data_hdr, which also releases its blockettes. */
DATA_HDR *new_data_hdr(void);
void free_data_hdr(DATA_HDR *hdr);

/* Appends (where -1) or inserts before entry `where` (0 = first) a copy of
 * the `l` bytes of a blockette of type `type`, given in word order
 * `wordorder`. Blockette 100 is converted to SEED order; other blockettes
 * must be handed in big-endian order. Blockette 1000 is the packer's own and
 * is refused. Returns 1 on success, 0 on failure (bad argument, type that
 * does not match the bytes, no memory). */
int add_blockette(DATA_HDR *hdr, const void *str, int type, int l, int wordorder, int where);

/* The attributes for the header's encoding and record length; alignment 0
 * (with a message on stderr) when the encoding cannot be packed. */
MS_ATTR get_ms_attr(DATA_HDR *hdr);

/* Timing quality, in percent, of samples timed from a clock offset that a
 * good clock last confirmed `elapsed` seconds (of the data's own time)
 * before or after them: 90 less one for every started ten minutes
 * (elapsed rounded to the microsecond), never below 10. */
int kit_carried_timing_quality(double elapsed);

/* The nominal rate of a header's factor/multiplier pair in samples/s
 * (0 for no rate). */
double kit_nominal_rate(int factor, int mult);
/* SEED's factor/multiplier pair for the rate of a sample interval of `nsint`
 * nanoseconds. The simplest fraction of two numbers up to 32767 whose
 * interval lies within 1 ns + 1e-8 * nsint of nsint states the rate exactly:
 * factor and 1 for a whole rate, -period and 1 for a period of whole seconds,
 * factor and -divisor otherwise. A rate no such fraction states gets the
 * nearest pair of a factor up to 32767 and a multiplier: factor * mult
 * samples/s for rates of 1 and above, a period of factor * mult seconds
 * (both negative) below. Returns 0; -1 (pair 0, 1: no rate) for an interval
 * of 0, and -1 with nothing set when a pointer is null. */
int kit_interval_to_factmult(unsigned long long nsint, int *factor, int *mult);

/* ---- Record packing ------------------------------------------------------ */

/* Size of a message buffer handed to ms_pack2_data. */
#define KIT_ERRMSG_LEN 256

/* Packs num_samples samples (int for Steim and INT_*, float for IEEE_FP_SP,
 * double for IEEE_FP_DP) into records of hdr->blksize bytes, in the header's
 * word order, each record: sequence number counting up from hdr->seq_no
 * (six digits, 999999 followed by 1; a seq_no above 999999 counts as the
 * number it wraps to),
 * quality indicator hdr->record_type, station/network/channel/location, start
 * time from hdr->begtime advanced by the samples before the record (leap
 * seconds counted), the header's exact rate pair, flags and time correction;
 * blockette 1000, then `init_bs` (one-time blockettes, first record only)
 * and then the header's blockettes; blockette 1001 when start times need
 * microseconds or the header has quality runs (the fixed header then holds
 * the start rounded to 100 us, the blockette the signed rest, -50 to +49 us,
 * and the timing quality: with quality runs the lowest of the runs that hold
 * the record's samples, else hdr->timing_quality; each must lie within 0 to
 * 100). A record during which an inserted leap second ends (its first sample
 * before the midnight that follows 23:59:60, its last sample at or after it)
 * carries activity flag 0x10 in addition to hdr->activity_flags: readers take
 * the flag to mean that the record's start time plus (samples - 1) sample
 * intervals overstates its last sample's time by the inserted second, and
 * subtract it. A record that ends within 23:59:60 or starts at or after its
 * end carries no flag; the kit's table knows no removed leap seconds, so flag
 * 0x20 is never set. The Steim difference of the first sample starts from
 * hdr->xm1, and hdr->xm1 receives the last sample packed; nothing else of
 * *hdr changes. A sample whose Steim difference does not fit the encoding
 * (30 bits for Steim-2, 32 for Steim-1), from its predecessor or from
 * hdr->xm1, starts a new record, in which it is stored whole; such records
 * are not filled.
 *
 * With ms_len 0 the kit allocates the records (malloc; the caller frees
 * *pp_ms with free) and packs all samples. With ms_len > 0, *pp_ms is the
 * caller's buffer of ms_len bytes and only the records that fit are made;
 * *n_samples then tells how many samples they hold.
 * Messages go to p_errmsg (KIT_ERRMSG_LEN bytes) when it is given,
 * otherwise to stderr.
 *
 * Returns 0 with *n_blocks records and *n_samples samples; -2 for a record
 * length below 128 or not a power of two ("Warning: invalid blksize: %d\n"),
 * no samples (without a message), a record too small to hold data after its blockettes, an
 * encoding or rate the kit cannot write, a timing quality outside 0 to 100,
 * or a caller buffer too small for one record; -1 when the packer fails or
 * memory runs out. */
int ms_pack2_data(DATA_HDR *hdr, BS *init_bs, int num_samples, void *data, int *n_blocks,
                  int *n_samples, char **pp_ms, int ms_len, char *p_errmsg);

/* What a packed record of `hdr`'s word order and record length says of
 * itself: the samples it holds, and whether its blockette chain holds a
 * blockette of `type` (0 when the chain cannot be followed). */
int kit_record_samples(const char *record, const DATA_HDR *hdr);
int kit_record_has_blockette(const char *record, const DATA_HDR *hdr, int type);

/* Whether fresh memory advised for huge pages gets them in this process:
 * transparent huge pages neither set to never nor disabled for the process.
 * Where they are not, memory is best put in place in large steps. */
int kit_huge_pages_on(void);

/* Makes the settings the packer and libmseed's record reader take once per
 * process (libmseed reads its byte-order overrides from the environment on
 * its first pack and its first read), so that threads may pack and read
 * records at once after it. Safe to call from any thread, any number of
 * times; every pack call makes it too. */
void kit_pack_ready(void);

/* The sequence number of record `index` (from 0) of a call packing from
 * sequence number seq_no: six digits, 999999 followed by 1. */
int kit_sequence_number(int seq_no, long long index);

/* Writes that sequence number into the first six bytes of `record`, as the
 * packer does. */
void kit_put_sequence_number(char *record, int seq_no, long long index);

/* Packs, as ms_pack2_data with the kit's own record buffer (freed by the
 * caller with free), samples that continue a timeseries of which
 * `samples_before` samples were packed by earlier calls from the same
 * hdr->begtime: record start times count those samples, so the records are
 * those a single call over the whole timeseries would make from that sample
 * on, given the same Steim history (hdr->xm1: the sample before) and
 * sequence number. Blockette 1001: every record carries it when with_b1001
 * is 1, none when 0, and with -1 it is decided for these records as
 * ms_pack2_data decides it for a call; *needs_b1001 tells whether some
 * record needs it (its start time needs microseconds, or the header has
 * quality runs). Results as ms_pack2_data's; -2
 * also for a negative samples_before or a with_b1001 other than -1, 0 and 1. */
int kit_pack_continued(DATA_HDR *hdr, long long samples_before, int with_b1001, int num_samples,
                       void *data, int *n_blocks, int *n_samples, char **pp_ms, int *needs_b1001,
                       char *p_errmsg);

/* Whether the record of `hdr`'s timeseries whose first sample follows
 * `samples_before` samples needs blockette 1001, as the packer judges the
 * records it lays out: its start time needs the blockette's microseconds,
 * or the header has quality runs (every record then carries its quality).
 * 1 or 0 (0 also for a null header or a negative count). */
int kit_start_needs_microseconds(const DATA_HDR *hdr, long long samples_before);

/* The time the packer gives the sample of `hdr`'s timeseries that follows
 * `samples_before` samples from hdr->begtime (leap seconds counted). */
INT_TIME kit_sample_time(const DATA_HDR *hdr, long long samples_before);

/* How many samples of `hdr`'s timeseries, from hdr->begtime on, the packer
 * times before `when`: the index of the first sample at or after it. */
long long kit_samples_before(const DATA_HDR *hdr, INT_TIME when);

/* ---- Steim-2 records laid out again ------------------------------------- */

/* A Steim-2 timeseries packed in one pass is one sequence of data words,
 * each laid out from the differences that follow it, cut into records of a
 * fixed number of words. So when a timeseries' first record comes to hold
 * other samples, the words of the records after it stay what they were from
 * the first word both layouts begin at the same sample on, and those records
 * can be laid out again from the earlier copy's words without packing the
 * samples anew. */

/* One data word of a Steim-2 record: the word (host order), its code from
 * the frame's control word, the differences it holds, the first of them and
 * their sum. */
typedef struct {
    unsigned int word;
    unsigned char code;
    unsigned char count;
    int first;
    long long sum;
} KIT_STEIM_WORD;

/* The data words of a Steim-2 record of `hdr`'s word order and record length,
 * in order, up to the first empty one; *x0 and *xn are the record's first
 * and last sample and *capacity the data words the record has room for.
 * Each word's first difference and sum are given with with_sums 1 (0
 * otherwise). The number of words, or -1 when the record does not read as
 * Steim-2 (a word of no known layout, more words than `room`). */
int kit_steim2_words(const char *record, const DATA_HDR *hdr, KIT_STEIM_WORD *words, int room,
                     int with_sums, int *x0, int *xn, int *capacity);

/* Lays `count` data words into the data frames of `record`, a full record of
 * the timeseries of `hdr` whose header and blockettes are kept, with first
 * and last sample x0 and xn and `count` words' samples, and writes the
 * header's own values into it as the packer does for record `index` of a
 * write from hdr->seq_no whose first sample follows `samples_before` samples
 * of the timeseries from hdr->begtime (with blockette 1001 when with_b1001
 * is 1). `count` must fill the record. 0, or -1 when it does not or the
 * record's blockettes are not the header's. */
int kit_steim2_lay(char *record, const DATA_HDR *hdr, const KIT_STEIM_WORD *words, int count,
                   int x0, int xn, long long index, long long samples_before, int with_b1001);

/* ---- Strings ------------------------------------------------------------- */

/* Removes trailing blanks of a string in place; returns the string. */
char *trim(char *str);

#ifdef __cplusplus
}
#endif

#endif /* PAKVERT_KIT_H */
