// A gzip input read while it is inflated: a thread inflates it into the
// temporary file (temp_input.h) and the converter reads that file as it
// grows. The next input may be inflated ahead, into an unnamed file, while
// the samples of the current one are written.
//
// Each inflation's thread is started and joined by the inflation itself
// (followed_input.cpp), and an inflation is owned by one of the two classes
// here, which the run owns: whichever way the run ends, every inflation
// thread has been joined when they go.
#ifndef PAKVERT_FOLLOWED_INPUT_H
#define PAKVERT_FOLLOWED_INPUT_H

#include <cstdio>
#include <memory>
#include <optional>

#include "progress.h"

// Gives `input` the large buffer that every input is read through.
void pakvert_buffer_input(FILE *input);

class Inflation;

// Nobody reads what is left of an inflation; it ends and its thread is
// joined.
struct InflationEnded {
    void operator()(Inflation *inflation) const;
};
using InflationOwned = std::unique_ptr<Inflation, InflationEnded>;

// The inflation ahead: one at most, of the input after the current one.
class InflationAhead {
  public:
    // Begins inflating the regular gzip file `name`, the input at `place`
    // among the program's arguments, unless one is under way or inflating
    // ahead has stopped working. Says nothing: an input that cannot be
    // inflated ahead is inflated, and its failure said, in its turn.
    void begin(int place, const char *name);
    // The inflation of the input at `place` when it was inflated ahead and
    // its file could take the temporary file's name; any other is dropped.
    InflationOwned takeOver(int place);
    // Waits for its thread and forgets it.
    void drop() { inflation_.reset(); }

  private:
    InflationOwned inflation_;
    int place_ = -1;
    // False once an unnamed file could not be made, or an input inflated
    // ahead had to be inflated again: the inputs after it are inflated one
    // at a time.
    bool works_ = true;
};

// Unwritten: the temporary file could not take all of the input (reported).
// RunEnds: the temporary file could not be made, or the conversion ended
// the run (reported).
enum class Decompression { Complete, Damaged, Unwritten, NotOpened, RunEnds };

// A gzip input open for the converter. A damaged or truncated input leaves
// what could be decompressed in the temporary file, and all of that is read.
class FollowedGzipInput {
  public:
    FollowedGzipInput() = default;
    ~FollowedGzipInput() { close(false); }
    FollowedGzipInput(const FollowedGzipInput &) = delete;
    FollowedGzipInput &operator=(const FollowedGzipInput &) = delete;

    // Opens the gzip file `name`, or the standard input, for reading from
    // the temporary file, going on with `ahead` when given. NotOpened (errno
    // is the reason when it is not 0) or RunEnds, reported, when there is
    // nothing to read; Complete when stream() is open.
    Decompression open(const char *name, bool standardInput, InflationOwned ahead);
    FILE *stream() const { return stream_; }
    // Closes the stream and waits for the inflation. With `goesOn` false the
    // run ends: nothing more is said, and the result is RunEnds.
    Decompression close(bool goesOn);

  private:
    InflationOwned inflation_;
    FILE *stream_ = nullptr;
    std::optional<ProgressFollowsInflation> progress_;
};

#endif // PAKVERT_FOLLOWED_INPUT_H
