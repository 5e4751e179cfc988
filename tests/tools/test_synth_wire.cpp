// The writer's bytes against hand-laid packets, and the reader-side arithmetic it reports.
#include "synth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using namespace nuv10synth;

namespace {

// Builds a header with a Merl begin tag whose fields are distinct byte runs, so each field's
// position in the encoded output can be read off directly. seqno 5, tstamp 6 and origseqno 7 each
// land as a single low byte. Subformats that need another tag family refuse this header, as
// merlHeader(1) shows below.
CommonHeader merlHeader(int subformat) {
    CommonHeader header;
    header.subformat = subformat;
    header.boxid = 0x1234;
    header.begin.family = TagFamily::Merl;
    // The four values are ext, sys, pps and status, in the order and widths (4, 8, 8 and 2 bytes)
    // they take in the expected packet below.
    header.begin.merl = {0x01020304, 0x0000000A0B0C0D0EULL, 0x0000000A0B0C0000ULL, 0x0113};
    header.seqno = 5;
    header.tstamp = 6;
    header.origseqno = 7;
    return header;
}

} // namespace

TEST(SynthWire, TimeSeriesPacketOfSubformat7MatchesTheHandLaidBytes) {
    const std::vector<double> samples{1, -2, 32767};
    TsBody body;
    // The stream name is six bytes with zero padding, written as is with no terminator.
    const char name[6] = {'H', 'H', ' ', 'Z', 0, 0};
    std::copy(name, name + 6, body.stream);
    // Int16 in subformat 7 gives descriptor 0x10, the byte the hand-laid packet expects after the
    // stream name.
    ASSERT_TRUE(descriptorFor(SampleType::Int16, 7, body.descriptor));
    body.gain = 2;
    body.factor = 100;
    body.multiplier = 1;
    body.type = SampleType::Int16;
    body.samples = samples;
    std::vector<std::uint8_t> bytes;
    std::string error;
    // The packet is 70 bytes: 50 of common header ending with nbytes, 14 of time-series header
    // from the stream name to the multiplier, and 6 of big-endian samples. So 1, -2 and 32767
    // become 00 01, FF FE and 7F FF.
    ASSERT_TRUE(encodeTsPacket(merlHeader(7), body, bytes, error)) << error;

    const std::vector<std::uint8_t> expected{
        'T',  'S',  0x0A, 0x07,                         // preamble
        0x12, 0x34,                                     // boxid
        0x01, 0x02, 0x03, 0x04,                         // ext
        0x00, 0x00, 0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, // sys
        0x00, 0x00, 0x00, 0x0A, 0x0B, 0x0C, 0x00, 0x00, // pps
        0x01, 0x13,                                     // status
        0x00, 0x00, 0x00, 0x05,                         // seqno
        0x00, 0x00, 0x00, 0x06,                         // tstamp
        0x00, 0x00, 0x00, 0x07,                         // origseqno
        0,    0,    0,    0,    0,    0,    0,    0,    // reserved
        0x00, 0x14,                                     // nbytes = 14 + 3 * 2
        'H',  'H',  ' ',  'Z',  0x00, 0x00,             // stream
        0x10, 0x02,                                     // descriptor (INT16), gain
        0x00, 0x03, 0x00, 0x64, 0x00, 0x01,             // nsamp, factor, multiplier
        0x00, 0x01, 0xFF, 0xFE, 0x7F, 0xFF,             // samples
    };
    EXPECT_EQ(bytes, expected);
}

