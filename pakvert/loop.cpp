// The per-file packet loop in two halves: the read half decodes every
// time-series record the reader (reader.cpp) frames and hands each packet
// through the channel, timing, output and accumulation stages; the write half
// has the end-of-input write (pakvert_write, output.cpp) done and reports on
// the input. Then the run's clean-up.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <search.h>
#include <string>

#include "channels.h"
#include "kit.h"
#include "pakvert.h"
#include "progress.h"
#include "reader.h"
#include "run_state.h"
#include "soh.h"
#include "state_file.h"

namespace {

using UnmappedChannel = PakvertRun::UnmappedChannel;
using Waiting = PakvertRun::Waiting;
using DropRun = PakvertRun::DropRun;

// A packet with a zero sample interval cannot be timed: every packet would
// look like a jump. It is skipped before it can make a channel header.
bool hasZeroInterval(const NUV10_TSHDR &hdr) {
    if (hdr.nsint != 0)
        return false;
    for (int k = 0; k < pakvert_run().zeroRateCount; ++k) {
        if (std::strcmp(pakvert_run().zeroRateNames[k], hdr.cname) == 0)
            return true;
    }
    if (warn)
        std::fprintf(stderr,
                     "Warning: stream %s.%s has a zero sample interval (rate factor %d, multiplier "
                     "%d); its packets are skipped\n",
                     pakvert_printable_name(hdr.sname).c_str(),
                     pakvert_printable_name(hdr.cname).c_str(), hdr.dl.srate.factor,
                     hdr.dl.srate.multiplier);
    if (pakvert_run().zeroRateCount < static_cast<int>(std::size(pakvert_run().zeroRateNames)))
        std::strcpy(pakvert_run().zeroRateNames[pakvert_run().zeroRateCount++], hdr.cname);
    return true;
}

// Packets of channels that the map file does not name, in the current
// input. The map is the selection, but a channel left out by mistake must not
// go unnoticed: the input's end names them.
void noteUnmapped(const char *name) {
    for (int k = 0; k < pakvert_run().unmappedCount; ++k) {
        if (std::strcmp(pakvert_run().unmappedChannels[k].name, name) == 0) {
            ++pakvert_run().unmappedChannels[k].packets;
            return;
        }
    }
    if (pakvert_run().unmappedCount ==
        static_cast<int>(std::size(pakvert_run().unmappedChannels))) {
        ++pakvert_run().unmappedOtherPackets;
        return;
    }
    UnmappedChannel &added = pakvert_run().unmappedChannels[pakvert_run().unmappedCount++];
    std::snprintf(added.name, sizeof added.name, "%s", name);
    added.packets = 1;
}

std::string packetCount(long packets) {
    return std::to_string(packets) + (packets == 1 ? " packet" : " packets");
}

void reportUnmappedChannels() {
    if (pakvert_run().unmappedCount > 0 && warn) {
        std::sort(pakvert_run().unmappedChannels,
                  pakvert_run().unmappedChannels + pakvert_run().unmappedCount,
                  [](const UnmappedChannel &a, const UnmappedChannel &b) {
                      return std::strcmp(a.name, b.name) < 0;
                  });
        std::string list;
        for (int k = 0; k < pakvert_run().unmappedCount; ++k)
            list += (k == 0 ? "" : ", ") +
                    pakvert_printable_name(pakvert_run().unmappedChannels[k].name) + " (" +
                    packetCount(pakvert_run().unmappedChannels[k].packets) + ")";
        if (pakvert_run().unmappedOtherPackets > 0)
            list +=
                ", and " + packetCount(pakvert_run().unmappedOtherPackets) + " of further channels";
        std::fprintf(stderr, "Warning: %s: channels not in the map file: %s\n", pakvert_input_label,
                     list.c_str());
    }
    pakvert_run().unmappedCount = 0;
    pakvert_run().unmappedOtherPackets = 0;
}

// After a write failure that ends the input, the files it opened are closed
// without writing, so that the next input does not append to them.
void closeAllOutputFiles() {
    for (int i = 0; i < num_sncl; ++i)
        pakvert_close_output_file(i);
}

// The timing analysis drops packets by design; the operator learns how many
// and why, per channel and input.
void reportDroppedPackets() {
    for (int i = 0; i < num_sncl; ++i) {
        hash_info &channel = h[i];
        const long total = channel.dropped.identical + channel.dropped.out_of_sequence +
                           channel.dropped.reboot + channel.dropped.discard_limit;
        if (total > 0 && warn)
            std::fprintf(stderr,
                         "Warning: %s: %ld packets dropped: %ld identical repeats, %ld out of "
                         "sequence, %ld during a digitizer reboot, %ld at or past the -D limit\n",
                         channel.sncl, total, channel.dropped.identical,
                         channel.dropped.out_of_sequence, channel.dropped.reboot,
                         channel.dropped.discard_limit);
        channel.dropped = {};
    }
}

// A packet whose system time jumps forward from its channel's last packet,
// or whose sample interval differs from it, waits for the channel's next
// packet: that one tells a real jump or rate change (it goes on from the
// waiting packet) from a damaged packet (it goes on from the one before).

// More consecutive out-of-sequence drops on a channel than this lose more
// than a re-sent packet or two: an error, not only a count.
constexpr long OUT_OF_SEQUENCE_RUN_LIMIT = 3;

void endDropRun(int i) {
    DropRun &run = pakvert_run().dropRuns[i];
    if (run.count > OUT_OF_SEQUENCE_RUN_LIMIT) {
        char from[64];
        char to[64];
        std::snprintf(from, sizeof from, "%s", time_to_str(nepoch_to_int(run.from), date_fmt));
        std::snprintf(to, sizeof to, "%s", time_to_str(nepoch_to_int(run.to), date_fmt));
        std::fprintf(stderr,
                     "Error: %s: %ld packets in a row dropped out of sequence in %s, from %s to "
                     "%s: each begins before the packet kept before it ends\n",
                     h[i].sncl, run.count, pakvert_input_label, from, to);
        pakvert_run_failed = TRUE;
    }
    run = {};
}

void noteOutOfSequence(int i, const NUV10_TSHDR &hdr) {
    DropRun &run = pakvert_run().dropRuns[i];
    if (run.count++ == 0)
        run.from = hdr.cmn.beg;
    run.to = std::max(run.to, hdr.cmn.end + hdr.sint);
}

// The timing judgement and, for a packet kept, the write at a timeseries
// break and the append. 0, PAKVERT_WRITE_FAILED when the input must end, or
// PAKVERT_RUN_ENDS.
int judgeAndAdd(int i, NUV10_TS &ts, bool &failed) {
    hash_info &channel = h[i];
    const long outOfSequence = channel.dropped.out_of_sequence;
    BOOL new_timeseries = FALSE;
    BOOL clock_ok = FALSE;
    BOOL reset_seq_no = FALSE;
    REAL64 error = 0.0;
    if (!pakvert_pkt_timing(i, &ts, &new_timeseries, &error, &clock_ok, &reset_seq_no)) {
        if (channel.dropped.out_of_sequence != outOfSequence)
            noteOutOfSequence(i, ts.hdr);
        if (debug)
            std::fprintf(stderr, "Debug: pakvert_process_file: discarding packet\n\n");
        return 0;
    }
    endDropRun(i);
    // A packet of another sample rate than its timeseries' begins one of its
    // own: its first packet, on the time the timing analysis gave it.
    const bool rateChanges = pakvert_rate_changes(i, &ts.hdr);
    if (rateChanges && !new_timeseries) {
        new_timeseries = TRUE;
        error = 0.0;
    }
    if (new_timeseries) {
        if (pakvert_open_output_file(i) != 0)
            failed = true;
        int written = pakvert_cvt_and_out(i);
        if (written == PAKVERT_WRITE_FAILED || written == PAKVERT_RUN_ENDS)
            return written;
        if (written != 0)
            failed = true;
        if (pakvert_report_unwritten(i))
            failed = true;
        if (const int soh = pakvert_soh_break(i, reset_seq_no, failed); soh != 0)
            return soh;
        pakvert_reset_timeseries(i, &ts.hdr, clock_ok, reset_seq_no);
        if (rateChanges && !pakvert_take_rate(i, &ts.hdr)) {
            std::fprintf(stderr, "Error: %s: no memory for the header of the new rate\n",
                         channel.sncl);
            return PAKVERT_RUN_ENDS;
        }
    }
    if (!pakvert_pkt_add(i, ts, error, clock_ok))
        return PAKVERT_RUN_ENDS;
    if (const int soh = pakvert_soh_packet(i, ts.hdr, error, failed); soh != 0)
        return soh;
    if (debug)
        std::fprintf(stderr, "\n");
    return 0;
}

// The channel's next packet, `ts` at byte `offset`, decides on the waiting
// one. When `ts` is a late packet that closes the gap before the waiting
// one, `ts` is judged and the waiting one takes its place (and `offset`).
int decideWaiting(int i, NUV10_TS &ts, long long &offset, bool &failed) {
    Waiting &held = pakvert_run().waiting[i];
    if (!held.valid)
        return 0;
    held.valid = false;
    switch (pakvert_pkt_lookahead(i, &held.ts.hdr, &ts.hdr)) {
    case PAKVERT_LOOKAHEAD_DAMAGED:
        std::fprintf(stderr,
                     "Error: %s: the time-series packet at byte %lld is damaged: its time agrees "
                     "neither with the packet of %s before it nor with the one after it; it is "
                     "dropped\n",
                     pakvert_input_label, held.offset, h[i].sncl);
        failed = true;
        return 0;
    case PAKVERT_LOOKAHEAD_NEXT_FIRST:
        if (const int judged = judgeAndAdd(i, ts, failed); judged != 0)
            return judged;
        ts = held.ts;
        offset = held.offset;
        return 0;
    default:
        return judgeAndAdd(i, held.ts, failed);
    }
}

// At the end of an input the waiting packets are judged as they came.
int judgeWaiting(bool &failed) {
    for (int i = 0; i < num_sncl; ++i) {
        Waiting &held = pakvert_run().waiting[i];
        if (!held.valid)
            continue;
        held.valid = false;
        if (const int judged = judgeAndAdd(i, held.ts, failed); judged != 0)
            return judged;
    }
    return 0;
}

// What ends the input early: PAKVERT_WRITE_FAILED, or PAKVERT_RUN_ENDS, after
// which nothing more is said.
int endEarly(int reason) {
    if (reason == PAKVERT_RUN_ENDS)
        return PAKVERT_RUN_ENDS;
    for (int i = 0; i < num_sncl; ++i) {
        pakvert_run().waiting[i].valid = false;
        pakvert_run().dropRuns[i] = {};
    }
    pakvert_reader::finish();
    closeAllOutputFiles();
    reportDroppedPackets();
    reportUnmappedChannels();
    return PAKVERT_WRITE_FAILED;
}

// Releases the buffers, headers and keys of the channels that took a packet,
// and the lookup table.
void releaseChannels() {
    for (int i = 0; i < num_sncl; ++i) {
        hash_info &channel = h[i];
        if (channel.shdr == nullptr)
            continue;
        pakvert_free_data(i);
        free_data_hdr(channel.shdr);
        std::free(channel.key);
        channel.key = nullptr;
        pakvert_hash_reset(i);
    }
    hdestroy();
}

} // namespace

