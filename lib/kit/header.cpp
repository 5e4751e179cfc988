// MiniSEED headers, their blockette lists, the header defaults and the
// packing attributes of an encoding.
#include "kit.h"
#include "kit_internal.h"
#include "util.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Stays -1 until get_my_wordorder stores the machine's order from std::endian::native; nothing in
// this file reads it.
int my_wordorder = -1;

namespace {

// Defaults copied into each header by new_data_hdr when it is created, so changing them later
// leaves existing headers as they are; the set_* functions below change them only for known
// values.
int defaultHdrWordorder = SEED_BIG_ENDIAN;
int defaultDataWordorder = SEED_BIG_ENDIAN;
char defaultRecordType = 'D';

// Only the two SEED codes count; used by the word-order setters and by add_blockette.
bool knownWordorder(int wordorder) {
    return wordorder == SEED_LITTLE_ENDIAN || wordorder == SEED_BIG_ENDIAN;
}

// The next pointer is read before the node is freed because it lives inside the node; each entry
// owns both its byte copy and itself.
void freeBlockettes(BS *bs) {
    while (bs != nullptr) {
        BS *next = bs->next;
        std::free(bs->pb);
        std::free(bs);
        bs = next;
    }
}

// kSteimFrame is the size of one Steim frame and also the offset of a record's data section that
// get_ms_attr assumes.
constexpr int kDefaultBlksize = 4096;
constexpr int kSteimFrame = 64;

} // namespace

namespace kit {

// Fixed byte lengths of the blockette types; add_blockette requires the caller's length to equal
// this, and any type not listed gives 0.
int blocketteLength(int type) {
    switch (type) {
    case 100:
        return 12;
    case 200:
        return 52;
    case 201:
        return 60;
    case 300:
    case 310:
        return 60;
    case 320:
        return 64;
    case 390:
        return 28;
    case 395:
        return 16;
    case 400:
        return 16;
    case 500:
        return 200;
    default:
        return 0;
    }
}

// Turns SEED's factor/multiplier pair into a fraction, a multiplier of 0 being taken as 1: (3, -2)
// gives 3/2, (-10, 1) gives 1/10, (-2, -5) gives 1/10; factor 0 gives 0/1.
Ratio ratioOfPair(int factor, int mult) {
    const std::int64_t f = factor;
    const std::int64_t m = mult == 0 ? 1 : mult;
    if (f == 0) {
        return {0, 1};
    }
    if (f > 0 && m > 0) {
        return {f * m, 1};
    }
    if (f > 0) {
        return {f, -m};
    }
    if (m > 0) {
        return {m, -f};
    }
    return {1, f * m};
}

// Rows exist only for the encodings the kit can pack; any other code, INT_24 included, yields
// nullopt. Steim rows have a sample size of 0 and one frame of alignment.
std::optional<EncodingInfo> encodingInfo(int dataType) {
    struct Row {
        int dataType;
        EncodingInfo info;
    };
    static constexpr Row Encodings[] = {
        {INT_16, {2, 2, sizeof(int), 'i'}},           // ints, written in 16 bits
        {INT_32, {4, 4, sizeof(int), 'i'}},           // ints as they are
        {IEEE_FP_SP, {4, 4, sizeof(float), 'f'}},     // floats as they are
        {IEEE_FP_DP, {8, 8, sizeof(double), 'd'}},    // doubles as they are
        {STEIM1, {0, kSteimFrame, sizeof(int), 'i'}}, // ints as differences in frames
        {STEIM2, {0, kSteimFrame, sizeof(int), 'i'}}, // ints as differences in frames
    };
    for (const Row &row : Encodings) {
        if (row.dataType == dataType) {
            return row.info;
        }
    }
    return std::nullopt;
}

} // namespace kit

extern "C" int set_hdr_wordorder(int wordorder) {
    if (!knownWordorder(wordorder)) {
        return -1;
    }
    defaultHdrWordorder = wordorder;
    return 0;
}

extern "C" int set_data_wordorder(int wordorder) {
    if (!knownWordorder(wordorder)) {
        return -1;
    }
    defaultDataWordorder = wordorder;
    return 0;
}

// Only the four SEED quality indicators are accepted.
extern "C" int set_record_type(char record_type) {
    if (record_type != 'D' && record_type != 'R' && record_type != 'Q' && record_type != 'M') {
        return -1;
    }
    defaultRecordType = record_type;
    return 0;
}

extern "C" int get_my_wordorder(void) {
    my_wordorder = std::endian::native == std::endian::big ? SEED_BIG_ENDIAN : SEED_LITTLE_ENDIAN;
    return my_wordorder;
}

