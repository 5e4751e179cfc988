// The record packer, checked by reading every record back with libmseed.
#include "kit.h"

#include <libmseed.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

// Lets a std::unique_ptr own the record buffers the packer hands back when it is given no buffer
// of its own, and release them with std::free. Records are then released on every way out of a
// test, including a failed ASSERT.
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
// Lets HdrPtr release headers from new_data_hdr through the library's own free_data_hdr rather
// than through delete.
struct HdrDeleter {
    void operator()(DATA_HDR *hdr) const { free_data_hdr(hdr); }
};
using HdrPtr = std::unique_ptr<DATA_HDR, HdrDeleter>;

// SetUp runs init_qlib2(1) before each KitPack test and stops that test at once unless it returns
// 0. The KitRatePair tests are plain TEST cases and skip this step.
class KitPack : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(init_qlib2(1), 0); }
};

// The word orders and the record type are global settings, so they are set before new_data_hdr is
// called. A new header then shows record_type 'Q' and seq_no 1, as
// HeaderBlockettesAreCountedFreedAndChecked asserts. Callers may still override the header's own
// word orders afterwards.
HdrPtr makeHeader(int dataType, int blksize, int factor, int mult, double beginNepoch) {
    set_hdr_wordorder(SEED_BIG_ENDIAN);
    set_data_wordorder(SEED_BIG_ENDIAN);
    set_record_type('Q');
    HdrPtr hdr(new_data_hdr());
    // On a failed allocation the null HdrPtr goes back unchanged, for the caller to check with
    // ASSERT_TRUE before any field is written.
    if (!hdr) {
        return hdr;
    }
    std::strcpy(hdr->station_id, "ABC");
    std::strcpy(hdr->network_id, "XX");
    std::strcpy(hdr->channel_id, "BHZ");
    std::strcpy(hdr->location_id, "00");
    hdr->data_type = dataType;
    hdr->blksize = blksize;
    hdr->sample_rate = factor;
    hdr->sample_rate_mult = mult;
    // Both times come from the same epoch seconds. The pack tests later check that begtime is left
    // as it was, since advancing it belongs to the caller.
    hdr->begtime = hdr->hdrtime = nepoch_to_int(beginNepoch);
    return hdr;
}

// Adds one blockette 100 to the header's list with the given actual rate. The tests treat a return
// of 1 as success, and a refused blockette returns 0.
int addRate(DATA_HDR *hdr, float rate) {
    BLOCKETTE_100 b100{};
    b100.hdr.type = 100;
    b100.actual_rate = rate;
    // my_wordorder is filled by get_my_wordorder, so this call must come first. The struct's bytes
    // are in host order, and that order is passed along with them.
    get_my_wordorder();
    return add_blockette(hdr, &b100, 100, sizeof b100, my_wordorder, -1);
}

// Samples that need every Steim-2 difference width, within its 30 bits.
std::vector<int> integerSamples(int count) {
    // The generator is seeded with a fixed 12345, so a given count always gives the same samples.
    // A shorter run is a prefix of a longer one.
    std::vector<int> samples(static_cast<std::size_t>(count));
    std::uint32_t state = 12345;
    int value = 0;
    for (int i = 0; i < count; ++i) {
        // Each step of the linear congruential generator gives a width from 1 to 29: (state >> 8)
        // % 29 lies in 0..28. It then gives a step in [-2^(w-1), 2^(w-1)). For example, width 1
        // gives a step of -1 or 0, and width 29 gives up to plus or minus 2^28.
        state = state * 1103515245u + 12345u;
        const int width = static_cast<int>((state >> 8) % 29) + 1;
        const int step = static_cast<int>((state >> 3) % (1u << width)) - (1 << (width - 1));
        // C++ % truncates toward zero, so the value keeps its sign and stays strictly between
        // -2^28 and 2^28. Two consecutive values therefore never differ by 2^29 or more.
        value = (value + step) % (1 << 28);
        samples[static_cast<std::size_t>(i)] = value;
    }
    return samples;
}

// Gathers everything one ms_pack2_data call reports: status, records made, samples packed, the
// owned records and the message text. A failed pack is checked through the same fields as a good
// one.
struct Packed {
    int status = 0;
    int blocks = 0;
    int samples = 0;
    std::unique_ptr<char, FreeDeleter> records;
    std::string message;
};

// Passes a null records pointer with buffer size 0, so the packer allocates the records itself.
// The message buffer starts empty, so an empty message means nothing was written. The records are
// taken over even on failure, where the tests expect them to be null.
Packed pack(DATA_HDR *hdr, void *samples, int count, BS *initBlockettes = nullptr) {
    Packed result;
    char *records = nullptr;
    char message[KIT_ERRMSG_LEN] = "";
    result.status = ms_pack2_data(hdr, initBlockettes, count, samples, &result.blocks,
                                  &result.samples, &records, 0, message);
    result.records.reset(records);
    result.message = message;
    return result;
}

// Reads a big-endian 16-bit field from two bytes. Every record it reads in this file was packed
// with a big-endian header, which is the order makeHeader sets.
unsigned u16(const char *p) {
    return static_cast<unsigned>(static_cast<unsigned char>(p[0])) << 8 |
           static_cast<unsigned char>(p[1]);
}

// msr_free takes the address of a pointer and clears it. Here it clears the local copy that the
// deleter was given.
struct MsrDeleter {
    void operator()(MSRecord *msr) const { msr_free(&msr); }
};
using MsrPtr = std::unique_ptr<MSRecord, MsrDeleter>;

// Calls msr_unpack with sample decoding on and no verbosity. On any error it frees whatever was
// built and returns null, so callers stop with ASSERT_TRUE instead of reading a half-filled
// record.
MsrPtr unpack(char *record, int blksize) {
    MSRecord *msr = nullptr;
    if (msr_unpack(record, blksize, &msr, 1, 0) != MS_NOERROR) {
        msr_free(&msr);
        return nullptr;
    }
    return MsrPtr(msr);
}

// The blockette types of a record in chain order.
std::vector<unsigned> chain(const char *record) {
    // Byte 46 of the SEED fixed header holds the first blockette's offset. Each blockette starts
    // with its type, followed by the next blockette's offset.
    std::vector<unsigned> types;
    // The walk stops at an offset of 0 or after 16 blockettes, so a chain whose offsets loop
    // cannot keep the test running.
    for (unsigned offset = u16(record + 46); offset != 0 && types.size() < 16;
         offset = u16(record + offset + 2)) {
        types.push_back(u16(record + offset));
    }
    return types;
}

// Reads the first blockette 100's rate straight from the record's bytes, not through libmseed, so
// it shows what the packer wrote. The float's bits sit big-endian at offset 4. They are rebuilt
// into a uint32 and copied into a float.
float b100Rate(const char *record) {
    for (unsigned offset = u16(record + 46); offset != 0; offset = u16(record + offset + 2)) {
        if (u16(record + offset) == 100) {
            const std::uint32_t bits = static_cast<std::uint32_t>(u16(record + offset + 4)) << 16 |
                                       u16(record + offset + 6);
            float rate;
            std::memcpy(&rate, &bits, sizeof rate);
            return rate;
        }
    }
    // With no blockette 100 the result is NaN, which compares unequal to any expected rate, so a
    // missing blockette fails the check.
    return std::nanf("");
}

// One layout for the read-back checks. Factor and mult are the SEED rate pair. Wordorder is
// compared with libmseed's byteorder, where 1 means big-endian and 0 little, as the case table
// uses them.
struct PackCase {
    const char *name;
    int dataType;
    int blksize;
    int factor;
    int mult;
    int count;
    bool withB100;
    int wordorder;
};

// Reads every record back and checks what the header asked for; returns the
// samples as doubles.
void checkRecords(const PackCase &c, DATA_HDR *hdr, const Packed &packed, hptime_t start,
                  std::vector<double> &samples, int firstSequence) {
    // The nominal rate comes from the same factor and multiplier written into the records. Each
    // expected start is the start plus before × 1e6 / rate microseconds, rounded. For example, at
    // 40 sps, a record after 400 samples starts 10000000 µs later.
    const double rate = kit_nominal_rate(c.factor, c.mult);
    std::int64_t before = 0;
    for (int r = 0; r < packed.blocks; ++r) {
        char *record = packed.records.get() + static_cast<std::ptrdiff_t>(r) * c.blksize;
        MsrPtr msr = unpack(record, c.blksize);
        ASSERT_TRUE(msr) << c.name << " record " << r;
        EXPECT_EQ(msr->reclen, c.blksize) << c.name;
        // Records are numbered one after another from firstSequence, so a dropped or repeated
        // record shows up here.
        EXPECT_EQ(msr->sequence_number, firstSequence + r) << c.name;
        EXPECT_EQ(msr->dataquality, 'Q') << c.name;
        EXPECT_EQ(msr->encoding, c.dataType) << c.name;
        EXPECT_EQ(msr->byteorder, c.wordorder) << c.name;
        EXPECT_STREQ(msr->station, "ABC");
        EXPECT_STREQ(msr->network, "XX");
        EXPECT_STREQ(msr->channel, "BHZ");
        EXPECT_STREQ(msr->location, "00");
        EXPECT_EQ(msr->fsdh->samprate_fact, c.factor) << c.name;
        EXPECT_EQ(msr->fsdh->samprate_mult, c.mult) << c.name;
        EXPECT_EQ(msr->fsdh->dq_flags, hdr->data_quality_flags) << c.name;
        EXPECT_EQ(msr->fsdh->act_flags, hdr->activity_flags) << c.name;
        EXPECT_EQ(msr->fsdh->io_flags, hdr->io_flags) << c.name;
        const auto expected =
            start + static_cast<hptime_t>(std::llround(static_cast<double>(before) * 1e6 / rate));
        EXPECT_EQ(msr->starttime, expected) << c.name << " record " << r;
        ASSERT_NE(msr->blkts, nullptr);
        // Blockette 1000 sits at offset 48, directly after the 48-byte fixed header. Any blockette
        // 100 from the header follows it.
        EXPECT_EQ(msr->blkts->blkt_type, 1000) << c.name << ": blockette 1000 comes first";
        EXPECT_EQ(msr->blkts->blktoffset, 48) << c.name;
        if (c.withB100) {
            ASSERT_NE(msr->Blkt100, nullptr) << c.name;
            EXPECT_EQ(msr->blkts->next->blkt_type, 100) << c.name;
            // Exact float equality is meant here: the rate travels as the float's own bits, with
            // no arithmetic on the way.
            EXPECT_EQ(msr->Blkt100->samprate, 39.99873f) << c.name;
        } else {
            EXPECT_EQ(msr->Blkt100, nullptr) << c.name;
        }
        for (std::int64_t i = 0; i < msr->numsamples; ++i) {
            // libmseed gives 'i' for the integer encodings such as Steim, and 'f' or 'd' for IEEE
            // single or double. Any other type is reported, and the loop carries on with the
            // remaining samples.
            switch (msr->sampletype) {
            case 'i':
                samples.push_back(static_cast<int32_t *>(msr->datasamples)[i]);
                break;
            case 'f':
                samples.push_back(static_cast<float *>(msr->datasamples)[i]);
                break;
            case 'd':
                samples.push_back(static_cast<double *>(msr->datasamples)[i]);
                break;
            default:
                ADD_FAILURE() << "sample type " << msr->sampletype;
            }
        }
        // The sample count of this record moves the expected start of the next one.
        before += msr->samplecnt;
    }
}

