// The record packer: turns a kit header and its samples into MiniSEED
// records. libmseed lays the records out and encodes the samples; the kit
// then writes the fields that libmseed derives differently from what the
// header says (sequence numbers, leap-second aware start times, the exact
// rate pair, flags and the header's own blockette contents), so that every
// record carries the header's values.
#include "kit.h"
#include "kit_internal.h"

#include <libmseed.h>
#include <sys/mman.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace {

constexpr int kFixedHeader = 48;
constexpr int kMinBlksize = 128;
constexpr int kMaxBlksize = 32768; // keeps every record's sample count within 16 bits
constexpr int kSteimFrame = 64;
constexpr int kSteimWordsPerFrame = 15; // data words after each frame's control word
constexpr int kB1000Length = 8;
constexpr int kB1001Length = 8;
constexpr int kMaxSequence = 999999;
constexpr int kMaxTimingQuality = 100;
// Activity flag of a record whose samples run across the end of an inserted
// leap second.
constexpr unsigned char kActivityLeapSecondInserted = 0x10;

// Fixed-header offsets of the fields the kit writes itself.
constexpr int kSequenceOffset = 0;
constexpr int kStartTimeOffset = 20;
constexpr int kNumSamplesOffset = 30;
constexpr int kRateFactorOffset = 32;
constexpr int kRateMultOffset = 34;
constexpr int kActivityOffset = 36;
constexpr int kIoOffset = 37;
constexpr int kQualityOffset = 38;
constexpr int kTimeCorrectionOffset = 40;
constexpr int kBeginDataOffset = 44;
constexpr int kFirstBlocketteOffset = 46;

class Messenger {
  public:
    explicit Messenger(char *buffer) : buffer_(buffer) {}

    __attribute__((format(printf, 2, 3))) void report(const char *format, ...) const {
        va_list args;
        va_start(args, format);
        if (buffer_ != nullptr) {
            std::vsnprintf(buffer_, KIT_ERRMSG_LEN, format, args);
        } else {
            std::vfprintf(stderr, format, args);
        }
        va_end(args);
    }

  private:
    char *buffer_;
};

struct FreeDeleter {
    void operator()(char *p) const { std::free(p); }
};

// Where the records go: a buffer the kit allocates once at a size that
// holds the records in every normal case and grows only beyond it, or the
// caller's own.
class RecordSink {
  public:
    RecordSink(char *callerBuffer, std::size_t callerCapacity)
        : callerBuffer_(callerBuffer), capacity_(callerBuffer ? callerCapacity : 0) {}

    // Allocates the kit's buffer at `bytes` before any record arrives, so
    // that it is neither moved nor copied while the records fill it. When
    // that much memory is not to be had, the buffer grows as records come.
    // The whole 2 MiB pages inside a large buffer are advised for huge
    // pages: its fresh memory is then faulted in once per 2 MiB instead of
    // once per 4 KiB (a day of a 100 sps channel makes some 20 MB of
    // records). Pages the records never reach are not touched either way.
    void reserveUpFront(std::size_t bytes) {
        if (callerBuffer_ != nullptr || bytes <= capacity_) {
            return;
        }
        char *fresh = static_cast<char *>(std::malloc(bytes));
        if (fresh == nullptr) {
            return;
        }
        owned_.reset(fresh);
        capacity_ = bytes;
#ifdef MADV_HUGEPAGE
        constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
        const auto start = reinterpret_cast<std::uintptr_t>(fresh);
        const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
        const std::uintptr_t end = (start + bytes) & ~(kHugePage - 1);
        if (end > first) {
            // Only advice: where the kernel takes none, small pages serve.
            (void)madvise(reinterpret_cast<void *>(first), end - first, MADV_HUGEPAGE);
        }
#endif
    }

    void reset(std::size_t keepBytes) {
        used_ = keepBytes;
        keepLimit_ = -1;
        full_ = false;
    }
    void limitRecords(int records) { keepLimit_ = records; }

    // Called by libmseed for each record.
    void take(const char *record, int length) {
        if (failed_ || full_ || keepLimit_ == 0) {
            return;
        }
        const auto bytes = static_cast<std::size_t>(length);
        if (callerBuffer_ != nullptr) {
            if (used_ + bytes > capacity_) {
                full_ = true;
                return;
            }
        } else if (!reserve(used_ + bytes)) {
            failed_ = true;
            return;
        } else {
            populateFor(used_ + bytes);
        }
        std::memcpy(data() + used_, record, bytes);
        used_ += bytes;
        if (keepLimit_ > 0) {
            --keepLimit_;
        }
    }

    unsigned char *bytes() { return reinterpret_cast<unsigned char *>(data()); }
    std::size_t used() const { return used_; }
    bool failed() const { return failed_; }
    bool full() const { return full_; }
    char *release() { return owned_.release(); }

  private:
    char *data() { return callerBuffer_ != nullptr ? callerBuffer_ : owned_.get(); }

    // Where huge pages are off, each 4 KiB page of the buffer would fault in
    // on its own as the records reach it; the pages up to the next 2 MiB
    // boundary past `end` are put in place with one call instead. Advice
    // only, and never past the buffer. With huge pages the faults are few,
    // and memory is not put in place ahead of the records.
    void populateFor(std::size_t end) {
#ifdef MADV_POPULATE_WRITE
        if (end <= populated_ || !populateWorks_ || kit_huge_pages_on() != 0) {
            return;
        }
        constexpr std::uintptr_t kPage = 4096;
        constexpr std::uintptr_t kStep = std::uintptr_t{2} << 20;
        const auto base = reinterpret_cast<std::uintptr_t>(owned_.get());
        const std::uintptr_t from = (base + populated_ + kPage - 1) & ~(kPage - 1);
        const std::uintptr_t limit = (base + capacity_) & ~(kPage - 1);
        const std::uintptr_t to = std::min(((base + end) + kStep - 1) & ~(kStep - 1), limit);
        if (to > from &&
            madvise(reinterpret_cast<void *>(from), to - from, MADV_POPULATE_WRITE) != 0) {
            populateWorks_ = false;
        }
        populated_ = std::max<std::size_t>(end, to - base);
#else
        (void)end;
#endif
    }

