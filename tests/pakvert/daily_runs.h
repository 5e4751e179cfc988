// The daily-run station shared by the tests of --state and of the SDS layout:
// four daily inputs of one synthetic station with a GPS outage across
// midnight, a reboot, a gap and a leap second; its samples read back by
// time, and the process that holds a file open (to kill a run part way).
#ifndef PAKVERT_TESTS_DAILY_RUNS_H
#define PAKVERT_TESTS_DAILY_RUNS_H

#include "helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace pakvert_test {

inline constexpr const char *kSncl = "SYN1.XX.HHZ.00";
inline constexpr std::int64_t kNanosPerSecond = 1000000000;
inline constexpr std::int64_t kFirstMidnight = 1483056000; // 2016-12-30 00:00:00 UTC

// Four days from 2016-12-29 of five-minute packets at 1 sps. The GPS is lost
// two hours before the first midnight and comes back four hours later with
// the clock 5 tics off (well within the tolerance, so one run bridges it);
// the digitizer reboots at noon of the second day; the third day lacks an
// hour of samples from 06:00; a second is inserted at the end of 2016.
inline constexpr const char *kStation = R"(digitizer start=2016-12-29T00:00:00Z
channel HHZ rate=1 nsamp=300
length seconds=4d
gps-outage at=2016-12-29T22:00:00Z count=48
offset-jump at=2016-12-30T02:00:00Z tics=5
reboot at=2016-12-30T12:00:00Z
gap at=2016-12-31T06:00:00Z seconds=3600s
leap-second at=2017-01-01T00:00:00Z
)";

// One sample as written: when, what, and how well its time is known.
struct Sample {
    std::int64_t time; // microseconds since 1970, as libmseed reads it
    double value;
    bool questionable; // the record's time-tag-questionable flag
    int quality;       // blockette 1001's timing quality, -1 without one
    // The record's quality is that of the samples it holds: where records
    // are cut differently (at the end of a day) it may differ.
    bool operator==(const Sample &other) const {
        return std::tie(time, value, questionable) ==
               std::tie(other.time, other.value, other.questionable);
    }
};

// The second inserted at the end of 2016, as libmseed's time of the
// instant after it (libmseed counts no leap seconds).
inline constexpr std::int64_t kLeapSecondEnds = 1483228800LL * 1000000;

// A record's start in microseconds of elapsed time: libmseed's time, plus
// the inserted second for a start after it. A start inside the inserted
// second (a header second of 60) reads as the second after it in libmseed
// and needs nothing added. Sample times then follow by the sample interval
// across the leap second, as the samples do.
inline std::int64_t elapsedStart(const MseedRecord &record, const std::string &bytes, size_t at) {
    const bool insideLeapSecond = static_cast<unsigned char>(bytes[at + 26]) == 60;
    return record.starttime +
           (record.starttime >= kLeapSecondEnds && !insideLeapSecond ? 1000000 : 0);
}

// The files of the stream in the stream layout below each output directory.
inline std::vector<std::filesystem::path>
streamLayoutFiles(const std::vector<std::filesystem::path> &outdirs) {
    std::vector<std::filesystem::path> files;
    for (const std::filesystem::path &outdir : outdirs) {
        for (const std::filesystem::path &file : filesBelow(outdir / kSncl))
            files.push_back(file);
    }
    return files;
}

// The day files of the stream in the SDS tree at `root`.
inline std::vector<std::filesystem::path> sdsDayFiles(const std::filesystem::path &root) {
    std::vector<std::filesystem::path> files;
    for (const std::filesystem::path &file : filesBelow(root)) {
        if (file.filename().string().rfind("XX.SYN1.00.HHZ.D.", 0) == 0)
            files.push_back(file);
    }
    return files;
}

// Every sample of the given files, by time.
inline std::vector<Sample> samplesIn(const std::vector<std::filesystem::path> &files) {
    std::vector<Sample> samples;
    for (const std::filesystem::path &file : files) {
        const std::string bytes = readBytes(file);
        size_t at = 0;
        for (const MseedRecord &record : readMiniSeed(file)) {
            const std::int64_t start = elapsedStart(record, bytes, at);
            at += static_cast<size_t>(record.reclen);
            for (size_t k = 0; k < record.samples.size(); ++k) {
                const auto after =
                    static_cast<std::int64_t>(static_cast<double>(k) * 1e6 / record.samprate);
                samples.push_back({start + after, record.samples[k], (record.dqFlags & 0x80) != 0,
                                   record.timingQuality});
            }
        }
    }
    std::stable_sort(samples.begin(), samples.end(),
                     [](const Sample &a, const Sample &b) { return a.time < b.time; });
    return samples;
}

// The timing quality of every record of the given files, by its start and
// length: records cut alike in two archives must carry the same quality.
using RecordKey = std::pair<std::int64_t, size_t>;
inline std::vector<std::pair<RecordKey, int>>
recordQualities(const std::vector<std::filesystem::path> &files) {
    std::vector<std::pair<RecordKey, int>> qualities;
    for (const std::filesystem::path &file : files) {
        for (const MseedRecord &record : readMiniSeed(file))
            qualities.push_back({{record.starttime, record.samples.size()}, record.timingQuality});
    }
    return qualities;
}

inline std::vector<double> valuesOf(const std::vector<Sample> &samples) {
    std::vector<double> values;
    for (const Sample &sample : samples)
        values.push_back(sample.value);
    return values;
}

// Where two sample lists first differ, for the failure message.
inline std::string firstDifference(const std::vector<Sample> &a, const std::vector<Sample> &b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t k = 0; k < n; ++k) {
        if (!(a[k] == b[k])) {
            return "sample " + std::to_string(k) + ": time " + std::to_string(a[k].time) + " vs " +
                   std::to_string(b[k].time) + ", value " + std::to_string(a[k].value) + " vs " +
                   std::to_string(b[k].value) + ", questionable " +
                   std::to_string(a[k].questionable) + " vs " + std::to_string(b[k].questionable) +
                   ", quality " + std::to_string(a[k].quality) + " vs " +
                   std::to_string(b[k].quality);
        }
    }
    return "lengths " + std::to_string(a.size()) + " vs " + std::to_string(b.size());
}

// The process that holds `path` open, or -1.
int processHolding(const std::filesystem::path &path);

// The station of kStation cut into its four daily inputs, each beginning
// with the first packet of its day, and runs of the converter over them.
class DailyRuns : public GeneratedStreamTest {
  protected:
    std::vector<std::string> days; // the four daily inputs, in date order

    void SetUp() override;

    std::filesystem::path state() const { return dir / "station.state"; }

    // The converter's arguments for a run under -T 1 (or the timing option
    // `timing`) with the options given, over `inputs`.
    std::vector<std::string> arguments(const std::vector<std::string> &inputs,
                                       const std::filesystem::path &outdir,
                                       const std::vector<std::string> &options,
                                       const char *timing = "1") const;
    // That run, with the leap second of kStation in the leap-second list.
    RunResult run(const std::vector<std::string> &inputs, const std::filesystem::path &outdir,
                  const std::vector<std::string> &options = {}, const char *timing = "1");

    // The four days in one run.
    std::vector<Sample> oneRun();

    // One run per day, in the order given, each into its own directory;
    // every run's messages, one after the other.
    std::string daily(const std::vector<int> &order, std::vector<std::filesystem::path> &outdirs,
                      const std::vector<std::string> &options);
};

} // namespace pakvert_test

#endif // PAKVERT_TESTS_DAILY_RUNS_H
