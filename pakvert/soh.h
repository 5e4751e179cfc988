// The streams that hold what a packet stream says besides its samples: the
// log channel (log_channel.cpp), fed by log-message packets and
// station-processor log records. Map lines whose first field begins with
// '@' name them (soh.cpp). Private to the converter.
#ifndef PAKVERT_SOH_H
#define PAKVERT_SOH_H

#include <string>

#include "nuv10.h"
#include "pakvert.h"

// ---- Map lines (soh.cpp) ----

// Takes the map line `name STA.NET.CHA.LOC` of a name beginning with '@'
// ("@LOG"), whose stream name the map reader has checked. Empty when taken,
// otherwise why it is refused.
std::string pakvert_soh_map_line(const char *name, const char *sncl, int lineno);
// After the whole map file: checks what the lines taken need of the others,
// refusing a line through `refuse`. FALSE when the run must end.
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
// Writes the run's log messages, in time order, into the log channel's file;
// at the end of the run. FALSE (reported) when they cannot be written.
BOOL pakvert_log_write(void);
// Forgets the run's messages and the mapping.
void pakvert_log_forget(void);

#endif // PAKVERT_SOH_H
