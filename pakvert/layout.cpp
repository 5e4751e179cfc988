// Output layouts. The stream layout writes a directory per stream and a file
// per timeseries (output.cpp). The SDS layout (-L sds) writes the SeisComP
// Data Structure's day files,
//   outdir/YEAR/NET/STA/CHA.D/NET.STA.LOC.CHA.D.YEAR.DOY,
// that data centres' servers and clients read directly: a timeseries is cut
// at every midnight UTC that it crosses, so that a day file holds exactly
// that day's samples and no record spans midnight. Sample times are the
// packer's own, leap seconds counted, so the samples of an inserted 23:59:60
// belong to the day that second ends.
//
// A day is written once the timeseries has come to its end (its next sample
// would fall on a later day), at the write that follows: at a timeseries
// break, at an input's end, or at the run's end for what is still buffered.
// The samples of a day still under way stay buffered across inputs, so a day
// file is written once in a run, unless another timeseries of that day
// follows. A write merges its records into the day file that is there: they
// take the place of the records of their time span, the others stay, and the
// file, sorted by time and numbered from 1, is made anew and renamed over
// the old one. So a day's inputs may come in several runs in any order, a
// run over the same inputs leaves the files byte for byte, and a run killed
// at any point leaves each day file as it was before or after a write. The
// work is bounded by the day files a run touches.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <libmseed.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "calendar.h"
#include "continuing.h"
#include "output_internal.h"
#include "pack_ahead.h"
#include "run_state.h"
#include "samples.h"

