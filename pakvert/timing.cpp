// Packet timing analysis: judges every time-series packet against the
// channel's previous one, decides where timeseries break and which packets
// are dropped, and rebuilds time stamps that rest on a bad clock offset.
//
// The rules read the Merl time tag (system counter and PPS counter in tics of
// 10 microseconds, GPS second). Streams whose tags belong to another family
// are converted with their own decoded times (see judgeForeignTag).
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "channels.h"
#include "kit.h"
#include "leapseconds.h"
#include "pakvert.h"

namespace {

constexpr INT64 NANOS_PER_SECOND = 1000000000;
constexpr INT64 NANOS_PER_TIC = 10000;
// A PPS second counted within this many nanoseconds of a whole second.
constexpr INT64 PPS_TOLERANCE_NS = 19999;

long long tics(UINT64 nanoseconds) { return static_cast<long long>(nanoseconds / NANOS_PER_TIC); }
long long signedTics(INT64 nanoseconds) {
    return static_cast<long long>(nanoseconds / NANOS_PER_TIC);
}

bool clockGood(const NUV10_TSHDR &hdr) {
    const NUV10_MERL_CLOCK_STATUS &status = hdr.cmn.ttag.beg.merl.status;
    return status.init && status.avail && status.pps;
}

struct TagValues {
    UINT64 ext, sys, pps, offset;
};

TagValues tagValues(NUV10_TSHDR *hdr) {
    TagValues values{};
    pakvert_get_ttag_info(hdr, &values.ext, &values.sys, &values.pps, &values.offset);
    return values;
}

// Within a timeseries the system time never goes back (a packet that does
// breaks it), so a packet of the current one lies between its first packet
// and the packet being judged.
bool inCurrentTimeseries(const NUV10_TSHDR &packet, const NUV10_TSHDR &first,
                         const NUV10_TSHDR &curr) {
    const UINT64 sys = packet.cmn.ttag.beg.sys;
    return first.cmn.ttag.beg.sys <= sys && sys <= curr.cmn.ttag.beg.sys;
}

const char *yesNo(BOOL flag) { return flag ? "yes" : "no"; }

// Channels already warned that their time tags are not analysed.
bool foreignTagWarned[PAKVERT_NCHAN];

// Streams with time tags of another family than Merl carry no system counter
// and PPS counter to analyse. They keep their own decoded times: identical
// repeats are dropped, and a packet that begins at least one sample interval
// away from where its predecessor predicts it starts a new timeseries with a
// sequence reset. No clock repairs are made.
BOOL judgeForeignTag(int i, NUV10_TS *ts, BOOL *new_timeseries, REAL64 *error, BOOL *clock_ok,
                     BOOL *reset_seq_no) {
    hash_info &channel = h[i];
    NUV10_TSHDR &curr = ts->hdr;
    const NUV10_TTAG &tag = curr.cmn.ttag.beg;
    *clock_ok = tag.status.init && tag.status.avail && !tag.status.suspect;

    if (!foreignTagWarned[i]) {
        foreignTagWarned[i] = true;
        if (warn)
            std::fprintf(stderr,
                         "Warning: %s: time tags are not Merl tags; packets keep their own times "
                         "and their timing is not analysed\n",
                         channel.sncl);
    }
    if (debug) {
        std::fprintf(stderr, "%s ts_npkt=%ld", channel.sncl, channel.ts_npkt + 1);
        std::fprintf(stderr, " rate=%.4f(sps) nsamp=%d beg=%.6f(s) tag type=%d\n", curr.srate,
                     curr.nsamp, curr.cmn.beg, tag.type);
    }

    if (channel.ts_npkt > 0) {
        const NUV10_TSHDR &prev = channel.curr_ihdr;
        const NUV10_TTAG &prevTag = prev.cmn.ttag.beg;
        if (tag.ext == prevTag.ext && tag.sys == prevTag.sys && tag.hz == prevTag.hz &&
            tag.offset == prevTag.offset) {
            if (debug)
                std::fprintf(stderr, "Debug: pakvert_pkt_timing: identical packet\n");
            ++channel.dropped.identical;
            return FALSE;
        }
    }
    if (discard_from != 0 && tag.sys >= discard_from * NANOS_PER_TIC) {
        if (debug)
            std::fprintf(stderr, "Debug: pakvert_pkt_timing: discarding packet\n");
        ++channel.dropped.discard_limit;
        return FALSE;
    }
    // Every packet of such a stream keeps its own decoded times.
    channel.pkt_timed = TRUE;

    if (channel.ts_npkt > 0) {
        const NUV10_TSHDR &prev = channel.curr_ihdr;
        double predicted = prev.cmn.beg + prev.nsamp * prev.sint;
        if (std::fabs(curr.cmn.beg - predicted) >= prev.sint) {
            if (debug)
                std::fprintf(stderr,
                             "Debug: pakvert_pkt_timing: begin time %.6f(s) is not the predicted "
                             "%.6f(s)\n",
                             curr.cmn.beg, predicted);
            channel.is_sequential = FALSE;
            *new_timeseries = TRUE;
            *reset_seq_no = TRUE;
            *error = 0.0;
            return TRUE;
        }
    }
    if (start_new != 0 && tag.sys == start_new * NANOS_PER_TIC) {
        *new_timeseries = TRUE;
        *error = 0.0;
        return TRUE;
    }
    // The timeseries' start offset was set when it began on its first packet.
    channel.curr_offset = pakvert_own_offset(&curr);
    *error = curr.cmn.beg - (channel.first_ihdr.cmn.beg + channel.ts_nsamp * curr.sint);
    if (timing_opt == 1 && *clock_ok && std::fabs(*error) >= errtol) {
        *new_timeseries = TRUE;
        *reset_seq_no = FALSE;
        *error = 0.0;
    }
    return TRUE;
}

} // namespace