// Each case packs once and checks several things. The pack must succeed with every sample, make
// more than one record, and leave the caller's sequence number and start alone. Every record must
// then read back with the header's values and the exact samples.
TEST_F(KitPack, RecordsReadBackWithEverySampleAndTheHeadersValues) {
    const PackCase cases[] = {
        {"steim2 40sps 4096 b100", STEIM2, 4096, 40, 1, 20000, true, 1},
        {"steim2 1.5sps 512", STEIM2, 512, 3, -2, 3000, false, 1},
        {"steim2 128 no blockettes", STEIM2, 128, 100, 1, 500, false, 1},
        {"float 0.1sps 512 b100", IEEE_FP_SP, 512, -10, 1, 1000, true, 1},
        {"float 128 b100", IEEE_FP_SP, 128, 20, 1, 100, true, 1},
        {"double 200sps 256", IEEE_FP_DP, 256, 200, 1, 777, false, 1},
        {"steim2 little-endian", STEIM2, 1024, 50, 1, 5000, true, 0},
        {"float little-endian 1/3 sps", IEEE_FP_SP, 256, -3, 1, 300, false, 0},
    };
    const double begin = 1372723200.0; // 2013-07-02 00:00:00
    for (const PackCase &c : cases) {
        HdrPtr hdr = makeHeader(c.dataType, c.blksize, c.factor, c.mult, begin);
        ASSERT_TRUE(hdr);
        // The case's word order replaces the big-endian order makeHeader gave this header, for
        // both the header and the data.
        hdr->hdr_wordorder = hdr->data_wordorder = c.wordorder;
        // Starting at 7 means checkRecords expects the records to carry 7, 8, 9 and so on.
        hdr->seq_no = 7;
        hdr->data_quality_flags = DQ_QUESTIONABLE_TIME_TAG;
        hdr->activity_flags = 0x04; // event in progress
        hdr->io_flags = 0x20;       // clock locked
        if (c.withB100) {
            ASSERT_EQ(addRate(hdr.get(), 39.99873f), 1);
        }
        // The same integers are given in all three sample types. Float and double cases are
        // compared with their own vectors, so any rounding when converting does not matter.
        // Dividing by 7.0 gives the doubles fractional parts.
        const std::vector<int> ints = integerSamples(c.count);
        std::vector<float> floats(ints.begin(), ints.end());
        std::vector<double> doubles;
        for (int v : ints) {
            doubles.push_back(v / 7.0);
        }
        // Only the buffer that matches the case's encoding is passed. The const_cast is needed
        // because pack takes a void pointer.
        void *data = c.dataType == STEIM2 ? static_cast<void *>(const_cast<int *>(ints.data()))
                     : c.dataType == IEEE_FP_SP ? static_cast<void *>(floats.data())
                                                : static_cast<void *>(doubles.data());
        Packed packed = pack(hdr.get(), data, c.count);
        ASSERT_EQ(packed.status, 0) << c.name << ": " << packed.message;
        EXPECT_EQ(packed.samples, c.count) << c.name;
        EXPECT_GT(packed.blocks, 1) << c.name;
        // The caller's sequence number and times are its own to advance.
        EXPECT_EQ(hdr->seq_no, 7);
        EXPECT_EQ(tdiff(hdr->begtime, nepoch_to_int(begin)), 0.0);

        std::vector<double> back;
        checkRecords(c, hdr.get(), packed, static_cast<hptime_t>(begin) * HPTMODULUS, back, 7);
        ASSERT_EQ(back.size(), static_cast<std::size_t>(c.count)) << c.name;
        for (int i = 0; i < c.count; ++i) {
            const double want = c.dataType == STEIM2       ? ints[static_cast<std::size_t>(i)]
                                : c.dataType == IEEE_FP_SP ? floats[static_cast<std::size_t>(i)]
                                                           : doubles[static_cast<std::size_t>(i)];
            ASSERT_EQ(back[static_cast<std::size_t>(i)], want) << c.name << " sample " << i;
        }
        // After a Steim pack, xm1 holds the last sample, which is the history a following call
        // continues from.
        if (c.dataType == STEIM2) {
            EXPECT_EQ(hdr->xm1, ints.back()) << c.name;
        }
    }
}

// Checks that bytes 32 and 34, the SEED rate factor and multiplier, hold the header's pair as
// signed 16-bit values. Start times follow the nominal rate, while blockette 100 keeps its own
// rate. For example, {3, -2} is 3 / 2 = 1.5 sps, {-10, -10} is 1 / (10 × 10) = 0.01, and {400, 5}
// is 2000.
TEST_F(KitPack, WrittenRateIsTheHeadersPairNotLibmseedsDerivation) {
    // 0.1 sample/s as a 10-second period, 0.4 as 2 and -5, 1.5 as 3 and -2.
    const struct {
        int factor;
        int mult;
        double rate;
    } cases[] = {{-10, 1, 0.1},    {2, -5, 0.4},    {3, -2, 1.5},      {40, 1, 40.0},
                 {100, 1, 100.0},  {200, 1, 200.0}, {3000, 1, 3000.0}, {2, -3, 2.0 / 3.0},
                 {-10, -10, 0.01}, {400, 5, 2000}};
    for (const auto &c : cases) {
        HdrPtr hdr = makeHeader(IEEE_FP_SP, 256, c.factor, c.mult, 1372723200.0);
        ASSERT_EQ(addRate(hdr.get(), 39.99873f), 1);
        std::vector<float> samples(200, 1.0f);
        Packed packed = pack(hdr.get(), samples.data(), 200);
        ASSERT_EQ(packed.status, 0) << packed.message;
        std::int64_t before = 0;
        for (int r = 0; r < packed.blocks; ++r) {
            // The records here are 256 bytes each, so record r starts at r × 256.
            char *record = packed.records.get() + r * 256;
            EXPECT_EQ(static_cast<short>(u16(record + 32)), c.factor);
            EXPECT_EQ(static_cast<short>(u16(record + 34)), c.mult);
            MsrPtr msr = unpack(record, 256);
            ASSERT_TRUE(msr);
            EXPECT_DOUBLE_EQ(msr_nomsamprate(msr.get()), c.rate);
            // libmseed overwrites blockette 100 with the nominal rate when
            // packing; the record carries the header's.
            EXPECT_EQ(b100Rate(record), 39.99873f) << c.rate;
            // Each record must start where the samples before it end, at the pair's nominal rate.
            // For example, at 0.1 sps, each earlier sample adds 10000000 µs.
            const hptime_t expected = 1372723200LL * HPTMODULUS +
                                      std::llround(static_cast<double>(before) * 1e6 / c.rate);
            EXPECT_EQ(msr->starttime, expected) << c.rate << " record " << r;
            before += msr->samplecnt;
        }
        // All 200 samples must be spread across the records, none lost or duplicated.
        EXPECT_EQ(before, 200);
        EXPECT_DOUBLE_EQ(kit_nominal_rate(c.factor, c.mult), c.rate);
    }
}

// kit_interval_to_factmult turns a sample interval in nanoseconds into a SEED pair. For example,
// 25000000 ns is 0.025 s, so 40 sps, stated as (40, 1). 10000000000 ns is a 10 s period, stated as
// (-10, 1).
TEST(KitRatePair, StatesTheRateOfASampleIntervalInSeedsConvention) {
    const struct {
        unsigned long long nsint;
        int factor;
        int mult;
    } cases[] = {
        {10000000000ULL, -10, 1}, // 0.1 sps: a period of whole seconds
        {2500000000ULL, 2, -5},   // 0.4 sps
        {666666667ULL, 3, -2},    // 1.5 sps, the interval rounded up
        {666666666ULL, 3, -2},    // and truncated
        {333333ULL, 3000, 1},     // 3000 sps
        {25000000ULL, 40, 1},     // 40 sps
        {3000000000ULL, -3, 1},   // 1/3 sps
        {2000000000000ULL, -2000, 1},
        // 3/2 is taken while its interval lies within 1 ns + 1e-8 * nsint of
        // nsint; farther off, the nearest whole rate is stated.
        {666666660ULL, 3, -2},
        {666666659ULL, 2, 1},
        // Rates no fraction of 16-bit numbers states: the nearest product.
        {10000ULL, 25000, 4},                     // 100000 sps, exact
        {30515ULL, 16385, 2},                     // about 32771 sps, a prime
        {32771000000000ULL, -16386, -2},          // a period of 32771 s
        {1000000000000000000ULL, -32766, -30519}, // a period of 1e9 s
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.nsint) + " ns");
        int factor = 0, mult = 0;
        ASSERT_EQ(kit_interval_to_factmult(c.nsint, &factor, &mult), 0);
        EXPECT_EQ(factor, c.factor);
        EXPECT_EQ(mult, c.mult);
    }
}

