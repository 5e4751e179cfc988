// The streamed repack: a continuing timeseries whose copy's records cannot
// be taken over is repacked in full, the copy read back a record at a time.
#include <algorithm>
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

namespace {
long long repackChunkSamples() { return forcedRepackChunk() > 0 ? forcedRepackChunk() : 1 << 20; }

// The samples of a timeseries whose first part stands in records of the
// copy on disk and whose rest is buffered, handed out in order: the copy's
// records are decoded one at a time as they are needed.
class SampleSource {
  public:
    SampleSource(const hash_info &rec, int fd)
        : rec_(rec), disk_(diskCopyOf(rec)), fd_(fd), element_(elementSize(*rec.shdr)),
          buffered_(static_cast<const char *>(samplesFor(rec, *rec.shdr))) {}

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
                    !decodeRecords(fd_, disk_.offset, disk_.hdr, record_++, 1, decoded_)) {
                    return false;
                }
            }
            const long long now = std::min(
                {count, samplesOf(decoded_.size() - decodedAt_), disk_.samples - handedFromDisk_});
            const size_t bytes = bytesOf(now);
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
            const char *from = buffered_ + bytesOf(handedFromBuffer_);
            out.insert(out.end(), from, from + bytesOf(now));
            handedFromBuffer_ += now;
        }
        return true;
    }

  private:
    long long samplesOf(size_t bytes) const { return static_cast<long long>(bytes) / element_; }
    size_t bytesOf(long long samples) const {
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

// Packs channel rec's whole timeseries, a piece at a time, from the copy on
// disk (`fd`) and the buffer into `scratch`, with header `hdr`; every record
// carries blockette 1001 when `withB1001`. NeedsB1001 when it does not and
// some record starts at a time that needs it: as a single pass over the
// whole timeseries decides, all records must then carry it. CannotKeep when
// the samples the next write needs would not all be at hand (a short
// timeseries: the caller packs it in memory instead).
Repacked packStreamed(const hash_info &rec, int fd, bool withB1001, FILE *scratch, DATA_HDR *hdr,
                      StreamedRecords *out) {
    const int element = elementSize(*rec.shdr);
    const bool steim = rec.shdr->data_type == STEIM2;
    SampleSource source(rec, fd);
    const long long total = source.left();
    // Samples from poolStart on.
    std::vector<char> &pool = pakvert_run().repackPool;
    pool.clear();
    long long poolStart = 0;
    int historyAtPool = hdr->xm1;
    for (;;) {
        // Records of a piece that ends before the timeseries are kept only
        // when they end a look-ahead before the piece: those are the records
        // of the whole timeseries. So a piece never ends within a look-ahead
        // of the end.
        long long wanted = std::min(repackChunkSamples(), source.left());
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

// Copies the scratch file's records to channel rec's file, over the earlier
// copy when the file holds it, else at its end; returns the offset, or -1
// when they could not all be written (reported, and what was written of
// them taken back).
long long copyIntoPlace(hash_info &rec, FILE *scratch) {
    const long long at = positionForWrite(rec);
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

// Writes channel rec's continuing timeseries in full when its earlier records
// cannot be taken over as they are (its start, flags or blockettes changed,
// or its first record would hold other samples). The earlier copy is read
// back a record at a time and repacked with the buffered samples, in pieces,
// into a scratch file, which then goes over the copy: the samples on disk
// never stand in memory whole, and the records are those of a single pass
// over the whole timeseries. Declined, with nothing written, for a
// timeseries short enough to be repacked in memory.
Continued repackFromDisk(hash_info &rec) {
    const DiskCopy &disk = diskCopyOf(rec);
    // The next write compares its header's blockettes with these: they must fit.
    unsigned char blockettes[sizeof disk.blockettes];
    if (layBlockettes(*rec.shdr, blockettes, sizeof blockettes) < 0) {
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
        hdr.reset(files.scratch != nullptr ? copyHeader(*rec.shdr) : nullptr);
        if (!hdr || std::fseek(files.scratch, 0, SEEK_SET) != 0 ||
            ftruncate(fileno(files.scratch), 0) != 0) {
            break;
        }
        streamed = StreamedRecords{};
        result = packStreamed(rec, files.fd, withB1001, files.scratch, hdr.get(), &streamed);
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
    const long long at = copyIntoPlace(rec, files.scratch);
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
    pakvert_drop_samples(rec.index, rec.nout);
    if (!pakvert_prepend_samples(rec.index, streamed.kept.data(),
                                 static_cast<int>(streamed.kept.size() / elementSize(*rec.shdr)))) {
        return Continued::RunEnds;
    }
    keepRecords(rec, {streamed.keepAt, streamed.keepFrom, streamed.firstRecordSamples,
                      streamed.history, withB1001});
    return Continued::Written;
}

} // namespace pakvert_output
