// The converter's shared declarations: run settings and the functions that
// the stages of the per-file loop offer each other.
//
// Names in the converter, one style for each kind of name:
// - Names the converter's contract gives (the run settings, `h` and
//   `hash_info` with its fields, the `pakvert_` functions, the kit's and the
//   packet library's names) are used as given.
// - Functions and globals a stage offers the other files beside those (in
//   pakvert.h, channels.h, leapseconds.h, progress.h, holds.h,
//   temp_input.h, followed_input.h) take the
//   snake_case and prefix of the contract's names next to them:
//   `pakvert_prepend_samples`, `pakvert_max_memory`, `leap_seconds_between`; so
//   do namespaces (`pakvert_output`).
// - Every other function, member function included, is camelCase and says
//   what it does or gives: `readMapLine`, `kindOfEncoding`.
// - Types, enumerators and constants are CamelCase: `SampleKind`,
//   `Outcome::Written`, `InitialSamples`; constants in a header that C code
//   or the whole converter sees are PAKVERT_ and upper case.
// - Variables and struct members are camelCase, but for the fields the
//   converter adds to `hash_info`, which keep the record's snake_case; a
//   class's private data members end in '_'.
#ifndef PAKVERT_PAKVERT_H
#define PAKVERT_PAKVERT_H

#include <cstdio>

#include "nuv10.h"
#include "platform.h"

// Nanoseconds in a tic, the unit of the Merl system counters and of the -O,
// -S and -D options.
inline constexpr UINT64 PAKVERT_NANOS_PER_TIC = NUV10_NSEC_PER_TIC;

// Path buffers hold at most this many characters plus the terminator.
inline constexpr int PAKVERT_MAXPATH = 255;
// The packet buffer: the largest NUV10 record the converter reads.
inline constexpr int PAKVERT_PKTBUF = 16384;

// Run settings: set by pakvert_cmdlineargs, afterwards only read (num_sncl is
// counted up while the map file is read).
extern int debug;
extern int warn;
extern char outdir[PAKVERT_MAXPATH + 1];
extern char mapfile[PAKVERT_MAXPATH + 1];
extern int mseed_blksize;
extern int num_sncl;
extern int date_fmt;
extern int no_gzip;
extern int statistics;
extern int timing_opt;
extern double errtol;
extern UINT64 init_offset;
extern UINT64 start_new;
extern UINT64 discard_from;
// The bytes of samples the run may hold in memory; 0 for no limit. Set from
// the environment variable PAKVERT_MAX_MEMORY, by default half the machine's
// memory.
extern unsigned long long pakvert_max_memory;

// How the output tree is laid out (-L): a directory per stream with a file
// per timeseries, or the SeisComP Data Structure's day files.
enum class PakvertLayout { Stream, Sds };
extern PakvertLayout pakvert_layout;

// Set by any stage that lost or could not place data without ending the run
// (a refused map line, samples dropped unwritten, an earlier partial copy
// that could not be removed): the run then ends with status 1.
extern BOOL pakvert_run_failed;

// Command line. Ends the run for -h, --help and --version (status 0) and for
// a bad command line (status 1).
void pakvert_cmdlineargs(int argc, char **argv);
int pakvert_get_blksize(const char *str);
// Prints the usage text and ends the run with `status`.
[[noreturn]] void pakvert_usage_exit(const char *cmdname, int status);
// Makes the channel table from the map file and checks the output tree;
// FALSE after the message of a failure that ends the run (status 1).
BOOL pakvert_init(void);

// Results of pakvert_pkt_read.
enum {
    PAKVERT_READ_ERROR = -1, // the input ended on a read error (reported)
    PAKVERT_READ_END = 0,    // normal end of the input
    PAKVERT_READ_TS = 1,     // a time-series packet was decoded
    PAKVERT_READ_BADTS = 2,  // a time-series packet could not be decoded (reported, skipped)
};
int pakvert_pkt_read(FILE *fp, NUV10_TS *ts);

// Results of pakvert_process_file besides 0 (the input was read completely).
enum {
    PAKVERT_INPUT_INCOMPLETE = 1, // a read error or an undecodable packet
    PAKVERT_WRITE_FAILED = -2,    // a write in the middle of the input failed
    // A failure that ends the run (reported): no memory for samples or a
    // header, an unknown sample type. Nothing more is read, written or
    // printed; the output files are closed and the run ends with status 1.
    PAKVERT_RUN_ENDS = -100,
};
int pakvert_process_file(FILE *input, const char *file_name);
// The two halves of pakvert_process_file, which the run calls apart so that
// the next input can be got ready between them. The read half reads every
// packet of `input`: 0, PAKVERT_INPUT_INCOMPLETE, or PAKVERT_WRITE_FAILED and
// PAKVERT_RUN_ENDS, after which the input is done with. The write half takes
// a 0 or PAKVERT_INPUT_INCOMPLETE from it, writes what is buffered, reports
// on the input and prints its statistics: 0, PAKVERT_INPUT_INCOMPLETE or
// PAKVERT_RUN_ENDS.
int pakvert_read_input(FILE *input);
int pakvert_write_input(const char *file_name, int read);
// The current input as the user named it (for a gzip input, with the
// temporary file it is read from), for messages that locate a record. Set by
// the run while the input is converted.
extern const char *pakvert_input_label;
void pakvert_remove_blanks(char *string);
// Writes every channel's buffered samples at the end of an input and closes
// its file; 0, 1 when a write or a close failed, or PAKVERT_RUN_ENDS.
int pakvert_write(const char *file_name);
// Warns (when warnings are on) of the map file's channels that no input of
// the run has sent a packet of. Before pakvert_clean_up.
void pakvert_report_unused_channels(void);
void pakvert_clean_up(void);
// In place of pakvert_clean_up when the run ends on a failure: closes the
// channels' output files and releases what the clean-up would, without a
// message.
void pakvert_abandon_run(void);
// For a program that runs the converter more than once in one process (the
// fuzz targets do, once per input): after pakvert_clean_up, releases the keys
// of channels that never took a packet and empties the channel table, so
// that pakvert_init can read a map file again. Run settings stay as they are.
void pakvert_forget_run(void);

// How a run ended; pakvert_main turns it into the exit status.
enum class PakvertOutcome {
    Converted,               // every input read and written in full
    Failed,                  // an input or some data failed; the run went on
    Ended,                   // a failure ended the run
    StandardInputWriteFailed // a write in the middle of the standard input failed
};

// The whole run: command line, inputs, clean-up. Returns the exit status.
// A program may call it more than once, each time with the run settings
// as the command line gives them.
int pakvert_main(int argc, char **argv);

#endif // PAKVERT_PAKVERT_H