void pakvert_get_ttag_info(NUV10_TSHDR *ihdr, UINT64 *ext, UINT64 *sys, UINT64 *pps,
                           UINT64 *offset) {
    const NUV10_MERLTAG &merl = ihdr->cmn.ttag.beg.merl;
    *ext = static_cast<UINT64>(merl.ext) * NANOS_PER_SECOND;
    *sys = merl.sys * NANOS_PER_TIC;
    *pps = merl.pps * NANOS_PER_TIC;
    *offset = *ext - *pps;
}

UINT64 pakvert_own_offset(const NUV10_TSHDR *ihdr) {
    // Any non-zero value tells the writer that the start time is fixed.
    UINT64 offset = ihdr->cmn.ttag.beg.offset;
    return offset != 0 ? offset : 1;
}

void pakvert_fix_timestamp(NUV10_TSHDR *ihdr, UINT64 sys, UINT64 offset) {
    double duration = (ihdr->nsamp - 1) * ihdr->sint;
    double t = static_cast<double>(sys + offset) / 1e9;
    NUV10_TTAG &beg = ihdr->cmn.ttag.beg;
    NUV10_TTAG &end = ihdr->cmn.ttag.end;

    beg.epoch = t;
    ihdr->cmn.beg = t + NUV10_EPOCH_1999;
    beg.offset = offset;
    ihdr->tofs = ihdr->cmn.beg;
    beg.merl.pps = (static_cast<UINT64>(beg.merl.ext) * NANOS_PER_SECOND - offset) / NANOS_PER_TIC;

    end.epoch = t + duration;
    ihdr->cmn.end = end.epoch + NUV10_EPOCH_1999;
    end.offset = offset;
    ihdr->tols = ihdr->cmn.end;
    end.merl.pps = (static_cast<UINT64>(beg.merl.ext) * NANOS_PER_SECOND - offset) / NANOS_PER_TIC;
}

void pakvert_fix_ext(NUV10_TSHDR *ihdr, INT64 delta) {
    UINT64 shift = static_cast<UINT64>(delta) * NANOS_PER_SECOND;
    ihdr->cmn.ttag.beg.ext += shift;
    ihdr->cmn.ttag.end.ext += shift;
    ihdr->cmn.ttag.beg.merl.ext += static_cast<UINT32>(delta);
    ihdr->cmn.ttag.end.merl.ext += static_cast<UINT32>(delta);
}

void pakvert_print_ttag_info(NUV10_TSHDR *ihdr) {
    char beg[64];
    char end[64];
    std::snprintf(beg, sizeof beg, "%s", time_to_str(nepoch_to_int(ihdr->cmn.beg), date_fmt));
    std::snprintf(end, sizeof end, "%s",
                  time_to_str(nepoch_to_int(ihdr->cmn.end + ihdr->sint), date_fmt));
    std::fprintf(stderr, " rate=%.4f(sps) nsamp=%d sint=%lld(tics) incerr=%lld(tics)", ihdr->srate,
                 ihdr->nsamp, tics(ihdr->nsint), signedTics(ihdr->incerr.nsec));
    std::fprintf(stderr, " beg=%s", beg);
    std::fprintf(stderr, " end*=%s\n", end);

    const NUV10_TTAG &tag = ihdr->cmn.ttag.beg;
    std::fprintf(stderr,
                 " ext=%lld(s) sys=%lld(tics) pps=%lld(tics) offset=%lld(tics) beg=%f(s) "
                 "end=%f(s)\n",
                 static_cast<long long>(tag.merl.ext), static_cast<long long>(tag.merl.sys),
                 static_cast<long long>(tag.merl.pps), tics(tag.offset), ihdr->cmn.beg,
                 ihdr->cmn.end);
    const NUV10_MERL_CLOCK_STATUS &status = tag.merl.status;
    std::fprintf(stderr, " init=%s pps=%s avail=%s suspect=%s locked=%s leapsec=%s\n",
                 yesNo(status.init), yesNo(status.pps), yesNo(status.avail), yesNo(status.suspect),
                 yesNo(status.locked), yesNo(status.leapsec));
}

