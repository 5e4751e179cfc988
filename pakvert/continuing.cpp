// The continuing write's shared part: the copies on disk (DiskCopy), which
// every change goes through, and what the ways of writing over a copy
// share: the comparison of headers, the decoding of the copy's records,
// what a write keeps in memory for the next, the end of a write over the
// copy, and the copy's samples put back in the buffer for a plain pack.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libmseed.h>
#include <memory>
#include <unistd.h>
#include <vector>

#include "continuing.h"
#include "run_state.h"
#include "samples.h"

namespace pakvert_output {

// A test and diagnostic switch: with PAKVERT_FULL_REPACK=1 a continuing
// timeseries stays buffered whole and is packed in full at every write, the
// reference the shorter way must match byte for byte.
bool fullRepack() {
    static const bool full = [] {
        const char *value = std::getenv("PAKVERT_FULL_REPACK");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    return full;
}

namespace {

template <size_t N> bool sameField(const char (&a)[N], const char (&b)[N]) {
    return std::strncmp(a, b, N) == 0;
}
template <typename T> bool sameField(const T &a, const T &b) { return a == b; }

} // namespace

bool sameRecordFields(const DATA_HDR &a, const DATA_HDR &b) {
#define PAKVERT_SAME_FIELD(field) sameField(a.field, b.field) &&
    return PAKVERT_RECORD_HEADER_FIELDS(PAKVERT_SAME_FIELD) true;
#undef PAKVERT_SAME_FIELD
}

// The header's blockettes laid end to end (type, length, bytes); -1 when
// they do not fit `room`.
int layBlockettes(const DATA_HDR &hdr, unsigned char *out, int room) {
    int used = 0;
    for (const BS *bs = hdr.pblockettes; bs != nullptr; bs = bs->next) {
        const int need = 2 * static_cast<int>(sizeof(int)) + bs->len;
        if (used + need > room) {
            return -1;
        }
        std::memcpy(out + used, &bs->type, sizeof(int));
        std::memcpy(out + used + sizeof(int), &bs->len, sizeof(int));
        std::memcpy(out + used + 2 * sizeof(int), bs->pb, static_cast<size_t>(bs->len));
        used += need;
    }
    return used;
}

// Whether the records packed with header `now` carry what the copy's
// records carry, but for their sequence numbers.
bool sameRecordHeader(const PackSource &source, const DATA_HDR &now) {
    const DiskCopy &disk = *source.disk;
    unsigned char blockettes[sizeof disk.blockettes];
    const int bytes = layBlockettes(now, blockettes, sizeof blockettes);
    return sameRecordFields(now, disk.hdr) && disk.qualityEpoch == source.qualityEpoch &&
           bytes >= 0 && bytes == disk.blocketteBytes &&
           std::memcmp(blockettes, disk.blockettes, static_cast<size_t>(bytes)) == 0;
}

namespace {

// The kind of the samples of a copy packed with `hdr`: a continuing write
// only ever meets the encodings that have a sample buffer.
const SampleKind &kindOfCopy(const DATA_HDR &hdr) {
    const SampleKind *kind = kindOfEncoding(hdr.data_type);
    return kind != nullptr ? *kind : kindOf(SampleBuffer::Integers);
}

} // namespace

int elementSize(const DATA_HDR &hdr) { return static_cast<int>(kindOfCopy(hdr).elementSize); }

// Appends the samples of `count` records of the copy in `fd` at `offset`,
// from record `first` on, to `samples`; FALSE when they cannot be read back.
bool decodeRecords(int fd, long long offset, const DATA_HDR &hdr, int first, int count,
                   std::vector<char> &samples) {
    const char expectedType = kindOfCopy(hdr).libmseedType;
    std::vector<char> record(static_cast<size_t>(hdr.blksize));
    for (int r = first; r < first + count; ++r) {
        const off_t at = static_cast<off_t>(offset) + static_cast<off_t>(r) * hdr.blksize;
        if (pread(fd, record.data(), record.size(), at) != static_cast<ssize_t>(record.size())) {
            return false;
        }
        MSRecord *msr = nullptr;
        const int status = msr_unpack(record.data(), hdr.blksize, &msr, 1, 0);
        const bool ok = status == MS_NOERROR && msr->sampletype == expectedType &&
                        msr->numsamples == kit_record_samples(record.data(), &hdr);
        if (ok) {
            const char *data = static_cast<const char *>(msr->datasamples);
            samples.insert(samples.end(), data, data + msr->numsamples * elementSize(hdr));
        }
        msr_free(&msr);
        if (!ok) {
            return false;
        }
    }
    return true;
}

// ---- The copies on disk: every change to one is made in this file ----

namespace {

DiskCopy &writableCopyOf(const hash_info &rec) {
    return pakvert_run().copies[static_cast<size_t>(rec.index)];
}

// Takes down the header the copy's records were packed with, which later
// writes' headers must match to take them over (sameRecordHeader).
void takeSnapshot(DiskCopy &disk, const hash_info &rec) {
    disk.hdr = *rec.shdr;
    disk.hdr.pblockettes = nullptr;
    disk.hdr.quality_runs = nullptr;
    disk.qualityEpoch = rec.quality_epoch;
    disk.blocketteBytes = layBlockettes(*rec.shdr, disk.blockettes, sizeof disk.blockettes);
}

// Once the timeseries has been written whole, its partial copy in a file of
// another name (written at the end of an earlier input) is cut off that file,
// and the file removed when nothing else is in it.
void removePartialCopy(hash_info &rec) {
    DiskCopy &disk = writableCopyOf(rec);
    if (!disk.partial) {
        return;
    }
    disk.partial = false;
    if (std::strcmp(disk.path, rec.outpath) == 0) {
        return; // written over in place
    }
    const char *path = disk.path;
    const bool removed = disk.offset == 0 ? unlink(path) == 0 : truncate(path, disk.offset) == 0;
    if (!removed) {
        const int saved = errno;
        std::fprintf(stderr,
                     "Error: %s: cannot remove the earlier partial copy of a timeseries from %s "
                     "(bytes from %lld on): %s; its samples now stand in two files\n",
                     rec.sncl, path, disk.offset, std::strerror(saved));
        pakvert_run_failed = TRUE;
    } else if (debug) {
        std::fprintf(stderr, "Debug: %s: earlier partial copy cut off %s at %lld bytes\n", rec.sncl,
                     path, disk.offset);
    }
}

} // namespace

const DiskCopy &diskCopyOf(const hash_info &rec) { return writableCopyOf(rec); }

void forgetLastWrite(const hash_info &rec) { writableCopyOf(rec).writtenAt = -1; }

void noteWrittenWhole(hash_info &rec, long long at) {
    writableCopyOf(rec).writtenAt = at;
    removePartialCopy(rec);
}

void beginRewrite(const hash_info &rec) {
    writableCopyOf(rec).rewriteAt = writableCopyOf(rec).offset;
}

void endRewrite(const hash_info &rec) { writableCopyOf(rec).rewriteAt = -1; }

// A full copy written over an earlier partial one ends the file: whatever of
// the earlier copy lies beyond it goes.
bool cutAfterRewrite(hash_info &rec) {
    DiskCopy &disk = writableCopyOf(rec);
    if (disk.rewriteAt < 0) {
        return true;
    }
    disk.rewriteAt = -1;
    const long end = std::ftell(rec.outf);
    return end >= 0 && ftruncate(fileno(rec.outf), end) == 0;
}

void leaveUnsettled(const hash_info &rec, int seqNo, int history, int nout) {
    writableCopyOf(rec).unsettled = {true, seqNo, history, nout};
}

DiskCopy::Unsettled takeUnsettled(const hash_info &rec) {
    const DiskCopy::Unsettled unsettled = writableCopyOf(rec).unsettled;
    writableCopyOf(rec).unsettled.pending = false;
    return unsettled;
}

void keepRecords(const hash_info &rec, const KeptRecords &kept) {
    DiskCopy &disk = writableCopyOf(rec);
    takeSnapshot(disk, rec);
    disk.samples = kept.samples;
    disk.records = kept.records;
    disk.firstRecordSamples = kept.firstRecordSamples;
    disk.history = kept.history;
    disk.withB1001 = kept.withB1001;
}

void relaidRecords(const hash_info &rec, long long samples, int records, int firstRecordSamples,
                   int history) {
    DiskCopy &disk = writableCopyOf(rec);
    disk.samples = samples;
    disk.records = records;
    disk.firstRecordSamples = firstRecordSamples;
    disk.history = history;
}

// After a write of channel rec's timeseries whose records from index
// `recordsBefore` on are `records` (`count` of them, holding the buffered
// samples), drops from the buffer the samples of the records that every
// longer timeseries repeats, keeping what the next write needs to take them
// over from the file.
void keepOnDisk(hash_info &rec, const char *records, int count, int recordsBefore,
                int firstRecordSamples, bool withB1001) {
    DiskCopy &disk = writableCopyOf(rec);
    const long long total = disk.samples + rec.nout;
    long long start = disk.samples;
    int keepFrom = -1;
    long long keepAt = 0;
    for (int k = 0; k < count; ++k) {
        const int index = recordsBefore + k;
        // The first record is packed again at every write; records taken
        // over lie between it and the buffered samples.
        if (index >= std::max(2, recordsBefore + 1) && start <= total - LookaheadSamples) {
            keepFrom = index;
            keepAt = start;
        }
        start += kit_record_samples(records + static_cast<size_t>(k) * rec.shdr->blksize, rec.shdr);
    }
    if (keepFrom < 0) {
        return; // nothing more to drop
    }
    takeSnapshot(disk, rec);
    if (disk.blocketteBytes < 0) {
        disk.samples = 0;
        return;
    }
    const int dropped = static_cast<int>(keepAt - disk.samples);
    if (rec.shdr->data_type == STEIM2) {
        disk.history = rec.databuf.p_int[dropped - 1];
    }
    pakvert_drop_samples(rec.index, dropped);
    disk.samples = keepAt;
    disk.records = keepFrom;
    disk.firstRecordSamples = firstRecordSamples;
    disk.withB1001 = withB1001;
}

// Puts the samples of the copy's records back before the buffered ones, so
// that the timeseries can be packed in full.
Continued restoreFromDisk(hash_info &rec) {
    DiskCopy &disk = writableCopyOf(rec);
    std::vector<char> samples;
    const int fd = disk.partial ? open(disk.path, O_RDONLY) : -1;
    const bool read = fd >= 0 && decodeRecords(fd, disk.offset, disk.hdr, 0, disk.records, samples);
    if (fd >= 0) {
        close(fd);
    }
    const size_t expected =
        static_cast<size_t>(disk.samples) * static_cast<size_t>(elementSize(disk.hdr));
    if (!read || samples.size() != expected) {
        std::fprintf(stderr,
                     "Error: %s: the first %lld samples of the timeseries cannot be read back from "
                     "%s (bytes from %lld on); the timeseries is not written again\n",
                     rec.sncl, disk.samples, disk.path, disk.offset);
        return Continued::NotWritten;
    }
    if (!pakvert_prepend_samples(rec.index, samples.data(), static_cast<int>(disk.samples))) {
        return Continued::RunEnds;
    }
    disk.samples = 0;
    return Continued::Written;
}

// Samples packed at a time when a timeseries is repacked in full from its
// copy on disk. A test and diagnostic switch, PAKVERT_REPACK_CHUNK=N, sets it
// (1 to 1048576) and has every later write repack from the copy, so that
// short test streams go through that path in many pieces.
long long forcedRepackChunk() {
    static const long long samples = [] {
        const char *value = std::getenv("PAKVERT_REPACK_CHUNK");
        const long long chosen = value != nullptr ? std::strtoll(value, nullptr, 10) : 0;
        return chosen >= 1 && chosen <= (1 << 20) ? chosen : 0;
    }();
    return samples;
}

} // namespace pakvert_output

using namespace pakvert_output;

void pakvert_note_partial_copy(int i) {
    DiskCopy &disk = pakvert_run().copies[static_cast<size_t>(i)];
    if (disk.writtenAt < 0) {
        return;
    }
    disk.partial = true;
    static_assert(sizeof disk.path == sizeof h[i].outpath);
    std::memcpy(disk.path, h[i].outpath, sizeof disk.path);
    disk.offset = disk.writtenAt;
}

void pakvert_forget_copy(int i) {
    DiskCopy &disk = pakvert_run().copies[static_cast<size_t>(i)];
    disk.partial = false;
    disk.rewriteAt = -1;
    disk.writtenAt = -1;
    disk.samples = 0;
    disk.unsettled.pending = false;
}
