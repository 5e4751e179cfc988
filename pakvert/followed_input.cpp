// A gzip input read while a thread inflates it (followed_input.h).
#include "followed_input.h"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include "gunzip.h"
#include "holds.h"
#include "pakvert.h"
#include "temp_input.h"

namespace {

// Large stdio buffers on inputs: packets are read a header and a body at a
// time, so the buffer decides how often the kernel is asked. The C library
// ignores a size given without a buffer, so the buffer is ours: one serves
// every input, since inputs are read one at a time.
constexpr size_t INPUT_BUFFER_BYTES = 1 << 20;

// The temporary file of a gzip input, read while a second thread is still
// inflating into it: a read or a seek past what has been written waits for
// more, and only the end of the inflation is the end of the input. The
// inflater's messages are held back and printed when the reader reaches that
// end, where they belong among the input's messages.
//
// What the reader reads is exactly the bytes the inflater told of, which it
// never changes afterwards, up to the end of the inflation: the input the
// loop sees does not depend on how the two threads run against each other.
// The holds of holds.h force each ordering for the tests that show it.
class FollowedInput {
  public:
    explicit FollowedInput(bool ahead = false) : ahead_(ahead) {}

    InflationProgress progress;

    void wrote(size_t bytes) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            written_ += bytes;
        }
        changed_.notify_all();
    }
    void finish(Decompression result, std::string messages) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (ahead_ && pakvert_holding(Hold::AheadUntilHandover))
            changed_.wait(lock, [&] { return handedOver_ || readerGone_; });
        done_ = true;
        result_ = result;
        messages_ = std::move(messages);
        lock.unlock();
        changed_.notify_all();
    }
    // The inflater at one of its points; held there where a test asks.
    void reached(GunzipPoint point) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (point == GunzipPoint::Retrying) {
            retrying_ = true;
            changed_.notify_all();
        }
        const Hold hold =
            point == GunzipPoint::Damage ? Hold::InflaterAtDamage : Hold::InflaterAtRetry;
        if (pakvert_holding(hold)) {
            waitingForReader_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return readerGone_ || readerCaughtUpLocked(); });
            waitingForReader_ = false;
        }
    }
    // The temporary file system is full. An input inflated ahead waits until
    // the converter comes to it, when the input before it and its file are
    // gone, and then tries again: it then has the room it would have had if
    // it had been inflated in its turn. Once only; false: no more room.
    bool noRoom() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!ahead_ || roomAwaited_)
            return false;
        roomAwaited_ = true;
        waitingForRoom_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return handedOver_ || readerGone_; });
        waitingForRoom_ = false;
        return handedOver_;
    }
    // The converter has come to this input inflated ahead.
    void handOver() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            handedOver_ = true;
        }
        changed_.notify_all();
    }
    // Nobody reads what is left: the reader has closed the file, or the
    // input inflated ahead is dropped. Nothing waits for the reader after.
    void readerGone() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            readerGone_ = true;
        }
        changed_.notify_all();
    }
    // Bytes that can be read from `offset` on; 0 only at the end of the input.
    std::uint64_t available(std::uint64_t offset) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (pakvert_holding(Hold::ReaderUntilRetry))
            changed_.wait(lock, [&] { return retrying_ || done_; });
        if (written_ <= offset && !done_) {
            const bool untilEnd = pakvert_holding(Hold::ReaderUntilEnd);
            waitCaughtUp(lock, [&] { return (!untilEnd && written_ > offset) || done_; });
        }
        if (written_ <= offset) {
            showMessagesLocked();
            return 0;
        }
        return written_ - offset;
    }
    // Waits until `bytes` bytes have been written or the inflation has ended.
    void waitFor(std::uint64_t bytes) {
        std::unique_lock<std::mutex> lock(mutex_);
        waitCaughtUp(lock, [&] { return written_ >= bytes || done_; });
    }
    // The length of the whole input, once the inflation has ended.
    std::uint64_t length() {
        std::unique_lock<std::mutex> lock(mutex_);
        waitCaughtUp(lock, [&] { return done_; });
        return written_;
    }
    // Waits until the inflation has ended or waits for room or a reader.
    void waitForEndOrRoom() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return done_ || waitingForRoom_ || waitingForReader_; });
    }
    // Prints the inflater's messages unless the reader has; after the end.
    void showMessages() {
        std::lock_guard<std::mutex> lock(mutex_);
        showMessagesLocked();
    }
    Decompression result() {
        std::lock_guard<std::mutex> lock(mutex_);
        return result_;
    }
    // Whether the inflation has ended with the temporary file short of room.
    bool endedUnwritten() {
        std::lock_guard<std::mutex> lock(mutex_);
        return done_ && result_ == Decompression::Unwritten;
    }

  private:
    // Waits, as a reader that has read all it was told of, for `ready`.
    template <typename Ready> void waitCaughtUp(std::unique_lock<std::mutex> &lock, Ready ready) {
        if (ready())
            return;
        readerWaitingAt_ = written_;
        changed_.notify_all();
        changed_.wait(lock, ready);
        readerWaitingAt_ = NotWaiting;
    }
    bool readerCaughtUpLocked() const {
        return readerWaitingAt_ != NotWaiting && readerWaitingAt_ >= written_;
    }
    void showMessagesLocked() {
        if (done_ && !messagesShown_) {
            messagesShown_ = true;
            std::fputs(messages_.c_str(), stderr);
        }
    }

    static constexpr std::uint64_t NotWaiting = ~std::uint64_t{0};

    const bool ahead_; // inflated while the input before it was converted
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t written_ = 0;
    bool done_ = false;
    bool messagesShown_ = false;
    Decompression result_ = Decompression::Damaged;
    std::string messages_;
    bool retrying_ = false;
    bool handedOver_ = false;
    bool readerGone_ = false;
    bool roomAwaited_ = false;
    bool waitingForRoom_ = false;
    bool waitingForReader_ = false; // held by a test until the reader has caught up
    // Where the reader waits for bytes not yet told of; NotWaiting while it reads.
    std::uint64_t readerWaitingAt_ = NotWaiting;
};

