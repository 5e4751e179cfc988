// Time-tag arithmetic: completion of the raw tags of every digitizer family
// into nanosecond counters and epoch times, end-time derivation, the
// increment check between consecutive tags, the clock quality code and the
// per-packet listing of time tags.
//
// Counters are unsigned 64-bit nanoseconds and wrap modulo 2^64 by design:
// the offset ext - hz is stored that way and added back the same way.
#include "nuv10.h"

#include "calendar.h"
#include "timetext.h"

#include <cerrno>
#include <cstdio>

namespace {

constexpr UINT64 NanosecPerSec = 1000000000;
constexpr UINT64 NanosecPerMsec = 1000000;
constexpr UINT64 NanosecPerTic = NUV10_NSEC_PER_TIC;

// The Q330 counts seconds from 2000-01-01, one year (1999 had 365 days)
// after the packet format's time base.
constexpr UINT32 Q330EpochOffset = 365 * 86400;

constexpr INT16 Nuv9NoYear = 9999;

// Compilation fails unless NUV10_EPOCH_1999 equals DaysFromCivil(1999, 1, 1) whole days expressed
// in seconds, so the two time bases cannot drift apart.
static_assert(calendar::DaysFromCivil(1999, 1, 1) * 86400 == NUV10_EPOCH_1999);

// Signed nanoseconds added to an unsigned counter, modulo 2^64.
constexpr UINT64 Widen(INT64 value) { return static_cast<UINT64>(value); }

// ext holds the external second, and sys holds the system second plus milliseconds. hz holds the
// system second plus the PPS phase, which may be negative and so wraps through Widen. Example:
// sys.sec 100, msc 250 and phase 512 give sys 100250000000 ns and hz 100000000000 + 10000000 =
// 100010000000 ns.
void CompleteDux(NUV10_TTAG *ttag) {
    const NUV10_DUXTTAG &dux = ttag->dux;
    const UINT64 sec = UINT64{dux.sys.sec} * NanosecPerSec;
    ttag->ext = UINT64{dux.ext} * NanosecPerSec;
    ttag->sys = sec + UINT64{dux.sys.msc} * NanosecPerMsec;
    ttag->hz = sec + Widen(nuv10DuxPhaseToNanosec(dux.phase));
    ttag->status.receiver = dux.status.receiver;
    ttag->status.init = dux.status.init;
    ttag->status.avail = dux.status.avail;
    ttag->status.suspect = dux.status.suspect;
    ttag->status.locked = dux.status.locked;
}

// sys and pps are tic counts, so both are scaled by NanosecPerTic. ext is in whole seconds.
void CompleteMerl(NUV10_TTAG *ttag) {
    const NUV10_MERLTAG &merl = ttag->merl;
    ttag->ext = UINT64{merl.ext} * NanosecPerSec;
    ttag->sys = merl.sys * NanosecPerTic;
    ttag->hz = merl.pps * NanosecPerTic;
    ttag->status.receiver = merl.status.receiver;
    ttag->status.init = merl.status.init;
    ttag->status.avail = merl.status.avail;
    ttag->status.suspect = merl.status.suspect;
    ttag->status.locked = merl.status.locked;
}

// All three counters get the same value, so the later offset ext - hz is 0 and the epoch is simply
// hz in seconds. usec and delay are microseconds and index is added as nanoseconds. avail is set
// when either of the two top bits of the quality bitmap is set.
void CompleteQ330(NUV10_TTAG *ttag) {
    const NUV10_Q330TAG &q330 = ttag->q330;
    const UINT32 seconds =
        q330.seqno + static_cast<UINT32>(q330.offset.sec) + Q330EpochOffset; // modulo 2^32
    ttag->hz = UINT64{seconds} * NanosecPerSec + Widen(INT64{q330.offset.usec} * 1000) +
               Widen(q330.offset.index) - Widen(INT64{q330.delay} * 1000);
    ttag->ext = ttag->hz;
    ttag->sys = ttag->hz;
    ttag->status.receiver = q330.qual.bitmap;
    ttag->status.init = TRUE;
    ttag->status.avail = (q330.qual.bitmap & 0xC0) != 0 ? TRUE : FALSE;
    ttag->status.suspect = FALSE;
    ttag->status.locked = TRUE;
}

// tstamp is already in nanoseconds and fills all three counters, so the offset is 0. The suspect,
// locked and derived flags each come from one bit of the generic status.
void CompleteGeneric(NUV10_TTAG *ttag) {
    const NUV10_GENTAG &gen = ttag->gen;
    ttag->ext = gen.tstamp;
    ttag->sys = gen.tstamp;
    ttag->hz = gen.tstamp;
    ttag->status.receiver = gen.status.receiver;
    ttag->status.init = TRUE;
    ttag->status.avail = TRUE;
    ttag->status.suspect = (gen.status.generic & NUV10_GENERIC_SUSPECT) ? TRUE : FALSE;
    ttag->status.locked = (gen.status.generic & NUV10_GENERIC_LOCKED) ? TRUE : FALSE;
    ttag->status.derived = (gen.status.generic & NUV10_GENERIC_DERIVED) ? TRUE : FALSE;
}

// The legacy tag has no initialisation flag; a legacy clock counts as
// initialised, so that the clock quality of a legacy tag is exactly its
// quality code (1, 8 or 6).
void CompleteNuv9(NUV10_TTAG *ttag) {
    // ext is moved from the 1970 base to the 1999 base, modulo 2^32. sys and hz count ticks of
    // mult milliseconds; for example, mult 10 and sys 500 give 5000000000 ns.
    const NUV_TIME_TAG &nuv9 = ttag->nuv9;
    const UINT32 ext = nuv9.ext - static_cast<UINT32>(NUV10_EPOCH_1999); // modulo 2^32
    const UINT64 tick = UINT64{nuv9.mult} * NanosecPerMsec;
    ttag->ext = UINT64{ext} * NanosecPerSec;
    ttag->sys = UINT64{nuv9.sys} * tick;
    ttag->hz = UINT64{nuv9.hz} * tick;
    ttag->status.receiver = static_cast<UINT8>(nuv9.code);
    ttag->status.init = TRUE;
    ttag->status.suspect = FALSE;
    switch (nuv9.qual) {
    case 1:
        ttag->status.avail = TRUE;
        ttag->status.locked = TRUE;
        ttag->status.derived = FALSE;
        break;
    // Codes 8 and 9 both become unavailable, so nuv10ClockQuality reports 8 for either.
    case 8:
    case 9:
        ttag->status.avail = FALSE;
        ttag->status.locked = FALSE;
        ttag->status.derived = TRUE;
        break;
    default:
        ttag->status.avail = TRUE;
        ttag->status.locked = FALSE;
        ttag->status.derived = FALSE;
        break;
    }
}

// Legacy tags count from the start of their own year, less one day.
double YearBase(const NUV10_TTAG *ttag) {
    // Non-legacy tags, and legacy tags whose year is 9999, add nothing to the epoch.
    if (ttag->type != NUV10_TIMER_NUV9 || ttag->nuv9.year == Nuv9NoYear) {
        return 0.0;
    }
    return static_cast<double>(calendar::DaysFromCivil(ttag->nuv9.year, 1, 1) * 86400 - 86400);
}

// ---- The time-tag listing ----

// A column header every this many rows.
constexpr UINT64 RowsPerHeader = 25;
constexpr const char *SourceName = "ttag.cpp";

// Two header lines: the first labels status bit positions above the columns that the second names.
constexpr const char *DuxHeader[] = {
    "#                                                            10-15 9  67   5   4   3   2   "
    "1   0",
    "#   Recno Stream  Ext Time --- System ----   PLL Phase Status=RCVR ? TYPE RTC VLD LKD ETA "
    "PLL PPS | OffDiff  Comments",
};
constexpr const char *MerlHeader =
    "#   Recno Stream  Ext Time ---- PPS Time ---- ---- Sys Time ----  Time of First Sample    "
    "Host Tstamp       Seqno   Status=RCVR ? VLD LKD ETA LPY PPS | OffDiff  Comments";
constexpr const char *Q330Header =
    "#   Recno Stream     Seqno    off.sec   off.usec  off.index      "
    "delay    loss  qual  RCVR lock filt start hold track";

// " no" is padded to the width of "yes" so the flag columns stay aligned.
const char *YesNo(BOOL value) { return value ? "yes" : " no"; }

void PrintHeader(FILE *fp, int type) {
    switch (type) {
    case NUV10_TIMER_DUX:
        for (const char *line : DuxHeader) {
            std::fprintf(fp, "%s\n", line);
        }
        break;
    case NUV10_TIMER_MERL:
        std::fprintf(fp, "%s\n", MerlHeader);
        break;
    case NUV10_TIMER_Q330:
        std::fprintf(fp, "%s\n", Q330Header);
        break;
    default:
        // No newline is printed here, so the first row of an unknown type continues this line.
        std::fprintf(fp, " need to add support for ttag->type %d in PrintHeader, %s line %d", type,
                     SourceName, __LINE__);
        break;
    }
}

// Prints the raw wire fields, not the completed counters. A status type of 0 prints nmea, 1 prints
// tsip, and any other value prints in hex. offsetDifference is printed in nanoseconds.
void PrintDuxColumns(FILE *fp, const NUV10_DUXTTAG &dux, INT64 offsetDifference) {
    const NUV10_DUX_CLOCK_STATUS &status = dux.status;
    std::fprintf(fp, "%10ld ", static_cast<long>(dux.ext));
    std::fprintf(fp, "%11ld.%03hd ", static_cast<long>(dux.sys.sec),
                 static_cast<short>(dux.sys.msc));
    std::fprintf(fp, "%5hu ", static_cast<unsigned short>(dux.pll));
    std::fprintf(fp, "%5hu ", static_cast<unsigned short>(dux.phase));
    std::fprintf(fp, "0x%04x ", static_cast<unsigned>(status.raw));
    std::fprintf(fp, "0x%02x ", static_cast<unsigned>(status.receiver));
    std::fprintf(fp, "%s ", status.suspect ? "S" : "n");
    switch (status.type) {
    case 0:
        std::fprintf(fp, "nmea ");
        break;
    case 1:
        std::fprintf(fp, "tsip ");
        break;
    default:
        std::fprintf(fp, "0x%02x ", static_cast<unsigned>(status.type));
        break;
    }
    std::fprintf(fp, "%s ", status.rtt_fail ? "ERR" : " ok");
    for (BOOL flag : {status.init, status.locked, status.avail, status.pll, status.pps}) {
        std::fprintf(fp, "%s ", YesNo(flag));
    }
    std::fprintf(fp, "%8ld", static_cast<long>(offsetDifference));
}

// The first-sample time is the completed epoch moved to the 1970 base. Without valid extra data,
// 29 blanks stand in for the host time and seqno, keeping the status columns aligned. The division
// toward zero turns a -25000 ns offset difference into -2 when a tic is 10 µs.
void PrintMerlColumns(FILE *fp, const NUV10_TTAG &ttag, const NUV_EXTRA *extra,
                      INT64 offsetDifference) {
    const NUV10_MERLTAG &merl = ttag.merl;
    const NUV10_MERL_CLOCK_STATUS &status = merl.status;
    // The Merl counters tick in 10 microseconds; so does its offset column.
    const INT64 offsetTics = offsetDifference / static_cast<INT64>(NanosecPerTic);
    std::fprintf(fp, " %9lu ", static_cast<unsigned long>(merl.ext));
    std::fprintf(fp, "%18llu ", static_cast<unsigned long long>(merl.pps));
    std::fprintf(fp, "%18llu ", static_cast<unsigned long long>(merl.sys));
    std::fprintf(fp, "%s ", nuv10text::SampleTime(ttag.epoch + NUV10_EPOCH_1999).data());
    if (extra != nullptr) {
        std::fprintf(fp, "%s ", nuv10text::HostTime(extra->tstamp).data());
        std::fprintf(fp, "0x%08x ", static_cast<unsigned>(extra->seqno));
    } else {
        std::fprintf(fp, "%29s", "");
    }
    std::fprintf(fp, "0x%04x ", static_cast<unsigned>(status.raw));
    std::fprintf(fp, "0x%02x ", static_cast<unsigned>(status.receiver));
    std::fprintf(fp, "%s ", status.suspect ? "S" : "n");
    for (BOOL flag : {status.init, status.locked, status.avail, status.leapsec, status.pps}) {
        std::fprintf(fp, "%s ", YesNo(flag));
    }
    std::fprintf(fp, "%9lld", static_cast<long long>(offsetTics));
}

void PrintQ330Columns(FILE *fp, const NUV10_Q330TAG &q330) {
    std::fprintf(fp, " %9lu ", static_cast<unsigned long>(q330.seqno));
    for (INT32 value : {q330.offset.sec, q330.offset.usec, q330.offset.index, q330.delay}) {
        std::fprintf(fp, " %9ld ", static_cast<long>(value));
    }
    std::fprintf(fp, " %6hu ", static_cast<unsigned short>(q330.loss));
    std::fprintf(fp, " %3d%% ", static_cast<int>(q330.qual.percent));
    std::fprintf(fp, " 0x%02x ", static_cast<unsigned>(q330.qual.bitmap));
}

// flags are cleared on every row, so GPS stuck describes only the current tag against the previous
// one. The whole tag is saved at the end, so the next row compares against it.
void PrintTtag(FILE *fp, NUV10_TTAG *ttag, NUV10_TTAG_HISTORY *history, NUV_EXTRA *extra) {
    history->flags = 0;
    INT64 offsetDifference = 0;
    // The caller increments count before this call, so count 1 marks the first row, which has no
    // previous tag to compare. The unsigned difference cast to signed gives offsets 5000 then 3000
    // a difference of -2000.
    if (history->count != 1) {
        const NUV10_TTAG &previous = history->ttag;
        // The external second repeated while the PPS counter moved.
        if (ttag->ext == previous.ext && ttag->hz != previous.hz) {
            history->flags |= NUV10_TTAG_GPS_STUCK;
        }
        offsetDifference = static_cast<INT64>(ttag->offset - previous.offset);
    }
    switch (ttag->type) {
    case NUV10_TIMER_DUX:
        PrintDuxColumns(fp, ttag->dux, offsetDifference);
        break;
    case NUV10_TIMER_MERL:
        PrintMerlColumns(fp, *ttag, extra, offsetDifference);
        break;
    case NUV10_TIMER_Q330:
        PrintQ330Columns(fp, ttag->q330);
        break;
    default:
        std::fprintf(fp, " need to add support for ttag->type %d in PrintTtag, %s line %d",
                     ttag->type, SourceName, __LINE__);
        break;
    }
    if (history->flags & NUV10_TTAG_GPS_STUCK) {
        std::fprintf(fp, ", GPS stuck");
    }
    std::fprintf(fp, "\n");
    history->ttag = *ttag;
}

} // namespace

