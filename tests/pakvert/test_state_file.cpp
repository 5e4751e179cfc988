// Daily runs that carry each channel's timing state in a state file
// (--state): the real binary on four daily inputs of one synthetic station,
// the output read back with libmseed and held against one run over all four.
#include "helpers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace pakvert_test;

constexpr const char *kSncl = "SYN1.XX.HHZ.00";
constexpr std::int64_t kNanosPerSecond = 1000000000;
constexpr std::int64_t kFirstMidnight = 1483056000; // 2016-12-30 00:00:00 UTC

// Four days from 2016-12-29 of five-minute packets at 1 sps. The GPS is lost
// two hours before the first midnight and comes back four hours later with
// the clock 5 tics off (well within the tolerance, so one run bridges it);
// the digitizer reboots at noon of the second day; a second is inserted at
// the end of 2016.
constexpr const char *kStation = R"(digitizer start=2016-12-29T00:00:00Z
channel HHZ rate=1 nsamp=300
length seconds=4d
gps-outage at=2016-12-29T22:00:00Z count=48
offset-jump at=2016-12-30T02:00:00Z tics=5
reboot at=2016-12-30T12:00:00Z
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
constexpr std::int64_t kLeapSecondEnds = 1483228800LL * 1000000;

// A record's start in microseconds of elapsed time: libmseed's time, plus
// the inserted second for a start after it. A start inside the inserted
// second (a header second of 60) reads as the second after it in libmseed
// and needs nothing added. Sample times then follow by the sample interval
// across the leap second, as the samples do.
std::int64_t elapsedStart(const MseedRecord &record, const std::string &bytes, size_t at) {
    const bool insideLeapSecond = static_cast<unsigned char>(bytes[at + 26]) == 60;
    return record.starttime +
           (record.starttime >= kLeapSecondEnds && !insideLeapSecond ? 1000000 : 0);
}

// Every sample of the stream in every output directory given, by time.
std::vector<Sample> samplesByTime(const std::vector<fs::path> &outdirs) {
    std::vector<Sample> samples;
    for (const fs::path &outdir : outdirs) {
        for (const fs::path &file : filesBelow(outdir / kSncl)) {
            const std::string bytes = readBytes(file);
            size_t at = 0;
            for (const MseedRecord &record : readMiniSeed(file)) {
                const std::int64_t start = elapsedStart(record, bytes, at);
                at += static_cast<size_t>(record.reclen);
                for (size_t k = 0; k < record.samples.size(); ++k) {
                    const auto after =
                        static_cast<std::int64_t>(static_cast<double>(k) * 1e6 / record.samprate);
                    samples.push_back({start + after, record.samples[k],
                                       (record.dqFlags & 0x80) != 0, record.timingQuality});
                }
            }
        }
    }
    std::stable_sort(samples.begin(), samples.end(),
                     [](const Sample &a, const Sample &b) { return a.time < b.time; });
    return samples;
}

// The timing quality of every record, by its start and length: records cut
// alike in two archives must carry the same quality.
using RecordKey = std::pair<std::int64_t, size_t>;
std::vector<std::pair<RecordKey, int>> recordQualities(const std::vector<fs::path> &outdirs) {
    std::vector<std::pair<RecordKey, int>> qualities;
    for (const fs::path &outdir : outdirs) {
        for (const fs::path &file : filesBelow(outdir / kSncl)) {
            for (const MseedRecord &record : readMiniSeed(file))
                qualities.push_back(
                    {{record.starttime, record.samples.size()}, record.timingQuality});
        }
    }
    return qualities;
}

std::vector<double> valuesOf(const std::vector<Sample> &samples) {
    std::vector<double> values;
    for (const Sample &sample : samples)
        values.push_back(sample.value);
    return values;
}