// Each subformat arranges the common header differently. These checks pin a few offsets per
// subformat by looking at the low or high byte of a big-endian field.
TEST(SynthWire, SubformatsPlaceTheirFieldsAtTheirOwnOffsets) {
    std::string error;
    std::uint8_t out[kCommonHeaderBytes];

    CommonHeader sf3 = merlHeader(3);
    // nbytes is set so its two bytes at 48 and 49 show in the output, high byte first.
    sf3.nbytes = 0xABCD;
    ASSERT_TRUE(encodeCommonHeader(sf3, out, error)) << error;
    EXPECT_EQ(out[31], 5); // seqno at 28
    EXPECT_EQ(out[35], 6); // tstamp at 32
    EXPECT_EQ(out[39], 0); // no origseqno in subformat 3
    EXPECT_EQ(out[48], 0xAB);
    EXPECT_EQ(out[49], 0xCD);

    // Subformat 4 carries a 64-bit serial number at bytes 4 to 11, where the others have a box id,
    // followed by a Q330 tag. out[4] and out[11] are its first and last bytes.
    CommonHeader sf4;
    sf4.subformat = 4;
    sf4.serialno = 0x0102030405060708ULL;
    sf4.begin.family = TagFamily::Q330;
    sf4.begin.q330.seqno = 0x11223344;
    sf4.seqno = 9;
    ASSERT_TRUE(encodeCommonHeader(sf4, out, error)) << error;
    EXPECT_EQ(out[4], 0x01);
    EXPECT_EQ(out[11], 0x08);
    EXPECT_EQ(out[12], 0x11); // Q330 tag at 12
    EXPECT_EQ(out[39], 9);    // seqno at 36
    // With no source, the four bytes at 44 hold the text "10.4". Once hasSource is set, bytes 46
    // and 47 hold the source instead, and the reserved-fill cases below treat 44 and 45 as
    // reserved.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out + 44), 4), "10.4");
    sf4.hasSource = true;
    sf4.source[0] = 'A';
    sf4.source[1] = 'B';
    ASSERT_TRUE(encodeCommonHeader(sf4, out, error)) << error;
    EXPECT_EQ(out[46], 'A');
    EXPECT_EQ(out[47], 'B');

    // Subformat 8 puts a four-byte station at 4 and a two-byte network at 8. Next comes a generic
    // tag whose 64-bit value starts at 10, with its two single-byte fields at 18 and 19, which
    // moves seqno up to 20.
    CommonHeader sf8;
    sf8.subformat = 8;
    std::copy_n("AB\0\0", 4, sf8.station);
    std::copy_n("XY", 2, sf8.network);
    sf8.begin.family = TagFamily::Generic;
    sf8.begin.generic = {0x0102030405060708ULL, 3, 5};
    sf8.seqno = 0x0A0B0C0D;
    ASSERT_TRUE(encodeCommonHeader(sf8, out, error)) << error;
    EXPECT_EQ(out[4], 'A');
    EXPECT_EQ(out[8], 'X');
    EXPECT_EQ(out[10], 0x01); // generic tag at 10
    EXPECT_EQ(out[18], 3);
    EXPECT_EQ(out[19], 5);
    EXPECT_EQ(out[20], 0x0A); // seqno at 20

    // The same Merl header is refused under subformat 1, whose tag family differs. It is also
    // refused under subformat 9, which lies outside the 0 to 8 that the reserved-fill cases use.
    CommonHeader wrongFamily = merlHeader(1);
    EXPECT_FALSE(encodeCommonHeader(wrongFamily, out, error));
    CommonHeader badSubformat = merlHeader(9);
    EXPECT_FALSE(encodeCommonHeader(badSubformat, out, error));
}

// The comparisons start at byte 48, so they include the common header's nbytes, which counts the
// body alone. For LM it is 5: a two-byte length 3, then "hi" and a zero byte. For CF it is 6: the
// words 7 and 1, then two data bytes. The LM packet is thus 50 + 5 = 55 bytes.
TEST(SynthWire, LogConfigAndStationLogRecordsHaveTheirFramedLengths) {
    std::vector<std::uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(encodeLmPacket(merlHeader(3), "hi", bytes, error)) << error;
    const std::vector<std::uint8_t> lmBody{0x00, 0x05, 0x00, 0x03, 'h', 'i', 0x00};
    ASSERT_EQ(bytes.size(), 55u);
    EXPECT_EQ(bytes[0], 'L');
    EXPECT_EQ(bytes[1], 'M');
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 48, bytes.end()), lmBody);

    bytes.clear();
    const std::vector<std::uint8_t> data{0xDE, 0xAD};
    ASSERT_TRUE(encodeCfPacket(merlHeader(3), 7, 1, data, bytes, error)) << error;
    const std::vector<std::uint8_t> cfBody{0x00, 0x06, 0x00, 0x07, 0x00, 0x01, 0xDE, 0xAD};
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 48, bytes.end()), cfBody);

    bytes.clear();
    // The station log record is a fixed 1024 bytes: two leading bytes, a two-byte text length (4
    // for "boot"), the text, and zero fill to the end when no fill byte is passed.
    encodeOskLog("boot", bytes);
    ASSERT_EQ(bytes.size(), 1024u);
    EXPECT_EQ(bytes[0], 0x49);
    EXPECT_EQ(bytes[1], 0xB6);
    EXPECT_EQ(bytes[3], 4);
    EXPECT_EQ(bytes[4], 'b');
    EXPECT_EQ(bytes[1023], 0);
}

