// Decoding of common headers, time tags and time-series packets.
#include "fixtures.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>

using namespace nuv10fixture;

namespace {

// The serial number expected for subformats whose wire form carries none.
constexpr UINT64 AllBits = ~UINT64{0};

// The 0x5C fill makes fields the decoder leaves unwritten show as that pattern instead of a lucky
// zero. The return value is the number of bytes consumed.
NUV10_CMNHDR DecodeHeader(Bytes packet, int expectedCount = NUV10_CMNHDR_LEN) {
    NUV10_CMNHDR cmn;
    std::memset(&cmn, 0x5C, sizeof(cmn));
    EXPECT_EQ(nuv10UnpackCmnHdr(packet.data(), &cmn), expectedCount);
    return cmn;
}

// A known type needs an upper-case two-letter preamble followed by revision 10. The preamble 0x49
// 0xB6 is OSKLOG whatever bytes follow it.
TEST(Type, PreambleTable) {
    struct Case {
        UINT8 raw[4];
        int type;
    } cases[] = {
        {{'T', 'S', 10, 1}, NUV10_TYPE_TS},      {{'C', 'A', 10, 9}, NUV10_TYPE_CA},
        {{'C', 'F', 10, 2}, NUV10_TYPE_CF},      {{'L', 'M', 10, 0}, NUV10_TYPE_LM},
        {{0x49, 0xB6, 0, 0}, NUV10_TYPE_OSKLOG}, {{0x49, 0xB6, 10, 1}, NUV10_TYPE_OSKLOG},
        {{'T', 'S', 9, 1}, NUV10_TYPE_UNKNOWN},  {{'t', 's', 10, 1}, NUV10_TYPE_UNKNOWN},
        {{'S', 'T', 10, 1}, NUV10_TYPE_UNKNOWN},
    };
    for (Case &c : cases) {
        EXPECT_EQ(nuv10Type(c.raw), c.type) << c.raw[0] << c.raw[1];
    }
}

// Every subformat's wire fields land in the right members, with the defaults
// of the fields it does not carry.
TEST(UnpackCmnHdr, SubformatFieldsAndDefaults) {
    // Every byte differs, so a byte-order mistake changes the value.
    constexpr UINT64 Serial = 0x0102030405060708ULL;
    struct Case {
        UINT8 subformat;
        UINT16 boxid;
        bool namesPacked;
        UINT64 serialno;
        int timer;
        BOOL valid;
        UINT32 seqno, tstamp, origseqno;
        // In this table subformat 0 always reports 974 bytes. Subformats 4, 5 and 8 set boxid to
        // 0xFFFF. Subformats 5 and 8 carry names instead of a serial. Only 6 and 7 carry
        // origseqno. The timer type follows the subformat: Dux, Merl, Q330 or generic.
        int nbytes;
    } cases[] = {
        {0, 0x1A2B, false, AllBits, NUV10_TIMER_DUX, FALSE, 0, 0, 0, 974},
        {1, 0x1A2B, false, AllBits, NUV10_TIMER_DUX, FALSE, 0, 0, 0, 321},
        {2, 0x1A2B, false, AllBits, NUV10_TIMER_DUX, TRUE, 0x11223344, 0x55667788, 0, 321},
        {3, 0x1A2B, false, AllBits, NUV10_TIMER_MERL, TRUE, 0x11223344, 0x55667788, 0, 321},
        {4, 0xFFFF, false, Serial, NUV10_TIMER_Q330, TRUE, 0x11223344, 0x55667788, 0, 321},
        {5, 0xFFFF, true, 0, NUV10_TIMER_GENERIC, FALSE, 0, 0, 0, 321},
        {6, 0x1A2B, false, AllBits, NUV10_TIMER_DUX, TRUE, 0x11223344, 0x55667788, 0x99AABBCC, 321},
        {7, 0x1A2B, false, AllBits, NUV10_TIMER_MERL, TRUE, 0x11223344, 0x55667788, 0x99AABBCC,
         321},
        {8, 0xFFFF, true, 0, NUV10_TIMER_GENERIC, TRUE, 0x11223344, 0x55667788, 0, 321},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("subformat " + std::to_string(c.subformat));
        Header h;
        h.subformat = c.subformat;
        // The names are set for every subformat, but only those that pack names (5 and 8) should
        // show them.
        SetName(h.station, "ABCD");
        SetName(h.network, "XY");
        const NUV10_CMNHDR cmn = DecodeHeader(PlainPacket(h, "LM", 321));
        EXPECT_EQ(cmn.type, NUV10_TYPE_LM);
        EXPECT_EQ(cmn.format, 10);
        EXPECT_EQ(cmn.subformat, c.subformat);
        EXPECT_EQ(cmn.boxid, c.boxid);
        if (c.namesPacked) {
            // Station "ABCD" and network "XY", each followed by a zero byte, fill the eight
            // serial-number bytes.
            const UINT8 expected[8] = {'A', 'B', 'C', 'D', 0, 'X', 'Y', 0};
            EXPECT_EQ(std::memcmp(&cmn.serialno, expected, 8), 0);
        } else {
            EXPECT_EQ(cmn.serialno, c.serialno);
        }
        EXPECT_EQ(cmn.ttag.beg.type, c.timer);
        EXPECT_EQ(cmn.ttag.end.type, c.timer);
        EXPECT_EQ(cmn.ttag.beg.derived, FALSE);
        EXPECT_EQ(cmn.ttag.end.derived, FALSE);
        EXPECT_EQ(cmn.extra.valid, c.valid);
        EXPECT_EQ(cmn.extra.seqno, c.seqno);
        EXPECT_EQ(cmn.extra.tstamp, c.tstamp);
        EXPECT_EQ(cmn.extra.origseqno, c.origseqno);
        EXPECT_EQ(cmn.extra.src[0], ' ');
        EXPECT_EQ(cmn.extra.src[1], ' ');
        EXPECT_EQ(cmn.nbytes, c.nbytes);
    }
}

// A bad revision leaves the type UNKNOWN. A bad subformat still records the TS type before
// refusing, and both return 0 bytes consumed.
TEST(UnpackCmnHdr, UnknownTypeOrSubformatConsumesNothing) {
    Header h;
    h.revision = 9;
    NUV10_CMNHDR cmn;
    Bytes badRevision = PlainPacket(h, "TS", 0);
    EXPECT_EQ(nuv10UnpackCmnHdr(badRevision.data(), &cmn), 0);
    EXPECT_EQ(cmn.type, NUV10_TYPE_UNKNOWN);
    Bytes badSubformat = WithSubformat(PlainPacket(AllReserved(), "TS", 0), 9);
    EXPECT_EQ(nuv10UnpackCmnHdr(badSubformat.data(), &cmn), 0);
    EXPECT_EQ(cmn.type, NUV10_TYPE_TS);
}

// In the Merl subformats a zero seqno with a zero tstamp means no sequence. A non-zero tstamp
// alone makes the fields valid.
TEST(UnpackCmnHdr, SeqnoAndTstampZeroMeansNoSequenceInMerlSubformats) {
    for (UINT8 subformat : {3, 7}) {
        Header h;
        h.subformat = subformat;
        h.seqno = 0;
        h.tstamp = 0;
        EXPECT_EQ(DecodeHeader(PlainPacket(h, "TS", 14)).extra.valid, FALSE);
        h.tstamp = 1;
        EXPECT_EQ(DecodeHeader(PlainPacket(h, "TS", 14)).extra.valid, TRUE);
    }
}

// Unchanged, the four bytes read as two spaces. Changing one of them breaks the marker, and src
// then holds that field's last two bytes, '.' and '5'.
TEST(UnpackCmnHdr, Subformat4SourceField) {
    Header h;
    h.subformat = 4;
    NUV10_CMNHDR cmn = DecodeHeader(PlainPacket(h, "TS", 14));
    EXPECT_EQ(cmn.extra.src[0], ' ');
    EXPECT_EQ(cmn.extra.src[1], ' ');
    Bytes otherSource = PlainPacket(h, "TS", 14);
    otherSource[47] = '5'; // "10.5": only all four bytes make the marker
    cmn = DecodeHeader(otherSource);
    EXPECT_EQ(cmn.extra.src[0], '.');
    EXPECT_EQ(cmn.extra.src[1], '5');
}

// For subformat 2, a configuration packet is taken as 974 bytes whatever it declares, while a
// time-series packet keeps its declared 11788.
TEST(UnpackCmnHdr, Subformat2ConfigurationLengthRule) {
    Header h;
    h.subformat = 2;
    h.nbytes = 11788;
    Bytes cf = Packet(h, "CF", {});
    Bytes ts = Packet(h, "TS", {});
    EXPECT_EQ(DecodeHeader(cf).nbytes, 974);
    EXPECT_EQ(DecodeHeader(ts).nbytes, 11788);
}

// Subformat 0 carries a real end tag, so it is read from the wire and not derived. Its epoch 200 +
// 0.25 s follows ext plus the sub-second part of the system time, and tols adds NUV10_EPOCH_1999.
TEST(UnpackCmnHdr, Subformat0ReadsBothTagsAndKeepsItsEndTag) {
    Header h;
    h.subformat = 0;
    h.begin.dux.ext = 100;
    h.begin.dux.sysSec = 100;
    h.end.dux.ext = 200;
    h.end.dux.sysSec = 201;
    h.end.dux.sysMsc = 250;
    Bytes packet = TsPacket(h, Series{.nsamp = 3}, Samples{SampleType::Int32, {0, 0, 0}});
    NUV10_TS ts;
    ASSERT_TRUE(nuv10UnpackTS(packet.data(), &ts));
    EXPECT_EQ(ts.hdr.cmn.nbytes, 974);
    EXPECT_DOUBLE_EQ(ts.hdr.cmn.ttag.beg.epoch, 100.0);
    EXPECT_DOUBLE_EQ(ts.hdr.cmn.ttag.end.epoch, 200.25);
    EXPECT_EQ(ts.hdr.cmn.ttag.end.dux.sys.sec, 201u);
    EXPECT_EQ(ts.hdr.cmn.ttag.end.derived, FALSE);
    EXPECT_DOUBLE_EQ(ts.hdr.tols, 200.25 + NUV10_EPOCH_1999);
}

// With zero phase, hz equals the system second (100 s), so offset ext - hz is 0 and epoch is sys +
// offset, 100.5 s. cmn.beg and cmn.end add a base of 915148800 s to it.
TEST(UnpackCmnHdr, DuxTagCompletion) {
    Header h;
    h.begin.dux.ext = 100;
    h.begin.dux.sysSec = 100;
    h.begin.dux.sysMsc = 500;
    const NUV10_CMNHDR cmn = DecodeHeader(PlainPacket(h, "TS", 14));
    const NUV10_TTAG &tag = cmn.ttag.beg;
    EXPECT_EQ(tag.ext, 100000000000ULL);
    EXPECT_EQ(tag.sys, 100500000000ULL);
    EXPECT_EQ(tag.hz, 100000000000ULL);
    EXPECT_EQ(tag.offset, 0u);
    EXPECT_DOUBLE_EQ(tag.epoch, 100.5);
    EXPECT_DOUBLE_EQ(cmn.beg, 915148900.5);
    EXPECT_DOUBLE_EQ(cmn.end, 915148900.5);
}

// The 1-Hz pulse fell 0.25 s before the system second, and the external time
// is one second ahead: the tag's time is corrected by ext - hz.
TEST(UnpackCmnHdr, DuxOffsetFromPhaseWrapsAsUnsigned) {
    Header h;
    h.begin.dux.ext = 51;
    h.begin.dux.sysSec = 50;
    h.begin.dux.sysMsc = 100;
    // 38400 counts is -0.25 s by the DuxPhaseToNanosec table, so hz is 50 s - 0.25 s = 49.75 s.
    // offset is 51 - 49.75 = 1.25 s, and epoch is 50.1 + 1.25 = 51.35 s.
    h.begin.dux.phase = 51200 - 12800; // -0.25 s
    // The pll and epoch words are carried through unchanged into the tag.
    h.begin.dux.pll = 0xBEEF;
    h.begin.dux.epochSec = 0xCAFEF00D;
    h.begin.dux.epochMsc = 999;
    const NUV10_TTAG tag = DecodeHeader(PlainPacket(h, "TS", 14)).ttag.beg;
    EXPECT_EQ(tag.hz, 49750000000ULL);
    EXPECT_EQ(tag.offset, 1250000000ULL);
    EXPECT_DOUBLE_EQ(tag.epoch, 51.35);
    EXPECT_EQ(tag.dux.pll, 0xBEEF);
    EXPECT_EQ(tag.dux.epoch.sec, 0xCAFEF00Du);
    EXPECT_EQ(tag.dux.epoch.msc, 999);

    // The unsigned offset 10 s - 49.75 s wraps, but adding it back to sys still gives 50.1 - 39.75
    // = 10.35 s.
    h.begin.dux.ext = 10; // external time behind the pulse: the offset wraps
    const NUV10_TTAG behind = DecodeHeader(PlainPacket(h, "TS", 14)).ttag.beg;
    EXPECT_EQ(behind.offset, 10000000000ULL - 49750000000ULL);
    EXPECT_DOUBLE_EQ(behind.epoch, 10.35);
}

TEST(UnpackCmnHdr, DuxClockStatusBits) {
    struct Case {
        UINT16 raw;
        UINT8 receiver, type;
        BOOL init, pps, pll, avail, rttFail, suspect, locked;
    } cases[] = {
        {0x0000, 0, 0, TRUE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE},
        {0x0010, 0, 0, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE},
        {0x0001, 0, 0, TRUE, TRUE, FALSE, FALSE, FALSE, FALSE, FALSE},
        {0x0002, 0, 0, TRUE, FALSE, TRUE, FALSE, FALSE, FALSE, FALSE},
        {0x0004, 0, 0, TRUE, FALSE, FALSE, TRUE, FALSE, FALSE, FALSE},
        {0x0008, 0, 0, TRUE, FALSE, FALSE, FALSE, FALSE, FALSE, TRUE},
        {0x0020, 0, 0, TRUE, FALSE, FALSE, FALSE, TRUE, FALSE, FALSE},
        {0x00C0, 0, 3, TRUE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE},
        {0x0100, 0, 0, TRUE, FALSE, FALSE, FALSE, FALSE, TRUE, FALSE},
        {0x7E00, 63, 0, TRUE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE},
        {0xFFFF, 63, 3, FALSE, TRUE, TRUE, TRUE, TRUE, TRUE, TRUE},
    };
    // Per the table, 0x0001 is pps, 0x0002 pll, 0x0004 avail, 0x0008 locked and 0x0010 clears
    // init. 0x0020 is rtt failure, the two bits 0x00C0 give the type, 0x0100 is suspect and the
    // six bits 0x7E00 give the receiver. The common status copies init, avail, suspect, locked and
    // receiver.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.raw);
        Header h;
        h.begin.dux.status = c.raw;
        const NUV10_TTAG tag = DecodeHeader(PlainPacket(h, "TS", 14)).ttag.beg;
        const NUV10_DUX_CLOCK_STATUS &s = tag.dux.status;
        EXPECT_EQ(s.raw, c.raw);
        EXPECT_EQ(s.receiver, c.receiver);
        EXPECT_EQ(s.type, c.type);
        EXPECT_EQ(s.init, c.init);
        EXPECT_EQ(s.pps, c.pps);
        EXPECT_EQ(s.pll, c.pll);
        EXPECT_EQ(s.avail, c.avail);
        EXPECT_EQ(s.rtt_fail, c.rttFail);
        EXPECT_EQ(s.suspect, c.suspect);
        EXPECT_EQ(s.locked, c.locked);
        EXPECT_EQ(tag.status.receiver, c.receiver);
        EXPECT_EQ(tag.status.init, c.init);
        EXPECT_EQ(tag.status.avail, c.avail);
        EXPECT_EQ(tag.status.suspect, c.suspect);
        EXPECT_EQ(tag.status.locked, c.locked);
        EXPECT_EQ(tag.status.derived, FALSE);
    }
}

