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

#include "nuv10.h"
#include "pakvert.h"

// The --state argument; empty when the run keeps no state.
extern char pakvert_state_path[PAKVERT_MAXPATH + 1];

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
// Lets go of the lock and forgets the state; for every end of a run.
void pakvert_state_close(void);

#endif // PAKVERT_STATE_FILE_H
