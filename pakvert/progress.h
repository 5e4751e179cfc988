// The progress line. When the standard error is a terminal and warnings are
// on, a run shows one line that it keeps rewriting: which input of how many
// is read, its name, how many of its bytes have been read (of a gzip input:
// of the compressed file) and at what rate. Any other message erases the
// line first, so that messages read as they do without it; the line comes
// back at the next redraw. When the standard error is not a terminal the
// line is never written and nothing else changes.
//
// The line is drawn as an input is begun and as it has been read through,
// and in between at most every 250 ms. A test that needs redraws without
// waiting sets the environment variable PAKVERT_TEST_PROGRESS to
// "every-record": the line is then redrawn at every record read.
//
// Messages are written to `stderr` from many places and threads. While the
// line is on, `stderr` is an unbuffered stream of ours whose every write
// erases a line that is shown and then writes to descriptor 2; the line
// itself is written under the same lock. Nothing of the converter writes to
// descriptor 2 but through `stderr`.
//
// InflationProgress is told on the inflater's thread, and the line erased
// from a signal handler on any thread; everything else is the main thread's.
#ifndef PAKVERT_PROGRESS_H
#define PAKVERT_PROGRESS_H

#include <cstdint>
#include <cstdio>
#include <mutex>

// How far the inflater of a gzip input has come: the compressed bytes it has
// consumed for the inflated bytes it has told the reader of. Told by the
// inflater's thread, read by the converter's.
class InflationProgress {
  public:
    // The inflater has told `bytes` more inflated bytes; `in` is the
    // descriptor it reads the compressed file from.
    void inflated(int in, std::uint64_t bytes);
    // The inflater has ended; `in` as above.
    void finished(int in);
    // The compressed bytes behind the first `read` inflated bytes: in
    // proportion to what the inflater has done, exact at the end.
    std::uint64_t consumedFor(std::uint64_t read);

  private:
    std::mutex mutex_;
    std::uint64_t consumed_ = 0;
    std::uint64_t inflated_ = 0;
    bool finished_ = false;
};

// Turns the line on for a run over `inputs` inputs when the standard error is
// a terminal and warnings are on; otherwise nothing changes.
void pakvert_progress_begin(int inputs);
// The next input, `name` as the user gave it. Counted whether or not it is
// read.
void pakvert_progress_input(const char *name);
// The current gzip input's compressed file `path` is read by an inflater
// that tells `inflation`, for as long as this object lives.
class ProgressFollowsInflation {
  public:
    ProgressFollowsInflation(InflationProgress &inflation, const char *path);
    ~ProgressFollowsInflation();
    ProgressFollowsInflation(const ProgressFollowsInflation &) = delete;
    ProgressFollowsInflation &operator=(const ProgressFollowsInflation &) = delete;
};
// The current input is read from `input`, from its start: the line is drawn.
void pakvert_progress_reading(FILE *input);
// Every input has been read up to its end: the line is drawn.
void pakvert_progress_read_through(void);
// For a signal handler that ends the run: erases a line shown.
// Async-signal-safe.
void pakvert_progress_erase_for_signal(void);
// Erases the line and gives `stderr` back. The run's other threads must have
// ended. The run calls it however it ends.
void pakvert_progress_end(void);

// Whether the line is on.
extern bool pakvert_progress_on;
// pakvert_progress_at's work while the line is on.
void pakvert_progress_tick(std::uint64_t offset);

// The reader has read the current input up to byte `offset`. Cheap: the line
// is redrawn a few times a second at most.
inline void pakvert_progress_at(std::uint64_t offset) {
    if (pakvert_progress_on)
        pakvert_progress_tick(offset);
}

#endif // PAKVERT_PROGRESS_H
