// Timeseries accumulation: begins a channel's timeseries on a packet, appends
// accepted packets' times and samples, and keeps the sample buffer, counters,
// average rate and max-error record up to date.
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sys/mman.h>
#include <vector>

#include "channels.h"
#include "kit.h"
#include "run_state.h"
#include "samples.h"

namespace {

// The buffer starts large enough for a few packets of any type and grows in
// big steps, so a long timeseries needs few reallocations.
constexpr size_t InitialSamples = 30000;
constexpr size_t GrowthSamples = 10000;

// Sample buffers live in reservations of whole huge pages that double when
// they fill: their pages are zero when first touched (no zero-fill of our
// own), growth moves page tables instead of copying samples, and a long
// timeseries faults in few large pages instead of many small ones. The
// capacity the channel record states (nalloc) follows its own rule inside
// the reservation.
constexpr size_t HugePageBytes = size_t{2} << 20;

using Reservation = PakvertRun::Reservation;

Reservation *reservationOf(const void *base) {
    for (Reservation &reservation : pakvert_run().reservations) {
        if (reservation.base == base) {
            return &reservation;
        }
    }
    return nullptr;
}

size_t roundUpToHugePages(size_t bytes) {
    return (bytes + HugePageBytes - 1) / HugePageBytes * HugePageBytes;
}

// Maps `bytes` (whole huge pages) of fresh zero pages at a huge-page
// boundary; null when the system has no room.
void *mapAligned(size_t bytes) {
    void *raw = mmap(nullptr, bytes + HugePageBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (raw == MAP_FAILED) {
        return nullptr;
    }
    const auto address = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (address + HugePageBytes - 1) / HugePageBytes * HugePageBytes;
    if (aligned > address) {
        munmap(raw, aligned - address);
    }
    const std::uintptr_t tail = aligned + bytes;
    const std::uintptr_t rawEnd = address + bytes + HugePageBytes;
    if (rawEnd > tail) {
        munmap(reinterpret_cast<void *>(tail), rawEnd - tail);
    }
    void *base = reinterpret_cast<void *>(aligned);
    madvise(base, bytes, MADV_HUGEPAGE); // advice only: without it pages stay small
    return base;
}

// Makes `buffer` hold at least `bytes`, keeping its contents; false when the
// system has no room.
bool reserve(void *&buffer, size_t bytes) {
    Reservation *held = buffer == nullptr ? nullptr : reservationOf(buffer);
    const size_t heldBytes = held == nullptr ? 0 : held->bytes;
    if (bytes <= heldBytes) {
        return true;
    }
    const size_t grown = std::max(roundUpToHugePages(bytes), 2 * heldBytes);
    void *fresh = mapAligned(grown);
    if (fresh == nullptr) {
        return false;
    }
    if (held != nullptr) {
        // The old pages move into the start of the new reservation.
        if (mremap(buffer, heldBytes, heldBytes, MREMAP_MAYMOVE | MREMAP_FIXED, fresh) ==
            MAP_FAILED) {
            munmap(fresh, grown);
            return false;
        }
        *held = {fresh, grown, held->populated};
    } else {
        pakvert_run().reservations.push_back({fresh, grown, 0});
    }
    buffer = fresh;
    return true;
}

void release(void *buffer) {
    Reservation *held = buffer == nullptr ? nullptr : reservationOf(buffer);
    if (held == nullptr) {
        return;
    }
    munmap(held->base, held->bytes);
    *held = pakvert_run().reservations.back();
    pakvert_run().reservations.pop_back();
}

// A channel counts its buffered samples in an int (nout); a timeseries that
// would hold more is refused like a buffer that cannot be had, before the
// count wraps. Packets are checked one by one against the format's limits,
// but their sum is not bounded by anything but the input.
constexpr size_t MostBufferedSamples = static_cast<size_t>(INT_MAX);

bool refuseBuffer(const char *what) {
    std::fprintf(stderr, "Error: Unable to allocate memory for (%s) data buffer\n", what);
    return false;
}

// The bytes of samples all channels' buffers can hold, their capacities
// added up: what the run's memory grows with. The kernel would end a run
// that outgrew the machine without a word; past pakvert_max_memory the run
// ends with one instead (heldSampleBytes).

bool refuseMemory(const hash_info &rec, size_t grownBytes) {
    std::fprintf(stderr,
                 "Error: %s: %d samples buffered, and the run's sample buffers would need %zu "
                 "bytes, past its memory limit of %llu bytes (PAKVERT_MAX_MEMORY)\n",
                 rec.sncl, rec.nout, pakvert_run().heldSampleBytes + grownBytes,
                 pakvert_max_memory);
    return false;
}

// Grows the channel's buffer member `buffer` to hold more than `needed`
// elements, keeping its contents; new storage reads as zero. False
// (reported) when memory runs out or would pass the run's limit: the run
// then ends.
template <typename T> bool growBuffer(hash_info &rec, T *&buffer, size_t needed, const char *what) {
    if (needed > MostBufferedSamples) {
        return refuseBuffer(what);
    }
    size_t capacity = rec.nalloc;
    if (buffer == nullptr && rec.nalloc == 0) {
        capacity = InitialSamples;
    } else {
        capacity += GrowthSamples;
    }
    while (capacity <= needed) {
        capacity += GrowthSamples;
    }
    const size_t grownBytes = (capacity - rec.nalloc) * sizeof(T);
    if (pakvert_max_memory != 0 &&
        pakvert_run().heldSampleBytes + grownBytes > pakvert_max_memory) {
        return refuseMemory(rec, grownBytes);
    }
    void *storage = buffer;
    if (!reserve(storage, capacity * sizeof(T))) {
        return refuseBuffer(what);
    }
    buffer = static_cast<T *>(storage);
    rec.nalloc = capacity;
    pakvert_run().heldSampleBytes += grownBytes;
    return true;
}

// The member that holds the channel's samples: the first allocated of the
// doubles, floats and integers; none before the first packet.
std::optional<SampleBuffer> heldBuffer(const hash_info &rec) {
    for (const SampleBuffer buffer :
         {SampleBuffer::Doubles, SampleBuffer::Floats, SampleBuffer::Integers}) {
        if (withBuffer(rec.databuf, buffer, [](auto &member) { return member != nullptr; })) {
            return buffer;
        }
    }
    return std::nullopt;
}

} // namespace

// The timing quality of a timeseries' samples, a run per change.
struct SampleQuality {
    std::vector<KIT_QUALITY_RUN> runs;
};

namespace {

// Whether a run of this quality may grow over the next packet's samples:
// a packet still waiting for its offset keeps its own run, so that it can
// be given its quality for its own distance later.
bool settled(int quality) { return quality >= 0; }

} // namespace

void pakvert_quality_resolve(int i, int leapQuality, double confirmedAt, double start,
                             double sint) {
    hash_info &rec = h[i];
    if (rec.quality == nullptr) {
        return;
    }
    std::vector<KIT_QUALITY_RUN> &runs = rec.quality->runs;
    bool changed = false;
    for (KIT_QUALITY_RUN &run : runs) {
        if (settled(run.quality)) {
            continue;
        }
        const double begins = start + static_cast<double>(run.first) * sint;
        run.quality = run.quality == PAKVERT_QUALITY_LEAP_PENDING
                          ? leapQuality
                          : kit_carried_timing_quality(begins - confirmedAt);
        changed = true;
    }
    if (!changed) {
        return;
    }
    // Neighbours of one quality become one run.
    std::vector<KIT_QUALITY_RUN> merged;
    for (const KIT_QUALITY_RUN &run : runs) {
        if (merged.empty() || !settled(run.quality) || merged.back().quality != run.quality) {
            merged.push_back(run);
        }
    }
    runs.swap(merged);
    ++rec.quality_epoch;
}

const KIT_QUALITY_RUN *pakvert_quality_runs(int i, int *count) {
    const hash_info &rec = h[i];
    *count = 0;
    if (rec.quality == nullptr || rec.quality->runs.empty()) {
        return nullptr;
    }
    *count = static_cast<int>(rec.quality->runs.size());
    return rec.quality->runs.data();
}

void pakvert_quality_replace(int i, const KIT_QUALITY_RUN *runs, int count) {
    hash_info &rec = h[i];
    if (rec.quality == nullptr) {
        rec.quality = new SampleQuality;
    }
    std::vector<KIT_QUALITY_RUN> &held = rec.quality->runs;
    const bool same = static_cast<int>(held.size()) == count &&
                      std::equal(held.begin(), held.end(), runs, [](const auto &a, const auto &b) {
                          return a.first == b.first && a.quality == b.quality;
                      });
    if (same) {
        return;
    }
    held.assign(runs, runs + count);
    ++rec.quality_epoch;
}

void pakvert_free_data(int i) {
    hash_info &rec = h[i];
    if (const std::optional<SampleBuffer> held = heldBuffer(rec)) {
        pakvert_run().heldSampleBytes -=
            std::min(pakvert_run().heldSampleBytes, rec.nalloc * kindOf(*held).elementSize);
    }
    rec.nalloc = 0;
    delete rec.quality;
    rec.quality = nullptr;
    release(rec.databuf.p_int);
    release(rec.databuf.p_float);
    release(rec.databuf.p_double);
    rec.databuf.p_int = nullptr;
    rec.databuf.p_float = nullptr;
    rec.databuf.p_double = nullptr;
}

namespace {

template <typename T> bool prepend(hash_info &rec, T *&buffer, const void *samples, int count) {
    const size_t needed = static_cast<size_t>(rec.nout) + static_cast<size_t>(count);
    if (rec.nalloc <= needed && !growBuffer(rec, buffer, needed, "restored")) {
        return false;
    }
    std::memmove(buffer + count, buffer, static_cast<size_t>(rec.nout) * sizeof(T));
    std::memcpy(buffer, samples, static_cast<size_t>(count) * sizeof(T));
    rec.nout += count;
    return true;
}

// Where transparent huge pages are off, every 4 KiB page of a buffer would
// fault in on its own first write; the pages of each huge-page step the
// samples reach are put in place with one call instead. Advice only: a
// system without it faults the pages in as before. With huge pages each
// step faults in once anyway (populateWorks).

void populateFor(void *buffer, size_t endBytes) {
    if (kit_huge_pages_on() != 0 || !pakvert_run().populateWorks) {
        return; // before the per-packet lookup below
    }
    Reservation *held = reservationOf(buffer);
    if (held == nullptr || endBytes <= held->populated) {
        return;
    }
    const size_t to = std::min(roundUpToHugePages(endBytes), held->bytes);
    if (madvise(static_cast<char *>(held->base) + held->populated, to - held->populated,
                MADV_POPULATE_WRITE) != 0) {
        pakvert_run().populateWorks = false;
        return;
    }
    held->populated = to;
}

// Gives the huge pages past the first `keptBytes` of a buffer back to the
// system, so that a run over many inputs holds one input's samples, not the
// most a buffer ever held. They read as zero when touched again. The huge
// page that holds the kept samples' end stays whole: given back in part, it
// would be split, and every later input's samples would fault into it in
// small pages one by one.
void releaseBeyond(void *buffer, size_t keptBytes) {
    Reservation *held = reservationOf(buffer);
    if (held == nullptr) {
        return;
    }
    const size_t from = roundUpToHugePages(keptBytes);
    if (from < held->bytes) {
        held->populated = std::min(held->populated, from);
        madvise(static_cast<char *>(held->base) + from, held->bytes - from, MADV_DONTNEED);
    }
}

template <typename T> void drop(hash_info &rec, T *buffer, int count) {
    std::memmove(buffer, buffer + count, static_cast<size_t>(rec.nout - count) * sizeof(T));
    rec.nout -= count;
    releaseBeyond(buffer, static_cast<size_t>(rec.nout) * sizeof(T));
}

} // namespace

BOOL pakvert_prepend_samples(int i, const void *samples, int count) {
    hash_info &rec = h[i];
    const bool prepended =
        withBuffer(rec.databuf, heldBuffer(rec).value_or(SampleBuffer::Integers),
                   [&](auto &buffer) { return prepend(rec, buffer, samples, count); });
    return prepended ? TRUE : FALSE;
}

void pakvert_drop_samples(int i, int count) {
    hash_info &rec = h[i];
    if (const std::optional<SampleBuffer> held = heldBuffer(rec)) {
        withBuffer(rec.databuf, *held, [&](auto &buffer) { drop(rec, buffer, count); });
    }
}

void pakvert_reset_timeseries(int i, NUV10_TSHDR *ihdr, BOOL clock_ok, BOOL reset_seq_no) {
    hash_info &rec = h[i];
    if (rec.shdr == nullptr) {
        return;
    }
    pakvert_settle_copy(i);
    rec.first_ihdr = *ihdr;
    rec.shdr->hdrtime = nepoch_to_int(rec.first_ihdr.cmn.beg);
    rec.shdr->begtime = rec.shdr->hdrtime;
    if (reset_seq_no) {
        rec.shdr->seq_no = 1;
        rec.shdr->xm1 = 0;
    }
    rec.nout = 0;
    rec.ts_nsamp = 0;
    rec.ts_npkt = 0;
    rec.av_rate = 0.0f;
    if (rec.first_ihdr.cmn.ttag.beg.type != NUV10_TIMER_MERL) {
        // Without a Merl tag the packets keep their own times: the start of
        // the timeseries is known from its first packet.
        rec.first_offset = pakvert_own_offset(&rec.first_ihdr);
        rec.is_questionable_ttag = FALSE;
    } else if (init_offset != 0 && (rec.is_first_pkt || (!clock_ok && !reset_seq_no))) {
        rec.first_offset = init_offset * PAKVERT_NANOS_PER_TIC;
        rec.is_questionable_ttag = TRUE;
    } else {
        rec.first_offset = 0;
        rec.is_questionable_ttag = FALSE;
    }
    rec.is_reboot = FALSE;
    if (reset_seq_no) {
        rec.curr_offset = 0;
    }
    rec.start_leap_seconds = 0;
    if (rec.quality != nullptr) {
        rec.quality->runs.clear();
    }
    pakvert_forget_copy(i);
    pakvert_layout_timeseries_begins(i);
    if (rec.is_first_pkt) {
        rec.error.pkt = rec.first_ihdr;
        rec.error.value = -DBL_MAX;
        rec.is_sequential = TRUE;
    }
    rec.error.ts_nsamp = 0;
    if (debug) {
        std::fprintf(stderr,
                     "Debug: %s *new timeseries* start seq=%d first_offset=%lld(tics) "
                     "curr_offset=%lld(tics)\n",
                     rec.sncl, rec.shdr->seq_no,
                     static_cast<long long>(rec.first_offset / PAKVERT_NANOS_PER_TIC),
                     static_cast<long long>(rec.curr_offset / PAKVERT_NANOS_PER_TIC));
    }
}

BOOL pakvert_pkt_add(int i, const NUV10_TS &ts, REAL64 error, BOOL clock_ok) {
    hash_info &rec = h[i];
    if (rec.ts_npkt == 0) {
        rec.first_pkt_timed = rec.pkt_timed;
    }
    if (rec.quality == nullptr) {
        rec.quality = new SampleQuality;
    }
    std::vector<KIT_QUALITY_RUN> &runs = rec.quality->runs;
    if (runs.empty() || !settled(rec.pkt_quality) || runs.back().quality != rec.pkt_quality) {
        runs.push_back({rec.ts_nsamp, rec.pkt_quality});
    }
    pakvert_pkt_add_hdr(i, ts.hdr);
    if (!pakvert_pkt_add_data(i, ts.data)) {
        return FALSE;
    }

    const double magnitude = std::fabs(error);
    if (magnitude > rec.error.value) {
        rec.error.pkt = ts.hdr;
        rec.error.value = magnitude;
        rec.error.ts_nsamp = rec.ts_nsamp - ts.hdr.nsamp;
        rec.error.clock_ok = clock_ok;
    }
    if (rec.first_valid_offset == 0) {
        rec.first_valid_offset = rec.curr_offset;
    }
    if (debug) {
        std::fprintf(stderr,
                     "Debug: pakvert_pkt_add: i=%d ts_npkt=%d type=%d cum_error=%f(s) "
                     "max|error|=%f(s)%s%s\n",
                     i, static_cast<int>(rec.ts_npkt), ts.hdr.cmn.type, error, rec.error.value,
                     rec.is_questionable_ttag ? ", questionable_ttag=TRUE"
                                              : ", questionable_ttag=FALSE",
                     rec.large_offset ? ", large_offset=TRUE" : ", large_offset=FALSE");
    }
    return TRUE;
}

void pakvert_pkt_add_hdr(int i, const NUV10_TSHDR &ihdr) {
    hash_info &rec = h[i];
    if (rec.ts_npkt > 0) {
        rec.prev_ihdr = rec.curr_ihdr;
    } else {
        rec.first_ihdr = ihdr;
        rec.prev_ihdr = ihdr;
    }
    rec.curr_ihdr = ihdr;

    // The timing analysis may have corrected first_ihdr; the header follows it.
    INT_TIME start = nepoch_to_int(rec.first_ihdr.cmn.beg);
    if (rec.start_leap_seconds != 0) {
        start = add_time(start, rec.start_leap_seconds, 0);
    }
    rec.shdr->hdrtime = start;
    rec.shdr->begtime = start;
    const INT_TIME end = nepoch_to_int(rec.curr_ihdr.cmn.end + rec.curr_ihdr.sint);

    rec.ts_nsamp += rec.curr_ihdr.nsamp;
    rec.chan_nsamp += rec.curr_ihdr.nsamp;
    // Single precision throughout, so blockette 100 carries a reproducible value.
    const float durationUsec = static_cast<float>(tdiff(end, start));
    const float duration = durationUsec / 1000000.0f;
    rec.ts_npkt += 1;
    rec.chan_npkt += 1;
    rec.av_rate = static_cast<float>(rec.ts_nsamp) / duration;
}

BOOL pakvert_pkt_add_data(int i, const NUV10_TSDAT &data) {
    if (!pakvert_alloc_data(i)) {
        return FALSE;
    }
    hash_info &rec = h[i];
    const SampleType *type = sampleTypeOf(rec.curr_ihdr.datatype);
    if (type == nullptr) {
        return FALSE; // refused by pakvert_alloc_data
    }
    const int nsamp = rec.curr_ihdr.nsamp;
    const size_t end = static_cast<size_t>(rec.nout) + static_cast<size_t>(nsamp);
    withBuffer(rec.databuf, type->buffer, [&](auto &buffer) {
        populateFor(buffer, end * sizeof(*buffer));
        type->copy(data, nsamp, buffer + rec.nout);
    });
    rec.nout += nsamp;
    return TRUE;
}

BOOL pakvert_alloc_data(int i) {
    hash_info &rec = h[i];
    const size_t needed = static_cast<size_t>(rec.nout) + static_cast<size_t>(rec.curr_ihdr.nsamp);
    // Growth steps may have left room past the count's end: growBuffer
    // refuses a count that would not fit.
    if (rec.nalloc > needed && needed <= MostBufferedSamples) {
        return TRUE;
    }
    if (needed > MostBufferedSamples) {
        std::fprintf(stderr, "Error: %s: the timeseries would hold more than %d samples\n",
                     rec.sncl, INT_MAX);
    }
    const SampleType *type = sampleTypeOf(rec.curr_ihdr.datatype);
    if (type == nullptr) {
        std::fprintf(stderr, "Error: Unknown data type %d\n", rec.curr_ihdr.datatype);
        return FALSE;
    }
    const char *name = kindOf(type->buffer).name;
    const bool grown = withBuffer(rec.databuf, type->buffer, [&](auto &buffer) {
        return growBuffer(rec, buffer, needed, name);
    });
    return grown ? TRUE : FALSE;
}