TEST(SynthWire, Subformat0PacketsAreAlways1024BytesAndRefuseMore) {
    CommonHeader header;
    header.subformat = 0;
    // Subformat 0 uses the Dux family for both begin and end tags, as tagFamilyOf also gives it in
    // the reserved-fill cases.
    header.begin.family = TagFamily::Dux;
    header.end.family = TagFamily::Dux;
    // 240 samples at 4 bytes each exactly fill the 1024 - 64 = 960 bytes after the time-series
    // header. A 241st sample would overflow, so encoding fails rather than growing the packet.
    std::vector<double> samples(240, 1.0); // 960 bytes: the whole data area
    TsBody body;
    body.samples = samples;
    std::vector<std::uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(encodeTsPacket(header, body, bytes, error)) << error;
    EXPECT_EQ(bytes.size(), 1024u);
    samples.push_back(1.0);
    body.samples = samples;
    bytes.clear();
    EXPECT_FALSE(encodeTsPacket(header, body, bytes, error));
}

// The same descriptor value names different types by subformat. In subformat 7, 0x20 is Int8 and
// Real64 is refused. In subformat 3, 0x20 is Real64 and Int8 is refused. Real32 keeps 0x30 in
// both.
TEST(SynthWire, DescriptorFollowsTheSubformat3RealRule) {
    struct Case {
        SampleType type;
        int subformat;
        bool ok;
        std::uint8_t descriptor;
    };
    const Case cases[] = {
        {SampleType::Int32, 7, true, 0x00},  {SampleType::Int16, 7, true, 0x10},
        {SampleType::Int8, 7, true, 0x20},   {SampleType::Real32, 7, true, 0x30},
        {SampleType::Real64, 3, true, 0x20}, {SampleType::Real64, 7, false, 0},
        {SampleType::Int8, 3, false, 0},     {SampleType::Real32, 3, true, 0x30},
    };
    for (const Case &c : cases) {
        // Preset to 0xFF, so a call that succeeded without writing the descriptor would show a
        // wrong value.
        std::uint8_t descriptor = 0xFF;
        EXPECT_EQ(descriptorFor(c.type, c.subformat, descriptor), c.ok)
            << sampleTypeName(c.type) << " sf " << c.subformat;
        if (c.ok) {
            EXPECT_EQ(descriptor, c.descriptor) << sampleTypeName(c.type);
        }
    }
}

TEST(SynthWire, RatesBecomeTheWordsAReaderTurnsBackIntoTheInterval) {
    struct Case {
        const char *rate;
        std::int16_t factor;
        std::int16_t multiplier;
        std::uint64_t nsint;
    };
    // Positive factors with multiplier 1 give 1e9/factor ns, e.g. 100 gives 10000000. A rate below
    // 1 Hz gives a negative factor equal to the period: 0.1 Hz becomes -10 and a 10 s interval.
    // 1.5 Hz becomes 3 and 2, an interval of 2/3 s truncated to 666666666 ns.
    const Case cases[] = {
        {"100", 100, 1, 10000000},  {"40", 40, 1, 25000000},  {"0.1", -10, 1, 10000000000},
        {"1.5", 3, 2, 666666666},   {"2.5", 5, 2, 400000000}, {"0.5", -2, 1, 2000000000},
        {"200.0", 200, 1, 5000000},
    };
    for (const Case &c : cases) {
        std::int16_t factor = 0;
        std::int16_t multiplier = 0;
        ASSERT_TRUE(rateToWords(c.rate, factor, multiplier)) << c.rate;
        EXPECT_EQ(factor, c.factor) << c.rate;
        EXPECT_EQ(multiplier, c.multiplier) << c.rate;
        EXPECT_EQ(sampleIntervalNanos(factor, multiplier), c.nsint) << c.rate;
    }
    std::int16_t factor = 0;
    std::int16_t multiplier = 0;
    for (const char *bad : {"0", "-1", "abc", "", "100000", "0.00001"}) {
        EXPECT_FALSE(rateToWords(bad, factor, multiplier)) << bad;
    }
    // The interval rule for every sign combination, and 0 for a zero word.
    EXPECT_EQ(sampleIntervalNanos(1, -10), 10000000000u);
    EXPECT_EQ(sampleIntervalNanos(-10, -2), 5000000000u);
    EXPECT_EQ(sampleIntervalNanos(0, 1), 0u);
    EXPECT_EQ(sampleIntervalNanos(100, 0), 0u);
}

