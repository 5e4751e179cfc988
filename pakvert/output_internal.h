// What the converter's output files share between the plain write of a
// timeseries (output.cpp) and the write of one that continues across inputs
// (continuing*.cpp, continuing.h). Private to those.
#ifndef PAKVERT_OUTPUT_INTERNAL_H
#define PAKVERT_OUTPUT_INTERNAL_H

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "channels.h"

namespace pakvert_output {

struct FreeDeleter {
    void operator()(char *p) const { std::free(p); }
};
using PackedRecords = std::unique_ptr<char, FreeDeleter>;

// What became of the records of a write: each outcome has its own message.
enum class Outcome {
    Packed,      // records made, not yet written
    Unsupported, // the header's encoding has no sample buffer
    CannotPack,  // the packer cannot lay out these samples in records
    NotWritten,  // the records could not be written whole
    Written,
};

struct Packing {
    Outcome outcome = Outcome::Packed;
    int status = 0; // the packer's result
    int nblocks = 0;
    int npacked = 0;
    PackedRecords records;
};

struct HeaderCopyDeleter {
    void operator()(DATA_HDR *hdr) const { free_data_hdr(hdr); }
};

// How a continuing timeseries whose first record changed is written: the
// first records packed again, the records the copy's words fill laid out
// again from them, and the records of the samples after those packed.
// Made without touching the copy or the channel, so that it can be made
// ahead on another core.
struct RelayPlan {
    PackedRecords head; // the first `headKept` records of the write
    int headKept = 0;
    int firstRecordSamples = 0;
    long long from = 0; // the sample the copy's words are taken over from
    int capacity = 0;   // data words of a record
    struct Cut {
        long long start; // first sample of the record laid out again
        int x0;
        int xn;
    };
    std::vector<Cut> cuts;      // the records laid out again
    long long relayEnd = 0;     // the sample after them
    int lastSample = 0;         // the sample before relayEnd
    std::vector<char> fromCopy; // the copy's samples from relayEnd on, when it lies in the copy
    PackedRecords tail;         // the records from relayEnd on
    int tailBlocks = 0;
    int tailHistory = 0; // the last sample of the timeseries
};

// A channel's timeseries packed ahead of the end-of-input write, on a copy
// of its header, so that the channels pack at once on several cores while
// files are opened, written and reported one channel after the other.
struct Prepacked {
    std::unique_ptr<DATA_HDR, HeaderCopyDeleter> hdr;
    Packing packing;
    char kitMessages[KIT_ERRMSG_LEN] = "";
    // For a timeseries that continues a copy on disk, only the buffered
    // samples are packed, as the records that follow the copy's; and its
    // first record again, which either holds the samples it held (`first`)
    // or not (`relay`, when the records can be laid out again).
    bool continued = false;
    bool declined = false; // continued, but the records cannot be taken over
    bool tailOnly = false; // continued, for a write of the records from the buffer's on
    int needsB1001 = 0;
    PackedRecords first;
    std::unique_ptr<RelayPlan> relay;
};

struct DiskCopy;

// What packing a channel's timeseries reads of the channel, and all it
// reads: taken on the main thread (packSourceOf). A packing thread gets
// only this, for a channel the main thread leaves as it is until the write
// has taken the thread's records.
struct PackSource {
    const int index;                            // of the channel in h
    const DATA_HDR *const shdr;                 // the channel's header, copied before a pack
    const decltype(hash_info::databuf) databuf; // the sample buffer
    const int nout;                             // samples buffered
    const BOOL questionableTime;                // is_questionable_ttag
    const float rate;                           // av_rate, for blockette 100
    const KIT_QUALITY_RUN *const qualityRuns;   // the samples' timing quality runs
    const int qualityRunCount;
    const unsigned qualityEpoch;
    const DiskCopy *const disk; // the timeseries' copy on disk
};

// ---- output.cpp ----

// The start time of the current timeseries can be fixed.
bool startKnown(const hash_info &rec);
// What packing channel rec's timeseries reads of it, as it is now.
PackSource packSourceOf(const hash_info &rec);
// The buffer member that holds samples of the header's encoding, or null.
void *samplesFor(const hash_info &rec, const DATA_HDR &shdr);
void *samplesFor(const PackSource &source, const DATA_HDR &shdr);
// A copy of the header with blockette list of its own; null without memory.
DATA_HDR *copyHeader(const DATA_HDR &original);
// Where the write of channel rec's records begins in its file; -1 (errno
// set) when the file cannot be positioned.
long long positionForWrite(hash_info &rec);
// Packs the whole buffered timeseries in the encoding of `shdr` (the
// channel's header or a copy); the kit's messages go to `kitMessages` when
// given.
Packing packRecords(const PackSource &source, DATA_HDR *shdr, char *kitMessages);
// Prepares and packs the channel's timeseries on a copy of its header; null
// when that cannot be done quietly (the write then does it itself).
std::unique_ptr<Prepacked> prepack(const PackSource &source);
// Writes the records to the channel's file in one block and, once they are
// there, removes the timeseries' earlier partial copy.
Outcome writeRecords(hash_info &rec, Packing &packing);

// One write of a timeseries' records into its channel's file from `at` on
// (over the timeseries' earlier copy when the file was reopened to hold it,
// else at the file's end). It makes room for the whole copy before a byte
// of it is written, so that a full file system or a file-size limit stops
// it before it begins; when a call fails, report() names the stream, the
// file, the call and its error, and takes back what was written, so that
// no sample stands in two files.
class RecordWrite {
  public:
    RecordWrite(hash_info &rec, long long at);
    // Room for `bytes` from `at` on. Files that cannot reserve room
    // (devices, file systems without it) are written as they are.
    bool reserve(long long bytes);
    // Writes `bytes` at `offset`, whole.
    bool write(const void *data, size_t bytes, long long offset);
    // Reads `bytes` at `offset`, whole.
    bool read(void *data, size_t bytes, long long offset);
    // The records end at `end`: the stream is positioned there and whatever
    // of the earlier copy lies beyond is cut off.
    bool finish(long long end);
    // A failure of `what` with the system error `error` (0: none); FALSE.
    bool fail(const char *what, int error);
    // Reports the failure and takes back what the write put in the file.
    void report();