TEST(UnpackCmnHdr, MerlTagAndStatus) {
    struct Case {
        UINT16 raw;
        UINT8 receiver;
        BOOL init, pps, avail, suspect, locked, leapsec;
    } cases[] = {
        {0x0000, 0, TRUE, FALSE, FALSE, FALSE, FALSE, FALSE},
        {0x0001, 0, TRUE, TRUE, FALSE, FALSE, FALSE, FALSE},
        {0x0002, 0, TRUE, FALSE, TRUE, FALSE, FALSE, FALSE},
        {0x0004, 0, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE},
        {0x0008, 0, TRUE, FALSE, FALSE, TRUE, FALSE, FALSE},
        {0x00F0, 15, TRUE, FALSE, FALSE, FALSE, FALSE, FALSE},
        {0x0100, 0, TRUE, FALSE, FALSE, FALSE, TRUE, FALSE},
        {0x0200, 0, TRUE, FALSE, FALSE, FALSE, FALSE, TRUE},
        {0xFC00, 0, TRUE, FALSE, FALSE, FALSE, FALSE, FALSE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.raw);
        Header h;
        h.subformat = 7;
        // The ext seconds, system ticks, pps ticks and status word. Ticks are 10 us, so 123456789
        // becomes 1234567890000 ns and the pps becomes hz. epoch is ext + (sys - hz) = 1000 +
        // 0.56789 s.
        h.begin.merl = {1000, 123456789ULL, 123400000ULL, c.raw};
        const NUV10_TTAG tag = DecodeHeader(PlainPacket(h, "TS", 14)).ttag.beg;
        EXPECT_EQ(tag.merl.ext, 1000u);
        EXPECT_EQ(tag.merl.sys, 123456789ULL);
        EXPECT_EQ(tag.merl.pps, 123400000ULL);
        EXPECT_EQ(tag.ext, 1000000000000ULL);
        EXPECT_EQ(tag.sys, 1234567890000ULL);
        EXPECT_EQ(tag.hz, 1234000000000ULL);
        EXPECT_DOUBLE_EQ(tag.epoch, 1000.56789);
        const NUV10_MERL_CLOCK_STATUS &s = tag.merl.status;
        EXPECT_EQ(s.raw, c.raw);
        EXPECT_EQ(s.receiver, c.receiver);
        EXPECT_EQ(s.init, c.init);
        EXPECT_EQ(s.pps, c.pps);
        EXPECT_EQ(s.avail, c.avail);
        EXPECT_EQ(s.suspect, c.suspect);
        EXPECT_EQ(s.locked, c.locked);
        EXPECT_EQ(s.leapsec, c.leapsec);
        EXPECT_EQ(tag.status.init, c.init);
        EXPECT_EQ(tag.status.locked, c.locked);
    }
}