// An interval of 0 returns -1 and leaves factor 0 and mult 1. A null pointer for either output
// also returns -1.
TEST(KitRatePair, RefusesAnIntervalOfZeroAndMissingPointers) {
    int factor = 7, mult = 7;
    EXPECT_EQ(kit_interval_to_factmult(0, &factor, &mult), -1);
    EXPECT_EQ(factor, 0); // no rate
    EXPECT_EQ(mult, 1);
    EXPECT_EQ(kit_interval_to_factmult(10000000, nullptr, &mult), -1);
    EXPECT_EQ(kit_interval_to_factmult(10000000, &factor, nullptr), -1);
}

// A second of 2016-12-31 23:59, whose second 60 was inserted.
INT_TIME lastMinuteOf2016(int second) {
    // Builds a time on day 366, in its last minute. The tests pass second 60, which ext_to_int
    // takes as the inserted second.
    EXT_TIME et{};
    et.year = 2016;
    et.doy = 366;
    et.hour = 23;
    et.minute = 59;
    et.second = second;
    return ext_to_int(et);
}

// Reads the raw start time fields of each record. Byte 20 holds the year, 22 the day, 24 to 26 the
// hour, minute and second, and 28 the ten-thousandths of a second. After :42 plus 18 samples comes
// :60. Eighteen seconds after :60 comes 00:00:17 of the next day, because :60 is followed by
// 00:00:00.
TEST_F(KitPack, RecordStartsCountTheLeapSecond) {
    // 1 sample/s from 2016-12-31 23:59:42; IEEE single records of 128 bytes
    // hold 18 samples, so the second record starts in the inserted second.
    HdrPtr hdr = makeHeader(IEEE_FP_SP, 128, 1, 1, 0.0);
    hdr->begtime = lastMinuteOf2016(42);
    std::vector<float> samples(54, 2.5f);
    Packed packed = pack(hdr.get(), samples.data(), 54);
    ASSERT_EQ(packed.status, 0) << packed.message;
    ASSERT_EQ(packed.blocks, 3);
    const struct {
        unsigned year, doy, hour, minute, second;
    } starts[] = {{2016, 366, 23, 59, 42}, {2016, 366, 23, 59, 60}, {2017, 1, 0, 0, 17}};
    for (int r = 0; r < 3; ++r) {
        const char *record = packed.records.get() + r * 128;
        // Byte 30 is the record's sample count. All three records must be full.
        ASSERT_EQ(u16(record + 30), 18u);
        EXPECT_EQ(u16(record + 20), starts[r].year) << r;
        EXPECT_EQ(u16(record + 22), starts[r].doy) << r;
        EXPECT_EQ(static_cast<unsigned char>(record[24]), starts[r].hour) << r;
        EXPECT_EQ(static_cast<unsigned char>(record[25]), starts[r].minute) << r;
        EXPECT_EQ(static_cast<unsigned char>(record[26]), starts[r].second) << r;
        // At 1 sample/s from a whole second, every start is whole, so the fraction field stays 0.
        EXPECT_EQ(u16(record + 28), 0u) << r;
    }
}

// What a record's samples do about the inserted second 23:59:60, from the
// true times of its first and last sample.
enum class AtLeap { Before, EndsInside, Spans, StartsInsideEndsAfter, InsideOnly, After };

// Gives the text shown in trace messages. "?" is returned only for a value outside the enum.
const char *atLeapName(AtLeap at) {
    switch (at) {
    case AtLeap::Before:
        return "before";
    case AtLeap::EndsInside:
        return "ends inside";
    case AtLeap::Spans:
        return "spans";
    case AtLeap::StartsInsideEndsAfter:
        return "starts inside, ends after";
    case AtLeap::InsideOnly:
        return "inside only";
    case AtLeap::After:
        return "after";
    }
    return "?";
}

// Times in microseconds from 23:59:60.000000; the second ends at 1000000.
constexpr std::int64_t kLeapEnd = 1000000;

// The tests are applied in order: wholly before, wholly after, then whether the first sample falls
// before the inserted second. A last sample at exactly 0 is not Before, and a time of exactly
// kLeapEnd counts as after. For example, first = -500000 and last = 1200000 gives Spans.
AtLeap atLeap(std::int64_t first, std::int64_t last) {
    if (last < 0) {
        return AtLeap::Before;
    }
    if (first >= kLeapEnd) {
        return AtLeap::After;
    }
    if (first < 0) {
        return last < kLeapEnd ? AtLeap::EndsInside : AtLeap::Spans;
    }
    return last < kLeapEnd ? AtLeap::InsideOnly : AtLeap::StartsInsideEndsAfter;
}

// libmseed's time of a true time (microseconds from 23:59:60) around the
// leap second at the end of 2016: its time scale has no leap seconds, and it
// reads 23:59:60.x as 00:00:00.x, so true times after the leap second read
// one second earlier than those before it.
hptime_t libmseedTime(std::int64_t sinceLeap) {
    constexpr hptime_t midnight = 1483228800LL * HPTMODULUS; // 2017-01-01 00:00:00
    // For example, 500000 and 1500000 both give midnight plus 0.5 s. A time inside the inserted
    // second and one a second later read the same.
    return midnight + sinceLeap - (sinceLeap >= kLeapEnd ? kLeapEnd : 0);
}

// For each case, every record is classified by the true times of its first and last samples. The
// flag is expected only on Spans and StartsInsideEndsAfter records, with the caller's own flags
// kept. Starts and ends go through libmseedTime. Shown makes sure each case really produces the
// situation it is named for.
TEST_F(KitPack, LeapSecondFlagMakesLibmseedsEndTimeTheLastSamplesTime) {
    // libmseed's end time of a record is its start plus (samples - 1)
    // intervals, less one second when the record carries activity flag 0x10
    // (libmseed is given no leap-second list here, which it would use instead).
    // So the flag belongs on exactly the records whose samples run from
    // before the end of 23:59:60 to at or after it. Read back in sequence,
    // records then show no gap or overlap but the one second of overlap that
    // libmseed's time scale must show where 23:59:60 ends between two records.
    constexpr unsigned char kLeapFlag = 0x10;
    const struct {
        const char *name;
        AtLeap shown; // a record of the case does this
        int dataType;
        int blksize;
        int factor;
        std::int64_t intervalUs;
        std::int64_t beginUs; // first sample, from 23:59:60.000000
        int count;
        unsigned char callerFlags;
    } cases[] = {
        // IEEE single records of 128 bytes hold 18 samples, of 512 bytes 114.
        {"ends inside, next starts after", AtLeap::EndsInside, IEEE_FP_SP, 128, 1, 1000000,
         -16500000, 54, 0x00},
        {"last sample at 23:59:60.000", AtLeap::EndsInside, IEEE_FP_SP, 128, 10, 100000, -1700000,
         54, 0x00},
        {"spans", AtLeap::Spans, IEEE_FP_SP, 128, 10, 100000, -500000, 54, 0x00},
        {"spans, last sample at its end", AtLeap::Spans, IEEE_FP_SP, 128, 10, 100000, -700000, 54,
         0x00},
        {"starts at 23:59:60.390, ends after", AtLeap::StartsInsideEndsAfter, IEEE_FP_SP, 128, 10,
         100000, -1410000, 54, 0x00},
        {"starts at 23:59:60.000, ends after", AtLeap::StartsInsideEndsAfter, IEEE_FP_SP, 128, 10,
         100000, -1800000, 54, 0x00},
        {"inside only, next starts at its end", AtLeap::InsideOnly, IEEE_FP_SP, 128, 40, 25000,
         -350000, 72, 0x00},
        {"record ends before it, next starts at it", AtLeap::StartsInsideEndsAfter, IEEE_FP_SP, 512,
         1, 1000000, -114000000, 400, 0x00},
        {"after the call's last sample", AtLeap::Before, IEEE_FP_SP, 512, 1, 1000000, -299500000,
         300, 0x00},
        {"inside a 1 sps record", AtLeap::Spans, IEEE_FP_SP, 512, 1, 1000000, -50000000, 400, 0x04},
        {"between two 1 sps samples", AtLeap::Spans, IEEE_FP_SP, 512, 1, 1000000, -150500000, 400,
         0x00},
        {"inside a 100 sps steim-2 record", AtLeap::StartsInsideEndsAfter, STEIM2, 512, 100, 10000,
         -30005000, 6000, 0x04},
        {"100 sps, caller's flags kept", AtLeap::EndsInside, STEIM2, 512, 100, 10000, -12345000,
         3000, 0x41},
        {"0.1 sps, 18 samples to a record", AtLeap::Spans, IEEE_FP_SP, 128, -10, 10000000,
         -185000000, 54, 0x00},
        {"0.1 sps, a record starts at it", AtLeap::StartsInsideEndsAfter, IEEE_FP_SP, 128, -10,
         10000000, -180000000, 54, 0x00},
        {"40 sps with microsecond starts", AtLeap::StartsInsideEndsAfter, STEIM2, 512, 40, 25000,
         -10000123, 2000, 0x00},
        {"first sample at it", AtLeap::StartsInsideEndsAfter, IEEE_FP_SP, 512, 1, 1000000, 0, 300,
         0x00},
        {"last interval ends at it", AtLeap::Before, IEEE_FP_SP, 512, 1, 1000000, -300000000, 300,
         0x00},
        {"all after it", AtLeap::After, IEEE_FP_SP, 512, 1, 1000000, 1000000, 300, 0x04},
    };
    // Take the first case: 1 sps from -16.5 s with 18 samples to a record. Record 0 runs from
    // -16.5 s to +0.5 s, which is EndsInside and gets no flag. Record 1 starts at 1.5 s, After,
    // and the gap check expects -1000000 µs between them.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HdrPtr hdr = makeHeader(c.dataType, c.blksize, c.factor, 1, 0.0);
        // beginUs is added as microseconds to the start of second 60. Negative values give starts
        // before the inserted second.
        hdr->begtime = add_dtime(lastMinuteOf2016(60), static_cast<double>(c.beginUs));
        hdr->activity_flags = c.callerFlags;
        const std::vector<int> ints = integerSamples(c.count);
        std::vector<float> floats(ints.begin(), ints.end());
        void *data = c.dataType == STEIM2 ? static_cast<void *>(const_cast<int *>(ints.data()))
                                          : static_cast<void *>(floats.data());
        Packed packed = pack(hdr.get(), data, c.count);
        ASSERT_EQ(packed.status, 0) << packed.message;
        ASSERT_EQ(packed.samples, c.count);
        ASSERT_GT(packed.blocks, 1);

        bool shown = false;
        hptime_t previousEnd = 0;
        std::int64_t previousLast = 0;
        std::int64_t before = 0;
        for (int r = 0; r < packed.blocks; ++r) {
            char *record = packed.records.get() + static_cast<std::ptrdiff_t>(r) * c.blksize;
            MsrPtr msr = unpack(record, c.blksize);
            ASSERT_TRUE(msr) << "record " << r;
            // A record's true times follow from the samples packed before it and the fixed
            // interval, not from what libmseed reads back.
            const std::int64_t first = c.beginUs + before * c.intervalUs;
            const std::int64_t last = first + (msr->samplecnt - 1) * c.intervalUs;
            const AtLeap at = atLeap(first, last);
            shown = shown || at == c.shown;
            SCOPED_TRACE(::testing::Message()
                         << "record " << r << " of samples " << before << " to "
                         << before + msr->samplecnt - 1 << ", " << atLeapName(at));
            const bool flagged = at == AtLeap::Spans || at == AtLeap::StartsInsideEndsAfter;
            // Caller flags such as 0x04 or 0x41 must pass through unchanged, with 0x10 only ORed
            // in.
            EXPECT_EQ(msr->fsdh->act_flags, c.callerFlags | (flagged ? kLeapFlag : 0));
            EXPECT_EQ(msr->starttime, libmseedTime(first));
            // For a flagged record, last is at or past kLeapEnd, so libmseedTime takes off one
            // second. This matches the second libmseed takes off because of the flag.
            EXPECT_EQ(msr_endtime(msr.get()), libmseedTime(last));
            if (r > 0) {
                // The only overlap: 23:59:60 ends between the two records.
                const bool leapEndBetween = previousLast < kLeapEnd && first >= kLeapEnd;
                // Otherwise a record starts exactly one interval after the previous record's end,
                // so any gap or overlap made by the packer fails here.
                EXPECT_EQ(msr->starttime - previousEnd - c.intervalUs,
                          leapEndBetween ? -kLeapEnd : 0);
            }
            previousEnd = msr_endtime(msr.get());
            previousLast = last;
            before += msr->samplecnt;
        }
        EXPECT_TRUE(shown) << "no record " << atLeapName(c.shown);
    }
}

