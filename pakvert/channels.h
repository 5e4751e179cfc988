// The converter's channel stages: the channel table and its map file, the
// accumulation of each channel's timeseries, the MiniSEED output files and the
// per-packet timing judgement. Private to the converter; the per-file loop and
// the tests include it.
#ifndef PAKVERT_CHANNELS_H
#define PAKVERT_CHANNELS_H

#include <array>
#include <cstddef>
#include <cstdio>
#include <string>

#include "kit.h"
#include "nuv10.h"
#include "pakvert.h"

// Records in the channel table, and the room the name lookup table is made with.
inline constexpr int PAKVERT_NCHAN = 26;
inline constexpr int PAKVERT_HASH_SIZE = 78;

// One output stream. The fields from `key` to `last_valid_offset` are the
// channel table's, in its order and meaning; those after them are the
// converter's own bookkeeping.
struct hash_info {
    char *key;                 // channel name of the map file; owned, the lookup key
    char sncl[256];            // "STA.NET.CHA.LOC" as the map file gives it
    DATA_HDR *shdr;            // MiniSEED header; null until the first packet
    int index;                 // own index in h
    NUV10_TSHDR first_ihdr;    // first packet of the current timeseries
    NUV10_TSHDR prev_ihdr;     // packet added before the last one
    NUV10_TSHDR curr_ihdr;     // packet added last
    long ts_nsamp;             // samples in the current timeseries
    long ts_npkt;              // packets in the current timeseries
    long chan_nsamp;           // samples since the run began
    long chan_npkt;            // packets since the run began
    int nout;                  // samples held in the buffer
    size_t nalloc;             // buffer capacity, in samples
    float av_rate;             // average rate of the current timeseries, samples/s
    UINT64 first_offset;       // ns; 0: the timeseries start cannot be fixed
    UINT64 curr_offset;        // ns; 0: none known
    BOOL is_reboot;            // a digitizer reboot is under way
    BOOL is_questionable_ttag; // records get the questionable-time-tag flag
    BOOL large_offset;         // a large offset change is being bridged
    struct {
        int *p_int;
        float *p_float;
        double *p_double;
    } databuf;  // exactly the member of the header's encoding is used; owned
    FILE *outf; // open output file of this input, or null
    struct {
        NUV10_TSHDR pkt; // packet with the largest |error|
        REAL64 value;    // that |error| in seconds; most negative double until a packet is added
        long ts_nsamp;   // samples of the timeseries before that packet
        BOOL clock_ok;   // its clock status
    } error;
    BOOL is_first_pkt;         // TRUE until the channel's first packet has been taken
    BOOL is_sequential;        // every packet followed its predecessor in system time
    UINT64 first_valid_offset; // ns, for the statistics
    UINT64 last_valid_offset;  // ns, for the statistics
    BOOL type_refused;         // a packet of a foreign sample type was refused (warned once)
    BOOL foreign_tags_warned;  // its time tags are not analysed (warned once)
    // Packets the timing analysis dropped in the current input, by reason;
    // reported and cleared at the end of each input.
    struct {
        long identical;       // byte-for-byte repeats of the previous packet's time tag
        long out_of_sequence; // behind or overlapping their predecessor
        long reboot;          // without clock after a jump, before the reboot ended
        long discard_limit;   // at or past the -D system time
    } dropped;
    BOOL pkt_timed;       // the packet just judged had a good clock or was rebuilt from a
                          // known offset
    BOOL first_pkt_timed; // so had the first packet of the current timeseries: its times
                          // stand even when no start offset is known
    // Timing quality. The packet just judged gets pkt_quality (0 to 100, or
    // one of the PAKVERT_QUALITY_ marks while its offset is not known yet);
    // the samples of the current timeseries keep theirs in `quality` (runs
    // of equal quality; owned, null before the first packet).
    int pkt_quality;
    struct SampleQuality *quality;
    unsigned quality_epoch; // grows whenever earlier samples' quality changes
    BOOL confirmed;         // a packet was timed from its own good clock ...
    double confirmed_at;    // ... and began then (seconds since 1970)
    BOOL offset_given;      // curr_offset is the -O offset, no good clock since
    // Inserted leap seconds between the start of the timeseries, timed back
    // from a later packet's offset, and that packet: the start lies that
    // much later than its leap-second-free time says.
    int start_leap_seconds;
    char outpath[PAKVERT_MAXPATH + 1]; // path of outf
};

