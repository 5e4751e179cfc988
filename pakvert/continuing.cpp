// Continuing timeseries: a timeseries that goes on across the inputs of a
// run is written again at every input's end. Its records already on disk
// are taken over: left as they are at an input's end, where only the
// records from the buffered samples on are written, and renumbered (or laid
// out again from their words when the first record changed) once, where the
// timeseries ends; or read back and repacked in pieces. Only the samples not
// yet in records that every longer timeseries repeats stay in memory.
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
#include "samples.h"

namespace pakvert_output {

// A test and diagnostic switch: with PAKVERT_FULL_REPACK=1 a continuing
// timeseries stays buffered whole and is packed in full at every write, the
// reference the shorter way must match byte for byte.
bool FullRepack() {
    static const bool full = [] {
        const char *value = std::getenv("PAKVERT_FULL_REPACK");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    return full;
}

namespace {

template <size_t N> bool SameField(const char (&a)[N], const char (&b)[N]) {
    return std::strncmp(a, b, N) == 0;
}
template <typename T> bool SameField(const T &a, const T &b) { return a == b; }

} // namespace

bool sameRecordFields(const DATA_HDR &a, const DATA_HDR &b) {
#define PAKVERT_SAME_FIELD(field) SameField(a.field, b.field) &&
    return PAKVERT_RECORD_HEADER_FIELDS(PAKVERT_SAME_FIELD) true;
#undef PAKVERT_SAME_FIELD
}

namespace {

// Steim-2 lays out each word from at most seven differences ahead, so a
// record that begins this many samples before the end of the packed samples
// is preceded by records that every longer timeseries repeats.
constexpr int LookaheadSamples = 8;
// Records read, renumbered and written back at a time.
constexpr int RenumberBatch = 256;

// The header's blockettes laid end to end (type, length, bytes); -1 when
// they do not fit `room`.
int LayBlockettes(const DATA_HDR &hdr, unsigned char *out, int room) {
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
bool SameRecordHeader(const hash_info &rec, const DATA_HDR &now) {
    const DiskCopy &disk = diskCopyOf(rec);
    unsigned char blockettes[sizeof disk.blockettes];
    const int bytes = LayBlockettes(now, blockettes, sizeof blockettes);
    return sameRecordFields(now, disk.hdr) && disk.qualityEpoch == rec.quality_epoch &&
           bytes >= 0 && bytes == disk.blocketteBytes &&
           std::memcmp(blockettes, disk.blockettes, static_cast<size_t>(bytes)) == 0;
}

// The kind of the samples of a copy packed with `hdr`: a continuing write
// only ever meets the encodings that have a sample buffer.
const SampleKind &kindOfCopy(const DATA_HDR &hdr) {
    const SampleKind *kind = kindOfEncoding(hdr.data_type);
    return kind != nullptr ? *kind : kindOf(SampleBuffer::Integers);
}

int ElementSize(const DATA_HDR &hdr) { return static_cast<int>(kindOfCopy(hdr).elementSize); }

// Appends the samples of `count` records of the copy in `fd` at `offset`,
// from record `first` on, to `samples`; FALSE when they cannot be read back.
bool DecodeRecords(int fd, long long offset, const DATA_HDR &hdr, int first, int count,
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
            samples.insert(samples.end(), data, data + msr->numsamples * ElementSize(hdr));
        }
        msr_free(&msr);
        if (!ok) {
            return false;
        }
    }
    return true;
}

} // namespace

// ---- The copies on disk: every change to one is made in this file ----

namespace {

std::array<DiskCopy, PAKVERT_NCHAN> copies;

DiskCopy &CopyOf(const hash_info &rec) { return copies[static_cast<size_t>(rec.index)]; }

// Takes down the header the copy's records were packed with, which later
// writes' headers must match to take them over (SameRecordHeader).
void TakeSnapshot(DiskCopy &disk, const hash_info &rec) {
    disk.hdr = *rec.shdr;
    disk.hdr.pblockettes = nullptr;
    disk.hdr.quality_runs = nullptr;
    disk.qualityEpoch = rec.quality_epoch;
    disk.blocketteBytes = LayBlockettes(*rec.shdr, disk.blockettes, sizeof disk.blockettes);
}

// Once the timeseries has been written whole, its partial copy in a file of
// another name (written at the end of an earlier input) is cut off that file,
// and the file removed when nothing else is in it.
void RemovePartialCopy(hash_info &rec) {
    DiskCopy &disk = CopyOf(rec);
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

const DiskCopy &diskCopyOf(const hash_info &rec) { return CopyOf(rec); }

void forgetLastWrite(const hash_info &rec) { CopyOf(rec).writtenAt = -1; }

void noteWrittenWhole(hash_info &rec, long long at) {
    CopyOf(rec).writtenAt = at;
    RemovePartialCopy(rec);
}

void beginRewrite(const hash_info &rec) { CopyOf(rec).rewriteAt = CopyOf(rec).offset; }

void endRewrite(const hash_info &rec) { CopyOf(rec).rewriteAt = -1; }

// A full copy written over an earlier partial one ends the file: whatever of
// the earlier copy lies beyond it goes.
bool CutAfterRewrite(hash_info &rec) {
    DiskCopy &disk = CopyOf(rec);
    if (disk.rewriteAt < 0) {
        return true;
    }
    disk.rewriteAt = -1;
    const long end = std::ftell(rec.outf);
    return end >= 0 && ftruncate(fileno(rec.outf), end) == 0;
}

void leaveUnsettled(const hash_info &rec, int seqNo, int history, int nout) {
    CopyOf(rec).unsettled = {true, seqNo, history, nout};
}

DiskCopy::Unsettled takeUnsettled(const hash_info &rec) {
    const DiskCopy::Unsettled unsettled = CopyOf(rec).unsettled;
    CopyOf(rec).unsettled.pending = false;
    return unsettled;
}

void keepRecords(int i, const KeptRecords &kept) {
    DiskCopy &disk = copies[static_cast<size_t>(i)];
    TakeSnapshot(disk, h[i]);
    disk.samples = kept.samples;
    disk.records = kept.records;
    disk.firstRecordSamples = kept.firstRecordSamples;
    disk.history = kept.history;
    disk.withB1001 = kept.withB1001;
}

void relaidRecords(int i, long long samples, int records, int firstRecordSamples, int history) {
    DiskCopy &disk = copies[static_cast<size_t>(i)];
    disk.samples = samples;
    disk.records = records;
    disk.firstRecordSamples = firstRecordSamples;
    disk.history = history;
}

// After a write of channel i's timeseries whose records from index
// `recordsBefore` on are `records` (`count` of them, holding the buffered
// samples), drops from the buffer the samples of the records that every
// longer timeseries repeats, keeping what the next write needs to take them
// over from the file.
void KeepOnDisk(int i, const char *records, int count, int recordsBefore, int firstRecordSamples,
                bool withB1001) {
    hash_info &rec = h[i];
    DiskCopy &disk = copies[static_cast<size_t>(i)];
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
    TakeSnapshot(disk, rec);
    if (disk.blocketteBytes < 0) {
        disk.samples = 0;
        return;
    }
    const int dropped = static_cast<int>(keepAt - disk.samples);
    if (rec.shdr->data_type == STEIM2) {
        disk.history = rec.databuf.p_int[dropped - 1];
    }
    pakvert_drop_samples(i, dropped);
    disk.samples = keepAt;
    disk.records = keepFrom;
    disk.firstRecordSamples = firstRecordSamples;
    disk.withB1001 = withB1001;
}

// Puts the samples of the copy's records back before the buffered ones, so
// that the timeseries can be packed in full.
Continued RestoreFromDisk(int i) {
    hash_info &rec = h[i];
    DiskCopy &disk = copies[static_cast<size_t>(i)];
    std::vector<char> samples;
    const int fd = disk.partial ? open(disk.path, O_RDONLY) : -1;
    const bool read = fd >= 0 && DecodeRecords(fd, disk.offset, disk.hdr, 0, disk.records, samples);
    if (fd >= 0) {
        close(fd);
    }
    const size_t expected =
        static_cast<size_t>(disk.samples) * static_cast<size_t>(ElementSize(disk.hdr));
    if (!read || samples.size() != expected) {
        std::fprintf(stderr,
                     "Error: %s: the first %lld samples of the timeseries cannot be read back from "
                     "%s (bytes from %lld on); the timeseries is not written again\n",
                     rec.sncl, disk.samples, disk.path, disk.offset);
        return Continued::NotWritten;
    }
    if (!pakvert_prepend_samples(i, samples.data(), static_cast<int>(disk.samples))) {
        return Continued::RunEnds;
    }
    disk.samples = 0;
    return Continued::Written;
}

// Samples packed at a time when a timeseries is repacked in full from its
// copy on disk. A test and diagnostic switch, PAKVERT_REPACK_CHUNK=N, sets it
// (1 to 1048576) and has every later write repack from the copy, so that
// short test streams go through that path in many pieces.
long long ForcedRepackChunk() {
    static const long long samples = [] {
        const char *value = std::getenv("PAKVERT_REPACK_CHUNK");
        const long long chosen = value != nullptr ? std::strtoll(value, nullptr, 10) : 0;
        return chosen >= 1 && chosen <= (1 << 20) ? chosen : 0;
    }();
    return samples;
}

namespace {
long long RepackChunkSamples() { return ForcedRepackChunk() > 0 ? ForcedRepackChunk() : 1 << 20; }

// The samples of a timeseries whose first part stands in records of the
// copy on disk and whose rest is buffered, handed out in order: the copy's
// records are decoded one at a time as they are needed.
class SampleSource {
  public:
    SampleSource(const hash_info &rec, int fd)
        : rec_(rec), disk_(diskCopyOf(rec)), fd_(fd), element_(ElementSize(*rec.shdr)),
          buffered_(static_cast<const char *>(SamplesFor(rec, *rec.shdr))) {}

    // Samples not yet handed out.
    long long left() const {
        return disk_.samples - handedFromDisk_ + rec_.nout - handedFromBuffer_;
    }

    // Appends the next `count` samples (at most left()) to `out`; FALSE when
    // the copy cannot be read back or does not hold the samples it should.
    bool take(std::vector<char> &out, long long count) {
        while (count > 0 && handedFromDisk_ < disk_.samples) {
            if (decodedAt_ == decoded_.size()) {
                decoded_.clear();
                decodedAt_ = 0;
                if (record_ == disk_.records ||
                    !DecodeRecords(fd_, disk_.offset, disk_.hdr, record_++, 1, decoded_)) {
                    return false;
                }
            }
            const long long now = std::min(
                {count, Samples(decoded_.size() - decodedAt_), disk_.samples - handedFromDisk_});
            const size_t bytes = Bytes(now);
            out.insert(out.end(), decoded_.begin() + static_cast<std::ptrdiff_t>(decodedAt_),
                       decoded_.begin() + static_cast<std::ptrdiff_t>(decodedAt_ + bytes));
            decodedAt_ += bytes;
            handedFromDisk_ += now;
            count -= now;
        }
        // The copy's records hold exactly the samples before the buffer's.
        if (handedFromDisk_ == disk_.samples &&
            (decodedAt_ != decoded_.size() || record_ != disk_.records)) {
            return false;
        }
        const long long now = std::min(count, rec_.nout - handedFromBuffer_);
        if (now > 0) {
            const char *from = buffered_ + Bytes(handedFromBuffer_);
            out.insert(out.end(), from, from + Bytes(now));
            handedFromBuffer_ += now;
        }
        return true;
    }

  private:
    long long Samples(size_t bytes) const { return static_cast<long long>(bytes) / element_; }
    size_t Bytes(long long samples) const {
        return static_cast<size_t>(samples) * static_cast<size_t>(element_);
    }

    const hash_info &rec_;
    const DiskCopy &disk_;
    const int fd_;
    const int element_;
    const char *const buffered_;
    int record_ = 0; // the copy's next record to decode
    std::vector<char> decoded_;
    size_t decodedAt_ = 0;
    long long handedFromDisk_ = 0;
    long long handedFromBuffer_ = 0;
};

enum class Repacked { Written, Failed, NeedsB1001, CannotKeep };

// What a streamed repack leaves for the next write: the records from
// `keepFrom` on are packed again, from sample `keepAt` on, and the copy
// holds the samples before it.
struct StreamedRecords {
    int records = 0;
    int firstRecordSamples = 0;
    int keepFrom = -1;
    long long keepAt = 0;
    int history = 0;        // the sample before keepAt (Steim difference base)
    std::vector<char> kept; // the samples from keepAt to the end
};

// Packs channel i's whole timeseries, a piece at a time, from the copy on
// disk (`fd`) and the buffer into `scratch`, with header `hdr`; every record
// carries blockette 1001 when `withB1001`. NeedsB1001 when it does not and
// some record starts at a time that needs it: as a single pass over the
// whole timeseries decides, all records must then carry it. CannotKeep when
// the samples the next write needs would not all be at hand (a short
// timeseries: the caller packs it in memory instead).
Repacked PackStreamed(int i, int fd, bool withB1001, FILE *scratch, DATA_HDR *hdr,
                      StreamedRecords *out) {
    const hash_info &rec = h[i];
    const int element = ElementSize(*rec.shdr);
    const bool steim = rec.shdr->data_type == STEIM2;
    SampleSource source(rec, fd);
    const long long total = source.left();
    // Samples from poolStart on. One buffer for every such repack of the run
    // (they are made one at a time): fresh memory would be faulted in anew.
    static std::vector<char> pool;
    pool.clear();
    long long poolStart = 0;
    int historyAtPool = hdr->xm1;
    for (;;) {
        // Records of a piece that ends before the timeseries are kept only
        // when they end a look-ahead before the piece: those are the records
        // of the whole timeseries. So a piece never ends within a look-ahead
        // of the end.
        long long wanted = std::min(RepackChunkSamples(), source.left());
        if (source.left() - wanted < LookaheadSamples) {
            wanted = source.left();
        }
        if (!source.take(pool, wanted)) {
            return Repacked::Failed;
        }
        const bool last = source.left() == 0;
        const long long count = static_cast<long long>(pool.size()) / element;
        if (count > INT32_MAX) {
            return Repacked::Failed;
        }
        int blocks = 0;
        int packedSamples = 0;
        int needs = 0;
        char *packed = nullptr;
        // The kit leaves the last sample it packed in the header.
        hdr->xm1 = historyAtPool;
        const int status =
            kit_pack_continued(hdr, poolStart, withB1001 ? 1 : 0, static_cast<int>(count),
                               pool.data(), &blocks, &packedSamples, &packed, &needs, nullptr);
        PackedRecords piece(packed);
        if (status != 0 || packedSamples != count) {
            return Repacked::Failed;
        }
        int kept = 0;
        long long keptSamples = 0;
        for (; kept < blocks; ++kept) {
            const char *record = piece.get() + static_cast<size_t>(kept) * hdr->blksize;
            const long long next = keptSamples + kit_record_samples(record, hdr);
            if (!last && (kept == blocks - 1 || next > count - LookaheadSamples)) {
                break;
            }
            const long long start = poolStart + keptSamples;
            if (!withB1001 && kit_start_needs_microseconds(hdr, start) != 0) {
                return Repacked::NeedsB1001;
            }
            // The first record is packed again at every write; records taken
            // over lie between it and the samples kept.
            const int index = out->records + kept;
            if (index >= 2 && start <= total - LookaheadSamples) {
                out->keepFrom = index;
                out->keepAt = start;
            }
            keptSamples = next;
        }
        if (kept > 0 && out->records == 0) {
            out->firstRecordSamples = kit_record_samples(piece.get(), hdr);
        }
        const size_t bytes = static_cast<size_t>(kept) * static_cast<size_t>(hdr->blksize);
        if (std::fwrite(piece.get(), 1, bytes, scratch) != bytes) {
            return Repacked::Failed;
        }
        out->records += kept;
        if (last) {
            if (out->keepFrom < 0 || out->keepAt < poolStart) {
                return Repacked::CannotKeep;
            }
            const long long from = out->keepAt - poolStart;
            out->history = from == 0 || !steim
                               ? historyAtPool
                               : reinterpret_cast<const int *>(pool.data())[from - 1];
            out->kept.assign(pool.begin() + static_cast<std::ptrdiff_t>(from * element),
                             pool.end());
            return Repacked::Written;
        }
        if (kept == 0) {
            continue; // no record ends far enough before the piece's end: take more
        }
        if (steim) {
            historyAtPool = reinterpret_cast<const int *>(pool.data())[keptSamples - 1];
        }
        hdr->seq_no = kit_sequence_number(hdr->seq_no, kept);
        poolStart += keptSamples;
        pool.erase(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(keptSamples * element));
    }
}

// Copies the scratch file's records to channel i's file, over the earlier
// copy when the file holds it, else at its end; returns the offset, or -1
// when they could not all be written (reported, and what was written of
// them taken back).
long long CopyIntoPlace(hash_info &rec, FILE *scratch) {
    const long long at = PositionForWrite(rec);
    RecordWrite write(rec, at);
    long long length = -1;
    bool whole = (at >= 0 || write.fail("fseek", errno)) &&
                 ((std::fseek(scratch, 0, SEEK_END) == 0 && (length = std::ftell(scratch)) >= 0 &&
                   std::fseek(scratch, 0, SEEK_SET) == 0) ||
                  write.fail("fseek on the scratch file", errno)) &&
                 write.reserve(length);
    std::vector<char> block(1 << 20);
    for (long long done = 0; whole && done < length;) {
        const size_t got = std::fread(block.data(), 1, block.size(), scratch);
        whole = got > 0 ? write.write(block.data(), got, at + done)
                        : write.fail("reading the scratch file", std::ferror(scratch) ? errno : 0);
        done += static_cast<long long>(got);
    }
    whole = whole && write.finish(at + length);
    if (!whole) {
        write.report();
        return -1;
    }
    return at;
}

} // namespace

// Writes channel i's continuing timeseries in full when its earlier records
// cannot be taken over as they are (its start, flags or blockettes changed,
// or its first record would hold other samples). The earlier copy is read
// back a record at a time and repacked with the buffered samples, in pieces,
// into a scratch file, which then goes over the copy: the samples on disk
// never stand in memory whole, and the records are those of a single pass
// over the whole timeseries. Declined, with nothing written, for a
// timeseries short enough to be repacked in memory.
Continued RepackFromDisk(int i) {
    hash_info &rec = h[i];
    const DiskCopy &disk = diskCopyOf(rec);
    // The next write compares its header's blockettes with these: they must fit.
    unsigned char blockettes[sizeof disk.blockettes];
    if (LayBlockettes(*rec.shdr, blockettes, sizeof blockettes) < 0) {
        return Continued::Declined;
    }
    struct Files {
        int fd = -1;
        FILE *scratch = nullptr;
        ~Files() {
            if (fd >= 0) {
                close(fd);
            }
            if (scratch != nullptr) {
                std::fclose(scratch);
            }
        }
    } files;
    files.fd = disk.partial ? open(disk.path, O_RDONLY | O_CLOEXEC) : -1;
    files.scratch = files.fd >= 0 ? std::tmpfile() : nullptr;
    if (rec.shdr->data_type == STEIM2) {
        rec.shdr->num_data_frames = (rec.shdr->blksize - rec.shdr->first_data) / 64;
    }
    std::unique_ptr<DATA_HDR, HeaderCopyDeleter> hdr;
    StreamedRecords streamed;
    Repacked result = Repacked::Failed;
    bool withB1001 = false;
    for (const bool choice : {false, true}) {
        withB1001 = choice;
        hdr.reset(files.scratch != nullptr ? CopyHeader(*rec.shdr) : nullptr);
        if (!hdr || std::fseek(files.scratch, 0, SEEK_SET) != 0 ||
            ftruncate(fileno(files.scratch), 0) != 0) {
            break;
        }
        streamed = StreamedRecords{};
        result = PackStreamed(i, files.fd, withB1001, files.scratch, hdr.get(), &streamed);
        if (result != Repacked::NeedsB1001) {
            break;
        }
    }
    if (result == Repacked::CannotKeep) {
        return Continued::Declined;
    }
    if (result != Repacked::Written) {
        std::fprintf(stderr,
                     "Error: %s: the first %lld samples of the timeseries cannot be read back from "
                     "%s (bytes from %lld on); the timeseries is not written again\n",
                     rec.sncl, disk.samples, disk.path, disk.offset);
        pakvert_run_failed = TRUE;
        return Continued::NotWritten;
    }
    const long long at = CopyIntoPlace(rec, files.scratch);
    // The numbers were given out, written or not.
    rec.shdr->seq_no = kit_sequence_number(rec.shdr->seq_no, streamed.records);
    if (at < 0) {
        return Continued::NotWritten;
    }
    rec.shdr->xm1 = hdr->xm1;
    noteWrittenWhole(rec, at);
    if (debug) {
        std::fprintf(stderr,
                     "Debug: pakvert_cvt_and_out: %s: output: #mSEED blocks = %d, #samples packed "
                     "= %lld, av_rate=%f%s",
                     rec.sncl, streamed.records, disk.samples + rec.nout, rec.av_rate,
                     rec.is_questionable_ttag ? ", questionable_ttag=TRUE\n"
                                              : ", questionable_ttag=FALSE\n");
    }
    // From the record every longer timeseries packs again on, the samples
    // stay buffered; the copy holds those before it.
    pakvert_drop_samples(i, rec.nout);
    if (!pakvert_prepend_samples(i, streamed.kept.data(),
                                 static_cast<int>(streamed.kept.size() / ElementSize(*rec.shdr)))) {
        return Continued::RunEnds;
    }
    keepRecords(i, {streamed.keepAt, streamed.keepFrom, streamed.firstRecordSamples,
                    streamed.history, withB1001});
    return Continued::Written;
}

namespace {

// ---- A continuing Steim-2 timeseries whose first record changed ----
//
// The first record starts its differences from the Steim history, so at
// some writes it holds other samples than before and every later record of
// a repack would start elsewhere. Steim-2 lays each data word out from the
// differences that follow it, so from the first word at which the new and
// the earlier layout begin at the same sample, both are one sequence of
// words; only where the records cut it has moved. Those records are laid
// out again from the copy's words, without packing their samples anew.

// The copy's data words in order, read a batch of records at a time. With
// `checked`, the words are taken apart and the copy checked to be one
// sequence (every record full, each record's first and last sample what
// its differences give): a copy that reads otherwise (a damaged file, an
// encoding run restarted on a too-wide difference) is never laid out again.
// Without, only the words' layout is read, for a copy checked before.
class CopyWords {
  public:
    // The copy's `records` records at `offset` in `fd`, followed by
    // `following` records in memory (packed after them; the last may be
    // short).
    CopyWords(int fd, long long offset, const DATA_HDR &hdr, int records, bool checked,
              const char *following = nullptr, int followingCount = 0)
        : fd_(fd), offset_(offset), hdr_(hdr), records_(records), checked_(checked),
          following_(following), followingCount_(followingCount) {
        // One buffer for the run: these walks are made one at a time per
        // thread, and fresh memory would be faulted in anew each time.
        thread_local std::vector<char> batch;
        batch.resize(static_cast<size_t>(hdr.blksize) * RenumberBatch);
        batch_ = batch.data();
    }

    // Calls word(w, start, valueBefore) for every data word in order, with
    // the sample its first difference leads to and (when checked) the
    // sample before it; FALSE when the copy cannot be read, does not check,
    // or word() says stop. After a batch of records is read, read(count)
    // tells how many have been.
    template <typename Word, typename Read> bool walk(Word word, Read read) {
        std::vector<KIT_STEIM_WORD> words(static_cast<size_t>(hdr_.blksize) / 4);
        long long position = 0;
        long long value = 0;
        int capacity = -1;
        // One record's words, in order; `last` may be short.
        auto take = [&](const char *record, bool first, bool last) {
            int x0 = 0;
            int xn = 0;
            int room = 0;
            const int got =
                kit_steim2_words(record, &hdr_, words.data(), static_cast<int>(words.size()),
                                 checked_ ? 1 : 0, &x0, &xn, &room);
            if (got <= 0 || (got != room && !last) || (capacity >= 0 && room != capacity)) {
                return false;
            }
            capacity = room;
            // The first record's first difference leads from the history of
            // its own write; every later one's from its predecessor.
            if (first) {
                value = static_cast<long long>(x0) - words[0].first;
            }
            if (checked_ && value + words[0].first != x0) {
                return false;
            }
            long long samples = 0;
            for (int w = 0; w < got; ++w) {
                const KIT_STEIM_WORD &at = words[static_cast<size_t>(w)];
                if (!word(at, position, value)) {
                    return false;
                }
                position += at.count;
                samples += at.count;
                value += at.sum;
            }
            return (!checked_ || value == xn) && samples == kit_record_samples(record, &hdr_);
        };
        for (int first = 0; first < records_; first += RenumberBatch) {
            const int count = std::min(RenumberBatch, records_ - first);
            const size_t bytes = static_cast<size_t>(count) * static_cast<size_t>(hdr_.blksize);
            const off_t from =
                static_cast<off_t>(offset_) + static_cast<off_t>(first) * hdr_.blksize;
            if (pread(fd_, batch_, bytes, from) != static_cast<ssize_t>(bytes)) {
                return false;
            }
            read(first + count);
            for (int r = 0; r < count; ++r) {
                if (!take(batch_ + static_cast<size_t>(r) * hdr_.blksize, first + r == 0, false)) {
                    return false;
                }
            }
        }
        for (int r = 0; r < followingCount_; ++r) {
            if (!take(following_ + static_cast<size_t>(r) * hdr_.blksize, records_ == 0 && r == 0,
                      r == followingCount_ - 1)) {
                return false;
            }
        }
        return true;
    }

    // The first record of the batch read last, for the header and
    // blockettes the records laid out again keep.
    const char *lastBatch() const { return batch_; }

  private:
    const int fd_;
    const long long offset_;
    const DATA_HDR &hdr_;
    const int records_;
    const bool checked_;
    const char *const following_;
    const int followingCount_;
    char *batch_;
};

// Cuts the copy's words, from the word that begins at sample `from` on, into
// records of `capacity` words: done(words, start, x0, xn) for each record
// that the words fill, with its first sample's index and (when the copy is
// checked) its first and last sample. `rest` is then the first sample of
// the words left over (fewer than a record), or the end; `restBefore` (when
// checked) the sample before it. FALSE when the walk fails, no word begins
// at `from` or done() says stop.
template <typename Done, typename Read>
bool CutCopy(CopyWords &copy, long long from, int capacity, Done done, Read read, long long &rest,
             long long &restBefore) {
    std::vector<KIT_STEIM_WORD> words;
    words.reserve(static_cast<size_t>(capacity));
    long long start = 0;
    long long x0 = 0;
    long long end = from;
    long long valueAfter = 0;
    bool begun = false;
    const bool whole = copy.walk(
        [&](const KIT_STEIM_WORD &word, long long position, long long valueBefore) {
            if (position < from) {
                return position + word.count <= from; // a word across `from`: no common start
            }
            if (!begun) {
                begun = true;
                restBefore = valueBefore;
            }
            if (words.empty()) {
                start = position;
                x0 = valueBefore + word.first;
            }
            words.push_back(word);
            end = position + word.count;
            valueAfter = valueBefore + word.sum;
            if (static_cast<int>(words.size()) == capacity) {
                if (!done(words, start, x0, valueAfter)) {
                    return false;
                }
                words.clear();
                restBefore = valueAfter;
            }
            return true;
        },
        read);
    rest = words.empty() ? end : start;
    return whole && begun;
}

// After the records of a write over the copy in place from offset `at`:
// reports a rewrite that did not go through whole (FALSE); else takes the
// Steim history the records end with and removes the timeseries' earlier
// partial copy.
bool FinishRewrite(hash_info &rec, RecordWrite &write, bool whole, long long at, int history) {
    if (!whole) {
        write.report();
        return false;
    }
    rec.shdr->xm1 = history;
    noteWrittenWhole(rec, at);
    return true;
}

// The timeseries' first records packed again from `samples`, its first
// samples, with the Steim history and sequence number of `hdr` (the
// current write's); null when they cannot be.
PackedRecords PackFirstRecords(const DATA_HDR &hdr, int withB1001, std::vector<char> &samples,
                               int &blocks) {
    const size_t count = samples.size() / static_cast<size_t>(ElementSize(hdr));
    std::unique_ptr<DATA_HDR, HeaderCopyDeleter> copy(CopyHeader(hdr));
    if (!copy || count > INT32_MAX) {
        return nullptr;
    }
    int packed = 0;
    int ignored = 0;
    char *records = nullptr;
    const int status =
        kit_pack_continued(copy.get(), 0, withB1001, static_cast<int>(count), samples.data(),
                           &blocks, &packed, &records, &ignored, nullptr);
    PackedRecords first(records);
    return status == 0 ? std::move(first) : nullptr;
}

// Plans the write of channel rec's continuing Steim-2 timeseries with the
// prepared header `hdr` over its copy at `offset` in `fd`, whose records
// carry blockette 1001 when `withB1001`, and whose buffered samples are
// packed in `following` (`followingCount` records, from the copy's end on).
// `head` (`headBlocks` records) are the first records packed again, from
// the current history, over the copy's first `headCount` samples: those
// that end a look-ahead before them are the records a full repack begins
// with. Null when the records laid out again would not be those of a full
// repack (the copy is not one sequence of words, the layouts never begin at
// one sample, blockette 1001 would be chosen otherwise) or the copy cannot
// be read.
std::unique_ptr<RelayPlan> PlanRelay(const hash_info &rec, const DATA_HDR &hdr, int fd,
                                     long long offset, int withB1001, PackedRecords head,
                                     int headBlocks, long long headCount, const char *following,
                                     int followingCount) {
    const DiskCopy &disk = diskCopyOf(rec);
    if (hdr.data_type != STEIM2 || disk.records < 2 || followingCount < 1) {
        return nullptr;
    }
    const int blksize = hdr.blksize;
    auto plan = std::make_unique<RelayPlan>();
    plan->head = std::move(head);
    std::vector<KIT_STEIM_WORD> words(static_cast<size_t>(blksize) / 4);
    std::vector<long long> headEnds; // the sample after each trusted head record
    for (long long end = 0; static_cast<int>(headEnds.size()) < headBlocks;) {
        const char *record = plan->head.get() + headEnds.size() * static_cast<size_t>(blksize);
        int x0 = 0;
        int xn = 0;
        const int got = kit_steim2_words(record, &hdr, words.data(), static_cast<int>(words.size()),
                                         0, &x0, &xn, &plan->capacity);
        end += kit_record_samples(record, &hdr);
        if (got != plan->capacity || end > headCount - LookaheadSamples) {
            break;
        }
        headEnds.push_back(end);
    }

    // The first trusted head record that ends where a word of the copy
    // begins: from there on the copy's words are the new layout's. The walk
    // stops once past the last head record; whether the copy is one
    // sequence throughout is checked by the walk after it.
    CopyWords copy(fd, offset, hdr, disk.records, true, following, followingCount);
    std::vector<long long> copyStarts;
    copy.walk(
        [&](const KIT_STEIM_WORD &, long long position, long long) {
            copyStarts.push_back(position);
            return headEnds.empty() || position <= headEnds.back();
        },
        [](int) {});
    for (size_t q = 0; q < headEnds.size() && plan->headKept == 0; ++q) {
        if (std::binary_search(copyStarts.begin(), copyStarts.end(), headEnds[q])) {
            plan->headKept = static_cast<int>(q) + 1;
            plan->from = headEnds[q];
        }
    }
    if (plan->headKept == 0 || plan->headKept > disk.records) {
        return nullptr;
    }
    plan->firstRecordSamples = kit_record_samples(plan->head.get(), &hdr);

    // The records the words fill, checked end to end, and whether any
    // record of the whole layout starts at a time that needs blockette 1001
    // (all carry it then, none otherwise).
    bool needsB1001 = false;
    long long recordStart = 0;
    for (int r = 0; r < plan->headKept; ++r) {
        needsB1001 = needsB1001 || kit_start_needs_microseconds(&hdr, recordStart) != 0;
        recordStart +=
            kit_record_samples(plan->head.get() + static_cast<size_t>(r) * blksize, &hdr);
    }
    long long lastSample = 0;
    if (!CutCopy(
            copy, plan->from, plan->capacity,
            [&](const std::vector<KIT_STEIM_WORD> &, long long start, long long x0, long long xn) {
                needsB1001 = needsB1001 || kit_start_needs_microseconds(&hdr, start) != 0;
                plan->cuts.push_back({start, static_cast<int>(x0), static_cast<int>(xn)});
                return true;
            },
            [](int) {}, plan->relayEnd, lastSample)) {
        return nullptr;
    }
    plan->lastSample = static_cast<int>(lastSample);

    // The samples left over, packed as the last records: from the buffer,
    // or from the copy's last records before it when they begin there.
    const long long total = disk.samples + rec.nout;
    const char *buffered = static_cast<const char *>(SamplesFor(rec, hdr));
    const char *rest = buffered + (plan->relayEnd - disk.samples) * 4;
    if (plan->relayEnd < disk.samples) {
        const int lastRecords = std::min(disk.records, 2);
        if (!DecodeRecords(fd, offset, hdr, disk.records - lastRecords, lastRecords,
                           plan->fromCopy)) {
            return nullptr;
        }
        const long long lastStart =
            disk.samples - static_cast<long long>(plan->fromCopy.size()) / 4;
        if (plan->relayEnd < lastStart) {
            return nullptr;
        }
        plan->fromCopy.erase(plan->fromCopy.begin(),
                             plan->fromCopy.begin() +
                                 static_cast<std::ptrdiff_t>((plan->relayEnd - lastStart) * 4));
        std::vector<char> joined = plan->fromCopy;
        joined.insert(joined.end(), buffered, buffered + static_cast<size_t>(rec.nout) * 4);
        plan->fromCopy.swap(joined);
        rest = plan->fromCopy.data();
    }
    const long long restCount = total - plan->relayEnd;
    if (restCount <= 0 || restCount > INT32_MAX) {
        return nullptr;
    }
    std::unique_ptr<DATA_HDR, HeaderCopyDeleter> tailHdr(CopyHeader(hdr));
    const int recordsBefore = plan->headKept + static_cast<int>(plan->cuts.size());
    if (!tailHdr) {
        return nullptr;
    }
    tailHdr->seq_no = kit_sequence_number(hdr.seq_no, recordsBefore);
    tailHdr->xm1 = plan->lastSample;
    int tailPacked = 0;
    int tailNeeds = 0;
    char *tailRecords = nullptr;
    const int tailStatus =
        kit_pack_continued(tailHdr.get(), plan->relayEnd, withB1001, static_cast<int>(restCount),
                           const_cast<char *>(rest), &plan->tailBlocks, &tailPacked, &tailRecords,
                           &tailNeeds, nullptr);
    plan->tail.reset(tailRecords);
    if (tailStatus != 0 || tailPacked != restCount ||
        (needsB1001 || tailNeeds != 0) != (withB1001 == 1)) {
        return nullptr;
    }
    // Only the copy's part of the samples left over is kept: the buffer
    // holds the rest.
    plan->fromCopy.resize(
        plan->relayEnd < disk.samples ? static_cast<size_t>(disk.samples - plan->relayEnd) * 4 : 0);
    plan->fromCopy.shrink_to_fit();
    plan->tailHistory = tailHdr->xm1;
    return plan;
}

// Writes channel i's continuing timeseries over its copy as `plan` says,
// taking the words of the buffered samples from `following`, the records
// they were packed into ahead (`followingCount`). From here on the copy is
// written over: a record laid out again goes into the place of one of the
// copy's records only once that has been read.
Continued LayOutAgain(int i, const RelayPlan &plan, int withB1001, const char *following,
                      int followingCount) {
    hash_info &rec = h[i];
    const DiskCopy &disk = diskCopyOf(rec);
    const DATA_HDR &hdr = *rec.shdr;
    const int fd = fileno(rec.outf);
    const int blksize = hdr.blksize;
    const off_t at = static_cast<off_t>(disk.rewriteAt);
    const int recordsBefore = plan.headKept + static_cast<int>(plan.cuts.size());
    std::vector<char> pending; // laid out, waiting for their place to be read
    int pendingFirst = plan.headKept;
    int readSoFar = 0; // places that may be written: all from the copy's end on
    RecordWrite write(rec, at);
    bool whole = write.reserve(static_cast<long long>(recordsBefore + plan.tailBlocks) * blksize);
    auto flush = [&](int upTo) {
        const int count =
            std::min(upTo, pendingFirst + static_cast<int>(pending.size() / blksize)) -
            pendingFirst;
        if (count <= 0 || !whole) {
            return;
        }
        const size_t bytes = static_cast<size_t>(count) * static_cast<size_t>(blksize);
        whole = write.write(pending.data(), bytes, at + static_cast<off_t>(pendingFirst) * blksize);
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(bytes));
        pendingFirst += count;
    };
    CopyWords copy(fd, disk.rewriteAt, hdr, disk.records, false, following, followingCount);
    std::vector<char> layout(static_cast<size_t>(blksize));
    bool haveLayout = false;
    size_t next = 0;
    long long rest = 0;
    long long ignored = 0;
    const bool relaid = CutCopy(
        copy, plan.from, plan.capacity,
        [&](const std::vector<KIT_STEIM_WORD> &words, long long start, long long, long long) {
            if (next == plan.cuts.size() || plan.cuts[next].start != start) {
                return false;
            }
            if (!haveLayout) {
                // The copy's records carry the header and blockettes of the
                // write; the kit writes the fields that differ.
                std::memcpy(layout.data(), copy.lastBatch(), layout.size());
                haveLayout = true;
            }
            const RelayPlan::Cut &cut = plan.cuts[next];
            const long long index = plan.headKept + static_cast<long long>(next);
            if (kit_steim2_lay(layout.data(), &hdr, words.data(), static_cast<int>(words.size()),
                               cut.x0, cut.xn, index, start, withB1001) != 0) {
                return false;
            }
            ++next;
            pending.insert(pending.end(), layout.begin(), layout.end());
            flush(readSoFar);
            return whole;
        },
        [&](int count) {
            if (readSoFar == 0 && whole) {
                const size_t bytes = static_cast<size_t>(plan.headKept) * blksize;
                whole = write.write(plan.head.get(), bytes, at);
            }
            readSoFar = count == disk.records ? INT32_MAX : count;
            flush(readSoFar);
        },
        rest, ignored);
    flush(INT32_MAX);
    const size_t tailBytes = static_cast<size_t>(plan.tailBlocks) * static_cast<size_t>(blksize);
    const off_t tailAt = at + static_cast<off_t>(recordsBefore) * blksize;
    whole = whole &&
            ((relaid && next == plan.cuts.size() && rest == plan.relayEnd && pending.empty()) ||
             write.fail("laying the earlier copy's records out again", 0));
    whole = whole && write.write(plan.tail.get(), tailBytes, tailAt) &&
            write.finish(tailAt + static_cast<off_t>(tailBytes));
    // The numbers were given out, written or not.
    rec.shdr->seq_no = kit_sequence_number(hdr.seq_no, recordsBefore + plan.tailBlocks);
    if (!FinishRewrite(rec, write, whole, at, plan.tailHistory)) {
        return Continued::NotWritten;
    }
    if (debug) {
        std::fprintf(stderr,
                     "Debug: pakvert_cvt_and_out: %s: first record changed: %d records laid out "
                     "again, %d packed from sample %lld on\n",
                     rec.sncl, recordsBefore, plan.tailBlocks, plan.relayEnd);
    }
    // The buffer now begins where the packed records do.
    if (plan.relayEnd < disk.samples) {
        if (!pakvert_prepend_samples(i, plan.fromCopy.data(),
                                     static_cast<int>(plan.fromCopy.size() / 4))) {
            return Continued::RunEnds;
        }
    } else {
        pakvert_drop_samples(i, static_cast<int>(plan.relayEnd - disk.samples));
    }
    relaidRecords(i, plan.relayEnd, recordsBefore, plan.firstRecordSamples, plan.lastSample);
    KeepOnDisk(i, plan.tail.get(), plan.tailBlocks, recordsBefore, plan.firstRecordSamples,
               withB1001 == 1);
    return Continued::Written;
}

// Writes channel i's continuing timeseries over its copy from the records
// of its buffered samples on, `job`'s records, and leaves the copy's records
// before them as they are: they hold the same samples as the full copy's,
// with the sequence numbers and (the first) the first difference of an
// earlier write, which pakvert_settle_copy gives them when the timeseries
// ends. So the write costs what its buffered samples cost, not what the
// copy does.
Continued WriteTail(int i, const Prepacked &job) {
    hash_info &rec = h[i];
    const DiskCopy &disk = diskCopyOf(rec);
    const int blksize = rec.shdr->blksize;
    const int tailBlocks = job.packing.nblocks;
    const int recordsBefore = disk.records;
    const off_t at = static_cast<off_t>(disk.rewriteAt);
    const size_t tailBytes = static_cast<size_t>(tailBlocks) * static_cast<size_t>(blksize);
    const off_t tailAt = at + static_cast<off_t>(recordsBefore) * blksize;
    RecordWrite write(rec, at);
    const bool whole =
        write.reserve(static_cast<long long>(recordsBefore + tailBlocks) * blksize) &&
        write.write(job.packing.records.get(), tailBytes, tailAt) &&
        write.finish(tailAt + static_cast<off_t>(tailBytes));
    const int seqNo = rec.shdr->seq_no;
    const int history = rec.shdr->xm1;
    // The numbers were given out, written or not.
    rec.shdr->seq_no += recordsBefore + tailBlocks;
    if (!FinishRewrite(rec, write, whole, at, job.hdr->xm1)) {
        return Continued::NotWritten;
    }
    if (debug) {
        std::fprintf(stderr,
                     "Debug: pakvert_cvt_and_out: %s: %d records left as they are, %d packed from "
                     "sample %lld on\n",
                     rec.sncl, recordsBefore, tailBlocks, disk.samples);
    }
    KeepOnDisk(i, job.packing.records.get(), tailBlocks, recordsBefore, disk.firstRecordSamples,
               disk.withB1001);
    leaveUnsettled(rec, seqNo, history, rec.nout);
    return Continued::Written;
}

} // namespace

// Packs the buffered samples of a timeseries continuing its copy on disk as
// the records that follow the copy's, on a copy of the `prepared` header,
// into `job`, and the timeseries' first record again from the copy's first
// samples: when it holds other samples than before, plans laying the
// records out again (not for a write of the `tailOnly` records). FALSE when
// none of that would give the records a full repack gives (or memory runs
// out, or the copy cannot be read).
bool PackContinued(const hash_info &rec, const DATA_HDR &prepared, Prepacked *job, bool tailOnly) {
    const DiskCopy &disk = diskCopyOf(rec);
    if (!disk.partial || !SameRecordHeader(rec, prepared)) {
        return false;
    }
    job->hdr.reset(CopyHeader(prepared));
    if (!job->hdr) {
        return false;
    }
    job->continued = true;
    job->tailOnly = tailOnly;
    job->hdr->seq_no = prepared.seq_no + disk.records;
    job->hdr->xm1 = disk.history;
    const int withB1001 = disk.withB1001 ? 1 : 0;
    Packing &tail = job->packing;
    char *packed = nullptr;
    tail.status = kit_pack_continued(job->hdr.get(), disk.samples, withB1001, rec.nout,
                                     SamplesFor(rec, prepared), &tail.nblocks, &tail.npacked,
                                     &packed, &job->needsB1001, job->kitMessages);
    tail.records.reset(packed);
    if (tail.status != 0 || tail.npacked != rec.nout || job->needsB1001 != withB1001) {
        return false;
    }
    if (tailOnly) {
        return true;
    }

    // The copy's first samples: its first few records (those a plan to lay
    // the records out again starts from), and at least a look-ahead past
    // its first record.
    struct Copy {
        int fd;
        ~Copy() {
            if (fd >= 0) {
                close(fd);
            }
        }
    } copy{open(disk.path, O_RDONLY | O_CLOEXEC)};
    std::vector<char> head;
    const size_t lookahead = static_cast<size_t>(disk.firstRecordSamples + LookaheadSamples) *
                             static_cast<size_t>(ElementSize(prepared));
    for (int r = 0; copy.fd >= 0 && r < disk.records && (r < 4 || head.size() < lookahead); ++r) {
        if (!DecodeRecords(copy.fd, disk.offset, prepared, r, 1, head)) {
            return false;
        }
    }
    if (head.size() < lookahead) {
        return false;
    }
    int headBlocks = 0;
    job->first = PackFirstRecords(prepared, withB1001, head, headBlocks);
    if (!job->first) {
        return false;
    }
    if (kit_record_samples(job->first.get(), &prepared) != disk.firstRecordSamples) {
        const long long headCount = static_cast<long long>(head.size()) / ElementSize(prepared);
        job->relay =
            PlanRelay(rec, prepared, copy.fd, disk.offset, withB1001, std::move(job->first),
                      headBlocks, headCount, tail.records.get(), tail.nblocks);
        return job->relay != nullptr;
    }
    return true;
}

// Writes channel i's continuing timeseries over its earlier copy in place:
// the first record packed again (its first difference starts from the
// current Steim history), the copy's records up to the buffered samples
// renumbered, and the buffered samples packed after them; with `tailOnly`,
// only the records from the buffered samples on, the copy's earlier records
// left as they are until the timeseries ends. Declined, with nothing
// written, when that would not give the records a full repack gives.
Continued WriteContinued(int i, std::unique_ptr<Prepacked> job, bool tailOnly) {
    hash_info &rec = h[i];
    const DiskCopy &disk = diskCopyOf(rec);
    if (disk.rewriteAt < 0 || disk.rewriteAt != disk.offset) {
        return Continued::Declined;
    }
    const int blksize = rec.shdr->blksize;
    const int withB1001 = disk.withB1001 ? 1 : 0;

    // Packed ahead on another core, or now.
    bool packed = job && job->continued && !job->declined;
    if (!job || !job->continued || job->tailOnly != tailOnly) {
        job = std::make_unique<Prepacked>();
        packed = PackContinued(rec, *rec.shdr, job.get(), tailOnly);
    }
    std::fputs(job->kitMessages, stderr);
    if (!packed) {
        return Continued::Declined;
    }
    if (tailOnly) {
        return WriteTail(i, *job);
    }
    if (job->relay) {
        return LayOutAgain(i, *job->relay, withB1001, job->packing.records.get(),
                           job->packing.nblocks);
    }
    DATA_HDR *tailHdr = job->hdr.get();
    const int tailBlocks = job->packing.nblocks;
    const PackedRecords &tail = job->packing.records;
    const PackedRecords &first = job->first;

    // From here on the earlier copy is written over.
    const off_t at = static_cast<off_t>(disk.rewriteAt);
    RecordWrite write(rec, at);
    bool whole = write.reserve(static_cast<long long>(disk.records + tailBlocks) * blksize) &&
                 write.write(first.get(), static_cast<size_t>(blksize), at);
    // One buffer for every such write of the run (they are made one at a
    // time): fresh memory for each would be faulted in again every time.
    static std::vector<char> batch;
    const size_t batchBytes = static_cast<size_t>(blksize) * RenumberBatch;
    if (batch.size() < batchBytes) {
        batch.resize(batchBytes);
    }
    for (int r = 1; whole && r < disk.records; r += RenumberBatch) {
        const int count = std::min(RenumberBatch, disk.records - r);
        const size_t bytes = static_cast<size_t>(count) * static_cast<size_t>(blksize);
        const off_t from = at + static_cast<off_t>(r) * blksize;
        whole = write.read(batch.data(), bytes, from);
        for (int k = 0; whole && k < count; ++k) {
            kit_put_sequence_number(batch.data() + static_cast<size_t>(k) * blksize,
                                    rec.shdr->seq_no, r + k);
        }
        whole = whole && write.write(batch.data(), bytes, from);
    }
    const size_t tailBytes = static_cast<size_t>(tailBlocks) * static_cast<size_t>(blksize);
    const off_t tailAt = at + static_cast<off_t>(disk.records) * blksize;
    whole = whole && write.write(tail.get(), tailBytes, tailAt) &&
            write.finish(tailAt + static_cast<off_t>(tailBytes));
    // The numbers were given out, written or not.
    const int recordsBefore = disk.records;
    rec.shdr->seq_no += recordsBefore + tailBlocks;
    if (!FinishRewrite(rec, write, whole, at, tailHdr->xm1)) {
        return Continued::NotWritten;
    }
    if (debug) {
        std::fprintf(stderr,
                     "Debug: pakvert_cvt_and_out: %s: %d records renumbered, %d packed from sample "
                     "%lld on\n",
                     rec.sncl, recordsBefore, tailBlocks + 1, disk.samples);
    }
    KeepOnDisk(i, tail.get(), tailBlocks, recordsBefore, disk.firstRecordSamples, withB1001 == 1);
    return Continued::Written;
}

} // namespace pakvert_output

using namespace pakvert_output;

void pakvert_note_partial_copy(int i) {
    DiskCopy &disk = copies[static_cast<size_t>(i)];
    if (disk.writtenAt < 0) {
        return;
    }
    disk.partial = true;
    static_assert(sizeof disk.path == sizeof h[i].outpath);
    std::memcpy(disk.path, h[i].outpath, sizeof disk.path);
    disk.offset = disk.writtenAt;
}

void pakvert_forget_copy(int i) {
    DiskCopy &disk = copies[static_cast<size_t>(i)];
    disk.partial = false;
    disk.rewriteAt = -1;
    disk.writtenAt = -1;
    disk.samples = 0;
    disk.unsettled.pending = false;
}
