// What the converter keeps between packets, inputs and writes of one run,
// beside the channel table and the run settings: one object, made anew by
// pakvert_run_reset, so that a run in the same process after another starts
// from nothing the first one left. Each member is changed by the file its
// group names alone.
//
// Kept elsewhere, with lives of their own:
// - the run settings and the command line's own words (cmdline.cpp; the
//   --state path in state_file.cpp), set anew by each command line; the
//   channel table (h, num_sncl) and the run's failure flag
//   (pakvert_run_failed), emptied and cleared by pakvert_forget_run;
// - the temporary input's path, directory and flag (temp_input.cpp; the
//   signal handler reads them at any time);
// - the walk over the inputs and the input inflated ahead (run.cpp's
//   InputWalk), and the current input's name for messages (reader.cpp's
//   pakvert_input_label, set and cleared by the walk for each input);
// - the packing threads and the jobs they fill, with the writing thread's
//   place in those jobs (write.cpp's packAhead, prepackChannels and
//   prepacked; layout.cpp's dayPacking, aheadJobs and aheadTaken): they live
//   from the start of a packing ahead to its end within one write, are
//   joined and dropped there, and are defined so that at exit the threads are
//   joined before the jobs they write into are destroyed, an order that
//   objects of two files would not have;
// - the record reader (started anew for each input), the progress line and
//   its terminal, and the leap-second table (read once for the process).
#ifndef PAKVERT_RUN_STATE_H
#define PAKVERT_RUN_STATE_H

#include <array>
#include <cstddef>
#include <memory>
#include <sys/types.h>
#include <vector>

#include "continuing.h"
#include "log_channel_state.h"
#include "soh_state.h"
#include "state_file.h"

struct PakvertRun {
    // ---- loop.cpp ----

    // Channel names whose packets have a zero sample interval; each is
    // reported once per run.
    char zeroRateNames[PAKVERT_NCHAN * 4][sizeof(NUV10_TSHDR::cname)] = {};
    int zeroRateCount = 0;

    // Packets of channels that the map file does not name, in the current
    // input; beyond the table's room, further channels are only counted.
    struct UnmappedChannel {
        char name[sizeof(NUV10_TSHDR::cname)];
        long packets;
    };
    UnmappedChannel unmappedChannels[64] = {};
    int unmappedCount = 0;
    long unmappedOtherPackets = 0;

    // Byte offset of the packet pakvert_pkt_read returned last, in the
    // uncompressed stream.
    long long packetOffset = 0;

    // A packet that waits for its channel's next packet before it is judged.
    struct Waiting {
        bool valid = false;
        long long offset = 0;
        NUV10_TS ts;
    };
    Waiting waiting[PAKVERT_NCHAN];

    // The out-of-sequence drops since the channel's last appended packet.
    struct DropRun {
        long count = 0;
        double from = 0; // begin of the first, seconds since 1970
        double to = 0;   // just after the last sample of the latest-ending one
    };
    DropRun dropRuns[PAKVERT_NCHAN];

    // One decoded packet record for each input, overwritten by each packet.
    NUV10_TS packet;

    // ---- accumulate.cpp ----

    // A sample buffer's reservation of whole huge pages.
    struct Reservation {
        void *base;
        size_t bytes;
        size_t populated; // bytes from base whose pages are known to be in place
    };
    // Every buffer member's reservation, by its address; a few dozen at most.
    std::vector<Reservation> reservations;
    // The bytes of samples all channels' buffers can hold, their capacities
    // added up.
    size_t heldSampleBytes = 0;
    // Whether the system puts a range of pages in place on request.
    bool populateWorks = true;

    // ---- continuing.cpp ----

    // What stands on disk of each channel's timeseries.
    std::array<pakvert_output::DiskCopy, PAKVERT_NCHAN> copies;

    // ---- continuing_renumber.cpp, continuing_repack.cpp ----

    // One buffer for every renumbering write, and one for every streamed
    // repack, of the run (each kind is made one at a time): fresh memory
    // would be faulted in again every time.
    std::vector<char> renumberBatch;
    std::vector<char> repackPool;

    // ---- output.cpp ----

    // The stream directories this run holds, by device and inode: a
    // directory whose lock the run has taken is not locked again (a second
    // flock on a new descriptor would meet the run's own lock).
    struct LockedDirectory {
        dev_t device;
        ino_t inode;
        int fd; // holds the lock; -1: another run held it, and the stream is not written
    };
    std::vector<LockedDirectory> lockedDirectories;

    // ---- layout.cpp ----

    // Samples of each channel's current timeseries already written into day
    // files, and so no longer buffered: the buffer's first sample follows them.
    long long writtenBefore[PAKVERT_NCHAN] = {};

    // ---- soh.cpp ----

    // The state-of-health streams of the map file's '@' lines.
    std::vector<SohStream> sohStreams;

    // ---- log_channel.cpp ----

    LogChannel logChannel;

    // ---- state_file.cpp ----

    // The state read, noted and saved, and the descriptor that holds the
    // state file's lock (pakvert_state_close lets it go).
    StateFileUse stateFile;
};

// The run's object. Only the main thread uses it; the packing threads read
// the copies on disk of the channels they pack, which the main thread does
// not change meanwhile.
extern PakvertRun pakvert_run_state;
inline PakvertRun &pakvert_run() { return pakvert_run_state; }

// Makes the run's object anew. For a program that runs the converter more
// than once (pakvert_forget_run), once the run holds no stream lock, no lock
// of the state file and no sample buffer any more, and packs no day ahead.
void pakvert_run_reset();

#endif // PAKVERT_RUN_STATE_H
