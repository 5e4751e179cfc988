// Time-tag arithmetic: completion of the raw tags of every digitizer family
// into nanosecond counters and epoch times, end-time derivation, the
// increment check between consecutive tags and the clock quality code.
//
// Counters are unsigned 64-bit nanoseconds and wrap modulo 2^64 by design:
// the offset ext - hz is stored that way and added back the same way.
#include "nuv10.h"

#include <cerrno>

namespace {

constexpr UINT64 NanosecPerSec = 1000000000;
constexpr UINT64 NanosecPerMsec = 1000000;
constexpr UINT64 NanosecPerUsec = 1000;
constexpr UINT64 NanosecPerTic = 10000; // Merl counters tick every 10 microseconds

// The Q330 counts seconds from 2000-01-01, one year (1999 had 365 days)
// after the packet format's time base.
constexpr UINT32 Q330EpochOffset = 365 * 86400;

constexpr INT16 Nuv9NoYear = 9999;

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
constexpr INT64 DaysFromCivil(INT64 year, unsigned month, unsigned day) {
    year -= month <= 2 ? 1 : 0;
    const INT64 era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<INT64>(dayOfEra) - 719468;
}
static_assert(DaysFromCivil(1999, 1, 1) * 86400 == NUV10_EPOCH_1999);

// Signed nanoseconds added to an unsigned counter, modulo 2^64.
constexpr UINT64 Widen(INT64 value) { return static_cast<UINT64>(value); }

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

// The legacy tag has no initialisation flag; init stays FALSE so that the
// clock quality of a legacy tag is exactly its quality code (1, 8 or 6).
void CompleteNuv9(NUV10_TTAG *ttag) {
    const NUV_TIME_TAG &nuv9 = ttag->nuv9;
    const UINT32 ext = nuv9.ext - static_cast<UINT32>(NUV10_EPOCH_1999); // modulo 2^32
    const UINT64 tick = UINT64{nuv9.mult} * NanosecPerMsec;
    ttag->ext = UINT64{ext} * NanosecPerSec;
    ttag->sys = UINT64{nuv9.sys} * tick;
    ttag->hz = UINT64{nuv9.hz} * tick;
    ttag->status.receiver = static_cast<UINT8>(nuv9.code);
    ttag->status.init = FALSE;
    ttag->status.suspect = FALSE;
    switch (nuv9.qual) {
    case 1:
        ttag->status.avail = TRUE;
        ttag->status.locked = TRUE;
        ttag->status.derived = FALSE;
        break;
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
    if (ttag->type != NUV10_TIMER_NUV9 || ttag->nuv9.year == Nuv9NoYear) {
        return 0.0;
    }
    return static_cast<double>(DaysFromCivil(ttag->nuv9.year, 1, 1) * 86400 - 86400);
}

} // namespace

extern "C" {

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
    ttag->offset = ttag->ext - ttag->hz;
    const UINT64 corrected = ttag->sys + ttag->offset;
    ttag->epoch = static_cast<double>(corrected) / 1e9 + YearBase(ttag);
}

void nuv10SetEndTime(NUV10_CMNHDR *cmnhdr, UINT64 duration) {
    if (cmnhdr == nullptr || cmnhdr->subformat == 0) {
        return;
    }
    const double seconds = static_cast<double>(duration) / 1e9;
    NUV10_TTAG &end = cmnhdr->ttag.end;
    end = cmnhdr->ttag.beg;
    end.sys += duration;
    end.epoch += seconds;
    // Measured from the begin time, like the end tag, so that calling this
    // again moves the end rather than adding to the previous move.
    cmnhdr->end = cmnhdr->beg + seconds;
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
    chdr->incerr.nsec = static_cast<INT64>(error);
    chdr->incerr.samp = static_cast<INT64>(error / chdr->nsint);
    if (error != 0) {
        // Only Q330 tags are allowed a mismatch below one sample interval.
        chdr->incerr.ok =
            (chdr->cmn.ttag.beg.type == NUV10_TIMER_Q330 && error < chdr->nsint) ? TRUE : FALSE;
        chdr->incerr.nsec = static_cast<INT64>(error * static_cast<UINT64>(INT64{direction}));
    }

    const BOOL endInit = chdr->cmn.ttag.end.status.init;
    const BOOL begInit = chdr->cmn.ttag.beg.status.init;
    const BOOL prevInit = phdr != nullptr ? phdr->cmn.ttag.end.status.init : TRUE;
    chdr->incerr.fresh = (endInit && (!begInit || !prevInit)) ? TRUE : FALSE;
    return 0;
}

int nuv10ClockQuality(NUV10_TTAG *ttag) {
    if (ttag == nullptr || ttag->status.init || ttag->status.suspect) {
        return -2;
    }
    if (!ttag->status.avail) {
        return 8;
    }
    return ttag->status.locked ? 1 : 6;
}

} // extern "C"
