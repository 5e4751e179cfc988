// Reading the records of an input: framing each record into one of two
// buffers, holding a record until the next one frames, and after damage
// finding the way back to the next packet that frames and decodes, with a
// message for every stretch of bytes skipped.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <sys/types.h>

#include "reader.h"

// The reader names the input in its messages; the run sets it.
const char *pakvert_input_label = "";

namespace pakvert_reader {

namespace {

// What the bytes at a position of the input say about a packet there.
enum class Verdict { NotAPacket, Packet, NeedMoreBytes };

// Judges the header at `start`, of which `available` bytes are at hand: a
// known type of the format's revision, a subformat the format has, and a body
// that a packet can hold. For a plausible header `length` is the record's.
Verdict judgeHeader(UINT8 *start, size_t available, int &length) {
    if (available < NUV10_PREAMBLE_LEN)
        return Verdict::NeedMoreBytes;
    const int type = nuv10Type(start);
    if (type == NUV10_TYPE_UNKNOWN)
        return Verdict::NotAPacket;
    if (type == NUV10_TYPE_OSKLOG) {
        length = NUV10_OSKLOG_LEN;
        return Verdict::Packet;
    }
    if (start[3] > NUV10_MAX_SUBFORMAT)
        return Verdict::NotAPacket;
    if (available < NUV10_CMNHDR_LEN)
        return Verdict::NeedMoreBytes;
    NUV10_CMNHDR cmn;
    if (nuv10UnpackCmnHdr(start, &cmn) == 0)
        return Verdict::NotAPacket;
    const int smallestBody = type == NUV10_TYPE_TS ? NUV10_TSHDR_LEN - NUV10_CMNHDR_LEN : 0;
    if (cmn.nbytes < smallestBody || cmn.nbytes > PAKVERT_PKTBUF - NUV10_CMNHDR_LEN)
        return Verdict::NotAPacket;
    length = NUV10_CMNHDR_LEN + cmn.nbytes;
    return Verdict::Packet;
}

// Looks for the next packet after damage: candidate positions are judged in a
// window of the input held in memory, by their header first; only those with
// a plausible header are framed and decoded. Every byte is read from the
// input once and most positions cost a few comparisons, so a long damaged
// stretch costs time in proportion to its length.
class PacketScanner {
  public:
    struct Found {
        long long offset = 0; // of the packet, or of the end of the input
        bool packet = false;  // false: no packet up to the end of the input
        bool failed = false;  // the input could not be read or repositioned
    };

    // The first position at or after `from` where a whole packet starts that
    // frames and decodes. Leaves the stream's position anywhere. An input
    // may hold no packet for ever (a device of zeros): `stillLooking` is told
    // of every ProgressBytes looked through, with the position reached.
    Found find(FILE *input, long long from,
               const std::function<void(long long)> &stillLooking = {}) {
        if (!window_)
            window_ = std::make_unique<UINT8[]>(WindowBytes);
        if (fseeko(input, static_cast<off_t>(from), SEEK_SET) != 0)
            return {from, false, true};
        long long windowStart = from;
        long long nextProgress = from + ProgressBytes;
        size_t filled = 0;
        size_t at = 0;
        bool inputEnds = false;
        for (;;) {
            if (!inputEnds && filled < WindowBytes) {
                const size_t wanted = WindowBytes - filled;
                const size_t got = std::fread(window_.get() + filled, 1, wanted, input);
                filled += got;
                if (got < wanted) {
                    if (std::ferror(input))
                        return {windowStart + static_cast<long long>(filled), false, true};
                    inputEnds = true;
                }
            }
            for (; at < filled; ++at) {
                const Verdict verdict = packetAt(window_.get() + at, filled - at, inputEnds);
                if (verdict == Verdict::Packet)
                    return {windowStart + static_cast<long long>(at), true, false};
                if (verdict == Verdict::NeedMoreBytes)
                    break;
            }
            if (inputEnds)
                return {windowStart + static_cast<long long>(filled), false, false};
            // Keep the bytes not judged yet and read on behind them.
            std::memmove(window_.get(), window_.get() + at, filled - at);
            windowStart += static_cast<long long>(at);
            filled -= at;
            at = 0;
            if (windowStart >= nextProgress && stillLooking) {
                stillLooking(windowStart);
                nextProgress = windowStart + ProgressBytes;
            }
        }
    }

