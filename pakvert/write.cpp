// The one way in to writing a timeseries (WriteTimeseries) and the
// end-of-input write of every channel (pakvert_write), with the threads that
// pack channels ahead of their writes. Over a copy written at an earlier
// input's end, WriteTimeseries chooses among the ways of continuing.h; in
// the day-file layout it hands the write to layout.cpp.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "continuing.h"
#include "output_internal.h"
#include "pack_ahead.h"

using namespace pakvert_output;

namespace {

// Filled by the packing threads of PackAhead, which are all joined before
// the jobs are dropped (pakvert_drop_prepacked); defined before PackAhead's
// object, so it is also destroyed after it.
std::array<std::unique_ptr<Prepacked>, PAKVERT_NCHAN> prepacked;

// The channels packed ahead, in the order of their writes.
std::vector<PackSource> prepackChannels;

// Its threads run between pakvert_prepack_start and pakvert_drop_prepacked,
// which every end of a write of the input's samples reaches.
PackAhead packAhead;

} // namespace

namespace {

// Whether the write of channel rec takes records packed ahead: not where
// PAKVERT_REPACK_CHUNK has every write over a copy repack from it.
bool takesPackedAhead(const hash_info &rec) {
    return diskCopyOf(rec).samples == 0 || forcedRepackChunk() == 0;
}

} // namespace

void pakvert_prepack_start(void) {
    if (pakvert_layout == PakvertLayout::Sds) {
        packDaysAhead(DaysToWrite::Complete);
        return;
    }
    std::vector<PackSource> channels;
    for (int i = 0; i < num_sncl; ++i) {
        const hash_info &rec = h[i];
        if (rec.shdr != nullptr && rec.nout > 0 && startKnown(rec) && takesPackedAhead(rec) &&
            samplesFor(rec, *rec.shdr) != nullptr) {
            channels.push_back(packSourceOf(rec));
        }
    }
    if (channels.size() < 2) {
        return; // nothing to gain: each packs at its write
    }
    prepackChannels = std::move(channels);
    packAhead.start(prepackChannels.size(), [](size_t k) {
        prepacked[prepackChannels[k].index] = prepack(prepackChannels[k]);
    });
}

void pakvert_prepack_wait(int i) {
    const auto at = std::find_if(prepackChannels.begin(), prepackChannels.end(),
                                 [&](const PackSource &source) { return source.index == i; });
    packAhead.wait(static_cast<size_t>(at - prepackChannels.begin()));
}

void pakvert_drop_prepacked(void) {
    dropDaysPacked();
    packAhead.finish();
    prepackChannels.clear();
    for (auto &job : prepacked) {
        job.reset();
    }
}

