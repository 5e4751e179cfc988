// The channel stages called directly: the header's rate pair, the sample
// buffer, sample-type refusal, and the writer's failure and empty cases.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "channels.h"
#include "helpers.h"

namespace {

namespace fs = std::filesystem;

// Gives a run setting back its value when the test ends.
template <typename T> class Restore {
  public:
    // Saves the setting's value on construction and writes it back in the destructor. A test that
    // changes a global such as init_offset or timing_opt therefore leaves it as it found it, even
    // when a failed ASSERT returns from the test early.
    explicit Restore(T &setting) : setting_(setting), saved_(setting) {}
    ~Restore() { setting_ = saved_; }
    // Copying is deleted because a copy would write the same saved value back a second time when
    // it is destroyed.
    Restore(const Restore &) = delete;
    Restore &operator=(const Restore &) = delete;

  private:
    T &setting_;
    T saved_;
};

// outdir is a character array, so its text is saved as a std::string. On destruction it is written
// back with snprintf, which keeps within sizeof outdir and always ends the text with a terminator.
class RestoreOutdir {
  public:
    RestoreOutdir() : saved_(outdir) {}
    ~RestoreOutdir() { std::snprintf(outdir, sizeof outdir, "%s", saved_.c_str()); }

  private:
    std::string saved_;
};

// The rate of a blockette 100 as the kit holds it, in SEED (big-endian) order.
float blockette100Rate(const BS &blockette) {
    // Puts the bytes at offsets 4 to 7 together most significant first, so the value read does not
    // depend on the host's byte order. For example, 40.0f is the bits 0x42200000, held as 42 20 00
    // 00.
    const std::uint32_t bits = (std::uint32_t{blockette.pb[4]} << 24) |
                               (std::uint32_t{blockette.pb[5]} << 16) |
                               (std::uint32_t{blockette.pb[6]} << 8) | blockette.pb[7];
    // bit_cast takes the 32 bits as an IEEE single as they are; no numeric conversion is made.
    return std::bit_cast<float>(bits);
}

// A channel record set up by hand in the last slot of the table (the tests
// here do not use the name lookup), released again after each test.
class ChannelRecord : public ::testing::Test {
  protected:
    // Every test uses this one slot, so a record left over from one test can only be seen through
    // this slot. SetUp and TearDown zero it for that reason.
    static constexpr int Index = PAKVERT_NCHAN - 1;
    hash_info &rec = h[Index];

    // Zeroes the whole record before giving it its stream name and index, then has
    // pakvert_hash_reset prepare the slot. No pointer, count or flag from an earlier test
    // survives.
    void SetUp() override {
        std::memset(static_cast<void *>(&rec), 0, sizeof rec);
        std::snprintf(rec.sncl, sizeof rec.sncl, "%s", "STA.XX.HHZ.00");
        rec.index = Index;
        pakvert_hash_reset(Index);
    }
    // Closes the file and frees the samples and header through the converter before zeroing the
    // record. Zeroing first would lose the pointers these calls release.
    void TearDown() override {
        pakvert_close_output_file(Index);
        pakvert_free_data(Index);
        if (rec.shdr != nullptr) {
            free_data_hdr(rec.shdr);
        }
        std::memset(static_cast<void *>(&rec), 0, sizeof rec);
    }
    // A fresh record for the next case of a table.
    void renew() {
        TearDown();
        SetUp();
    }

    // Only the header is set; the samples are value-initialised to zero. The default interval of
    // 10,000,000 ns is 0.01 s, or 100 samples per second. The end time is the last sample's time,
    // so 100 samples end 0.99 s after beg. The start 1709251200.0 prints as 2024.061 00:00:00 in
    // the messages checked below.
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

    // A packet whose samples count 0, 1, 2, ... in the member of its type.
    static NUV10_TS counting(int datatype, int nsamp, double beg) {
        // Samples are k+0.25 for REAL64 and k+0.5 for REAL32. Every other type is filled through
        // the int32 member with k itself.
        NUV10_TS ts = packet(datatype, nsamp);
        ts.hdr.cmn.beg = beg;
        ts.hdr.cmn.end = beg + (nsamp - 1) * ts.hdr.sint;
        for (int k = 0; k < nsamp; ++k) {
            switch (datatype) {
            case NUV10_DATA_REAL64:
                ts.data.real64[k] = k + 0.25;
                break;
            case NUV10_DATA_REAL32:
                ts.data.real32[k] = static_cast<float>(k) + 0.5f;
                break;
            default:
                ts.data.int32[k] = k;
            }
        }
        return ts;
    }