  private:
    // How much of a stretch without packets is looked through between two
    // reports of it.
    static constexpr long long ProgressBytes = 100LL << 20;
    // Room for the largest packet and the header after it, so that a judgment
    // that needs more bytes always gets them once the window moves on.
    static constexpr size_t WindowBytes = 256 * 1024;
    static_assert(WindowBytes > PAKVERT_PKTBUF + NUV10_CMNHDR_LEN);

    // Whether a whole packet that frames and decodes starts at `start`, with
    // `available` bytes at hand and nothing beyond them when `inputEnds`.
    Verdict packetAt(UINT8 *start, size_t available, bool inputEnds) {
        const auto needMore = inputEnds ? Verdict::NotAPacket : Verdict::NeedMoreBytes;
        int length = 0;
        const Verdict header = judgeHeader(start, available, length);
        if (header != Verdict::Packet)
            return header == Verdict::NeedMoreBytes ? needMore : header;
        const size_t whole = static_cast<size_t>(length);
        if (available < whole)
            return needMore;
        if (nuv10Type(start) == NUV10_TYPE_OSKLOG) {
            // A station-processor log record has no header to judge it by:
            // what follows it must be a record too, or the end of the input.
            int following = 0;
            const Verdict next = judgeHeader(start + whole, available - whole, following);
            if (next == Verdict::NeedMoreBytes && !(inputEnds && available == whole))
                return needMore;
            if (next == Verdict::NotAPacket)
                return next;
        }
        return framesAndDecodes(start, length) ? Verdict::Packet : Verdict::NotAPacket;
    }

    // Whether the `length` bytes at `start` frame as one record the way the
    // input's records are framed, and decode as what its type says.
    bool framesAndDecodes(UINT8 *start, int length) {
        if (!scratch_)
            scratch_ = std::make_unique<Scratch>();
        FILE *bytes = fmemopen(start, static_cast<size_t>(length), "rb");
        if (bytes == nullptr)
            return false;
        int type = NUV10_TYPE_UNKNOWN;
        const int framed = nuv10ReadRecord(bytes, scratch_->record, PAKVERT_PKTBUF, &type, FALSE);
        std::fclose(bytes);
        if (framed != length)
            return false;
        switch (type) {
        case NUV10_TYPE_TS:
            return nuv10UnpackTS(scratch_->record, &scratch_->decoded.ts) == TRUE;
        case NUV10_TYPE_LM:
            return nuv10UnpackLM(scratch_->record, &scratch_->decoded.lm) == TRUE;
        case NUV10_TYPE_CF:
            return nuv10UnpackCF(scratch_->record, &scratch_->decoded.cf) == TRUE;
        default:
            return true; // framing is all there is to these
        }
    }

    struct Scratch {
        UINT8 record[PAKVERT_PKTBUF];
        union {
            NUV10_TS ts;
            NUV10_LM lm;
            NUV10_CF cf;
        } decoded;
    };
    std::unique_ptr<UINT8[]> window_;
    std::unique_ptr<Scratch> scratch_;
};

// Reads the records of one input.
//
// On an input that can be repositioned, a record is handed out only once the
// record after it frames too, or the input ends there: a record whose length
// field or body was damaged may still frame and decode, but then it swallows
// the start of the next record or leaves part of itself behind, and only what
// follows it shows that. After a record that cannot be framed, the reader
// looks for the next position after the start of the record before it where
// a whole packet frames and decodes, reports the bytes in between as one
// stretch and goes on from there. When that position lies inside the record
// before, that record was damaged and is part of the stretch.
//
// On the standard input, and on an input that cannot be repositioned, the
// input ends at a record that cannot be framed.
class RecordReader {
  public:
    using Next = pakvert_reader::Next;