struct FollowedReader {
    FollowedInput *input;
    int fd;
    std::uint64_t offset;
};

ssize_t readFollowed(void *cookie, char *buffer, size_t size) {
    auto *reader = static_cast<FollowedReader *>(cookie);
    const std::uint64_t available = reader->input->available(reader->offset);
    if (available == 0)
        return 0;
    const size_t wanted = available < size ? static_cast<size_t>(available) : size;
    ssize_t got;
    do {
        got = read(reader->fd, buffer, wanted);
    } while (got < 0 && errno == EINTR);
    if (got > 0)
        reader->offset += static_cast<std::uint64_t>(got);
    return got;
}

// The reader goes back to bytes already read to look for a packet after
// damage; a position past what has been written waits for it, as a read does.
int seekFollowed(void *cookie, off64_t *position, int whence) {
    auto *reader = static_cast<FollowedReader *>(cookie);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR)
        base = reader->offset;
    else if (whence == SEEK_END)
        base = reader->input->length();
    else if (whence != SEEK_SET) {
        errno = EINVAL;
        return -1;
    }
    const std::uint64_t back = std::uint64_t{0} - static_cast<std::uint64_t>(*position);
    if (*position < 0 && back > base) {
        errno = EINVAL;
        return -1;
    }
    const std::uint64_t target = base + static_cast<std::uint64_t>(*position);
    reader->input->waitFor(target);
    if (lseek(reader->fd, static_cast<off_t>(target), SEEK_SET) < 0)
        return -1;
    reader->offset = target;
    *position = static_cast<off64_t>(target);
    return 0;
}

int closeFollowed(void *cookie) {
    auto *reader = static_cast<FollowedReader *>(cookie);
    reader->input->readerGone();
    const int result = close(reader->fd);
    delete reader;
    return result;
}

// Inflates `in` into `out` and closes both; the messages are held for the
// reader.
void inflateInto(FollowedInput &followed, int in, int out, const std::string &name) {
    const char *tempInputPath = pakvert_temp_input_path();
    char *text = nullptr;
    size_t length = 0;
    FILE *messages = open_memstream(&text, &length);
    GunzipCallbacks callbacks;
    callbacks.wrote = [&followed, in](size_t bytes) {
        followed.progress.inflated(in, bytes);
        followed.wrote(bytes);
    };
    callbacks.noRoom = [&followed] { return followed.noRoom(); };
    callbacks.reached = [&followed](GunzipPoint point) { followed.reached(point); };
    const GunzipInflater inflater =
        pakvert_holding(Hold::ZlibOneAtATime) ? GunzipInflater::Zlib : GunzipInflater::Fastest;
    Gunzip result = pakvert_gunzip(in, out, name.c_str(), tempInputPath,
                                   messages != nullptr ? messages : stderr, callbacks, inflater);
    followed.progress.finished(in);
    close(in);
    if (close(out) != 0 && result == Gunzip::Complete) {
        std::fprintf(messages != nullptr ? messages : stderr,
                     "Error: writing temporary file %s for gzip input %s: %s\n", tempInputPath,
                     name.c_str(), std::strerror(errno));
        result = Gunzip::Unwritten;
    }
    std::string held;
    if (messages != nullptr) {
        std::fclose(messages);
        held.assign(text, length);
        std::free(text);
    }
    followed.finish(result == Gunzip::Complete    ? Decompression::Complete
                    : result == Gunzip::Unwritten ? Decompression::Unwritten
                                                  : Decompression::Damaged,
                    std::move(held));
}

} // namespace

// One gzip input inflated on a thread of its own into a file that the
// converter follows as it grows. The thread is started here and joined here
// only.
class Inflation {
  public:
    explicit Inflation(bool ahead = false) : followed(ahead) {}
    ~Inflation() {
        followed.readerGone(); // an inflation waiting for the reader or for room ends
        join();
        if (unnamed >= 0)
            close(unnamed);
    }
    Inflation(const Inflation &) = delete;
    Inflation &operator=(const Inflation &) = delete;

