// MiniSEED output's machinery: names, opens, locks and closes each channel's
// output file, prepares headers, packs a timeseries into records and writes
// them (RecordWrite), and prints the per-input statistics. Which way a
// timeseries is written is chosen above it, in write.cpp.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "continuing.h"
#include "output_internal.h"
#include "run_state.h"
#include "samples.h"

namespace pakvert_output {

constexpr int FixedHeaderLen = 48;
// Timing quality, in percent, of records of a timeseries without packets
// of its own quality.
constexpr int GoodTimingQuality = 100;
// The blockette goes to the kit byte for byte as SEED lays it out.
static_assert(sizeof(BLOCKETTE_100) == 12);

namespace {

void reportCannotCreate(const char *path, int reason) {
    std::fprintf(stderr, "Error: Cannot create directory %s\n", path);
    errno = reason;
    std::perror(path);
}

} // namespace

// mkdir that accepts an existing entry; a non-directory of that name is
// caught by whatever is created below it.
bool makeDirectory(const char *path) {
    if (mkdir(path, 0755) == 0 || errno == EEXIST) {
        return true;
    }
    const int saved = errno;
    reportCannotCreate(path, saved);
    errno = saved;
    return false;
}

namespace {

// The directory of channel i's stream below `outdir`; its length as
// snprintf gives it.
int streamDirectory(int i, char (&dir)[PAKVERT_MAXPATH + 1]) {
    return std::snprintf(dir, sizeof dir, "%s%c%s", outdir, '/', h[i].sncl);
}

// 0 when the effective user may create entries in `path`, else the reason.
int cannotCreateIn(const char *path) {
    return faccessat(AT_FDCWD, path, W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

using LockedDirectory = PakvertRun::LockedDirectory;

// The process that holds a flock on the file (`device`, `inode`), as the
// kernel lists it, or -1.
long lockHolder(dev_t device, ino_t inode) {
    std::FILE *locks = std::fopen("/proc/locks", "r");
    if (locks == nullptr) {
        return -1;
    }
    long holder = -1;
    char line[256];
    while (holder < 0 && std::fgets(line, sizeof line, locks) != nullptr) {
        char kind[16];
        long pid = 0;
        unsigned major = 0;
        unsigned minor = 0;
        unsigned long long lockedInode = 0;
        // "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF"; waiters have "->".
        if (std::sscanf(line, "%*d: %15s %*s %*s %ld %x:%x:%llu", kind, &pid, &major, &minor,
                        &lockedInode) == 5 &&
            std::strcmp(kind, "FLOCK") == 0 && major == major(device) && minor == minor(device) &&
            lockedInode == inode) {
            holder = pid;
        }
    }
    std::fclose(locks);
    return holder;
}

} // namespace

// Takes the lock of stream directory `dir` for the rest of the run, so that
// no two runs write one stream: the run that comes second is refused at
// once, never made to wait, and told which process holds it. The lock is
// flock on the directory itself, which the kernel releases when the run
// ends however it ends, and which leaves no file of its own among the
// output files; the holder's process id comes from the kernel's list of
// locks. FALSE (reported once per stream) when another run holds it.
bool lockStreamDirectory(const char *dir, const char *stream) {
    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOTDIR) {
        return true; // no directory to write into: opening the file says so
    }
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0) {
        const int saved = errno;
        std::fprintf(stderr, "Error: %s: cannot open the stream directory %s to lock it: %s\n",
                     stream, dir, std::strerror(saved));
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    for (const LockedDirectory &locked : pakvert_run().lockedDirectories) {
        if (locked.device == status.st_dev && locked.inode == status.st_ino) {
            close(fd);
            return locked.fd >= 0;
        }
    }
    // The holder may end between the refusal and the look-up: then the lock
    // is free and taken on the next try.
    long holder = -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            pakvert_run().lockedDirectories.push_back({status.st_dev, status.st_ino, fd});
            return true; // the descriptor stays open: the lock lasts as long as the run
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            const int saved = errno;
            std::fprintf(stderr, "Error: %s: cannot lock the stream directory %s: %s\n", stream,
                         dir, std::strerror(saved));
            close(fd);
            return false;
        }
        if ((holder = lockHolder(status.st_dev, status.st_ino)) >= 0) {
            break;
        }
    }
    close(fd);
    pakvert_run().lockedDirectories.push_back({status.st_dev, status.st_ino, -1});
    if (holder >= 0) {
        std::fprintf(stderr,
                     "Error: stream %s is being written by another run (process %ld) into %s; "
                     "this run does not write it\n",
                     stream, holder, dir);
    } else {
        std::fprintf(stderr,
                     "Error: stream %s is being written by another run into %s; this run does "
                     "not write it\n",
                     stream, dir);
    }
    return false;
}