    // The fallback for records that hold fewer samples than the up-front
    // size assumed (those cut short by a Steim difference too wide for the
    // encoding): the buffer doubles until the record fits.
    bool reserve(std::size_t needed) {
        if (needed <= capacity_) {
            return true;
        }
        std::size_t grown = capacity_ == 0 ? 65536 : capacity_ * 2;
        while (grown < needed) {
            grown *= 2;
        }
        char *moved = static_cast<char *>(std::realloc(owned_.get(), grown));
        if (moved == nullptr) {
            return false;
        }
        (void)owned_.release();
        owned_.reset(moved);
        capacity_ = grown;
        populated_ = 0;
        return true;
    }

    char *callerBuffer_;
    std::unique_ptr<char, FreeDeleter> owned_;
    std::size_t capacity_;
    std::size_t used_ = 0;
    std::size_t populated_ = 0; // bytes of the owned buffer known to be in place
    bool populateWorks_ = true;
    int keepLimit_ = -1;
    bool full_ = false;
    bool failed_ = false;
};

extern "C" void collectRecord(char *record, int length, void *sink) {
    static_cast<RecordSink *>(sink)->take(record, length);
}

struct MsRecordDeleter {
    void operator()(MSRecord *msr) const {
        msr->datasamples = nullptr; // the caller's samples
        msr_free(&msr);
    }
};
using MsRecordPtr = std::unique_ptr<MSRecord, MsRecordDeleter>;

// What every record of one call shares.
struct Plan {
    const DATA_HDR *hdr;
    const kit::EncodingInfo encoding;
    const bool bigEndian;
    const kit::Ratio rate;
    const int factor;
    const int mult;
    std::vector<const BS *> initBlockettes;
    std::vector<const BS *> headerBlockettes;
    std::int64_t samplesBefore = 0; // of the timeseries, packed by earlier calls
};

int blocketteBytes(std::span<const BS *const> list) {
    int total = 0;
    for (const BS *bs : list) {
        total += bs->len;
    }
    return total;
}

// Offset of the data section for the given blockette bytes (blockette 1000
// included), as libmseed lays records out.
int dataOffset(const Plan &plan, int blockettes) {
    const int end = kFixedHeader + blockettes;
    if (plan.encoding.sampleSize == 0) {
        return (end + kSteimFrame - 1) / kSteimFrame * kSteimFrame;
    }
    return end;
}

bool roomForData(const Plan &plan, int blockettes) {
    const int unit = plan.encoding.sampleSize == 0 ? kSteimFrame : plan.encoding.sampleSize;
    return dataOffset(plan, blockettes) + unit <= plan.hdr->blksize;
}

std::vector<const BS *> listOf(const BS *head) {
    std::vector<const BS *> list;
    for (; head != nullptr; head = head->next) {
        list.push_back(head);
    }
    return list;
}

Plan makePlan(const DATA_HDR *hdr, const kit::EncodingInfo &encoding, const BS *init_bs,
              std::int64_t samplesBefore) {
    const int mult = hdr->sample_rate_mult == 0 ? 1 : hdr->sample_rate_mult;
    return Plan{hdr,
                encoding,
                hdr->hdr_wordorder == SEED_BIG_ENDIAN,
                kit::ratioOfPair(hdr->sample_rate, mult),
                hdr->sample_rate,
                mult,
                listOf(init_bs),
                listOf(hdr->pblockettes),
                samplesBefore};
}

// Blockette 100's body in the machine's order, for libmseed, which turns
// it into the record's order (and sets its rate; the kit writes it again).
std::vector<char> hostBody(const BS *bs) {
    std::vector<char> body(static_cast<std::size_t>(bs->len - 4));
    std::memcpy(body.data(), bs->pb + 4, body.size());
    if (bs->type == 100) {
        const std::uint32_t bits = kit::getU32(bs->pb + 4, true);
        std::memcpy(body.data(), &bits, sizeof bits);
    }
    return body;
}

MsRecordPtr makeTemplate(const Plan &plan, bool withInit, bool withB1001) {
    MsRecordPtr msr(msr_init(nullptr));
    if (!msr) {
        return msr;
    }
    const DATA_HDR &hdr = *plan.hdr;
    std::snprintf(msr->network, sizeof msr->network, "%.*s", DH_NETWORK_LEN, hdr.network_id);
    std::snprintf(msr->station, sizeof msr->station, "%.*s", DH_STATION_LEN, hdr.station_id);
    std::snprintf(msr->location, sizeof msr->location, "%.*s", DH_LOCATION_LEN, hdr.location_id);
    std::snprintf(msr->channel, sizeof msr->channel, "%.*s", DH_CHANNEL_LEN, hdr.channel_id);
    msr->dataquality = hdr.record_type;
    msr->reclen = hdr.blksize;
    msr->encoding = static_cast<int8_t>(hdr.data_type);
    msr->byteorder = plan.bigEndian ? 1 : 0;
    msr->sequence_number = 1;
    msr->samprate = kit_nominal_rate(plan.factor, plan.mult);
    const double nepoch = int_to_nepoch(hdr.begtime);
    msr->starttime = static_cast<hptime_t>(std::llround(nepoch * HPTMODULUS));
    msr->sampletype = plan.encoding.sampleType;

    blkt_1000_s b1000{};
    b1000.encoding = static_cast<uint8_t>(hdr.data_type);
    b1000.byteorder = plan.bigEndian ? 1 : 0;
    if (msr_addblockette(msr.get(), reinterpret_cast<char *>(&b1000), sizeof b1000, 1000, 0) ==
        nullptr) {
        return nullptr;
    }
    auto add = [&](const BS *bs) {
        std::vector<char> body = hostBody(bs);
        return msr_addblockette(msr.get(), body.data(), static_cast<int>(body.size()), bs->type,
                                0) != nullptr;
    };
    if (withInit) {
        for (const BS *bs : plan.initBlockettes) {
            if (!add(bs)) {
                return nullptr;
            }
        }
    }
    for (const BS *bs : plan.headerBlockettes) {
        if (!add(bs)) {
            return nullptr;
        }
    }
    if (withB1001) {
        blkt_1001_s b1001{};
        if (msr_addblockette(msr.get(), reinterpret_cast<char *>(&b1001), sizeof b1001, 1001, 0) ==
            nullptr) {
            return nullptr;
        }
    }
    auto *state = static_cast<StreamState *>(std::calloc(1, sizeof(StreamState)));
    if (state == nullptr) {
        return nullptr;
    }
    msr->ststate = state;
    return msr;
}