namespace {

// How a timeseries is written: where it ends (Whole); at an input's end
// (InputEnd), where a timeseries that continues its copy has only the
// records from its buffered samples on written; or in full once more, from
// the header the last input's-end write began with, to settle the copy
// (Settle).
enum class WriteKind { Whole, InputEnd, Settle };

// What became of a write of a timeseries.
struct WriteOutcome {
    enum class Kind {
        Written,        // or nothing to write
        NotWritten,     // reported
        HeaderNotReady, // the header cannot be made ready: the input ends
        RunEnds,        // reported: the run ends
        CannotPack,     // reported: the packer's result is `packerStatus`
    } kind = Kind::Written;
    int packerStatus = 0;
};

// The result pakvert_cvt_and_out gives for `outcome`.
int resultOf(const WriteOutcome &outcome) {
    switch (outcome.kind) {
    case WriteOutcome::Kind::Written:
        return 0;
    case WriteOutcome::Kind::HeaderNotReady:
        return -2;
    case WriteOutcome::Kind::RunEnds:
        return PAKVERT_RUN_ENDS;
    case WriteOutcome::Kind::CannotPack:
        return outcome.packerStatus;
    case WriteOutcome::Kind::NotWritten:
        break;
    }
    return 1;
}

// The outcome of a write whose result is given as pakvert_cvt_and_out's.
WriteOutcome outcomeOfResult(int result) {
    switch (result) {
    case 0:
        return {WriteOutcome::Kind::Written};
    case -2:
        return {WriteOutcome::Kind::HeaderNotReady};
    case 1:
        return {WriteOutcome::Kind::NotWritten};
    case PAKVERT_RUN_ENDS:
        return {WriteOutcome::Kind::RunEnds};
    default:
        return {WriteOutcome::Kind::CannotPack, result};
    }
}

WriteOutcome outcomeOf(Continued continued) {
    switch (continued) {
    case Continued::Written:
        return {WriteOutcome::Kind::Written};
    case Continued::RunEnds:
        return {WriteOutcome::Kind::RunEnds};
    default:
        return {WriteOutcome::Kind::NotWritten};
    }
}

// Why channel rec's timeseries is not written now, if it is not: its start
// cannot be fixed (its samples stay buffered: the caller reports them when
// it drops them, pakvert_report_unwritten), it is empty (the header stays
// as it is, so the next write does not inherit effects of this one), no
// file is open, or the header cannot be made ready for the write. In the
// day-file layout the days are written here, their own way.
std::optional<WriteOutcome> notToWrite(hash_info &rec, WriteKind kind) {
    if (!startKnown(rec)) {
        if (debug) {
            std::fprintf(stderr,
                         "Debug: pakvert_cvt_and_out: %s #packets=%ld first_offset=%lld(tics), "
                         "cannot fix start time, discarding timeseries\n",
                         rec.sncl, rec.ts_npkt, static_cast<long long>(rec.first_offset));
        }
        return WriteOutcome{};
    }
    if (rec.nout <= 0) {
        return WriteOutcome{};
    }
    if (pakvert_layout == PakvertLayout::Sds) {
        // Day files: only the days an input's end has gone past, else all.
        return outcomeOfResult(writeDays(
            rec.index, kind == WriteKind::InputEnd ? DaysToWrite::Complete : DaysToWrite::All));
    }
    if (rec.outf == nullptr) {
        std::fprintf(stderr,
                     "Error: pakvert_cvt_and_out: %s: no output file open, %d samples not "
                     "written\n",
                     rec.sncl, rec.nout);
        return WriteOutcome{WriteOutcome::Kind::NotWritten};
    }
    if (kind != WriteKind::Settle && !prepareHeader(packSourceOf(rec), rec.shdr, true)) {
        return WriteOutcome{WriteOutcome::Kind::HeaderNotReady};
    }
    return std::nullopt;
}

// The plain pack of the whole buffered timeseries, or its records packed
// ahead (`job`) from the same header state, written at the file's end or
// over the copy in it.
WriteOutcome packAndWrite(hash_info &rec, std::unique_ptr<Prepacked> job) {
    Packing packing;
    if (job) {
        // Take over the records and what the packer left in the copy.
        std::fputs(job->kitMessages, stderr);
        packing = std::move(job->packing);
        rec.shdr->num_data_frames = job->hdr->num_data_frames;
        rec.shdr->xm1 = job->hdr->xm1;
    } else {
        packing = packRecords(packSourceOf(rec), rec.shdr, nullptr);
    }
    switch (packing.outcome) {
    case Outcome::Unsupported:
        return {WriteOutcome::Kind::NotWritten};
    case Outcome::CannotPack:
        std::fprintf(stderr,
                     "Error: pakvert_cvt_and_out: %s: %d samples cannot be laid out in records of "
                     "%d bytes (packer result %d); nothing written\n",
                     rec.sncl, rec.nout, rec.shdr->blksize, packing.status);
        return {WriteOutcome::Kind::CannotPack, packing.status};
    default:
        break;
    }
    const Outcome written = writeRecords(rec, packing);
    if (written == Outcome::Written) {
        traceWritten(rec, packing);
    }
    // PAKVERT_FULL_REPACK: the whole timeseries stays buffered.
    if (written == Outcome::Written && !fullRepack()) {
        keepOnDisk(rec, packing.records.get(), packing.nblocks, 0,
                   kit_record_samples(packing.records.get(), rec.shdr),
                   kit_record_has_blockette(packing.records.get(), rec.shdr, 1001) != 0);
    }
    // The numbers were given out, written or not.
    rec.shdr->seq_no += packing.nblocks;
    return {written == Outcome::Written ? WriteOutcome::Kind::Written
                                        : WriteOutcome::Kind::NotWritten};
}

// The ways that take the copy's records over: at an input's end the tail
// write; else the relay when the first record holds other samples than
// before, the renumbering in place when it holds the same.
Continued takeOver(hash_info &rec, std::unique_ptr<Prepacked> job, bool tailOnly) {
    const std::unique_ptr<Prepacked> packed = takeOverPacking(rec, std::move(job), tailOnly);
    if (!packed) {
        return Continued::Declined;
    }
    if (tailOnly) {
        return writeTail(rec, *packed);
    }
    if (packed->relay) {
        return layOutAgain(rec, *packed);
    }
    return renumberInPlace(rec, *packed);
}

// Writes channel rec's buffered timeseries: the one way in to every way of
// writing it, which all give the records the plain pack of the whole
// timeseries gives. Without a copy on disk: the records packed ahead, or
// the plain pack. Over a copy: its records taken over (takeOver), else the
// streamed repack, else the copy's samples put back in the buffer and the
// plain pack.
WriteOutcome WriteTimeseries(hash_info &rec, WriteKind kind) {
    forgetLastWrite(rec);
    if (const std::optional<WriteOutcome> refused = notToWrite(rec, kind)) {
        return *refused;
    }
    // Records packed ahead are those of the buffered samples alone.
    std::unique_ptr<Prepacked> job = std::move(prepacked[rec.index]);
    if (diskCopyOf(rec).samples == 0) {
        return packAndWrite(rec, std::move(job));
    }
    // Every way below but the tail write gives each record of the copy what
    // it holds in full.
    takeUnsettled(rec);
    // PAKVERT_REPACK_CHUNK: every write over a copy is the streamed repack.
    Continued continued = forcedRepackChunk() > 0
                              ? Continued::Declined
                              : takeOver(rec, std::move(job), kind == WriteKind::InputEnd);
    if (continued == Continued::Declined) {
        continued = repackFromDisk(rec);
    }
    if (continued == Continued::Declined) {
        continued = restoreFromDisk(rec);
        if (continued == Continued::Written) {
            return packAndWrite(rec, nullptr);
        }
        if (continued == Continued::NotWritten) {
            pakvert_run_failed = TRUE;
        }
    }
    return outcomeOf(continued);
}

} // namespace

