/* The converter's leap-second table: read once per run, on the first lookup,
 * from the file named by the environment variable "LEAPSECONDS", else from
 * "/usr/local/lib/leapseconds" or, when that does not exist, the time-zone
 * database's "/usr/share/zoneinfo/leapseconds". The packet timing analysis asks it whether a
 * packet begins at a leap second. C11 and C++ alike. */
#ifndef PAKVERT_LEAPSECONDS_H
#define PAKVERT_LEAPSECONDS_H

#include "kit.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LEAPSECONDS_ENV "LEAPSECONDS"
#define LEAPSECONDS_DEFAULT_FILE "/usr/local/lib/leapseconds"
/* Read instead when the variable is unset and the default file does not exist. */
#define LEAPSECONDS_SYSTEM_FILE "/usr/share/zoneinfo/leapseconds"
#define MAX_LEAPSECONDS 100

/* One leap second. */
typedef struct lsinfo {
    EXT_TIME exttime; /* as written in the file; usec always 0 */
    INT_TIME inttime; /* the kit's internal time of the moment */
    int leap_value;   /* +1 inserted second, -1 removed second */
    int total_offset; /* sum of leap_value over this and all earlier entries */
    double tepoch;    /* seconds since 1970, leap seconds counted */
    double nepoch;    /* seconds since 1970, leap seconds not counted */
} LSINFO;

struct lstable {
    int initialized;                /* set by the first load attempt, whatever its outcome */
    int nleapseconds;               /* accepted entries, 0 to MAX_LEAPSECONDS */
    LSINFO lsinfo[MAX_LEAPSECONDS]; /* in file order, which is time order */
};

/* The run's one table. */
extern struct lstable lstable_local;

/* Loads the table on its first call; every later call returns the first
 * call's status without reading again. Returns 0 when the file was read
 * without error, 1 when it cannot be opened, -1 when the path is neither a
 * regular file nor a character device or a read error occurred, -4 after a
 * format error (with the kit in mode 0 a format error ends the program with
 * status 1). A line holding a NUL byte is a format error, and so is a file
 * of more than 10,000 lines (the rest is not read). Messages go to the
 * standard error stream. */
int init_leap_second_table_local(void);

/* The entry whose leap-second-free moment equals `nepoch` rounded down to a
 * whole second, the later one of duplicates; NULL when there is none.
 * Loads the table first if that has not been tried yet; a load that ends in
 * an error (a status below 0) fails the run (pakvert_run_failed), which goes
 * on with the entries read. */
LSINFO *is_leap_second_n(double nepoch);

/* The inserted seconds of the table that begin a whole second after a
 * moment later than `from` and no later than `to` (leap-second-free seconds
 * since 1970), less the removed ones there: how much longer than its
 * leap-second-free length that span is. Loads the table as is_leap_second_n. */
int leap_seconds_between(double from, double to);

/* For tests only: forgets the table and the recorded status, so that the
 * next lookup or load reads the file again. The converter never calls it. */
void leap_second_table_reset_for_tests(void);

#ifdef __cplusplus
}
#endif

#endif /* PAKVERT_LEAPSECONDS_H */