TEST(UnpackCmnHdr, Q330Completion) {
    Header h;
    h.subformat = 4;
    // An all-zero Q330 tag still gets 31536000 s added, and cmn.beg is that plus the same
    // 915148800 s base.
    NUV10_CMNHDR cmn = DecodeHeader(PlainPacket(h, "TS", 14));
    EXPECT_DOUBLE_EQ(cmn.ttag.beg.epoch, 31536000.0);
    EXPECT_DOUBLE_EQ(cmn.beg, 946684800.0);
    EXPECT_EQ(cmn.ttag.beg.status.avail, FALSE);

    // The comment below lists what each member adds. The -2 also appears as loss 0xFFFE, the same
    // bits read as unsigned 16-bit.
    h.begin.q330 = {1000, -10, -250000, 125, 2000, -2, 0x40, 97};
    cmn = DecodeHeader(PlainPacket(h, "TS", 14));
    const NUV10_TTAG &tag = cmn.ttag.beg;
    // 1000 - 10 + 31536000 s, -0.25 s, +125 ns, -2 ms
    const UINT64 expected = 31536990ULL * 1000000000ULL - 250000000ULL + 125ULL - 2000000ULL;
    // The Q330 time is a single instant, so hz, sys and ext coincide and offset is 0.
    EXPECT_EQ(tag.hz, expected);
    EXPECT_EQ(tag.sys, expected);
    EXPECT_EQ(tag.ext, expected);
    EXPECT_EQ(tag.offset, 0u);
    EXPECT_DOUBLE_EQ(tag.epoch, static_cast<double>(expected) / 1e9);
    EXPECT_EQ(tag.q330.loss, 0xFFFE);
    EXPECT_EQ(tag.q330.qual.percent, 97);
    EXPECT_EQ(tag.status.receiver, 0x40);
    EXPECT_EQ(tag.status.init, TRUE);
    EXPECT_EQ(tag.status.avail, TRUE);
    EXPECT_EQ(tag.status.suspect, FALSE);
    EXPECT_EQ(tag.status.locked, TRUE);
}