extern hash_info h[PAKVERT_NCHAN];

// ---- Channel table and stream naming (channels.cpp) ----

// Reads `mapfile` into the table. FALSE, after the message, when it cannot be
// opened or read, holds a NUL byte or maps no channel: the run ends (status 1). Lines whose stream
// name cannot fill a SEED header (fewer than four parts, a part longer than its field, a channel
// code of fewer than three characters, a code of other characters than
// upper-case letters and digits, a '/', a field over 255 characters) and
// lines of more than 511 characters are refused with a message naming the
// line. A blank location is written "STA.NET.CHA." or "STA.NET.CHA.--".
BOOL pakvert_read_mapfile(void);
// Returned by pakvert_hash_new and pakvert_hash_update after the message of
// a failure that ends the run (status 1).
inline constexpr int PAKVERT_HASH_RUN_ENDS = -2;
// Index of `channel`, entering it when new; -1 when the table is full.
int pakvert_hash_new(const char *channel, const char *sncl);
// Clears the counters, pointers and flags of record i; releases nothing.
void pakvert_hash_reset(int i);
// Index of the packet's channel (making its MiniSEED header on the first
// packet), -1 for a channel the map file does not name, or
// PAKVERT_HASH_RUN_ENDS when the header cannot be made.
int pakvert_hash_update(NUV10_TSHDR *ihdr);
DATA_HDR *pakvert_create_hdr(NUV10_TSHDR *ihdr, int i);
// A name taken from a packet (station, channel), fit for a message: the
// packet library's nuv10PrintableName (bytes outside printable ASCII become
// \xNN; a printable name comes back unchanged).
std::string pakvert_printable_name(const char *name);
// The station, network, channel and location codes the records of stream
// name `sncl` carry (a blank location is empty).
std::array<std::string, 4> pakvert_stream_codes(const char *sncl);
// SEED encoding code for a NUV10 sample type; 0 for an unknown type.
int pakvert_output_datatype(int input_type);
// TRUE when the packet's samples belong in the buffer member of channel i's
// encoding (all integer types go together). FALSE refuses the packet: it
// must not be timed or added, and the run's exit status becomes 1. Warns
// once per channel.
BOOL pakvert_pkt_type_ok(int i, const NUV10_TSHDR *ihdr);

// TRUE when the packet's sample interval differs from that of channel i's
// current timeseries (warned under -w as every warning): the packet begins a
// timeseries of its own.
BOOL pakvert_rate_changes(int i, const NUV10_TSHDR *ihdr);
// Gives channel i's MiniSEED header the packet's sample rate, and a new
// blockette 100 at the next write; the record sequence numbers, the Steim
// history and the quality flags carry on. FALSE without memory.
BOOL pakvert_take_rate(int i, NUV10_TSHDR *ihdr);

// ---- Timeseries accumulation (accumulate.cpp) ----

void pakvert_reset_timeseries(int i, NUV10_TSHDR *ihdr, BOOL clock_ok, BOOL reset_seq_no);
// Adds header times and samples. The caller has checked the sample type
// (pakvert_pkt_type_ok): the buffer holds one element type. These four
// return FALSE, after the message, when the samples cannot be buffered (no
// memory, the run's memory limit, an unknown sample type): the run ends.
BOOL pakvert_pkt_add(int i, const NUV10_TS &ts, REAL64 error, BOOL clock_ok);
void pakvert_pkt_add_hdr(int i, const NUV10_TSHDR &ihdr);
BOOL pakvert_pkt_add_data(int i, const NUV10_TSDAT &data);
BOOL pakvert_alloc_data(int i);
// Releases channel i's sample buffer members and clears their pointers.
void pakvert_free_data(int i);
// Puts `count` samples of the buffer's element type before the buffered ones.
BOOL pakvert_prepend_samples(int i, const void *samples, int count);
// Drops the first `count` buffered samples.
void pakvert_drop_samples(int i, int count);

