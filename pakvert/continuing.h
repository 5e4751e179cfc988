// The continuing write: a timeseries that goes on across the inputs of a
// run is written at every input's end, and where it ends, over its earlier
// copy on disk; every way of writing it gives the bytes the plain pack of
// the whole timeseries would. WriteTimeseries (output.cpp) is the one way
// in to them all; the ways, in the order it tries them:
// - packed ahead, plain pack (output.cpp): without a copy on disk, the whole
//   buffered timeseries, packed ahead on another core or at the write.
// - tail write (continuing_renumber.cpp): at an input's end, only the
//   records from the buffered samples on; the copy's records before them
//   stay as they are, unsettled, until the timeseries ends.
// - relay (continuing_relay.cpp): where the first record packed again holds
//   other samples than before, the copy's Steim-2 records are laid out
//   again from their data words.
// - renumbering in place (continuing_renumber.cpp): the first record packed
//   again, the copy's records renumbered, the buffered samples after them.
// - streamed repack (continuing_repack.cpp): the copy decoded a record at a
//   time and packed again with the buffered samples, in pieces.
// - restore then pack (continuing.cpp, output.cpp): the copy's samples put
//   back before the buffered ones, then the plain pack.
// Terms:
// - copy (DiskCopy): what stands on disk of the timeseries; partial while
//   the timeseries goes on in a later input. Changed in continuing.cpp alone.
// - take over: leave the copy's records in place (the tail write, the
//   relay, the renumbering) instead of packing their samples again.
// - kept samples: after a write only the samples from the record a longer
//   timeseries could pack otherwise on (a look-ahead before the end) stay
//   buffered; the copy's first `records` records hold the ones before.
// - history: the sample before the first one packed, which the first Steim
//   difference leads from (the header's xm1).
// - unsettled: the copy's records that a tail write left with an earlier
//   write's sequence numbers and first difference (pakvert_settle_copy).
// - rewrite: the channel's file reopened to be written over the partial
//   copy in it, from `rewriteAt` on.
#ifndef PAKVERT_CONTINUING_H
#define PAKVERT_CONTINUING_H

#include <memory>
#include <vector>

#include "output_internal.h"

