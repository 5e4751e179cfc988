// The copy's records taken over in place: left as they are by an
// end-of-input write, which writes the records of the buffered samples
// alone (the tail write), or renumbered after the first record packed again.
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

// Writes channel rec's continuing timeseries over its copy from the records
// of its buffered samples on, `job`'s records, and leaves the copy's records
// before them as they are: they hold the same samples as the full copy's,
// with the sequence numbers and (the first) the first difference of an
// earlier write, which pakvert_settle_copy gives them when the timeseries
// ends. So the write costs what its buffered samples cost, not what the
// copy does.
Continued writeTail(hash_info &rec, const Prepacked &job) {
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
    if (!finishRewrite(rec, write, whole, at, job.hdr->xm1)) {
        return Continued::NotWritten;
    }
    if (debug) {
        std::fprintf(stderr,
                     "Debug: pakvert_cvt_and_out: %s: %d records left as they are, %d packed from "
                     "sample %lld on\n",
                     rec.sncl, recordsBefore, tailBlocks, disk.samples);
    }
    keepOnDisk(rec, job.packing.records.get(), tailBlocks, recordsBefore, disk.firstRecordSamples,
               disk.withB1001);
    leaveUnsettled(rec, seqNo, history, rec.nout);
    return Continued::Written;
}

// Packs the buffered samples of a timeseries continuing its copy on disk as
// the records that follow the copy's, on a copy of the `prepared` header,
// into `job`, and the timeseries' first record again from the copy's first
// samples: when it holds other samples than before, plans laying the
// records out again (not for a write of the `tailOnly` records). FALSE when
// none of that would give the records a full repack gives (or memory runs
// out, or the copy cannot be read).
bool packContinued(const PackSource &source, const DATA_HDR &prepared, Prepacked *job,
                   bool tailOnly) {
    const DiskCopy &disk = *source.disk;
    if (!disk.partial || !sameRecordHeader(source, prepared)) {
        return false;
    }
    job->hdr.reset(copyHeader(prepared));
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
    tail.status = kit_pack_continued(job->hdr.get(), disk.samples, withB1001, source.nout,
                                     samplesFor(source, prepared), &tail.nblocks, &tail.npacked,
                                     &packed, &job->needsB1001, job->kitMessages);
    tail.records.reset(packed);
    if (tail.status != 0 || tail.npacked != source.nout || job->needsB1001 != withB1001) {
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
                             static_cast<size_t>(elementSize(prepared));
    for (int r = 0; copy.fd >= 0 && r < disk.records && (r < 4 || head.size() < lookahead); ++r) {
        if (!decodeRecords(copy.fd, disk.offset, prepared, r, 1, head)) {
            return false;
        }
    }
    if (head.size() < lookahead) {
        return false;
    }
    int headBlocks = 0;
    job->first = packFirstRecords(prepared, withB1001, head, headBlocks);
    if (!job->first) {
        return false;
    }
    if (kit_record_samples(job->first.get(), &prepared) != disk.firstRecordSamples) {
        const long long headCount = static_cast<long long>(head.size()) / elementSize(prepared);
        job->relay =
            planRelay(source, prepared, copy.fd, disk.offset, withB1001, std::move(job->first),
                      headBlocks, headCount, tail.records.get(), tail.nblocks);
        return job->relay != nullptr;
    }
    return true;
}

// The records that take channel rec's copy over: `job`, packed ahead on
// another core, or packed now when it was not (or for another write).
// Null, with nothing written, when the file was not reopened over the copy
// or the records would not be those a full repack gives.
std::unique_ptr<Prepacked> takeOverPacking(const hash_info &rec, std::unique_ptr<Prepacked> job,
                                           bool tailOnly) {
    const DiskCopy &disk = diskCopyOf(rec);
    if (disk.rewriteAt < 0 || disk.rewriteAt != disk.offset) {
        return nullptr;
    }
    bool packed = job && job->continued && !job->declined;
    if (!job || !job->continued || job->tailOnly != tailOnly) {
        job = std::make_unique<Prepacked>();
        packed = packContinued(packSourceOf(rec), *rec.shdr, job.get(), tailOnly);
    }
    std::fputs(job->kitMessages, stderr);
    return packed ? std::move(job) : nullptr;
}

// Writes channel rec's continuing timeseries over its earlier copy in place:
// the first record packed again (its first difference starts from the
// current Steim history), the copy's records up to the buffered samples
// renumbered, and the buffered samples packed after them (`job`'s records).
Continued renumberInPlace(hash_info &rec, const Prepacked &job) {
    const DiskCopy &disk = diskCopyOf(rec);
    const int blksize = rec.shdr->blksize;
    const int withB1001 = disk.withB1001 ? 1 : 0;
    const DATA_HDR *tailHdr = job.hdr.get();
    const int tailBlocks = job.packing.nblocks;
    const PackedRecords &tail = job.packing.records;
    const PackedRecords &first = job.first;

    // From here on the earlier copy is written over.
    const off_t at = static_cast<off_t>(disk.rewriteAt);
    RecordWrite write(rec, at);
    bool whole = write.reserve(static_cast<long long>(disk.records + tailBlocks) * blksize) &&
                 write.write(first.get(), static_cast<size_t>(blksize), at);
    std::vector<char> &batch = pakvert_run().renumberBatch;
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
    if (!finishRewrite(rec, write, whole, at, tailHdr->xm1)) {
        return Continued::NotWritten;
    }
    if (debug) {
        std::fprintf(stderr,
                     "Debug: pakvert_cvt_and_out: %s: %d records renumbered, %d packed from sample "
                     "%lld on\n",
                     rec.sncl, recordsBefore, tailBlocks + 1, disk.samples);
    }
    keepOnDisk(rec, tail.get(), tailBlocks, recordsBefore, disk.firstRecordSamples, withB1001 == 1);
    return Continued::Written;
}

} // namespace pakvert_output