// Where two sample lists first differ, for the failure message.
std::string firstDifference(const std::vector<Sample> &a, const std::vector<Sample> &b) {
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
int processHolding(const fs::path &path) {
    std::error_code error;
    for (auto process = fs::directory_iterator("/proc", error);
         !error && process != fs::directory_iterator(); process.increment(error)) {
        const std::string pid = process->path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code gone;
        for (auto fd = fs::directory_iterator(process->path() / "fd", gone);
             !gone && fd != fs::directory_iterator(); fd.increment(gone)) {
            if (fs::read_symlink(fd->path(), gone) == path)
                return std::stoi(pid);
        }
    }
    return -1;
}

class DailyRuns : public GeneratedStreamTest {
  protected:
    std::vector<std::string> days; // the four daily inputs, in date order

    void SetUp() override {
        GeneratedStreamTest::SetUp();
        writeTextFile(dir / "leapseconds", "Leap\t2016\tDec\t31\t23:59:60\t+\tS\n");
        nuv10synth::Scenario scenario;
        std::string error;
        ASSERT_TRUE(nuv10synth::parseScenario(kStation, scenario, error)) << error;
        generate(scenario);
        // Each day's input begins with the first packet of that day.
        std::vector<std::int64_t> before;
        for (int day = 0; day < 3; ++day) {
            const std::int64_t midnight = (kFirstMidnight + day * 86400) * kNanosPerSecond;
            const auto first = std::find_if(records.begin(), records.end(), [&](const auto &r) {
                return r.info.copy == 0 && r.info.trueNanos >= midnight;
            });
            ASSERT_NE(first, records.end());
            before.push_back(first->info.packetIndex);
        }
        days = split(before, "day");
        ASSERT_EQ(days.size(), 4u);
    }

    fs::path state() const { return dir / "station.state"; }

    RunResult run(const std::vector<std::string> &inputs, const fs::path &outdir,
                  const std::vector<std::string> &options = {}) {
        std::vector<std::string> args{"-z", "-T",           "1", "-m", (dir / "chan.map").string(),
                                      "-o", outdir.string()};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), inputs.begin(), inputs.end());
        return runPakvert(args, dir.path(), {{"LEAPSECONDS", (dir / "leapseconds").string()}});
    }

    // The four days in one run.
    std::vector<Sample> oneRun() {
        const RunResult result = run(days, dir / "all");
        EXPECT_EQ(result.status, 0) << result.stderrText;
        return samplesByTime({dir / "all"});
    }

    // One run per day, in the order given, each into its own directory;
    // every run's messages, one after the other.
    std::string daily(const std::vector<int> &order, std::vector<fs::path> &outdirs,
                      const std::vector<std::string> &options) {
        std::string messages;
        for (const int day : order) {
            const fs::path outdir = dir / ("day" + std::to_string(day) + "-out");
            outdirs.push_back(outdir);
            const RunResult result = run({days[static_cast<size_t>(day) - 1]}, outdir, options);
            EXPECT_EQ(result.status, 0) << "day " << day << ": " << result.stderrText;
            messages += result.stderrText;
        }
        return messages;
    }
};

TEST_F(DailyRuns, WithAStateFileGiveTheSamplesTimesAndFlagsOfOneRun) {
    const std::vector<Sample> whole = oneRun();
    ASSERT_FALSE(whole.empty());

    std::vector<fs::path> outdirs;
    const std::string messages = daily({1, 2, 3, 4}, outdirs, {"--state", state().string()});
    EXPECT_EQ(messages.find("does not carry over"), std::string::npos) << messages;
    const std::vector<Sample> inDays = samplesByTime(outdirs);
    EXPECT_TRUE(inDays == whole) << firstDifference(inDays, whole);

    const auto wholeQualities = recordQualities({dir / "all"});
    size_t alike = 0;
    for (const auto &[key, quality] : recordQualities(outdirs)) {
        const auto same = std::find_if(wholeQualities.begin(), wholeQualities.end(),
                                       [&](const auto &other) { return other.first == key; });
        if (same == wholeQualities.end())
            continue;
        ++alike;
        EXPECT_EQ(quality, same->second) << "record at " << key.first;
    }
    EXPECT_GT(alike, 0u);
}