    void start(FILE *input) {
        input_ = input;
        repositionable_ = input != stdin && fseeko(input, 0, SEEK_CUR) == 0;
        const off_t position = repositionable_ ? ftello(input) : 0;
        position_ = position > 0 ? static_cast<long long>(position) : 0;
        hasPending_ = false;
        after_ = Next::Record;
        damaged_ = false;
        stretch_ = {};
        heldLines_.clear();
    }
    FILE *input() const { return input_; }

    // The next record, the end of the input, or a read error that ends it.
    Next next(Record &record) {
        for (;;) {
            if (!hasPending_) {
                if (after_ != Next::Record) {
                    reportStretch();
                    return after_;
                }
                const int status = frame(buffers_[0], record);
                if (status == NUV10_EOF) {
                    after_ = Next::End;
                    continue;
                }
                if (status < 0) {
                    if (!repositionable_) {
                        std::fputs(readErrorLine(status).c_str(), stderr);
                        reportInputEnds(position_);
                        after_ = Next::Error;
                        continue;
                    }
                    recover(nullptr, position_, status);
                    continue;
                }
                if (!repositionable_)
                    return Next::Record;
                pending_ = record;
                hasPending_ = true;
            }
            const Record previous = pending_;
            const int status = frame(spareBuffer(previous), pending_);
            if (status == NUV10_EOF) {
                hasPending_ = false;
                after_ = Next::End;
            } else if (status < 0) {
                if (!recover(&previous, previous.end(), status))
                    continue;
            }
            record = previous;
            if (stretch_.open && record.offset >= stretch_.to)
                reportStretch();
            return Next::Record;
        }
    }

    // Ends the input: reports a stretch not reported yet; true when the input
    // held damage.
    bool finish() {
        reportStretch();
        return damaged_;
    }

  private:
    // A damaged stretch of the input, [from, to).
    struct Stretch {
        bool open = false;
        long long from = 0;
        long long to = 0;
    };

    UINT8 *spareBuffer(const Record &inUse) {
        return inUse.bytes == buffers_[0] ? buffers_[1] : buffers_[0];
    }

    // Frames the record at the stream's position into `buffer`. The library
    // takes an input that ends inside a record's first four bytes for its
    // end; a byte looked at first tells that end from one cut a little into
    // a record, which is as damaged as one cut further in.
    int frame(UINT8 *buffer, Record &record) {
        const int first = std::getc(input_);
        if (first == EOF)
            return std::ferror(input_) ? NUV10_IOERR : NUV10_EOF;
        std::ungetc(first, input_);
        int type = NUV10_TYPE_UNKNOWN;
        int status = nuv10ReadRecord(input_, buffer, PAKVERT_PKTBUF, &type, FALSE);
        if (status == NUV10_EOF)
            status = NUV10_IOERR;
        if (status >= 0) {
            record = {buffer, status, type, position_};
            position_ += status;
        }
        return status;
    }