// 0xFFFFFFFF plus 1 wraps to 0 in 32 bits, leaving only the 31536000 s shift.
TEST(UnpackCmnHdr, Q330SecondsWrapModulo32Bits) {
    Header h;
    h.subformat = 4;
    h.begin.q330.seqno = 0xFFFFFFFF;
    h.begin.q330.offsetSec = 1;
    const NUV10_TTAG tag = DecodeHeader(PlainPacket(h, "TS", 14)).ttag.beg;
    EXPECT_EQ(tag.hz, 31536000ULL * 1000000000ULL);
}

// A generic tag is a nanosecond count used directly for ext, sys and hz. LOCKED sets init, avail
// and locked, DERIVED sets derived, and SUSPECT alone clears locked and derived.
TEST(UnpackCmnHdr, GenericCompletion) {
    for (UINT8 subformat : {5, 8}) {
        Header h;
        h.subformat = subformat;
        h.begin.generic = {123456789012345ULL, 0x21, NUV10_GENERIC_LOCKED | NUV10_GENERIC_DERIVED};
        const NUV10_TTAG tag = DecodeHeader(PlainPacket(h, "TS", 14)).ttag.beg;
        EXPECT_EQ(tag.gen.tstamp, 123456789012345ULL);
        EXPECT_EQ(tag.ext, 123456789012345ULL);
        EXPECT_EQ(tag.sys, 123456789012345ULL);
        EXPECT_EQ(tag.hz, 123456789012345ULL);
        EXPECT_DOUBLE_EQ(tag.epoch, 123456.789012345);
        EXPECT_EQ(tag.status.receiver, 0x21);
        EXPECT_EQ(tag.status.init, TRUE);
        EXPECT_EQ(tag.status.avail, TRUE);
        EXPECT_EQ(tag.status.locked, TRUE);
        EXPECT_EQ(tag.status.suspect, FALSE);
        EXPECT_EQ(tag.status.derived, TRUE);

        h.begin.generic.receiver = 0;
        h.begin.generic.generic = NUV10_GENERIC_SUSPECT;
        const NUV10_TTAG suspect = DecodeHeader(PlainPacket(h, "TS", 14)).ttag.beg;
        EXPECT_EQ(suspect.status.suspect, TRUE);
        EXPECT_EQ(suspect.status.locked, FALSE);
        EXPECT_EQ(suspect.status.derived, FALSE);
    }
}

// Eight big-endian timestamp bytes are followed by the receiver and the generic status byte, 10 in
// all.
TEST(PackGenericTtag, WritesTheWireFormThatDecodes) {
    NUV10_GENTAG gen = {0x0102030405060708ULL, {0xA5, 0x03}};
    UINT8 wire[10];
    ASSERT_EQ(nuv10PackGenericTtag(wire, &gen), 10);
    const UINT8 expected[10] = {1, 2, 3, 4, 5, 6, 7, 8, 0xA5, 0x03};
    EXPECT_EQ(std::memcmp(wire, expected, 10), 0);

    Header h;
    h.subformat = 8;
    Bytes packet = PlainPacket(h, "TS", 14);
    // Writing the packed bytes at offset 10 of a subformat-8 packet replaces its begin tag, so
    // decoding must give back the same values.
    std::memcpy(packet.data() + 10, wire, 10);
    const NUV10_GENTAG back = DecodeHeader(packet).ttag.beg.gen;
    EXPECT_EQ(back.tstamp, gen.tstamp);
    EXPECT_EQ(back.status.receiver, gen.status.receiver);
    EXPECT_EQ(back.status.generic, gen.status.generic);
}