enum class RunResult { ok, noMemory, packerFailed };

// Packs `count` samples from `samples` with the given template options and
// appends the records to the sink; `history` seeds the first Steim difference.
RunResult packRun(const Plan &plan, const char *samples, int count, int history, bool withInit,
                  bool withB1001, RecordSink &sink) {
    kit_pack_ready();
    MsRecordPtr msr = makeTemplate(plan, withInit, withB1001);
    if (!msr) {
        return RunResult::noMemory;
    }
    msr->datasamples = const_cast<char *>(samples);
    msr->numsamples = count;
    msr->samplecnt = count;
    msr->ststate->lastintsample = history;
    msr->ststate->comphistory = plan.encoding.sampleSize == 0 ? 1 : 0;
    int64_t packed = 0;
    const int records = msr_pack(msr.get(), collectRecord, &sink, &packed, 1, 0);
    if (sink.failed()) {
        return RunResult::noMemory;
    }
    return records < 0 ? RunResult::packerFailed : RunResult::ok;
}

// Time of the sample that follows `before` samples of a timeseries that
// starts at `begtime`, rounded to the microsecond.
INT_TIME timeAfter(const INT_TIME &begtime, const kit::Ratio &rate, std::int64_t before) {
    if (rate.numerator == 0 || before == 0) {
        return begtime;
    }
    using Wide = unsigned __int128;
    const Wide scaled = static_cast<Wide>(before) * 1000000u * static_cast<Wide>(rate.denominator);
    const Wide rounded =
        (scaled + static_cast<Wide>(rate.numerator) / 2) / static_cast<Wide>(rate.numerator);
    const auto usec = static_cast<std::int64_t>(rounded);
    return add_time(begtime, static_cast<int>(usec / 1000000), static_cast<int>(usec % 1000000));
}

// Start time of the record whose first sample follows `before` samples.
INT_TIME recordStart(const Plan &plan, std::int64_t beforeInCall) {
    return timeAfter(plan.hdr->begtime, plan.rate, plan.samplesBefore + beforeInCall);
}

// A start time the fixed header's 100-microsecond resolution cannot hold.
bool startNeedsMicroseconds(const INT_TIME &start) { return start.usec % 100 != 0; }

int recordSamples(const Plan &plan, const unsigned char *record) {
    return static_cast<int>(kit::getU16(record + kNumSamplesOffset, plan.bigEndian));
}

// Whether any record's start time needs microseconds beyond the fixed
// header's 100-microsecond resolution.
bool needsMicroseconds(const Plan &plan, RecordSink &sink) {
    if (plan.hdr->quality_runs != nullptr) {
        return true; // every record states its timing quality
    }
    const std::size_t blksize = static_cast<std::size_t>(plan.hdr->blksize);
    std::int64_t before = 0;
    for (std::size_t at = 0; at + blksize <= sink.used(); at += blksize) {
        if (startNeedsMicroseconds(recordStart(plan, before))) {
            return true;
        }
        before += recordSamples(plan, sink.bytes() + at);
    }
    return false;
}

// Whether records need blockette 1001, when that is known before they are
// laid out: the timeseries starts at the header's time, so a start with a
// rest below 100 microseconds needs it; and when every sample's time lies a
// whole multiple of 100 microseconds from the start (the sample interval,
// 1e6 * denominator / numerator microseconds, is such a multiple, and the
// timeseries' span fits recordStart's arithmetic), every record start keeps
// the first one's rest, so none does. Unknown when the answer depends on
// where the records start.
enum class Microseconds { Needed, NotNeeded, Unknown };

Microseconds microsecondsKnownBefore(const Plan &plan, std::int64_t count) {
    // Records that state their own timing quality carry the blockette anyway.
    if (plan.hdr->quality_runs != nullptr || startNeedsMicroseconds(plan.hdr->begtime)) {
        return Microseconds::Needed;
    }
    const kit::Ratio &rate = plan.rate;
    if (rate.numerator == 0) {
        return Microseconds::NotNeeded; // every record starts at the header's time
    }
    // 1e6 * denominator / numerator is a multiple of 100 exactly when
    // numerator divides 10000 * denominator.
    if ((10000 * rate.denominator) % rate.numerator != 0) {
        return Microseconds::Unknown;
    }
    const std::int64_t interval = 1000000 * rate.denominator / rate.numerator;
    if (interval > std::numeric_limits<std::int64_t>::max() / count) {
        return Microseconds::Unknown;
    }
    return Microseconds::NotNeeded;
}

