// Text rendering of headers and packets, and the time-tag listing.
#include "fixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

using namespace nuv10fixture;

namespace {

// A Dux tag at 1999:001-00:01:40.500 with a good clock (avail, locked).
Header DuxHeaderAt100() {
    Header h;
    h.begin.dux.ext = 100;
    h.begin.dux.sysSec = 100;
    h.begin.dux.sysMsc = 500;
    h.begin.dux.status = 0x000C;
    return h;
}

std::unique_ptr<NUV10_TS> Decode(const Bytes &bytes) {
    // Decoding works on a copy, so callers can pass constant fixtures. A failed decode is recorded
    // by EXPECT_TRUE, but the record is still returned.
    Bytes packet = bytes;
    auto ts = std::make_unique<NUV10_TS>();
    EXPECT_TRUE(nuv10UnpackTS(packet.data(), ts.get()));
    return ts;
}

// Returning std::string copies the text out of the local 1024-byte buffer before that buffer goes
// out of scope.
std::string CmnLine(Bytes packet) {
    NUV10_CMNHDR cmn;
    EXPECT_EQ(nuv10UnpackCmnHdr(packet.data(), &cmn), NUV10_CMNHDR_LEN);
    char line[1024];
    return nuv10CMNHDRtoString(&cmn, line);
}

Samples Int32Samples(std::initializer_list<INT32> values) {
    return Samples{SampleType::Int32, std::vector<double>(values.begin(), values.end())};
}

TEST(DataTypeString, Names) {
    struct Case {
        int datatype;
        const char *name;
    } cases[] = {{NUV10_DATA_INT32, "i4"},
                 {NUV10_DATA_INT16, "i2"},
                 {NUV10_DATA_INT8, "i1"},
                 {NUV10_DATA_REAL64, "f8"},
                 {NUV10_DATA_REAL32, "f4"},
                 {NUV10_DATA_UNKNOWN, "??"},
                 {6, "??"},
                 {-1, "??"}};
    for (const Case &c : cases) {
        NUV10_TSHDR hdr{};
        hdr.datatype = c.datatype;
        EXPECT_STREQ(nuv10DataTypeString(&hdr), c.name) << c.datatype;
    }
}

TEST(CMNHDRtoString, LinesBySubformat) {
    Header sf1 = DuxHeaderAt100();

    Header sf4; // Q330 tag all zero: 2000-01-01
    sf4.subformat = 4;
    sf4.serialno = 0xAB12CD;
    sf4.seqno = 7;
    // 31536000 is 365 × 86400. Host time stamps count from 1999:001, as the sf7 case's 3661
    // printing 1999:001-01:01:01 shows, so this lands a year later at 2000:001-01:01:01.
    sf4.tstamp = 31536000 + 3661;

    Header sf7 = sf1;
    sf7.subformat = 7;
    sf7.begin.merl.ext = 100;
    // sys minus pps is 50000 tics. At the 100 tics per millisecond the listing test below states,
    // that is 0.5 s past external second 100, the same 1999:001-00:01:40.500 as the Dux tag.
    sf7.begin.merl.sys = 10050000;
    sf7.begin.merl.pps = 10000000;
    sf7.seqno = 0x11223344;
    sf7.origseqno = 0x99AABBCC;
    sf7.tstamp = 3661;

    Header sf2 = sf1; // sequence information, host time stamp 0
    sf2.subformat = 2;
    sf2.seqno = 1;
    sf2.tstamp = 0;

    struct Case {
        const char *name;
        Bytes packet;
        const char *line;
    } cases[] = {
        {"box id, no sequence", PlainPacket(sf1, "TS", 14),
         "TS 10.1 1A2B 1999:001-00:01:40.500   14"},
        {"serial number", PlainPacket(sf4, "TS", 14),
         "TS 10.4 000000000AB12CD 2000:001-00:00:00.000   14 0x00000007 2000:001-01:01:01"},
        {"origseqno", PlainPacket(sf7, "LM", 1234),
         "LM 10.7 1A2B 1999:001-00:01:40.500 1234 0x11223344 0x99aabbcc 1999:001-01:01:01"},
        {"tstamp 0 omitted", PlainPacket(sf2, "CF", 20),
         "CF 10.2 1A2B 1999:001-00:01:40.500   20 0x00000001"},
        {"CA", PlainPacket(sf1, "CA", 3), "CA 10.1 1A2B 1999:001-00:01:40.500    3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CmnLine(c.packet), c.line);
    }
}

TEST(CMNHDRtoString, TypeLabelsAndTheStaticBuffer) {
    NUV10_CMNHDR cmn;
    Bytes packet = PlainPacket(DuxHeaderAt100(), "TS", 14);
    ASSERT_EQ(nuv10UnpackCmnHdr(packet.data(), &cmn), NUV10_CMNHDR_LEN);
    cmn.type = NUV10_TYPE_OSKLOG;
    const char *first = nuv10CMNHDRtoString(&cmn, nullptr);
    EXPECT_STREQ(first, "OL 10.1 1A2B 1999:001-00:01:40.500   14");
    cmn.type = 99;
    const char *second = nuv10CMNHDRtoString(&cmn, nullptr);
    EXPECT_EQ(first, second); // the same buffer, overwritten
    EXPECT_STREQ(second, "?? 10.1 1A2B 1999:001-00:01:40.500   14");
}

TEST(TSHDRtoString, Lines) {
    Header sf1 = DuxHeaderAt100();
    // Three samples at 0.025 s spacing end two intervals after the begin, at .550.
    Series three{.nsamp = 3};

    Header sf7;
    sf7.subformat = 7;
    sf7.begin.merl.ext = 100;
    sf7.begin.merl.sys = 10050000;
    sf7.begin.merl.pps = 10000000;
    sf7.begin.merl.status = 0x0103;
    sf7.seqno = 5;
    sf7.origseqno = 6;
    sf7.tstamp = 0;

    Header sf4;
    sf4.subformat = 4;
    // The station name 12cd is the low four hex digits of this serial number.
    sf4.serialno = 0x0100000000AB12CDULL;
    sf4.begin.q330.bitmap = 0xC0;
    sf4.seqno = 9;
    sf4.tstamp = 3661;

    struct Case {
        const char *name;
        Bytes packet;
        const char *line;
    } cases[] = {
        {"no sequence, no slack", TsPacket(sf1, three, Int32Samples({1, 2, 3})),
         "1a2b BHZ   1999:001-00:01:40.500  1999:001-00:01:40.550   0.025   1   3    0 "},
        {"unused bytes", TsPacket(sf1, three, Int32Samples({1, 2, 3}), 6),
         "1a2b BHZ   1999:001-00:01:40.500  1999:001-00:01:40.550   0.025   1   3    6*"},
        {"origseqno and host time 0", TsPacket(sf7, three, Int32Samples({1, 2, 3})),
         "1a2b BHZ   1999:001-00:01:40.500  1999:001-00:01:40.550   0.025   1   3    0  "
         "0x00000005 0x00000006 1999:001-00:00:00"},
        {"serial number names the station", TsPacket(sf4, three, Int32Samples({1, 2, 3})),
         "12cd BHZ   2000:001-00:00:00.000  2000:001-00:00:00.050   0.025   1   3    0  "
         "0x00000009 1999:001-01:01:01"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto ts = Decode(c.packet);
        char line[1024];
        EXPECT_EQ(std::string(nuv10TSHDRtoString(&ts->hdr, line)), c.line);
    }
}

TEST(TSHDRtoString, ClockStatusFlags) {
    struct Case {
        BOOL init, suspect, avail, locked;
        char flag;
    } cases[] = {
        {FALSE, TRUE, TRUE, TRUE, 'U'},  {FALSE, FALSE, FALSE, FALSE, 'U'},
        {TRUE, TRUE, FALSE, FALSE, '?'}, {TRUE, FALSE, FALSE, FALSE, '*'},
        {TRUE, FALSE, TRUE, FALSE, '-'}, {TRUE, FALSE, TRUE, TRUE, ' '},
    };
    // With one sample the end time equals the begin time, so only the status letters differ
    // between rows.
    auto ts = Decode(TsPacket(DuxHeaderAt100(), Series{.nsamp = 1}, Int32Samples({0})));
    for (const Case &c : cases) {
        NUV10_CLOCK_STATUS status{};
        status.init = c.init;
        status.suspect = c.suspect;
        status.avail = c.avail;
        status.locked = c.locked;
        ts->hdr.cmn.ttag.beg.status = status;
        ts->hdr.cmn.ttag.end.status = status;
        ts->hdr.cmn.ttag.end.status.init = TRUE; // the end flag shows the end tag's own status
        ts->hdr.cmn.ttag.end.status.suspect = FALSE;
        ts->hdr.cmn.ttag.end.status.avail = FALSE;
        const std::string expected = std::string("1a2b BHZ   1999:001-00:01:40.500") + c.flag +
                                     " 1999:001-00:01:40.500*  0.025   1   1    0 ";
        EXPECT_EQ(std::string(nuv10TSHDRtoString(&ts->hdr, nullptr)), expected);
    }
}

TEST(TStoString, SmallestAndLargestSampleByType) {
    const std::string head = "1a2b BHZ   1999:001-00:01:40.500  1999:001-00:01:40.550   0.025   1";
    struct Case {
        const char *name;
        UINT8 descriptor;
        Samples samples;
        const char *tail;
    } cases[] = {
        {"i4", 0x00, Int32Samples({5, -70000, 3}),
         "   3    0 "
         "       -70000            5"},
        {"i2", 0x10, Samples{SampleType::Int16, {-2, 300, 7}},
         "   3    6*"
         "           -2          300"},
        {"i1", 0x20, Samples{SampleType::Int8, {-128, 127, 1}},
         "   3    9*"
         "         -128          127"},
        {"f4", 0x30, Samples{SampleType::Real32, {1.5, -2.25, 0}},
         "   3    0 "
         " -2.25000e+00  1.50000e+00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // bytes counts the sample bytes in use. 3 × 4 for i4 and f4 leaves 0 of the 12 unused, 3 ×
        // 2 for i2 leaves 6, and 3 × 1 for i1 leaves 9, matching the counts in each tail.
        const std::size_t bytes = c.samples.values.size() * nuv10synth::sampleSize(c.samples.type);
        // Every packet's data area is 12 bytes: the rest is unused.
        auto ts = Decode(TsPacket(DuxHeaderAt100(), Series{.format = c.descriptor, .nsamp = 3},
                                  c.samples, 12 - bytes));
        char line[1024];
        EXPECT_EQ(std::string(nuv10TStoString(ts.get(), line)), head + c.tail);
    }
}

TEST(TStoString, Real64InSubformat3) {
    Header h;
    h.subformat = 3;
    h.seqno = 0;
    h.tstamp = 0;
    h.begin.merl.status = 0x0103;
    // Subformat 3 reads descriptor 0x20 as 64-bit reals, where subformat 1 reads it as i1, so the
    // descriptor's meaning depends on the subformat. The two 8-byte values print as f8, and
    // 12345.678 rounds to 1.23457e+04.
    auto ts = Decode(TsPacket(h, Series{.format = 0x20, .nsamp = 2},
                              Samples{SampleType::Real64, {-1e-3, 12345.678}}));
    EXPECT_STREQ(nuv10DataTypeString(&ts->hdr), "f8");
    EXPECT_EQ(std::string(nuv10TStoString(ts.get(), nullptr)),
              "1a2b BHZ   1999:001-00:00:00.000  1999:001-00:00:00.025   0.025   1   2    0 "
              " -1.00000e-03  1.23457e+04");
}

// The extremes are those of a scan from the first sample that keeps the
// first of equal values and passes over a value that compares with nothing.
TEST(TStoString, ExtremesOfAScanFromTheFirstSample) {
    const std::string head = "1a2b BHZ   1999:001-00:01:40.500  1999:001-00:01:40.550   0.025   1"
                             "   3    0 ";
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char *name;
        float samples[3];
        const char *tail;
    } cases[] = {
        {"not a number in the middle", {1.0F, nan, 2.0F}, "  1.00000e+00  2.00000e+00"},
        {"not a number last", {1.0F, 2.0F, nan}, "  1.00000e+00  2.00000e+00"},
        {"not a number first", {nan, 1.0F, 2.0F}, "          nan          nan"},
        {"zero before negative zero", {0.0F, -0.0F, -1.0F}, " -1.00000e+00  0.00000e+00"},
        {"negative zero before zero", {-0.0F, 0.0F, 1.0F}, " -0.00000e+00  1.00000e+00"},
        {"negative zero largest", {-0.0F, 0.0F, -1.0F}, " -1.00000e+00 -0.00000e+00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Samples samples{SampleType::Real32, {}};
        for (float value : c.samples) {
            samples.values.push_back(value);
        }
        auto ts = Decode(TsPacket(DuxHeaderAt100(), Series{.format = 0x30, .nsamp = 3}, samples));
        char line[1024];
        EXPECT_EQ(std::string(nuv10TStoString(ts.get(), line)), head + c.tail);
    }
}

TEST(TStoString, UnknownTypeAndNoSamplesShowQuestionMarks) {
    auto ts = Decode(TsPacket(DuxHeaderAt100(), Series{.nsamp = 1}, Int32Samples({42})));
    // An unknown datatype and a packet with no samples both print two 12-character fields of
    // question marks in place of the extremes; in both, the end time equals the begin time.
    const std::string head = "1a2b BHZ   1999:001-00:01:40.500  1999:001-00:01:40.500   0.025   1";
    ts->hdr.datatype = NUV10_DATA_UNKNOWN;
    EXPECT_STREQ(nuv10DataTypeString(&ts->hdr), "??");
    EXPECT_EQ(std::string(nuv10TStoString(ts.get(), nullptr)),
              head + "   1    0  ???????????? ????????????");

    auto empty = Decode(TsPacket(DuxHeaderAt100(), Series{.nsamp = 0}, Samples{}));
    EXPECT_EQ(std::string(nuv10TStoString(empty.get(), nullptr)),
              head + "   0    0  ???????????? ????????????");
}

// ---- the time-tag listing ----

// Everything written to a memory stream, as text.
class Capture {
  public:
    // open_memstream stores the buffer pointer and size through &data_ and &size_. Those members
    // are declared before fp_, so their initialisers run before the stream opens and cannot
    // overwrite what it stores.
    Capture() : fp_(open_memstream(&data_, &size_)) {}
    // The stream is closed before the buffer is freed, since closing a memory stream can still
    // update data_ and size_.
    ~Capture() {
        if (fp_ != nullptr) {
            std::fclose(fp_);
        }
        std::free(data_);
    }
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;
    FILE *fp() const { return fp_; }
    std::string text() {
        // fflush brings data_ and size_ up to date with everything written so far.
        std::fflush(fp_);
        return std::string(data_, size_);
    }

  private:
    char *data_ = nullptr;
    std::size_t size_ = 0;
    FILE *fp_;
};

// This is the column header printed before Merl-tagged rows; whole outputs are compared against
// it.
const std::string MerlColumns =
    "#   Recno Stream  Ext Time ---- PPS Time ---- ---- Sys Time ----  Time of First Sample    "
    "Host Tstamp       Seqno   Status=RCVR ? VLD LKD ETA LPY PPS | OffDiff  Comments\n";

TEST(PrintTSttag, MerlRowsAndGpsStuck) {
    Header h;
    h.subformat = 7;
    h.begin.merl.ext = 100;
    h.begin.merl.sys = 10050000;
    h.begin.merl.pps = 10000000;
    h.begin.merl.status = 0x0113; // pps, avail, receiver 1, locked
    h.seqno = 0x11223344;
    h.tstamp = 3661;
    // Row 2 has no host columns because its seqno and tstamp are 0. Its first-sample time 101.499
    // is ext 100 plus (10150000 − 10000100) = 149900 tics, which is 1.499 s at 100 tics per ms.
    auto first = Decode(TsPacket(h, Series{.nsamp = 1}, Int32Samples({0})));
    // The same external second while the pulse moved by 1 ms: the external
    // time is stuck, and the offset fell by 100 tics.
    h.begin.merl.sys = 10150000;
    h.begin.merl.pps = 10000100;
    h.seqno = 0;
    h.tstamp = 0; // no sequence information: the host columns stay blank
    auto second = Decode(TsPacket(h, Series{.nsamp = 1}, Int32Samples({0})));

    NUV10_TTAG_HISTORY history;
    nuv10InitTtagHistory(&history);
    Capture out;
    nuv10PrintTSttag(out.fp(), first.get(), &history);
    // history.flags holds the latest row's flags: 0 after the first row, GPS stuck after the
    // second.
    EXPECT_EQ(history.flags, 0u);
    nuv10PrintTSttag(out.fp(), second.get(), &history);
    EXPECT_EQ(history.flags, UINT32{NUV10_TTAG_GPS_STUCK});
    EXPECT_EQ(history.count, 2u);
    EXPECT_EQ(out.text(), MerlColumns +
                              "        1    BHZ       100           10000000           10050000 "
                              "1999:001-00:01:40.500 1999:001-01:01:01 0x11223344 0x0113 0x01 n "
                              "yes yes yes  no yes         0\n"
                              "        2    BHZ       100           10000100           10150000 "
                              "1999:001-00:01:41.499                              0x0113 0x01 n "
                              "yes yes yes  no yes      -100, GPS stuck\n");
}

TEST(PrintTSttag, DuxRow) {
    Header h = DuxHeaderAt100();
    h.begin.dux.status = 0x024D; // pps, avail, locked, TSIP, receiver 1
    h.begin.dux.pll = 1234;
    // h is changed in place after this decode. The second packet therefore keeps pll 1234 but
    // takes the new status, seconds and phase.
    auto ts = Decode(TsPacket(h, Series{.nsamp = 1}, Int32Samples({0})));
    h.begin.dux.status = 0x01B2; // pll, not initialised, rtt_fail, NMEA... type 2, suspect
    h.begin.dux.ext = 101;
    h.begin.dux.sysSec = 101;
    h.begin.dux.phase = 51200 - 512; // the pulse 10 ms before the second
    auto later = Decode(TsPacket(h, Series{.nsamp = 1}, Int32Samples({0})));

    NUV10_TTAG_HISTORY history;
    nuv10InitTtagHistory(&history);
    Capture out;
    nuv10PrintTSttag(out.fp(), ts.get(), &history);
    nuv10PrintTSttag(out.fp(), later.get(), &history);
    // The second row's OffDiff of 10000000 comes from the 10 ms phase change, since the external
    // and system seconds advanced together. The first row shows 0.
    EXPECT_EQ(out.text(),
              "#                                                            10-15 9  67   5   4  "
              " 3   2   1   0\n"
              "#   Recno Stream  Ext Time --- System ----   PLL Phase Status=RCVR ? TYPE RTC VLD "
              "LKD ETA PLL PPS | OffDiff  Comments\n"
              "        1    BHZ       100         100.500  1234     0 0x024d 0x01 n tsip  ok "
              "yes yes yes  no yes        0\n"
              "        2    BHZ       101         101.500  1234 50688 0x01b2 0x00 S 0x02 ERR "
              " no  no  no yes  no 10000000\n");
}

// The external second stands still while the 1-Hz pulse moves on a second:
// that row is flagged; the next, whose external second moved again, is not.
TEST(PrintTSttag, DuxGpsStuck) {
    Header h = DuxHeaderAt100();
    auto first = Decode(TsPacket(h, Series{.nsamp = 1}, Int32Samples({0})));
    h.begin.dux.sysSec = 101;
    auto stuck = Decode(TsPacket(h, Series{.nsamp = 1}, Int32Samples({0})));
    h.begin.dux.ext = 102;
    h.begin.dux.sysSec = 102;
    auto moving = Decode(TsPacket(h, Series{.nsamp = 1}, Int32Samples({0})));

    NUV10_TTAG_HISTORY history;
    nuv10InitTtagHistory(&history);
    Capture out;
    nuv10PrintTSttag(out.fp(), first.get(), &history);
    nuv10PrintTSttag(out.fp(), stuck.get(), &history);
    // The third row clears flags again, so they reflect only the latest row. A one-second lag
    // shows as -1000000000 and the recovery as 1000000000.
    EXPECT_EQ(history.flags, UINT32{NUV10_TTAG_GPS_STUCK});
    nuv10PrintTSttag(out.fp(), moving.get(), &history);
    EXPECT_EQ(history.flags, 0u);
    const std::string text = out.text();
    // The search skips the column header lines, so only the three rows are compared.
    const std::size_t rows = text.find("\n        1 ");
    ASSERT_NE(rows, std::string::npos) << text;
    EXPECT_EQ(text.substr(rows + 1),
              "        1    BHZ       100         100.500     0     0 0x000c 0x00 n nmea  ok "
              "yes yes yes  no  no        0\n"
              "        2    BHZ       100         101.500     0     0 0x000c 0x00 n nmea  ok "
              "yes yes yes  no  no -1000000000, GPS stuck\n"
              "        3    BHZ       102         102.500     0     0 0x000c 0x00 n nmea  ok "
              "yes yes yes  no  no 1000000000\n");
}

TEST(PrintTSttag, Q330Row) {
    Header h;
    h.subformat = 4;
    // The row prints seqno 5, off.sec -1, off.usec 250, off.index 7, delay 3 and loss 2 in tag
    // order. It then prints quality 90% before the bitmap 0xc0, though the tag lists the bitmap
    // first.
    h.begin.q330 = nuv10synth::Q330Tag{5, -1, 250, 7, 3, 2, 0xC0, 90};
    auto ts = Decode(TsPacket(h, Series{.nsamp = 1}, Int32Samples({0})));
    NUV10_TTAG_HISTORY history;
    nuv10InitTtagHistory(&history);
    Capture out;
    nuv10PrintTSttag(out.fp(), ts.get(), &history);
    EXPECT_EQ(out.text(),
              "#   Recno Stream     Seqno    off.sec   off.usec  off.index      delay    loss  "
              "qual  RCVR lock filt start hold track\n"
              "        1    BHZ         5         -1        250          7          3       2 "
              "  90%  0xc0 \n");
}

// Rows 1, 26 and 51 get the column header; Init starts the count again.
TEST(PrintTSttag, HeaderEvery25Rows) {
    Header h;
    h.subformat = 7;
    h.begin.merl.status = 0x0113;
    auto ts = Decode(TsPacket(h, Series{.nsamp = 1}, Int32Samples({0})));
    NUV10_TTAG_HISTORY history;
    nuv10InitTtagHistory(&history);
    Capture out;
    for (int row = 0; row < 51; ++row) {
        nuv10PrintTSttag(out.fp(), ts.get(), &history);
    }
    nuv10InitTtagHistory(&history);
    nuv10PrintTSttag(out.fp(), ts.get(), &history);

    // headerBefore records the number of the row that follows each header line. Headers at rows 1,
    // 26 and 51, and again after the reset, give {1, 26, 51, 52}.
    std::vector<int> headerBefore; // the row number that follows each header
    int rows = 0;
    std::string text = out.text();
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        if (line.rfind('#', 0) == 0) {
            EXPECT_EQ(line + "\n", MerlColumns);
            headerBefore.push_back(rows + 1);
        } else {
            ++rows;
        }
        start = end + 1;
    }
    EXPECT_EQ(rows, 52);
    EXPECT_EQ(headerBefore, (std::vector<int>{1, 26, 51, 52}));
    EXPECT_NE(text.find("\n       51    BHZ"), std::string::npos);
    // The reset restarts numbering, so the final row is numbered 1 again; the search covers only
    // the last 300 characters.
    EXPECT_NE(text.find("\n        1    BHZ", text.size() - 300), std::string::npos);
}

TEST(PrintTSttag, UnsupportedTagTypeAndNullArguments) {
    Header h;
    h.subformat = 5;
    auto ts = Decode(TsPacket(h, Series{.nsamp = 1}, Int32Samples({0})));
    NUV10_TTAG_HISTORY history;
    nuv10InitTtagHistory(&history);
    Capture out;
    nuv10PrintTSttag(out.fp(), ts.get(), &history);
    const std::string text = out.text();
    // Subformat 5 carries time-tag type 3, which the listing has no layout for. The output starts
    // with a notice from the header printer, and the row carries a second notice in place of its
    // columns.
    EXPECT_EQ(text.rfind(" need to add support for ttag->type 3 in PrintHeader, ttag.cpp line ", 0),
              0u);
    EXPECT_NE(text.find("        1    BHZ need to add support for ttag->type 3 in PrintTtag, "
                        "ttag.cpp line "),
              std::string::npos);

    // A null stream, record or history prints nothing and leaves the row count at 1, so the
    // captured text is unchanged.
    nuv10PrintTSttag(nullptr, ts.get(), &history);
    nuv10PrintTSttag(out.fp(), nullptr, &history);
    nuv10PrintTSttag(out.fp(), ts.get(), nullptr);
    EXPECT_EQ(history.count, 1u);
    EXPECT_EQ(out.text(), text);
}

// One escaping rule, with the escapes each reader of the text asks for; NUL
// bytes within the length are escaped too, and the length returned counts
// the whole text where the room cuts it, as snprintf does.
TEST(EscapeBytes, EachFlagAddsItsEscapes) {
    // The input is fourteen bytes, the explicit length keeping the NUL at index 12. It holds a
    // quote, a backslash, a newline, a tab, escape, delete, the high byte 0xc3, the NUL and a
    // trailing !.
    const std::string bytes("a\"b\\c\nd\te\x1b\x7f\xc3\x00!", 14);
    const struct {
        int flags;
        std::string escaped;
    } cases[] = {
        {0, "a\"b\\c\\x0ad\\x09e\\x1b\\x7f\\xc3\\x00!"},
        {NUV10_ESCAPE_BACKSLASH | NUV10_ESCAPE_NEWLINE_TAB,
         "a\"b\\\\c\\nd\\te\\x1b\\x7f\\xc3\\x00!"},
        {NUV10_ESCAPE_QUOTE | NUV10_ESCAPE_BACKSLASH | NUV10_ESCAPE_KEEP_HIGH,
         "a\\\"b\\\\c\\x0ad\\x09e\\x1b\\x7f\xc3\\x00!"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.escaped);
        // A null destination with room 0 only measures: the return is the full escaped length.
        EXPECT_EQ(nuv10EscapeBytes(bytes.data(), bytes.size(), c.flags, nullptr, 0),
                  c.escaped.size());
        // With room equal to the full length plus one, 4 or 1, the text is cut to room - 1
        // characters and terminated. Room 1 gives an empty string, yet the return still counts the
        // whole escaped text.
        for (const size_t room : {c.escaped.size() + 1, size_t{4}, size_t{1}}) {
            std::string text(room, '#');
            EXPECT_EQ(nuv10EscapeBytes(bytes.data(), bytes.size(), c.flags, text.data(), room),
                      c.escaped.size());
            EXPECT_EQ(std::string(text.c_str()), c.escaped.substr(0, room - 1));
        }
    }
    char name[NUV10_PRINTABLE_NAME_LEN];
    // The name is escaped as with no flags, so H, the four characters \x0a, Z and the raw
    // backslash make 7.
    EXPECT_EQ(nuv10PrintableName("H\nZ\\", name, sizeof name), 7u);
    EXPECT_STREQ(name, "H\\x0aZ\\");
}

} // namespace