TEST(CompleteTimeTag, LegacyTagQualityAndYearBase) {
    struct Case {
        INT16 qual;
        BOOL avail, locked, derived;
    } cases[] = {
        {1, TRUE, TRUE, FALSE},
        {8, FALSE, FALSE, TRUE},
        {9, FALSE, FALSE, TRUE},
        {3, TRUE, FALSE, FALSE},
    };
    for (const Case &c : cases) {
        NUV10_TTAG tag{};
        tag.type = NUV10_TIMER_NUV9;
        tag.nuv9.year = 9999;
        // A multiplier of 10 makes sys and hz count 10 ms ticks.
        tag.nuv9.mult = 10;
        tag.nuv9.sys = 1234; // 12.34 s
        tag.nuv9.hz = 1200;  // 12.00 s
        tag.nuv9.ext = NUV10_EPOCH_1999 + 50;
        tag.nuv9.code = 7;
        tag.nuv9.qual = c.qual;
        nuv10CompleteTimeTag(&tag);
        // ext is the wire ext less NUV10_EPOCH_1999, that is 50 s, and epoch is ext + (sys - hz) =
        // 50.34 s. Quality 1 is available and locked, 8 and 9 are neither but derived, 3 is
        // available only, and the code becomes the receiver.
        EXPECT_EQ(tag.ext, 50000000000ULL);
        EXPECT_EQ(tag.sys, 12340000000ULL);
        EXPECT_EQ(tag.hz, 12000000000ULL);
        EXPECT_DOUBLE_EQ(tag.epoch, 50.34);
        EXPECT_EQ(tag.status.receiver, 7);
        EXPECT_EQ(tag.status.avail, c.avail);
        EXPECT_EQ(tag.status.locked, c.locked);
        EXPECT_EQ(tag.status.derived, c.derived);
        EXPECT_EQ(tag.status.suspect, FALSE);
    }

    NUV10_TTAG dated{};
    dated.type = NUV10_TIMER_NUV9;
    dated.nuv9.year = 2000;
    dated.nuv9.mult = 1;
    dated.nuv9.ext = NUV10_EPOCH_1999; // offset 0
    dated.nuv9.sys = 86400 * 1000;     // one day of 1-ms ticks
    nuv10CompleteTimeTag(&dated);
    // From 1970 to 2000-01-01, less a day, plus the day counted
    EXPECT_DOUBLE_EQ(dated.epoch, 946684800.0);

    // Year 1969 with no ticks gives one year and one day before 1970.
    dated.nuv9.year = 1969;
    dated.nuv9.sys = 0;
    nuv10CompleteTimeTag(&dated);
    EXPECT_DOUBLE_EQ(dated.epoch, -365.0 * 86400 - 86400);
}

// An unknown timer type keeps every completed field as it was, and a null tag is tolerated.
TEST(CompleteTimeTag, UnknownTypeOnlyClearsDerivedStatus) {
    NUV10_TTAG tag{};
    tag.type = 17;
    tag.ext = 5;
    tag.epoch = 1.5;
    tag.status.derived = TRUE;
    nuv10CompleteTimeTag(&tag);
    EXPECT_EQ(tag.status.derived, FALSE);
    EXPECT_EQ(tag.ext, 5u);
    EXPECT_DOUBLE_EQ(tag.epoch, 1.5);
    nuv10CompleteTimeTag(nullptr);
}

// A second is 51200 counts, so one count is 19531 ns after truncation. Counts from 25600 up are
// negative: 25600 is -0.5 s and 51199 is -19531 ns.
TEST(DuxPhaseToNanosec, Table) {
    struct Case {
        UINT16 phase;
        INT64 nanosec;
    } cases[] = {
        {0, 0},
        {1, 19531},
        {12800, 250000000},
        {25599, 499980468},
        {25600, -500000000},
        {51199, -19531},
        {51198, -39062},
        {38400, -250000000},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(nuv10DuxPhaseToNanosec(c.phase), c.nanosec) << c.phase;
    }
}

// Decodes only the time-series header of a packet with no samples and checks that the full header
// length was consumed.
NUV10_TSHDR DecodeTsHeader(const Header &h, const Series &s) {
    Bytes packet = TsPacket(h, s, Samples{});
    NUV10_TSHDR hdr;
    EXPECT_EQ(nuv10UnpackTSHdr(packet.data(), &hdr), NUV10_TSHDR_LEN);
    return hdr;
}

// 40 at multiplier 1 gives 25 ms, and 3 at multiplier 2 gives 2/3 s. A negative factor or
// multiplier yields a period in seconds, as 10 s shows, while -10 with -2 gives 5 s. A zero in
// either gives no interval, and -32768 gives 32768 s without overflow.
TEST(UnpackTSHdr, SampleIntervalTable) {
    struct Case {
        INT16 factor, multiplier;
        UINT64 nsint;
    } cases[] = {
        {40, 1, 25000000},
        {3, 1, 333333333},
        {3, 2, 666666666},
        {-10, 1, 10000000000},
        {1, -10, 10000000000},
        {-10, -2, 5000000000},
        {0, 1, 0},
        {40, 0, 0},
        {-32768, 1, 32768000000000},
        {1, -32768, 32768000000000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.factor) + ", " + std::to_string(c.multiplier));
        const NUV10_TSHDR hdr = DecodeTsHeader(
            Header{}, Series{.nsamp = 1, .factor = c.factor, .multiplier = c.multiplier});
        EXPECT_EQ(hdr.nsint, c.nsint);
        EXPECT_DOUBLE_EQ(hdr.sint, static_cast<double>(c.nsint) / 1e9);
        // srate is the reciprocal of sint, with 0 standing for no interval.
        EXPECT_DOUBLE_EQ(hdr.srate, c.nsint ? 1e9 / static_cast<double>(c.nsint) : 0.0);
    }
}

