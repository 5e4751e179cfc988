#include "progress.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "channels.h"
#include "pakvert.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char EraseLine[] = "\r\033[K";
constexpr auto RedrawInterval = std::chrono::milliseconds(250);
// The clock is looked at once in this many records.
constexpr int RecordsPerClockLook = 16;
constexpr int FallbackWidth = 80;

// Writes all of `data` to descriptor 2; the bytes written.
size_t writeToDescriptor(const char *data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t written = write(STDERR_FILENO, data + done, size - done);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        done += static_cast<size_t>(written);
    }
    return done;
}

// What is on the terminal's last line: a progress line of ours, or the
// start of a message that has not yet ended its line (the line is never
// drawn into one). One lock puts messages and lines in one order.
class Terminal {
  public:
    // A message's bytes, as stderr writes them.
    size_t message(const char *data, size_t size) {
        std::lock_guard<std::mutex> lock(mutex_);
        eraseLocked();
        const size_t done = writeToDescriptor(data, size);
        if (done > 0)
            atLineStart_ = data[done - 1] == '\n';
        return done;
    }
    void start() {
        std::lock_guard<std::mutex> lock(mutex_);
        atLineStart_ = true;
        stopped_ = false;
    }
    void draw(const std::string &line) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_ || !atLineStart_)
            return;
        const std::string text = "\r" + line + "\033[K";
        shown_.store(true); // before: a signal meanwhile erases what is there
        writeToDescriptor(text.data(), text.size());
    }
    // Erases a line shown; none is drawn after.
    void stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        eraseLocked();
        stopped_ = true;
    }
    // For a signal handler: erases a line shown without taking the lock.
    void eraseForSignal() {
        if (shown_.load())
            writeToDescriptor(EraseLine, sizeof EraseLine - 1);
    }

  private:
    void eraseLocked() {
        if (shown_.load()) {
            writeToDescriptor(EraseLine, sizeof EraseLine - 1);
            shown_.store(false);
        }
    }

    std::mutex mutex_;
    bool atLineStart_ = true;
    bool stopped_ = false;
    std::atomic<bool> shown_{false}; // written under the lock
    static_assert(std::atomic<bool>::is_always_lock_free);
};

// Never destroyed: threads may write messages while the run ends.
Terminal &terminal = *new Terminal;

// The write function of our stderr. A result short of `size` is an error
// for the C library.
ssize_t writeMessage(void *, const char *data, size_t size) {
    return static_cast<ssize_t>(terminal.message(data, size));
}

// The main thread's view of the run.
struct Run {
    FILE *originalStderr = nullptr;
    FILE *ours = nullptr;
    bool everyRecord = false; // a test's request: redraw at every record
    int inputs = 0;
    int input = 0;
    std::string name;
    long long size = -1; // of the current input; -1 when unknown
    InflationProgress *inflation = nullptr;
    Clock::time_point start;
    Clock::time_point lastDraw;
    int recordsToClockLook = RecordsPerClockLook;
    std::uint64_t offset = 0; // the reader's, in the bytes it reads
};
Run run;

std::string amount(double bytes) {
    char text[32];
    if (bytes < 1e3)
        std::snprintf(text, sizeof text, "%.0f B", bytes);
    else if (bytes < 1e6)
        std::snprintf(text, sizeof text, "%.1f kB", bytes / 1e3);
    else if (bytes < 1e9)
        std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
    else
        std::snprintf(text, sizeof text, "%.2f GB", bytes / 1e9);
    return text;
}

size_t terminalWidth() {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return FallbackWidth;
}

// "input K of N NAME: READ of SIZE, RATE/s" in at most `room` columns: a
// long name loses its beginning first, then the line its end. Every
// character takes one column: the name is printable ASCII.
std::string fitted(const std::string &prefix, const std::string &name, const std::string &counts,
                   size_t room) {
    std::string line = prefix + name + counts;
    if (line.size() <= room)
        return line;
    constexpr std::string_view Cut = "...";
    const size_t fixed = prefix.size() + Cut.size() + counts.size();
    if (fixed < room && Cut.size() < name.size())
        line = prefix + std::string(Cut) + name.substr(name.size() - (room - fixed)) + counts;
    line.resize(room);
    return line;
}