namespace pakvert_output {

namespace {

struct Day {
    int year;
    int doy;
};

Day dayOf(const INT_TIME &time) {
    const EXT_TIME broken = int_to_ext(time);
    return {broken.year, broken.doy};
}

// The midnight that ends `day`, after its inserted second if it has one.
INT_TIME endOfDay(Day day) {
    EXT_TIME next{};
    next.year = day.year;
    next.doy = day.doy + 1;
    if (next.doy > (calendar::IsLeapYear(day.year) ? 366 : 365)) {
        next.year = day.year + 1;
        next.doy = 1;
    }
    return ext_to_int(next);
}

// A day's part of a channel's buffered timeseries.
struct DaySegment {
    Day day;
    long long from;   // its first sample in the buffer
    long long count;  // its samples
    long long before; // samples of the timeseries before it
};

// The days of channel i's buffered samples that a write writes.
std::vector<DaySegment> daySegments(int i, DaysToWrite which) {
    const hash_info &rec = h[i];
    std::vector<DaySegment> segments;
    const long long base = pakvert_run().writtenBefore[i];
    const long long end = base + rec.nout;
    for (long long n = base; n < end;) {
        const Day day = dayOf(kit_sample_time(rec.shdr, n));
        const long long next = std::max(n + 1, kit_samples_before(rec.shdr, endOfDay(day)));
        // The day is over when the timeseries' next sample falls on a later day.
        if (next > end && which == DaysToWrite::Complete) {
            break;
        }
        const long long stop = std::min(next, end);
        segments.push_back({day, n - base, stop - n, n});
        n = stop;
    }
    return segments;
}

struct DayPaths {
    std::string directories[5]; // outdir, YEAR, NET, STA, CHA.D: each inside the one before
    std::string file;
    std::string part; // the day file's next contents, before they take its name
};

// The day file of SDS type `type`: 'D' waveform data, 'L' log messages.
DayPaths pathsOf(const std::array<std::string, 4> &codes, Day day, char type = 'D') {
    const std::string &station = codes[0];
    const std::string &network = codes[1];
    const std::string &channel = codes[2];
    const std::string &location = codes[3];
    char year[8];
    char name[64];
    std::snprintf(year, sizeof year, "%04d", day.year);
    std::snprintf(name, sizeof name, ".%c.%04d.%03d", type, day.year, day.doy);
    DayPaths paths;
    paths.directories[0] = outdir;
    paths.directories[1] = paths.directories[0] + "/" + year;
    paths.directories[2] = paths.directories[1] + "/" + network;
    paths.directories[3] = paths.directories[2] + "/" + station;
    paths.directories[4] = paths.directories[3] + "/" + channel + "." + type;
    const std::string dayName = network + "." + station + "." + location + "." + channel + name;
    paths.file = paths.directories[4] + "/" + dayName;
    paths.part = paths.directories[4] + "/." + dayName + ".part";
    return paths;
}

// One day's records of a channel: packed ahead on any thread, written in
// channel and day order by the writing thread.
struct DayJob {
    int channel = -1;
    DaySegment segment{};
    std::unique_ptr<DATA_HDR, HeaderCopyDeleter> hdr;
    const char *samples = nullptr; // the segment's first sample in the buffer
    bool packed = false;
    Packing packing;
    char kitMessages[KIT_ERRMSG_LEN] = "";
};

// Made by the writing thread from channel i's prepared header; null without
// memory (the write then says it cannot pack).
std::unique_ptr<DayJob> makeJob(int i, const DaySegment &segment) {
    const hash_info &rec = h[i];
    auto job = std::make_unique<DayJob>();
    job->channel = i;
    job->segment = segment;
    job->hdr.reset(copyHeader(*rec.shdr));
    if (!job->hdr) {
        return nullptr;
    }
    job->hdr->seq_no = 1; // the day file's records are numbered when it is written
    // The first difference of a day that continues the timeseries starts
    // from the sample before it, as one write of the whole would have it.
    if (segment.from > 0 && rec.shdr->data_type == STEIM2) {
        job->hdr->xm1 = rec.databuf.p_int[segment.from - 1];
    }
    const SampleKind *kind = kindOfEncoding(rec.shdr->data_type);
    job->samples = static_cast<const char *>(samplesFor(rec, *rec.shdr)) +
                   static_cast<size_t>(segment.from) * kind->elementSize;
    return job;
}

// Packs the job's samples; touches nothing but the job.
void packDay(DayJob &job) {
    DATA_HDR *hdr = job.hdr.get();
    if (hdr->data_type == STEIM2) {
        hdr->num_data_frames = (hdr->blksize - hdr->first_data) / 64;
    }
    char *records = nullptr;
    int needsB1001 = 0;
    Packing &packing = job.packing;
    packing.status =
        kit_pack_continued(hdr, job.segment.before, -1, static_cast<int>(job.segment.count),
                           const_cast<char *>(job.samples), &packing.nblocks, &packing.npacked,
                           &records, &needsB1001, job.kitMessages);
    packing.records.reset(records);
    if (packing.status != 0) {
        packing.outcome = Outcome::CannotPack;
        packing.nblocks = 0;
    }
    job.packed = true;
}

// The jobs of the writes at an input's end or the run's end, packed ahead
// in their order (channel by channel, day by day); the first no write has
// taken yet. They hold nothing between writes, and stay beside the threads
// that fill them rather than in the run's object, so that these are joined
// before the jobs are destroyed.
std::vector<std::unique_ptr<DayJob>> aheadJobs;
size_t aheadTaken = 0;
// Its threads run between packDaysAhead and dropDaysPacked; defined after
// the jobs, so that it is destroyed, its threads joined, before them.
PackAhead dayPacking;

// The jobs packed ahead for channel i, once packed; the channels are taken
// in order.
std::vector<std::unique_ptr<DayJob>> takeAhead(int i) {
    std::vector<std::unique_ptr<DayJob>> taken;
    while (aheadTaken < aheadJobs.size() && aheadJobs[aheadTaken]->channel < i) {
        ++aheadTaken; // a channel the writes passed over
    }
    for (; aheadTaken < aheadJobs.size() && aheadJobs[aheadTaken]->channel == i; ++aheadTaken) {
        dayPacking.wait(aheadTaken);
        taken.push_back(std::move(aheadJobs[aheadTaken]));
    }
    return taken;
}

bool writable(const hash_info &rec) {
    return rec.shdr != nullptr && rec.nout > 0 && startKnown(rec) &&
           samplesFor(rec, *rec.shdr) != nullptr;
}

// Creates the directories of a day file and locks the stream's; FALSE
// (reported) when it cannot.
bool readyDirectories(const char *sncl, const DayPaths &paths) {
    if (paths.part.size() > PAKVERT_MAXPATH) {
        std::fprintf(stderr, "Error: output path of %s is longer than %d characters: %s...\n", sncl,
                     PAKVERT_MAXPATH, paths.file.substr(0, PAKVERT_MAXPATH).c_str());
        return false;
    }
    for (const std::string &directory : paths.directories) {
        if (!makeDirectory(directory.c_str())) {
            return false;
        }
    }
    if (debug) {
        std::fprintf(stderr, "debug: Created output dir %s\n", outdir);
        std::fprintf(stderr, "Debug: Created output sub-dir %s\n", paths.directories[4].c_str());
    }
    if (!lockStreamDirectory(paths.directories[4].c_str(), sncl)) {
        pakvert_run_failed = TRUE;
        return false;
    }
    return true;
}

// The whole of the file at `path` into `bytes` (nothing when there is no
// such file); FALSE, errno set, when it cannot be read.
bool readWhole(const std::string &path, std::vector<char> &bytes) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT;
    }
    struct stat status {};
    bool read = fstat(fd, &status) == 0;
    if (read) {
        bytes.resize(static_cast<size_t>(status.st_size));
        size_t at = 0;
        while (read && at < bytes.size()) {
            const ssize_t got =
                pread(fd, bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            read = got > 0;
            at += got > 0 ? static_cast<size_t>(got) : 0;
        }
    }
    const int saved = errno;
    close(fd);
    errno = saved;
    return read;
}

// One record of a day file, and the span of its samples from its first to
// its last, as the record states them: microseconds, the day counted in
// (a day of an inserted second has 86401 seconds).
struct DayFileRecord {
    const char *bytes;
    int length;
    long long first;
    long long last;
};

// Splits `size` bytes into the records a reader finds in them; the offset of
// the first bytes that are no record, or -1 when all are records.
long long splitRecords(const char *bytes, size_t size, std::vector<DayFileRecord> &records) {
    constexpr long long MicrosPerDay = 86401000000LL;
    for (size_t at = 0; at < size;) {
        char *record = const_cast<char *>(bytes + at);
        const int length =
            ms_detect(record, static_cast<int>(std::min<size_t>(size - at, 1 << 20)));
        MSRecord *msr = nullptr;
        if (length <= 0 || static_cast<size_t>(length) > size - at ||
            msr_unpack(record, length, &msr, 0, 0) != MS_NOERROR) {
            msr_free(&msr);
            return static_cast<long long>(at);
        }
        const BTime &start = msr->fsdh->start_time;
        const long long first = (start.year * 400LL + start.day) * MicrosPerDay +
                                ((start.hour * 60LL + start.min) * 60 + start.sec) * 1000000 +
                                start.fract * 100LL +
                                (msr->Blkt1001 != nullptr ? msr->Blkt1001->usec : 0);
        const double rate = msr_nomsamprate(msr);
        const long long samples = msr->samplecnt;
        const long long last =
            first + (samples > 1 && rate > 0
                         ? std::llround(static_cast<double>(samples - 1) * 1e6 / rate)
                         : 0);
        records.push_back({record, length, first, last});
        msr_free(&msr);
        at += static_cast<size_t>(length);
    }
    return -1;
}

// Records made of the samples of a day file's records that lie outside the
// span a write takes the place of.
struct Pieces {
    std::vector<PackedRecords> packed;
    std::vector<DayFileRecord> records;
};

// Packs the samples of `record` that lie outside [from, to] (in the units
// of DayFileRecord) into records of its own stream, encoding, length, rate,
// flags and blockette 100, appended to `pieces`. FALSE when the record
// cannot be decoded or packed again.
bool keepOutside(const DayFileRecord &record, long long from, long long to, Pieces &pieces) {
    MSRecord *msr = nullptr;
    const bool decoded =
        msr_unpack(const_cast<char *>(record.bytes), record.length, &msr, 1, 0) == MS_NOERROR;
    const SampleKind *kind = decoded ? kindOfEncoding(msr->encoding) : nullptr;
    const double rate = decoded ? msr_nomsamprate(msr) : 0;
    std::unique_ptr<DATA_HDR, HeaderCopyDeleter> hdr(new_data_hdr());
    bool kept = kind != nullptr && rate > 0 && hdr && msr->sampletype == kind->libmseedType;
    if (kept) {
        std::snprintf(hdr->station_id, sizeof hdr->station_id, "%.*s",
                      static_cast<int>(sizeof hdr->station_id - 1), msr->station);
        std::snprintf(hdr->network_id, sizeof hdr->network_id, "%.*s",
                      static_cast<int>(sizeof hdr->network_id - 1), msr->network);
        std::snprintf(hdr->channel_id, sizeof hdr->channel_id, "%.*s",
                      static_cast<int>(sizeof hdr->channel_id - 1), msr->channel);
        std::snprintf(hdr->location_id, sizeof hdr->location_id, "%.*s",
                      static_cast<int>(sizeof hdr->location_id - 1), msr->location);
        hdr->sample_rate = msr->fsdh->samprate_fact;
        hdr->sample_rate_mult = msr->fsdh->samprate_mult;
        hdr->data_type = msr->encoding;
        hdr->blksize = msr->reclen;
        hdr->record_type = msr->dataquality;
        hdr->hdr_wordorder = msr->byteorder == 1 ? SEED_BIG_ENDIAN : SEED_LITTLE_ENDIAN;
        hdr->data_wordorder = hdr->hdr_wordorder;
        // The packer sets the leap-second flag from the records' own times.
        hdr->activity_flags = msr->fsdh->act_flags & ~0x10;
        hdr->io_flags = msr->fsdh->io_flags;
        hdr->data_quality_flags = msr->fsdh->dq_flags;
        hdr->timing_quality = msr->Blkt1001 != nullptr ? msr->Blkt1001->timing_qual : 100;
        const BTime &start = msr->fsdh->start_time;
        EXT_TIME begins{};
        begins.year = start.year;
        begins.doy = start.day;
        begins.hour = start.hour;
        begins.minute = start.min;
        begins.second = start.sec;
        begins.usec = start.fract * 100 + (msr->Blkt1001 != nullptr ? msr->Blkt1001->usec : 0);
        hdr->begtime = ext_to_int(begins);
        if (msr->Blkt100 != nullptr) {
            BLOCKETTE_100 b100{};
            b100.hdr.type = 100;
            b100.actual_rate = msr->Blkt100->samprate;
            b100.flags = msr->Blkt100->flags;
            if (my_wordorder < 0) {
                get_my_wordorder();
            }
            kept = add_blockette(hdr.get(), &b100, 100, sizeof b100, my_wordorder, -1) == 1;
        }
    }
    const long long count = decoded ? msr->numsamples : 0;
    auto timeOf = [&](long long k) {
        return record.first + std::llround(static_cast<double>(k) * 1e6 / rate);
    };
    long long head = 0;
    while (kept && head < count && timeOf(head) < from) {
        ++head;
    }
    long long tail = count;
    while (kept && tail > head && timeOf(tail - 1) > to) {
        --tail;
    }
    const std::pair<long long, long long> outside[] = {{0, head}, {tail, count}};
    for (const auto &[begin, end] : outside) {
        if (!kept || begin == end) {
            continue;
        }
        const char *samples = static_cast<const char *>(msr->datasamples);
        if (hdr->data_type == STEIM2) {
            hdr->xm1 = begin > 0 ? static_cast<const int *>(msr->datasamples)[begin - 1] : 0;
        }
        char *packed = nullptr;
        int blocks = 0;
        int packedSamples = 0;
        int needsB1001 = 0;
        char messages[KIT_ERRMSG_LEN] = "";
        kept = kit_pack_continued(hdr.get(), begin, -1, static_cast<int>(end - begin),
                                  const_cast<char *>(samples) +
                                      static_cast<size_t>(begin) * kind->elementSize,
                                  &blocks, &packedSamples, &packed, &needsB1001, messages) == 0;
        pieces.packed.emplace_back(packed);
        kept = kept &&
               splitRecords(packed, static_cast<size_t>(blocks) * static_cast<size_t>(hdr->blksize),
                            pieces.records) < 0;
    }
    msr_free(&msr);
    return kept;
}

// Writes a packed day into its day file, in the place of the records there
// whose spans its records' span overlaps; the records of other spans stay.
// The file is made anew, its records in time order and numbered from 1,
// and renamed over the old one, so that a run ended at any point leaves it
// as it was or as it is after the write. 0, or as pakvert_cvt_and_out.
int writeDay(int i, DayJob &job) {
    hash_info &rec = h[i];
    std::fputs(job.kitMessages, stderr);
    const Packing &packing = job.packing;
    if (packing.outcome == Outcome::CannotPack) {
        std::fprintf(stderr,
                     "Error: pakvert_cvt_and_out: %s: %lld samples cannot be laid out in records "
                     "of %d bytes (packer result %d); nothing written\n",
                     rec.sncl, job.segment.count, job.hdr->blksize, packing.status);
        return packing.status;
    }
    const DayPaths paths = pathsOf(pakvert_stream_codes(rec.sncl), job.segment.day);
    if (!readyDirectories(rec.sncl, paths)) {
        return 1;
    }
    std::vector<char> old;
    if (!readWhole(paths.file, old)) {
        std::fprintf(stderr, "Error: %s: cannot read %s: %s; this day's records are not written\n",
                     rec.sncl, paths.file.c_str(), std::strerror(errno));
        return 1;
    }
    std::vector<DayFileRecord> records;
    const long long damage = splitRecords(old.data(), old.size(), records);
    if (damage >= 0) {
        std::fprintf(stderr,
                     "Error: %s: %s holds bytes that are no MiniSEED record (from byte %lld on); "
                     "it is left as it is, and this day's records are not written\n",
                     rec.sncl, paths.file.c_str(), damage);
        return 1;
    }
    std::vector<DayFileRecord> fresh;
    splitRecords(packing.records.get(),
                 static_cast<size_t>(packing.nblocks) * static_cast<size_t>(job.hdr->blksize),
                 fresh);
    // The records the new ones overlap go; of those that reach out of their
    // span, the samples outside it stay, in records of their own.
    Pieces pieces;
    if (!fresh.empty()) {
        const long long first = fresh.front().first;
        const long long last = fresh.back().last;
        for (const DayFileRecord &record : records) {
            if (record.first <= last && record.last >= first &&
                (record.first < first || record.last > last) &&
                !keepOutside(record, first, last, pieces)) {
                std::fprintf(stderr,
                             "Error: %s: a record of %s that this day's records overlap in part "
                             "cannot be cut; it is left as it is, and this day's records are not "
                             "written\n",
                             rec.sncl, paths.file.c_str());
                return 1;
            }
        }
        std::erase_if(records, [&](const DayFileRecord &record) {
            return record.first <= last && record.last >= first;
        });
    }
    records.insert(records.end(), fresh.begin(), fresh.end());
    records.insert(records.end(), pieces.records.begin(), pieces.records.end());
    std::stable_sort(
        records.begin(), records.end(),
        [](const DayFileRecord &a, const DayFileRecord &b) { return a.first < b.first; });
    // A day file of this write's records alone is the packer's records as
    // they are, numbered from 1.
    const char *contents = packing.records.get();
    size_t total = static_cast<size_t>(packing.nblocks) * static_cast<size_t>(job.hdr->blksize);
    std::unique_ptr<char[]> merged;
    if (records.size() != fresh.size()) {
        total = 0;
        for (const DayFileRecord &record : records) {
            total += static_cast<size_t>(record.length);
        }
        merged = std::make_unique_for_overwrite<char[]>(total);
        size_t at = 0;
        for (size_t k = 0; k < records.size(); ++k) {
            std::memcpy(merged.get() + at, records[k].bytes,
                        static_cast<size_t>(records[k].length));
            kit_put_sequence_number(merged.get() + at, 1, static_cast<long long>(k));
            at += static_cast<size_t>(records[k].length);
        }
        contents = merged.get();
    }

    const std::string &part = paths.part;
    rec.outf = std::fopen(part.c_str(), "wb");
    if (rec.outf == nullptr) {
        const int saved = errno;
        std::fprintf(stderr, "Error: Opening file %s file#=%d errno=%d\n", part.c_str(), i, saved);
        errno = saved;
        std::perror(part.c_str());
        return 1;
    }
    std::snprintf(rec.outpath, sizeof rec.outpath, "%s", part.c_str());
    endRewrite(rec);
    RecordWrite write(rec, 0);
    const bool whole = write.reserve(static_cast<long long>(total)) &&
                       write.write(contents, total, 0) &&
                       write.finish(static_cast<long long>(total));
    if (!whole) {
        write.report();
    }
    const bool closed = pakvert_close_output_file(i) == 0;
    const bool placed = whole && closed && std::rename(part.c_str(), paths.file.c_str()) == 0;
    if (whole && closed && !placed) {
        std::fprintf(stderr, "Error: %s: cannot put %s in the place of %s: %s\n", rec.sncl,
                     part.c_str(), paths.file.c_str(), std::strerror(errno));
    }
    if (!placed) {
        unlink(part.c_str());
        return 1;
    }
    traceWritten(rec, packing);
    return 0;
}

} // namespace