// Bytes that hold the records of `count` samples in every normal case.
// `blockettes` are the bytes of blockettes in every record (blockette 1000
// included). Every record but the last fills its data section: with the
// fixed-size encodings a sample per sample size; with Steim at least one
// difference per data word, 15 words of each 64-byte frame (the first word
// is the frame's control word) less the first frame's two words for the
// first and last sample. One record more covers the first record when it
// carries the one-time blockettes and is cut short for them. Records cut
// short by differences too wide for the encoding are not counted.
std::size_t expectedRecordBytes(const Plan &plan, int count, int blockettes) {
    const int data = plan.hdr->blksize - dataOffset(plan, blockettes);
    int fewest = plan.encoding.sampleSize == 0 ? data / kSteimFrame * kSteimWordsPerFrame - 2
                                               : data / plan.encoding.sampleSize;
    fewest = fewest < 1 ? 1 : fewest;
    const auto records = static_cast<std::size_t>((std::int64_t{count} + fewest - 1) / fewest + 1);
    return records * static_cast<std::size_t>(plan.hdr->blksize);
}

void writeBlocketteBody(const Plan &plan, unsigned char *target, const BS *bs) {
    if (bs->type == 100) {
        kit::putU32(target + 4, kit::getU32(bs->pb + 4, true), plan.bigEndian);
        std::memcpy(target + 8, bs->pb + 8, 4);
    } else {
        std::memcpy(target + 4, bs->pb + 4, static_cast<std::size_t>(bs->len - 4));
    }
}

// The timing quality of the record that holds `count` samples after
// `before` of the call: the lowest of the quality runs that hold any of
// them, or the header's one quality.
int recordQuality(const Plan &plan, std::int64_t before, std::int64_t count) {
    const DATA_HDR &hdr = *plan.hdr;
    if (hdr.quality_runs == nullptr || hdr.num_quality_runs <= 0) {
        return hdr.timing_quality;
    }
    const std::span<const KIT_QUALITY_RUN> runs(hdr.quality_runs,
                                                static_cast<std::size_t>(hdr.num_quality_runs));
    const std::int64_t first = plan.samplesBefore + before;
    const std::int64_t end = first + std::max<std::int64_t>(count, 1);
    // The run that holds the record's first sample, and those that begin
    // before its end.
    auto at = std::upper_bound(
        runs.begin(), runs.end(), first,
        [](std::int64_t sample, const KIT_QUALITY_RUN &run) { return sample < run.first; });
    if (at != runs.begin()) {
        --at;
    }
    int lowest = kMaxTimingQuality;
    for (; at != runs.end() && at->first < end; ++at) {
        lowest = std::min(lowest, std::clamp(at->quality, 0, kMaxTimingQuality));
    }
    return lowest;
}

// Writes the header's own values into record `index` of the call.
bool finishRecord(const Plan &plan, unsigned char *record, int index, std::int64_t before,
                  bool withInit, bool withB1001) {
    const DATA_HDR &hdr = *plan.hdr;
    const bool big = plan.bigEndian;
    kit_put_sequence_number(reinterpret_cast<char *>(record), hdr.seq_no, index);

    // With blockette 1001 the fixed header holds the start rounded to the
    // nearest 100 microseconds and the blockette the signed rest, -50 to +49,
    // the form libmseed itself writes; rounding across a leap second or a
    // year end is done in kit time.
    const INT_TIME start = recordStart(plan, before);
    int microseconds = 0;
    INT_TIME headerTime = start;
    if (withB1001) {
        const int rest = start.usec % 100;
        microseconds = rest >= 50 ? rest - 100 : rest;
        headerTime = add_time(start, 0, -microseconds);
    }
    const EXT_TIME et = int_to_ext(headerTime);
    unsigned char *time = record + kStartTimeOffset;
    kit::putU16(time, static_cast<unsigned>(et.year), big);
    kit::putU16(time + 2, static_cast<unsigned>(et.doy), big);
    time[4] = static_cast<unsigned char>(et.hour);
    time[5] = static_cast<unsigned char>(et.minute);
    time[6] = static_cast<unsigned char>(et.second);
    time[7] = 0;
    kit::putU16(time + 8, static_cast<unsigned>(et.usec / 100), big);

    kit::putU16(record + kRateFactorOffset, static_cast<unsigned>(plan.factor) & 0xffff, big);
    kit::putU16(record + kRateMultOffset, static_cast<unsigned>(plan.mult) & 0xffff, big);
    // Readers take the leap-second flag to mean that the start time plus
    // (samples - 1) intervals overstates the record's last sample time by the
    // inserted second, and subtract it. That holds for the records whose
    // samples run from before the end of 23:59:60 (the next midnight) to at
    // or after it, a record that starts within 23:59:60 and ends after it
    // among them; one that ends within 23:59:60, or starts at or after its
    // end, reads right without the flag.
    const int samples = recordSamples(plan, record);
    const INT_TIME lastSample = samples > 0 ? recordStart(plan, before + samples - 1) : start;
    record[kActivityOffset] = hdr.activity_flags;
    if (kit::insertedLeapSecondEndsWithin(start, lastSample)) {
        record[kActivityOffset] |= kActivityLeapSecondInserted;
    }
    record[kIoOffset] = hdr.io_flags;
    record[kQualityOffset] = hdr.data_quality_flags;
    kit::putU32(record + kTimeCorrectionOffset,
                static_cast<std::uint32_t>(hdr.num_ticks_correction), big);

    // The chain as the template laid it: 1000, one-time, header's, 1001.
    std::vector<const BS *> expected;
    if (withInit) {
        expected = plan.initBlockettes;
    }
    expected.insert(expected.end(), plan.headerBlockettes.begin(), plan.headerBlockettes.end());
    std::size_t next = 0;
    bool sawB1001 = false;
    unsigned offset = kit::getU16(record + kFirstBlocketteOffset, big);
    int guard = 0;
    while (offset != 0) {
        if (offset + 4 > static_cast<unsigned>(hdr.blksize) || ++guard > 64) {
            return false;
        }
        unsigned char *blockette = record + offset;
        const unsigned type = kit::getU16(blockette, big);
        if (type == 1001) {
            blockette[4] = static_cast<unsigned char>(
                recordQuality(plan, before, recordSamples(plan, record)));
            blockette[5] = static_cast<unsigned char>(static_cast<signed char>(microseconds));
            sawB1001 = true;
        } else if (type != 1000) {
            if (next >= expected.size() || static_cast<unsigned>(expected[next]->type) != type ||
                offset + static_cast<unsigned>(expected[next]->len) >
                    static_cast<unsigned>(hdr.blksize)) {
                return false;
            }
            writeBlocketteBody(plan, blockette, expected[next]);
            ++next;
        }
        offset = kit::getU16(blockette + 2, big);
    }
    return next == expected.size() && sawB1001 == withB1001;
}

