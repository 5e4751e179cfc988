// The run: initialisation and the walk over the inputs, gzip inputs through
// a temporary file.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <search.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "channels.h"
#include "gunzip.h"
#include "holds.h"
#include "kit.h"
#include "pakvert.h"
#include "progress.h"
#include "run_state.h"

namespace {

// The standard input in messages that name the input.
constexpr char StandardInputLabel[] = "the standard input";

// Large stdio buffers on inputs: packets are read a header and a body at a
// time, so the buffer decides how often the kernel is asked. The C library
// ignores a size given without a buffer, so the buffer is ours: one serves
// every input, since inputs are read one at a time.
constexpr size_t INPUT_BUFFER_BYTES = 1 << 20;

void bufferInput(FILE *input) {
    static const std::unique_ptr<char[]> buffer(new char[INPUT_BUFFER_BYTES]);
    std::setvbuf(input, buffer.get(), _IOFBF, INPUT_BUFFER_BYTES);
}

struct FileCloser {
    void operator()(FILE *fp) const { std::fclose(fp); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// The temporary file of a gzip input. Its name is the one traces and
// statistics show; it is created exclusively, for the owner only, and
// removed when the input is done, also when the run ends on a fatal error
// or is ended by a hangup, an interrupt or a termination request.
//
// The path is fixed before any file is made and never changes after; the
// flag says whether a file of ours is there. Both are read by the signal
// handler, which may run on any thread (the inflater's too), so the flag is
// a lock-free atomic, and the thread that creates or removes the file holds
// those signals off until file and flag agree.
char tempInputPath[PAKVERT_MAXPATH + 1];
std::atomic<bool> tempInputExists{false};
static_assert(std::atomic<bool>::is_always_lock_free);

constexpr int CleanupSignals[] = {SIGHUP, SIGINT, SIGTERM};

sigset_t cleanupSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : CleanupSignals)
        sigaddset(&set, signal);
    return set;
}

// Holds the clean-up signals off on this thread for its lifetime; one that
// arrives meanwhile is handled when it ends.
class CleanupSignalsHeld {
  public:
    CleanupSignalsHeld() {
        const sigset_t set = cleanupSignalSet();
        pthread_sigmask(SIG_BLOCK, &set, &saved_);
    }
    ~CleanupSignalsHeld() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    CleanupSignalsHeld(const CleanupSignalsHeld &) = delete;
    CleanupSignalsHeld &operator=(const CleanupSignalsHeld &) = delete;