// 101 samples at 40 per second span 100 intervals, 2.5 s, so the end tag is derived at 12.5 s (12
// s, 500 ms). The station name is the fixture's box id in lower-case hex.
TEST(UnpackTSHdr, EndTimeAndNames) {
    Header h;
    h.begin.dux.ext = 10;
    h.begin.dux.sysSec = 10;
    const NUV10_TSHDR hdr =
        DecodeTsHeader(h, Series{.strm = "BHZ01X", .gain = 9, .nsamp = 101, .factor = 40});
    EXPECT_STREQ(hdr.sname, "1a2b");
    EXPECT_STREQ(hdr.cname, "BHZ01X");
    EXPECT_STREQ(hdr.dl.strm, "BHZ01X");
    EXPECT_EQ(hdr.gain, 9);
    EXPECT_EQ(hdr.nsamp, 101);
    EXPECT_DOUBLE_EQ(hdr.tofs, NUV10_EPOCH_1999 + 10.0);
    EXPECT_DOUBLE_EQ(hdr.tols, NUV10_EPOCH_1999 + 12.5);
    EXPECT_DOUBLE_EQ(hdr.cmn.end, hdr.tols);
    EXPECT_EQ(hdr.cmn.ttag.end.sys, 12500000000ULL);
    EXPECT_EQ(hdr.cmn.ttag.end.dux.sys.sec, 12u);
    EXPECT_EQ(hdr.cmn.ttag.end.dux.sys.msc, 500);
    EXPECT_EQ(hdr.cmn.ttag.end.derived, TRUE);
    EXPECT_EQ(hdr.cmn.ttag.beg.derived, FALSE);
    EXPECT_EQ(hdr.incerr.nsec, 0);
    EXPECT_EQ(hdr.incerr.ok, TRUE);
}

// Subformats 5 and 8 take the packed station name, subformat 4 the low 16 bits of the serial
// number in hex, and subformat 6 the four-digit box id.
TEST(UnpackTSHdr, StationNameBySubformat) {
    Header named;
    named.subformat = 5;
    SetName(named.station, "AB"); // padded with zero bytes on the wire
    EXPECT_STREQ(DecodeTsHeader(named, Series{}).sname, "AB");
    named.subformat = 8;
    SetName(named.station, "WXYZ");
    EXPECT_STREQ(DecodeTsHeader(named, Series{}).sname, "WXYZ");
    Header q330;
    q330.subformat = 4;
    q330.serialno = 0x0100000000ABCDEFULL;
    EXPECT_STREQ(DecodeTsHeader(q330, Series{}).sname, "cdef");
    Header box;
    box.subformat = 6;
    box.boxid = 0x00F1;
    EXPECT_STREQ(DecodeTsHeader(box, Series{}).sname, "00f1");
}

TEST(UnpackTSHdr, ZeroRateFactorGivesNoInterval) {
    for (UINT8 subformat = 1; subformat <= 8; ++subformat) {
        Header h;
        h.subformat = subformat;
        const NUV10_TSHDR hdr = DecodeTsHeader(h, Series{.nsamp = 50, .factor = 0});
        EXPECT_EQ(hdr.nsint, 0u);
        EXPECT_EQ(hdr.sint, 0.0);
        EXPECT_EQ(hdr.srate, 0.0);
        EXPECT_EQ(hdr.tols, hdr.tofs);
    }
}

// A packet without samples ends where it begins; its end tag must not be
// moved back by one interval or wrapped around the unsigned counter.
TEST(UnpackTSHdr, NoSamplesMeansNoDuration) {
    // Merl and Dux system times are both set so that each subformat's own begin tag is non-zero.
    for (UINT8 subformat : {1, 3, 4, 8}) {
        Header h;
        h.subformat = subformat;
        h.begin.merl.sys = 500000;
        h.begin.dux.sysSec = 5;
        const NUV10_TSHDR hdr = DecodeTsHeader(h, Series{.nsamp = 0, .factor = 40});
        EXPECT_EQ(hdr.tols, hdr.tofs);
        EXPECT_EQ(hdr.cmn.ttag.end.sys, hdr.cmn.ttag.beg.sys);
        EXPECT_EQ(hdr.cmn.ttag.end.merl.sys, hdr.cmn.ttag.beg.merl.sys);
        EXPECT_EQ(hdr.cmn.ttag.end.dux.sys.sec, hdr.cmn.ttag.beg.dux.sys.sec);
    }
}

// A log message is not a time series, so no header bytes are consumed.
TEST(UnpackTSHdr, NotATimeSeries) {
    Bytes lm = PlainPacket(Header{}, "LM", 20);
    NUV10_TSHDR hdr;
    EXPECT_EQ(nuv10UnpackTSHdr(lm.data(), &hdr), 0);
}

TEST(SetEndTime, MovesMerlEndFromTheBeginTag) {
    Header h;
    h.subformat = 3;
    // 100000 ticks of 10 us is 1 s of system time, matching the pps, and 7 s external.
    h.begin.merl = {7, 100000, 100000, 0};
    NUV10_CMNHDR cmn = DecodeHeader(PlainPacket(h, "TS", 14));
    nuv10SetEndTime(&cmn, 2500000000ULL);
    nuv10SetEndTime(&cmn, 1500000000ULL); // again: measured from the begin tag
    // The second call replaces the first, so the end is 1 s + 1.5 s = 2.5 s, which is 250000
    // ticks. pps, hz and offset stay those of the begin tag.
    EXPECT_EQ(cmn.ttag.end.sys, 1000000000ULL + 1500000000ULL);
    EXPECT_EQ(cmn.ttag.end.merl.sys, 250000u);
    EXPECT_EQ(cmn.ttag.end.merl.pps, 100000u);
    EXPECT_EQ(cmn.ttag.end.hz, cmn.ttag.beg.hz);
    EXPECT_EQ(cmn.ttag.end.offset, cmn.ttag.beg.offset);
    EXPECT_DOUBLE_EQ(cmn.ttag.end.epoch, cmn.ttag.beg.epoch + 1.5);
    EXPECT_DOUBLE_EQ(cmn.end, cmn.beg + 1.5);
    EXPECT_EQ(cmn.ttag.end.derived, TRUE);

    // Subformat 0 has a real end tag, so setting an end time changes nothing, and a null header is
    // tolerated.
    Header zero;
    zero.subformat = 0;
    NUV10_CMNHDR sf0 = DecodeHeader(PlainPacket(zero, "TS", 14));
    const NUV10_TTAG endBefore = sf0.ttag.end;
    const double before = sf0.end;
    nuv10SetEndTime(&sf0, 1000000000ULL);
    EXPECT_EQ(sf0.ttag.end.sys, endBefore.sys);
    EXPECT_EQ(sf0.ttag.end.epoch, endBefore.epoch);
    EXPECT_EQ(sf0.ttag.end.derived, FALSE);
    EXPECT_EQ(sf0.end, before);
    nuv10SetEndTime(nullptr, 1);
}

