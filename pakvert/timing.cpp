// Packet timing analysis: judges every time-series packet against the
// channel's previous one, decides where timeseries break and which packets
// are dropped, and rebuilds time stamps that rest on a bad clock offset.
//
// pakvert_pkt_timing is a short driver over one function per step of the
// decision. The rules read the Merl time tag (system counter and PPS counter
// in tics of 10 microseconds, GPS second). Streams whose tags belong to
// another family go through the same repeat, discard and forced-start steps
// but keep their own decoded times: their continuity is judged from the
// times themselves and no clock repairs are made.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "channels.h"
#include "kit.h"
#include "leapseconds.h"
#include "pakvert.h"

namespace {

constexpr INT64 NanosPerSecond = 1000000000;
constexpr INT64 NanosPerTic = PAKVERT_NANOS_PER_TIC;
// A PPS second counted within this many nanoseconds of a whole second.
constexpr INT64 PpsToleranceNs = 19999;

long long tics(UINT64 nanoseconds) { return static_cast<long long>(nanoseconds / NanosPerTic); }
long long signedTics(INT64 nanoseconds) {
    return static_cast<long long>(nanoseconds / NanosPerTic);
}

// Differences and products of packet fields are taken to the end of the
// INT64 range instead of past it: a damaged counter then reads as a jump or
// an offset change far beyond any tolerance, and is judged as such.
INT64 saturatingSubtract(INT64 a, INT64 b) {
    INT64 difference = 0;
    if (!__builtin_sub_overflow(a, b, &difference))
        return difference;
    return b < 0 ? std::numeric_limits<INT64>::max() : std::numeric_limits<INT64>::min();
}

INT64 saturatingMultiply(INT64 a, INT64 b) {
    INT64 product = 0;
    if (!__builtin_mul_overflow(a, b, &product))
        return product;
    return (a < 0) != (b < 0) ? std::numeric_limits<INT64>::min()
                              : std::numeric_limits<INT64>::max();
}

// A sample count times an interval in nanoseconds, as a signed span.
INT64 samplesSpan(INT64 samples, UINT64 interval) {
    const INT64 signedInterval = interval > static_cast<UINT64>(std::numeric_limits<INT64>::max())
                                     ? std::numeric_limits<INT64>::max()
                                     : static_cast<INT64>(interval);
    return saturatingMultiply(samples, signedInterval);
}

bool clockGood(const NUV10_TSHDR &hdr) {
    const NUV10_MERL_CLOCK_STATUS &status = hdr.cmn.ttag.beg.merl.status;
    return status.init && status.avail && status.pps;
}

// The four values a packet is compared by: external time, system time, PPS
// time (for other tag families their sample-rate word) and clock offset, in
// nanoseconds.
struct TagValues {
    UINT64 ext, sys, pps, offset;
};

TagValues tagValues(NUV10_TSHDR &hdr, bool merl) {
    TagValues values{};
    if (merl) {
        pakvert_get_ttag_info(&hdr, &values.ext, &values.sys, &values.pps, &values.offset);
    } else {
        const NUV10_TTAG &tag = hdr.cmn.ttag.beg;
        values = {tag.ext, tag.sys, tag.hz, tag.offset};
    }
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

void debugLine(const char *text) {
    if (debug)
        std::fprintf(stderr, "%s", text);
}

void traceCurrentOffset(const char *stars, UINT64 offset) {
    if (debug)
        std::fprintf(stderr, "Debug: pakvert_pkt_timing: %s curr_offset=%lld(tics)\n", stars,
                     tics(offset));
}

// One packet's judgement: the packet, its predecessor, what sets them apart,
// and the decision as it is being made.
struct Judgement {
    Judgement(hash_info &channelRecord, NUV10_TSHDR &packet, BOOL *newTimeseries, REAL64 *err,
              BOOL *resetSeqNo)
        : channel(channelRecord), curr(packet),
          prev(channelRecord.ts_npkt > 0 ? channelRecord.curr_ihdr : packet),
          merl(packet.cmn.ttag.beg.type == NUV10_TIMER_MERL), currGood(clockGood(curr)),
          prevGood(clockGood(prev)), c(tagValues(curr, merl)), p(tagValues(prev, merl)),
          diffExt(static_cast<INT64>(c.ext - p.ext)), diffSys(static_cast<INT64>(c.sys - p.sys)),
          diffPps(static_cast<INT64>(c.pps - p.pps)),
          diffOffset(static_cast<INT64>(c.offset - p.offset)), new_timeseries(newTimeseries),
          error(err), reset_seq_no(resetSeqNo) {
        *new_timeseries = FALSE;
        *reset_seq_no = FALSE;
        *error = 0.0;
    }

    hash_info &channel;
    NUV10_TSHDR &curr;
    NUV10_TSHDR &prev; // the channel's last packet; curr itself for the first of a timeseries
    const bool merl;   // Merl time tags: the clock rules apply
    const bool currGood, prevGood;
    TagValues c, p;
    INT64 diffExt, diffSys, diffPps, diffOffset;
    bool isSeq = true;  // the system time continues the timeseries
    bool fixed = false; // a time stamp was rebuilt
    bool isLeapSecond = false;
    // A good clock whose reading is on a leap second of the table: the
    // external second stands still there, so the reading may be the
    // inserted second or the one after it, and fixes no offset.
    bool ambiguous = false;
    bool givenOffset = false; // timed from the -O offset
    bool startFixed = false;  // this packet fixed the timeseries' start offset
    BOOL *new_timeseries;
    REAL64 *error;
    BOOL *reset_seq_no;

    void breakTimeseries(bool resetSequence) {
        *new_timeseries = TRUE;
        *reset_seq_no = resetSequence ? TRUE : FALSE;
        *error = 0.0;
    }
};

// ---- The steps, in the order the driver takes them ----

void describePacket(Judgement &j) {
    if (!debug)
        return;
    std::fprintf(stderr, "%s ts_npkt=%ld", j.channel.sncl, j.channel.ts_npkt + 1);
    if (j.merl) {
        // The increment check is read only by this description.
        int sign = 0;
        UINT64 incrementError = 0;
        nuv10TtagIncrErr(&j.channel.curr_ihdr, &j.curr, &sign, &incrementError);
        pakvert_print_ttag_info(&j.curr);
    } else {
        std::fprintf(stderr, " rate=%.4f(sps) nsamp=%d beg=%.6f(s) tag type=%d\n", j.curr.srate,
                     j.curr.nsamp, j.curr.cmn.beg, j.curr.cmn.ttag.beg.type);
    }
}

void warnForeignTags(Judgement &j) {
    if (j.merl || j.channel.foreign_tags_warned)
        return;
    j.channel.foreign_tags_warned = TRUE;
    if (warn)
        std::fprintf(stderr,
                     "Warning: %s: time tags are not Merl tags; packets keep their own times "
                     "and their timing is not analysed\n",
                     j.channel.sncl);
}

// A repeat of the previous packet: every tag value the same.
bool isIdenticalPacket(Judgement &j) {
    if (j.channel.ts_npkt == 0 || j.diffExt != 0 || j.diffSys != 0 || j.diffPps != 0 ||
        j.diffOffset != 0)
        return false;
    debugLine("Debug: pakvert_pkt_timing: identical packet\n");
    ++j.channel.dropped.identical;
    return true;
}

// Every packet at or past the -D system time is dropped.
bool isPastDiscardLimit(Judgement &j) {
    if (discard_from == 0 || j.c.sys < discard_from * NanosPerTic)
        return false;
    debugLine("Debug: pakvert_pkt_timing: discarding packet\n");
    ++j.channel.dropped.discard_limit;
    return true;
}

// Unexpected system time: a jump of at least one interval beyond the previous
// packet, forwards or backwards, or any step backwards (a packet that begins
// before its predecessor cannot continue the timeseries). A packet that
// begins one interval or more before its predecessor ends (a re-sent or
// re-stamped packet) would double samples and shift every later one if it
// were appended: it is unexpected too.
bool overlapsPredecessor(const Judgement &j) {
    return j.channel.ts_npkt > 0 && j.diffSys >= 0 &&
           j.diffSys <= samplesSpan(static_cast<INT64>(j.prev.nsamp) - 1, j.prev.nsint);
}

void judgeSystemTimeContinuity(Judgement &j) {
    const INT64 jumpLimit = samplesSpan(static_cast<INT64>(j.prev.nsamp) + 1, j.prev.nsint);
    if (j.diffSys >= 0 && j.diffSys < jumpLimit && !overlapsPredecessor(j))
        return;
    if (debug)
        std::fprintf(stderr,
                     "Debug: pakvert_pkt_timing: Unexpected 'sys' time curr_sys=%lld(tics) "
                     "prev_sys=%lld(tics)\n",
                     tics(j.c.sys), tics(j.p.sys));
    j.isSeq = false;
    j.breakTimeseries(true);
}

// Without a system counter, a packet continues its predecessor when it
// begins less than one sample interval away from where that one predicts.
void judgeOwnTimeContinuity(Judgement &j) {
    if (j.channel.ts_npkt == 0)
        return;
    const double predicted = j.prev.cmn.beg + j.prev.nsamp * j.prev.sint;
    if (std::fabs(j.curr.cmn.beg - predicted) < j.prev.sint)
        return;
    if (debug)
        std::fprintf(stderr,
                     "Debug: pakvert_pkt_timing: begin time %.6f(s) is not the predicted "
                     "%.6f(s)\n",
                     j.curr.cmn.beg, predicted);
    j.channel.is_sequential = FALSE;
    j.isSeq = false;
    j.breakTimeseries(true);
}

// The -S system time starts a new timeseries; the sequence numbers restart
// only when the system time jumped as well.
bool isForcedStart(Judgement &j) {
    if (start_new == 0 || j.c.sys != start_new * NanosPerTic)
        return false;
    j.breakTimeseries(!j.isSeq);
    if (j.merl) {
        j.channel.curr_offset = 0;
        if (j.currGood) {
            j.channel.curr_offset = j.c.offset;
            traceCurrentOffset("*", j.channel.curr_offset);
        }
    }
    return true;
}

bool dropOutOfSequence(Judgement &j) {
    debugLine("Debug: pakvert_pkt_timing: discarding out of sequence packet\n");
    ++j.channel.dropped.out_of_sequence;
    return true;
}

// Outside a reboot, a packet behind or overlapping its predecessor is out of
// sequence: a stream delivered twice, or a packet sent again.
bool isOutOfSequence(const Judgement &j) {
    return j.channel.ts_npkt > 0 && !j.channel.is_reboot &&
           (j.c.sys < j.p.sys || overlapsPredecessor(j));
}

// Without a system counter: a packet that begins at or before its
// predecessor's last sample (within a microsecond) is out of sequence.
bool isOutOfSequenceByOwnTime(const Judgement &j) {
    if (j.channel.ts_npkt == 0)
        return false;
    const double lastSample = j.prev.cmn.beg + (j.prev.nsamp - 1) * j.prev.sint;
    return j.curr.cmn.beg <= lastSample + 1e-6;
}

// After an unexpected jump: packets without clock are a reboot in progress
// and dropped; outside a reboot, a packet behind or overlapping its
// predecessor is out of sequence and dropped.
bool dropsAfterJump(Judgement &j) {
    j.channel.is_sequential = FALSE;
    const NUV10_MERL_CLOCK_STATUS &status = j.curr.cmn.ttag.beg.merl.status;
    if (!status.init && !status.avail) {
        if (!j.channel.is_reboot) {
            j.channel.is_reboot = TRUE;
            debugLine("Debug: pakvert_pkt_timing: start of Dravonix reboot ...\n");
        }
        ++j.channel.dropped.reboot;
        return true;
    }
    return isOutOfSequence(j) && dropOutOfSequence(j);
}

// The first good clock after a reboot starts a new timeseries. The one
// recorded before the reboot is written with its own start offset when this
// packet breaks it; the restart that follows clears the offsets.
void endReboot(Judgement &j) {
    if (!j.channel.is_reboot)
        return;
    j.channel.is_reboot = FALSE;
    debugLine("Debug: end of Dravonix reboot ...\n");
    j.channel.curr_offset = 0;
    j.isSeq = false;
    j.breakTimeseries(true);
}

void takeOffsetWhenNoneKnown(Judgement &j) {
    if (j.channel.curr_offset != 0)
        return;
    j.ambiguous = is_leap_second_n(j.curr.cmn.beg) != nullptr;
    if (j.ambiguous)
        return;
    j.channel.curr_offset = j.c.offset;
    traceCurrentOffset("*", j.channel.curr_offset);
}

void noteLeapSecond(Judgement &j) {
    if (is_leap_second_n(j.curr.cmn.beg) == nullptr)
        return;
    debugLine("Debug: pakvert_pkt_timing: Detected leap sec\n");
    j.isLeapSecond = true;
    j.ambiguous = true;
}

// External time one second behind: a new PPS second without a new GPS
// second, or the GPS second going back one without a new PPS.
void repairExternalSecondBehind(Judgement &j) {
    const INT64 ppsPastOneSecond = saturatingSubtract(j.diffPps, NanosPerSecond);
    const bool newPpsOldExt = !j.channel.large_offset && j.diffExt == 0 &&
                              ppsPastOneSecond >= -PpsToleranceNs &&
                              ppsPastOneSecond <= PpsToleranceNs;
    const bool oldPpsExtBack =
        j.diffPps >= -PpsToleranceNs && j.diffPps <= PpsToleranceNs && j.diffExt == -NanosPerSecond;
    if (!newPpsOldExt && !oldPpsExtBack)
        return;
    if (debug)
        std::fprintf(stderr,
                     "Debug: pakvert_pkt_timing: ext is 1(s) behind, fixing timing for %s ...\n",
                     j.channel.sncl);
    pakvert_fix_ext(&j.curr, 1);
    pakvert_fix_timestamp(&j.curr, j.c.sys, j.c.offset + NanosPerSecond);
    j.fixed = true;
    j.c.offset += NanosPerSecond;
    j.diffOffset = 0;
}

// Across an inserted second of the table the external time counts one
// second that the system time does not: the offset drops by it, exactly.
// Whether the offset change is that, for the seconds inserted since a good
// clock confirmed the offset the predecessor was timed from (or since the
// predecessor). A confirming reading on a leap second may have been the
// inserted second itself.
bool offsetChangeIsLeapSeconds(const Judgement &j) {
    const hash_info &channel = j.channel;
    const double from = channel.confirmed ? channel.confirmed_at : j.prev.cmn.beg;
    const bool fromAtLeapSecond = is_leap_second_n(from) != nullptr;
    for (const double since : {from, from - 1.0}) {
        if (since != from && !fromAtLeapSecond)
            break;
        const int leaps = leap_seconds_between(since, j.curr.cmn.beg);
        const INT64 beyond =
            saturatingSubtract(j.diffOffset, -saturatingMultiply(leaps, NanosPerSecond));
        if (leaps != 0 && std::fabs(static_cast<double>(beyond)) < errtol * 1e9)
            return true;
    }
    return false;
}

// A sudden offset change of at least the tolerance: the packet is timed from
// its predecessor's offset, unless it shows that the channel's first packet
// had its external second behind, or is a leap second.
void repairLargeOffsetChange(Judgement &j) {
    hash_info &channel = j.channel;
    if (std::fabs(static_cast<double>(j.diffOffset)) < errtol * 1e9 ||
        !j.prev.cmn.ttag.beg.merl.status.init) {
        channel.large_offset = FALSE;
        return;
    }
    if (offsetChangeIsLeapSeconds(j)) {
        debugLine("Debug: pakvert_pkt_timing: Detected leap sec\n");
        channel.large_offset = FALSE;
        return;
    }
    if (channel.chan_npkt == 1 && j.diffExt == NanosPerSecond && j.diffPps <= PpsToleranceNs) {
        channel.first_offset = 0;
        if (debug)
            std::fprintf(stderr,
                         "Debug: pakvert_pkt_timing: First pkt 'ext' for %s 1s behind, setting "
                         "first pkt offset to 0 ...\n",
                         channel.sncl);
        return;
    }
    if (debug)
        std::fprintf(stderr,
                     "Debug: pakvert_pkt_timing: Large offset change, diff_offset=%lld(tics), "
                     "fixing timing for %s using prev offset %lld(tics) ...\n",
                     signedTics(j.diffOffset), channel.sncl, tics(j.p.offset));
    pakvert_fix_timestamp(&j.curr, j.c.sys, j.p.offset);
    j.fixed = true;
    channel.is_questionable_ttag = TRUE;
    channel.large_offset = TRUE;
    j.c.offset = j.p.offset;
    j.diffOffset = 0;
}

void followOffset(Judgement &j) {
    if (j.channel.curr_offset == j.c.offset || (j.ambiguous && j.channel.curr_offset == 0))
        return;
    j.channel.curr_offset = j.c.offset;
    traceCurrentOffset("**", j.channel.curr_offset);
}

// The first continuing packet that knows an offset fixes the start of the
// timeseries. When the packets before it had no good clock, the channel is
// marked questionable and the max-error record is rebuilt from that offset.
void fixTimeseriesStart(Judgement &j) {
    hash_info &channel = j.channel;
    if (!j.isSeq || channel.first_offset != 0 || channel.curr_offset == 0 || j.ambiguous)
        return;
    channel.first_offset = channel.curr_offset;
    j.startFixed = true;
    if (debug)
        std::fprintf(stderr,
                     "Debug: pakvert_pkt_timing: Setting timeseries start time for %s using offset "
                     "%lld(tics) ...\n",
                     channel.sncl, tics(channel.first_offset));
    pakvert_fix_timestamp(&channel.first_ihdr, channel.first_ihdr.cmn.ttag.beg.sys,
                          channel.first_offset);
    // Counted back by the system time from this packet, the start lies
    // before every second inserted since: later than its leap-second-free
    // time says.
    channel.start_leap_seconds = leap_seconds_between(channel.first_ihdr.cmn.beg, j.curr.cmn.beg);
    // Packets before this one that waited at a leap second had a good clock:
    // their times are exact now, not questionable.
    const bool prevAtLeapSecond =
        j.prevGood && channel.ts_npkt > 0 && is_leap_second_n(j.prev.cmn.beg) != nullptr;
    if (j.prevGood && !prevAtLeapSecond)
        return;
    if (!j.prevGood)
        channel.is_questionable_ttag = TRUE;
    // The max-error record outlives a break; a packet of an earlier
    // timeseries was timed from its own offsets and measured against its own
    // start, so rebuilding it here would report the distance between the two
    // timeseries as its error.
    if (!inCurrentTimeseries(channel.error.pkt, channel.first_ihdr, j.curr))
        return;
    if (debug)
        std::fprintf(stderr,
                     "Debug: pakvert_pkt_timing: Fixing max|error| time for %s using offset "
                     "%lld(tics) ...\n",
                     channel.sncl, tics(channel.curr_offset));
    NUV10_TSHDR &worst = channel.error.pkt;
    pakvert_fix_timestamp(&worst, worst.cmn.ttag.beg.sys, channel.curr_offset);
    channel.error.value = std::fabs(
        worst.cmn.beg - (channel.first_ihdr.cmn.beg + channel.error.ts_nsamp * worst.sint));
    channel.error.clock_ok = TRUE;
}

// A packet with a good clock: offsets, the end of a reboot, and the repairs
// of a stale external second or a sudden offset change (never at a leap
// second, whose repeated second looks like either).
void judgeGoodClock(Judgement &j) {
    endReboot(j);
    takeOffsetWhenNoneKnown(j);
    noteLeapSecond(j);
    if (j.isSeq && !j.isLeapSecond) {
        repairExternalSecondBehind(j);
        repairLargeOffsetChange(j);
    }
    followOffset(j);
    fixTimeseriesStart(j);
}

// GPS or PPS unavailable while the offset moved: the packet is timed from
// the channel's offset.
void repairGpsUnavailable(Judgement &j) {
    hash_info &channel = j.channel;
    const NUV10_MERL_CLOCK_STATUS &status = j.curr.cmn.ttag.beg.merl.status;
    if ((status.avail && status.pps) || channel.curr_offset == 0 || j.diffOffset == 0)
        return;
    if (debug)
        std::fprintf(stderr,
                     "Debug: GPS/PPS unavailable, fixing timing for %s using offset %lld(tics) "
                     "...\n",
                     channel.sncl, tics(channel.curr_offset));
    pakvert_fix_timestamp(&j.curr, j.c.sys, channel.curr_offset);
    j.fixed = true;
    j.c.offset = channel.curr_offset;
    channel.is_questionable_ttag = TRUE;
}

// The offset given with -O (placed in first_offset when the timeseries
// began) times the packets until a good clock supplies one.
void applyGivenOffset(Judgement &j) {
    hash_info &channel = j.channel;
    if (channel.first_offset == 0 || channel.first_offset == channel.curr_offset ||
        (channel.curr_offset != 0 && channel.chan_npkt != 0))
        return;
    if (debug)
        std::fprintf(stderr, "Debug: fixing timing for %s using external offset %lld(tics) ...\n",
                     channel.sncl, tics(channel.first_offset));
    pakvert_fix_timestamp(&j.curr, j.c.sys, channel.first_offset);
    if (channel.ts_npkt == 0)
        pakvert_fix_timestamp(&channel.first_ihdr, j.c.sys, channel.first_offset);
    j.fixed = true;
    j.givenOffset = true;
    channel.offset_given = TRUE;
    channel.curr_offset = channel.first_offset;
    traceCurrentOffset("**", channel.curr_offset);
    channel.is_questionable_ttag = TRUE;
}

// The packet's cumulative timing error: its begin time against the
// timeseries' start plus the samples so far. Begin times count no leap
// seconds, the samples do: every second inserted between the start and the
// packet is added back. A reading on a leap second may be the inserted
// second itself, whose begin time says the second after it; the nearer of
// the two is taken.
void measureError(Judgement &j) {
    const hash_info &channel = j.channel;
    const double start = channel.first_ihdr.cmn.beg;
    *j.error = j.curr.cmn.beg - (start + channel.ts_nsamp * j.curr.sint);
    if (j.merl && channel.first_offset != 0) {
        // An offset carried across a leap second still counts it, as the
        // samples do: the seconds inserted after its confirmation are in
        // the begin time already.
        const double offsetFrom =
            channel.confirmed ? std::min(channel.confirmed_at, j.curr.cmn.beg) : start;
        *j.error += leap_seconds_between(start, offsetFrom) - channel.start_leap_seconds;
        if (j.ambiguous && std::fabs(*j.error - 1.0) < std::fabs(*j.error))
            *j.error -= 1.0;
    }
}

// Under timing option 1, an error of at least the tolerance on a packet
// whose time can be trusted starts a new timeseries; the sequence runs on.
void breakOnErrorUnderOptionOne(Judgement &j, bool trusted) {
    if (timing_opt != 1 || !trusted || std::fabs(*j.error) < errtol)
        return;
    if (debug && j.merl)
        std::fprintf(stderr, "Debug: pakvert_pkt_timing: if pkt added, |error|=|%f| >= %f\n",
                     *j.error, errtol);
    j.breakTimeseries(false);
}

void traceRepair(const Judgement &j) {
    if (!j.fixed || !debug)
        return;
    std::fprintf(stderr, "----- fixed -----\n");
    std::fprintf(stderr, "%s ts_npkt=%ld", j.channel.sncl, j.channel.ts_npkt + 1);
    pakvert_print_ttag_info(&j.curr);
    std::fprintf(stderr, "-----------------\n");
}

// How far the packet's times can be trusted: fully when they rest on its
// own good clock; less the longer ago a good clock confirmed the offset it
// was timed from; not at all when only -O gave that offset. A packet
// without a known offset waits for the packet that fixes the start.
int packetQuality(const Judgement &j) {
    const hash_info &channel = j.channel;
    if (j.givenOffset)
        return 0;
    if (j.currGood && !j.fixed) {
        if (j.ambiguous && channel.first_offset == 0)
            return PAKVERT_QUALITY_LEAP_PENDING;
        return 100;
    }
    // After a jump that restarts the sequence the channel's offset is
    // forgotten with the timeseries.
    if (!j.fixed && (channel.curr_offset == 0 || *j.reset_seq_no))
        return PAKVERT_QUALITY_UNTIMED;
    if (channel.offset_given)
        return 0;
    if (!channel.confirmed)
        return kit_carried_timing_quality(HUGE_VAL);
    return kit_carried_timing_quality(j.curr.cmn.beg - channel.confirmed_at);
}

// Records the packet's timing quality; a packet timed from its own good
// clock confirms the offset from its begin time on. Once a packet fixes
// the start, the packets before it that waited get theirs.
void noteQuality(Judgement &j) {
    hash_info &channel = j.channel;
    const int quality = packetQuality(j);
    channel.pkt_quality = quality;
    if (quality == 100) {
        channel.confirmed = TRUE;
        channel.confirmed_at = j.curr.cmn.beg;
        channel.offset_given = FALSE;
    }
    if (!j.startFixed)
        return;
    const double confirmedAt = channel.confirmed ? channel.confirmed_at : j.curr.cmn.beg;
    pakvert_quality_resolve(channel.index, quality, confirmedAt, channel.first_ihdr.cmn.beg,
                            j.curr.sint);
}

// A continuing packet of a stream without Merl tags: the timeseries' start
// offset was set when it began on its first packet.
void continueOwnTimes(Judgement &j, BOOL clockOk) {
    j.channel.curr_offset = pakvert_own_offset(&j.curr);
    measureError(j);
    breakOnErrorUnderOptionOne(j, clockOk);
}

} // namespace

void pakvert_get_ttag_info(NUV10_TSHDR *ihdr, UINT64 *ext, UINT64 *sys, UINT64 *pps,
                           UINT64 *offset) {
    const NUV10_MERLTAG &merl = ihdr->cmn.ttag.beg.merl;
    *ext = static_cast<UINT64>(merl.ext) * NanosPerSecond;
    *sys = merl.sys * NanosPerTic;
    *pps = merl.pps * NanosPerTic;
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
    beg.merl.pps = (static_cast<UINT64>(beg.merl.ext) * NanosPerSecond - offset) / NanosPerTic;

    end.epoch = t + duration;
    ihdr->cmn.end = end.epoch + NUV10_EPOCH_1999;
    end.offset = offset;
    ihdr->tols = ihdr->cmn.end;
    end.merl.pps = (static_cast<UINT64>(beg.merl.ext) * NanosPerSecond - offset) / NanosPerTic;
}

void pakvert_fix_ext(NUV10_TSHDR *ihdr, INT64 delta) {
    UINT64 shift = static_cast<UINT64>(delta) * NanosPerSecond;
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
    Judgement j(channel, ts->hdr, new_timeseries, error, reset_seq_no);
    const bool merl = j.merl;
    const NUV10_TTAG &tag = ts->hdr.cmn.ttag.beg;
    // A foreign tag's own status words tell whether its clock was good.
    const bool foreignClockOk = tag.status.init && tag.status.avail && !tag.status.suspect;
    *clock_ok = (merl ? j.currGood : foreignClockOk) ? TRUE : FALSE;

    warnForeignTags(j);
    describePacket(j);
    if (isIdenticalPacket(j) || isPastDiscardLimit(j))
        return FALSE;
    if (!merl) {
        if (isOutOfSequenceByOwnTime(j))
            return !dropOutOfSequence(j);
        // Every packet of such a stream keeps its own decoded times, as far
        // as its own clock status vouches for them.
        channel.pkt_timed = TRUE;
        channel.pkt_quality = *clock_ok ? 100 : 0;
        judgeOwnTimeContinuity(j);
        if (j.isSeq && !isForcedStart(j))
            continueOwnTimes(j, *clock_ok);
        return TRUE;
    }

    judgeSystemTimeContinuity(j);
    // The -S system time seen again behind the data (a stream delivered
    // twice) starts nothing.
    if (start_new != 0 && j.c.sys == start_new * NanosPerTic && isOutOfSequence(j))
        return !dropOutOfSequence(j);
    if (isForcedStart(j)) {
        channel.pkt_timed = j.currGood ? TRUE : FALSE;
        noteQuality(j);
        return TRUE;
    }
    if (!j.isSeq && dropsAfterJump(j))
        return FALSE;
    if (j.currGood)
        judgeGoodClock(j);
    if (j.isSeq) {
        repairGpsUnavailable(j);
        applyGivenOffset(j);
    }
    noteQuality(j);
    // A packet at a leap second before any offset is known stands on its
    // own reading no more than one without clock.
    const bool waiting = channel.pkt_quality == PAKVERT_QUALITY_LEAP_PENDING;
    if (j.isSeq) {
        measureError(j);
        breakOnErrorUnderOptionOne(j, (j.currGood && !waiting) || j.fixed);
    }
    channel.pkt_timed = (j.currGood && !waiting) || j.fixed ? TRUE : FALSE;
    traceRepair(j);
    return TRUE;
}

// ---- Look-ahead on a packet that leaves its channel's course ----

namespace {

// Where a packet begins and where its last sample lies, in nanoseconds on
// the scale its channel is judged by: the Merl system counter, or the
// packet's own time.
struct Course {
    long double begin, lastSample, jumpLimit;
};

Course courseOf(const NUV10_TSHDR &hdr) {
    const long double interval = static_cast<long double>(hdr.nsint);
    const long double begin =
        hdr.cmn.ttag.beg.type == NUV10_TIMER_MERL
            ? static_cast<long double>(hdr.cmn.ttag.beg.merl.sys) * NanosPerTic
            : static_cast<long double>(hdr.cmn.beg) * NanosPerSecond;
    return {begin, begin + (hdr.nsamp - 1) * interval, begin + (hdr.nsamp + 1) * interval};
}

// `next` goes on from `packet`: the same sample interval, and it begins
// after the other's last sample (by more than a microsecond, the resolution
// of the coarsest own times), a gap allowed.
bool goesOnFrom(const NUV10_TSHDR &packet, const NUV10_TSHDR &next) {
    return next.nsint == packet.nsint && courseOf(next).begin > courseOf(packet).lastSample + 1000;
}

// ... and without a jump: it begins less than one interval after where
// `packet` predicts.
bool continuesFrom(const NUV10_TSHDR &packet, const NUV10_TSHDR &next) {
    return goesOnFrom(packet, next) && courseOf(next).begin < courseOf(packet).jumpLimit;
}

} // namespace

BOOL pakvert_pkt_suspect(int i, const NUV10_TSHDR *ihdr) {
    const hash_info &channel = h[i];
    if (channel.ts_npkt == 0)
        return FALSE;
    const NUV10_TSHDR &prev = channel.curr_ihdr;
    return ihdr->nsint != prev.nsint || courseOf(*ihdr).begin >= courseOf(prev).jumpLimit ? TRUE
                                                                                          : FALSE;
}

BOOL pakvert_pkt_continues(const NUV10_TSHDR *last, const NUV10_TSHDR *next) {
    return continuesFrom(*last, *next) ? TRUE : FALSE;
}

int pakvert_pkt_lookahead(int i, const NUV10_TSHDR *held, const NUV10_TSHDR *next) {
    const NUV10_TSHDR &prev = h[i].curr_ihdr;
    if (h[i].ts_npkt == 0 || goesOnFrom(*held, *next))
        return PAKVERT_LOOKAHEAD_HELD_FIRST;
    // At the waiting packet's rate and not before it: a repeat of it.
    if (next->nsint == held->nsint && courseOf(*next).begin >= courseOf(*held).begin)
        return PAKVERT_LOOKAHEAD_HELD_FIRST;
    if (continuesFrom(prev, *next) && continuesFrom(*next, *held))
        return PAKVERT_LOOKAHEAD_NEXT_FIRST;
    if (goesOnFrom(prev, *next))
        return PAKVERT_LOOKAHEAD_DAMAGED;
    return PAKVERT_LOOKAHEAD_HELD_FIRST;
}