  private:
    sigset_t saved_;
};

void removeTempInput() {
    CleanupSignalsHeld held;
    if (tempInputExists.load()) {
        unlink(tempInputPath);
        tempInputExists.store(false);
    }
}

// Only async-signal-safe calls: the file goes, then the signal is raised
// again with its default action, so that whoever started the run sees it
// ended by that signal. It is delivered when the handler returns.
void removeTempInputAndEnd(int signal) {
    pakvert_progress_erase_for_signal();
    if (tempInputExists.load())
        unlink(tempInputPath);
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    sigaction(signal, &defaultAction, nullptr);
    raise(signal);
}

// A signal that whoever started the run had ignored (a hangup under nohup)
// stays ignored.
void removeTempInputOnSignals() {
    for (int signal : CleanupSignals) {
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = removeTempInputAndEnd;
        action.sa_mask = cleanupSignalSet(); // one ending at a time
        action.sa_flags = SA_RESTART;
        sigaction(signal, &action, nullptr);
    }
}

struct TempInputGuard {
    ~TempInputGuard() { removeTempInput(); }
};

// Creates the temporary file and returns a descriptor open for writing, or -1
// with errno set. A file of that name left behind by an earlier run of ours
// is replaced; one that belongs to somebody else is not touched.
int createTempInput() {
    for (int attempt = 0; attempt < 2; ++attempt) {
        CleanupSignalsHeld held;
        // Read as well as written: a second pass after damage reads back.
        int fd = open(tempInputPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            tempInputExists.store(true);
            return fd;
        }
        if (errno != EEXIST)
            return -1;
        struct stat existing;
        if (lstat(tempInputPath, &existing) != 0 || existing.st_uid != geteuid() ||
            unlink(tempInputPath) != 0) {
            errno = EEXIST;
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

// Unwritten: the temporary file could not take all of the input (reported).
// RunEnds: the temporary file could not be made, or the conversion ended
// the run (reported).
enum class Decompression { Complete, Damaged, Unwritten, NotOpened, RunEnds };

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

// One gzip input being inflated on a thread of its own into a file that the
// converter follows as it grows.
struct Inflation {
    explicit Inflation(bool ahead = false) : followed(ahead) {}
    int argument = -1; // its place among the program's arguments
    FollowedInput followed;
    std::thread thread;
    // For an input inflated ahead: the file is unnamed until the converter
    // comes to it, and this descriptor keeps it while the thread writes.
    int unnamed = -1;

    ~Inflation() {
        followed.readerGone(); // an inflation waiting for the reader or for room ends
        if (thread.joinable())
            thread.join();
        if (unnamed >= 0)
            close(unnamed);
    }
};

// Inflates `in` into `out` and closes both; the messages are held for the
// reader.
void inflateInto(FollowedInput &followed, int in, int out, const char *name) {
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
    Gunzip result = pakvert_gunzip(in, out, name, tempInputPath,
                                   messages != nullptr ? messages : stderr, callbacks, inflater);
    followed.progress.finished(in);
    close(in);
    if (close(out) != 0 && result == Gunzip::Complete) {
        std::fprintf(messages != nullptr ? messages : stderr,
                     "Error: writing temporary file %s for gzip input %s: %s\n", tempInputPath,
                     name, std::strerror(errno));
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

// The next input, when it is a regular gzip file, is inflated while the
// samples of the current one are packed and written, into a file without a
// name in the temporary directory. When the converter comes to it, the file
// takes the temporary file's name and everything goes on as for an input
// inflated then: the same file, the same messages at the same place. Should
// it not get the name, the input is inflated again the usual way.
// Dropped, its thread joined, when the converter takes it over or at the
// end of the run, however the run ends.
std::unique_ptr<Inflation> inflatedAhead;

void dropInflatedAhead() {
    inflatedAhead.reset(); // waits for its thread
}

// "-" among the input names is the standard input.
bool namesStandardInput(const char *argument) { return std::strcmp(argument, "-") == 0; }

enum class GzipName { Ok, Skipped, TooLong };

// The name a named input is read under: "X.gz" for "X" and for "X.gz"; a
// name with ".gz" elsewhere is not taken for gzip input.
GzipName gzipNameOf(const char *argument, char (&name)[PAKVERT_MAXPATH + 1]) {
    const size_t length = std::strlen(argument);
    const char *gz = std::strstr(argument, ".gz");
    const bool endsInGz = length >= 3 && std::strcmp(argument + length - 3, ".gz") == 0;
    if (gz != nullptr && !endsInGz)
        return GzipName::Skipped;
    if (length + (gz == nullptr ? 3 : 0) > PAKVERT_MAXPATH)
        return GzipName::TooLong;
    std::snprintf(name, sizeof name, "%s%s", argument, gz == nullptr ? ".gz" : "");
    return GzipName::Ok;
}

void inflateNextAhead() {
    const int next = pakvert_run().currentInput + 1;
    if (no_gzip || !pakvert_run().inflateAheadWorks || inflatedAhead != nullptr ||
        pakvert_run().currentInput < 0 || next >= pakvert_run().namedInputCount ||
        pakvert_holding(Hold::ZlibOneAtATime))
        return;
    char name[PAKVERT_MAXPATH + 1];
    struct stat given;
    if (namesStandardInput(pakvert_run().namedInputs[next]) ||
        gzipNameOf(pakvert_run().namedInputs[next], name) != GzipName::Ok ||
        stat(name, &given) != 0 || !S_ISREG(given.st_mode))
        return;
    const int in = open(name, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return; // said when the converter comes to it
    const int out = open(pakvert_run().tempInputDir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    const int unnamed = out < 0 ? -1 : dup(out);
    if (unnamed < 0) {
        if (out >= 0)
            close(out);
        close(in);
        pakvert_run().inflateAheadWorks = false;
        return;
    }
    auto ahead = std::make_unique<Inflation>(true);
    ahead->argument = next;
    ahead->unnamed = unnamed;
    ahead->thread = std::thread([followed = &ahead->followed, in, out, input = std::string(name)] {
        inflateInto(*followed, in, out, input.c_str());
    });
    inflatedAhead = std::move(ahead);
}

// Gives the file inflated ahead the temporary file's name.
bool nameInflatedAhead(const Inflation &ahead) {
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", ahead.unnamed);
    for (int attempt = 0; attempt < 2; ++attempt) {
        CleanupSignalsHeld held;
        if (linkat(AT_FDCWD, self, AT_FDCWD, tempInputPath, AT_SYMLINK_FOLLOW) == 0) {
            tempInputExists.store(true);
            return true;
        }
        struct stat existing;
        if (errno != EEXIST || lstat(tempInputPath, &existing) != 0 ||
            existing.st_uid != geteuid() || unlink(tempInputPath) != 0)
            return false;
    }
    return false;
}

// Inflates the gzip file `name` into the temporary file on a thread of its
// own while `convert` reads the temporary file as it grows. A damaged or
// truncated input leaves what could be decompressed in the temporary file,
// and all of that is converted. `convert` returns false when the run ends:
// the inflation is then waited for and nothing more is said.
Decompression decompressWhileConverting(const char *name,
                                        const std::function<bool(FILE *)> &convert) {
    std::unique_ptr<Inflation> inflation;
    if (inflatedAhead != nullptr && inflatedAhead->argument == pakvert_run().currentInput) {
        inflation = std::move(inflatedAhead);
        if (pakvert_holding(Hold::HandoverUntilAheadEnd))
            inflation->followed.waitForEndOrRoom();
        // One that could not write all it had, beside the input before it,
        // is inflated again, as it would have been without the look-ahead
        // (one that found the disk full waits for this hand-over and goes
        // on); one that cannot take the name is inflated again too. Either
        // way the inputs after it are inflated one at a time.
        if (inflation->followed.endedUnwritten() || !nameInflatedAhead(*inflation)) {
            inflation.reset(); // waits for its thread
            pakvert_run().inflateAheadWorks = false;
        } else {
            inflation->followed.handOver();
        }
    }
    dropInflatedAhead(); // one for another input is of no use
    int in = -1;
    int out = -1;
    if (!inflation) {
        in = namesStandardInput(name) ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                                      : open(name, O_RDONLY | O_CLOEXEC);
        if (in < 0) {
            const int reason = errno;
            std::fprintf(stderr, "Error: cannot open gzip input %s: %s\n", name,
                         std::strerror(reason));
            errno = reason; // for the caller's hint
            return Decompression::NotOpened;
        }
        out = createTempInput();
        if (out < 0) {
            std::string what = std::string("Error: cannot create temporary file ") + tempInputPath;
            std::perror(what.c_str());
            close(in);
            return Decompression::RunEnds;
        }
        inflation = std::make_unique<Inflation>();
    }
    FollowedInput &followed = inflation->followed;
    const int fd = open(tempInputPath, O_RDONLY | O_CLOEXEC);
    FILE *input = nullptr;
    if (fd >= 0) {
        input =
            fopencookie(new FollowedReader{&followed, fd, 0}, "rb",
                        cookie_io_functions_t{readFollowed, nullptr, seekFollowed, closeFollowed});
        if (input == nullptr)
            close(fd);
    }
    if (input == nullptr) {
        // Nothing can follow the file: it is inflated whole, then said so.
        followed.readerGone();
        if (in >= 0)
            inflateInto(followed, in, out, name);
        else
            inflation->thread.join();
        followed.showMessages();
        if (warn)
            std::fprintf(stderr, "Warning: cannot open file %s, ignoring\n", tempInputPath);
        errno = 0;
        return Decompression::NotOpened;
    }
    if (in >= 0)
        inflation->thread =
            std::thread([&followed, in, out, name] { inflateInto(followed, in, out, name); });
    bufferInput(input);
    // The compressed size: the standard input's when it is a file.
    const ProgressFollowsInflation progress(followed.progress,
                                            namesStandardInput(name) ? "/dev/stdin" : name);
    const bool goesOn = convert(input);
    std::fclose(input);
    inflation->thread.join();
    if (!goesOn)
        return Decompression::RunEnds;
    followed.showMessages();
    return followed.result();
}

File openInput(const char *path) {
    File input(std::fopen(path, "rb"));
    if (input)
        bufferInput(input.get());
    return input;
}

// Converts the standard input as plain packets; `name` is the input's name
// in the statistics.
int processStandardInput(const char *name) {
    bufferInput(stdin);
    pakvert_input_label = StandardInputLabel;
    const int result = pakvert_process_file(stdin, name);
    pakvert_input_label = "";
    return result;
}

// What became of one named input.
enum class InputRead { Complete, Failed, RunEnds };

InputRead inputRead(int result) {
    return result == 0                  ? InputRead::Complete
           : result == PAKVERT_RUN_ENDS ? InputRead::RunEnds
                                        : InputRead::Failed;
}

// Processes one named input.
InputRead processNamedInput(const char *argument) {
    char name[PAKVERT_MAXPATH + 1];
    if (warn)
        std::fprintf(stderr, "Processing file %s ...\n", argument);

    const bool standardInput = namesStandardInput(argument);
    if (standardInput && no_gzip)
        return inputRead(processStandardInput(argument));

    size_t length = std::strlen(argument);
    if (no_gzip) {
        if (length > PAKVERT_MAXPATH) {
            std::fprintf(stderr, "Error: input name longer than %d characters: %s\n",
                         PAKVERT_MAXPATH, argument);
            return InputRead::Failed;
        }
        std::strcpy(name, argument);
        File input = openInput(name);
        if (!input) {
            if (warn)
                std::fprintf(stderr, "Warning: Cannot open file %s, ignoring\n", name);
            return InputRead::Failed;
        }
        pakvert_input_label = name;
        const int result = pakvert_process_file(input.get(), name);
        pakvert_input_label = "";
        return inputRead(result);
    }

    switch (standardInput ? GzipName::Ok : gzipNameOf(argument, name)) {
    case GzipName::Ok:
        break;
    case GzipName::Skipped:
        if (warn) {
            std::fprintf(stderr, "Warning: Skipping file %s\n", argument);
            std::fprintf(stderr,
                         "Warning: a name with \".gz\" inside but not at its end is taken for "
                         "no gzip input; read a plain packet file under that name with -z\n");
        }
        return InputRead::Complete;
    case GzipName::TooLong:
        std::fprintf(stderr, "Error: input name longer than %d characters: %s%s\n", PAKVERT_MAXPATH,
                     argument, std::strstr(argument, ".gz") == nullptr ? ".gz" : "");
        return InputRead::Failed;
    }

    if (standardInput)
        std::strcpy(name, argument);
    TempInputGuard removeWhenDone;
    const std::string label = std::string(standardInput ? StandardInputLabel : name) +
                              " (decompressed into " + tempInputPath + ")";
    int result = 0;
    Decompression decompressed = decompressWhileConverting(name, [&](FILE *input) {
        pakvert_input_label = label.c_str();
        result = pakvert_process_file(input, tempInputPath);
        pakvert_input_label = "";
        return result != PAKVERT_RUN_ENDS;
    });
    if (decompressed == Decompression::RunEnds)
        return InputRead::RunEnds;
    if (decompressed == Decompression::NotOpened && !standardInput) {
        // "X.gz" is missing but a plain file "X" is there: reading it with -z
        // is the likely meaning.
        const int missing = errno;
        std::string plain(name, std::strlen(name) - 3);
        struct stat given;
        if (missing == ENOENT && stat(plain.c_str(), &given) == 0 && S_ISREG(given.st_mode))
            std::fprintf(stderr, "Error: %s exists: plain packet files are read with -z\n",
                         plain.c_str());
        return InputRead::Failed;
    }
    return result == 0 && decompressed == Decompression::Complete ? InputRead::Complete
                                                                  : InputRead::Failed;
}

// Output files are named outdir/STREAM/STREAM.YYYYMMDDhhmmss. A name that
// does not fit the path buffer is refused before any input is read, rather
// than when the first write of that stream fails.
bool checkOutputPaths() {
    constexpr size_t TIME_SUFFIX = sizeof(".YYYYMMDDhhmmss") - 1;
    for (int i = 0; i < num_sncl; ++i) {
        size_t length = std::strlen(outdir) + 1 + 2 * std::strlen(h[i].sncl) + 1 + TIME_SUFFIX;
        if (length > PAKVERT_MAXPATH) {
            std::fprintf(stderr,
                         "Error: output files of %s under %s would have paths longer than %d "
                         "characters\n",
                         h[i].sncl, outdir, PAKVERT_MAXPATH);
            return false;
        }
    }
    return true;
}

// The temporary file of gzip inputs goes where the user keeps temporary
// files ($TMPDIR, else /tmp).
bool nameTempInput() {
    const char *tmpdir = std::getenv("TMPDIR");
    if (tmpdir == nullptr || *tmpdir == '\0')
        tmpdir = "/tmp";
    std::snprintf(pakvert_run().tempInputDir, sizeof pakvert_run().tempInputDir, "%s", tmpdir);
    const int length = std::snprintf(tempInputPath, sizeof tempInputPath, "%s/pakvert%d", tmpdir,
                                     static_cast<int>(getpid()));
    if (length < 0 || length > PAKVERT_MAXPATH) {
        std::fprintf(stderr, "Error: temporary directory name longer than %d characters: %s\n",
                     PAKVERT_MAXPATH - 20, tmpdir);
        return false;
    }
    return true;
}

// The pid in a temporary file name of ours, "pakvert" and a pid as the
// run writes it (no sign, no leading zero); 0 for any other name.
pid_t pidOfTempName(const char *name) {
    constexpr char Prefix[] = "pakvert";
    constexpr size_t PrefixLength = sizeof Prefix - 1;
    if (std::strncmp(name, Prefix, PrefixLength) != 0)
        return 0;
    const char *digits = name + PrefixLength;
    if (*digits < '1' || *digits > '9' || std::strlen(digits) > 9)
        return 0;
    long pid = 0;
    for (const char *digit = digits; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9')
            return 0;
        pid = pid * 10 + (*digit - '0');
    }
    return static_cast<pid_t>(pid);
}

// A run ended by SIGKILL (or a crash) cannot remove its temporary file, and
// no later run would use that name but by chance. Each run therefore removes
// the temporary files of the user's runs that are gone: a regular file (never
// what a link points to) of this user, named after a process that no longer
// exists.
void removeStaleTempInputs() {
    const int dirFd = open(pakvert_run().tempInputDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return;
    DIR *entries = fdopendir(dirFd);
    if (entries == nullptr) {
        close(dirFd);
        return;
    }
    const pid_t self = getpid();
    while (const dirent *entry = readdir(entries)) {
        const pid_t pid = pidOfTempName(entry->d_name);
        if (pid == 0 || pid == self)
            continue;
        struct stat file;
        if (fstatat(dirFd, entry->d_name, &file, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(file.st_mode) || file.st_uid != geteuid())
            continue;
        if (kill(pid, 0) == 0 || errno != ESRCH)
            continue;
        if (unlinkat(dirFd, entry->d_name, 0) == 0 && warn)
            std::fprintf(stderr,
                         "Warning: removed %s/%s, left behind by process %d, which has "
                         "ended\n",
                         pakvert_run().tempInputDir, entry->d_name, static_cast<int>(pid));
    }
    closedir(entries);
}

// A test and diagnostic switch: with PAKVERT_REPORT_RESOURCES=1 a run over
// named inputs ends by saying how many descriptors it still holds and its
// peak resident memory, so that a run over many inputs can be held against
// one over a few. The peak is the process's own since it began this
// program; the one that wait4 reports includes what the parent held when
// it forked.
void reportResources() {
    const char *wanted = std::getenv("PAKVERT_REPORT_RESOURCES");
    if (wanted == nullptr || std::strcmp(wanted, "1") != 0)
        return;
    int descriptors = -1;
    if (DIR *fds = opendir("/proc/self/fd")) {
        descriptors = 0;
        while (const dirent *entry = readdir(fds)) {
            if (entry->d_name[0] != '.')
                ++descriptors;
        }
        closedir(fds);
        --descriptors; // the directory's own
    }
    long peakKilobytes = -1;
    if (File status{std::fopen("/proc/self/status", "r")}) {
        char line[256];
        while (std::fgets(line, sizeof line, status.get()) != nullptr) {
            if (std::sscanf(line, "VmHWM: %ld kB", &peakKilobytes) == 1)
                break;
        }
    }
    std::fprintf(stderr, "Resources: descriptors=%d peak_resident_kb=%ld\n", descriptors,
                 peakKilobytes);
}

} // namespace

const char *pakvert_input_label = "";

void pakvert_input_read_through(void) { inflateNextAhead(); }

BOOL pakvert_init(void) {
    if (hcreate(PAKVERT_HASH_SIZE) == 0) {
        std::fprintf(stderr, "pakvert_init: Error: Unable to create hash table\n");
        return FALSE;
    }
    if (!pakvert_read_mapfile() || !checkOutputPaths() || !pakvert_check_output_dirs())
        return FALSE;
    init_qlib2(1);
    return TRUE;
}

namespace {

// The progress line is taken down however the run ends.
struct ProgressShown {
    explicit ProgressShown(int inputs) { pakvert_progress_begin(inputs); }
    ~ProgressShown() { pakvert_progress_end(); }
    ProgressShown(const ProgressShown &) = delete;
    ProgressShown &operator=(const ProgressShown &) = delete;
};

// A failure has ended the run (reported): no more input is read, nothing
// more is said, and the run lets go of what it holds.
PakvertOutcome endRun() {
    pakvert_run().currentInput = -1;
    dropInflatedAhead();
    pakvert_abandon_run();
    return PakvertOutcome::Ended;
}

PakvertOutcome convertStandardInput() {
    const ProgressShown progress(1);
    pakvert_progress_input(StandardInputLabel);
    const int result = processStandardInput("");
    if (result == PAKVERT_RUN_ENDS)
        return endRun();
    pakvert_report_unused_channels();
    pakvert_clean_up();
    if (result == PAKVERT_WRITE_FAILED)
        return PakvertOutcome::StandardInputWriteFailed;
    return result == 0 && !pakvert_run_failed ? PakvertOutcome::Converted : PakvertOutcome::Failed;
}

PakvertOutcome convertNamedInputs(int argc, char **argv) {
    PakvertOutcome outcome = PakvertOutcome::Converted;
    {
        const ProgressShown progress(argc - optind);
        removeTempInputOnSignals();
        pakvert_run().namedInputs = argv;
        pakvert_run().namedInputCount = argc;
        for (int i = optind; i < argc; ++i) {
            pakvert_run().currentInput = i;
            pakvert_progress_input(argv[i]);
            const InputRead read = processNamedInput(argv[i]);
            if (read == InputRead::RunEnds)
                return endRun();
            if (read == InputRead::Failed)
                outcome = PakvertOutcome::Failed;
        }
        pakvert_run().currentInput = -1;
        dropInflatedAhead();
        pakvert_report_unused_channels();
        pakvert_clean_up();
    }
    if (pakvert_run_failed)
        outcome = PakvertOutcome::Failed;
    reportResources();
    return outcome;
}

PakvertOutcome runConverter(int argc, char **argv) {
    // Past a file-size limit a write then fails with EFBIG, which the write
    // error paths report, instead of the signal ending the run unannounced
    // with a partial output and the temporary file left behind.
    std::signal(SIGXFSZ, SIG_IGN);
    pakvert_cmdlineargs(argc, argv);
    const bool fromStandardInput = optind >= argc;
    // Packets are never typed at a terminal: someone who runs the program
    // without inputs at one wants to know how to use it, not a silent wait.
    if ((fromStandardInput || std::any_of(argv + optind, argv + argc, namesStandardInput)) &&
        isatty(STDIN_FILENO))
        pakvert_usage_exit(argv[0], 1);
    pakvert_run().inflateAheadWorks = true;
    if (!fromStandardInput && !nameTempInput())
        return PakvertOutcome::Ended;
    if (!pakvert_init())
        return endRun();
    if (fromStandardInput)
        return convertStandardInput();
    removeStaleTempInputs();
    return convertNamedInputs(argc, argv);
}

// The exit status of each way a run ends. A write failure in the middle of
// the standard input ends it with the loop's own result, -2, as the system
// reports it.
int exitStatus(PakvertOutcome outcome) {
    switch (outcome) {
    case PakvertOutcome::Converted:
        return 0;
    case PakvertOutcome::Failed:
    case PakvertOutcome::Ended:
        return 1;
    case PakvertOutcome::StandardInputWriteFailed:
        return 254;
    }
    return 1;
}

} // namespace

int pakvert_main(int argc, char **argv) {
    const int status = exitStatus(runConverter(argc, argv));
    pakvert_forget_run();
    return status;
}