BOOL pakvert_pkt_timing(int i, NUV10_TS *ts, BOOL *new_timeseries, REAL64 *error, BOOL *clock_ok,
                        BOOL *reset_seq_no) {
    hash_info &channel = h[i];
    NUV10_TSHDR &curr = ts->hdr;

    // Step 1: the increment check fills curr.incerr for the description.
    int sign = 0;
    UINT64 incrementError = 0;
    nuv10TtagIncrErr(&channel.curr_ihdr, &curr, &sign, &incrementError);

    *new_timeseries = FALSE;
    *reset_seq_no = FALSE;
    *error = 0.0;
    if (curr.cmn.ttag.beg.type != NUV10_TIMER_MERL)
        return judgeForeignTag(i, ts, new_timeseries, error, clock_ok, reset_seq_no);

    if (debug) {
        std::fprintf(stderr, "%s ts_npkt=%ld", channel.sncl, channel.ts_npkt + 1);
        pakvert_print_ttag_info(&curr);
    }

    bool fixed = false;
    bool isSeq = true;
    bool isLeapSecond = false;

    NUV10_TSHDR &prev = channel.ts_npkt > 0 ? channel.curr_ihdr : curr;
    bool currGood = clockGood(curr);
    bool prevGood = clockGood(prev);
    TagValues c = tagValues(&curr);
    TagValues p = tagValues(&prev);
    INT64 diffExt = static_cast<INT64>(c.ext - p.ext);
    INT64 diffSys = static_cast<INT64>(c.sys - p.sys);
    INT64 diffPps = static_cast<INT64>(c.pps - p.pps);
    INT64 diffOffset = static_cast<INT64>(c.offset - p.offset);
    *clock_ok = currGood ? TRUE : FALSE;

    // Identical packet.
    if (channel.ts_npkt > 0 && diffExt == 0 && diffSys == 0 && diffPps == 0 && diffOffset == 0) {
        if (debug)
            std::fprintf(stderr, "Debug: pakvert_pkt_timing: identical packet\n");
        ++channel.dropped.identical;
        return FALSE;
    }

    // Discard limit.
    if (discard_from != 0 && c.sys >= discard_from * NANOS_PER_TIC) {
        if (debug)
            std::fprintf(stderr, "Debug: pakvert_pkt_timing: discarding packet\n");
        ++channel.dropped.discard_limit;
        return FALSE;
    }

    // Unexpected system time: a jump of at least one interval beyond the
    // previous packet, forwards or backwards, or any step backwards (a packet
    // that begins before its predecessor cannot continue the timeseries). A
    // packet that begins one interval or more before its predecessor ends
    // (a re-sent or re-stamped packet) would double samples and shift every
    // later one if it were appended: it is unexpected too.
    INT64 jumpLimit = static_cast<INT64>((static_cast<UINT64>(prev.nsamp) + 1) * prev.nsint);
    const bool overlaps =
        channel.ts_npkt > 0 && diffSys >= 0 &&
        diffSys <= (static_cast<INT64>(prev.nsamp) - 1) * static_cast<INT64>(prev.nsint);
    if (diffSys < 0 || diffSys >= jumpLimit || overlaps) {
        if (debug)
            std::fprintf(stderr,
                         "Debug: pakvert_pkt_timing: Unexpected 'sys' time curr_sys=%lld(tics) "
                         "prev_sys=%lld(tics)\n",
                         tics(c.sys), tics(p.sys));
        isSeq = false;
        *new_timeseries = TRUE;
        *reset_seq_no = TRUE;
        *error = 0.0;
    }

    // Forced start.
    if (start_new != 0 && c.sys == start_new * NANOS_PER_TIC) {
        *new_timeseries = TRUE;
        if (!isSeq)
            *reset_seq_no = TRUE;
        *error = 0.0;
        channel.curr_offset = 0;
        if (currGood) {
            channel.curr_offset = c.offset;
            if (debug)
                std::fprintf(stderr, "Debug: pakvert_pkt_timing: * curr_offset=%lld(tics)\n",
                             tics(channel.curr_offset));
        }
        channel.pkt_timed = currGood ? TRUE : FALSE;
        return TRUE;
    }

    if (!isSeq) {
        channel.is_sequential = FALSE;
        const NUV10_MERL_CLOCK_STATUS &status = curr.cmn.ttag.beg.merl.status;
        if (!status.init && !status.avail) {
            if (!channel.is_reboot) {
                channel.is_reboot = TRUE;
                if (debug)
                    std::fprintf(stderr,
                                 "Debug: pakvert_pkt_timing: start of Dravonix reboot ...\n");
            }
            ++channel.dropped.reboot;
            return FALSE;
        }
        if (!channel.is_reboot && (c.sys < p.sys || overlaps)) {
            if (debug)
                std::fprintf(stderr,
                             "Debug: pakvert_pkt_timing: discarding out of sequence packet\n");
            ++channel.dropped.out_of_sequence;
            return FALSE;
        }
    }

    if (currGood) {
        if (channel.is_reboot) {
            channel.is_reboot = FALSE;
            if (debug)
                std::fprintf(stderr, "Debug: end of Dravonix reboot ...\n");
            // The timeseries recorded before the reboot is written with its
            // own start offset when this packet breaks it; the restart that
            // follows clears the offsets for the new timeseries.
            channel.curr_offset = 0;
            isSeq = false;
            *new_timeseries = TRUE;
            *reset_seq_no = TRUE;
            *error = 0.0;
        }
        if (channel.curr_offset == 0) {
            channel.curr_offset = c.offset;
            if (debug)
                std::fprintf(stderr, "Debug: pakvert_pkt_timing: * curr_offset=%lld(tics)\n",
                             tics(channel.curr_offset));
        }
        if (is_leap_second_n(curr.cmn.beg) != nullptr) {
            if (debug)
                std::fprintf(stderr, "Debug: pakvert_pkt_timing: Detected leap sec\n");
            isLeapSecond = true;
        }
        if (isSeq && !isLeapSecond) {
            // External time one second behind: a new PPS second without a new
            // GPS second, or the GPS second going back one without a new PPS.
            INT64 ppsPastOneSecond = diffPps - NANOS_PER_SECOND;
            bool newPpsOldExt = !channel.large_offset && diffExt == 0 &&
                                ppsPastOneSecond >= -PPS_TOLERANCE_NS &&
                                ppsPastOneSecond <= PPS_TOLERANCE_NS;
            bool oldPpsExtBack = diffPps >= -PPS_TOLERANCE_NS && diffPps <= PPS_TOLERANCE_NS &&
                                 diffExt == -NANOS_PER_SECOND;
            if (newPpsOldExt || oldPpsExtBack) {
                if (debug)
                    std::fprintf(stderr,
                                 "Debug: pakvert_pkt_timing: ext is 1(s) behind, fixing timing for "
                                 "%s ...\n",
                                 channel.sncl);
                pakvert_fix_ext(&curr, 1);
                pakvert_fix_timestamp(&curr, c.sys, c.offset + NANOS_PER_SECOND);
                fixed = true;
                c.offset += NANOS_PER_SECOND;
                diffOffset = 0;
            }

            // Large offset change.
            if (std::fabs(static_cast<double>(diffOffset)) >= errtol * 1e9 &&
                prev.cmn.ttag.beg.merl.status.init) {
                if (channel.chan_npkt == 1 && diffExt == NANOS_PER_SECOND &&
                    diffPps <= PPS_TOLERANCE_NS) {
                    channel.first_offset = 0;
                    if (debug)
                        std::fprintf(stderr,
                                     "Debug: pakvert_pkt_timing: First pkt 'ext' for %s 1s behind, "
                                     "setting first pkt offset to 0 ...\n",
                                     channel.sncl);
                } else {
                    if (debug)
                        std::fprintf(stderr,
                                     "Debug: pakvert_pkt_timing: Large offset change, "
                                     "diff_offset=%lld(tics), fixing timing for %s using prev "
                                     "offset %lld(tics) ...\n",
                                     signedTics(diffOffset), channel.sncl, tics(p.offset));
                    pakvert_fix_timestamp(&curr, c.sys, p.offset);
                    fixed = true;
                    channel.is_questionable_ttag = TRUE;
                    channel.large_offset = TRUE;
                    c.offset = p.offset;
                    diffOffset = 0;
                }
            } else {
                channel.large_offset = FALSE;
            }
        }

        if (channel.curr_offset != c.offset) {
            channel.curr_offset = c.offset;
            if (debug)
                std::fprintf(stderr, "Debug: pakvert_pkt_timing: ** curr_offset=%lld(tics)\n",
                             tics(channel.curr_offset));
        }

        // Start offset of the timeseries.
        if (isSeq && channel.first_offset == 0 && channel.curr_offset != 0) {
            channel.first_offset = channel.curr_offset;
            if (debug)
                std::fprintf(stderr,
                             "Debug: pakvert_pkt_timing: Setting timeseries start time for %s "
                             "using offset %lld(tics) ...\n",
                             channel.sncl, tics(channel.first_offset));
            pakvert_fix_timestamp(&channel.first_ihdr, channel.first_ihdr.cmn.ttag.beg.sys,
                                  channel.first_offset);
            if (!prevGood) {
                channel.is_questionable_ttag = TRUE;
                // The max-error record outlives a break; a packet of an earlier
                // timeseries was timed from its own offsets and measured against
                // its own start, so rebuilding it here would report the distance
                // between the two timeseries as its error.
                if (inCurrentTimeseries(channel.error.pkt, channel.first_ihdr, curr)) {
                    if (debug)
                        std::fprintf(stderr,
                                     "Debug: pakvert_pkt_timing: Fixing max|error| time for %s "
                                     "using offset %lld(tics) ...\n",
                                     channel.sncl, tics(channel.curr_offset));
                    NUV10_TSHDR &worst = channel.error.pkt;
                    pakvert_fix_timestamp(&worst, worst.cmn.ttag.beg.sys, channel.curr_offset);
                    channel.error.value =
                        std::fabs(worst.cmn.beg - (channel.first_ihdr.cmn.beg +
                                                   channel.error.ts_nsamp * worst.sint));
                    channel.error.clock_ok = TRUE;
                }
            }
        }
    }

    if (isSeq) {
        const NUV10_MERL_CLOCK_STATUS &status = curr.cmn.ttag.beg.merl.status;
        // GPS or PPS unavailable.
        if ((!status.avail || !status.pps) && channel.curr_offset != 0 && diffOffset != 0) {
            if (debug)
                std::fprintf(stderr,
                             "Debug: GPS/PPS unavailable, fixing timing for %s using offset "
                             "%lld(tics) ...\n",
                             channel.sncl, tics(channel.curr_offset));
            pakvert_fix_timestamp(&curr, c.sys, channel.curr_offset);
            fixed = true;
            c.offset = channel.curr_offset;
            channel.is_questionable_ttag = TRUE;
        }

        // External (given) offset.
        if (channel.first_offset != 0 && channel.first_offset != channel.curr_offset &&
            (channel.curr_offset == 0 || channel.chan_npkt == 0)) {
            if (debug)
                std::fprintf(stderr,
                             "Debug: fixing timing for %s using external offset %lld(tics) ...\n",
                             channel.sncl, tics(channel.first_offset));
            pakvert_fix_timestamp(&curr, c.sys, channel.first_offset);
            if (channel.ts_npkt == 0)
                pakvert_fix_timestamp(&channel.first_ihdr, c.sys, channel.first_offset);
            fixed = true;
            channel.curr_offset = channel.first_offset;
            if (debug)
                std::fprintf(stderr, "Debug: pakvert_pkt_timing: ** curr_offset=%lld(tics)\n",
                             tics(channel.curr_offset));
            channel.is_questionable_ttag = TRUE;
        }

        // Cumulative error.
        *error = curr.cmn.beg - (channel.first_ihdr.cmn.beg + channel.ts_nsamp * curr.sint);

        if (timing_opt == 1 && (currGood || fixed) && std::fabs(*error) >= errtol) {
            if (debug)
                std::fprintf(stderr,
                             "Debug: pakvert_pkt_timing: if pkt added, |error|=|%f| >= %f\n",
                             *error, errtol);
            *new_timeseries = TRUE;
            *reset_seq_no = FALSE;
            *error = 0.0;
        }
    }

    channel.pkt_timed = currGood || fixed ? TRUE : FALSE;
    if (fixed && debug) {
        std::fprintf(stderr, "----- fixed -----\n");
        std::fprintf(stderr, "%s ts_npkt=%ld", channel.sncl, channel.ts_npkt + 1);
        pakvert_print_ttag_info(&curr);
        std::fprintf(stderr, "-----------------\n");
    }
    return TRUE;
}