struct SampleCase {
    const char *name;
    UINT8 subformat;
    UINT8 format;
    int datatype;
    int size;
    int limit;
};

// The format byte's meaning depends on the subformat: 0x20 is INT8 in subformat 1 but REAL64 in
// subformat 3, and the high bits in 0xC4 do not change INT32. Each limit times its size is 16320
// bytes.
constexpr SampleCase SampleCases[] = {
    {"INT32", 1, 0x00, NUV10_DATA_INT32, 4, 4080},
    {"INT16", 1, 0x10, NUV10_DATA_INT16, 2, 8160},
    {"INT8", 1, 0x20, NUV10_DATA_INT8, 1, 16320},
    {"REAL64", 3, 0x20, NUV10_DATA_REAL64, 8, 2040},
    {"REAL32", 7, 0x30, NUV10_DATA_REAL32, 4, 4080},
    {"INT32 with high bits", 2, 0xC4, NUV10_DATA_INT32, 4, 4080},
};

// Sample i of every test packet, chosen to include both signs and each
// type's extremes so that sign extension and byte order show.
double SampleValue(int datatype, int index) {
    switch (datatype) {
    case NUV10_DATA_INT8:
        return index == 0 ? -128 : index == 1 ? 127 : (index % 7) - 3;
    case NUV10_DATA_INT16:
        return index == 0 ? -32768 : index == 1 ? 32767 : (index % 700) - 350;
    case NUV10_DATA_INT32:
        return index == 0 ? -2147483648.0 : index == 1 ? 2147483647.0 : index * 1000 - 70000;
    default:
        return index == 0 ? -1.5 : (index - 10) * 0.25;
    }
}

// Maps a decoder data type to the fixture's wire sample type, defaulting to REAL64.
SampleType WireType(int datatype) {
    switch (datatype) {
    case NUV10_DATA_INT8:
        return SampleType::Int8;
    case NUV10_DATA_INT16:
        return SampleType::Int16;
    case NUV10_DATA_INT32:
        return SampleType::Int32;
    case NUV10_DATA_REAL32:
        return SampleType::Real32;
    default:
        return SampleType::Real64;
    }
}

Samples SamplesOf(int datatype, int count) {
    Samples samples{WireType(datatype), {}};
    for (int index = 0; index < count; ++index) {
        samples.values.push_back(SampleValue(datatype, index));
    }
    return samples;
}

// Reads sample index back from the member of the data union that the decoded datatype selects.
double Stored(const NUV10_TS &ts, int index) {
    switch (ts.hdr.datatype) {
    case NUV10_DATA_INT8:
        return ts.data.int8[index];
    case NUV10_DATA_INT16:
        return ts.data.int16[index];
    case NUV10_DATA_INT32:
        return ts.data.int32[index];
    case NUV10_DATA_REAL32:
        return ts.data.real32[index];
    default:
        return ts.data.real64[index];
    }
}

TEST(UnpackTS, SampleTypesDecodeToHostOrderUpToTheirLimits) {
    // A single store is reused across all cases and refilled by each decode.
    auto ts = std::make_unique<NUV10_TS>();
    for (const SampleCase &c : SampleCases) {
        for (int nsamp : {3, c.limit}) {
            SCOPED_TRACE(std::string(c.name) + " x " + std::to_string(nsamp));
            Header h;
            h.subformat = c.subformat;
            Bytes packet =
                TsPacket(h, Series{.format = c.format, .nsamp = static_cast<UINT16>(nsamp)},
                         SamplesOf(c.datatype, nsamp), 6);
            ASSERT_LE(packet.size(), static_cast<std::size_t>(NUV10_MAXPKTLEN + 6));
            errno = 0;
            ASSERT_TRUE(nuv10UnpackTS(packet.data(), ts.get()));
            EXPECT_EQ(ts->hdr.datatype, c.datatype);
            EXPECT_EQ(ts->hdr.nbytes, nsamp * c.size);
            EXPECT_EQ(ts->hdr.unused, 6);
            for (int index = 0; index < nsamp; ++index) {
                ASSERT_EQ(Stored(*ts, index), SampleValue(c.datatype, index)) << "sample " << index;
            }
        }
    }
}

TEST(UnpackTS, MoreSamplesThanTheStoreHoldsAreRefused) {
    auto ts = std::make_unique<NUV10_TS>();
    for (const SampleCase &c : SampleCases) {
        SCOPED_TRACE(c.name);
        Header h;
        h.subformat = c.subformat;
        // The data area holds them all: only the store's capacity refuses. (The writer keeps to
        // the store, so the last sample's bytes are written as unused bytes.)
        const int nsamp = c.limit + 1;
        // The last argument adds c.size unused bytes, so the packet is long enough for every
        // declared sample.
        Bytes packet = TsPacket(h, Series{.format = c.format, .nsamp = static_cast<UINT16>(nsamp)},
                                SamplesOf(c.datatype, c.limit), static_cast<std::size_t>(c.size));
        ASSERT_EQ(packet.size(), NUV10_TSHDR_LEN + static_cast<std::size_t>(nsamp * c.size));
        errno = 0;
        EXPECT_FALSE(nuv10UnpackTS(packet.data(), ts.get()));
        EXPECT_EQ(errno, EINVAL);
    }
}