struct Packed {
    int records = 0;
    std::int64_t samples = 0;
};

// Widest difference, in bits, that a Steim encoding can write; 0 for the
// encodings that write samples as they are.
int differenceBits(int dataType) {
    switch (dataType) {
    case STEIM1:
        return 32;
    case STEIM2:
        return 30;
    default:
        return 0;
    }
}

bool fitsDifference(std::int64_t difference, int bits) {
    const std::int64_t limit = std::int64_t{1} << (bits - 1);
    return difference >= -limit && difference < limit;
}

// The runs of samples that can be handed to libmseed's encoder at once: a
// run ends before every sample whose difference to its predecessor is too
// wide for the encoding, which would make the encoder refuse the whole
// series. Such a sample opens a record of its own instead: decoding starts
// every record from its first sample (X0) and never uses that sample's
// difference, so the run is seeded with a history that makes the difference
// fit. Returns the index where each run starts.
std::vector<int> runStarts(const int *samples, int count, int bits) {
    std::vector<int> starts{0};
    if (bits == 0) {
        return starts;
    }
    for (int i = 1; i < count; ++i) {
        if (!fitsDifference(std::int64_t{samples[i]} - samples[i - 1], bits)) {
            starts.push_back(i);
        }
    }
    return starts;
}

} // namespace