int writeDays(int i, DaysToWrite which) {
    hash_info &rec = h[i];
    if (!prepareHeader(packSourceOf(rec), rec.shdr, true)) {
        return -2;
    }
    if (samplesFor(rec, *rec.shdr) == nullptr) {
        std::fprintf(stderr, "Error: pakvert_cvt_and_out: unknown data type %d\n",
                     rec.shdr->data_type);
        return 1;
    }
    std::vector<std::unique_ptr<DayJob>> jobs = takeAhead(i);
    if (jobs.empty()) {
        for (const DaySegment &segment : daySegments(i, which)) {
            jobs.push_back(makeJob(i, segment));
        }
    }
    int result = 0;
    long long written = 0;
    for (std::unique_ptr<DayJob> &job : jobs) {
        if (!job) {
            std::fprintf(stderr, "Error: %s: no memory to pack a day's records\n", rec.sncl);
            result = result != 0 ? result : 1;
            break;
        }
        if (!job->packed) {
            packDay(*job);
        }
        const int day = writeDay(i, *job);
        result = result != 0 ? result : day;
        written = job->segment.from + job->segment.count;
    }
    if (written > 0) {
        if (rec.shdr->data_type == STEIM2) {
            rec.shdr->xm1 = rec.databuf.p_int[written - 1];
        }
        pakvert_drop_samples(i, static_cast<int>(written));
        pakvert_run().writtenBefore[i] += written;
    }
    return result;
}