// Timing quality marks of a packet whose offset is not known yet: it is
// timed, with the packets before it, once a later packet fixes the start.
inline constexpr int PAKVERT_QUALITY_LEAP_PENDING = -1; // good clock at a leap second
inline constexpr int PAKVERT_QUALITY_UNTIMED = -2;      // no good clock
// The timeseries' start has been fixed: the packets marked pending get
// their quality, those of PAKVERT_QUALITY_LEAP_PENDING `leapQuality`, the
// others the carried quality for their distance from `confirmedAt`, their
// begin times counted from `start` by the sample interval `sint`.
void pakvert_quality_resolve(int i, int leapQuality, double confirmedAt, double start, double sint);
// Channel i's quality runs for the packer, as held now; null when none.
const KIT_QUALITY_RUN *pakvert_quality_runs(int i, int *count);
// Gives channel i's current timeseries these quality runs in place of its own.
void pakvert_quality_replace(int i, const KIT_QUALITY_RUN *runs, int count);

// ---- MiniSEED output (output.cpp) ----

// Whether the output tree can take every stream's directory: `outdir` is
// there or can be made in its parent, and each stream directory is there or
// can be made in `outdir`. FALSE after the message the first write would
// print ("Cannot create directory"), so that a run can end before it reads
// any input.
BOOL pakvert_check_output_dirs(void);
// 0 when the channel's output file is open; 1 on failure (reported), also
// when another run holds the lock of the stream's directory.
int pakvert_open_output_file(int i);
// 0 when no file was open or it closed cleanly; non-zero when the close
// failed (data may be lost). The channel has no open file afterwards.
int pakvert_close_output_file(int i);
// Releases the locks the run holds on its stream directories; otherwise
// the end of the process does. For a program that runs the converter more
// than once (pakvert_forget_run).
void pakvert_release_stream_locks(void);
// 0 written (or nothing to write); -2 the input must end; 1 unsupported
// encoding, no open output file, or a failed write; other non-zero values
// are the packer's.
int pakvert_cvt_and_out(int i);
// pakvert_cvt_and_out for the end-of-input write: a timeseries that
// continues its copy in the file has only the records from its buffered
// samples on written (the copy's records before them wait, unsettled, for
// its end).
int pakvert_cvt_and_out_at_input_end(int i);
// Where channel i's timeseries ends (a new one begins, the run ends): gives
// the records of its copy that the end-of-input writes left as they were
// what the last write would have given them, so that the file is byte for
// byte that of packing the whole timeseries at that write. Its buffered
// samples are of no further use afterwards. Does nothing when no copy waits.
void pakvert_settle_copy(int i);
int pakvert_add_blockette_100(DATA_HDR *shdr, int i);
// Reports, as an error that fails the run, that channel i's buffered samples
// are about to be dropped unwritten because the start of their timeseries is
// not known; TRUE when it did. Called where they are dropped: at a timeseries
// break and at the end of the run (at the end of an input they stay buffered
// for the next input).
BOOL pakvert_report_unwritten(int i);
// Begins packing the buffered timeseries of the channels ahead, on several
// threads, for the end-of-input write that follows; that write
// (pakvert_cvt_and_out) then takes the records over and gives exactly what
// it would have packed itself. The channels are packed in their order, a few
// ahead of the one being written, so that the records held at once stay few.
void pakvert_prepack_start(void);
// Before the end-of-input write touches channel i: waits until its records
// packed ahead, if it has any, are ready. Called for the channels in order.
void pakvert_prepack_wait(int i);
// Ends the packing ahead and drops whatever the writes did not take.
void pakvert_drop_prepacked(void);
// After an end-of-input write of channel i: remembers where the records of
// its timeseries went, so that the next full write of the timeseries can
// remove them.
void pakvert_note_partial_copy(int i);
// Channel i's timeseries has no copy on disk (the channel is new, or a new
// timeseries begins); an earlier copy of the one before stays where it is.
void pakvert_forget_copy(int i);
void pakvert_file_print_stats(const char *file_name);