// calloc leaves every other field zero, so the blockette list starts null with a count of 0, and
// all three times are set to the start of 1970.
extern "C" DATA_HDR *new_data_hdr(void) {
    auto *hdr = static_cast<DATA_HDR *>(std::calloc(1, sizeof(DATA_HDR)));
    if (hdr == nullptr) {
        if (qlib2_op_mode == QLIB2_CLASSIC) {
            std::fputs("new_data_hdr: out of memory\n", stderr);
        }
        return nullptr;
    }
    hdr->seq_no = 1;
    hdr->blksize = kDefaultBlksize;
    hdr->hdr_wordorder = defaultHdrWordorder;
    hdr->data_wordorder = defaultDataWordorder;
    hdr->record_type = defaultRecordType;
    hdr->sample_rate_mult = 1;
    hdr->begtime = hdr->endtime = hdr->hdrtime = INT_TIME{1970, 0, 0};
    return hdr;
}

extern "C" void free_data_hdr(DATA_HDR *hdr) {
    if (hdr == nullptr) {
        return;
    }
    freeBlockettes(hdr->pblockettes);
    std::free(hdr);
}

extern "C" int add_blockette(DATA_HDR *hdr, const void *str, int type, int l, int wordorder,
                             int where) {
    // where may range from -1 (append) to num_blockettes (also append), and l must be the type's
    // fixed length.
    if (hdr == nullptr || str == nullptr || !knownWordorder(wordorder) ||
        kit::blocketteLength(type) != l || where < -1 || where > hdr->num_blockettes) {
        return 0;
    }
    auto *bytes = static_cast<unsigned char *>(std::malloc(static_cast<std::size_t>(l)));
    auto *entry = static_cast<BS *>(std::calloc(1, sizeof(BS)));
    if (bytes == nullptr || entry == nullptr) {
        std::free(bytes);
        std::free(entry);
        return 0;
    }
    const auto *given = static_cast<const unsigned char *>(str);
    const bool givenBig = wordorder == SEED_BIG_ENDIAN;
    // For blockette 100 the type and the 4-byte rate are read in the caller's order and written
    // big-endian, the next-offset field is zeroed, and the flags and reserved bytes are copied as
    // they are.
    if (type == 100) {
        // Held in SEED order: the rate's bits are carried over unchanged.
        kit::putU16(bytes, kit::getU16(given, givenBig), true);
        kit::putU16(bytes + 2, 0, true);
        kit::putU32(bytes + 4, kit::getU32(given + 4, givenBig), true);
        std::memcpy(bytes + 8, given + 8, 4);
    } else if (givenBig) {
        std::memcpy(bytes, given, static_cast<std::size_t>(l));
    } else {
        // Only blockette 100's layout is known to the kit well enough to turn it.
        std::free(bytes);
        std::free(entry);
        return 0;
    }
    // The type stored in the bytes, now big-endian, must agree with the type argument.
    if (static_cast<int>(kit::getU16(bytes, true)) != type) {
        std::free(bytes);
        std::free(entry);
        return 0;
    }
    entry->pb = bytes;
    entry->len = l;
    entry->type = type;
    entry->wordorder = SEED_BIG_ENDIAN;
    // Walks a pointer to the link to replace: where 1 over entries A, B stops at A's next field
    // and inserts between them; with -1 position never equals where, so the walk ends at the tail.
    BS **link = &hdr->pblockettes;
    for (int position = 0; *link != nullptr && position != where; ++position) {
        link = &(*link)->next;
    }
    entry->next = *link;
    *link = entry;
    ++hdr->num_blockettes;
    return 1;
}

extern "C" MS_ATTR get_ms_attr(DATA_HDR *hdr) {
    MS_ATTR attr{};
    if (hdr == nullptr) {
        std::fputs("get_ms_attr: no header\n", stderr);
        return attr;
    }
    const auto info = kit::encodingInfo(hdr->data_type);
    if (!info) {
        std::fprintf(stderr, "get_ms_attr: data format %d cannot be packed\n", hdr->data_type);
        return attr;
    }
    attr.sample_size = info->sampleSize;
    attr.alignment = info->alignment;
    // With blksize 4096 and Steim-2 this gives 4032 data bytes and 63 frames; a blksize of 64 or
    // less gives 0 of both.
    const int dataBytes = hdr->blksize > kSteimFrame ? hdr->blksize - kSteimFrame : 0;
    attr.nbytes = dataBytes;
    attr.nframes = info->sampleSize == 0 ? dataBytes / kSteimFrame : 0;
    return attr;
}

extern "C" double kit_nominal_rate(int factor, int mult) {
    const kit::Ratio ratio = kit::ratioOfPair(factor, mult);
    return static_cast<double>(ratio.numerator) / static_cast<double>(ratio.denominator);
}

