// The relay: a continuing Steim-2 timeseries whose first record holds
// other samples than before has the copy's records laid out again from
// their words.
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
#include "samples.h"

namespace pakvert_output {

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
bool cutCopy(CopyWords &copy, long long from, int capacity, Done done, Read read, long long &rest,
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

} // namespace

// The timeseries' first records packed again from `samples`, its first
// samples, with the Steim history and sequence number of `hdr` (the
// current write's); null when they cannot be.
PackedRecords packFirstRecords(const DATA_HDR &hdr, int withB1001, std::vector<char> &samples,
                               int &blocks) {
    const size_t count = samples.size() / static_cast<size_t>(elementSize(hdr));
    std::unique_ptr<DATA_HDR, HeaderCopyDeleter> copy(copyHeader(hdr));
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

// Plans the write of the channel's continuing Steim-2 timeseries with the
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
std::unique_ptr<RelayPlan> planRelay(const PackSource &source, const DATA_HDR &hdr, int fd,
                                     long long offset, int withB1001, PackedRecords head,
                                     int headBlocks, long long headCount, const char *following,
                                     int followingCount) {
    const DiskCopy &disk = *source.disk;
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
    if (!cutCopy(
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
    const long long total = disk.samples + source.nout;
    const char *buffered = static_cast<const char *>(samplesFor(source, hdr));
    const char *rest = buffered + (plan->relayEnd - disk.samples) * 4;
    if (plan->relayEnd < disk.samples) {
        const int lastRecords = std::min(disk.records, 2);
        if (!decodeRecords(fd, offset, hdr, disk.records - lastRecords, lastRecords,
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
        joined.insert(joined.end(), buffered, buffered + static_cast<size_t>(source.nout) * 4);
        plan->fromCopy.swap(joined);
        rest = plan->fromCopy.data();
    }
    const long long restCount = total - plan->relayEnd;
    if (restCount <= 0 || restCount > INT32_MAX) {
        return nullptr;
    }
    std::unique_ptr<DATA_HDR, HeaderCopyDeleter> tailHdr(copyHeader(hdr));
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

// Writes channel rec's continuing timeseries over its copy as `job`'s plan
// says, taking the words of the buffered samples from `job`'s records.
// From here on the copy is written over: a record laid out again goes into
// the place of one of the copy's records only once that has been read.
Continued layOutAgain(hash_info &rec, const Prepacked &job) {
    const DiskCopy &disk = diskCopyOf(rec);
    const RelayPlan &plan = *job.relay;
    const int withB1001 = disk.withB1001 ? 1 : 0;
    const char *following = job.packing.records.get();
    const int followingCount = job.packing.nblocks;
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
    const bool relaid = cutCopy(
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
    if (!finishRewrite(rec, write, whole, at, plan.tailHistory)) {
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
        if (!pakvert_prepend_samples(rec.index, plan.fromCopy.data(),
                                     static_cast<int>(plan.fromCopy.size() / 4))) {
            return Continued::RunEnds;
        }
    } else {
        pakvert_drop_samples(rec.index, static_cast<int>(plan.relayEnd - disk.samples));
    }
    relaidRecords(rec, plan.relayEnd, recordsBefore, plan.firstRecordSamples, plan.lastSample);
    keepOnDisk(rec, plan.tail.get(), plan.tailBlocks, recordsBefore, plan.firstRecordSamples,
               withB1001 == 1);
    return Continued::Written;
}

} // namespace pakvert_output