  private:
    hash_info &rec_;
    long long at_;
    long long lengthBefore_ = -1; // of a regular file; -1 otherwise
    bool inPlace_;
    bool begun_ = false; // a byte may have been written
    const char *what_ = "write";
    int error_ = 0;
};

// mkdir that accepts an existing directory; FALSE after the message.
bool makeDirectory(const char *path);
// Takes the lock of the directory `dir` that holds stream `stream`'s files
// for the rest of the run; FALSE (reported) when another run holds it.
bool lockStreamDirectory(const char *dir, const char *stream);
// Under -d, the trace of a write of `packing`'s records.
void traceWritten(const hash_info &rec, const Packing &packing);
// Sets what every record of the channel's write carries in `shdr`; FALSE
// when the header cannot be made ready (the reason printed when `report`).
bool prepareHeader(const PackSource &source, DATA_HDR *shdr, bool report);

// ---- layout.cpp ----

// Which days of a channel's buffered timeseries a write of the SDS layout
// writes: those it has come to the end of, or all.
enum class DaysToWrite { Complete, All };
// Writes channel i's buffered samples of those days into their day files
// and drops them from the buffer; results as pakvert_cvt_and_out's.
int writeDays(int i, DaysToWrite which);
// Packs the days every channel's next writeDays writes ahead, on several
// threads; the writes take the records over.
void packDaysAhead(DaysToWrite which);
// Ends the packing ahead and drops the records the writes did not take.
void dropDaysPacked();
// Makes the new contents of a day file from its present bytes (none when
// there is no such file, yet); FALSE, reported, when it cannot.
using DayFileMerge = std::function<bool(const std::vector<char> &present, const std::string &path,
                                        std::string &contents)>;
// Replaces stream `sncl`'s day file of SDS type `type` ('L': log messages)
// for the day of `time` with what `merge` makes of it, as the waveform day
// files are replaced: written under a name of its own, then renamed over
// the old one. FALSE, reported, when it cannot.
bool replaceDayFile(const char *sncl, const INT_TIME &time, char type, const DayFileMerge &merge);

} // namespace pakvert_output

#endif // PAKVERT_OUTPUT_INTERNAL_H