// The caller has set 0x10 itself, and all samples lie after the inserted second. The packer would
// not add the flag here, yet byte 36, the activity flags, must still carry it in every record.
TEST_F(KitPack, CallersOwnLeapFlagStaysOnEveryRecord) {
    HdrPtr hdr = makeHeader(IEEE_FP_SP, 512, 1, 1, 0.0);
    hdr->begtime = add_time(lastMinuteOf2016(60), 1, 0);
    hdr->activity_flags = 0x10;
    std::vector<float> samples(300, 1.0f);
    Packed packed = pack(hdr.get(), samples.data(), 300);
    ASSERT_EQ(packed.status, 0) << packed.message;
    ASSERT_GT(packed.blocks, 1);
    for (int r = 0; r < packed.blocks; ++r) {
        EXPECT_EQ(static_cast<unsigned char>(packed.records.get()[r * 512 + 36]), 0x10) << r;
    }
}

// Covers quality 0, 50 and 100, and little-endian too. The start and rate force blockette 1001
// into every record, so each record's quality can be read back through libmseed.
TEST_F(KitPack, Blockette1001CarriesTheHeadersTimingQuality) {
    const struct {
        int quality;
        int wordorder;
    } cases[] = {{0, SEED_BIG_ENDIAN},
                 {50, SEED_BIG_ENDIAN},
                 {100, SEED_BIG_ENDIAN},
                 {100, SEED_LITTLE_ENDIAN}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.quality);
        // Starts at .000123 s and 1.5 samples/s: every record needs 1001.
        HdrPtr hdr = makeHeader(STEIM2, 512, 3, -2, 1372723200.000123);
        hdr->hdr_wordorder = hdr->data_wordorder = c.wordorder;
        hdr->timing_quality = c.quality;
        const std::vector<int> ints = integerSamples(2000);
        Packed packed = pack(hdr.get(), const_cast<int *>(ints.data()), 2000);
        ASSERT_EQ(packed.status, 0) << packed.message;
        ASSERT_GT(packed.blocks, 1);
        for (int r = 0; r < packed.blocks; ++r) {
            MsrPtr msr = unpack(packed.records.get() + r * 512, 512);
            ASSERT_TRUE(msr);
            ASSERT_NE(msr->Blkt1001, nullptr) << r;
            EXPECT_EQ(msr->Blkt1001->timing_qual, c.quality) << r;
        }
    }
}

TEST_F(KitPack, QualityRunsGiveEveryRecordTheLowestQualityOfItsSamples) {
    // Whole 100-microsecond starts: without quality runs no record would
    // carry blockette 1001. Runs end inside records, and the records are
    // packed in one call or continued from a sample within the timeseries.
    const std::vector<int> ints = integerSamples(3000);
    // Runs are indexed by sample number across the whole timeseries. Each run lasts until the next
    // one starts, and the last run lasts to the end.
    const KIT_QUALITY_RUN runs[] = {{0, 100}, {700, 89}, {705, 100}, {1500, 0}, {2900, 95}};
    // Gives the lowest quality of any run overlapping the samples [first, first + count). The last
    // run is treated as ending at 2^40. For example, a record of samples 690 to 749 overlaps the
    // runs starting at 0, 700 and 705, so it gets 89. A record wholly inside 1500 to 2899 gets 0.
    auto expected = [&](long long first, long long count) {
        int lowest = 100;
        for (std::size_t k = 0; k < std::size(runs); ++k) {
            const long long end = k + 1 < std::size(runs) ? runs[k + 1].first : 1LL << 40;
            if (runs[k].first < first + count && end > first) {
                lowest = std::min(lowest, runs[k].quality);
            }
        }
        return lowest;
    };
    // With before = 1000 the pack continues from sample 1000. Its records must still take their
    // quality from the runs at their position in the whole timeseries, not from position 0.
    for (const long long before : {0LL, 1000LL}) {
        SCOPED_TRACE(before);
        HdrPtr hdr = makeHeader(STEIM2, 512, 100, 1, 1372723200.0);
        hdr->quality_runs = runs;
        hdr->num_quality_runs = static_cast<int>(std::size(runs));
        // The start is a whole second at 100 sps, yet this returns 1, because the quality runs
        // make blockette 1001 needed.
        EXPECT_EQ(kit_start_needs_microseconds(hdr.get(), before), 1);
        const int count = 3000 - static_cast<int>(before);
        char *records = nullptr;
        int blocks = 0;
        int samples = 0;
        int needs = 0;
        const int status =
            kit_pack_continued(hdr.get(), before, 1, count, const_cast<int *>(ints.data() + before),
                               &blocks, &samples, &records, &needs, nullptr);
        // Owned at once, so the records are freed even when the ASSERT below ends the test.
        const std::unique_ptr<char, FreeDeleter> owned(records);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(needs, 1);
        ASSERT_GT(blocks, 5);
        long long first = before;
        for (int r = 0; r < blocks; ++r) {
            MsrPtr msr = unpack(records + r * 512, 512);
            ASSERT_TRUE(msr);
            ASSERT_NE(msr->Blkt1001, nullptr) << r;
            EXPECT_EQ(msr->Blkt1001->timing_qual, expected(first, msr->numsamples)) << r;
            first += msr->numsamples;
        }
        EXPECT_EQ(first, 3000);
        if (before == 0) {
            // ms_pack2_data decides the blockette itself, and gives the same
            // from the same Steim history.
            hdr->xm1 = 0;
            // From sample 0, the plain packer must choose the same blockette and make
            // byte-identical records, so both ways of packing agree.
            Packed packed = pack(hdr.get(), const_cast<int *>(ints.data()), 3000);
            ASSERT_EQ(packed.status, 0) << packed.message;
            ASSERT_EQ(packed.blocks, blocks);
            EXPECT_EQ(std::memcmp(packed.records.get(), records, std::size_t(blocks) * 512), 0);
        }
    }
}

// Each quality outside 0 to 100 gives status -2, no records, and a message naming the timing
// quality.
TEST_F(KitPack, RefusesATimingQualityOutsideAPercentage) {
    for (const int quality : {-1, 101, 255}) {
        HdrPtr hdr = makeHeader(STEIM2, 512, 40, 1, 1372723200.0);
        hdr->timing_quality = quality;
        int samples[4] = {1, 2, 3, 4};
        Packed packed = pack(hdr.get(), samples, 4);
        EXPECT_EQ(packed.status, -2) << quality;
        EXPECT_EQ(packed.records, nullptr);
        EXPECT_NE(packed.message.find("timing quality"), std::string::npos) << packed.message;
    }
}

