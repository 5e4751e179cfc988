// The channel stages called directly: the header's rate pair, the sample
// buffer, sample-type refusal, and the writer's failure and empty cases.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "channels.h"
#include "helpers.h"

namespace {

// A channel record set up by hand in the last slot of the table (the tests
// here do not use the name lookup), released again after each test.
class ChannelRecord : public ::testing::Test {
  protected:
    static constexpr int Index = PAKVERT_NCHAN - 1;
    hash_info &rec = h[Index];

    void SetUp() override {
        std::memset(static_cast<void *>(&rec), 0, sizeof rec);
        std::snprintf(rec.sncl, sizeof rec.sncl, "%s", "STA.XX.HHZ.00");
        rec.index = Index;
        pakvert_hash_reset(Index);
    }
    void TearDown() override {
        pakvert_close_output_file(Index);
        std::free(rec.databuf.p_int);
        std::free(rec.databuf.p_float);
        std::free(rec.databuf.p_double);
        if (rec.shdr != nullptr) {
            free_data_hdr(rec.shdr);
        }
        std::memset(static_cast<void *>(&rec), 0, sizeof rec);
    }

    static NUV10_TS packet(int datatype, int nsamp, UINT64 nsint = 10000000) {
        NUV10_TS ts{};
        ts.hdr.datatype = datatype;
        ts.hdr.nsamp = nsamp;
        ts.hdr.nsint = nsint;
        ts.hdr.sint = static_cast<double>(nsint) / 1e9;
        ts.hdr.cmn.beg = 1709251200.0;
        ts.hdr.cmn.end = ts.hdr.cmn.beg + (nsamp - 1) * ts.hdr.sint;
        std::strcpy(ts.hdr.cname, "HHZ");
        return ts;
    }

    // Makes the header from `ts` and begins the channel's first timeseries on it.
    void begin(NUV10_TS &ts) {
        rec.shdr = pakvert_create_hdr(&ts.hdr, Index);
        ASSERT_NE(rec.shdr, nullptr);
        pakvert_reset_timeseries(Index, &ts.hdr, TRUE, TRUE);
        rec.is_first_pkt = FALSE;
    }
};

} // namespace

TEST(SeedRate, StatesTheIntervalsRateExactlyInSeedsConvention) {
    struct Case {
        INT16 nuvFactor, nuvMultiplier; // the packet's own pair
        int factor, multiplier;         // SEED's pair for the same rate
        double rate;
    };
    const Case cases[] = {
        {100, 1, 100, 1, 100.0},
        {40, 1, 40, 1, 40.0},
        {1, 1, 1, 1, 1.0},
        {-10, 1, -10, 1, 0.1},
        {2, 5, 2, -5, 0.4},
        {1, 2, -2, 1, 0.5},
        {3, 2, 3, -2, 1.5},
        {5, 2, 5, -2, 2.5},
        {-2, -5, 5, -2, 2.5}, // NUV10 reads -2,-5 as a period of 0.4 s
        {3, -2, 3, -2, 1.5},
        {3000, 1, 3000, 1, 3000.0},
        {-3600, 1, -3600, 1, 1.0 / 3600},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.nuvFactor) + "," + std::to_string(c.nuvMultiplier));
        NUV10_TSHDR hdr{};
        hdr.nsint = nuv10synth::sampleIntervalNanos(c.nuvFactor, c.nuvMultiplier);
        hdr.sint = static_cast<double>(hdr.nsint) / 1e9;
        int factor = 0;
        int multiplier = 0;
        pakvert_seed_rate(&hdr, &factor, &multiplier);
        EXPECT_EQ(factor, c.factor);
        EXPECT_EQ(multiplier, c.multiplier);
        EXPECT_DOUBLE_EQ(kit_nominal_rate(factor, multiplier), c.rate);
    }
}

TEST_F(ChannelRecord, BufferGrowsInFixedStepsAndNeverOverflows) {
    struct Case {
        int held;
        int incoming;
        size_t capacity;
    };
    // Starting from a 30000-element buffer.
    const Case cases[] = {{29000, 16320, 50000}, {29000, 1000, 40000}, {28999, 1000, 30000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.held) + "+" + std::to_string(c.incoming));
        std::free(rec.databuf.p_int);
        rec.databuf.p_int = nullptr;
        rec.nalloc = 0;
        rec.nout = 0;
        rec.curr_ihdr.datatype = NUV10_DATA_INT8;
        rec.curr_ihdr.nsamp = 1;
        pakvert_alloc_data(Index);
        ASSERT_EQ(rec.nalloc, 30000u);
        rec.nout = c.held;
        rec.curr_ihdr.nsamp = c.incoming;
        pakvert_alloc_data(Index);
        EXPECT_EQ(rec.nalloc, c.capacity);
        EXPECT_GT(rec.nalloc, static_cast<size_t>(c.held + c.incoming));
        EXPECT_EQ(rec.databuf.p_int[rec.nalloc - 1], 0); // storage is there and zeroed
    }
}