void pakvert_remove_blanks(char *string) {
    for (; *string != '\0'; ++string) {
        if (*string == ' ')
            *string = '_';
    }
}

int pakvert_pkt_read(FILE *fp, NUV10_TS *ts) {
    if (fp != pakvert_reader::currentInput())
        pakvert_reader::start(fp);
    for (;;) {
        pakvert_reader::Record record;
        const pakvert_reader::Next next = pakvert_reader::nextRecord(record);
        if (next == pakvert_reader::Next::End)
            return PAKVERT_READ_END;
        if (next == pakvert_reader::Next::Error)
            return PAKVERT_READ_ERROR;
        pakvert_progress_at(static_cast<std::uint64_t>(record.end()));
        if (record.type != NUV10_TYPE_TS) {
            if (pakvert_log_take(record.bytes, record.length, record.type, record.offset))
                continue;
            if (warn)
                std::fprintf(stderr, "Warning: NUV10 input packet of type %d ignored\n",
                             record.type);
            continue;
        }
        if (!nuv10UnpackTS(record.bytes, ts)) {
            const int reason = errno;
            if (warn)
                std::fprintf(stderr, "Warning: Can't decode NUV10 input packet\n");
            std::fprintf(stderr,
                         "Error: %s: the time-series packet at byte %lld cannot be decoded (%s); "
                         "it is skipped\n",
                         pakvert_input_label, record.offset, std::strerror(reason));
            return PAKVERT_READ_BADTS;
        }
        pakvert_run().packetOffset = record.offset;
        pakvert_log_packet_time(ts->hdr.cmn.beg);
        pakvert_remove_blanks(ts->hdr.sname);
        pakvert_remove_blanks(ts->hdr.cname);
        return PAKVERT_READ_TS;
    }
}
int pakvert_read_input(FILE *input) {
    NUV10_TS &ts = pakvert_run().packet;
    bool failed = false;
    pakvert_reader::start(input);
    pakvert_progress_reading(input);
    for (;;) {
        int read = pakvert_pkt_read(input, &ts);
        if (read == PAKVERT_READ_END)
            break;
        if (read == PAKVERT_READ_ERROR) {
            failed = true;
            break;
        }
        if (read == PAKVERT_READ_BADTS) {
            failed = true;
            continue;
        }
        if (hasZeroInterval(ts.hdr)) {
            failed = true;
            continue;
        }

        int i = pakvert_hash_update(&ts.hdr);
        if (i == PAKVERT_HASH_RUN_ENDS)
            return PAKVERT_RUN_ENDS;
        if (i < 0 || i >= PAKVERT_NCHAN) {
            noteUnmapped(ts.hdr.cname);
            continue;
        }
        hash_info &channel = h[i];
        if (!pakvert_pkt_type_ok(i, &ts.hdr)) {
            failed = true;
            continue;
        }
        if (channel.is_first_pkt) {
            pakvert_reset_timeseries(i, &ts.hdr, TRUE, TRUE);
            channel.is_first_pkt = FALSE;
            pakvert_state_restore(i, &ts.hdr);
        }

        long long offset = pakvert_run().packetOffset;
        if (const int decided = decideWaiting(i, ts, offset, failed); decided != 0)
            return endEarly(decided);
        if (pakvert_pkt_suspect(i, &ts.hdr)) {
            pakvert_run().waiting[i].valid = true;
            pakvert_run().waiting[i].offset = offset;
            pakvert_run().waiting[i].ts = ts;
            continue;
        }
        if (const int judged = judgeAndAdd(i, ts, failed); judged != 0)
            return endEarly(judged);
    }

    if (const int judged = judgeWaiting(failed); judged != 0)
        return endEarly(judged);
    for (int i = 0; i < num_sncl; ++i)
        endDropRun(i);
    if (pakvert_reader::finish())
        failed = true;
    pakvert_progress_read_through();
    return failed ? PAKVERT_INPUT_INCOMPLETE : 0;
}