    // After the record at `failedAt` could not be framed: finds the next
    // packet, makes it the pending record and notes the stretch skipped.
    // Returns whether `previous`, the record framed before, is whole.
    bool recover(const Record *previous, long long failedAt, int status) {
        damaged_ = true;
        hasPending_ = false;
        const long long from = previous != nullptr ? previous->offset + 1 : failedAt + 1;
        // A stretch long enough to be told of while it grows begins where the
        // record failed, or where the open stretch it adjoins begins.
        bool toldOf = false;
        const auto stillLooking = [&](long long reached) {
            if (!toldOf) {
                toldOf = true;
                if (stretch_.open && stretch_.to != failedAt)
                    reportStretch();
                std::fputs(heldLines_.c_str(), stderr);
                heldLines_.clear();
                std::fputs(readErrorLine(status).c_str(), stderr);
            }
            const long long begins = stretch_.open ? stretch_.from : failedAt;
            std::fprintf(stderr,
                         "Error: %s: bytes %lld to %lld (%lld bytes) cannot be read as packets "
                         "so far; still looking for the next packet\n",
                         pakvert_input_label, begins, reached - 1, reached - begins);
        };
        PacketScanner::Found found = scanner_.find(input_, from, stillLooking);
        if (found.packet && found.offset == failedAt)
            found = scanner_.find(input_, failedAt + 1, stillLooking);
        if (found.failed) {
            reportStretch();
            if (!toldOf)
                noteReadError(status);
            reportInputEnds(failedAt);
            after_ = Next::Error;
            return true;
        }
        const bool previousWhole = previous == nullptr || found.offset >= previous->end();
        noteStretch(previousWhole ? failedAt : previous->offset, found.offset);
        if (!toldOf)
            noteReadError(status);
        position_ = found.offset;
        if (!found.packet) {
            after_ = Next::End;
            return previousWhole;
        }
        Record record;
        const int framed =
            fseeko(input_, static_cast<off_t>(found.offset), SEEK_SET) == 0
                ? frame(previous != nullptr ? spareBuffer(*previous) : buffers_[0], record)
                : NUV10_IOERR;
        if (framed < 0) {
            noteReadError(framed);
            reportInputEnds(found.offset);
            after_ = Next::Error;
            return previousWhole;
        }
        pending_ = record;
        hasPending_ = true;
        return previousWhole;
    }

    void noteStretch(long long from, long long to) {
        if (stretch_.open && from == stretch_.to) {
            stretch_.to = to;
            return;
        }
        reportStretch();
        stretch_ = {true, from, to};
    }

    // The error line of a record that cannot be framed.
    static std::string readErrorLine(int status) {
        char line[128];
        std::snprintf(line, sizeof line,
                      "Error: pakvert_read_pk: nuv10ReadRecord error %d at record %s\n", status,
                      nuv10ErrorString(status));
        return line;
    }

    // On an input that is read on after damage, the error line is held back
    // until the stretch it begins is reported, so that the messages of the
    // records before it come first.
    void noteReadError(int status) { heldLines_ += readErrorLine(status); }

    void reportStretch() {
        std::fputs(heldLines_.c_str(), stderr);
        heldLines_.clear();
        if (!stretch_.open)
            return;
        std::fprintf(stderr,
                     "Error: %s: bytes %lld to %lld (%lld bytes) cannot be read as packets and "
                     "are skipped\n",
                     pakvert_input_label, stretch_.from, stretch_.to - 1,
                     stretch_.to - stretch_.from);
        stretch_.open = false;
    }

    void reportInputEnds(long long offset) {
        reportStretch();
        std::fprintf(stderr,
                     "Error: %s: the record at byte %lld cannot be read; the rest of the "
                     "input is not converted\n",
                     pakvert_input_label, offset);
    }

    FILE *input_ = nullptr;
    bool repositionable_ = false;
    long long position_ = 0; // of the next byte the stream gives
    Record pending_;         // framed, waiting for the record after it
    bool hasPending_ = false;
    Next after_ = Next::Record; // what follows once no record is pending
    bool damaged_ = false;
    Stretch stretch_;
    std::string heldLines_;
    PacketScanner scanner_;
    // One record buffer for the record handed out, one for the record after it.
    UINT8 buffers_[2][PAKVERT_PKTBUF];
};

RecordReader reader;

} // namespace

void start(FILE *input) { reader.start(input); }

FILE *currentInput() { return reader.input(); }

Next nextRecord(Record &record) { return reader.next(record); }

bool finish() { return reader.finish(); }

} // namespace pakvert_reader