// The header's blockette 100 keeps its place after 1000, and the packer's 1001 goes after both.
// Every record's start must be exact to the microsecond, 123 µs past the second.
TEST_F(KitPack, MicrosecondStartsAddBlockette1001) {
    HdrPtr hdr = makeHeader(STEIM2, 512, 3, -2, 1372723200.000123);
    ASSERT_EQ(addRate(hdr.get(), 39.99873f), 1);
    const std::vector<int> ints = integerSamples(2000);
    Packed packed = pack(hdr.get(), const_cast<int *>(ints.data()), 2000);
    ASSERT_EQ(packed.status, 0) << packed.message;
    std::int64_t before = 0;
    for (int r = 0; r < packed.blocks; ++r) {
        char *record = packed.records.get() + r * 512;
        EXPECT_EQ(chain(record), (std::vector<unsigned>{1000, 100, 1001})) << r;
        MsrPtr msr = unpack(record, 512);
        ASSERT_TRUE(msr);
        // The 123 µs from the start stays in every record's start. For example, after 300 samples
        // at 1.5 sps, a record starts 200 s plus 123 µs after the second.
        const hptime_t want = 1372723200LL * HPTMODULUS + 123 +
                              static_cast<hptime_t>(std::llround(before * 1e6 / 1.5));
        EXPECT_EQ(msr->starttime, want) << r;
        EXPECT_EQ(msr->Blkt100->samprate, 39.99873f);
        before += msr->samplecnt;
    }
    EXPECT_EQ(before, 2000);
}

// At 40 sps the interval is 25000 µs. Starting at 12500 µs, every record start is 12500 plus a
// multiple of 25000, always a whole number of 100 µs steps, so the chain is 1000 alone.
TEST_F(KitPack, WholeHundredMicrosecondStartsNeedNoBlockette1001) {
    HdrPtr hdr = makeHeader(STEIM2, 512, 40, 1, 1372723200.0125);
    const std::vector<int> ints = integerSamples(2000);
    Packed packed = pack(hdr.get(), const_cast<int *>(ints.data()), 2000);
    ASSERT_EQ(packed.status, 0) << packed.message;
    for (int r = 0; r < packed.blocks; ++r) {
        EXPECT_EQ(chain(packed.records.get() + r * 512), (std::vector<unsigned>{1000})) << r;
    }
}

// Half a step rounds up. 73 µs becomes 1 step of 100 µs with a rest of -27; 149 becomes 1 with
// +49; 150 becomes 2 with -50. A start at :59.999960 rounds into :60 with -40. A start at
// :60.999960 rounds to the next day's 00:00:00.
TEST_F(KitPack, Blockette1001HoldsTheSignedRestOfARoundedHeaderTime) {
    // The header time is the start rounded to 100 microseconds; the blockette
    // adds -50 to +49 microseconds, across leap seconds and year ends too.
    const struct {
        EXT_TIME begin;
        unsigned year, doy, hour, minute, second, tenthMillis;
        int microseconds;
    } cases[] = {
        {{2013, 183, 7, 2, 0, 0, 0, 73}, 2013, 183, 0, 0, 0, 1, -27},
        {{2013, 183, 7, 2, 0, 0, 0, 123}, 2013, 183, 0, 0, 0, 1, 23},
        {{2013, 183, 7, 2, 0, 0, 0, 149}, 2013, 183, 0, 0, 0, 1, 49},
        {{2013, 183, 7, 2, 0, 0, 0, 150}, 2013, 183, 0, 0, 0, 2, -50},
        {{2016, 366, 12, 31, 23, 59, 59, 999960}, 2016, 366, 23, 59, 60, 0, -40},
        {{2016, 366, 12, 31, 23, 59, 60, 999960}, 2017, 1, 0, 0, 0, 0, -40},
        {{2015, 365, 12, 31, 23, 59, 59, 999951}, 2016, 1, 0, 0, 0, 0, -49},
    };
    for (const auto &c : cases) {
        HdrPtr hdr = makeHeader(STEIM2, 512, 40, 1, 0.0);
        hdr->begtime = ext_to_int(c.begin);
        int samples[10] = {5, -3, 8, 1, 0, 2, 9, 4, 4, 7};
        Packed packed = pack(hdr.get(), samples, 10);
        ASSERT_EQ(packed.status, 0) << packed.message;
        ASSERT_EQ(packed.blocks, 1);
        const char *record = packed.records.get();
        const std::string when = time_to_str(hdr->begtime, 0);
        ASSERT_EQ(chain(record), (std::vector<unsigned>{1000, 1001})) << when;
        EXPECT_EQ(u16(record + 20), c.year) << when;
        EXPECT_EQ(u16(record + 22), c.doy) << when;
        EXPECT_EQ(static_cast<unsigned char>(record[24]), c.hour) << when;
        EXPECT_EQ(static_cast<unsigned char>(record[25]), c.minute) << when;
        EXPECT_EQ(static_cast<unsigned char>(record[26]), c.second) << when;
        EXPECT_EQ(u16(record + 28), c.tenthMillis) << when;
        // Blockette 1000's next-offset field, at 48 + 2, gives blockette 1001's offset. Its signed
        // microsecond byte sits 5 bytes in.
        const unsigned b1001 = u16(record + 48 + 2);
        EXPECT_EQ(static_cast<signed char>(record[b1001 + 5]), c.microseconds) << when;
        if (c.begin.second < 60) { // libmseed's own time scale has no leap seconds
            MsrPtr msr = unpack(packed.records.get(), 512);
            ASSERT_TRUE(msr);
            // libmseed adds the blockette's microseconds to the rounded header time, so the start
            // read back equals the header start exactly.
            EXPECT_EQ(msr->starttime, std::llround(int_to_nepoch(hdr->begtime) * 1e6)) << when;
        }
    }
}

// The wave repeats each value for two samples. Sample 701 therefore has the same wave value as
// 700, and the difference at the jump is exactly the jump. 2^29 is one past Steim-2's largest
// difference of 2^29 - 1, and -2^29 - 1 is one past its smallest.
TEST_F(KitPack, SteimPacksDifferencesTooWideForTheEncoding) {
    // A difference wider than Steim-2's 30 bits (Steim-1's 32) cannot be
    // written; the sample that has it opens a new record, whose first sample
    // is stored whole. Everything must read back exactly, with nothing
    // printed.
    constexpr int kJumpAt = 701; // odd: the wave below holds its value across it
    const struct {
        const char *name;
        int dataType;
        std::int64_t jump; // added to every sample from kJumpAt on
        int history;       // xm1 before the call
        bool newRecordAtJump;
    } cases[] = {
        {"just over 30 bits up", STEIM2, std::int64_t{1} << 29, 0, true},
        {"just over 30 bits down", STEIM2, -(std::int64_t{1} << 29) - 1, 0, true},
        {"widest up that fits", STEIM2, (std::int64_t{1} << 29) - 1, 0, false},
        {"widest down that fits", STEIM2, -(std::int64_t{1} << 29), 0, false},
        {"history far from the first sample", STEIM2, 0, INT32_MIN, false},
        {"steim1 over 32 bits", STEIM1, std::int64_t{1} << 31, 0, true},
    };
    for (const auto &c : cases) {
        std::vector<int> ints(2000);
        for (int i = 0; i < 2000; ++i) {
            // The base near -1000000000 keeps base plus jump inside int for every case. For
            // Steim-1, -1000000000 + 2^31 still fits, though the difference at the jump is beyond
            // 32 bits.
            const std::int64_t base = (i / 2 % 50) * 3 - 1000000000 + (i >= kJumpAt ? c.jump : 0);
            ints[static_cast<std::size_t>(i)] = static_cast<int>(base);
        }
        HdrPtr hdr = makeHeader(c.dataType, 512, 40, 1, 1372723200.0);
        hdr->seq_no = 3;
        // With xm1 at INT32_MIN, the difference to the first sample is far too wide. Yet that
        // sample already begins the first record, so no extra record may appear and all samples
        // must read back.
        hdr->xm1 = c.history;
        ::testing::internal::CaptureStderr();
        Packed packed = pack(hdr.get(), ints.data(), 2000);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
        ASSERT_EQ(packed.status, 0) << c.name << ": " << packed.message;
        EXPECT_EQ(packed.samples, 2000) << c.name;
        EXPECT_EQ(hdr->xm1, ints.back()) << c.name;

        const PackCase layout{c.name, c.dataType, 512, 40, 1, 2000, false, 1};
        std::vector<double> back;
        checkRecords(layout, hdr.get(), packed, 1372723200LL * HPTMODULUS, back, 3);
        ASSERT_EQ(back.size(), ints.size()) << c.name;
        for (std::size_t i = 0; i < ints.size(); ++i) {
            ASSERT_EQ(back[i], ints[i]) << c.name << " sample " << i;
        }
        // The records' sample counts at byte 30 are added up to find whether any record starts
        // exactly at sample kJumpAt.
        bool recordStartsAtJump = false;
        for (int r = 0, first = 0; r < packed.blocks; ++r) {
            recordStartsAtJump = recordStartsAtJump || first == kJumpAt;
            first += static_cast<int>(u16(packed.records.get() + r * 512 + 30));
        }
        EXPECT_EQ(recordStartsAtJump, c.newRecordAtJump) << c.name;
    }
}

