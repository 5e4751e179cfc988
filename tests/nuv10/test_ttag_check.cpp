// Time-tag increment check and clock quality.
#include "fixtures.h"
#include "nuv10.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

// Record turns this into nsint and into sint of 0.025 s, so an expected step between records is 25
// ms and whole sample counts follow from it.
constexpr UINT64 Interval = 25000000; // 40 samples per second
// Begin time in nanoseconds, large enough that Start - Late and Start - 99 * Interval stay
// positive in the unsigned counters.
constexpr UINT64 Start = 1000000000000ULL;

// Builds a 100-sample header whose begin and end tags share one timer type, with the increment
// error cleared and ok set, so each test only has to change the field it checks.
NUV10_TSHDR Record(UINT64 begSys, UINT64 endSys, int nsamp = 100, int timer = NUV10_TIMER_MERL) {
    NUV10_TSHDR hdr{};
    hdr.nsint = Interval;
    hdr.sint = static_cast<double>(Interval) / 1e9;
    hdr.nsamp = nsamp;
    hdr.cmn.ttag.beg.type = timer;
    hdr.cmn.ttag.end.type = timer;
    hdr.cmn.ttag.beg.sys = begSys;
    hdr.cmn.ttag.end.sys = endSys;
    hdr.incerr.nsec = 0;
    hdr.incerr.samp = 0;
    hdr.incerr.ok = TRUE;
    return hdr;
}

// The previous record ends at Start, so the expected next begin is Start + Interval. For example,
// three intervals later leaves 2 * Interval (50 ms) over: sign 1, error 50000000, samp 2. samp
// stays positive when the record is early, as the same-time and earlier rows show. A Q330 timer
// keeps ok TRUE for an error under one interval, even Interval - 1. A Dux timer already loses ok
// at 5 ns.
TEST(TtagIncrErr, AcrossRecords) {
    constexpr UINT64 Late = 7000000;
    struct Case {
        const char *name;
        UINT64 currentBegin;
        int timer;
        int sign;
        UINT64 error;
        INT64 nsec;
        INT64 samp;
        BOOL ok;
    } cases[] = {
        {"one interval later", Start + Interval, NUV10_TIMER_MERL, 0, 0, 0, 0, TRUE},
        {"same time", Start, NUV10_TIMER_MERL, -1, Interval, -INT64{Interval}, 1, FALSE},
        {"earlier", Start - Late, NUV10_TIMER_MERL, -1, Interval + Late, -INT64{Interval + Late}, 1,
         FALSE},
        {"three intervals later", Start + 3 * Interval, NUV10_TIMER_MERL, 1, 2 * Interval,
         INT64{2 * Interval}, 2, FALSE},
        {"slightly late", Start + Interval + 5, NUV10_TIMER_DUX, 1, 5, 5, 0, FALSE},
        {"slightly early", Start + Interval - 5, NUV10_TIMER_DUX, -1, 5, -5, 0, FALSE},
        {"Q330 slightly late", Start + Interval + 5, NUV10_TIMER_Q330, 1, 5, 5, 0, TRUE},
        {"Q330 almost one interval early", Start + 1, NUV10_TIMER_Q330, -1, Interval - 1,
         -INT64{Interval - 1}, 0, TRUE},
        {"Q330 one interval late", Start + 2 * Interval, NUV10_TIMER_Q330, 1, Interval,
         INT64{Interval}, 1, FALSE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NUV10_TSHDR previous = Record(Start - 99 * Interval, Start);
        NUV10_TSHDR current = Record(c.currentBegin, c.currentBegin + 99 * Interval, 100, c.timer);
        // Preset to 99 so that an output the function fails to write shows up as a mismatch.
        int sign = 99;
        UINT64 error = 99;
        ASSERT_EQ(nuv10TtagIncrErr(&previous, &current, &sign, &error), 0);
        EXPECT_EQ(sign, c.sign);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(current.incerr.nsec, c.nsec);
        EXPECT_EQ(current.incerr.samp, c.samp);
        EXPECT_EQ(current.incerr.ok, c.ok);
    }
}

// An exact match keeps ok as it was, whatever it was.
TEST(TtagIncrErr, ExactMatchLeavesOkAlone) {
    // The begin is exactly one interval after the previous end, so the error is zero. nsec is
    // seeded with 12345 to prove it gets cleared, while ok stays at its preset FALSE.
    NUV10_TSHDR previous = Record(0, Start);
    NUV10_TSHDR current = Record(Start + Interval, Start + 100 * Interval);
    current.incerr.ok = FALSE;
    current.incerr.nsec = 12345;
    int sign = 7;
    UINT64 error = 7;
    ASSERT_EQ(nuv10TtagIncrErr(&previous, &current, &sign, &error), 0);
    EXPECT_EQ(sign, 0);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(current.incerr.nsec, 0);
    EXPECT_EQ(current.incerr.ok, FALSE);
}

// The expected step follows the real interval, not its nanosecond rounding.
TEST(TtagIncrErr, UsesTheRealSampleInterval) {
    // nsint stays at 25000000 while sint becomes 0.02 s. A step of 20000000 ns matches only if the
    // check uses sint, because nsint would report a 5000000 ns error.
    NUV10_TSHDR previous = Record(0, Start);
    NUV10_TSHDR current = Record(Start + 20000000, Start + 40000000);
    previous.sint = current.sint = 0.02;
    int sign = 7;
    UINT64 error = 7;
    ASSERT_EQ(nuv10TtagIncrErr(&previous, &current, &sign, &error), 0);
    EXPECT_EQ(sign, 0);
    EXPECT_EQ(error, 0u);
}

// With no previous record, the span of one record is compared with (nsamp - 1) intervals. 98
// intervals for 100 samples is one short (-1, Interval), and 101 intervals is two long (+1, 2 *
// Interval). One or zero samples with no span give sign -1 and error 0.
TEST(TtagIncrErr, WithinOneRecord) {
    struct Case {
        int nsamp;
        UINT64 span;
        int sign;
        UINT64 error;
    } cases[] = {
        {1, 0, -1, 0},
        {0, 0, -1, 0},
        {100, 99 * Interval, 0, 0},
        {100, 98 * Interval, -1, Interval},
        {100, 101 * Interval, 1, 2 * Interval},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.nsamp);
        NUV10_TSHDR current = Record(Start, Start + c.span, c.nsamp);
        int sign = 99;
        UINT64 error = 99;
        ASSERT_EQ(nuv10TtagIncrErr(nullptr, &current, &sign, &error), 0);
        EXPECT_EQ(sign, c.sign);
        EXPECT_EQ(error, c.error);
    }
}