int pakvert_cvt_and_out(int i) { return resultOf(WriteTimeseries(h[i], WriteKind::Whole)); }

int pakvert_cvt_and_out_at_input_end(int i) {
    return resultOf(WriteTimeseries(h[i], WriteKind::InputEnd));
}

void pakvert_settle_copy(int i) {
    hash_info &rec = h[i];
    const DiskCopy::Unsettled unsettled = takeUnsettled(rec);
    const DiskCopy &disk = diskCopyOf(rec);
    // A file still open is one whose write in this input failed: the copy
    // stays as that failure left it.
    if (!unsettled.pending || rec.shdr == nullptr || !disk.partial || disk.samples <= 0 ||
        rec.nout < unsettled.nout || rec.outf != nullptr) {
        return;
    }
    rec.outf = std::fopen(disk.path, "r+b");
    if (rec.outf == nullptr) {
        std::fprintf(stderr,
                     "Error: %s: cannot open %s to give the earlier records of its timeseries "
                     "their sequence numbers: %s\n",
                     rec.sncl, disk.path, std::strerror(errno));
        pakvert_run_failed = TRUE;
        return;
    }
    static_assert(sizeof rec.outpath == sizeof disk.path);
    std::memcpy(rec.outpath, disk.path, sizeof rec.outpath);
    beginRewrite(rec);
    // The last write again, from the header and the samples it began with,
    // in full: samples added since (after a failed write) are not its.
    const int seqNo = rec.shdr->seq_no;
    const int history = rec.shdr->xm1;
    rec.shdr->seq_no = unsettled.seqNo;
    rec.shdr->xm1 = unsettled.history;
    rec.nout = unsettled.nout;
    if (resultOf(WriteTimeseries(rec, WriteKind::Settle)) != 0) {
        pakvert_run_failed = TRUE;
    }
    rec.shdr->seq_no = seqNo;
    rec.shdr->xm1 = history;
    endRewrite(rec);
    if (pakvert_close_output_file(i) != 0) {
        pakvert_run_failed = TRUE;
    }
}

// The end-of-input write: every channel's buffered samples, packed ahead by
// the packing threads where they can, then each channel's file closed.
int pakvert_write(const char *file_name) {
    if (debug)
        std::fprintf(stderr,
                     "Debug: pakvert_write: Writing remaining buffered data for file %s ...\n",
                     file_name);
    bool ok = true;
    pakvert_prepack_start();
    // The packing threads end, and what they packed goes, however the write ends.
    struct PrepackedDropped {
        ~PrepackedDropped() { pakvert_drop_prepacked(); }
    } dropped;
    for (int i = 0; i < num_sncl; ++i) {
        pakvert_prepack_wait(i);
        hash_info &channel = h[i];
        if (channel.nout > 0 && pakvert_open_output_file(i) != 0)
            ok = false;
        if (channel.last_valid_offset == 0)
            channel.last_valid_offset = channel.curr_offset;
        if (channel.nout > 0) {
            const int written = pakvert_cvt_and_out_at_input_end(i);
            if (written == PAKVERT_RUN_ENDS)
                return PAKVERT_RUN_ENDS;
            if (written != 0)
                ok = false;
            pakvert_note_partial_copy(i);
        }
        if (pakvert_close_output_file(i) != 0)
            ok = false;
    }
    return ok ? 0 : 1;
}