int pakvert_write_input(const char *file_name, int read) {
    // The state-of-health series take their sources' timing before the write.
    pakvert_soh_sync();
    const int written = pakvert_write(file_name);
    if (written == PAKVERT_RUN_ENDS)
        return PAKVERT_RUN_ENDS;
    reportDroppedPackets();
    reportUnmappedChannels();
    if (debug || statistics)
        pakvert_file_print_stats(file_name);
    return read != 0 || written != 0 ? PAKVERT_INPUT_INCOMPLETE : 0;
}

int pakvert_process_file(FILE *input, const char *file_name) {
    const int read = pakvert_read_input(input);
    if (read == PAKVERT_WRITE_FAILED || read == PAKVERT_RUN_ENDS)
        return read;
    return pakvert_write_input(file_name, read);
}

void pakvert_report_unused_channels(void) {
    std::string list;
    for (int i = 0; i < num_sncl; ++i) {
        // A channel appeared when its first packet made its header, or when
        // its packets were skipped for a zero sample interval.
        const bool appeared =
            h[i].shdr != nullptr ||
            std::any_of(pakvert_run().zeroRateNames,
                        pakvert_run().zeroRateNames + pakvert_run().zeroRateCount,
                        [&](const char *name) { return std::strcmp(name, h[i].key) == 0; });
        if (!appeared)
            list += std::string(list.empty() ? "" : ", ") + h[i].key + " (" + h[i].sncl + ")";
    }
    if (!list.empty() && warn)
        std::fprintf(stderr, "Warning: map file %s: channels in no input: %s\n", mapfile,
                     list.c_str());
}

void pakvert_clean_up(void) {
    if (debug)
        std::fprintf(stderr, "Debug: pakvert_clean_up: Cleaning up ...\n");
    if (pakvert_write_remaining_days() != 0)
        pakvert_run_failed = TRUE;
    pakvert_log_write();
    pakvert_state_note_channels();
    for (int i = 0; i < num_sncl; ++i) {
        if (h[i].shdr == nullptr)
            continue;
        pakvert_settle_copy(i);
        pakvert_report_unwritten(i);
    }
    releaseChannels();
}

void pakvert_abandon_run(void) {
    for (int i = 0; i < num_sncl; ++i) {
        hash_info &channel = h[i];
        if (channel.outf != nullptr)
            std::fclose(channel.outf); // as the end of the process would: nothing is said
        channel.outf = nullptr;
    }
    releaseChannels();
}

void pakvert_forget_run(void) {
    for (int i = 0; i < num_sncl; ++i) {
        // The clean-up has released the keys of the channels that had a header.
        std::free(h[i].key);
        h[i] = hash_info{};
    }
    num_sncl = 0;
    pakvert_release_stream_locks();
    pakvert_forget_layout();
    pakvert_run_reset();
    pakvert_run_failed = FALSE;
}