// The start time of the current timeseries can be fixed: a start offset is
// known, or its first packet's own times rest on a good or repaired clock.
bool startKnown(const hash_info &rec) { return rec.first_offset != 0 || rec.first_pkt_timed; }

int blocketteSpace(const DATA_HDR &hdr) {
    int space = 0;
    for (const BS *bs = hdr.pblockettes; bs != nullptr; bs = bs->next) {
        space += (bs->len + 3) / 4 * 4;
    }
    return space;
}

// Positions the channel's file for the records of its current timeseries:
// over the timeseries' earlier copy when the file was reopened to hold it,
// else at the end. Returns the offset, or -1 (errno set).
long long positionForWrite(hash_info &rec) {
    const long long rewriteAt = diskCopyOf(rec).rewriteAt;
    if (rewriteAt >= 0 && std::fseek(rec.outf, rewriteAt, SEEK_SET) != 0) {
        return -1;
    }
    return std::ftell(rec.outf);
}

RecordWrite::RecordWrite(hash_info &rec, long long at)
    : rec_(rec), at_(at), inPlace_(diskCopyOf(rec).rewriteAt >= 0) {}

bool RecordWrite::reserve(long long bytes) {
    struct stat st {};
    if (fstat(fileno(rec_.outf), &st) != 0) {
        return fail("fstat", errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return true;
    }
    lengthBefore_ = st.st_size;
    if (at_ + bytes <= st.st_size) {
        return true;
    }
    const int error = posix_fallocate(fileno(rec_.outf), st.st_size, at_ + bytes - st.st_size);
    if (error == 0 || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL) {
        return true;
    }
    return fail("posix_fallocate", error);
}

bool RecordWrite::write(const void *data, size_t bytes, long long offset) {
    begun_ = true;
    const char *from = static_cast<const char *>(data);
    while (bytes > 0) {
        const ssize_t put = pwrite(fileno(rec_.outf), from, bytes, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return fail("write", put < 0 ? errno : EIO);
        }
        from += put;
        bytes -= static_cast<size_t>(put);
        offset += put;
    }
    return true;
}

bool RecordWrite::read(void *data, size_t bytes, long long offset) {
    char *to = static_cast<char *>(data);
    while (bytes > 0) {
        const ssize_t got = pread(fileno(rec_.outf), to, bytes, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return got < 0 ? fail("read", errno) : fail("read, the file ends early", 0);
        }
        to += got;
        bytes -= static_cast<size_t>(got);
        offset += got;
    }
    return true;
}

bool RecordWrite::finish(long long end) {
    if (std::fseek(rec_.outf, static_cast<long>(end), SEEK_SET) != 0) {
        return fail("fseek", errno);
    }
    return cutAfterRewrite(rec_) || fail("ftruncate", errno);
}

bool RecordWrite::fail(const char *what, int error) {
    what_ = what;
    error_ = error;
    return false;
}

void RecordWrite::report() {
    std::fprintf(stderr, "Error: pakvert_cvt_and_out: Writing miniseed output, errno=%d\n", error_);
    const std::string reason = error_ != 0 ? std::string(": ") + std::strerror(error_) : "";
    std::string fate = "nothing of this write is left in it";
    if (inPlace_ && begun_) {
        fate = "the earlier copy of the timeseries in it is overwritten in part";
    } else if (lengthBefore_ >= 0 &&
               ftruncate(fileno(rec_.outf), inPlace_ ? lengthBefore_ : at_) != 0) {
        fate = std::string("what was written cannot be removed: ") + std::strerror(errno);
    } else if (const DiskCopy &disk = diskCopyOf(rec_); disk.partial) {
        fate += ", the earlier copy of the timeseries stays in ";
        fate += std::strcmp(disk.path, rec_.outpath) == 0 ? "it" : disk.path;
    }
    // Whatever the timeseries after this one writes goes after what stays.
    std::fseek(rec_.outf, 0, SEEK_END);
    endRewrite(rec_);
    std::fprintf(stderr, "Error: %s: writing %s: %s%s; %s\n", rec_.sncl, rec_.outpath, what_,
                 reason.c_str(), fate.c_str());
}

// Adds blockette 100, of the sample rate `rate`, to the header.
int addBlockette100(DATA_HDR *shdr, float rate) {
    BLOCKETTE_100 b100{};
    b100.hdr.type = 100;
    b100.hdr.next = 0;
    b100.actual_rate = rate;
    b100.flags = 0;
    if (my_wordorder < 0) {
        get_my_wordorder();
    }
    return add_blockette(shdr, &b100, 100, sizeof b100, my_wordorder, -1);
}

// Sets what every record of the write carries: the questionable-time flag,
// the timing quality, blockette 100 (once per channel, under timing option
// 0) and the data offset, in the channel's header or in a copy of it. FALSE
// when the header cannot be made ready (the reason printed when `report`).
bool prepareHeader(const PackSource &source, DATA_HDR *shdr, bool report) {
    if (source.questionableTime) {
        shdr->data_quality_flags |= DQ_QUESTIONABLE_TIME_TAG;
    }
    // Every record's blockette 1001 says how far its times can be trusted:
    // as far as the least trusted packet whose samples it holds.
    shdr->timing_quality = GoodTimingQuality;
    shdr->quality_runs = source.qualityRuns;
    shdr->num_quality_runs = source.qualityRunCount;
    if (shdr->num_blockettes == 0 && shdr->pblockettes == nullptr && timing_opt == 0) {
        if (addBlockette100(shdr, source.rate) != 1) {
            if (report) {
                std::fprintf(stderr, "Error: Unable to create blockette 100\n");
            }
            return false;
        }
    }
    const int space = blocketteSpace(*shdr);
    const MS_ATTR attr = get_ms_attr(shdr);
    if (attr.alignment == 0) {
        return false; // the kit has said why
    }
    shdr->first_data =
        attr.alignment * ((space + attr.alignment + FixedHeaderLen - 1) / attr.alignment);
    return true;
}

namespace {

// The member of `databuf` that holds samples of the header's encoding, or null.
void *samplesIn(const decltype(hash_info::databuf) &databuf, const DATA_HDR &shdr) {
    const SampleKind *kind = kindOfEncoding(shdr.data_type);
    if (kind == nullptr) {
        return nullptr;
    }
    return withBuffer(databuf, kind->buffer, [](auto &buffer) -> void * { return buffer; });
}

} // namespace

void *samplesFor(const hash_info &rec, const DATA_HDR &shdr) {
    return samplesIn(rec.databuf, shdr);
}

void *samplesFor(const PackSource &source, const DATA_HDR &shdr) {
    return samplesIn(source.databuf, shdr);
}

PackSource packSourceOf(const hash_info &rec) {
    int runs = 0;
    const KIT_QUALITY_RUN *quality = pakvert_quality_runs(rec.index, &runs);
    return {rec.index,   rec.shdr, rec.databuf, rec.nout,          rec.is_questionable_ttag,
            rec.av_rate, quality,  runs,        rec.quality_epoch, &diskCopyOf(rec)};
}

Packing packRecords(const PackSource &source, DATA_HDR *shdr, char *kitMessages) {
    Packing packing;
    void *samples = samplesFor(source, *shdr);
    if (samples == nullptr) {
        std::fprintf(stderr, "Error: pakvert_cvt_and_out: unknown data type %d\n", shdr->data_type);
        packing.outcome = Outcome::Unsupported;
        return packing;
    }
    if (shdr->data_type == STEIM2) {
        shdr->num_data_frames = (shdr->blksize - shdr->first_data) / 64;
    }
    char *packed = nullptr;
    packing.status = ms_pack2_data(shdr, nullptr, source.nout, samples, &packing.nblocks,
                                   &packing.npacked, &packed, 0, kitMessages);
    packing.records.reset(packed);
    if (packing.status != 0) {
        packing.outcome = Outcome::CannotPack;
        packing.nblocks = 0;
    }
    return packing;
}

void traceWritten(const hash_info &rec, const Packing &packing) {
    if (debug) {
        std::fprintf(stderr,
                     "Debug: pakvert_cvt_and_out: %s: output: #mSEED blocks = %d, #samples packed "
                     "= %d, av_rate=%f%s",
                     rec.sncl, packing.nblocks, packing.npacked, rec.av_rate,
                     rec.is_questionable_ttag ? ", questionable_ttag=TRUE\n"
                                              : ", questionable_ttag=FALSE\n");
    }
}

// A copy of the header with blockette list of its own.
DATA_HDR *copyHeader(const DATA_HDR &original) {
    DATA_HDR *copy = new_data_hdr();
    if (copy == nullptr) {
        return nullptr;
    }
    *copy = original;
    copy->pblockettes = nullptr;
    copy->num_blockettes = 0;
    for (const BS *bs = original.pblockettes; bs != nullptr; bs = bs->next) {
        if (add_blockette(copy, bs->pb, bs->type, bs->len, bs->wordorder, -1) != 1) {
            free_data_hdr(copy);
            return nullptr;
        }
    }
    return copy;
}

std::unique_ptr<Prepacked> prepack(const PackSource &source) {
    auto job = std::make_unique<Prepacked>();
    job->hdr.reset(copyHeader(*source.shdr));
    if (!job->hdr || !prepareHeader(source, job->hdr.get(), false)) {
        return nullptr;
    }
    if (source.disk->samples > 0) {
        const std::unique_ptr<DATA_HDR, HeaderCopyDeleter> prepared = std::move(job->hdr);
        // A timeseries whose records cannot be taken over is written another
        // way; the write need not find that out again. Packing ahead is for
        // the end-of-input write, which writes the records of the buffered
        // samples alone.
        job->declined = !packContinued(source, *prepared, job.get(), true);
        job->continued = true;
        return job;
    }
    job->packing = packRecords(source, job->hdr.get(), job->kitMessages);
    return job;
}

Outcome writeRecords(hash_info &rec, Packing &packing) {
    const size_t total = static_cast<size_t>(mseed_blksize) * static_cast<size_t>(packing.nblocks);
    const long long at = positionForWrite(rec);
    RecordWrite write(rec, at);
    const bool whole = (at >= 0 || write.fail("fseek", errno)) &&
                       write.reserve(static_cast<long long>(total)) &&
                       write.write(packing.records.get(), total, at) &&
                       write.finish(at + static_cast<long long>(total));
    if (!whole) {
        write.report();
        return Outcome::NotWritten;
    }
    noteWrittenWhole(rec, at);
    return Outcome::Written;
}

} // namespace pakvert_output

