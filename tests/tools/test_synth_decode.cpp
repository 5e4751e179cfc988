// The writer's streams read back through the packet library: every subformat and sample type
// gives back the samples, names and times the writer reports.
#include "nuv10.h"
#include "synth.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace nuv10synth;

namespace {

// Deleter for FilePtr, so the fmemopen stream is closed on every exit from a test, including an
// early return from a failed ASSERT.
struct FileCloser {
    void operator()(FILE *file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Parses the scenario text and writes its stream into the caller's buffer, returning the records
// the writer reports. It uses EXPECT rather than ASSERT, so generation runs even after a parse
// error; the callers' ASSERT on the record count is what stops a broken run.
std::vector<OwnedRecord> generateOrFail(const std::string &text,
                                        std::vector<std::uint8_t> &stream) {
    Scenario scenario;
    std::string error;
    std::vector<OwnedRecord> records;
    EXPECT_TRUE(parseScenario(text, scenario, error)) << error;
    EXPECT_TRUE(generateToMemory(scenario, stream, records, error)) << error;
    return records;
}

// Reads sample i from the union member that the decoded header's datatype selects and widens it to
// double, so every sample type compares directly with the writer's double samples. An unrecognised
// datatype yields a fixed sentinel rather than reading any member.
double sampleOf(const NUV10_TS &ts, int i) {
    switch (ts.hdr.datatype) {
    case NUV10_DATA_INT32:
        return ts.data.int32[i];
    case NUV10_DATA_INT16:
        return ts.data.int16[i];
    case NUV10_DATA_INT8:
        return ts.data.int8[i];
    case NUV10_DATA_REAL64:
        return ts.data.real64[i];
    case NUV10_DATA_REAL32:
        return ts.data.real32[i];
    default:
        return -12345.678;
    }
}

// Maps the writer's sample type to the library's datatype code so the decoded header can be
// compared with it. The return after the switch covers a value outside the listed enumerators.
int libraryType(SampleType type) {
    switch (type) {
    case SampleType::Int32:
        return NUV10_DATA_INT32;
    case SampleType::Int16:
        return NUV10_DATA_INT16;
    case SampleType::Int8:
        return NUV10_DATA_INT8;
    case SampleType::Real64:
        return NUV10_DATA_REAL64;
    case SampleType::Real32:
        return NUV10_DATA_REAL32;
    }
    return NUV10_DATA_UNKNOWN;
}

// Reads every record of the stream and checks it against what the writer reported.
void expectDecodesAsReported(std::vector<std::uint8_t> &stream,
                             const std::vector<OwnedRecord> &records, const std::string &label) {
    // fmemopen reads the writer's buffer in place, so the vector must stay alive and unchanged
    // until the file is closed; this is why the stream is taken by non-const reference.
    FilePtr file(fmemopen(stream.data(), stream.size(), "rb"));
    ASSERT_TRUE(file) << label;
    // Sized to the library's maximum packet length so that any single record fits in one read.
    std::vector<UINT8> buffer(NUV10_MAXPKTLEN);
    // One unpack target, allocated once and reused for every time-series record.
    auto ts = std::make_unique<NUV10_TS>();
    // The records are in stream order, so each read must return exactly the next record the writer
    // reported.
    for (const OwnedRecord &record : records) {
        const RecordInfo &info = record.info;
        SCOPED_TRACE(label + " record " + std::to_string(info.recordIndex));
        // Starts at -1 so a read that never sets the type fails the type checks below.
        int type = -1;
        const int length = nuv10ReadRecord(file.get(), buffer.data(),
                                           static_cast<int>(buffer.size()), &type, FALSE);
        // The length and then a byte-by-byte comparison prove the framing is exact: the reader
        // consumed precisely the writer's bytes for this record and nothing more.
        ASSERT_EQ(length, static_cast<int>(info.bytes.size()));
        ASSERT_TRUE(std::equal(info.bytes.begin(), info.bytes.end(), buffer.begin()));
        // OSK records are checked only for their type and bytes; no header is unpacked from them.
        if (info.kind == RecordKind::OskLog) {
            EXPECT_EQ(type, NUV10_TYPE_OSKLOG);
            continue;
        }
        // LM and CF records share the common header, so only its begin time is compared with the
        // writer's report.
        if (info.kind != RecordKind::TimeSeries) {
            EXPECT_EQ(type, info.kind == RecordKind::LogMessage ? NUV10_TYPE_LM : NUV10_TYPE_CF);
            NUV10_CMNHDR cmn{};
            ASSERT_EQ(nuv10UnpackCmnHdr(buffer.data(), &cmn), 50);
            EXPECT_EQ(cmn.beg, info.beg);
            continue;
        }
        // Time-series records are fully unpacked and every header field is compared with what the
        // writer says it put there.
        ASSERT_EQ(type, NUV10_TYPE_TS);
        ASSERT_TRUE(nuv10UnpackTS(buffer.data(), ts.get()));
        const NUV10_TSHDR &hdr = ts->hdr;
        EXPECT_EQ(hdr.cmn.subformat, info.subformat);
        EXPECT_EQ(std::string(hdr.cname), record.channelName);
        EXPECT_EQ(hdr.nsamp, info.nsamp);
        EXPECT_EQ(hdr.datatype, libraryType(info.type));
        EXPECT_EQ(hdr.nsint, info.nsint);
        EXPECT_EQ(hdr.tofs, info.beg);
        EXPECT_EQ(hdr.tols, info.end);
        // The unused count is the space left after the header and the samples: for a record of N
        // bytes holding n samples of size s, it must be N - kTsHeaderBytes - n*s.
        EXPECT_EQ(hdr.unused, static_cast<int>(info.bytes.size() - kTsHeaderBytes -
                                               info.samples.size() * sampleSize(info.type)));
        // The Merl tag fields, the status word and the seqno/tstamp extras are checked only for
        // subformats 3 and 7.
        if (info.subformat == 3 || info.subformat == 7) {
            EXPECT_EQ(hdr.cmn.ttag.beg.merl.ext, info.ext);
            EXPECT_EQ(hdr.cmn.ttag.beg.merl.sys, info.sys);
            EXPECT_EQ(hdr.cmn.ttag.beg.merl.pps, info.pps);
            // Both the raw word and the decoded init flag are compared, so the writer's packing
            // via merlStatusWord and the library's decoding of the same bits must agree.
            EXPECT_EQ(hdr.cmn.ttag.beg.merl.status.raw, merlStatusWord(info.status));
            EXPECT_EQ(hdr.cmn.ttag.beg.merl.status.init, info.status.init ? TRUE : FALSE);
            EXPECT_EQ(hdr.cmn.extra.seqno, info.seqno);
            EXPECT_EQ(hdr.cmn.extra.tstamp, info.tstamp);
        }
        // Checked first so that the loop below never indexes past the writer's sample list.
        ASSERT_EQ(record.samples.size(), static_cast<std::size_t>(info.nsamp));
        for (int i = 0; i < info.nsamp; ++i) {
            // Exact equality works because every int32, int16, int8 and real32 value converts to
            // double without loss.
            ASSERT_EQ(sampleOf(*ts, i), record.samples[static_cast<std::size_t>(i)])
                << "sample " << i;
        }
    }
    // One more read after the last reported record must give NUV10_EOF, so the stream holds
    // nothing beyond the records the writer reported.
    int type = 0;
    EXPECT_EQ(
        nuv10ReadRecord(file.get(), buffer.data(), static_cast<int>(buffer.size()), &type, FALSE),
        NUV10_EOF);
}

} // namespace

// Covers nine subformats times five sample types, minus the pairs the writer refuses: real64
// outside subformat 3 and int8 in subformat 3. That leaves 36 streams.
TEST(SynthDecode, EverySubformatAndSampleTypeReadsBackAsWritten) {
    const char *types[] = {"int32", "int16", "int8", "real64", "real32"};
    for (int subformat = 0; subformat <= 8; ++subformat) {
        for (const char *type : types) {
            const bool real64 = std::string(type) == "real64";
            const bool int8 = std::string(type) == "int8";
            if ((real64 && subformat != 3) || (int8 && subformat == 3)) {
                continue; // the descriptor cannot say it (checked in the validation test)
            }
            // Two channels of four packets each; the first has a quoted name containing a space
            // and limits=yes, so the type's extremes travel through every packet. Subformat 0 is
            // given a smaller per-packet sample count than the other subformats.
            const std::string text = "digitizer subformat=" + std::to_string(subformat) +
                                     " start=2024-03-01T00:00:00.25Z\n"
                                     "length packets=4\nseed 7\n"
                                     "channel \"HH Z\" type=" +
                                     type + " rate=100 nsamp=" + (subformat == 0 ? "100" : "150") +
                                     " limits=yes\n"
                                     "channel LHZ type=" +
                                     type + " rate=1.5 nsamp=20\n";
            std::vector<std::uint8_t> stream;
            const auto records = generateOrFail(text, stream);
            // Eight records: two channels times four packets, with no log directives.
            ASSERT_EQ(records.size(), 8u);
            expectDecodesAsReported(stream, records,
                                    "subformat " + std::to_string(subformat) + " " + type);
        }
    }
}

TEST(SynthDecode, TimesOfACleanStreamAreTheTrueSampleTimes) {
    // Merl tags are exact to the tic; the other families to their own resolution.
    struct Case {
        int subformat;
        double tolerance;
    };
    // Each case is a subformat and the largest error its begin time may have against the true
    // sample time.
    for (const Case c : {Case{7, 0.0}, Case{3, 0.0}, Case{1, 0.0011}, Case{4, 0.0}, Case{8, 0.0}}) {
        std::vector<std::uint8_t> stream;
        const auto records =
            generateOrFail("digitizer subformat=" + std::to_string(c.subformat) +
                               " start=2024-03-01T00:00:00.123Z sys=987654\nlength packets=30\n"
                               "channel BHZ rate=40 nsamp=33\n",
                           stream);
        ASSERT_EQ(records.size(), 30u);
        for (const OwnedRecord &record : records) {
            const RecordInfo &info = record.info;
            // The start time as Unix seconds plus the sample offset: a record whose first sample
            // is 66 is expected 66/40 = 1.65 s after the start.
            const double expected = 1709251200.123 + info.firstSample / 40.0;
            // The added 1e-6 absorbs double rounding: near 1.7e9 s a double resolves only about
            // 2.4e-7 s.
            EXPECT_NEAR(info.beg, expected, c.tolerance + 1e-6) << "sf " << c.subformat;
            EXPECT_NEAR(static_cast<double>(info.trueNanos) / 1e9, expected, 1e-6);
            EXPECT_TRUE(info.events.empty());
        }
        expectDecodesAsReported(stream, records, "clean sf " + std::to_string(c.subformat));
    }
}

// One default digitizer, with three half-second packets (50 samples at 100 Hz), so sys advances
// 50000 per packet and a pulse is crossed between the second and third packets.
TEST(SynthDecode, MerlClockModelTiesTheCounterToThePulse) {
    std::vector<std::uint8_t> stream;
    const auto records = generateOrFail("digitizer start=2024-03-01T00:00:00.25Z sys=1000000\n"
                                        "length packets=3\nchannel HHZ rate=100 nsamp=50\n",
                                        stream);
    ASSERT_EQ(records.size(), 3u);
    // 2024-03-01 is 794102400 s after 1999-01-01; the pulse came 0.25 s before the first sample.
    EXPECT_EQ(records[0].info.ext, 794102400u);
    EXPECT_EQ(records[0].info.sys, 1000000u);
    // The pulse came 0.25 s before the counter read 1000000, and 0.25 s is 25000 tics at the
    // 100000 tics per second this stream shows.
    EXPECT_EQ(records[0].info.pps, 975000u);
    EXPECT_EQ(records[1].info.ext, 794102400u); // 0.75 s: same second
    EXPECT_EQ(records[1].info.sys, 1050000u);
    EXPECT_EQ(records[2].info.ext, 794102401u); // 1.25 s: the next pulse
    // The next pulse is one second, 100000 tics, after the first: 975000 + 100000.
    EXPECT_EQ(records[2].info.pps, 1075000u);
    for (const OwnedRecord &record : records) {
        // ext seconds in tics minus the pulse's counter value stays fixed from pulse to pulse: for
        // record 2, 794102401*100000 - 1075000 gives the same value as for record 0.
        EXPECT_EQ(record.info.ext * 100000ULL - record.info.pps, 794102400ULL * 100000 - 975000);
        // A clean clock reports one and the same status word in every packet.
        EXPECT_EQ(merlStatusWord(record.info.status), 0x0113);
    }
}

// Log records are placed by time among the packets of the one channel; the CF at 0 comes first.
TEST(SynthDecode, LogRecordsAreFramedBetweenTimeSeriesPackets) {
    std::vector<std::uint8_t> stream;
    const auto records = generateOrFail("length packets=5\nchannel HHZ\n"
                                        "lm at=2.5s text=\"GPS lock\"\n"
                                        "cf at=0 bytes=40 done=1\n"
                                        "osk every=2s text=\"station log\"\n",
                                        stream);
    std::string kinds;
    for (const OwnedRecord &record : records) {
        kinds += std::string(recordKindName(record.info.kind)) + " ";
    }
    // The expected order puts OSK records before the first packet and then after every second
    // packet, and the LM record after the third packet.
    EXPECT_EQ(kinds, "CF OSK TS TS OSK TS LM TS OSK TS ");
    expectDecodesAsReported(stream, records, "log records");
}