TEST_F(KitPack, SteimPacksSamplesThatAllDifferTooMuch) {
    // Every sample then needs a record of its own.
    std::vector<int> ints;
    // Consecutive samples alternate between INT32_MAX and values near INT32_MIN. Every difference
    // is about 2^32, which no Steim-2 difference can hold, so each record gets one sample.
    for (int i = 0; i < 12; ++i) {
        ints.push_back(i % 2 == 0 ? INT32_MAX : INT32_MIN + i);
    }
    HdrPtr hdr = makeHeader(STEIM2, 128, 1, 1, 1372723200.0);
    Packed packed = pack(hdr.get(), ints.data(), static_cast<int>(ints.size()));
    ASSERT_EQ(packed.status, 0) << packed.message;
    ASSERT_EQ(packed.blocks, 12);
    for (int r = 0; r < packed.blocks; ++r) {
        MsrPtr msr = unpack(packed.records.get() + r * 128, 128);
        ASSERT_TRUE(msr);
        ASSERT_EQ(msr->numsamples, 1);
        EXPECT_EQ(static_cast<int32_t *>(msr->datasamples)[0], ints[static_cast<std::size_t>(r)]);
        // At 1 sps the one-sample records start a second apart.
        EXPECT_EQ(msr->starttime, (1372723200LL + r) * HPTMODULUS);
    }
}

TEST_F(KitPack, ManyRecordsCutShortByWideDifferencesAllReadBack) {
    // A stretch where every other difference is too wide for the encoding
    // makes a record of every two samples, far more records than the samples
    // would fill otherwise; quiet stretches before and after it fill theirs.
    const struct {
        const char *name;
        int dataType;
        std::int64_t jump;
    } cases[] = {{"steim2", STEIM2, std::int64_t{1} << 30},
                 {"steim1", STEIM1, (std::int64_t{1} << 32) - 1000}};
    for (const auto &c : cases) {
        constexpr int kCount = 9000;
        constexpr int kWideFrom = 2000;
        constexpr int kWideTo = 7000;
        std::vector<int> ints(kCount);
        for (int i = 0; i < kCount; ++i) {
            const std::int64_t quiet = (i * 7 % 23) - 11;
            // Inside the stretch, i / 2 % 2 alternates pairs: samples 2 and 3 are high, 4 and 5
            // low. Consecutive pairs differ by about the jump, 2^30 for Steim-2, and within a pair
            // the change is small. Each record holds one pair, so 5000 samples need at least 2500
            // records.
            const bool high = i >= kWideFrom && i < kWideTo && i / 2 % 2 == 1;
            ints[static_cast<std::size_t>(i)] =
                static_cast<int>(quiet + (high ? c.jump / 2 : -c.jump / 2));
        }
        HdrPtr hdr = makeHeader(c.dataType, 256, 40, 1, 1372723200.0);
        Packed packed = pack(hdr.get(), ints.data(), kCount);
        ASSERT_EQ(packed.status, 0) << c.name << ": " << packed.message;
        EXPECT_EQ(packed.samples, kCount) << c.name;
        EXPECT_EQ(hdr->xm1, ints.back()) << c.name;
        // The bound is the count of the wide stretch alone, (7000 - 2000) / 2 = 2500, which the
        // quiet stretches can only add to.
        EXPECT_GE(packed.blocks, (kWideTo - kWideFrom) / 2) << c.name;

        const PackCase layout{c.name, c.dataType, 256, 40, 1, kCount, false, 1};
        std::vector<double> back;
        checkRecords(layout, hdr.get(), packed, 1372723200LL * HPTMODULUS, back, 1);
        ASSERT_EQ(back.size(), ints.size()) << c.name;
        for (std::size_t i = 0; i < ints.size(); ++i) {
            ASSERT_EQ(back[i], ints[i]) << c.name << " sample " << i;
        }
    }
}

// 114 floats take 38 s at 3 sps, a whole second, so no 1001 is needed. 50 floats take 16.666667 s,
// so 1001 is needed and its 8 bytes leave room for 48. A 12500 µs start at 40 sps stays on 100 µs
// steps. Twenty Steim samples fit one record, leaving only the whole start.
TEST_F(KitPack, Blockette1001WhereAnyRecordStartNeedsMicroseconds) {
    // Every record carries blockette 1001 when any record start, as laid out
    // without it, falls between two 100-microsecond steps; the start times
    // libmseed reads back are then exact to the microsecond.
    const struct {
        PackCase layout; // big-endian, without blockette 100
        int startUsec;
        int samplesPerRecord; // 0: Steim, not checked
        bool withB1001;
    } cases[] = {
        {{"40 sps, start with a rest", STEIM2, 512, 40, 1, 3000, false, 1}, 123, 0, true},
        {{"40 sps, start on 100 us", STEIM2, 512, 40, 1, 3000, false, 1}, 12500, 0, false},
        {{"0.1 sps, start with a rest", STEIM2, 512, -10, 1, 3000, false, 1}, 7, 0, true},
        {{"0.1 sps, start on 100 us", STEIM2, 512, -10, 1, 3000, false, 1}, 400, 0, false},
        {{"3 sps, start with a rest", STEIM2, 512, 3, 1, 3000, false, 1}, 50, 0, true},
        // Steim records hold counts of samples that are no multiple of 3.
        {{"3 sps, Steim starts", STEIM2, 512, 3, 1, 3000, false, 1}, 0, 0, true},
        // 114 samples, a multiple of 3, fill each record without blockette
        // 1001, so every record start lies on a whole 100 us.
        {{"3 sps, float records of 114", IEEE_FP_SP, 512, 3, 1, 1000, false, 1}, 0, 114, false},
        // 50 samples: the second record starts at 16.666667 s; with
        // blockette 1001 the records hold 48.
        {{"3 sps, float records of 50", IEEE_FP_SP, 256, 3, 1, 1000, false, 1}, 0, 48, true},
        {{"3 sps, one record", STEIM2, 512, 3, 1, 20, false, 1}, 0, 0, false},
    };
    for (const auto &entry : cases) {
        const PackCase &c = entry.layout;
        HdrPtr hdr = makeHeader(c.dataType, c.blksize, c.factor, c.mult, 1372723200.0);
        // The microseconds are set after makeHeader's whole-second start, so only the rest is
        // under test.
        hdr->begtime.usec = entry.startUsec;
        const std::vector<int> ints = integerSamples(c.count);
        std::vector<float> floats(ints.begin(), ints.end());
        void *data = c.dataType == IEEE_FP_SP ? static_cast<void *>(floats.data())
                                              : const_cast<int *>(ints.data());
        Packed packed = pack(hdr.get(), data, c.count);
        ASSERT_EQ(packed.status, 0) << c.name << ": " << packed.message;
        ASSERT_EQ(packed.samples, c.count) << c.name;
        ASSERT_GT(packed.blocks, 0) << c.name;

        const double rate = kit_nominal_rate(c.factor, c.mult);
        const std::vector<unsigned> wantChain =
            entry.withB1001 ? std::vector<unsigned>{1000, 1001} : std::vector<unsigned>{1000};

        std::int64_t before = 0;
        for (int r = 0; r < packed.blocks; ++r) {
            char *record = packed.records.get() + r * c.blksize;
            EXPECT_EQ(chain(record), wantChain) << c.name << " record " << r;
            MsrPtr msr = unpack(record, c.blksize);
            ASSERT_TRUE(msr) << c.name;
            const hptime_t want = 1372723200LL * HPTMODULUS + entry.startUsec +
                                  std::llround(static_cast<double>(before) * 1e6 / rate);
            EXPECT_EQ(msr->starttime, want) << c.name << " record " << r;
            // The last record may be short, so only the records before it are held to the full
            // count.
            if (entry.samplesPerRecord > 0 && r + 1 < packed.blocks) {
                EXPECT_EQ(msr->samplecnt, entry.samplesPerRecord) << c.name << " record " << r;
            }
            for (std::int64_t i = 0; i < msr->numsamples; ++i) {
                const double value = msr->sampletype == 'f'
                                         ? static_cast<float *>(msr->datasamples)[i]
                                         : static_cast<int32_t *>(msr->datasamples)[i];
                ASSERT_EQ(value,
                          static_cast<double>(c.dataType == IEEE_FP_SP
                                                  ? floats[static_cast<std::size_t>(before + i)]
                                                  : ints[static_cast<std::size_t>(before + i)]))
                    << c.name << " record " << r;
            }
            before += msr->samplecnt;
        }
        EXPECT_EQ(before, c.count) << c.name;
    }
}

TEST_F(KitPack, MicrosecondStartWithoutRoomForBlockette1001IsRefused) {
    // Doubles after 48 bytes, blockette 1000 and five of 100 end at 124:
    // one sample fits, but not after a blockette 1001 as well.
    for (const int usec : {0, 123}) {
        HdrPtr hdr = makeHeader(IEEE_FP_DP, 128, 40, 1, 1372723200.0);
        hdr->begtime.usec = usec;
        // Five blockettes 100 fill the record up to byte 124. Only one double fits after them, so
        // the three samples take three records.
        for (int i = 0; i < 5; ++i) {
            ASSERT_EQ(addRate(hdr.get(), 40.0f), 1);
        }
        double samples[3] = {1.5, -2.25, 3.0};
        Packed packed = pack(hdr.get(), samples, 3);
        if (usec == 0) {
            ASSERT_EQ(packed.status, 0) << packed.message;
            EXPECT_EQ(packed.blocks, 3);
            EXPECT_EQ(chain(packed.records.get()),
                      (std::vector<unsigned>{1000, 100, 100, 100, 100, 100}));
        } else {
            // With 123 µs, blockette 1001 would also be needed and no sample would fit. The pack
            // is refused with -2, no records, and a message about the microseconds.
            EXPECT_EQ(packed.status, -2);
            EXPECT_EQ(packed.records, nullptr);
            EXPECT_NE(packed.message.find("start time's microseconds"), std::string::npos)
                << packed.message;
        }
    }
}