TEST(SynthWire, StatusWordsCarryEachFlagInItsBit) {
    // The expected words place the receiver in bits 4 to 7: 1 gives 0x0010 and 15 gives 0x00F0.
    // Clearing init sets bit 2. leapsec and suspect together add bits 3 and 9. pps, avail and
    // locked account for bits 0, 1 and 8.
    ClockStatus good;
    good.receiver = 1;
    EXPECT_EQ(merlStatusWord(good), 0x0113); // pps, avail, init (bit 2 clear), rx 1, locked
    ClockStatus rebooting = good;
    rebooting.init = false;
    rebooting.avail = false;
    rebooting.pps = false;
    rebooting.locked = false;
    EXPECT_EQ(merlStatusWord(rebooting), 0x0014);
    ClockStatus leap = good;
    leap.leapsec = true;
    leap.suspect = true;
    leap.receiver = 15;
    EXPECT_EQ(merlStatusWord(leap), 0x03FB);
    // merlStatusFromWord reverses the encoding. Reading back 0x03FB recovers every flag set above
    // and receiver 15.
    const ClockStatus back = merlStatusFromWord(0x03FB);
    EXPECT_TRUE(back.leapsec && back.suspect && back.init && back.pps && back.avail);
    EXPECT_EQ(back.receiver, 15);
    // Dux: bit 4 set means not initialised; receiver in bits 9-14.
    EXPECT_EQ(duxStatusWord(rebooting) & 0x0010, 0x0010);
    // Receiver 1 placed in bits 9 to 14 is 0x0200.
    EXPECT_EQ(duxStatusWord(good) & 0x7E00, 1 << 9);
}

TEST(SynthWire, MerlTagTimeIsExtPlusTheCounterSinceThePulse) {
    TimeTag tag;
    tag.family = TagFamily::Merl;
    tag.merl = {100, 5050000, 5000000, 0};
    // The 50000 counts between pps and sys come out as 0.5 s, 10 µs per count, added to ext's 100
    // s.
    EXPECT_EQ(tagEpochNanos(tag), 100500000000u);
    // tagBeginTime adds 915148800 s. That is 10592 days of 86400 s, the day number the calendar
    // tests give 1999-01-01.
    EXPECT_EQ(tagBeginTime(tag), 915148900.5);
    // 100 samples 10 ms apart end 99 intervals after the first, 0.99 s past the begin time.
    EXPECT_EQ(packetEndTime(tag, 10000000, 100), 915148900.5 + 0.99);

    // The end time adds the duration to the begin time, as a reader does.
    TimeTag dux;
    dux.family = TagFamily::Dux;
    dux.dux.ext = 100;
    dux.dux.sysSec = 100;
    dux.dux.sysMsc = 500;
    // sysMsc 500 supplies the half second beyond the whole seconds.
    EXPECT_EQ(tagEpochNanos(dux), 100500000000u);
    // One phase unit is 1e9/51200 ns, 19531.25, truncated to 19531. 25600 units come out as minus
    // half a second.
    EXPECT_EQ(duxPhaseNanos(25600), -500000000);
    EXPECT_EQ(duxPhaseNanos(1), 19531);

    TimeTag q330;
    q330.family = TagFamily::Q330;
    // A Q330 tag left at its defaults reads as 946684800 s. That is 10957 days: the 11016 of 29
    // February 2000 less 59, which is 1 January 2000.
    EXPECT_EQ(tagBeginTime(q330), 946684800.0);
}