    // Makes the header from `ts` and begins the channel's first timeseries on it.
    void begin(NUV10_TS &ts) {
        // The header is made from this packet before the reset that starts the timeseries on it.
        // Both TRUE arguments mean a good clock and a sequence reset, so numbering begins at 1.
        // Clearing is_first_pkt afterwards makes later resets count as breaks within the channel.
        rec.shdr = pakvert_create_hdr(&ts.hdr, Index);
        ASSERT_NE(rec.shdr, nullptr);
        pakvert_reset_timeseries(Index, &ts.hdr, TRUE, TRUE);
        rec.is_first_pkt = FALSE;
    }
};

} // namespace

// Each NUV10 pair is turned into an interval in nanoseconds and back into SEED's pair, so the
// table pins SEED's signs. Factor 5 with multiplier −2 is 5/2 = 2.5/s. Factor −2 with multiplier 1
// is 1/2 = 0.5/s. Factor −10 with multiplier 1 is one sample every 10 s.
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
        // Only the interval reaches the conversion, so two NUV10 pairs of one rate give the same
        // SEED pair. Both 5,2 and −2,−5 come back as 5,−2.
        const UINT64 nsint = nuv10synth::sampleIntervalNanos(c.nuvFactor, c.nuvMultiplier);
        int factor = 0;
        int multiplier = 0;
        // A result of 0 is required for every case; all of them must convert exactly.
        ASSERT_EQ(kit_interval_to_factmult(nsint, &factor, &multiplier), 0);
        EXPECT_EQ(factor, c.factor);
        EXPECT_EQ(multiplier, c.multiplier);
        EXPECT_DOUBLE_EQ(kit_nominal_rate(factor, multiplier), c.rate);
    }
}

// From 30000 elements the buffer grows in steps of 10000 until it holds strictly more than held
// plus incoming. 29000+16320 = 45320 gives 50000. 29000+1000 = 30000 is not strictly less than
// 30000, so it gives 40000. 28999+1000 = 29999 keeps 30000.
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
        // The buffer is freed and both counts zeroed so that each case starts empty. A single INT8
        // sample then gets the smallest capacity, 30000, checked next.
        pakvert_free_data(Index);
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
        // Reads the last element of the new capacity, beyond anything a case held, to show it is
        // allocated and zero.
        EXPECT_EQ(rec.databuf.p_int[rec.nalloc - 1], 0); // storage is there and zeroed
    }
}

// INT16 and INT8 packets are added to an INT32 timeseries as ints with their sign kept, so −32768
// and −128 survive. REAL32 and REAL64 packets are refused by pakvert_pkt_type_ok.
TEST_F(ChannelRecord, IntegerTypesMixButRealSamplesAreRefusedOnce) {
    NUV10_TS first = packet(NUV10_DATA_INT32, 3);
    first.data.int32[0] = 1;
    first.data.int32[1] = -2;
    first.data.int32[2] = 70000;
    begin(first);
    // The last two arguments are the packet's timing error and clock state; 0.0 with TRUE is used
    // wherever the error record does not matter.
    pakvert_pkt_add(Index, first, 0.0, TRUE);

    NUV10_TS shorts = packet(NUV10_DATA_INT16, 2);
    shorts.data.int16[0] = -1;
    shorts.data.int16[1] = -32768;
    EXPECT_TRUE(pakvert_pkt_type_ok(Index, &shorts.hdr));
    pakvert_pkt_add(Index, shorts, 0.0, TRUE);

    NUV10_TS bytes = packet(NUV10_DATA_INT8, 2);
    bytes.data.int8[0] = -1;
    bytes.data.int8[1] = -128;
    // The byte packet is added without a type check first; its samples are still widened and kept.
    pakvert_pkt_add(Index, bytes, 0.0, TRUE);

    NUV10_TS reals = packet(NUV10_DATA_REAL32, 2);
    reals.data.real32[0] = 1.5f;
    // Both refusals happen inside one capture. find equal to rfind then means the "does not match"
    // text was not printed twice.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(pakvert_pkt_type_ok(Index, &reals.hdr));
    NUV10_TS doubles = packet(NUV10_DATA_REAL64, 2);
    EXPECT_FALSE(pakvert_pkt_type_ok(Index, &doubles.hdr));
    const std::string warnings = testing::internal::GetCapturedStderr();

    EXPECT_EQ(warnings.find("does not match"), warnings.rfind("does not match")) << warnings;
    EXPECT_NE(warnings.find("STA.XX.HHZ.00"), std::string::npos) << warnings;
    const int expected[] = {1, -2, 70000, -1, -32768, -1, -128};
    // 3 + 2 + 2 = 7 samples: the refused real packets were never added.
    ASSERT_EQ(rec.nout, 7);
    EXPECT_EQ(rec.ts_nsamp, 7);
    // No float or double buffer was made for the refused types.
    EXPECT_EQ(rec.databuf.p_float, nullptr);
    EXPECT_EQ(rec.databuf.p_double, nullptr);
    for (int k = 0; k < 7; ++k) {
        EXPECT_EQ(rec.databuf.p_int[k], expected[k]) << k;
    }
}