using namespace pakvert_output;

int pakvert_open_output_file(int i) {
    hash_info &rec = h[i];
    if (pakvert_layout == PakvertLayout::Sds) {
        return 0; // each write opens the day files it writes
    }
    const EXT_TIME start = int_to_ext(rec.shdr->hdrtime);
    if (rec.outf != nullptr) {
        return 0;
    }
    char dir[PAKVERT_MAXPATH + 1];
    const int dirLen = streamDirectory(i, dir);
    char path[PAKVERT_MAXPATH + 1];
    const int pathLen =
        std::snprintf(path, sizeof path, "%s%c%s.%04d%02d%02d%02d%02d%02d", dir, '/', rec.sncl,
                      start.year, start.month, start.day, start.hour, start.minute, start.second);
    // A cut path would lose the start time from the name, and the files of
    // later timeseries would overwrite each other.
    if (dirLen > PAKVERT_MAXPATH || pathLen > PAKVERT_MAXPATH) {
        std::fprintf(stderr, "Error: output path of %s is longer than %d characters: %s...\n",
                     rec.sncl, PAKVERT_MAXPATH, path);
        return 1;
    }
    if (!makeDirectory(outdir)) {
        return 1;
    }
    if (debug) {
        std::fprintf(stderr, "debug: Created output dir %s\n", outdir);
    }
    if (!makeDirectory(dir)) {
        return 1;
    }
    if (debug) {
        std::fprintf(stderr, "Debug: Created output sub-dir %s\n", dir);
    }
    if (!lockStreamDirectory(dir, rec.sncl)) {
        pakvert_run_failed = TRUE;
        return 1;
    }
    endRewrite(rec);
    if (const DiskCopy &disk = diskCopyOf(rec); disk.partial && std::strcmp(path, disk.path) == 0) {
        // The file already holds an earlier copy of the timeseries about to be
        // written and, before it, other timeseries that must stay. Keep it all
        // until the full copy has been written over the earlier one.
        rec.outf = std::fopen(path, "r+b");
        if (rec.outf != nullptr && std::fseek(rec.outf, 0, SEEK_END) == 0) {
            beginRewrite(rec);
        } else if (rec.outf != nullptr) {
            std::fclose(rec.outf);
            rec.outf = nullptr;
        }
    }
    if (rec.outf == nullptr) {
        rec.outf = std::fopen(path, "wb");
    }
    if (rec.outf == nullptr) {
        const int saved = errno;
        std::fprintf(stderr, "Error: Opening file %s file#=%d errno=%d\n", path, i, saved);
        errno = saved;
        std::perror(path);
        return 1;
    }
    std::snprintf(rec.outpath, sizeof rec.outpath, "%s", path);
    return 0;
}

