// Decompression of gzip inputs. Unlike reading through a gzip file handle,
// every byte that is inflated is written before a failure is reported, so a
// damaged or truncated archive gives up all the data in front of the damage.
//
// zlib's inflate is the reference. Where the build has ISA-L, its faster
// inflate decompresses regular files; when it finds damage, the damaged
// member is inflated again with zlib, so the bytes written, the messages and
// the result are exactly zlib's. Until a member has been inflated whole, the
// bytes ISA-L wrote are told to the caller only up to a margin behind, so
// that a caller never sees bytes zlib would not have written. A byte told is
// never changed: the caller may be reading it at that moment, so zlib's pass
// over a damaged member compares what it gives with the bytes told instead
// of writing them again.
#include "gunzip.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>
#if PAKVERT_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

namespace {

constexpr size_t InputChunkBytes = 1 << 18;
constexpr size_t OutputChunkBytes = 1 << 20;
constexpr int GzipOnlyWindowBits = 16 + MAX_WBITS;
// Bytes of a member that ISA-L has inflated but the caller is not yet told
// of: far more than the two inflaters can differ by before the same damage.
constexpr unsigned long long UnconfirmedMargin = 4ull << 20;

ssize_t readSome(int fd, unsigned char *buffer, size_t size) {
    for (;;) {
        ssize_t got = read(fd, buffer, size);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

// Writes all of `data`; `done` counts the bytes that are in the file, also
// when a write fails part way (a full disk, a file-size limit). On a full
// file system `noRoom`, when given, says whether to try again.
bool writeAll(int fd, const unsigned char *data, size_t length, size_t &done,
              const std::function<bool()> &noRoom = {}) {
    done = 0;
    while (done < length) {
        ssize_t written = write(fd, data + done, length - done);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            const int reason = errno;
            if ((reason == ENOSPC || reason == EDQUOT) && noRoom && noRoom())
                continue;
            errno = reason;
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

// Whether the file holds `data` at `position`.
bool fileHolds(int fd, const unsigned char *data, size_t length, unsigned long long position) {
    thread_local std::vector<unsigned char> there(1 << 16);
    while (length > 0) {
        const size_t wanted = std::min(length, there.size());
        const ssize_t got = pread(fd, there.data(), wanted, static_cast<off_t>(position));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || std::memcmp(there.data(), data, static_cast<size_t>(got)) != 0)
            return false;
        data += got;
        length -= static_cast<size_t>(got);
        position += static_cast<unsigned long long>(got);
    }
    return true;
}

// One call's worth of inflating: what was taken and given, and where the
// member stands.
struct Step {
    size_t consumed = 0;
    size_t produced = 0;
    enum { More, MemberEnd, Damaged } state = More;
    std::string damage; // for Damaged: what the inflater says
};

class ZlibInflater {
  public:
    ZlibInflater() { ok_ = inflateInit2(&stream_, GzipOnlyWindowBits) == Z_OK; }
    ~ZlibInflater() {
        if (ok_)
            inflateEnd(&stream_);
    }
    ZlibInflater(const ZlibInflater &) = delete;
    ZlibInflater &operator=(const ZlibInflater &) = delete;
    bool ok() const { return ok_; }
    void startMember() { inflateReset(&stream_); }
    Step step(unsigned char *in, size_t inLength, unsigned char *out, size_t outLength) {
        stream_.next_in = in;
        stream_.avail_in = static_cast<uInt>(inLength);
        stream_.next_out = out;
        stream_.avail_out = static_cast<uInt>(outLength);
        const int rc = inflate(&stream_, Z_NO_FLUSH);
        Step step;
        step.consumed = inLength - stream_.avail_in;
        step.produced = outLength - stream_.avail_out;
        if (rc == Z_STREAM_END) {
            step.state = Step::MemberEnd;
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            step.state = Step::Damaged;
            step.damage = stream_.msg != nullptr ? stream_.msg : zError(rc);
        }
        return step;
    }

  private:
    z_stream stream_{};
    bool ok_ = false;
};

#if PAKVERT_HAVE_ISAL
class IsalInflater {
  public:
    IsalInflater() : state_(std::make_unique<inflate_state>()) { isal_inflate_init(state_.get()); }
    bool ok() const { return true; }
    void startMember() {
        isal_inflate_reset(state_.get());
        state_->crc_flag = ISAL_GZIP;
    }
    Step step(unsigned char *in, size_t inLength, unsigned char *out, size_t outLength) {
        inflate_state &state = *state_;
        state.next_in = in;
        state.avail_in = static_cast<uint32_t>(inLength);
        state.next_out = out;
        state.avail_out = static_cast<uint32_t>(outLength);
        const int rc = isal_inflate(&state);
        Step step;
        step.consumed = inLength - state.avail_in;
        step.produced = outLength - state.avail_out;
        if (rc < 0) {
            step.state = Step::Damaged; // zlib says what, when it inflates the member again
        } else if (state.block_state == ISAL_BLOCK_FINISH) {
            step.state = Step::MemberEnd;
        }
        return step;
    }

  private:
    std::unique_ptr<inflate_state> state_; // large: not on the stack
};
#endif

// The input and output sides of a decompression and its messages.
struct Streams {
    int in;
    int out;
    const char *inName;
    const char *outName;
    FILE *messages;
    const GunzipCallbacks &callbacks;
    unsigned long long told = 0; // bytes of output the caller has been told of
    // Output below this was told of in an earlier pass: a pass over it again
    // compares instead of writing.
    unsigned long long toldBefore = 0;
    bool writeFailed = false;
    bool damageReached = false;

    // Tells the caller of the output up to `end` (not beyond what it knows).
    void tellUpTo(unsigned long long end) {
        if (end > told) {
            if (callbacks.wrote)
                callbacks.wrote(static_cast<size_t>(end - told));
            told = end;
        }
    }
    void reach(GunzipPoint point) {
        if (callbacks.reached)
            callbacks.reached(point);
    }
    // The damage of the first pass, once.
    void reachDamage() {
        if (!damageReached)
            reach(GunzipPoint::Damage);
        damageReached = true;
    }

    enum class Put { Done, Failed, Differs };
    // Puts output at `position`, where the output's offset is unless the
    // bytes were told of before: those are compared with the file.
    Put put(const unsigned char *data, size_t length, unsigned long long &position) {
        if (position < toldBefore) {
            const size_t same =
                static_cast<size_t>(std::min<unsigned long long>(length, toldBefore - position));
            if (!fileHolds(out, data, same, position))
                return Put::Differs;
            data += same;
            length -= same;
            position += same;
        }
        size_t done = 0;
        const bool whole = writeAll(out, data, length, done, callbacks.noRoom);
        position += done;
        return whole ? Put::Done : Put::Failed;
    }

    Gunzip readError() const {
        std::fprintf(messages, "Error: reading gzip input %s: %s\n", inName, std::strerror(errno));
        return Gunzip::Damaged;
    }
    Gunzip writeError() {
        std::fprintf(messages, "Error: writing temporary file %s for gzip input %s: %s\n", outName,
                     inName, std::strerror(errno));
        writeFailed = true;
        return Gunzip::Unwritten;
    }
};

// Where a decompression stands: the input consumed and the output written,
// in bytes from the start, and where the current member began in both.
struct Position {
    unsigned long long in = 0;
    unsigned long long out = 0;
    unsigned long long memberIn = 0;
    unsigned long long memberOut = 0;
};

enum class Run { Complete, Damaged, Retry, Differs };

// Inflates the gzip members read from s.in, whose first unread bytes are
// input[0, available), into s.out from position `at` on. `confirmEachMember`:
// the caller is told of a member's bytes only up to UnconfirmedMargin behind
// until the member is whole, and damage or a failed read or write ends the
// run with Retry (nothing reported) for the member to be inflated again by
// zlib, which then reports what it meets. Differs: output told of in an
// earlier pass is not what this one gives (nothing reported).
template <typename Inflater>
Run inflateMembers(Inflater &inflater, Streams &s, std::vector<unsigned char> &input,
                   size_t available, Position &at, bool confirmEachMember) {
    // Reused by every input the thread inflates: fresh buffers would be
    // faulted in anew for each of many small inputs.
    thread_local std::vector<unsigned char> output(OutputChunkBytes);
    size_t next = 0; // in input
    bool inMember = false;
    for (;;) {
        if (next == available) {
            const ssize_t got = readSome(s.in, input.data(), input.size());
            if (got < 0) {
                if (confirmEachMember)
                    return Run::Retry;
                s.reachDamage();
                s.readError();
                return Run::Damaged;
            }
            if (got == 0) {
                if (!inMember)
                    return Run::Complete;
                if (confirmEachMember)
                    return Run::Retry;
                s.reachDamage();
                std::fprintf(s.messages,
                             "Error: gzip input %s is damaged or incomplete: unexpected end of "
                             "file\n",
                             s.inName);
                return Run::Damaged;
            }
            next = 0;
            available = static_cast<size_t>(got);
        }
        if (!inMember) {
            // Another member must follow; anything else is not ours to drop quietly.
            if (input[next] != 0x1f || (available - next > 1 && input[next + 1] != 0x8b)) {
                // The fastest inflater may have ended a member where zlib
                // finds damage: zlib decides what these bytes are.
                if (confirmEachMember)
                    return Run::Retry;
                long long trailing = static_cast<long long>(available - next);
                ssize_t got;
                while ((got = readSome(s.in, input.data(), input.size())) > 0)
                    trailing += got;
                s.reachDamage();
                std::fprintf(s.messages,
                             "Error: gzip input %s is damaged or incomplete: %lld bytes after "
                             "the compressed data ignored\n",
                             s.inName, trailing);
                return Run::Damaged;
            }
            // Header flags that zlib refuses and ISA-L passes over: zlib decides.
            constexpr size_t FlagsOffset = 3;
            constexpr unsigned char ReservedFlags = 0xe0;
            if (confirmEachMember && (available - next <= FlagsOffset ||
                                      (input[next + FlagsOffset] & ReservedFlags) != 0)) {
                at.memberIn = at.in;
                at.memberOut = at.out;
                return Run::Retry;
            }
            inflater.startMember();
            inMember = true;
            at.memberIn = at.in;
            at.memberOut = at.out;
        }
        const Step step =
            inflater.step(input.data() + next, available - next, output.data(), output.size());
        next += step.consumed;
        at.in += step.consumed;
        if (step.produced > 0) {
            const Streams::Put put = s.put(output.data(), step.produced, at.out);
            if (put == Streams::Put::Differs)
                return Run::Differs;
            if (put == Streams::Put::Failed) {
                if (confirmEachMember)
                    return Run::Retry; // zlib meets the same failure and tells what is there
                // Every byte in the file reaches the reader.
                s.tellUpTo(at.out);
                s.writeError();
                return Run::Damaged;
            }
        }
        if (step.state == Step::Damaged) {
            if (confirmEachMember)
                return Run::Retry;
            s.reachDamage();
            s.tellUpTo(at.out);
            std::fprintf(s.messages, "Error: gzip input %s is damaged or incomplete: %s\n",
                         s.inName, step.damage.c_str());
            return Run::Damaged;
        }
        if (step.state == Step::MemberEnd) {
            inMember = false;
            s.tellUpTo(at.out);
        } else if (!confirmEachMember) {
            s.tellUpTo(at.out);
        } else if (at.out > at.memberOut + UnconfirmedMargin) {
            s.tellUpTo(at.out - UnconfirmedMargin);
        }
    }
}

#if PAKVERT_HAVE_ISAL
// Inflates with ISA-L; on damage, inflates the damaged member and the rest
// again with zlib from the member's start. zlib's bytes are held against
// those told of and written after them, over what ISA-L wrote; what ISA-L
// wrote beyond zlib's end is cut off.
Run inflateFast(Streams &s, std::vector<unsigned char> &input, size_t available) {
    IsalInflater fast;
    Position at;
    const Run run = inflateMembers(fast, s, input, available, at, true);
    if (run != Run::Retry)
        return run;
    s.reachDamage();
    const unsigned long long fastEnd = at.out;
    if (lseek(s.in, static_cast<off_t>(at.memberIn), SEEK_SET) < 0 ||
        lseek(s.out, static_cast<off_t>(s.told), SEEK_SET) < 0) {
        std::fprintf(s.messages, "Error: cannot decompress %s again after damage: %s\n", s.inName,
                     std::strerror(errno));
        return Run::Damaged;
    }
    ZlibInflater reference;
    if (!reference.ok()) {
        std::fprintf(s.messages, "Error: cannot decompress %s: out of memory\n", s.inName);
        return Run::Damaged;
    }
    s.reach(GunzipPoint::Retrying);
    s.toldBefore = s.told;
    Position again;
    again.in = again.memberIn = at.memberIn;
    again.out = again.memberOut = at.memberOut;
    const Run second = inflateMembers(reference, s, input, 0, again, false);
    if (second == Run::Differs || again.out < s.told) {
        // Cannot happen with a margin this wide; were it ever to, say so.
        std::fprintf(s.messages,
                     "Error: gzip input %s: %llu bytes were converted that a second "
                     "decompression does not give\n",
                     s.inName, s.told - std::min(again.out, s.told));
        return Run::Damaged;
    }
    if (fastEnd > again.out && ftruncate(s.out, static_cast<off_t>(again.out)) != 0) {
        s.writeError();
        return Run::Damaged;
    }
    return second;
}
#endif

} // namespace

Gunzip pakvert_gunzip(int in, int out, const char *inName, const char *outName, FILE *messages,
                      const GunzipCallbacks &callbacks, GunzipInflater inflater) {
    Streams s{in, out, inName, outName, messages, callbacks};
    // A run that did not end whole ended on damage or on the temporary file.
    auto result = [&s](Run run) {
        return run == Run::Complete ? Gunzip::Complete
               : s.writeFailed      ? Gunzip::Unwritten
                                    : Gunzip::Damaged;
    };
    thread_local std::vector<unsigned char> input(InputChunkBytes); // as `output` above

    ssize_t got = readSome(in, input.data(), input.size());
    if (got < 0)
        return s.readError();
    if (got == 0) {
        // Not even a gzip header: no gzip file is empty.
        std::fprintf(messages, "Error: gzip input %s is empty\n", inName);
        return Gunzip::Damaged;
    }
    if (input[0] != 0x1f || (got > 1 && input[1] != 0x8b)) {
        // Not gzip data: taken as it is.
        do {
            size_t done = 0;
            const bool whole =
                writeAll(out, input.data(), static_cast<size_t>(got), done, callbacks.noRoom);
            s.tellUpTo(s.told + done);
            if (!whole)
                return s.writeError();
        } while ((got = readSome(in, input.data(), input.size())) > 0);
        return got < 0 ? s.readError() : Gunzip::Complete;
    }

#if PAKVERT_HAVE_ISAL
    // A damaged member is inflated again from its start: both files must
    // be able to go back.
    struct stat inStat;
    struct stat outStat;
    const bool canGoBack = fstat(in, &inStat) == 0 && S_ISREG(inStat.st_mode) &&
                           fstat(out, &outStat) == 0 && S_ISREG(outStat.st_mode) &&
                           lseek(in, 0, SEEK_CUR) == got && lseek(out, 0, SEEK_CUR) == 0;
    if (inflater == GunzipInflater::Fastest && canGoBack)
        return result(inflateFast(s, input, static_cast<size_t>(got)));
#else
    (void)inflater;
#endif
    ZlibInflater reference;
    if (!reference.ok()) {
        std::fprintf(messages, "Error: cannot decompress %s: out of memory\n", inName);
        return Gunzip::Damaged;
    }
    Position at;
    return result(inflateMembers(reference, s, input, static_cast<size_t>(got), at, false));
}