// The timeseries is begun but no packet is added, so there are no samples. first_offset and the
// questionable flag are set so that only the emptiness keeps records from being made. The sequence
// number, blockettes, flags and file all stay as they were.
TEST_F(ChannelRecord, EmptyTimeseriesWritesNothingAndChangesNothing) {
    NUV10_TS ts = packet(NUV10_DATA_INT32, 10);
    begin(ts);
    // A first_offset of 0 would hold the samples back unwritten, as the last-offset test below
    // shows; 1 makes the timeseries writable.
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

// Without an open file nothing is packed and no record number is used. A write to /dev/full
// returns 1 yet uses a number. A close that cannot flush fails, clears outf, and leaves a second
// close with nothing to do, which returns 0.
TEST_F(ChannelRecord, WriteWithoutOpenFileOrToFullDeviceFails) {
    NUV10_TS ts = packet(NUV10_DATA_INT32, 100);
    for (int k = 0; k < 100; ++k) {
        ts.data.int32[k] = k * 3;
    }
    begin(ts);
    pakvert_pkt_add(Index, ts, 0.0, TRUE);
    rec.first_offset = 1;

    testing::internal::CaptureStderr();
    EXPECT_NE(pakvert_cvt_and_out(Index), 0); // no output file open: nothing packed
    // The reset in begin numbered the timeseries from 1, and a failed write before packing keeps
    // it there.
    EXPECT_EQ(rec.shdr->seq_no, 1);

    rec.outf = std::fopen("/dev/full", "wb");
    ASSERT_NE(rec.outf, nullptr);
    EXPECT_EQ(pakvert_cvt_and_out(Index), 1);
    testing::internal::GetCapturedStderr();
    // One number is used, so the 100 samples made a single record.
    EXPECT_EQ(rec.shdr->seq_no, 2); // the records were made; their numbers are used

    // A close that cannot flush what is buffered is a failure too.
    // (Capturing flushes every stream, so it starts before the byte is put.)
    pakvert_close_output_file(Index);
    testing::internal::CaptureStderr();
    rec.outf = std::fopen("/dev/full", "wb");
    ASSERT_NE(rec.outf, nullptr);
    // /dev/full opens but fails every write with ENOSPC. The byte stays in stdio's buffer, so the
    // failure can only show when close flushes it.
    std::fputc('x', rec.outf);
    EXPECT_NE(pakvert_close_output_file(Index), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(rec.outf, nullptr);
    // The failed close already cleared outf, so this close has no file and reports success.
    EXPECT_EQ(pakvert_close_output_file(Index), 0);
}

// One timeseries of 100 samples goes through four writes in turn. The last case still writes one
// 4096-byte record, so none of the failing cases used up the samples.
TEST_F(ChannelRecord, EachWriteOutcomeHasItsOwnMessage) {
    NUV10_TS ts = packet(NUV10_DATA_INT32, 100);
    begin(ts);
    pakvert_pkt_add(Index, ts, 0.0, TRUE);
    rec.first_offset = 1;
    pakvert_test::ScratchDir dir;
    struct Case {
        const char *name;
        const char *file; // null: no output file open
        int blksize;
        int result;
        const char *message;
        int seqAdvance; // record numbers used
    };
    const Case cases[] = {
        {"no output file", nullptr, 4096, 1,
         "Error: pakvert_cvt_and_out: STA.XX.HHZ.00: no output file open, 100 samples not "
         "written\n",
         0},
        {"records the packer cannot lay out", "small", 64, -2,
         "Error: pakvert_cvt_and_out: STA.XX.HHZ.00: 100 samples cannot be laid out in records of "
         "64 bytes (packer result -2); nothing written\n",
         0},
        {"a device that is full", "/dev/full", 4096, 1,
         "Error: pakvert_cvt_and_out: Writing miniseed output, errno=28\nError: STA.XX.HHZ.00: "
         "writing /dev/full: write: No space left on device; nothing of this write is left in "
         "it\n",
         1},
        {"written", "good", 4096, 0, "", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The block size is changed on the shared header for each case; 64 bytes is too small for
        // the packer.
        rec.shdr->blksize = c.blksize;
        const int seqBefore = rec.shdr->seq_no;
        if (c.file != nullptr) {
            // Absolute names such as /dev/full are opened as given; other names are put in the
            // scratch directory.
            const std::string path = c.file[0] == '/' ? c.file : (dir / c.file).string();
            rec.outf = std::fopen(path.c_str(), "wb");
            ASSERT_NE(rec.outf, nullptr);
            // outpath is the name the full-device message quotes ("writing /dev/full").
            std::snprintf(rec.outpath, sizeof rec.outpath, "%s", path.c_str());
        }
        testing::internal::CaptureStderr();
        EXPECT_EQ(pakvert_cvt_and_out(Index), c.result);
        const std::string messages = testing::internal::GetCapturedStderr();
        // The packer may add its own reason before ours.
        EXPECT_TRUE(messages.ends_with(c.message)) << messages;
        EXPECT_EQ(rec.shdr->seq_no, seqBefore + c.seqAdvance);
        // Messages from closing are captured as well, so they cannot mix into the next case's
        // output.
        testing::internal::CaptureStderr();
        pakvert_close_output_file(Index);
        testing::internal::GetCapturedStderr();
    }
    // "small" was opened but the packer laid out nothing, so it stays empty. "good" holds exactly
    // one record.
    EXPECT_EQ(fs::file_size(dir / "small"), 0u);
    EXPECT_EQ(fs::file_size(dir / "good"), 4096u);
}

// The average rate is nsamp divided by nsamp intervals. 100 samples of 25,000,000 ns span 2.5 s,
// which gives 40/s.
TEST_F(ChannelRecord, AverageRateIsWorkedOutInSinglePrecision) {
    struct Case {
        int nsamp;
        UINT64 nsint;
        std::uint32_t rateBits;
    };
    const Case cases[] = {
        // 100 samples at 40/s last 2.5 s.
        {100, 25000000, std::bit_cast<std::uint32_t>(40.0f)},
        // 3600001 samples over 36000.01 s are exactly 100/s, but a float
        // cannot hold 36000010000 us: the rate is the float just below 100.
        {3600001, 10000000, 0x42c7ffffu},
    };
    NUV10_TS first = packet(NUV10_DATA_INT32, 1);
    begin(first);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.nsamp);
        // Each case starts a new timeseries and adds one header without samples through
        // pakvert_pkt_add_hdr. That alone sets av_rate and ts_nsamp.
        NUV10_TSHDR hdr = packet(NUV10_DATA_INT32, c.nsamp, c.nsint).hdr;
        pakvert_reset_timeseries(Index, &hdr, TRUE, TRUE);
        pakvert_pkt_add_hdr(Index, hdr);
        // Compared as bits so that the result is the exact float: 0x42c7ffff, not 100.0f's
        // 0x42c80000.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(rec.av_rate), c.rateBits) << rec.av_rate;
        EXPECT_EQ(rec.ts_nsamp, c.nsamp);
    }
}

// The max-error record starts at −DBL_MAX and is replaced only when a packet's |error| is strictly
// greater. It keeps that packet's header, its clock state, and the number of samples of the
// timeseries before it.
TEST_F(ChannelRecord, HeadersAndMaxErrorRecordFollowThePacketsAdded) {
    // Consecutive packets of 100 samples at 100/s, each with its timing error.
    struct Step {
        double error;
        BOOL clockOk;
        double maxValue; // after the add
        int maxPacket;   // which packet holds it
    };
    const Step steps[] = {
        {0.0, FALSE, 0.0, 0},     // any error beats the initial most negative value
        {-0.0, TRUE, 0.0, 0},     // an equal |error| does not replace it
        {-0.002, TRUE, 0.002, 2}, // the absolute value counts
        {0.002, FALSE, 0.002, 2}, // equal again: kept
        {0.0015, TRUE, 0.002, 2},
    };
    const double base = 1709251200.0;
    NUV10_TS ts = counting(NUV10_DATA_INT32, 100, base);
    begin(ts);
    EXPECT_EQ(rec.error.value, -DBL_MAX);
    for (int k = 0; k < static_cast<int>(std::size(steps)); ++k) {
        SCOPED_TRACE(k);
        // Packet k starts k seconds after base and its 100 samples end 0.99 s later, so each
        // packet follows the last without a gap.
        ts = counting(NUV10_DATA_INT32, 100, base + k);
        pakvert_pkt_add(Index, ts, steps[k].error, steps[k].clockOk);
        EXPECT_EQ(rec.first_ihdr.cmn.beg, base);
        // prev_ihdr is the previous packet's header; on the first add it is the first packet's.
        EXPECT_EQ(rec.prev_ihdr.cmn.beg, base + (k == 0 ? 0 : k - 1));
        EXPECT_EQ(rec.curr_ihdr.cmn.beg, base + k);
        EXPECT_EQ(rec.ts_npkt, k + 1);
        EXPECT_EQ(rec.error.value, steps[k].maxValue);
        EXPECT_EQ(rec.error.pkt.cmn.beg, base + steps[k].maxPacket);
        // Samples before the packet with the largest error: packet 2 follows 200.
        EXPECT_EQ(rec.error.ts_nsamp, 100L * steps[k].maxPacket);
        EXPECT_EQ(rec.error.clock_ok, steps[steps[k].maxPacket].clockOk);
    }
    // A later timeseries keeps the channel's max-error record but counts its
    // samples afresh.
    ts = counting(NUV10_DATA_INT32, 100, base + 10);
    // A reset without a sequence reset keeps the max error value and its packet but zeroes its
    // sample count. The channel keeps its totals over all five packets: 500 samples.
    pakvert_reset_timeseries(Index, &ts.hdr, TRUE, FALSE);
    EXPECT_EQ(rec.error.value, 0.002);
    EXPECT_EQ(rec.error.pkt.cmn.beg, base + 2);
    EXPECT_EQ(rec.error.ts_nsamp, 0);
    EXPECT_EQ(rec.chan_nsamp, 500);
    EXPECT_EQ(rec.chan_npkt, 5);
}

// init_offset of 5 tics is assumed as first_offset 50000 (one tic is 10000 ns, as the statistics
// test shows). This happens for the channel's first timeseries and for a bad clock without a
// sequence reset, and the time tag is then flagged questionable. Whenever the sequence restarts,
// seq_no goes back to 1 and xm1 and curr_offset to 0.
TEST_F(ChannelRecord, ResetRestartsSequenceAndAssumesTheInitialOffsetAsTold) {
    Restore<UINT64> keepOffset(init_offset);
    init_offset = 5; // tics
    struct Case {
        BOOL firstPacket, clockOk, resetSeqNo;
        UINT64 firstOffset;
        BOOL questionable;
    };
    const Case cases[] = {
        {TRUE, TRUE, TRUE, 50000, TRUE},    // the channel's first timeseries
        {FALSE, TRUE, FALSE, 0, FALSE},     // a break with a good clock
        {FALSE, FALSE, FALSE, 50000, TRUE}, // a break with a bad clock, sequence running on
        {FALSE, FALSE, TRUE, 0, FALSE},     // a bad clock with a sequence reset
    };
    NUV10_TS ts = counting(NUV10_DATA_INT32, 100, 1709251200.0);
    ts.hdr.cmn.ttag.beg.type = NUV10_TIMER_MERL;
    begin(ts);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.firstPacket) + std::to_string(c.clockOk) +
                     std::to_string(c.resetSeqNo));
        // A packet is added each round so that the reset has samples and counts to clear.
        pakvert_pkt_add(Index, ts, 0.0, TRUE);
        // Marker values let the checks below tell a reset field from one left alone.
        rec.shdr->seq_no = 9;
        rec.shdr->xm1 = 42;
        rec.curr_offset = 7770000;
        rec.is_reboot = TRUE;
        rec.is_first_pkt = c.firstPacket;
        // Moving the packet 60.5 s on makes the reset a break in time; the new start becomes the
        // header's time.
        ts.hdr.cmn.beg += 60.5;
        ts.hdr.cmn.end += 60.5;
        pakvert_reset_timeseries(Index, &ts.hdr, c.clockOk, c.resetSeqNo);
        EXPECT_EQ(rec.shdr->seq_no, c.resetSeqNo ? 1 : 9);
        EXPECT_EQ(rec.shdr->xm1, c.resetSeqNo ? 0 : 42);
        EXPECT_EQ(rec.curr_offset, c.resetSeqNo ? 0u : 7770000u);
        EXPECT_EQ(rec.first_offset, c.firstOffset);
        EXPECT_EQ(rec.is_questionable_ttag, c.questionable);
        EXPECT_FALSE(rec.is_reboot);
        EXPECT_EQ(rec.nout, 0);
        EXPECT_EQ(rec.ts_nsamp, 0);
        EXPECT_EQ(rec.ts_npkt, 0);
        EXPECT_EQ(rec.av_rate, 0.0f);
        EXPECT_EQ(tdiff(rec.shdr->hdrtime, nepoch_to_int(ts.hdr.cmn.beg)), 0.0);
        EXPECT_EQ(tdiff(rec.shdr->begtime, rec.shdr->hdrtime), 0.0);
    }
}

