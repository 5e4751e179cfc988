// Shared helpers of the converter's end-to-end tests: scratch directories,
// running the real binary, writing synthetic streams, reading MiniSEED back.
#ifndef PAKVERT_TESTS_HELPERS_H
#define PAKVERT_TESTS_HELPERS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "../../tools/nuv10synth/synth.h"

namespace pakvert_test {

// Whether the tests and the converter they run are built with
// AddressSanitizer or ThreadSanitizer.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool AddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool AddressSanitizer = true;
#else
inline constexpr bool AddressSanitizer = false;
#endif
#else
inline constexpr bool AddressSanitizer = false;
#endif
#if defined(__SANITIZE_THREAD__)
inline constexpr bool ThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool ThreadSanitizer = true;
#else
inline constexpr bool ThreadSanitizer = false;
#endif
#else
inline constexpr bool ThreadSanitizer = false;
#endif

// A fresh directory under the system's temporary directory, removed with its
// contents when the object goes.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::filesystem::path &path() const { return path_; }
    std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

struct RunResult {
    int status = -1; // exit status, or -1 when the program did not exit normally
    std::string stderrText;
};

// Environment variables set for one run, on top of the test's own environment.
using Environment = std::vector<std::pair<std::string, std::string>>;

// Runs the pakvert binary with `args` in `workdir`; stdin is /dev/null.
RunResult runPakvert(const std::vector<std::string> &args, const std::filesystem::path &workdir,
                     const Environment &environment = {});

void writeTextFile(const std::filesystem::path &path, const std::string &text);

// One channel of 32-bit integers at `rate` samples/s, `perPacket` samples a packet.
nuv10synth::Scenario singleChannel(std::int64_t packets, int rate, int perPacket,
                                   const std::string &name = "HHZ");

// An event of `kind` on `count` packets from packet `packet` on (0: to the end).
nuv10synth::Event eventAt(nuv10synth::EventKind kind, std::int64_t packet, std::int64_t count = 1);

// Generates the scenario into a plain packet file; fails the calling test on error.
// Returns the time-series records written, in stream order.
std::vector<nuv10synth::OwnedRecord> writeStream(const nuv10synth::Scenario &scenario,
                                                 const std::filesystem::path &path);

// Writes the stream `bytes` as inputs "<stem>1.nuv", "<stem>2.nuv", ... in `dir`,
// cut before the first copy of each of the given packets; returns their paths.
std::vector<std::string> splitStream(const std::vector<std::uint8_t> &bytes,
                                     const std::vector<nuv10synth::OwnedRecord> &records,
                                     const std::filesystem::path &dir, const std::string &stem,
                                     const std::vector<std::int64_t> &before);

// A test over one generated stream of channel HHZ, mapped to SYN1.XX.HHZ.00,
// in a scratch directory with an empty leap-second list; the stream can be
// split into inputs.
class GeneratedStreamTest : public ::testing::Test {
  protected:
    ScratchDir dir;
    std::vector<nuv10synth::OwnedRecord> records;
    std::vector<std::uint8_t> bytes;