TEST_F(DailyRuns, WithoutAStateFileTimeTheOutageAcrossMidnightOtherwise) {
    // The neighbour of the test above: the second day begins without GPS,
    // and a run that starts there knows no offset until the clock is back.
    const std::vector<Sample> whole = oneRun();
    std::vector<fs::path> outdirs;
    daily({1, 2, 3, 4}, outdirs, {});
    const std::vector<Sample> inDays = samplesByTime(outdirs);
    EXPECT_EQ(valuesOf(inDays), valuesOf(whole));
    EXPECT_FALSE(inDays == whole);
}

TEST_F(DailyRuns, OutOfOrderStartAfreshWithAWarningAndKeepEverySample) {
    const std::vector<Sample> whole = oneRun();
    std::vector<fs::path> outdirs;
    const std::string messages = daily({3, 1, 2, 4}, outdirs, {"--state", state().string()});
    // Day 1 after day 3 and day 4 after day 2 cannot carry the state over;
    // day 2 after day 1 does.
    const std::string warning = std::string("Warning: ") + kSncl + ": the timing state in " +
                                state().string() + " does not carry over";
    EXPECT_EQ(count(messages, warning), 2u) << messages;
    EXPECT_NE(messages.find("does not begin after"), std::string::npos) << messages;
    EXPECT_NE(messages.find("does not follow without a gap"), std::string::npos) << messages;
    EXPECT_EQ(valuesOf(samplesByTime(outdirs)), valuesOf(whole));
}

} // namespace

TEST_F(DailyRuns, AnInputThatBeginsWithThePreviousOnesLastPacketCarriesTheStateOver) {
    const std::vector<Sample> whole = oneRun();
    std::vector<fs::path> outdirs;
    const std::vector<std::string> state{"--state", this->state().string()};
    daily({1}, outdirs, state);
    // The first day's last packet, then the second day.
    const std::string firstDay = readBytes(days[0]);
    const auto last = std::find_if(records.rbegin(), records.rend(), [&](const auto &r) {
        return r.info.byteOffset < firstDay.size();
    });
    ASSERT_NE(last, records.rend());
    writeTextFile(days[1], firstDay.substr(last->info.byteOffset) + readBytes(days[1]));
    const std::string messages = daily({2, 3, 4}, outdirs, state);
    EXPECT_EQ(messages.find("does not carry over"), std::string::npos) << messages;
    const std::vector<Sample> inDays = samplesByTime(outdirs);
    EXPECT_TRUE(inDays == whole) << firstDifference(inDays, whole);
}

TEST_F(DailyRuns, AFailedRunLeavesTheStateFileAsItWas) {
    const std::vector<Sample> whole = oneRun();
    std::vector<fs::path> outdirs;
    daily({1}, outdirs, {"--state", state().string()});
    const std::string afterDayOne = readBytes(state());
    ASSERT_FALSE(afterDayOne.empty());

    // The second day cut inside its last packet: the run fails.
    const std::string secondDay = readBytes(days[1]);
    writeTextFile(dir / "cut.nuv", secondDay.substr(0, secondDay.size() - 100));
    const RunResult failed =
        run({(dir / "cut.nuv").string()}, dir / "failed-out", {"--state", state().string()});
    EXPECT_EQ(failed.status, 1) << failed.stderrText;
    EXPECT_EQ(readBytes(state()), afterDayOne);

    // The same day again, whole: as if the failed run had not been.
    daily({2, 3, 4}, outdirs, {"--state", state().string()});
    const std::vector<Sample> inDays = samplesByTime(outdirs);
    EXPECT_TRUE(inDays == whole) << firstDifference(inDays, whole);
}

