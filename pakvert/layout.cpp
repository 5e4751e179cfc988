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
// file is written once in a run, unless a later timeseries comes back to
// that day; its records are then appended. The records of a day file count
// their sequence numbers from 1, on across the writes of the run.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "output_internal.h"
#include "pack_ahead.h"
#include "samples.h"

namespace pakvert_output {

namespace {

struct Day {
    int year;
    int doy;
};

bool LeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

Day DayOf(const INT_TIME &time) {
    const EXT_TIME broken = int_to_ext(time);
    return {broken.year, broken.doy};
}

// The midnight that ends `day`, after its inserted second if it has one.
INT_TIME EndOfDay(Day day) {
    EXT_TIME next{};
    next.year = day.year;
    next.doy = day.doy + 1;
    if (next.doy > (LeapYear(day.year) ? 366 : 365)) {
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

// Samples of each channel's current timeseries already written, and so no
// longer buffered: the buffer's first sample follows them.
long long writtenBefore[PAKVERT_NCHAN];

// The records this run has written into each day file, by path. The run's
// first write of a day file replaces what was there; later ones append.
std::map<std::string, long long> dayFileRecords;

// The days of channel i's buffered samples that a write writes.
std::vector<DaySegment> DaySegments(int i, DaysToWrite which) {
    const hash_info &rec = h[i];
    std::vector<DaySegment> segments;
    const long long base = writtenBefore[i];
    const long long end = base + rec.nout;
    for (long long n = base; n < end;) {
        const Day day = DayOf(kit_sample_time(rec.shdr, n));
        const long long next = std::max(n + 1, kit_samples_before(rec.shdr, EndOfDay(day)));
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
};

DayPaths PathsOf(const std::array<std::string, 4> &codes, Day day) {
    const std::string &station = codes[0];
    const std::string &network = codes[1];
    const std::string &channel = codes[2];
    const std::string &location = codes[3];
    char year[8];
    char name[64];
    std::snprintf(year, sizeof year, "%04d", day.year);
    std::snprintf(name, sizeof name, ".D.%04d.%03d", day.year, day.doy);
    DayPaths paths;
    paths.directories[0] = outdir;
    paths.directories[1] = paths.directories[0] + "/" + year;
    paths.directories[2] = paths.directories[1] + "/" + network;
    paths.directories[3] = paths.directories[2] + "/" + station;
    paths.directories[4] = paths.directories[3] + "/" + channel + ".D";
    paths.file = paths.directories[4] + "/" + network + "." + station + "." + location + "." +
                 channel + name;
    return paths;
}

// One day's records of a channel: packed ahead on any thread, written in
// channel and day order by the writing thread.
struct DayJob {
    int channel = -1;
    DaySegment segment{};
    std::string path;
    std::unique_ptr<DATA_HDR, HeaderCopyDeleter> hdr;
    const char *samples = nullptr; // the segment's first sample in the buffer
    bool packed = false;
    Packing packing;
    char kitMessages[KIT_ERRMSG_LEN] = "";
};

// Made by the writing thread from channel i's prepared header; null without
// memory (the write then says it cannot pack).
std::unique_ptr<DayJob> MakeJob(int i, const DaySegment &segment) {
    const hash_info &rec = h[i];
    auto job = std::make_unique<DayJob>();
    job->channel = i;
    job->segment = segment;
    job->path = PathsOf(pakvert_stream_codes(rec.sncl), segment.day).file;
    job->hdr.reset(CopyHeader(*rec.shdr));
    if (!job->hdr) {
        return nullptr;
    }
    const auto found = dayFileRecords.find(job->path);
    job->hdr->seq_no =
        static_cast<int>(kit_sequence_number(1, found == dayFileRecords.end() ? 0 : found->second));
    // The first difference of a day that continues the timeseries starts
    // from the sample before it, as one write of the whole would have it.
    if (segment.from > 0 && rec.shdr->data_type == STEIM2) {
        job->hdr->xm1 = rec.databuf.p_int[segment.from - 1];
    }
    const SampleKind *kind = kindOfEncoding(rec.shdr->data_type);
    job->samples = static_cast<const char *>(SamplesFor(rec, *rec.shdr)) +
                   static_cast<size_t>(segment.from) * kind->elementSize;
    return job;
}

// Packs the job's samples; touches nothing but the job.
void Pack(DayJob &job) {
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
// taken yet.
std::vector<std::unique_ptr<DayJob>> aheadJobs;
size_t aheadTaken = 0;
// Its threads run between PackDaysAhead and DropDaysPacked; defined after
// the jobs, so that it is destroyed, its threads joined, before them.
PackAhead dayPacking;

// The jobs packed ahead for channel i, once packed; the channels are taken
// in order.
std::vector<std::unique_ptr<DayJob>> TakeAhead(int i) {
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

bool Writable(const hash_info &rec) {
    return rec.shdr != nullptr && rec.nout > 0 && StartKnown(rec) &&
           SamplesFor(rec, *rec.shdr) != nullptr;
}

// Opens the day file for the job's records: the run's first write of it
// replaces the file, a later one appends. Creates its directories and locks
// the stream's. The file becomes the channel's `outf`.
bool OpenDayFile(int i, const DayJob &job) {
    hash_info &rec = h[i];
    const DayPaths paths = PathsOf(pakvert_stream_codes(rec.sncl), job.segment.day);
    if (paths.file.size() > PAKVERT_MAXPATH) {
        std::fprintf(stderr, "Error: output path of %s is longer than %d characters: %s...\n",
                     rec.sncl, PAKVERT_MAXPATH, paths.file.substr(0, PAKVERT_MAXPATH).c_str());
        return false;
    }
    for (const std::string &directory : paths.directories) {
        if (!MakeDirectory(directory.c_str())) {
            return false;
        }
    }
    if (debug) {
        std::fprintf(stderr, "debug: Created output dir %s\n", outdir);
        std::fprintf(stderr, "Debug: Created output sub-dir %s\n", paths.directories[4].c_str());
    }
    if (!LockStreamDirectory(paths.directories[4].c_str(), rec.sncl)) {
        pakvert_run_failed = TRUE;
        return false;
    }
    const bool written = dayFileRecords.count(paths.file) != 0;
    rec.outf = std::fopen(paths.file.c_str(), written ? "r+b" : "wb");
    if (rec.outf == nullptr && written) {
        rec.outf = std::fopen(paths.file.c_str(), "wb");
    }
    if (rec.outf == nullptr || std::fseek(rec.outf, 0, SEEK_END) != 0) {
        const int saved = errno;
        std::fprintf(stderr, "Error: Opening file %s file#=%d errno=%d\n", paths.file.c_str(), i,
                     saved);
        errno = saved;
        std::perror(paths.file.c_str());
        if (rec.outf != nullptr) {
            std::fclose(rec.outf);
            rec.outf = nullptr;
        }
        return false;
    }
    dayFileRecords.emplace(paths.file, 0);
    std::snprintf(rec.outpath, sizeof rec.outpath, "%s", paths.file.c_str());
    rec.rewrite_at = -1;
    return true;
}

// Writes a packed day into its day file: 0, or as pakvert_cvt_and_out.
int WriteDay(int i, DayJob &job) {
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
    if (!OpenDayFile(i, job)) {
        return 1;
    }
    const long long at = std::ftell(rec.outf);
    const size_t bytes =
        static_cast<size_t>(packing.nblocks) * static_cast<size_t>(job.hdr->blksize);
    RecordWrite write(rec, at);
    const bool whole = at >= 0 && write.reserve(static_cast<long long>(bytes)) &&
                       write.write(packing.records.get(), bytes, at) &&
                       write.finish(at + static_cast<long long>(bytes));
    if (!whole) {
        write.report();
    } else {
        dayFileRecords[job.path] += packing.nblocks;
        if (debug) {
            std::fprintf(stderr,
                         "Debug: pakvert_cvt_and_out: %s: output: #mSEED blocks = %d, #samples "
                         "packed = %d, av_rate=%f%s",
                         rec.sncl, packing.nblocks, packing.npacked, rec.av_rate,
                         rec.is_questionable_ttag ? ", questionable_ttag=TRUE\n"
                                                  : ", questionable_ttag=FALSE\n");
        }
    }
    const bool closed = pakvert_close_output_file(i) == 0;
    return whole && closed ? 0 : 1;
}

} // namespace

int WriteDays(int i, DaysToWrite which) {
    hash_info &rec = h[i];
    if (!PrepareHeader(i, rec.shdr, true)) {
        return -2;
    }
    if (SamplesFor(rec, *rec.shdr) == nullptr) {
        std::fprintf(stderr, "Error: pakvert_cvt_and_out: unknown data type %d\n",
                     rec.shdr->data_type);
        return 1;
    }
    std::vector<std::unique_ptr<DayJob>> jobs = TakeAhead(i);
    if (jobs.empty()) {
        for (const DaySegment &segment : DaySegments(i, which)) {
            jobs.push_back(MakeJob(i, segment));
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
            Pack(*job);
        }
        const int day = WriteDay(i, *job);
        result = result != 0 ? result : day;
        written = job->segment.from + job->segment.count;
    }
    if (written > 0) {
        if (rec.shdr->data_type == STEIM2) {
            rec.shdr->xm1 = rec.databuf.p_int[written - 1];
        }
        pakvert_drop_samples(i, static_cast<int>(written));
        writtenBefore[i] += written;
    }
    return result;
}

void PackDaysAhead(DaysToWrite which) {
    std::vector<std::unique_ptr<DayJob>> jobs;
    for (int i = 0; i < num_sncl; ++i) {
        if (!Writable(h[i]) || !PrepareHeader(i, h[i].shdr, false)) {
            continue; // its write says why
        }
        for (const DaySegment &segment : DaySegments(i, which)) {
            std::unique_ptr<DayJob> job = MakeJob(i, segment);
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
    dayPacking.start(aheadJobs.size(), [](size_t k) { Pack(*aheadJobs[k]); });
}

void DropDaysPacked() {
    dayPacking.finish();
    aheadJobs.clear();
    aheadTaken = 0;
}

} // namespace pakvert_output

using namespace pakvert_output;

size_t pakvert_longest_output_path(int i) {
    if (pakvert_layout == PakvertLayout::Sds) {
        return PathsOf(pakvert_stream_codes(h[i].sncl), Day{9999, 366}).file.size();
    }
    // outdir/STREAM/STREAM.YYYYMMDDhhmmss
    constexpr size_t TimeSuffix = sizeof(".YYYYMMDDhhmmss") - 1;
    return std::strlen(outdir) + 1 + 2 * std::strlen(h[i].sncl) + 1 + TimeSuffix;
}

void pakvert_layout_timeseries_begins(int i) { writtenBefore[i] = 0; }

int pakvert_write_remaining_days(void) {
    if (pakvert_layout != PakvertLayout::Sds) {
        return 0;
    }
    PackDaysAhead(DaysToWrite::All);
    int result = 0;
    for (int i = 0; i < num_sncl; ++i) {
        if (Writable(h[i]) && WriteDays(i, DaysToWrite::All) != 0) {
            result = 1;
        }
    }
    DropDaysPacked();
    return result;
}

void pakvert_forget_layout(void) {
    DropDaysPacked();
    dayFileRecords.clear();
    std::fill(std::begin(writtenBefore), std::end(writtenBefore), 0);
}