namespace pakvert_output {

// The header fields that packing puts into every record's bytes, but for
// the sequence number and the Steim history (`xm1`), which each write gives
// anew, and the blockettes, compared laid end to end. Records packed with
// two headers equal in these fields (and in blockettes and timing quality)
// differ only in their sequence numbers and first difference.
#define PAKVERT_RECORD_HEADER_FIELDS(FIELD)                                                        \
    FIELD(station_id)                                                                              \
    FIELD(location_id)                                                                             \
    FIELD(channel_id)                                                                              \
    FIELD(network_id)                                                                              \
    FIELD(begtime.year)                                                                            \
    FIELD(begtime.second)                                                                          \
    FIELD(begtime.usec)                                                                            \
    FIELD(sample_rate)                                                                             \
    FIELD(sample_rate_mult)                                                                        \
    FIELD(num_ticks_correction)                                                                    \
    FIELD(first_data)                                                                              \
    FIELD(data_type)                                                                               \
    FIELD(blksize)                                                                                 \
    FIELD(activity_flags)                                                                          \
    FIELD(io_flags)                                                                                \
    FIELD(data_quality_flags)                                                                      \
    FIELD(record_type)                                                                             \
    FIELD(timing_quality)                                                                          \
    FIELD(hdr_wordorder)                                                                           \
    FIELD(data_wordorder)

// What became of a continuing timeseries' write: Declined when nothing was
// written and another way must be taken; RunEnds when the samples kept for
// the next write could not be held (reported): the run ends.
enum class Continued { Written, NotWritten, Declined, RunEnds };

// What is known of a channel's timeseries' copy on disk, from the writes
// of it so far. One per channel, written by continuing.cpp alone; the other
// files read it (diskCopyOf) and change it through the functions below.
struct DiskCopy {
    // Where the timeseries was last written at the end of an input. The
    // timeseries goes on in the next input and is written there again in
    // full; then this earlier, partial copy is cut off its file, so that no
    // sample stands in two files.
    bool partial = false;
    char path[PAKVERT_MAXPATH + 1] = "";
    long long offset = 0; // length of the file before the copy
    // >= 0: the channel's open file is the partial copy's, reopened; the
    // full copy is written over the partial one from this offset.
    long long rewriteAt = -1;
    // Offset of the last write's records in the channel's file; -1 when the
    // last write wrote nothing.
    long long writtenAt = -1;
    // An end-of-input write writes only the copy's records from the buffered
    // samples on: the records before them keep what earlier writes gave them
    // (their sequence numbers, and the first record its first difference),
    // so that a write costs the same however long the copy has grown. They
    // are given what the last such write would have given them once, when
    // the timeseries ends (pakvert_settle_copy), from what it started from.
    struct Unsettled {
        bool pending = false;
        int seqNo = 0;   // the header's seq_no when that write began
        int history = 0; // the header's xm1 then (the first record's difference base)
        int nout = 0;    // samples buffered after it
    } unsettled;
    // After a write, the samples of the timeseries' first records are dropped
    // from the buffer: they stand in the first `records` records of the
    // written copy, which later writes take over (leave as they are, renumber
    // or lay out again) or, when they cannot, decode to repack in full.
    long long samples = 0; // samples before the buffer's first; 0: the buffer holds them all
    int records = 0;       // records of the copy that hold them
    int firstRecordSamples = 0;
    int history = 0;           // the sample before the buffer's first (Steim difference base)
    bool withB1001 = false;    // the copy's records carry blockette 1001
    unsigned qualityEpoch = 0; // the channel's quality_epoch when the copy was written
    DATA_HDR hdr{};            // the header the copy was packed with; its blockette list is null
    unsigned char blockettes[64]{}; // that header's blockettes, laid end to end
    int blocketteBytes = 0;
};

// The copy of channel rec's timeseries.
const DiskCopy &diskCopyOf(const hash_info &rec);
// The last write of rec wrote nothing.
void forgetLastWrite(const hash_info &rec);
// The timeseries of rec has been written whole from `at` on in its file:
// its earlier partial copy in a file of another name is removed.
void noteWrittenWhole(hash_info &rec, long long at);
// The channel's file was reopened to hold the partial copy: the write goes
// over it. endRewrite: the write goes at the file's end.
void beginRewrite(const hash_info &rec);
void endRewrite(const hash_info &rec);
// After a write over the partial copy in the same file, cuts the file after
// it; FALSE (errno set) when that fails.
bool cutAfterRewrite(hash_info &rec);
// An end-of-input write left the copy's records before the buffered
// samples as they were, from `seqNo` and `history` with `nout` samples.
void leaveUnsettled(const hash_info &rec, int seqNo, int history, int nout);
// What the last end-of-input write left unsettled; the copy is settled
// afterwards (every write but that of the tail alone settles it).
DiskCopy::Unsettled takeUnsettled(const hash_info &rec);

// What a write that packed the whole timeseries leaves for the next: the
// copy's records up to `records` hold its first `samples` samples.
struct KeptRecords {
    long long samples;
    int records;
    int firstRecordSamples;
    int history; // the sample before the buffer's first (Steim difference base)
    bool withB1001;
};
// The records of channel rec's copy are those of the header as it is now.
void keepRecords(const hash_info &rec, const KeptRecords &kept);
// The copy's records were laid out again with the header they had.
void relaidRecords(const hash_info &rec, long long samples, int records, int firstRecordSamples,
                   int history);

// Whether headers `a` and `b` agree in every field of
// PAKVERT_RECORD_HEADER_FIELDS.
bool sameRecordFields(const DATA_HDR &a, const DATA_HDR &b);

// Steim-2 lays out each word from at most seven differences ahead, so a
// record that begins this many samples before the end of the packed samples
// is preceded by records that every longer timeseries repeats.
inline constexpr int LookaheadSamples = 8;
// Records read, renumbered and written back at a time.
inline constexpr int RenumberBatch = 256;

// The header's blockettes laid end to end (type, length, bytes); -1 when
// they do not fit `room`.
int layBlockettes(const DATA_HDR &hdr, unsigned char *out, int room);
// Whether the records packed with header `now` carry what the copy's
// records carry, but for their sequence numbers.
bool sameRecordHeader(const PackSource &source, const DATA_HDR &now);
// Bytes of a sample of a copy packed with `hdr`.
int elementSize(const DATA_HDR &hdr);
// Appends the samples of `count` records of the copy in `fd` at `offset`,
// from record `first` on, to `samples`; FALSE when they cannot be read back.
bool decodeRecords(int fd, long long offset, const DATA_HDR &hdr, int first, int count,
                   std::vector<char> &samples);
// After the records of a write over the copy in place from offset `at`:
// reports a rewrite that did not go through whole (FALSE); else takes the
// Steim history the records end with and removes the timeseries' earlier
// partial copy.
inline bool finishRewrite(hash_info &rec, RecordWrite &write, bool whole, long long at,
                          int history) {
    if (!whole) {
        write.report();
        return false;
    }
    rec.shdr->xm1 = history;
    noteWrittenWhole(rec, at);
    return true;
}

// PAKVERT_FULL_REPACK=1: a continuing timeseries is packed in full at every
// write (the reference the other ways must match).
bool fullRepack();
// PAKVERT_REPACK_CHUNK=N: every continuing write repacks from disk, N
// samples at a time; 0 when not set.
long long forcedRepackChunk();
// After a write of channel rec's records from index `recordsBefore` on,
// keeps in memory only the samples the next write needs.
void keepOnDisk(hash_info &rec, const char *records, int count, int recordsBefore,
                int firstRecordSamples, bool withB1001);
// Puts the samples of the copy on disk back before the buffered ones:
// Written when they are back, NotWritten when they cannot be read (reported),
// RunEnds when they cannot be held (reported).
Continued restoreFromDisk(hash_info &rec);

// ---- continuing_renumber.cpp ----

// Packs a continuing timeseries' buffered samples ahead (any thread); with
// `tailOnly`, for a write that leaves the copy's records before them as
// they are.
bool packContinued(const PackSource &source, const DATA_HDR &prepared, Prepacked *job,
                   bool tailOnly);
// The records that take channel rec's copy over, packed ahead in `job` or
// now; null, with nothing written, when the copy cannot be taken over.
std::unique_ptr<Prepacked> takeOverPacking(const hash_info &rec, std::unique_ptr<Prepacked> job,
                                           bool tailOnly);
// Writes only the records from the buffered samples on (`job`'s, packed
// with `tailOnly`) and leaves the copy's earlier ones as they are,
// unsettled: the tail write.
Continued writeTail(hash_info &rec, const Prepacked &job);
// Writes the first record again, renumbers the copy's records and writes
// `job`'s after them: the renumbering in place.
Continued renumberInPlace(hash_info &rec, const Prepacked &job);

// ---- continuing_relay.cpp ----

// The timeseries' first records packed again from `samples`, its first
// samples, with the Steim history and sequence number of `hdr` (the
// current write's); null when they cannot be.
PackedRecords packFirstRecords(const DATA_HDR &hdr, int withB1001, std::vector<char> &samples,
                               int &blocks);
// Plans laying the copy's records out again (RelayPlan) for a write with
// the prepared header `hdr`; null when the records laid out again would not
// be those of a full repack.
std::unique_ptr<RelayPlan> planRelay(const PackSource &source, const DATA_HDR &hdr, int fd,
                                     long long offset, int withB1001, PackedRecords head,
                                     int headBlocks, long long headCount, const char *following,
                                     int followingCount);
// Writes channel rec's continuing timeseries over its copy as `job`'s plan
// (relay) says: the relay.
Continued layOutAgain(hash_info &rec, const Prepacked &job);

// ---- continuing_repack.cpp ----

// Writes a continuing timeseries in full from its copy on disk and the buffer.
Continued repackFromDisk(hash_info &rec);

} // namespace pakvert_output

#endif // PAKVERT_CONTINUING_H