TEST_F(KitPack, CallerBufferRecordsCarryBlockette1001ForAMicrosecondStart) {
    // Three whole records fit the caller's buffer; each carries blockette
    // 1001 and reads back with its exact start.
    const std::vector<int> ints = integerSamples(5000);
    // The buffer holds three 1024-byte records, too few for 5000 samples. The packer stops after
    // three whole records and reports only the samples they hold. Target points into the caller's
    // buffer, and no message buffer is given.
    HdrPtr hdr = makeHeader(STEIM2, 1024, 40, 1, 1372723200.000123);
    std::vector<char> buffer(3 * 1024);
    Packed packed;
    char *target = buffer.data();
    packed.status = ms_pack2_data(hdr.get(), nullptr, 5000, const_cast<int *>(ints.data()),
                                  &packed.blocks, &packed.samples, &target, 3 * 1024, nullptr);
    ASSERT_EQ(packed.status, 0);
    ASSERT_EQ(packed.blocks, 3);
    std::int64_t before = 0;
    for (int r = 0; r < packed.blocks; ++r) {
        char *record = buffer.data() + r * 1024;
        EXPECT_EQ(chain(record), (std::vector<unsigned>{1000, 1001})) << r;
        MsrPtr msr = unpack(record, 1024);
        ASSERT_TRUE(msr);
        EXPECT_EQ(msr->starttime, 1372723200LL * HPTMODULUS + 123 +
                                      std::llround(static_cast<double>(before) * 1e6 / 40));
        for (std::int64_t i = 0; i < msr->numsamples; ++i) {
            ASSERT_EQ(static_cast<int32_t *>(msr->datasamples)[i],
                      ints[static_cast<std::size_t>(before + i)]);
        }
        before += msr->samplecnt;
    }
    // The samples reported must match those actually in the records, and fall short of all 5000.
    EXPECT_EQ(packed.samples, before);
    EXPECT_LT(before, 5000);
}

// As the table shows, past 999999 the numbers go on from 1. 999998 gives 999998, 999999, 1.
// 1000000 gives 1, and 2000000 gives 2. A start of 0 stays 0, 1, 2. The header's seq_no is left
// unchanged.
TEST_F(KitPack, SequenceNumbersWrapAfterSixDigits) {
    // The converter counts seq_no on over every write of a channel, so it
    // passes 999999 on long runs; records keep being written.
    const struct {
        int seqNo;
        int expected[3];
    } cases[] = {
        {999998, {999998, 999999, 1}}, {1000000, {1, 2, 3}}, {2000000, {2, 3, 4}}, {0, {0, 1, 2}}};
    for (const auto &c : cases) {
        HdrPtr hdr = makeHeader(IEEE_FP_SP, 128, 1, 1, 1372723200.0);
        hdr->seq_no = c.seqNo;
        std::vector<float> samples(54, 1.0f); // 18 to a record
        Packed packed = pack(hdr.get(), samples.data(), 54);
        ASSERT_EQ(packed.status, 0) << c.seqNo << ": " << packed.message;
        ASSERT_EQ(packed.blocks, 3);
        for (int r = 0; r < 3; ++r) {
            MsrPtr msr = unpack(packed.records.get() + r * 128, 128);
            ASSERT_TRUE(msr);
            EXPECT_EQ(msr->sequence_number, c.expected[r]) << c.seqNo << " record " << r;
        }
        EXPECT_EQ(hdr->seq_no, c.seqNo);
    }
}

// The pack is split where the first record of a single pack ends. The second call reproduces the
// rest byte for byte only because xm1 carries the first call's last sample over as the Steim
// history.
TEST_F(KitPack, SteimHistoryCarriesAcrossCalls) {
    const std::vector<int> ints = integerSamples(6000);
    HdrPtr whole = makeHeader(STEIM2, 512, 40, 1, 1372723200.0);
    Packed one = pack(whole.get(), const_cast<int *>(ints.data()), 6000);
    ASSERT_EQ(one.status, 0) << one.message;
    ASSERT_GT(one.blocks, 3);
    const int firstRecordSamples = static_cast<int>(u16(one.records.get() + 30));

    // The same samples in two calls, split where the first record ends.
    HdrPtr split = makeHeader(STEIM2, 512, 40, 1, 1372723200.0);
    Packed first = pack(split.get(), const_cast<int *>(ints.data()), firstRecordSamples);
    ASSERT_EQ(first.status, 0) << first.message;
    ASSERT_EQ(first.blocks, 1);
    EXPECT_EQ(split->xm1, ints[static_cast<std::size_t>(firstRecordSamples) - 1]);
    EXPECT_EQ(std::memcmp(first.records.get(), one.records.get(), 512), 0);

    // Between calls the caller moves the sequence number on by the records written. It moves the
    // start on by firstRecordSamples × 1e6 / 40 microseconds, the time those samples cover.
    split->seq_no += first.blocks;
    split->begtime = add_dtime(split->begtime, firstRecordSamples * 1e6 / 40.0);
    const int rest = 6000 - firstRecordSamples;
    int *restSamples = const_cast<int *>(ints.data()) + firstRecordSamples;
    Packed second = pack(split.get(), restSamples, rest);
    ASSERT_EQ(second.status, 0) << second.message;
    ASSERT_EQ(second.blocks, one.blocks - 1);
    EXPECT_EQ(std::memcmp(second.records.get(), one.records.get() + 512,
                          static_cast<std::size_t>(second.blocks) * 512),
              0);
    EXPECT_EQ(split->xm1, ints.back());

    // Without the history the first difference of the second call differs.
    split->xm1 = 0;
    Packed fresh = pack(split.get(), restSamples, rest);
    ASSERT_EQ(fresh.status, 0);
    EXPECT_NE(std::memcmp(fresh.records.get(), one.records.get() + 512, 512), 0);
}

// Lengths of 64, 0, 3000, 4097 and 65536 are refused with exactly the warning text shown. A valid
// 4096 with zero samples is refused with no message. Every refusal gives status -2, no records and
// no blocks.
TEST_F(KitPack, RefusesBadRecordLengthsAndEmptyBuffers) {
    const struct {
        int blksize;
        int count;
        const char *message;
    } cases[] = {{64, 10, "Warning: invalid blksize: 64\n"},
                 {0, 10, "Warning: invalid blksize: 0\n"},
                 {3000, 10, "Warning: invalid blksize: 3000\n"},
                 {4097, 10, "Warning: invalid blksize: 4097\n"},
                 // A Steim-2 record this long could hold more samples than
                 // its 16-bit count can say.
                 {65536, 10, "Warning: invalid blksize: 65536\n"},
                 {4096, 0, ""}};
    for (const auto &c : cases) {
        HdrPtr hdr = makeHeader(STEIM2, c.blksize, 40, 1, 0.0);
        int samples[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        Packed packed = pack(hdr.get(), samples, c.count);
        EXPECT_EQ(packed.status, -2) << c.blksize;
        EXPECT_EQ(packed.records, nullptr);
        EXPECT_EQ(packed.blocks, 0);
        EXPECT_EQ(packed.message, c.message);
    }
    // Without a message buffer the message goes to stderr.
    HdrPtr hdr = makeHeader(STEIM2, 100, 40, 1, 0.0);
    int sample = 1;
    int blocks = 0, count = 0;
    char *records = nullptr;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ms_pack2_data(hdr.get(), nullptr, 1, &sample, &blocks, &count, &records, 0, nullptr),
              -2);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Warning: invalid blksize: 100\n");
    // An empty buffer is refused without a word.
    hdr->blksize = 4096;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ms_pack2_data(hdr.get(), nullptr, 0, &sample, &blocks, &count, &records, 0, nullptr),
              -2);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(KitPack, RefusesARecordWithNoRoomForDataAfterItsBlockettes) {
    // 48 + blockettes 1000 and 100 end at 68; Steim data would start at 128.
    HdrPtr hdr = makeHeader(STEIM2, 128, 40, 1, 0.0);
    ASSERT_EQ(addRate(hdr.get(), 40.0f), 1);
    int samples[4] = {1, 2, 3, 4};
    Packed packed = pack(hdr.get(), samples, 4);
    EXPECT_EQ(packed.status, -2);
    EXPECT_NE(packed.message.find("no room for data"), std::string::npos) << packed.message;
    EXPECT_EQ(packed.records, nullptr);

    // An encoding the kit cannot write is refused as well.
    hdr->data_type = INT_24;
    EXPECT_EQ(pack(hdr.get(), samples, 4).status, -2);
    EXPECT_EQ(get_ms_attr(hdr.get()).alignment, 0);
}

TEST_F(KitPack, AttributesGiveTheDataAlignment) {
    // Steim-2 data is laid out in 64-byte frames. A 4096-byte record has 4096 / 64 = 64 of them,
    // and 63 are reported. Float data aligns to 4 bytes and double data to 8.
    HdrPtr hdr = makeHeader(STEIM2, 4096, 40, 1, 0.0);
    EXPECT_EQ(get_ms_attr(hdr.get()).alignment, 64);
    EXPECT_EQ(get_ms_attr(hdr.get()).nframes, 63);
    hdr->data_type = IEEE_FP_SP;
    EXPECT_EQ(get_ms_attr(hdr.get()).alignment, 4);
    hdr->data_type = IEEE_FP_DP;
    EXPECT_EQ(get_ms_attr(hdr.get()).alignment, 8);
}

// The buffer holds two 512-byte records and 100 spare bytes. Only the two whole records are
// written into it, and the pointer stays at the buffer's start. The count reported is the sum of
// those two records' sample counts. xm1 moves to the last sample packed, not the last one given.
TEST_F(KitPack, CallerBufferTakesOnlyWholeRecordsThatFit) {
    const std::vector<int> ints = integerSamples(5000);
    HdrPtr hdr = makeHeader(STEIM2, 512, 40, 1, 0.0);
    std::vector<char> buffer(2 * 512 + 100);
    char *records = buffer.data();
    int blocks = 0, count = 0;
    ASSERT_EQ(ms_pack2_data(hdr.get(), nullptr, 5000, const_cast<int *>(ints.data()), &blocks,
                            &count, &records, static_cast<int>(buffer.size()), nullptr),
              0);
    EXPECT_EQ(records, buffer.data());
    EXPECT_EQ(blocks, 2);
    EXPECT_EQ(count, static_cast<int>(u16(buffer.data() + 30) + u16(buffer.data() + 512 + 30)));
    EXPECT_EQ(hdr->xm1, ints[static_cast<std::size_t>(count) - 1]);

    char message[KIT_ERRMSG_LEN] = "";
    // 511 bytes cannot hold one record, so this call returns -2 with a message.
    EXPECT_EQ(ms_pack2_data(hdr.get(), nullptr, 5000, const_cast<int *>(ints.data()), &blocks,
                            &count, &records, 511, message),
              -2);
    EXPECT_NE(std::string(message), "");
}