void draw() {
    const Clock::time_point now = Clock::now();
    run.lastDraw = now;
    const double read = static_cast<double>(
        run.inflation != nullptr ? run.inflation->consumedFor(run.offset) : run.offset);
    std::string counts = ": " + amount(read);
    if (run.size >= 0)
        counts += " of " + amount(static_cast<double>(run.size));
    const std::chrono::duration<double> elapsed = now - run.start;
    if (elapsed >= RedrawInterval)
        counts += ", " + amount(read / elapsed.count()) + "/s";
    const std::string prefix =
        "input " + std::to_string(run.input) + " of " + std::to_string(run.inputs) + " ";
    // The last column stays free: a line that fills it wraps on some
    // terminals, and the erasure would then miss its first part.
    const size_t width = terminalWidth();
    terminal.draw(fitted(prefix, run.name, counts, width > 1 ? width - 1 : 0));
}

long long regularFileSize(int fd) {
    struct stat file;
    if (fd < 0 || fstat(fd, &file) != 0 || !S_ISREG(file.st_mode))
        return -1;
    return static_cast<long long>(file.st_size);
}

} // namespace

bool pakvert_progress_on = false;

void InflationProgress::inflated(int in, std::uint64_t bytes) {
    const off_t at = lseek(in, 0, SEEK_CUR);
    std::lock_guard<std::mutex> lock(mutex_);
    inflated_ += bytes;
    if (at >= 0)
        consumed_ = static_cast<std::uint64_t>(at);
}

void InflationProgress::finished(int in) {
    const off_t at = lseek(in, 0, SEEK_CUR);
    std::lock_guard<std::mutex> lock(mutex_);
    if (at >= 0)
        consumed_ = static_cast<std::uint64_t>(at);
    finished_ = true;
}

std::uint64_t InflationProgress::consumedFor(std::uint64_t read) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_ && read >= inflated_)
        return consumed_;
    if (inflated_ == 0)
        return 0;
    const long double share =
        static_cast<long double>(std::min(read, inflated_)) / static_cast<long double>(inflated_);
    return static_cast<std::uint64_t>(share * static_cast<long double>(consumed_));
}

void pakvert_progress_begin(int inputs) {
    if (!warn || pakvert_progress_on || !isatty(STDERR_FILENO))
        return;
    FILE *ours =
        fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, writeMessage, nullptr, nullptr});
    if (ours == nullptr)
        return; // no line, and the messages as ever
    std::setvbuf(ours, nullptr, _IONBF, 0);
    std::fflush(stderr);
    run.originalStderr = stderr;
    run.ours = ours;
    stderr = ours;
    const char *test = std::getenv("PAKVERT_TEST_PROGRESS");
    run.everyRecord = test != nullptr && std::strcmp(test, "every-record") == 0;
    run.inputs = inputs;
    terminal.start();
    pakvert_progress_on = true;
}

void pakvert_progress_input(const char *name) {
    if (!pakvert_progress_on)
        return;
    ++run.input;
    run.name = pakvert_printable_name(name);
    run.size = -1;
    run.inflation = nullptr;
}

ProgressFollowsInflation::ProgressFollowsInflation(InflationProgress &inflation, const char *path) {
    if (!pakvert_progress_on)
        return;
    run.inflation = &inflation;
    struct stat file;
    run.size =
        stat(path, &file) == 0 && S_ISREG(file.st_mode) ? static_cast<long long>(file.st_size) : -1;
}

ProgressFollowsInflation::~ProgressFollowsInflation() { run.inflation = nullptr; }

void pakvert_progress_reading(FILE *input) {
    if (!pakvert_progress_on)
        return;
    if (run.inflation == nullptr)
        run.size = regularFileSize(fileno(input));
    run.start = Clock::now();
    run.offset = 0;
    run.recordsToClockLook = RecordsPerClockLook;
    draw();
}

void pakvert_progress_tick(std::uint64_t offset) {
    run.offset = offset;
    if (!run.everyRecord) {
        if (--run.recordsToClockLook > 0)
            return;
        run.recordsToClockLook = RecordsPerClockLook;
        if (Clock::now() - run.lastDraw < RedrawInterval)
            return;
    }
    draw();
}

void pakvert_progress_read_through(void) {
    if (pakvert_progress_on)
        draw();
}

void pakvert_progress_erase_for_signal(void) { terminal.eraseForSignal(); }

void pakvert_progress_end(void) {
    if (!pakvert_progress_on)
        return;
    terminal.stop();
    stderr = run.originalStderr;
    std::fclose(run.ours);
    run = Run{};
    pakvert_progress_on = false;
}