TEST_F(DailyRuns, AStateFileThatCannotBeTakenUpEndsTheRunBeforeAnyInput) {
    std::vector<fs::path> outdirs;
    daily({1}, outdirs, {"--state", state().string()});
    const std::string good = readBytes(state());
    const size_t firstLineEnds = good.find('\n');
    ASSERT_NE(firstLineEnds, std::string::npos);
    const std::string channelLine = good.substr(firstLineEnds + 1);
    // The file with the word that begins with `field` replaced.
    auto withField = [&](const std::string &field, const std::string &replacement) {
        const size_t at = good.find(field);
        EXPECT_NE(at, std::string::npos) << field;
        const size_t end = good.find_first_of(" \n", at + 1);
        return good.substr(0, at) + replacement + good.substr(end);
    };

    struct Case {
        const char *what;
        std::string contents; // empty with `directory`
        bool directory;
        std::string message;
    };
    const std::string path = state().string();
    const Case cases[] = {
        {"another version", "pakvert-state 2\n" + channelLine, false,
         "Error: state file " + path +
             " is of format version 2; this pakvert reads version 1 "
             "only\n"},
        {"not a state file", "# notes\n", false,
         "Error: " + path +
             " is not a pakvert state file: its first line is not "
             "\"pakvert-state 1\"\n"},
        {"a field garbled", withField(" nsamp=", " nsamp=6x0"), false,
         "Error: state file " + path + ", line 2: \"nsamp=6x0\" is not a field"},
        {"a field missing", withField(" packets=", ""), false,
         "Error: state file " + path + ", line 2: a channel line lacks fields"},
        {"cut short", good.substr(0, good.size() - 10), false,
         "Error: state file " + path + ", line 2: the file ends inside a line"},
        {"empty", "", false, "Error: state file " + path + " is empty\n"},
        {"a directory", "", true, "Error: cannot read the state file " + path + ": "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(state());
        if (c.directory)
            fs::create_directory(state());
        else
            writeTextFile(state(), c.contents);
        const fs::path outdir = dir / "refused-out";
        const RunResult result = run({days[1]}, outdir, {"--state", path});
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.stderrText.find(c.message), std::string::npos) << result.stderrText;
        EXPECT_EQ(result.stderrText.find("Processing file"), std::string::npos)
            << result.stderrText;
        EXPECT_TRUE(filesBelow(outdir).empty());
        if (!c.directory) {
            EXPECT_EQ(readBytes(state()), c.contents);
        }
    }
    // The neighbour: the file as the run wrote it is taken up.
    fs::remove_all(state());
    writeTextFile(state(), good);
    const RunResult result = run({days[1]}, dir / "taken-out", {"--state", path});
    EXPECT_EQ(result.status, 0) << result.stderrText;
}