namespace {

// ms_pack2_data with the options of kit_pack_continued: `samplesBefore`
// samples of the timeseries lie before these; `forcedB1001` -1 decides
// blockette 1001 from the start times, 0 or 1 imposes it; `needsB1001`
// (may be null) tells whether some start time needs microseconds.
int packSamples(DATA_HDR *hdr, BS *init_bs, int num_samples, void *data, int *n_blocks,
                int *n_samples, char **pp_ms, int ms_len, char *p_errmsg,
                std::int64_t samplesBefore, int forcedB1001, int *needsB1001) {
    const Messenger messages(p_errmsg);
    if (hdr == nullptr || n_blocks == nullptr || n_samples == nullptr || pp_ms == nullptr) {
        messages.report("ms_pack2_data: header or result argument missing\n");
        return -2;
    }
    *n_blocks = 0;
    *n_samples = 0;
    const int blksize = hdr->blksize;
    if (blksize < kMinBlksize || blksize > kMaxBlksize || (blksize & (blksize - 1)) != 0) {
        messages.report("Warning: invalid blksize: %d\n", blksize);
        return -2;
    }
    // Nothing to pack is a result, not an error worth a message: callers
    // expect the kit to speak only about record lengths it cannot make.
    if (num_samples <= 0 || data == nullptr) {
        return -2;
    }
    const auto encoding = kit::encodingInfo(hdr->data_type);
    if (!encoding) {
        messages.report("ms_pack2_data: data format %d cannot be packed\n", hdr->data_type);
        return -2;
    }
    if (hdr->hdr_wordorder != hdr->data_wordorder ||
        (hdr->hdr_wordorder != SEED_BIG_ENDIAN && hdr->hdr_wordorder != SEED_LITTLE_ENDIAN)) {
        messages.report("ms_pack2_data: header word order %d and data word order %d differ\n",
                        hdr->hdr_wordorder, hdr->data_wordorder);
        return -2;
    }
    const int mult = hdr->sample_rate_mult == 0 ? 1 : hdr->sample_rate_mult;
    if (hdr->sample_rate < -32768 || hdr->sample_rate > 32767 || mult < -32768 || mult > 32767) {
        messages.report("ms_pack2_data: sample rate %d, multiplier %d do not fit a record\n",
                        hdr->sample_rate, hdr->sample_rate_mult);
        return -2;
    }
    if (hdr->seq_no < 0) {
        messages.report("ms_pack2_data: sequence number %d out of range\n", hdr->seq_no);
        return -2;
    }
    if (hdr->timing_quality < 0 || hdr->timing_quality > kMaxTimingQuality) {
        messages.report("ms_pack2_data: timing quality %d outside 0 to %d\n", hdr->timing_quality,
                        kMaxTimingQuality);
        return -2;
    }
    if (ms_len < 0 || (ms_len > 0 && *pp_ms == nullptr)) {
        messages.report("ms_pack2_data: no record buffer of %d bytes\n", ms_len);
        return -2;
    }

    const bool isInteger = encoding->sampleType == 'i';
    Plan plan = makePlan(hdr, *encoding, init_bs, samplesBefore);
    for (const auto *list : {&plan.initBlockettes, &plan.headerBlockettes}) {
        for (const BS *bs : *list) {
            if (bs->pb == nullptr || kit::blocketteLength(bs->type) != bs->len ||
                static_cast<int>(kit::getU16(bs->pb, true)) != bs->type ||
                (!plan.bigEndian && bs->type != 100)) {
                messages.report("ms_pack2_data: blockette %d of %d bytes cannot be written\n",
                                bs->type, bs->len);
                return -2;
            }
        }
    }
    const int headerBytes = kB1000Length + blocketteBytes(plan.headerBlockettes);
    const int initBytes = blocketteBytes(plan.initBlockettes);
    if (!roomForData(plan, headerBytes + initBytes)) {
        messages.report("ms_pack2_data: record length %d leaves no room for data after %d "
                        "bytes of header and blockettes\n",
                        blksize, kFixedHeader + headerBytes + initBytes);
        return -2;
    }

    // Whether the records carry blockette 1001 is decided on their layout
    // without it. Where that layout cannot change the answer it is known
    // now and the samples are packed once; a blockette 1001 that leaves the
    // records no room for data is reported as when the layout decided.
    Microseconds known = microsecondsKnownBefore(plan, samplesBefore + num_samples);
    const bool roomForB1001 = roomForData(plan, headerBytes + initBytes + kB1001Length);
    if (known == Microseconds::Needed && !roomForB1001) {
        known = Microseconds::Unknown;
    }

    RecordSink sink(ms_len > 0 ? *pp_ms : nullptr, static_cast<std::size_t>(ms_len));
    sink.reserveUpFront(expectedRecordBytes(
        plan, num_samples,
        headerBytes + (known != Microseconds::NotNeeded && roomForB1001 ? kB1001Length : 0)));
    const char *samples = static_cast<const char *>(data);
    const int *integers = static_cast<const int *>(data);
    // The most samples one record can hold bounds the one-time blockettes'
    // run: Steim-2 packs at most 7 differences into a 32-bit word.
    const int perRecordBound =
        encoding->sampleSize == 0 ? blksize / 4 * 7 : blksize / encoding->sampleSize;

    const int bits = differenceBits(hdr->data_type);
    const std::vector<int> starts = runStarts(integers, isInteger ? num_samples : 0, bits);
    // The difference of a run's first sample starts from the sample before
    // it (or from the previous call's last sample), unless it is too wide.
    auto historyAt = [&](int index) {
        if (bits == 0) {
            return hdr->xm1;
        }
        const int previous = index > 0 ? integers[index - 1] : hdr->xm1;
        return fitsDifference(std::int64_t{integers[index]} - previous, bits) ? previous
                                                                              : integers[index];
    };

    auto packAll = [&](bool withB1001, Packed &packed) -> int {
        sink.reset(0);
        packed = Packed{};
        bool initPending = !plan.initBlockettes.empty();
        std::size_t run = 0;
        int start = 0;
        while (start < num_samples && !sink.full()) {
            while (run + 1 < starts.size() && starts[run + 1] <= start) {
                ++run;
            }
            const int end = run + 1 < starts.size() ? starts[run + 1] : num_samples;
            int count = end - start;
            const std::size_t recordsBefore = sink.used();
            if (initPending) {
                // Only the first record carries the one-time blockettes.
                count = count < perRecordBound ? count : perRecordBound;
                sink.limitRecords(1);
            }
            const RunResult result =
                packRun(plan, samples + std::size_t(start) * plan.encoding.elementSize, count,
                        historyAt(start), initPending, withB1001, sink);
            if (result != RunResult::ok) {
                return result == RunResult::noMemory ? -1 : -3;
            }
            if (initPending) {
                sink.limitRecords(-1);
                if (sink.used() == recordsBefore) {
                    return sink.full() ? -4 : -3;
                }
                start += recordSamples(plan, sink.bytes() + recordsBefore);
                initPending = false;
            } else {
                start = end;
            }
        }
        const std::size_t recordBytes = static_cast<std::size_t>(blksize);
        packed.records = static_cast<int>(sink.used() / recordBytes);
        for (int r = 0; r < packed.records; ++r) {
            packed.samples += recordSamples(plan, sink.bytes() + std::size_t(r) * recordBytes);
        }
        return packed.records == 0 ? (sink.full() ? -4 : -3) : 0;
    };

    Packed packed;
    // Blockette 1001 goes on every record when any record's start needs
    // microseconds. Where the start times tell that without packing, one pass
    // does; otherwise the layout without the blockette decides.
    bool withB1001 = forcedB1001 == 1 || (forcedB1001 == -1 && known == Microseconds::Needed);
    int status = packAll(withB1001, packed);
    const bool needed =
        status == 0 && (known == Microseconds::Unknown ? needsMicroseconds(plan, sink)
                                                       : known == Microseconds::Needed);
    if (needsB1001 != nullptr) {
        *needsB1001 = needed ? 1 : 0;
    }
    if (needed && forcedB1001 == -1 && !withB1001) {
        withB1001 = true;
        if (!roomForB1001) {
            messages.report("ms_pack2_data: record length %d leaves no room for data and the "
                            "start time's microseconds\n",
                            blksize);
            return -2;
        }
        status = packAll(withB1001, packed);
    }
    if (status == -1) {
        messages.report("ms_pack2_data: out of memory\n");
        return -1;
    }
    if (status == -4) {
        messages.report("ms_pack2_data: buffer of %d bytes holds no %d-byte record\n", ms_len,
                        blksize);
        return -2;
    }
    if (status != 0) {
        messages.report("ms_pack2_data: packing %s.%s.%s.%s failed\n", hdr->station_id,
                        hdr->network_id, hdr->channel_id, hdr->location_id);
        return -1;
    }

    std::int64_t before = 0;
    for (int r = 0; r < packed.records; ++r) {
        unsigned char *record = sink.bytes() + std::size_t(r) * std::size_t(blksize);
        const bool withInit = r == 0 && !plan.initBlockettes.empty();
        if (!finishRecord(plan, record, r, before, withInit, withB1001)) {
            messages.report("ms_pack2_data: unexpected blockette chain in record %d\n", r);
            return -1;
        }
        before += recordSamples(plan, record);
    }
    if (isInteger) {
        hdr->xm1 = integers[packed.samples - 1];
    }
    *n_blocks = packed.records;
    *n_samples = static_cast<int>(packed.samples);
    if (ms_len == 0) {
        *pp_ms = sink.release();
    }
    return 0;
}

} // namespace

extern "C" int kit_sequence_number(int seq_no, long long index) {
    return static_cast<int>((std::int64_t{seq_no} - 1 + index) % kMaxSequence + 1);
}