// The decoder reads only what the packet declares: samples or time-series
// fields beyond the declared body are refused, never read. Each packet sits
// in a buffer of exactly its own length, so a read past it is out of bounds.
TEST(UnpackTS, DeclaredSizesThatDoNotFitAreRefused) {
    auto ts = std::make_unique<NUV10_TS>();
    struct Case {
        std::string name;
        Bytes packet;
    };
    std::vector<Case> cases;
    for (const SampleCase &c : SampleCases) {
        Header h;
        h.subformat = c.subformat;
        // Four samples and one byte short of the fifth.
        cases.push_back({std::string(c.name) + " one byte short",
                         TsPacket(h, Series{.format = c.format, .nsamp = 5},
                                  SamplesOf(c.datatype, 4), static_cast<std::size_t>(c.size - 1))});
    }
    // The declared count wants 20 bytes while only 8 follow.
    cases.push_back(
        {"ten INT16 samples declared, four present",
         TsPacket(Header{}, Series{.format = 0x10, .nsamp = 10}, SamplesOf(NUV10_DATA_INT16, 4))});
    Header zero;
    zero.subformat = 0; // always 974 bytes, whatever the samples declared
    // 481 INT16 samples need 962 bytes, two more than subformat 0's fixed size leaves for samples.
    cases.push_back(
        {"subformat 0 beyond its 974 bytes",
         TsPacket(zero, Series{.format = 0x10, .nsamp = 481}, SamplesOf(NUV10_DATA_INT16, 480))});
    // Bodies of 0 and 13 bytes are too short even for the time-series fields.
    for (int nbytes : {0, 13}) {
        cases.push_back({"body of " + std::to_string(nbytes) + " bytes",
                         PlainPacket(Header{}, "TS", static_cast<std::size_t>(nbytes))});
    }
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_FALSE(nuv10UnpackTS(c.packet.data(), ts.get()));
        EXPECT_EQ(errno, EINVAL);
    }

    Bytes shortBody = PlainPacket(Header{}, "TS", 13);
    NUV10_TSHDR hdr;
    EXPECT_EQ(nuv10UnpackTSHdr(shortBody.data(), &hdr), 0);
}

TEST(UnpackTS, SamplesFillingTheDataAreaExactlyAreDecoded) {
    auto ts = std::make_unique<NUV10_TS>();
    // Zero samples are a valid empty packet.
    Bytes empty = TsPacket(Header{}, Series{.format = 0x10, .nsamp = 0}, Samples{});
    ASSERT_TRUE(nuv10UnpackTS(empty.data(), ts.get()));
    EXPECT_EQ(ts->hdr.nbytes, 0);
    EXPECT_EQ(ts->hdr.unused, 0);

    Header zero;
    zero.subformat = 0;
    // 480 INT16 samples are 960 bytes, which fills subformat 0's data area exactly.
    Bytes full =
        TsPacket(zero, Series{.format = 0x10, .nsamp = 480}, SamplesOf(NUV10_DATA_INT16, 480));
    ASSERT_TRUE(nuv10UnpackTS(full.data(), ts.get()));
    EXPECT_EQ(ts->hdr.nbytes, 960);
    EXPECT_EQ(ts->hdr.unused, 0);
    EXPECT_EQ(ts->data.int16[479], SampleValue(NUV10_DATA_INT16, 479));
}

TEST(UnpackTS, RefusalsAndTheirErrno) {
    auto ts = std::make_unique<NUV10_TS>();
    Header badRevision;
    badRevision.revision = 3;
    // A single zero INT32 sample gives each packet a valid body apart from the fault under test.
    const Samples zero{SampleType::Int32, {0}};
    struct Case {
        const char *name;
        Bytes packet;
        int expectedErrno;
    } cases[] = {
        {"descriptor bit 0", TsPacket(Header{}, Series{.format = 0x01, .nsamp = 1}, zero),
         EOPNOTSUPP},
        {"log message", PlainPacket(Header{}, "LM", 30), 0},
        {"configuration", PlainPacket(Header{}, "CF", 30), 0},
        {"unknown subformat", WithSubformat(TsPacket(AllReserved(), Series{.nsamp = 1}, zero), 9),
         EINVAL},
        {"unknown type", TsPacket(badRevision, Series{.nsamp = 1}, zero), EINVAL},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each buffer is padded to the maximum packet length, so even a decoder that reads the
        // full length stays in bounds.
        c.packet.resize(NUV10_MAXPKTLEN);
        // The sentinel shows that refusals of non-time-series packets actively set errno to 0.
        errno = 12345;
        EXPECT_FALSE(nuv10UnpackTS(c.packet.data(), ts.get()));
        EXPECT_EQ(errno, c.expectedErrno);
    }
}

TEST(UnpackTS, ResetsIncrementErrorButNotFresh) {
    auto ts = std::make_unique<NUV10_TS>();
    // Only fresh must survive a decode. nsec, samp and ok are reset for the new packet.
    ts->hdr.incerr = {-5, 7, FALSE, TRUE};
    Bytes packet = TsPacket(Header{}, Series{.nsamp = 1}, Samples{SampleType::Int32, {0}});
    ASSERT_TRUE(nuv10UnpackTS(packet.data(), ts.get()));
    EXPECT_EQ(ts->hdr.incerr.nsec, 0);
    EXPECT_EQ(ts->hdr.incerr.samp, 0);
    EXPECT_EQ(ts->hdr.incerr.ok, TRUE);
    EXPECT_EQ(ts->hdr.incerr.fresh, TRUE);
}

// Codes 0 to -6 have names, and any other code reads as unknown error.
TEST(ErrorString, Table) {
    struct Case {
        int code;
        const char *text;
    } cases[] = {
        {0, "OK"},       {-1, "EINVAL"}, {-2, "ESRATE"},        {-3, "EMSGSIZE"},     {-4, "IOERR"},
        {-5, "DATAERR"}, {-6, "EOF"},    {-7, "unknown error"}, {1, "unknown error"},
    };
    for (const Case &c : cases) {
        EXPECT_STREQ(nuv10ErrorString(c.code), c.text);
    }
}

// Only subformats 6 and 7 report an original sequence number, and a null header reports FALSE.
TEST(HaveOrigSeqno, OnlySubformats6And7) {
    NUV10_CMNHDR hdr{};
    for (int subformat = 0; subformat <= 9; ++subformat) {
        hdr.subformat = subformat;
        EXPECT_EQ(nuv10HaveOrigSeqno(&hdr), (subformat == 6 || subformat == 7) ? TRUE : FALSE);
    }
    EXPECT_EQ(nuv10HaveOrigSeqno(nullptr), FALSE);
}

} // namespace