    // Inflates the gzip file `name`, open as `in`, into `out` on the thread.
    void start(int in, int out, const char *name) {
        thread_ = std::thread(
            [this, in, out, input = std::string(name)] { inflateInto(followed, in, out, input); });
    }
    void join() {
        if (thread_.joinable())
            thread_.join();
    }

    FollowedInput followed;
    // For an input inflated ahead: the file is unnamed until the converter
    // comes to it, and this descriptor keeps it while the thread writes.
    int unnamed = -1;

  private:
    std::thread thread_;
};

void InflationEnded::operator()(Inflation *inflation) const { delete inflation; }

void pakvert_buffer_input(FILE *input) {
    static const std::unique_ptr<char[]> buffer(new char[INPUT_BUFFER_BYTES]);
    std::setvbuf(input, buffer.get(), _IOFBF, INPUT_BUFFER_BYTES);
}

void InflationAhead::begin(int place, const char *name) {
    if (!works_ || inflation_ != nullptr || pakvert_holding(Hold::ZlibOneAtATime))
        return;
    const int in = open(name, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return; // said when the converter comes to it
    const int out = open(pakvert_temp_input_dir(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    const int unnamed = out < 0 ? -1 : dup(out);
    if (unnamed < 0) {
        if (out >= 0)
            close(out);
        close(in);
        works_ = false;
        return;
    }
    inflation_ = InflationOwned(new Inflation(true));
    inflation_->unnamed = unnamed;
    inflation_->start(in, out, name);
    place_ = place;
}

InflationOwned InflationAhead::takeOver(int place) {
    InflationOwned inflation;
    if (inflation_ != nullptr && place_ == place) {
        inflation = std::move(inflation_);
        if (pakvert_holding(Hold::HandoverUntilAheadEnd))
            inflation->followed.waitForEndOrRoom();
        // One that could not write all it had, beside the input before it,
        // is inflated again, as it would have been without the look-ahead
        // (one that found the disk full waits for this hand-over and goes
        // on); one that cannot take the name is inflated again too. Either
        // way the inputs after it are inflated one at a time.
        if (inflation->followed.endedUnwritten() || !pakvert_link_temp_input(inflation->unnamed)) {
            inflation.reset(); // waits for its thread
            works_ = false;
        } else {
            inflation->followed.handOver();
        }
    }
    drop(); // one for another input is of no use
    return inflation;
}

Decompression FollowedGzipInput::open(const char *name, bool standardInput, InflationOwned ahead) {
    const char *tempInputPath = pakvert_temp_input_path();
    inflation_ = std::move(ahead);
    int in = -1;
    int out = -1;
    if (!inflation_) {
        in = standardInput ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                           : ::open(name, O_RDONLY | O_CLOEXEC);
        if (in < 0) {
            const int reason = errno;
            std::fprintf(stderr, "Error: cannot open gzip input %s: %s\n", name,
                         std::strerror(reason));
            errno = reason; // for the caller's hint
            return Decompression::NotOpened;
        }
        out = pakvert_create_temp_input();
        if (out < 0) {
            std::string what = std::string("Error: cannot create temporary file ") + tempInputPath;
            std::perror(what.c_str());
            ::close(in);
            return Decompression::RunEnds;
        }
        inflation_ = InflationOwned(new Inflation());
    }
    FollowedInput &followed = inflation_->followed;
    const int fd = ::open(tempInputPath, O_RDONLY | O_CLOEXEC);
    FILE *input = nullptr;
    if (fd >= 0) {
        input =
            fopencookie(new FollowedReader{&followed, fd, 0}, "rb",
                        cookie_io_functions_t{readFollowed, nullptr, seekFollowed, closeFollowed});
        if (input == nullptr)
            ::close(fd);
    }
    if (input == nullptr) {
        // Nothing can follow the file: it is inflated whole, then said so.
        followed.readerGone();
        if (in >= 0)
            inflation_->start(in, out, name);
        inflation_->join();
        followed.showMessages();
        if (warn)
            std::fprintf(stderr, "Warning: cannot open file %s, ignoring\n", tempInputPath);
        errno = 0;
        return Decompression::NotOpened;
    }
    if (in >= 0)
        inflation_->start(in, out, name);
    pakvert_buffer_input(input);
    stream_ = input;
    // The compressed size: the standard input's when it is a file.
    progress_.emplace(followed.progress, standardInput ? "/dev/stdin" : name);
    return Decompression::Complete;
}

Decompression FollowedGzipInput::close(bool goesOn) {
    if (stream_ == nullptr)
        return Decompression::NotOpened;
    std::fclose(stream_);
    stream_ = nullptr;
    inflation_->join();
    const Decompression result = goesOn ? inflation_->followed.result() : Decompression::RunEnds;
    if (goesOn)
        inflation_->followed.showMessages();
    progress_.reset();
    return result;
}