extern "C" {

// A second holds 51200 phase units. Phases up to 25599 lie after the second. Larger ones count
// back from the next second: 51199 gives -(1 * 19531.25) truncated to -19531, and 25600 gives
// -500000000.
INT64 nuv10DuxPhaseToNanosec(UINT16 phase) {
    constexpr double NanosecPerPhase = 1e9 / 51200; // 19531.25
    constexpr int PhasePerSec = 51200;
    if (phase <= PhasePerSec / 2 - 1) {
        return static_cast<INT64>(phase * NanosecPerPhase);
    }
    return static_cast<INT64>(-((PhasePerSec - phase) * NanosecPerPhase));
}

void nuv10CompleteTimeTag(NUV10_TTAG *ttag) {
    if (ttag == nullptr) {
        return;
    }
    // Cleared before dispatch so that only the Generic and legacy completers set it. An unknown
    // type still has it cleared but keeps its other fields.
    ttag->status.derived = FALSE;
    switch (ttag->type) {
    case NUV10_TIMER_DUX:
        CompleteDux(ttag);
        break;
    case NUV10_TIMER_MERL:
        CompleteMerl(ttag);
        break;
    case NUV10_TIMER_Q330:
        CompleteQ330(ttag);
        break;
    case NUV10_TIMER_GENERIC:
        CompleteGeneric(ttag);
        break;
    case NUV10_TIMER_NUV9:
        CompleteNuv9(ttag);
        break;
    default:
        return;
    }
    // offset is how far the external second lies from the PPS counter, modulo 2^64. Example: ext
    // 100000000000 and hz 99990000000 give offset 10000000, so sys 100250000000 corrects to
    // 100260000000 and epoch 100.26 plus YearBase.
    ttag->offset = ttag->ext - ttag->hz;
    const UINT64 corrected = ttag->sys + ttag->offset;
    ttag->epoch = static_cast<double>(corrected) / 1e9 + YearBase(ttag);
}

void nuv10SetEndTime(NUV10_CMNHDR *cmnhdr, UINT64 duration) {
    // Subformat 0 reads its own end tag from the wire, so it is left alone.
    if (cmnhdr == nullptr || cmnhdr->subformat == 0) {
        return;
    }
    const double seconds = static_cast<double>(duration) / 1e9;
    NUV10_TTAG &end = cmnhdr->ttag.end;
    // The end tag starts as a copy of the begin tag. Only sys and epoch move; ext, hz and offset
    // keep the begin values. Example: 999 intervals of 10000000 ns give duration 9990000000 and
    // 9.99 s.
    end = cmnhdr->ttag.beg;
    end.sys += duration;
    end.epoch += seconds;
    // Measured from the begin time, like the end tag, so that calling this
    // again moves the end rather than adding to the previous move.
    cmnhdr->end = cmnhdr->beg + seconds;
    // The raw Merl and Dux fields are rewritten from the shifted sys, so the listing shows the end
    // value. Other types keep their begin fields.
    switch (end.type) {
    case NUV10_TIMER_MERL:
        end.merl.sys = end.sys / NanosecPerTic;
        break;
    case NUV10_TIMER_DUX:
        end.dux.sys.sec = static_cast<UINT32>(end.sys / NanosecPerSec);
        end.dux.sys.msc = static_cast<UINT16>((end.sys % NanosecPerSec) / NanosecPerMsec);
        break;
    default:
        break;
    }
    end.derived = TRUE;
}

// Returns -1 for a missing pointer and -2 for a zero interval or differing rates, with errno
// EINVAL. Without a previous header, it checks begin to end within one record over nsamp - 1
// intervals. With one, it checks previous end to current begin over exactly one interval.
int nuv10TtagIncrErr(NUV10_TSHDR *phdr, NUV10_TSHDR *chdr, int *sign, UINT64 *errptr) {
    if (sign == nullptr || errptr == nullptr || chdr == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (chdr->nsint == 0 || (phdr != nullptr && phdr->sint != chdr->sint)) {
        errno = EINVAL;
        return -2;
    }

    UINT64 prev;
    UINT64 crnt;
    int nsamp;
    if (phdr == nullptr) {
        prev = chdr->cmn.ttag.beg.sys;
        crnt = chdr->cmn.ttag.end.sys;
        nsamp = chdr->nsamp;
    } else {
        prev = phdr->cmn.ttag.end.sys;
        crnt = chdr->cmn.ttag.beg.sys;
        nsamp = 2;
    }

    // The real interval, not nsint: the check follows the rate the stream
    // declares, which may not be a whole number of nanoseconds.
    const UINT64 interval = static_cast<UINT64>(chdr->sint * 1e9);
    // A record without samples spans nothing, like one of a single sample.
    const UINT64 expected = nsamp > 1 ? static_cast<UINT64>(nsamp - 1) * interval : 0;

    UINT64 error;
    int direction;
    // Time standing still or going backwards counts as short by the whole expected span plus the
    // reversal.
    if (crnt <= prev) {
        error = expected + (prev - crnt);
        direction = -1;
    } else {
        const UINT64 actual = crnt - prev;
        if (actual == expected) {
            error = 0;
            direction = 0;
        } else if (actual < expected) {
            error = expected - actual;
            direction = -1;
        } else {
            error = actual - expected;
            direction = 1;
        }
    }

    *errptr = error;
    *sign = direction;
    // samp truncates: an error of 15000000 with nsint 10000000 is 1 sample.
    chdr->incerr.nsec = static_cast<INT64>(error);
    chdr->incerr.samp = static_cast<INT64>(error / chdr->nsint);
    if (error != 0) {
        // Only Q330 tags are allowed a mismatch below one sample interval.
        chdr->incerr.ok =
            (chdr->cmn.ttag.beg.type == NUV10_TIMER_Q330 && error < chdr->nsint) ? TRUE : FALSE;
        // The unsigned product wraps so that the cast yields -error when the direction is -1; for
        // example, 3000 becomes -3000.
        chdr->incerr.nsec = static_cast<INT64>(error * static_cast<UINT64>(INT64{direction}));
    }

    // fresh marks a clock that is initialised at this record's end but was not at its begin, or at
    // the previous record's end. Without a previous header, that side counts as initialised.
    const BOOL endInit = chdr->cmn.ttag.end.status.init;
    const BOOL begInit = chdr->cmn.ttag.beg.status.init;
    const BOOL prevInit = phdr != nullptr ? phdr->cmn.ttag.end.status.init : TRUE;
    chdr->incerr.fresh = (endInit && (!begInit || !prevInit)) ? TRUE : FALSE;
    return 0;
}

// A clock that is not initialised has no usable time at all.
int nuv10ClockQuality(NUV10_TTAG *ttag) {
    // Returns -2 for no tag, or for an uninitialised or suspect clock. Otherwise it returns 8 when
    // unavailable, 1 when locked and 6 when available but unlocked.
    if (ttag == nullptr || !ttag->status.init || ttag->status.suspect) {
        return -2;
    }
    if (!ttag->status.avail) {
        return 8;
    }
    return ttag->status.locked ? 1 : 6;
}

// A zero count makes the next listing call print a header and treat its row as the first.
void nuv10InitTtagHistory(NUV10_TTAG_HISTORY *history) {
    if (history != nullptr) {
        history->count = 0;
    }
}

void nuv10PrintTSttag(FILE *fp, NUV10_TS *ts, NUV10_TTAG_HISTORY *history) {
    if (fp == nullptr || ts == nullptr || history == nullptr) {
        return;
    }
    // Only the begin tag of each record is listed.
    NUV10_TTAG *ttag = &ts->hdr.cmn.ttag.beg;
    // Tested before the increment, so headers come before rows 1, 26, 51 and so on. The header
    // format follows the first tag type in each block.
    if (history->count % RowsPerHeader == 0) {
        PrintHeader(fp, ttag->type);
    }
    ++history->count;
    std::fprintf(fp, "%9llu", static_cast<unsigned long long>(history->count));
    char name[NUV10_PRINTABLE_NAME_LEN];
    nuv10PrintableName(ts->hdr.cname, name, sizeof name);
    std::fprintf(fp, "%7s", name);
    NUV_EXTRA *extra = ts->hdr.cmn.extra.valid ? &ts->hdr.cmn.extra : nullptr;
    PrintTtag(fp, ttag, history, extra);
    // Flushed per row so the listing is visible as records arrive.
    std::fflush(fp);
}

} // extern "C"