    void SetUp() override {
        writeTextFile(dir / "chan.map", "HHZ SYN1.XX.HHZ.00\n");
        writeTextFile(dir / "leapseconds", "# no leap seconds\n");
    }
    void generate(const nuv10synth::Scenario &scenario) {
        std::string error;
        records.clear();
        bytes.clear();
        ASSERT_TRUE(nuv10synth::generateToMemory(scenario, bytes, records, error)) << error;
    }
    // Inputs "<stem>1.nuv", ... cut before the given packets of HHZ.
    std::vector<std::string> split(const std::vector<std::int64_t> &before,
                                   const std::string &stem = "part") {
        return splitStream(bytes, records, dir.path(), stem, before);
    }
};

// The time-series records of one channel, in stream order.
std::vector<const nuv10synth::OwnedRecord *>
recordsOf(const std::vector<nuv10synth::OwnedRecord> &records, const std::string &channel);

// One MiniSEED record as libmseed reads it.
struct MseedRecord {
    int reclen = 0;
    int encoding = 0;
    int sequence = 0;
    std::string network, station, location, channel;
    char quality = 0;
    std::int64_t starttime = 0; // microseconds since 1970
    std::int64_t endtime = 0;   // libmseed's time of the last sample (msr_endtime)
    double samprate = 0;        // nominal rate from the fixed header
    std::uint8_t dqFlags = 0;
    std::uint8_t actFlags = 0;
    int timingQuality = -1; // blockette 1001's; -1 when the record has none
    bool hasB100 = false;
    float b100Rate = 0;
    std::vector<double> samples;
    std::string text; // the bytes of a text record (encoding 0)
};

// Every record of a MiniSEED file; fails the calling test when libmseed
// cannot read the file whole.
std::vector<MseedRecord> readMiniSeed(const std::filesystem::path &path);

// All regular files below `dir`, sorted.
std::vector<std::filesystem::path> filesBelow(const std::filesystem::path &dir);
// Relative paths and bytes of every regular file below `root`, sorted.
std::vector<std::pair<std::string, std::string>> bytesOfTree(const std::filesystem::path &root);

// Every sample of every MiniSEED file below `dir`, in file and record order
// (none when there is no such directory).
std::vector<double> samplesBelow(const std::filesystem::path &dir);
// The samples written for one stream: those below `outdir`/`sncl`.
std::vector<double> samplesWritten(const std::filesystem::path &outdir, const std::string &sncl);

// The stream's samples of one channel, concatenated.
std::vector<double> samplesOf(const std::vector<const nuv10synth::OwnedRecord *> &records);

// The average rate the converter puts in blockette 100 for a timeseries made of
// these packets, computed in the converter's single-precision steps.
float expectedAverageRate(const std::vector<const nuv10synth::OwnedRecord *> &records);

// Output file name suffix for a time in seconds since 1970: YYYYMMDDhhmmss.
std::string fileTime(double seconds);

// A file's bytes.
std::string readBytes(const std::filesystem::path &path);

// Writes `plain` as a gzip file; fails the calling test when it cannot.
void gzipTo(const std::string &plain, const std::filesystem::path &path);

// The file the first statistics line of `text` names ("(none)" without one).
std::string statisticsFile(const std::string &text);

// How many times `what` occurs in `text`, overlaps included.
size_t count(const std::string &text, const std::string &what);

// `text` with every `name` that digits follow, the digits with it, written
// `replacement` (the temporary file "pakvert12345" as "pakvert{pid}").
std::string withoutNumber(const std::string &text, const std::string &name,
                          const std::string &replacement);

// Channels of 32-bit noise, 100 samples a packet, `packets` packets each.
nuv10synth::Scenario noiseChannels(const std::vector<std::string> &names, std::int64_t packets);

// The samples of a channel's packets that lie wholly in the first `bytes`
// bytes of the stream.
std::vector<double> samplesBefore(const std::vector<nuv10synth::OwnedRecord> &records,
                                  const std::string &channel, std::uint64_t bytes);

// A gzip member whose deflate data restarts, byte-aligned and with a fresh
// dictionary, at `firstPart` bytes of the plain stream: damage from
// `secondPartAt` on (in the compressed bytes) cannot reach back before it.
struct TwoPartGzip {
    std::string bytes;
    size_t secondPartAt = 0;
};
TwoPartGzip gzipInTwoParts(const std::string &plain, size_t firstPart);

// Puts a file system of `bytes` at `dir` for this process alone; false
// where the system does not let it make a mount namespace of its own. For a
// child between fork and exec.
bool smallFileSystemAt(const std::string &dir, size_t bytes);

} // namespace pakvert_test

#endif // PAKVERT_TESTS_HELPERS_H
