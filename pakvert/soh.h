// The streams that hold what a packet stream says besides its samples: the
// log channel (log_channel.cpp), fed by log-message packets and
// station-processor log records, and the clock's state-of-health channels
// (soh.cpp), fed by the packets of a mapped time-series channel. Map lines
// whose first field begins with '@' name them. Private to the converter.
#ifndef PAKVERT_SOH_H
#define PAKVERT_SOH_H

#include <string>

#include "nuv10.h"
#include "pakvert.h"

// ---- Map lines (soh.cpp) ----

// Takes the map line `name STA.NET.CHA.LOC` of a name beginning with '@'
// ("@LOG", "@LCQ:SRC", "@LCE:SRC", "@LCS:SRC"), whose stream name the map
// reader has checked. Empty when taken, otherwise why it is refused.
std::string pakvert_soh_map_line(const char *name, const char *sncl, int lineno);
// After the whole map file: makes the state-of-health channels of the lines
// taken; a line whose source channel the map file does not name is refused
// through `refuse`. FALSE when the channel table is full.
BOOL pakvert_soh_map_done(void (*refuse)(int lineno, const std::string &why));

// ---- Log channel (log_channel.cpp) ----

// Sets the log channel's stream; a second call replaces nothing.
void pakvert_log_map(const char *sncl);
BOOL pakvert_log_mapped(void);
// Takes a log-message packet or station-processor log record framed at byte
// `offset` of the current input; FALSE when the log channel is not mapped or
// the record is of another type (the caller goes on as without it).
BOOL pakvert_log_take(const UINT8 *record, int length, int type, long long offset);
// The begin time of a time-series packet just read: the time of the
// station-processor log records that follow it.
void pakvert_log_packet_time(double begin);
// Writes the run's log messages, in time order, into the log channel's file
// (its day files under the SDS layout); at the end of the run. FALSE
// (reported) when they cannot be written.
BOOL pakvert_log_write(void);

// ---- State-of-health channels (soh.cpp) ----

// Channel i's packet `hdr`, as the timing analysis left it, has been added
// to its timeseries with the cumulative timing `error` (seconds). Feeds the
// state-of-health channels of source i. PAKVERT_RUN_ENDS without memory, 0
// otherwise; `failed` is set when a write failed.
int pakvert_soh_packet(int i, const NUV10_TSHDR &hdr, REAL64 error, bool &failed);
// Channel i begins a new timeseries on its next packet (after its buffered
// samples were written): its state-of-health channels write theirs and
// begin anew too. Same results as pakvert_soh_packet.
int pakvert_soh_break(int i, BOOL reset_seq_no, bool &failed);
// Before the end-of-input write: the state-of-health channels take what
// their sources learnt since (start times fixed later, timing quality, the
// questionable-time flag).
void pakvert_soh_sync(void);
// Whether channel i is a state-of-health channel (fed by no packet of its own).
BOOL pakvert_soh_channel(int i);

#endif // PAKVERT_SOH_H