// ---- Output layout (layout.cpp) ----

// The longest path an output file of channel i can have in the run's layout.
size_t pakvert_longest_output_path(int i);
// Channel i begins a new timeseries: none of its samples are written yet.
void pakvert_layout_timeseries_begins(int i);
// Samples of channel i's current timeseries that its buffer no longer
// holds: its first buffered sample is the timeseries' sample of this index.
long long pakvert_samples_before_buffer(int i);
// At the end of the run, under the SDS layout: writes every channel's days
// still buffered. 0, or 1 when a write failed (reported). 0 under the
// stream layout, which has written everything at the inputs' ends.
int pakvert_write_remaining_days(void);
// Ends the packing of days ahead that a run left under way, before the
// run's object is made anew (pakvert_forget_run).
void pakvert_forget_layout(void);

// ---- Timing analysis (timing.cpp) ----

// Judges the packet against the channel's previous one: TRUE to append it,
// FALSE to drop it. Sets all four out-values on every call and may rebuild
// the time stamps of the packet, of the timeseries' first packet and of the
// max-error record.
BOOL pakvert_pkt_timing(int i, NUV10_TS *ts, BOOL *new_timeseries, REAL64 *error, BOOL *clock_ok,
                        BOOL *reset_seq_no);
// Whether the packet must wait for its channel's next packet before it is
// judged: its system time (own time without Merl tags) jumps forward from
// the channel's last packet, or its sample interval differs from that one's.
BOOL pakvert_pkt_suspect(int i, const NUV10_TSHDR *ihdr);
// What the channel's next packet tells of a packet that waits.
enum {
    PAKVERT_LOOKAHEAD_HELD_FIRST, // judge the waiting packet, then the next
    PAKVERT_LOOKAHEAD_NEXT_FIRST, // the next one is a late packet that closes the
                                  // gap before the waiting one: it goes first
    PAKVERT_LOOKAHEAD_DAMAGED,    // the next one goes on from the channel's last
                                  // packet, not from the waiting one: that is damaged
};
int pakvert_pkt_lookahead(int i, const NUV10_TSHDR *held, const NUV10_TSHDR *next);
// Whether `next` goes on from `last` as a packet of the same timeseries: the
// same sample interval, and it begins after the other's last sample and
// less than one interval after where the other predicts.
BOOL pakvert_pkt_continues(const NUV10_TSHDR *last, const NUV10_TSHDR *next);
// External time, system time, PPS time and clock offset (ext - pps) of the
// begin tag's Merl member, in nanoseconds.
void pakvert_get_ttag_info(NUV10_TSHDR *ihdr, UINT64 *ext, UINT64 *sys, UINT64 *pps,
                           UINT64 *offset);
// The start offset of a timeseries whose packets keep their own times (time
// tags of another family than Merl): the packet's own offset, never 0.
UINT64 pakvert_own_offset(const NUV10_TSHDR *ihdr);
// Rebuilds the header's begin and end times from a system time and a clock
// offset, both in nanoseconds.
void pakvert_fix_timestamp(NUV10_TSHDR *ihdr, UINT64 sys, UINT64 offset);
// Advances both tags' external time by delta seconds.
void pakvert_fix_ext(NUV10_TSHDR *ihdr, INT64 delta);
// The debug description of a header, on the error stream.
void pakvert_print_ttag_info(NUV10_TSHDR *ihdr);

#endif // PAKVERT_CHANNELS_H