TEST_F(DailyRuns, TheStateOptionTakesItsFileInEitherForm) {
    const RunResult separate = run({days[0]}, dir / "a", {"--state", (dir / "a.state").string()});
    EXPECT_EQ(separate.status, 0) << separate.stderrText;
    const RunResult joined = run({days[0]}, dir / "b", {"--state=" + (dir / "b.state").string()});
    EXPECT_EQ(joined.status, 0) << joined.stderrText;
    EXPECT_EQ(readBytes(dir / "a.state"), readBytes(dir / "b.state"));
    EXPECT_EQ(
        readBytes(dir / "a.state").rfind("pakvert-state 1\nchannel=HHZ stream=SYN1.XX.HHZ.00 ", 0),
        0u);

    const RunResult missing = run({}, dir / "c", {"--state"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.stderrText.find("Error: --state needs a file name\n"), std::string::npos)
        << missing.stderrText;
    EXPECT_FALSE(fs::exists(dir / "c"));

    // As the argument of another option the word is that option's.
    const RunResult asMapFile = run({days[0]}, dir / "d", {"-m", "--state"});
    EXPECT_EQ(asMapFile.status, 1);
    EXPECT_NE(asMapFile.stderrText.find("--state"), std::string::npos) << asMapFile.stderrText;
    EXPECT_EQ(asMapFile.stderrText.find("needs a file name"), std::string::npos)
        << asMapFile.stderrText;
}

TEST_F(DailyRuns, ASecondRunOnAStateFileInUseFailsAtOnce) {
    // The first run takes its input from a pipe: it holds the state file
    // from before it opens its input until it ends, and it has opened the
    // input once the writer's open returns.
    const fs::path pipe = dir / "day1.pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const std::vector<std::string> state{"--state", this->state().string()};
    RunResult first;
    std::thread firstRun([&] { first = run({pipe.string()}, dir / "first-out", state); });
    const int writer = open(pipe.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);

    const RunResult second = run({days[0]}, dir / "second-out", state);
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.stderrText.find("Error: state file " + this->state().string() +
                                     " is in use by another run (it holds " +
                                     this->state().string() +
                                     ".lock); two runs must not continue one state\n"),
              std::string::npos)
        << second.stderrText;
    EXPECT_EQ(second.stderrText.find("Processing file"), std::string::npos) << second.stderrText;
    EXPECT_TRUE(filesBelow(dir / "second-out").empty());

    const std::string bytes = readBytes(days[0]);
    EXPECT_EQ(write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(writer);
    firstRun.join();
    EXPECT_EQ(first.status, 0) << first.stderrText;

    // Once the first has ended, the state file is free again.
    const RunResult after = run({days[1]}, dir / "after-out", state);
    EXPECT_EQ(after.status, 0) << after.stderrText;
}

TEST_F(DailyRuns, AKilledRunLeavesTheStateFileAsItWas) {
    const std::vector<Sample> whole = oneRun();
    std::vector<fs::path> outdirs;
    const std::vector<std::string> state{"--state", this->state().string()};
    daily({1}, outdirs, state);
    const std::string afterDayOne = readBytes(this->state());

    // The second day through a pipe; the run is killed half way through it.
    const fs::path pipe = dir / "day2.pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    RunResult killed;
    std::thread killedRun([&] { killed = run({pipe.string()}, dir / "killed-out", state); });
    const int writer = open(pipe.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    const std::string secondDay = readBytes(days[1]);
    const size_t half = secondDay.size() / 2;
    EXPECT_EQ(write(writer, secondDay.data(), half), static_cast<ssize_t>(half));
    const int pid = processHolding(this->state().string() + ".lock");
    EXPECT_GT(pid, 0);
    if (pid > 0)
        kill(pid, SIGKILL);
    close(writer);
    killedRun.join();
    EXPECT_EQ(killed.status, -1) << killed.stderrText;
    EXPECT_EQ(readBytes(this->state()), afterDayOne);
    for (const fs::path &file : filesBelow(dir.path())) {
        const std::string name = file.filename().string();
        EXPECT_TRUE(name.rfind("station.state", 0) != 0 || name == "station.state" ||
                    name == "station.state.lock")
            << "left behind: " << file;
    }

    // The same day again: as if the killed run had not been.
    daily({2, 3, 4}, outdirs, state);
    const std::vector<Sample> inDays = samplesByTime(outdirs);
    EXPECT_TRUE(inDays == whole) << firstDifference(inDays, whole);
}

// A state-of-health stream is fed by its source and judged by nothing of its
// own: the state keeps its source alone, and the source still carries over.
TEST_F(DailyRuns, StateOfHealthStreamsLeaveOnlyTheirSourceInTheState) {
    writeTextFile(dir / "chan.map", "HHZ SYN1.XX.HHZ.00\n@LCQ:HHZ SYN1.XX.LCQ.00\n");
    std::vector<fs::path> outdirs;
    const std::string messages = daily({1, 2}, outdirs, {"--state", state().string()});
    EXPECT_EQ(messages.find("does not carry over"), std::string::npos) << messages;
    const std::string saved = readBytes(state());
    EXPECT_NE(saved.find("SYN1.XX.HHZ.00"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("LCQ"), std::string::npos) << saved;
    EXPECT_FALSE(fs::is_empty(outdirs[1] / "SYN1.XX.LCQ.00"));
}