// Each subformat's header is encoded twice, once with the default fill and once with 0xEE. Only
// bytes inside the reserved range may differ, and those must be zero with the default fill.
// Subformat 0, and subformat 4 without a source, have no reserved bytes.
TEST(SynthWire, ReservedFillGoesIntoTheReservedBytesOfEachSubformatOnly) {
    struct Case {
        int subformat;
        bool hasSource;
        std::size_t first; // reserved range [first, last), empty when equal
        std::size_t last;
    };
    const Case cases[] = {
        {0, false, 0, 0},   {1, false, 28, 48}, {2, false, 36, 48}, {3, false, 36, 48},
        {4, false, 0, 0},   {4, true, 44, 46},  {5, false, 20, 48}, {6, false, 40, 48},
        {7, false, 40, 48}, {8, false, 28, 48},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("subformat " + std::to_string(c.subformat) +
                     (c.hasSource ? " with source" : ""));
        CommonHeader header;
        header.subformat = c.subformat;
        // tagFamilyOf gives the family each subformat needs, so the header encodes without any tag
        // field being set.
        ASSERT_TRUE(tagFamilyOf(c.subformat, header.begin.family));
        header.end.family = header.begin.family;
        header.hasSource = c.hasSource;
        // A non-zero nbytes makes bytes 48 and 49, just past every range, non-zero in both
        // encodings.
        header.nbytes = 0x1234;
        std::uint8_t zeroFilled[kCommonHeaderBytes];
        std::uint8_t filled[kCommonHeaderBytes];
        std::string error;
        ASSERT_TRUE(encodeCommonHeader(header, zeroFilled, error)) << error;
        header.reservedFill = 0xEE;
        ASSERT_TRUE(encodeCommonHeader(header, filled, error)) << error;
        for (std::size_t index = 0; index < kCommonHeaderBytes; ++index) {
            const bool reserved = index >= c.first && index < c.last;
            EXPECT_EQ(filled[index], reserved ? 0xEE : zeroFilled[index]) << "byte " << index;
            if (reserved) {
                EXPECT_EQ(zeroFilled[index], 0) << "byte " << index;
            }
        }
    }
}

TEST(SynthWire, RevisionIsWrittenAsGiven) {
    CommonHeader header = merlHeader(7);
    std::uint8_t out[kCommonHeaderBytes];
    std::string error;
    ASSERT_TRUE(encodeCommonHeader(header, out, error)) << error;
    // The revision is the third preamble byte: 10 by default, and whatever is set otherwise.
    EXPECT_EQ(out[2], 10);
    header.revision = 9;
    ASSERT_TRUE(encodeCommonHeader(header, out, error)) << error;
    EXPECT_EQ(out[2], 9);
}

// encodePacket appends to what the vector already holds. It writes the header exactly as
// encodeCommonHeader would, including a type in place of the preamble letters and an nbytes that
// disagrees with the body, then the body.
TEST(SynthWire, VerbatimPacketKeepsTheHeaderAsGivenAndAppendsTheBody) {
    CommonHeader header = merlHeader(3);
    header.type[0] = 'C';
    header.type[1] = 'A';
    header.nbytes = 7; // not the body's size: written as given
    const std::vector<std::uint8_t> body{1, 2, 3};
    std::vector<std::uint8_t> bytes{0xAB}; // appended to
    std::string error;
    ASSERT_TRUE(encodePacket(header, body, bytes, error)) << error;
    ASSERT_EQ(bytes.size(), 1 + kCommonHeaderBytes + 3);
    std::uint8_t expectedHeader[kCommonHeaderBytes];
    ASSERT_TRUE(encodeCommonHeader(header, expectedHeader, error)) << error;
    EXPECT_EQ(bytes[0], 0xAB);
    EXPECT_TRUE(std::equal(expectedHeader, expectedHeader + kCommonHeaderBytes, bytes.begin() + 1));
    EXPECT_EQ(bytes[1], 'C');
    EXPECT_EQ(bytes[2], 'A');
    // Shifted by the one prefix byte, header bytes 48 and 49 sit at 49 and 50: nbytes 7 as given.
    EXPECT_EQ(bytes[49], 0);
    EXPECT_EQ(bytes[50], 7);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - 3, bytes.end()), body);

    CommonHeader wrongFamily = merlHeader(1);
    EXPECT_FALSE(encodePacket(wrongFamily, body, bytes, error));
    // On failure the vector keeps its earlier contents unchanged.
    EXPECT_EQ(bytes.size(), 1 + kCommonHeaderBytes + 3); // nothing appended
}