TEST_F(ChannelRecord, IntegerTypesMixButRealSamplesAreRefusedOnce) {
    NUV10_TS first = packet(NUV10_DATA_INT32, 3);
    first.data.int32[0] = 1;
    first.data.int32[1] = -2;
    first.data.int32[2] = 70000;
    begin(first);
    ASSERT_TRUE(pakvert_pkt_add(Index, first, 0.0, TRUE));

    NUV10_TS shorts = packet(NUV10_DATA_INT16, 2);
    shorts.data.int16[0] = -1;
    shorts.data.int16[1] = -32768;
    EXPECT_TRUE(pakvert_pkt_type_ok(Index, &shorts.hdr));
    ASSERT_TRUE(pakvert_pkt_add(Index, shorts, 0.0, TRUE));

    NUV10_TS bytes = packet(NUV10_DATA_INT8, 2);
    bytes.data.int8[0] = -1;
    bytes.data.int8[1] = -128;
    ASSERT_TRUE(pakvert_pkt_add(Index, bytes, 0.0, TRUE));

    NUV10_TS reals = packet(NUV10_DATA_REAL32, 2);
    reals.data.real32[0] = 1.5f;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(pakvert_pkt_type_ok(Index, &reals.hdr));
    EXPECT_FALSE(pakvert_pkt_add(Index, reals, 0.0, TRUE));
    NUV10_TS doubles = packet(NUV10_DATA_REAL64, 2);
    EXPECT_FALSE(pakvert_pkt_add(Index, doubles, 0.0, TRUE));
    const std::string warnings = testing::internal::GetCapturedStderr();

    EXPECT_EQ(warnings.find("does not match"), warnings.rfind("does not match")) << warnings;
    EXPECT_NE(warnings.find("STA.XX.HHZ.00"), std::string::npos) << warnings;
    const int expected[] = {1, -2, 70000, -1, -32768, -1, -128};
    ASSERT_EQ(rec.nout, 7);
    EXPECT_EQ(rec.ts_nsamp, 7);
    EXPECT_EQ(rec.databuf.p_float, nullptr);
    EXPECT_EQ(rec.databuf.p_double, nullptr);
    for (int k = 0; k < 7; ++k) {
        EXPECT_EQ(rec.databuf.p_int[k], expected[k]) << k;
    }
}

TEST_F(ChannelRecord, EmptyTimeseriesWritesNothingAndChangesNothing) {
    NUV10_TS ts = packet(NUV10_DATA_INT32, 10);
    begin(ts);
    rec.first_offset = 1;
    rec.is_questionable_ttag = TRUE;
    pakvert_test::ScratchDir dir;
    rec.outf = std::fopen((dir / "empty").c_str(), "wb");
    ASSERT_NE(rec.outf, nullptr);
    rec.shdr->seq_no = 7;
    EXPECT_EQ(pakvert_cvt_and_out(Index), 0);
    EXPECT_EQ(rec.shdr->seq_no, 7);
    EXPECT_EQ(rec.shdr->num_blockettes, 0);
    EXPECT_EQ(rec.shdr->pblockettes, nullptr);
    EXPECT_EQ(rec.shdr->data_quality_flags, 0);
    EXPECT_EQ(pakvert_close_output_file(Index), 0);
    EXPECT_EQ(std::filesystem::file_size(dir / "empty"), 0u);
}

TEST_F(ChannelRecord, WriteWithoutOpenFileOrToFullDeviceFails) {
    NUV10_TS ts = packet(NUV10_DATA_INT32, 100);
    for (int k = 0; k < 100; ++k) {
        ts.data.int32[k] = k * 3;
    }
    begin(ts);
    ASSERT_TRUE(pakvert_pkt_add(Index, ts, 0.0, TRUE));
    rec.first_offset = 1;

    testing::internal::CaptureStderr();
    EXPECT_NE(pakvert_cvt_and_out(Index), 0); // no output file open: nothing packed
    EXPECT_EQ(rec.shdr->seq_no, 1);

    rec.outf = std::fopen("/dev/full", "wb");
    ASSERT_NE(rec.outf, nullptr);
    EXPECT_EQ(pakvert_cvt_and_out(Index), 1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(rec.shdr->seq_no, 2); // the records were made; their numbers are used

    // A close that cannot flush what is buffered is a failure too.
    // (Capturing flushes every stream, so it starts before the byte is put.)
    pakvert_close_output_file(Index);
    testing::internal::CaptureStderr();
    rec.outf = std::fopen("/dev/full", "wb");
    ASSERT_NE(rec.outf, nullptr);
    std::fputc('x', rec.outf);
    EXPECT_NE(pakvert_close_output_file(Index), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(rec.outf, nullptr);
    EXPECT_EQ(pakvert_close_output_file(Index), 0);
}