TEST(TtagIncrErr, RefusesWithoutWriting) {
    NUV10_TSHDR previous = Record(0, Start);
    NUV10_TSHDR current = Record(Start, Start + Interval);
    // The fields are nsec, samp, ok and fresh in that order, as the checks at the end read them
    // back.
    current.incerr = {77, 88, FALSE, TRUE};
    int sign = 5;
    UINT64 error = 5;

    // errno is cleared before each call so that each EINVAL seen is set by that call.
    errno = 0;
    EXPECT_EQ(nuv10TtagIncrErr(&previous, &current, nullptr, &error), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(nuv10TtagIncrErr(&previous, &current, &sign, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);

    // A previous record at a different sample rate is refused with -2 rather than -1.
    previous.sint = current.sint * 2;
    errno = 0;
    EXPECT_EQ(nuv10TtagIncrErr(&previous, &current, &sign, &error), -2);
    EXPECT_EQ(errno, EINVAL);

    // Restoring the rate leaves nsint of zero as the only reason for this -2.
    previous.sint = current.sint;
    current.nsint = 0;
    errno = 0;
    EXPECT_EQ(nuv10TtagIncrErr(&previous, &current, &sign, &error), -2);
    EXPECT_EQ(errno, EINVAL);

    // None of the refusals above may touch the outputs or the stored increment error.
    EXPECT_EQ(sign, 5);
    EXPECT_EQ(error, 5u);
    EXPECT_EQ(current.incerr.nsec, 77);
    EXPECT_EQ(current.incerr.samp, 88);
    EXPECT_EQ(current.incerr.ok, FALSE);
    EXPECT_EQ(current.incerr.fresh, TRUE);
}

// In this table fresh is TRUE only when the current end tag is initialised and an earlier tag (the
// previous end, or the current begin) is not. Without a previous record, only the current begin
// counts as earlier.
TEST(TtagIncrErr, FreshMarksAClockThatJustBecameInitialised) {
    struct Case {
        bool withPrevious;
        BOOL previousEnd, begin, end;
        BOOL fresh;
    } cases[] = {
        {true, TRUE, FALSE, TRUE, TRUE},   {true, FALSE, TRUE, TRUE, TRUE},
        {true, TRUE, TRUE, TRUE, FALSE},   {true, FALSE, FALSE, FALSE, FALSE},
        {true, FALSE, TRUE, FALSE, FALSE}, {false, FALSE, FALSE, TRUE, TRUE},
        {false, FALSE, TRUE, TRUE, FALSE},
    };
    for (const Case &c : cases) {
        NUV10_TSHDR previous = Record(0, Start);
        NUV10_TSHDR current = Record(Start + Interval, Start + 100 * Interval);
        previous.cmn.ttag.end.status.init = c.previousEnd;
        current.cmn.ttag.beg.status.init = c.begin;
        current.cmn.ttag.end.status.init = c.end;
        // Seeded with the opposite of the expected value so each case proves fresh was written.
        current.incerr.fresh = !c.fresh;
        int sign;
        UINT64 error;
        ASSERT_EQ(nuv10TtagIncrErr(c.withPrevious ? &previous : nullptr, &current, &sign, &error),
                  0);
        EXPECT_EQ(current.incerr.fresh, c.fresh)
            << c.withPrevious << int{c.previousEnd} << int{c.begin} << int{c.end};
    }
}

// Per this table, an uninitialised or suspect clock gives -2. Otherwise avail and locked give 1,
// avail without lock gives 6, and lock without avail gives 8. A null tag also gives -2.
TEST(ClockQuality, Table) {
    struct Case {
        BOOL init, suspect, avail, locked;
        int quality;
    } cases[] = {
        // A clock not initialised is unusable whatever else it says.
        {FALSE, FALSE, TRUE, TRUE, -2}, {FALSE, FALSE, FALSE, FALSE, -2},
        {TRUE, TRUE, TRUE, TRUE, -2},   {TRUE, TRUE, FALSE, FALSE, -2},
        {TRUE, FALSE, FALSE, TRUE, 8},  {TRUE, FALSE, TRUE, TRUE, 1},
        {TRUE, FALSE, TRUE, FALSE, 6},
    };
    for (const Case &c : cases) {
        NUV10_TTAG tag{};
        tag.status.init = c.init;
        tag.status.suspect = c.suspect;
        tag.status.avail = c.avail;
        tag.status.locked = c.locked;
        EXPECT_EQ(nuv10ClockQuality(&tag), c.quality)
            << int{c.init} << int{c.suspect} << int{c.avail} << int{c.locked};
    }
    EXPECT_EQ(nuv10ClockQuality(nullptr), -2);
}

// The quality of clocks as their packets report them: a Merl word with the
// not-initialised bit (2) clear is a good clock.
TEST(ClockQuality, DecodedMerlStatusWords) {
    // Bit 0x0001 is pps, 0x0002 avail, 0x0004 the not-initialised bit, 0x0008 suspect and 0x0100
    // locked, as UnpackCmnHdr.MerlTagAndStatus decodes them.
    struct Case {
        UINT16 word;
        int quality;
    } cases[] = {
        {0x0103, 1},  // pps, avail, locked
        {0x0003, 6},  // pps, avail, not locked
        {0x0101, 8},  // locked but not available
        {0x0107, -2}, // not initialised
        {0x010B, -2}, // suspect
    };
    for (const Case &c : cases) {
        nuv10fixture::Header h;
        // Subformat 3 carries Merl time tags.
        h.subformat = 3;
        h.begin.merl.status = c.word;
        nuv10fixture::Bytes packet = nuv10fixture::PlainPacket(h, "TS", 14);
        NUV10_CMNHDR cmn;
        ASSERT_EQ(nuv10UnpackCmnHdr(packet.data(), &cmn), NUV10_CMNHDR_LEN);
        EXPECT_EQ(nuv10ClockQuality(&cmn.ttag.beg), c.quality) << std::hex << c.word;
    }
}

// A legacy tag's quality code survives completion and comes back out.
TEST(ClockQuality, LegacyTagKeepsItsQualityCode) {
    // Codes 1 and 8 come back unchanged, 9 comes back as 8, and 2 maps to 6, the same value as an
    // available but unlocked clock.
    struct Case {
        INT16 qual;
        int quality;
    } cases[] = {{1, 1}, {8, 8}, {9, 8}, {2, 6}};
    for (const Case &c : cases) {
        NUV10_TTAG tag{};
        tag.type = NUV10_TIMER_NUV9;
        tag.nuv9.year = 9999;
        tag.nuv9.qual = c.qual;
        nuv10CompleteTimeTag(&tag);
        EXPECT_EQ(nuv10ClockQuality(&tag), c.quality) << c.qual;
    }
}

} // namespace