namespace {

// Largest value of a signed 16-bit field, the bound for both numbers of a rate pair.
constexpr long kPairLimit = 32767;

// The simplest fraction numerator / denominator (both at most 32767) whose
// sample interval agrees with nsint to the nanosecond precision the interval
// was computed with; false when none does.
bool RateFraction(unsigned long long nsint, long &numerator, long &denominator) {
    const double rate = 1e9 / static_cast<double>(nsint);
    // Allows 1 ns plus a relative 1e-8 of the interval, matching the precision an interval rounded
    // to whole nanoseconds carries.
    const double tolerance = 1.0 + 1e-8 * static_cast<double>(nsint);
    // Continued-fraction convergents of the rate: the simplest ratios first.
    long h1 = 1, h2 = 0, k1 = 0, k2 = 1;
    double x = rate;
    for (int step = 0; step < 64; ++step) {
        const double whole = std::floor(x);
        if (whole > static_cast<double>(kPairLimit)) {
            return false;
        }
        const long a = static_cast<long>(whole);
        const long hn = a * h1 + h2;
        const long kn = a * k1 + k2;
        if (hn > kPairLimit || kn > kPairLimit) {
            return false;
        }
        // Example: nsint 666666667 gives 1/1 first (off by a third of a second), then 3/2, whose
        // interval 666666666.67 ns lies within the tolerance, so 3 and 2 are returned.
        if (hn > 0) {
            const double candidate = 1e9 * static_cast<double>(kn) / static_cast<double>(hn);
            if (std::fabs(candidate - static_cast<double>(nsint)) <= tolerance) {
                numerator = hn;
                denominator = kn;
                return true;
            }
        }
        h2 = h1;
        h1 = hn;
        k2 = k1;
        k1 = kn;
        const double fraction = x - whole;
        // The rate has become whole within double precision, so no later convergent exists and no
        // match was found.
        if (fraction < 1e-12) {
            return false;
        }
        x = 1.0 / fraction;
    }
    return false;
}

} // namespace

extern "C" int kit_interval_to_factmult(unsigned long long nsint, int *factor, int *mult) {
    if (factor == nullptr || mult == nullptr) {
        return -1;
    }
    *factor = 0;
    *mult = 1;
    // Outputs are set to the no-rate pair before this check, so a zero interval returns -1 with
    // factor 0 and mult 1.
    if (nsint == 0) {
        return -1;
    }
    long numerator = 0;
    long denominator = 0;
    // Examples: 100 Hz gives 100/1 and factor 100; a 10 s period gives 1/10 and factor -10; 1.5 Hz
    // gives 3/2, factor 3 and mult -2.
    if (RateFraction(nsint, numerator, denominator)) {
        if (denominator == 1) {
            *factor = static_cast<int>(numerator);
        } else if (numerator == 1) {
            *factor = -static_cast<int>(denominator); // a period in seconds
        } else {
            *factor = static_cast<int>(numerator);
            *mult = -static_cast<int>(denominator); // factor divided by |mult|
        }
        return 0;
    }
    // Rates no 16-bit fraction states: the nearest a product of two 16-bit
    // numbers can state.
    const double rate = 1e9 / static_cast<double>(nsint);
    // Example: a rate of 100000 samples/s needs multiplier ceil(100000 / 32767) = 4 and factor
    // 25000; below 1 the period is split the same way with both numbers negated.
    if (rate >= 1.0) {
        const int multiplier = static_cast<int>(std::ceil(rate / kPairLimit));
        *factor = roundoff(rate / multiplier);
        *mult = multiplier;
    } else {
        const double period = 1.0 / rate;
        const int multiplier = static_cast<int>(std::ceil(period / kPairLimit));
        *factor = -roundoff(period / multiplier);
        *mult = -multiplier;
    }
    return 0;
}

extern "C" char *trim(char *str) { return utilTrimString(str); }

extern "C" int kit_carried_timing_quality(double elapsed) {
    constexpr long long confirmed = 90;
    constexpr long long lowest = 10;
    constexpr long long step = 600LL * 1000000; // ten minutes, in microseconds
    const double microseconds = std::fabs(elapsed) * 1e6;
    // The limit is 80 steps of ten minutes; a NaN fails the comparison and gets the lowest
    // quality.
    if (!(microseconds < static_cast<double>((confirmed - lowest) * step))) {
        return static_cast<int>(lowest); // also for a time that is not a number
    }
    // Counts started ten-minute steps by rounding up: 600 s gives 1 step and 89, 601 s gives 2
    // steps and 88, 0 s gives 90.
    const long long started = (std::llround(microseconds) + step - 1) / step;
    return static_cast<int>(std::max(lowest, confirmed - started));
}