void packDaysAhead(DaysToWrite which) {
    std::vector<std::unique_ptr<DayJob>> jobs;
    for (int i = 0; i < num_sncl; ++i) {
        if (!writable(h[i]) || !prepareHeader(packSourceOf(h[i]), h[i].shdr, false)) {
            continue; // its write says why
        }
        for (const DaySegment &segment : daySegments(i, which)) {
            std::unique_ptr<DayJob> job = makeJob(i, segment);
            if (!job) {
                return; // each write packs its own
            }
            jobs.push_back(std::move(job));
        }
    }
    if (jobs.size() < 2) {
        return; // nothing to gain: each packs at its write
    }
    aheadJobs = std::move(jobs);
    aheadTaken = 0;
    dayPacking.start(aheadJobs.size(), [](size_t k) { packDay(*aheadJobs[k]); });
}

void dropDaysPacked() {
    dayPacking.finish();
    aheadJobs.clear();
    aheadTaken = 0;
}

bool replaceDayFile(const char *sncl, const INT_TIME &time, char type, const DayFileMerge &merge) {
    const DayPaths paths = pathsOf(pakvert_stream_codes(sncl), dayOf(time), type);
    if (!readyDirectories(sncl, paths)) {
        return false;
    }
    std::vector<char> present;
    if (!readWhole(paths.file, present)) {
        std::fprintf(stderr, "Error: %s: cannot read %s: %s; this day's records are not written\n",
                     sncl, paths.file.c_str(), std::strerror(errno));
        return false;
    }
    std::string contents;
    if (!merge(present, paths.file, contents)) {
        return false;
    }
    const std::string &part = paths.part;
    std::FILE *out = std::fopen(part.c_str(), "wb");
    bool written =
        out != nullptr && std::fwrite(contents.data(), 1, contents.size(), out) == contents.size();
    int reason = errno;
    if (out != nullptr && std::fclose(out) != 0 && written) {
        written = false;
        reason = errno;
    }
    if (!written) {
        std::fprintf(stderr, "Error: %s: cannot write %s: %s; this day's records are not written\n",
                     sncl, part.c_str(), std::strerror(reason));
    } else if (std::rename(part.c_str(), paths.file.c_str()) != 0) {
        std::fprintf(stderr, "Error: %s: cannot put %s in the place of %s: %s\n", sncl,
                     part.c_str(), paths.file.c_str(), std::strerror(errno));
        written = false;
    }
    if (!written) {
        unlink(part.c_str());
    }
    return written;
}

} // namespace pakvert_output