// With -T 0 each encoding gets one blockette 100 and its data starts at the offset listed. With -T
// 1 there is none, and real samples start at 48. INT32 data starts at 64 either way, so its
// 4096-byte records hold (4096−64)/64 = 63 frames.
TEST_F(ChannelRecord, DataOffsetFramesAndOneBlockette100PerEncoding) {
    Restore<int> keepOption(timing_opt);
    struct Case {
        int datatype;
        int option;
        int firstData;
        bool b100;
    };
    const Case cases[] = {
        {NUV10_DATA_INT32, 0, 64, true},   {NUV10_DATA_REAL32, 0, 60, true},
        {NUV10_DATA_REAL64, 0, 64, true},  {NUV10_DATA_INT32, 1, 64, false},
        {NUV10_DATA_REAL32, 1, 48, false}, {NUV10_DATA_REAL64, 1, 48, false},
    };
    pakvert_test::ScratchDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.datatype) + " -T " + std::to_string(c.option));
        renew();
        timing_opt = c.option;
        // 400 samples at 100/s from 1709251200.0 end at 1709251203.99. The second packet starts at
        // 1709251204.05, after a 0.06 s gap, so the 800 samples give a different average rate.
        NUV10_TS ts = counting(c.datatype, 400, 1709251200.0);
        begin(ts);
        pakvert_pkt_add(Index, ts, 0.0, TRUE);
        rec.first_offset = 1;
        // &c − cases is the case's index, so each case writes its own file, out0 to out5.
        const fs::path file = dir / ("out" + std::to_string(&c - cases));
        rec.outf = std::fopen(file.c_str(), "wb");
        ASSERT_NE(rec.outf, nullptr);

        // The rate at the first write is the one the blockette must still carry after the second.
        const float firstRate = rec.av_rate;
        ASSERT_EQ(pakvert_cvt_and_out(Index), 0);
        EXPECT_EQ(rec.shdr->first_data, c.firstData);
        if (c.datatype == NUV10_DATA_INT32) {
            EXPECT_EQ(rec.shdr->num_data_frames, (4096 - c.firstData) / 64);
        }
        // A second, longer write of the same timeseries: a different average
        // rate, yet the blockette keeps the first.
        NUV10_TS more = counting(c.datatype, 400, 1709251204.05);
        pakvert_pkt_add(Index, more, 0.0, TRUE);
        ASSERT_NE(rec.av_rate, firstRate);
        const int nextSequence = rec.shdr->seq_no;
        ASSERT_EQ(pakvert_cvt_and_out(Index), 0);
        ASSERT_EQ(pakvert_close_output_file(Index), 0);

        // Still one blockette after two writes: the second write does not add another.
        EXPECT_EQ(rec.shdr->num_blockettes, c.b100 ? 1 : 0);
        if (c.b100) {
            ASSERT_NE(rec.shdr->pblockettes, nullptr);
            EXPECT_EQ(rec.shdr->pblockettes->type, 100);
            EXPECT_EQ(rec.shdr->pblockettes->next, nullptr);
            EXPECT_EQ(blockette100Rate(*rec.shdr->pblockettes), firstRate);
        }
        const auto records = pakvert_test::readMiniSeed(file);
        // Numbers start at 1 and each record uses one, so the file holds seq_no − 1 records.
        ASSERT_EQ(static_cast<int>(records.size()), rec.shdr->seq_no - 1);
        ASSERT_GT(rec.shdr->seq_no, nextSequence);
        // The first record of the second write carries nextSequence, so numbering goes on from the
        // first write with no gap.
        EXPECT_EQ(records[nextSequence - 1].sequence, nextSequence);
        for (const auto &record : records) {
            EXPECT_EQ(record.hasB100, c.b100);
            if (c.b100) {
                EXPECT_EQ(record.b100Rate, firstRate);
            }
        }
    }
}

