// The state file of --state: what the timing analysis knows of each channel
// at the end of a run, so that the next run over the following input times
// it as one run over both inputs would. Private to the converter.
//
// The file is text: a first line "pakvert-state VERSION", then one line per
// channel of name=value words, then a line "before " and the same words for
// each channel whose last run took a saved state up: that state, so that a
// run over the last run's input again is judged as that run was. It is replaced as a whole (a new
// file in the same directory, synced, renamed over the old one) and only when a run has ended well;
// a run that fails or is killed leaves it as it was. A lock file beside it ("FILE.lock", never
// removed) keeps two runs from using one state file at once.
#ifndef PAKVERT_STATE_FILE_H
#define PAKVERT_STATE_FILE_H

#include <string>
#include <vector>

#include "nuv10.h"
#include "pakvert.h"

// The --state argument; empty when the run keeps no state.
extern char pakvert_state_path[PAKVERT_MAXPATH + 1];

// One channel's state. The last packet is kept as the fields of its header
// that the judgement of the next packet reads; the timeseries it belongs to
// as the time its next sample is expected at.
struct SavedChannel {
    std::string key;    // channel name of the map file
    std::string stream; // "STA.NET.CHA.LOC"
    // The last packet appended.
    long long tag = 0; // time-tag family
    long long nsamp = 0;
    unsigned long long nsint = 0;
    double sint = 0, srate = 0, beg = 0, end = 0, epoch = 0, endEpoch = 0;
    long long datatype = 0;
    unsigned long long merlExt = 0, merlSys = 0, merlPps = 0, merlStatus = 0, merlFlags = 0;
    unsigned long long tagExt = 0, tagSys = 0, tagHz = 0, tagOffset = 0;
    // The channel.
    long long packets = 0; // appended since the channel's first packet, over all runs
    unsigned long long firstOffset = 0, currOffset = 0;
    long long reboot = 0, largeOffset = 0, questionable = 0, sequential = 0, firstTimed = 0;
    long long confirmed = 0, offsetGiven = 0;
    double confirmedAt = 0;
    // Where the timeseries' next sample is expected, on the scale the
    // cumulative error is measured on, and the inserted seconds between it
    // and its time without leap seconds.
    double nextBegin = 0;
    long long startLeapSeconds = 0;
};

// What the run holds of the state file; a member of the run's object.
struct StateFileUse {
    // The state read at the start of the run, updated at its end.
    std::vector<SavedChannel> saved;
    // Of each channel, the state its last run took up: a run over that run's
    // input again (a day converted twice) takes it up in turn and is judged as
    // that run was, where the saved state no longer fits its first packet.
    std::vector<SavedChannel> before;
    // The states this run took up.
    std::vector<SavedChannel> takenUp;
    bool kept = false; // the run keeps a state file
    int lockFd = -1;   // holds the lock of the state file
};

// Locks and reads the state file when the run keeps one. A missing file is
// an empty state. FALSE, after the message, when another run holds the lock
// or the file cannot be read, is damaged or of an unknown version: the run
// ends (status 1) before it reads any input.
BOOL pakvert_state_open(void);
// At channel i's first packet of the run (after its timeseries has been
// begun on it): takes up the channel's saved state when the packet continues
// the saved last packet, or a reboot was under way; else the state the last
// run took up, on the same terms; otherwise warns, naming the stream and why
// the saved state does not fit, and the channel starts afresh.
void pakvert_state_restore(int i, const NUV10_TSHDR *first);
// Before the channels are released at the end of the run: notes the state
// of every channel that took packets in this run.
void pakvert_state_note_channels(void);
// Writes the noted state in place of the file. FALSE after the message when
// it cannot: the run fails and the file stays as it was.
BOOL pakvert_state_save(void);
// Lets go of the lock; for every end of a run, before the run's object is
// made anew (pakvert_forget_run), which forgets the state.
void pakvert_state_close(void);

#endif // PAKVERT_STATE_FILE_H