// The init header's blockette list is passed as one-time blockettes. Only the first record carries
// blockette 100 at 12.5, and later records hold only 1000. All 3000 samples must still read back
// in order.
TEST_F(KitPack, OneTimeBlockettesGoIntoTheFirstRecordOnly) {
    HdrPtr init = makeHeader(STEIM2, 512, 40, 1, 0.0); // holds the one-time list
    ASSERT_EQ(addRate(init.get(), 12.5f), 1);
    HdrPtr hdr = makeHeader(STEIM2, 512, 40, 1, 1372723200.0);
    const std::vector<int> ints = integerSamples(3000);
    Packed packed = pack(hdr.get(), const_cast<int *>(ints.data()), 3000, init->pblockettes);
    ASSERT_EQ(packed.status, 0) << packed.message;
    ASSERT_GT(packed.blocks, 2);
    EXPECT_EQ(chain(packed.records.get()), (std::vector<unsigned>{1000, 100}));
    EXPECT_EQ(b100Rate(packed.records.get()), 12.5f);
    std::size_t at = 0;
    for (int r = 0; r < packed.blocks; ++r) {
        char *record = packed.records.get() + r * 512;
        if (r > 0) {
            EXPECT_EQ(chain(record), (std::vector<unsigned>{1000})) << r;
        }
        MsrPtr msr = unpack(record, 512);
        ASSERT_TRUE(msr);
        for (std::int64_t i = 0; i < msr->numsamples; ++i, ++at) {
            ASSERT_EQ(static_cast<int32_t *>(msr->datasamples)[i], ints[at]);
        }
    }
    EXPECT_EQ(at, ints.size());
}

TEST_F(KitPack, HeaderBlockettesAreCountedFreedAndChecked) {
    // A new header starts with seq_no 1, record type 'Q' and no blockettes. Two blockettes 100 are
    // counted and kept, each 12 bytes. A struct whose type field is not 100, a length of 8, and a
    // caller's blockette 1000 are each refused with 0. The count stays at 2.
    HdrPtr hdr = makeHeader(STEIM2, 4096, 40, 1, 0.0);
    EXPECT_EQ(hdr->seq_no, 1);
    EXPECT_EQ(hdr->record_type, 'Q');
    EXPECT_EQ(hdr->pblockettes, nullptr);
    ASSERT_EQ(addRate(hdr.get(), 1.0f), 1);
    ASSERT_EQ(addRate(hdr.get(), 2.0f), 1);
    EXPECT_EQ(hdr->num_blockettes, 2);
    ASSERT_NE(hdr->pblockettes, nullptr);
    EXPECT_EQ(hdr->pblockettes->len, 12);
    BLOCKETTE_100 wrongType{};
    wrongType.hdr.type = 200;
    EXPECT_EQ(add_blockette(hdr.get(), &wrongType, 100, 12, my_wordorder, -1), 0);
    EXPECT_EQ(add_blockette(hdr.get(), &wrongType, 100, 8, my_wordorder, -1), 0);
    char b1000[8] = {0x03, static_cast<char>(0xe8)};
    EXPECT_EQ(add_blockette(hdr.get(), b1000, 1000, 8, SEED_BIG_ENDIAN, -1), 0);
    EXPECT_EQ(hdr->num_blockettes, 2);
}

} // namespace

// At 3 sps, one sample takes 333333.33 µs, which is not a whole number of 100 µs steps, so the
// result is 1. Three samples take 1 s, which is whole, so the result is 0. A negative count and a
// null header give 0.
TEST_F(KitPack, StartsThatNeedMicrosecondsAreThoseBetweenHundredMicrosecondSteps) {
    // The start after a number of samples, from the header's start and rate,
    // as the packer places record starts.
    const struct {
        const char *name;
        int factor;
        int mult;
        int startUsec;
        long long samplesBefore;
        int needs;
    } cases[] = {
        {"100 sps, whole start", 100, 1, 0, 12345, 0},
        {"100 sps, start with a rest", 100, 1, 50, 0, 1},
        {"3 sps, first sample", 3, 1, 0, 0, 0},
        {"3 sps, after one sample (333333 us)", 3, 1, 0, 1, 1},
        {"3 sps, after three samples", 3, 1, 0, 3, 0},
        {"3 sps, after two samples (666667 us)", 3, 1, 0, 2, 1},
        {"0.1 sps, after a million samples", -10, 1, 0, 1000000, 0},
        {"negative count", 3, 1, 0, -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HdrPtr hdr = makeHeader(STEIM2, 512, c.factor, c.mult, 1372723200.0);
        ASSERT_TRUE(hdr);
        hdr->begtime.usec = c.startUsec;
        EXPECT_EQ(kit_start_needs_microseconds(hdr.get(), c.samplesBefore), c.needs);
    }
    EXPECT_EQ(kit_start_needs_microseconds(nullptr, 0), 0);
}

// Every record but the last is decoded into Steim words, each with its sample count, its sum of
// differences, and the record's first and last samples. The record's sequence number, start, count
// and frames are zeroed. Laying the words back, given r and the samples before it, must rebuild
// the record byte for byte.
TEST_F(KitPack, SteimWordsLaidOutAgainGiveBackEachFullRecord) {
    struct Case {
        int factor, mult;
        double start;
        bool withB1001;
    };
    // 1.5 samples/s from a microsecond start: every record carries blockette
    // 1001; 40 samples/s from a whole second: none does.
    for (const Case &c : {Case{3, -2, 1372723200.000123, true}, Case{40, 1, 1372723200.0, false}}) {
        SCOPED_TRACE(c.factor);
        HdrPtr hdr = makeHeader(STEIM2, 512, c.factor, c.mult, c.start);
        ASSERT_EQ(addRate(hdr.get(), 1.5f), 1);
        const std::vector<int> ints = integerSamples(3000);
        const int seqNo = hdr->seq_no;
        Packed packed = pack(hdr.get(), const_cast<int *>(ints.data()), 3000);
        ASSERT_EQ(packed.status, 0) << packed.message;
        ASSERT_GT(packed.blocks, 4);
        hdr->seq_no = seqNo;
        std::int64_t before = 0;
        for (int r = 0; r + 1 < packed.blocks; ++r) {
            SCOPED_TRACE(r);
            const char *record = packed.records.get() + r * 512;
            EXPECT_EQ(kit_record_has_blockette(record, hdr.get(), 1001), c.withB1001 ? 1 : 0);
            std::vector<KIT_STEIM_WORD> words(128);
            int x0 = 0;
            int xn = 0;
            int capacity = 0;
            // For a full record the words read equal the capacity, which kit_steim2_lay needs: a
            // single word fewer is refused with -1.
            const int count =
                kit_steim2_words(record, hdr.get(), words.data(), 128, 1, &x0, &xn, &capacity);
            ASSERT_EQ(count, capacity);
            const int samples = kit_record_samples(record, hdr.get());
            long long counted = 0;
            long long sum = 0;
            for (int w = 0; w < count; ++w) {
                counted += words[static_cast<size_t>(w)].count;
                sum += words[static_cast<size_t>(w)].sum;
            }
            EXPECT_EQ(counted, samples);
            EXPECT_EQ(x0, ints[static_cast<size_t>(before)]);
            EXPECT_EQ(xn, ints[static_cast<size_t>(before + samples - 1)]);
            // The first difference leads from the sample before the record.
            const int previous = before == 0 ? 0 : ints[static_cast<size_t>(before - 1)];
            EXPECT_EQ(words[0].first, x0 - previous);
            EXPECT_EQ(sum, static_cast<long long>(xn) - previous);

            std::vector<char> again(record, record + 512);
            std::fill(again.begin(), again.begin() + 6, '\0');       // sequence number
            std::fill(again.begin() + 20, again.begin() + 32, '\0'); // start time, sample count
            std::fill(again.begin() + 128, again.end(), '\0');       // data frames
            ASSERT_EQ(kit_steim2_lay(again.data(), hdr.get(), words.data(), count, x0, xn, r,
                                     before, c.withB1001 ? 1 : 0),
                      0);
            EXPECT_TRUE(std::equal(again.begin(), again.end(), record));
            // A word short of a full record is refused.
            EXPECT_EQ(kit_steim2_lay(again.data(), hdr.get(), words.data(), count - 1, x0, xn, r,
                                     before, c.withB1001 ? 1 : 0),
                      -1);
            before += samples;
        }
    }
}

// Records packed as IEEE floats have no Steim words, so kit_steim2_words refuses them with -1.
TEST_F(KitPack, SteimWordsAreReadOnlyFromSteim2Records) {
    HdrPtr hdr = makeHeader(IEEE_FP_SP, 512, 40, 1, 1372723200.0);
    std::vector<float> floats(500, 1.25f);
    Packed packed = pack(hdr.get(), floats.data(), 500);
    ASSERT_EQ(packed.status, 0) << packed.message;
    std::vector<KIT_STEIM_WORD> words(128);
    int x0 = 0;
    int xn = 0;
    int capacity = 0;
    EXPECT_EQ(kit_steim2_words(packed.records.get(), hdr.get(), words.data(), 128, 1, &x0, &xn,
                               &capacity),
              -1);
}