// Once a write is made with the questionable flag, bit 0x80 of the data quality flags stays set on
// every later record of the channel. This holds even after the flag is cleared for a later
// timeseries.
TEST_F(ChannelRecord, QuestionableFlagStaysOnEveryLaterRecordOfTheChannel) {
    NUV10_TS ts = counting(NUV10_DATA_INT32, 300, 1709251200.0);
    begin(ts);
    pakvert_pkt_add(Index, ts, 0.0, TRUE);
    pakvert_test::ScratchDir dir;
    rec.outf = std::fopen((dir / "flags").c_str(), "wb");
    ASSERT_NE(rec.outf, nullptr);
    rec.first_offset = 1;
    rec.is_questionable_ttag = FALSE;
    ASSERT_EQ(pakvert_cvt_and_out(Index), 0);
    // The last record number of the first, unflagged write.
    const int unflagged = rec.shdr->seq_no - 1;
    rec.is_questionable_ttag = TRUE;
    ASSERT_EQ(pakvert_cvt_and_out(Index), 0);
    const int flaggedUntil = rec.shdr->seq_no - 1;
    rec.is_questionable_ttag = FALSE; // a later timeseries with a good start
    ASSERT_EQ(pakvert_cvt_and_out(Index), 0);
    ASSERT_EQ(pakvert_close_output_file(Index), 0);

    const auto records = pakvert_test::readMiniSeed(dir / "flags");
    ASSERT_EQ(static_cast<int>(records.size()), rec.shdr->seq_no - 1);
    // The third write must have made records of its own, or the check that the flag stays would
    // pass on nothing.
    ASSERT_GT(static_cast<int>(records.size()), flaggedUntil);
    for (const auto &record : records) {
        SCOPED_TRACE(record.sequence);
        EXPECT_EQ(record.dqFlags & 0x80, record.sequence > unflagged ? 0x80 : 0);
    }
}

