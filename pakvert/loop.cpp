// The per-file packet loop: decoding every time-series record the reader
// (reader.cpp) frames, handing each packet through the channel, timing,
// output and accumulation stages, and the end-of-input write and clean-up.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <search.h>
#include <string>

#include "channels.h"
#include "kit.h"
#include "pakvert.h"
#include "reader.h"

namespace {

// Channel names whose packets have a zero sample interval; each is reported
// once per run.
char zeroRateNames[PAKVERT_NCHAN * 4][sizeof(NUV10_TSHDR::cname)];
int zeroRateCount = 0;

// A packet with a zero sample interval cannot be timed: every packet would
// look like a jump. It is skipped before it can make a channel header.
bool hasZeroInterval(const NUV10_TSHDR &hdr) {
    if (hdr.nsint != 0)
        return false;
    for (int k = 0; k < zeroRateCount; ++k) {
        if (std::strcmp(zeroRateNames[k], hdr.cname) == 0)
            return true;
    }
    if (warn)
        std::fprintf(stderr,
                     "Warning: stream %s.%s has a zero sample interval (rate factor %d, multiplier "
                     "%d); its packets are skipped\n",
                     pakvert_printable_name(hdr.sname).c_str(),
                     pakvert_printable_name(hdr.cname).c_str(), hdr.dl.srate.factor,
                     hdr.dl.srate.multiplier);
    if (zeroRateCount < static_cast<int>(std::size(zeroRateNames)))
        std::strcpy(zeroRateNames[zeroRateCount++], hdr.cname);
    return true;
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

} // namespace

void pakvert_remove_blanks(char *string) {
    for (; *string != '\0'; ++string) {
        if (*string == ' ')
            *string = '_';
    }
}

int pakvert_pkt_read(FILE *fp, NUV10_TS *ts) {
    if (fp != pakvert_reader::Input())
        pakvert_reader::Start(fp);
    for (;;) {
        pakvert_reader::Record record;
        const pakvert_reader::Next next = pakvert_reader::NextRecord(record);
        if (next == pakvert_reader::Next::End)
            return PAKVERT_READ_END;
        if (next == pakvert_reader::Next::Error)
            return PAKVERT_READ_ERROR;
        if (record.type != NUV10_TYPE_TS) {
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
        pakvert_remove_blanks(ts->hdr.sname);
        pakvert_remove_blanks(ts->hdr.cname);
        return PAKVERT_READ_TS;
    }
}
int pakvert_process_file(FILE *input, const char *file_name) {
    // One decoded packet record for the whole input, overwritten by each packet.
    static NUV10_TS ts;
    bool failed = false;
    pakvert_reader::Start(input);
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
        if (i < 0 || i >= PAKVERT_NCHAN)
            continue;
        hash_info &channel = h[i];
        if (!pakvert_pkt_type_ok(i, &ts.hdr)) {
            failed = true;
            continue;
        }
        if (channel.is_first_pkt) {
            pakvert_reset_timeseries(i, &ts.hdr, TRUE, TRUE);
            channel.is_first_pkt = FALSE;
        }

        BOOL new_timeseries = FALSE;
        BOOL clock_ok = FALSE;
        BOOL reset_seq_no = FALSE;
        REAL64 error = 0.0;
        if (!pakvert_pkt_timing(i, &ts, &new_timeseries, &error, &clock_ok, &reset_seq_no)) {
            if (debug)
                std::fprintf(stderr, "Debug: pakvert_process_file: discarding packet\n\n");
            continue;
        }
        // A packet of another sample rate than its timeseries' begins one of
        // its own: its first packet, on the time the timing analysis gave it.
        const bool rateChanges = pakvert_rate_changes(i, &ts.hdr);
        if (rateChanges && !new_timeseries) {
            new_timeseries = TRUE;
            error = 0.0;
        }
        if (new_timeseries) {
            if (pakvert_open_output_file(i) != 0)
                failed = true;
            int written = pakvert_cvt_and_out(i);
            if (written == PAKVERT_WRITE_FAILED) {
                pakvert_reader::Finish();
                closeAllOutputFiles();
                reportDroppedPackets();
                return PAKVERT_WRITE_FAILED;
            }
            if (written != 0)
                failed = true;
            if (pakvert_report_unwritten(i))
                failed = true;
            pakvert_reset_timeseries(i, &ts.hdr, clock_ok, reset_seq_no);
            if (rateChanges && !pakvert_take_rate(i, &ts.hdr)) {
                std::fprintf(stderr, "Error: %s: no memory for the header of the new rate\n",
                             channel.sncl);
                std::exit(1);
            }
        }
        pakvert_pkt_add(i, ts, error, clock_ok);
        if (debug)
            std::fprintf(stderr, "\n");
    }

    if (pakvert_reader::Finish())
        failed = true;
    pakvert_input_read_through();
    if (!pakvert_write(file_name))
        failed = true;
    reportDroppedPackets();
    if (debug || statistics)
        pakvert_file_print_stats(file_name);
    return failed ? PAKVERT_INPUT_INCOMPLETE : 0;
}

BOOL pakvert_write(const char *file_name) {
    if (debug)
        std::fprintf(stderr,
                     "Debug: pakvert_write: Writing remaining buffered data for file %s ...\n",
                     file_name);
    bool ok = true;
    pakvert_prepack_start();
    for (int i = 0; i < num_sncl; ++i) {
        pakvert_prepack_wait(i);
        hash_info &channel = h[i];
        if (channel.nout > 0 && pakvert_open_output_file(i) != 0)
            ok = false;
        if (channel.last_valid_offset == 0)
            channel.last_valid_offset = channel.curr_offset;
        if (channel.nout > 0) {
            if (pakvert_cvt_and_out(i) != 0)
                ok = false;
            pakvert_note_partial_copy(i);
        }
        if (pakvert_close_output_file(i) != 0)
            ok = false;
    }
    pakvert_drop_prepacked();
    return ok ? TRUE : FALSE;
}

void pakvert_clean_up(void) {
    if (debug)
        std::fprintf(stderr, "Debug: pakvert_clean_up: Cleaning up ...\n");
    for (int i = 0; i < num_sncl; ++i) {
        hash_info &channel = h[i];
        if (channel.shdr == nullptr)
            continue;
        pakvert_report_unwritten(i);
        pakvert_free_data(i);
        free_data_hdr(channel.shdr);
        std::free(channel.key);
        channel.key = nullptr;
        pakvert_hash_reset(i);
    }
    hdestroy();
}

void pakvert_forget_run(void) {
    for (int i = 0; i < num_sncl; ++i) {
        // The clean-up has released the keys of the channels that had a header.
        std::free(h[i].key);
        h[i] = hash_info{};
    }
    num_sncl = 0;
    zeroRateCount = 0;
    pakvert_run_failed = FALSE;
}