TEST(SynthWire, UnusedFillFollowsTheSamplesToTheEndOfTheDataArea) {
    const std::vector<double> samples{1, -1};
    TsBody body;
    body.type = SampleType::Int16;
    body.samples = samples;
    // unusedBytes adds that many fill bytes after the samples, counted in the packet: 64 + 4 + 3
    // bytes.
    body.unusedBytes = 3;
    body.unusedFill = 0x5A;
    std::vector<std::uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(encodeTsPacket(merlHeader(7), body, bytes, error)) << error;
    const std::vector<std::uint8_t> data{0x00, 0x01, 0xFF, 0xFF, 0x5A, 0x5A, 0x5A};
    ASSERT_EQ(bytes.size(), kTsHeaderBytes + data.size());
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + kTsHeaderBytes, bytes.end()), data);

    // Subformat 0: the rest of the fixed body is unused too.
    CommonHeader zero;
    zero.subformat = 0;
    zero.begin.family = TagFamily::Dux;
    zero.end.family = TagFamily::Dux;
    bytes.clear();
    ASSERT_TRUE(encodeTsPacket(zero, body, bytes, error)) << error;
    ASSERT_EQ(bytes.size(), 1024u);
    // Subformat 0 stays 1024 bytes long. The fill therefore runs from just after the last sample
    // byte (the FF at 64 + 3) to the end, not only for the three bytes asked for.
    EXPECT_EQ(bytes[kTsHeaderBytes + 3], 0xFF);
    for (std::size_t index = kTsHeaderBytes + 4; index < bytes.size(); ++index) {
        ASSERT_EQ(bytes[index], 0x5A) << "byte " << index;
    }
}

TEST(SynthWire, StationLogFillFollowsTheText) {
    std::vector<std::uint8_t> bytes;
    // With fill 0x77, every byte after the length and the text is 0x77 instead of zero.
    encodeOskLog("ab", bytes, 0x77);
    ASSERT_EQ(bytes.size(), 1024u);
    const std::vector<std::uint8_t> head{0x49, 0xB6, 0x00, 0x02, 'a', 'b'};
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 6), head);
    for (std::size_t index = 6; index < bytes.size(); ++index) {
        ASSERT_EQ(bytes[index], 0x77) << "byte " << index;
    }
}

// clampSample passes NaN and negative zero through for both real types, but limits finite values
// to the type's range, as 1e300 shows for Real32.
TEST(SynthWire, RealSamplesKeepNaNAndSignedZero) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (SampleType type : {SampleType::Real32, SampleType::Real64}) {
        SCOPED_TRACE(sampleTypeName(type));
        EXPECT_TRUE(std::isnan(clampSample(nan, type)));
        EXPECT_TRUE(std::signbit(clampSample(-0.0, type)));
        // -0.0 compares equal to 0.0, so only the signbit check above tells them apart.
        EXPECT_EQ(clampSample(-0.0, type), 0.0);
    }
    EXPECT_EQ(clampSample(1e300, SampleType::Real32), sampleTypeMax(SampleType::Real32));
    EXPECT_EQ(clampSample(-1e300, SampleType::Real32), sampleTypeMin(SampleType::Real32));

    const std::vector<double> samples{nan, -0.0};
    TsBody body;
    body.type = SampleType::Real32;
    body.samples = samples;
    std::vector<std::uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(encodeTsPacket(merlHeader(7), body, bytes, error)) << error;
    ASSERT_EQ(bytes.size(), kTsHeaderBytes + 8);
    // Stored big-endian, the Real32 NaN's exponent spans the low seven bits of the first byte and
    // the top bit of the second. Negative zero is the sign bit alone.
    EXPECT_EQ(bytes[kTsHeaderBytes] & 0x7F, 0x7F); // exponent all ones, non-zero fraction
    EXPECT_GE(bytes[kTsHeaderBytes + 1], 0x80);
    const std::vector<std::uint8_t> negativeZero{0x80, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + kTsHeaderBytes + 4, bytes.end()),
              negativeZero);
}