// Six digits wrap from 999999 to 1; a caller that counts on past them (a
// channel written for long) gets the numbers the count wraps to.
extern "C" void kit_put_sequence_number(char *record, int seq_no, long long index) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%06d", kit_sequence_number(seq_no, index));
    std::memcpy(record + kSequenceOffset, digits, 6);
}

extern "C" int ms_pack2_data(DATA_HDR *hdr, BS *init_bs, int num_samples, void *data, int *n_blocks,
                             int *n_samples, char **pp_ms, int ms_len, char *p_errmsg) {
    return packSamples(hdr, init_bs, num_samples, data, n_blocks, n_samples, pp_ms, ms_len,
                       p_errmsg, 0, -1, nullptr);
}

extern "C" int kit_record_samples(const char *record, const DATA_HDR *hdr) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(record);
    return static_cast<int>(
        kit::getU16(bytes + kNumSamplesOffset, hdr->hdr_wordorder == SEED_BIG_ENDIAN));
}

extern "C" int kit_record_has_blockette(const char *record, const DATA_HDR *hdr, int type) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(record);
    const bool big = hdr->hdr_wordorder == SEED_BIG_ENDIAN;
    unsigned offset = kit::getU16(bytes + kFirstBlocketteOffset, big);
    for (int guard = 0;
         offset != 0 && offset + 4 <= static_cast<unsigned>(hdr->blksize) && guard < 64; ++guard) {
        if (kit::getU16(bytes + offset, big) == static_cast<unsigned>(type)) {
            return 1;
        }
        offset = kit::getU16(bytes + offset + 2, big);
    }
    return 0;
}

extern "C" void kit_pack_ready(void) {
    static std::once_flag once;
    std::call_once(once, [] {
        MsRecordPtr msr(msr_init(nullptr));
        if (!msr) {
            return;
        }
        std::int32_t sample = 0;
        std::snprintf(msr->network, sizeof msr->network, "XX");
        msr->reclen = kMinBlksize * 4;
        msr->encoding = DE_STEIM2;
        msr->byteorder = 1;
        msr->samprate = 1.0;
        msr->sampletype = 'i';
        msr->datasamples = &sample;
        msr->numsamples = 1;
        msr->samplecnt = 1;
        // Reading the record back makes the reader's settings too.
        std::vector<char> record;
        int64_t packed = 0;
        msr_pack(
            msr.get(),
            [](char *bytes, int length, void *into) {
                static_cast<std::vector<char> *>(into)->assign(bytes, bytes + length);
            },
            &record, &packed, 1, 0);
        MSRecord *read = nullptr;
        if (!record.empty()) {
            msr_unpack(record.data(), static_cast<int>(record.size()), &read, 1, 0);
        }
        msr_free(&read);
    });
}

extern "C" int kit_huge_pages_on(void) {
    static const int on = [] {
        if (prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0) > 0) {
            return 0;
        }
        FILE *setting = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r");
        if (setting == nullptr) {
            return 0;
        }
        char text[128] = "";
        const size_t got = std::fread(text, 1, sizeof text - 1, setting);
        std::fclose(setting);
        text[got] = '\0';
        return got > 0 && std::strstr(text, "[never]") == nullptr ? 1 : 0;
    }();
    return on;
}

extern "C" int kit_start_needs_microseconds(const DATA_HDR *hdr, long long samples_before) {
    if (hdr == nullptr || samples_before < 0) {
        return 0;
    }
    const int mult = hdr->sample_rate_mult == 0 ? 1 : hdr->sample_rate_mult;
    const INT_TIME start =
        timeAfter(hdr->begtime, kit::ratioOfPair(hdr->sample_rate, mult), samples_before);
    return hdr->quality_runs != nullptr || startNeedsMicroseconds(start) ? 1 : 0;
}

extern "C" INT_TIME kit_sample_time(const DATA_HDR *hdr, long long samples_before) {
    const int mult = hdr->sample_rate_mult == 0 ? 1 : hdr->sample_rate_mult;
    return timeAfter(hdr->begtime, kit::ratioOfPair(hdr->sample_rate, mult),
                     samples_before < 0 ? 0 : samples_before);
}

extern "C" long long kit_samples_before(const DATA_HDR *hdr, INT_TIME when) {
    const int mult = hdr->sample_rate_mult == 0 ? 1 : hdr->sample_rate_mult;
    const kit::Ratio rate = kit::ratioOfPair(hdr->sample_rate, mult);
    const double usec = tdiff(when, hdr->begtime);
    if (usec <= 0) {
        return 0;
    }
    if (rate.numerator == 0) {
        return std::numeric_limits<long long>::max(); // every sample is at the header's time
    }
    auto before = [&](long long count) {
        return tdiff(timeAfter(hdr->begtime, rate, count), when) < 0;
    };
    // The estimate from the real arithmetic is off by a sample at most; the
    // packer's own rounding decides.
    auto count = static_cast<long long>(std::ceil(usec * static_cast<double>(rate.numerator) /
                                                  (1e6 * static_cast<double>(rate.denominator))));
    while (count > 0 && !before(count - 1)) {
        --count;
    }
    while (before(count)) {
        ++count;
    }
    return count;
}

extern "C" int kit_pack_continued(DATA_HDR *hdr, long long samples_before, int with_b1001,
                                  int num_samples, void *data, int *n_blocks, int *n_samples,
                                  char **pp_ms, int *needs_b1001, char *p_errmsg) {
    if (samples_before < 0 || with_b1001 < -1 || with_b1001 > 1) {
        Messenger(p_errmsg).report("kit_pack_continued: %lld samples before, blockette 1001 "
                                   "choice %d\n",
                                   samples_before, with_b1001);
        return -2;
    }
    return packSamples(hdr, nullptr, num_samples, data, n_blocks, n_samples, pp_ms, 0, p_errmsg,
                       samples_before, with_b1001, needs_b1001);
}