BOOL pakvert_check_output_dirs(void) {
    struct stat status;
    if (stat(outdir, &status) != 0) {
        if (errno != ENOENT) {
            reportCannotCreate(outdir, errno);
            return FALSE;
        }
        // Made at the first write, in its parent, and the stream
        // directories in it then.
        std::string parent(outdir);
        while (parent.size() > 1 && parent.back() == '/') {
            parent.pop_back();
        }
        const size_t slash = parent.rfind('/');
        parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
        int reason = 0;
        if (stat(parent.c_str(), &status) != 0) {
            reason = errno;
        } else if (!S_ISDIR(status.st_mode)) {
            reason = ENOTDIR;
        } else {
            reason = cannotCreateIn(parent.c_str());
        }
        if (reason != 0) {
            reportCannotCreate(outdir, reason);
            return FALSE;
        }
        return TRUE;
    }
    // Why stream directories cannot be made in outdir, if they cannot.
    const int outdirFailure = S_ISDIR(status.st_mode) ? cannotCreateIn(outdir) : ENOTDIR;
    if (outdirFailure == 0 || (outdirFailure != ENOTDIR && pakvert_layout == PakvertLayout::Sds)) {
        return TRUE; // day files whose year directory is there need no room in outdir
    }
    // Stream directories that are there already need no room in outdir; an
    // entry of that name that is no directory fails that stream alone, when
    // its file is opened.
    for (int i = 0; i < num_sncl; ++i) {
        char dir[PAKVERT_MAXPATH + 1];
        if (streamDirectory(i, dir) <= PAKVERT_MAXPATH && lstat(dir, &status) != 0) {
            reportCannotCreate(dir, outdirFailure);
            return FALSE;
        }
    }
    return TRUE;
}