// With first_offset 0 the write keeps the samples and says nothing. pakvert_report_unwritten then
// reports them as an error and sets pakvert_run_failed. The samples, sequence number, blockettes,
// flags and file stay untouched.
TEST_F(ChannelRecord, TimeseriesWithoutStartOffsetIsKeptButNotWritten) {
    NUV10_TS ts = counting(NUV10_DATA_INT32, 250, 1709251200.0);
    begin(ts);
    pakvert_pkt_add(Index, ts, 0.0, TRUE);
    rec.first_offset = 0;
    rec.is_questionable_ttag = TRUE;
    rec.shdr->seq_no = 5;
    pakvert_test::ScratchDir dir;
    rec.outf = std::fopen((dir / "discarded").c_str(), "wb");
    ASSERT_NE(rec.outf, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(pakvert_cvt_and_out(Index), 0);
    // Kept for a later write: nothing is said yet.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Dropped (at a break or the end of the run): an error that names the
    // stream, the samples and their span, and fails the run.
    pakvert_run_failed = FALSE;
    // pakvert_run_failed was cleared just before, so the TRUE checked below can only come from
    // this report.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(pakvert_report_unwritten(Index));
    const std::string report = testing::internal::GetCapturedStderr();
    // The span ends at 250 × 0.01 s = 2.5 s after the start, one interval past the last sample's
    // time of 2.49 s.
    EXPECT_EQ(report, "Error: STA.XX.HHZ.00: 250 samples from 2024.061 00:00:00.0000 to 2024.061 "
                      "00:00:02.5000 not written: no clock offset is known to fix the start time "
                      "of their timeseries; give one with -O offset (tics)\n");
    EXPECT_TRUE(pakvert_run_failed);
    // Cleared again so the failure set here does not carry into later tests of the run.
    pakvert_run_failed = FALSE;
    EXPECT_EQ(rec.nout, 250);
    EXPECT_EQ(rec.databuf.p_int[249], 249);
    EXPECT_EQ(rec.shdr->seq_no, 5);
    EXPECT_EQ(rec.shdr->num_blockettes, 0);
    EXPECT_EQ(rec.shdr->data_quality_flags, 0);
    EXPECT_EQ(pakvert_close_output_file(Index), 0);
    EXPECT_EQ(fs::file_size(dir / "discarded"), 0u);
}

TEST_F(ChannelRecord, OutputFileIsNamedByStreamAndWholeStartSecondIn0755Directories) {
    RestoreOutdir keepOutdir;
    pakvert_test::ScratchDir dir;
    std::snprintf(outdir, sizeof outdir, "%s", (dir / "out").c_str());
    NUV10_TS ts = packet(NUV10_DATA_INT32, 10);
    // The file name takes the whole start second: 23:59:59.9 gives 20130702235959, not the next
    // day.
    ts.hdr.cmn.beg = 1372809599.9; // 2013-07-02 23:59:59.9
    begin(ts);

    // With the umask at 0, the modes read back are exactly the ones the code creates the
    // directories with. It is restored at once.
    const mode_t mask = ::umask(0);
    const int opened = pakvert_open_output_file(Index);
    ::umask(mask);
    ASSERT_EQ(opened, 0);
    FILE *file = rec.outf;
    ASSERT_NE(file, nullptr);
    const fs::path stream = dir / "out" / "STA.XX.HHZ.00";
    EXPECT_TRUE(fs::is_regular_file(stream / "STA.XX.HHZ.00.20130702235959"));
    EXPECT_EQ(pakvert_test::filesBelow(dir / "out").size(), 1u);
    for (const fs::path &made : {dir / "out", stream}) {
        struct stat info {};
        ASSERT_EQ(::stat(made.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0755u) << made;
    }
    // An open file goes on being used, whatever the next timeseries' start.
    rec.shdr->hdrtime = nepoch_to_int(1372809700.0);
    EXPECT_EQ(pakvert_open_output_file(Index), 0);
    EXPECT_EQ(rec.outf, file);
    EXPECT_EQ(pakvert_test::filesBelow(dir / "out").size(), 1u);
}

TEST_F(ChannelRecord, OverlongOutputPathIsRefusedNotCut) {
    RestoreOutdir keepOutdir;
    pakvert_test::ScratchDir dir;
    // Long enough for the stream directory to fit and the file name not to:
    // a cut name would lose its start time.
    const std::string root = (dir / "").string();
    // (dir / "") ends in a separator, so outdir is exactly 230 characters. The stream directory is
    // then 230+1+13 = 244 characters, and the file path is 244+1+28 = 273, over 255.
    const std::string longOutdir = root + std::string(230 - root.size(), 'd');
    std::snprintf(outdir, sizeof outdir, "%s", longOutdir.c_str());
    NUV10_TS ts = packet(NUV10_DATA_INT32, 10);
    begin(ts);
    testing::internal::CaptureStderr();
    const int opened = pakvert_open_output_file(Index);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(rec.outf, nullptr);
    EXPECT_NE(err.find("Error: output path of STA.XX.HHZ.00 is longer than 255 characters"),
              std::string::npos)
        << err;
    // The length is refused before anything is created, so not even outdir exists.
    EXPECT_FALSE(fs::exists(longOutdir));
}

// The statistics line gives the max |error| with the kit's year.day time, or n/a in its place when
// the clock was bad. The offsets are nanoseconds divided by 10000 and truncated, so 987659999
// prints as 98765.
TEST_F(ChannelRecord, StatisticsLineStatesTheMaxErrorWithTheKitsTimeText) {
    Restore<int> keepCount(num_sncl);
    // num_sncl must count up to the last slot, or the record there would not be printed.
    num_sncl = Index + 1;
    rec.chan_nsamp = 123456;
    rec.error.value = 0.000123;
    rec.error.pkt.cmn.beg = 1709296496.75; // 2024-03-01 12:34:56.75
    rec.is_sequential = TRUE;
    rec.first_valid_offset = 123450000; // ns
    rec.last_valid_offset = 987659999;
    struct Case {
        BOOL clockOk;
        const char *line;
    };
    const Case cases[] = {
        {TRUE, " STA.XX.HHZ.00 #samples=123456 max|error|=0.000123(s)@2024.061 12:34:56.7500 "
               "is_sequential=YES first_valid_offset=12345 last_valid_offset=98765\n"},
        {FALSE, " STA.XX.HHZ.00 #samples=123456 max|error|=n/a@2024.061 12:34:56.7500 "
                "is_sequential=YES first_valid_offset=12345 last_valid_offset=98765\n"},
    };
    for (const Case &c : cases) {
        rec.error.clock_ok = c.clockOk;
        testing::internal::CaptureStderr();
        pakvert_file_print_stats("day.nuv");
        const std::string text = testing::internal::GetCapturedStderr();
        // rfind from position 0 checks that the text starts with the file's heading.
        EXPECT_EQ(text.rfind("File Stats: file=day.nuv\n", 0), 0u) << text;
        EXPECT_TRUE(text.ends_with(std::string("\n") + c.line)) << text;
    }
}