namespace {

// Where a Steim record's frames begin and how many it holds; false for a
// record whose data section is not whole frames.
bool steimFrames(const unsigned char *record, const DATA_HDR &hdr, int &begin, int &frames) {
    begin = static_cast<int>(
        kit::getU16(record + kBeginDataOffset, hdr.hdr_wordorder == SEED_BIG_ENDIAN));
    if (begin < kFixedHeader || begin % kSteimFrame != 0 || begin >= hdr.blksize) {
        return false;
    }
    frames = (hdr.blksize - begin) / kSteimFrame;
    return true;
}

// The differences of a data word: their count and width by the word's code
// and, for codes 2 and 3, its two top bits; false for a layout Steim-2 does
// not have.
bool readSteim2Word(std::uint32_t word, unsigned code, bool sums, KIT_STEIM_WORD &out) {
    int bits = 0;
    int count = 0;
    const unsigned top = word >> 30;
    if (code == 1) {
        bits = 8;
        count = 4;
    } else if (code == 2 && top != 0) {
        static constexpr int width[] = {0, 30, 15, 10};
        bits = width[top];
        count = static_cast<int>(top);
    } else if (code == 3 && top != 3) {
        static constexpr int width[] = {6, 5, 4};
        bits = width[top];
        count = 5 + static_cast<int>(top);
    } else {
        return false;
    }
    out = KIT_STEIM_WORD{word, static_cast<unsigned char>(code), static_cast<unsigned char>(count),
                         0, 0};
    if (!sums) {
        return true;
    }
    const std::uint32_t mask = (std::uint32_t{1} << bits) - 1;
    for (int k = 0; k < count; ++k) {
        const std::uint32_t field = (word >> ((count - 1 - k) * bits)) & mask;
        const std::int64_t value = field >= (std::uint32_t{1} << (bits - 1))
                                       ? std::int64_t{field} - (std::int64_t{1} << bits)
                                       : std::int64_t{field};
        if (k == 0) {
            out.first = static_cast<int>(value);
        }
        out.sum += value;
    }
    return true;
}

} // namespace

extern "C" int kit_steim2_words(const char *record, const DATA_HDR *hdr, KIT_STEIM_WORD *words,
                                int room, int with_sums, int *x0, int *xn, int *capacity) {
    if (record == nullptr || hdr == nullptr || hdr->data_type != STEIM2 ||
        hdr->blksize < kMinBlksize || hdr->blksize > kMaxBlksize || words == nullptr ||
        x0 == nullptr || xn == nullptr || capacity == nullptr) {
        return -1;
    }
    const auto *bytes = reinterpret_cast<const unsigned char *>(record);
    int begin = 0;
    int frames = 0;
    if (!steimFrames(bytes, *hdr, begin, frames)) {
        return -1;
    }
    const bool big = hdr->data_wordorder == SEED_BIG_ENDIAN;
    *capacity = frames * kSteimWordsPerFrame - 2;
    int count = 0;
    for (int f = 0; f < frames; ++f) {
        const unsigned char *frame = bytes + begin + f * kSteimFrame;
        const std::uint32_t control = kit::getU32(frame, big);
        for (int w = 1; w <= kSteimWordsPerFrame; ++w) {
            const std::uint32_t word = kit::getU32(frame + 4 * w, big);
            if (f == 0 && w <= 2) {
                *(w == 1 ? x0 : xn) = static_cast<int>(word);
                continue;
            }
            const unsigned code = (control >> (30 - 2 * w)) & 3u;
            if (code == 0) {
                return count;
            }
            if (count == room || !readSteim2Word(word, code, with_sums != 0, words[count])) {
                return -1;
            }
            ++count;
        }
    }
    return count;
}

extern "C" int kit_steim2_lay(char *record, const DATA_HDR *hdr, const KIT_STEIM_WORD *words,
                              int count, int x0, int xn, long long index, long long samples_before,
                              int with_b1001) {
    if (record == nullptr || hdr == nullptr || words == nullptr || hdr->data_type != STEIM2 ||
        hdr->blksize < kMinBlksize || hdr->blksize > kMaxBlksize ||
        hdr->hdr_wordorder != hdr->data_wordorder || index < 0 || index > INT32_MAX ||
        samples_before < 0 || (with_b1001 != 0 && with_b1001 != 1)) {
        return -1;
    }
    auto *bytes = reinterpret_cast<unsigned char *>(record);
    int begin = 0;
    int frames = 0;
    if (!steimFrames(bytes, *hdr, begin, frames) || count != frames * kSteimWordsPerFrame - 2) {
        return -1;
    }
    const bool big = hdr->data_wordorder == SEED_BIG_ENDIAN;
    long long samples = 0;
    int next = 0;
    for (int f = 0; f < frames; ++f) {
        unsigned char *frame = bytes + begin + f * kSteimFrame;
        std::uint32_t control = 0;
        int w = 1;
        if (f == 0) {
            kit::putU32(frame + 4, static_cast<std::uint32_t>(x0), big);
            kit::putU32(frame + 8, static_cast<std::uint32_t>(xn), big);
            w = 3;
        }
        for (; w <= kSteimWordsPerFrame; ++w, ++next) {
            control |= std::uint32_t{words[next].code} << (30 - 2 * w);
            kit::putU32(frame + 4 * w, words[next].word, big);
            samples += words[next].count;
        }
        kit::putU32(frame, control, big);
    }
    if (samples > 0xffff) {
        return -1;
    }
    kit::putU16(bytes + kNumSamplesOffset, static_cast<unsigned>(samples), big);
    const auto encoding = kit::encodingInfo(hdr->data_type);
    if (!encoding) {
        return -1;
    }
    const Plan plan = makePlan(hdr, *encoding, nullptr, samples_before);
    return finishRecord(plan, bytes, static_cast<int>(index), 0, false, with_b1001 == 1) ? 0 : -1;
}