void pakvert_release_stream_locks(void) {
    for (const LockedDirectory &locked : pakvert_run().lockedDirectories) {
        if (locked.fd >= 0) {
            close(locked.fd);
        }
    }
    pakvert_run().lockedDirectories.clear();
}

int pakvert_close_output_file(int i) {
    hash_info &rec = h[i];
    if (rec.outf == nullptr) {
        return 0;
    }
    FILE *file = rec.outf;
    rec.outf = nullptr;
    // A close that fails may have lost the tail of the records still buffered.
    const int result = std::fclose(file);
    if (result != 0) {
        std::fprintf(stderr, "Error: pakvert_close_output_file: closing output of %s, errno=%d\n",
                     rec.sncl, errno);
    }
    return result;
}

BOOL pakvert_report_unwritten(int i) {
    const hash_info &rec = h[i];
    if (rec.shdr == nullptr || startKnown(rec) || rec.nout <= 0) {
        return FALSE;
    }
    char from[64];
    char to[64];
    std::snprintf(from, sizeof from, "%s",
                  time_to_str(nepoch_to_int(rec.first_ihdr.cmn.beg), date_fmt));
    std::snprintf(to, sizeof to, "%s",
                  time_to_str(nepoch_to_int(rec.curr_ihdr.cmn.end + rec.curr_ihdr.sint), date_fmt));
    std::fprintf(stderr,
                 "Error: %s: %d samples from %s to %s not written: no clock offset is known to "
                 "fix the start time of their timeseries; give one with -O offset (tics)\n",
                 rec.sncl, rec.nout, from, to);
    pakvert_run_failed = TRUE;
    return TRUE;
}

int pakvert_add_blockette_100(DATA_HDR *shdr, int i) { return addBlockette100(shdr, h[i].av_rate); }

void pakvert_file_print_stats(const char *file_name) {
    std::fprintf(stderr, "File Stats: file=%s\n", file_name);
    for (int i = 0; i < num_sncl; ++i) {
        const hash_info &rec = h[i];
        std::fprintf(stderr, " %s #samples=%ld", rec.sncl, rec.chan_nsamp);
        const char *when = time_to_str(nepoch_to_int(rec.error.pkt.cmn.beg), date_fmt);
        if (rec.error.clock_ok) {
            std::fprintf(stderr, " max|error|=%f(s)@%s", rec.error.value, when);
        } else {
            std::fprintf(stderr, " max|error|=n/a@%s", when);
        }
        std::fprintf(stderr, " is_sequential=%s", rec.is_sequential ? "YES" : "NO");
        std::fprintf(stderr, " first_valid_offset=%lld",
                     static_cast<long long>(rec.first_valid_offset / PAKVERT_NANOS_PER_TIC));
        std::fprintf(stderr, " last_valid_offset=%lld\n",
                     static_cast<long long>(rec.last_valid_offset / PAKVERT_NANOS_PER_TIC));
    }
}
