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

/* Mode 0: a kit routine that meets an error prints a message and ends the
 * program. Mode 1: it reports the error through its result only. */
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
 * fmt 0 (JULIAN_FMT): "yyyy.ddd hh:mm:ss.ffff" (fraction in units of 100 us).
 * fmt 1 (MONTHS_FMT): "yyyy.mm.dd hh:mm:ss.ffff".
 * Unknown formats give format 0. */
#define JULIAN_FMT 0
#define MONTHS_FMT 1
char *time_to_str(INT_TIME it, int fmt);

/* Nearest integer, halves away from zero. */
int roundoff(double value);

#ifdef __cplusplus
}
#endif

#endif /* PAKVERT_KIT_H */