using namespace pakvert_output;

size_t pakvert_longest_output_path(int i) {
    if (pakvert_layout == PakvertLayout::Sds) {
        return pathsOf(pakvert_stream_codes(h[i].sncl), Day{9999, 366}).part.size();
    }
    // outdir/STREAM/STREAM.YYYYMMDDhhmmss
    constexpr size_t TimeSuffix = sizeof(".YYYYMMDDhhmmss") - 1;
    return std::strlen(outdir) + 1 + 2 * std::strlen(h[i].sncl) + 1 + TimeSuffix;
}

void pakvert_layout_timeseries_begins(int i) { pakvert_run().writtenBefore[i] = 0; }

long long pakvert_samples_before_buffer(int i) {
    // The day files' samples leave the buffer when written; the stream
    // layout's leave it for the copy on disk.
    return pakvert_layout == PakvertLayout::Sds ? pakvert_run().writtenBefore[i]
                                                : diskCopyOf(h[i]).samples;
}

int pakvert_write_remaining_days(void) {
    if (pakvert_layout != PakvertLayout::Sds) {
        return 0;
    }
    packDaysAhead(DaysToWrite::All);
    int result = 0;
    for (int i = 0; i < num_sncl; ++i) {
        if (writable(h[i]) && writeDays(i, DaysToWrite::All) != 0) {
            result = 1;
        }
    }
    dropDaysPacked();
    return result;
}

void pakvert_forget_layout(void) { dropDaysPacked(); }
