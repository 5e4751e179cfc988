// The SDS layout (-L sds): day files named and placed as the SeisComP Data
// Structure defines them, cut at midnight UTC, the same whatever the inputs
// of a run, each written once its day is over; and a small SDS reader that
// fetches a stream's time window from the tree as SDS clients do.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <libmseed.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "helpers.h"
#include "run_process.h"

namespace fs = std::filesystem;
using namespace pakvert_test;
using nuv10synth::OwnedRecord;

namespace {

// Two channel map lines. The SDS names expected below put HHZ under network XX and station SYN1
// with an empty location, and HHN with location 00; the stream layout names them SYN1.XX.HHZ. and
// SYN1.XX.HHN.00.
const std::string kMap = "HHZ SYN1.XX.HHZ.\nHHN SYN1.XX.HHN.00\n";

// Four days from 2019-12-30 18:00 at one sample a second, with no samples
// from 2019-12-31 12:00 to 2020-01-02 00:00: days 2019.364, 2019.365,
// 2020.002 and 2020.003 have samples, 2020.001 none.
const std::string kFourDays = "seed 7\n"
                              "length seconds=345600s\n"
                              "digitizer subformat=7 station=SYN1 start=2019-12-30T18:00:00Z\n"
                              "channel HHZ type=int32 rate=1 nsamp=60\n"
                              "channel HHN type=int32 rate=1 nsamp=30\n"
                              "gap at=2019-12-31T12:00:00Z seconds=129600s\n";

// A sample's time in milliseconds since 1970 (leap seconds not counted) and
// its value.
using Sample = std::pair<long long, double>;

// Rounds to whole milliseconds so that sample times reached by different floating-point paths
// compare equal as integers. For example, 1577750400.05 s gives 1577750400050, whether it came
// from a record start plus k/rate or from nsint steps.
long long millis(double seconds) { return std::llround(seconds * 1000.0); }

// One record of a day file as libmseed reads it, with the start time as the
// record states it (second 60 within an inserted leap second).
struct DayRecord {
    // The record's sequence number. The tests expect 1, 2, 3 and so on in file order, restarting
    // in each day file.
    int sequence = 0;
    std::string network, station, location, channel;
    // Taken from the header as stated, so `second` can be 60; the leap-second test counts records
    // whose second is 60.
    int year = 0, doy = 0, hour = 0, minute = 0, second = 0;
    double secondOfDay = 0; // of the start, fraction and blockette 1001 included
    // The nominal rate from msr_nomsamprate. With secondOfDay it places a record's last sample
    // against the day's end.
    double samprate = 0;
    // Read by casting the unpacked data to int32_t, which fits the int32 channels the scenarios
    // generate.
    std::vector<double> samples;
};

// Reads a day file record by record with libmseed's reentrant reader. It returns what was read
// even when reading stops on an error, after marking the test failed.
std::vector<DayRecord> readDayFile(const fs::path &path) {
    std::vector<DayRecord> records;
    MSFileParam *msfp = nullptr;
    MSRecord *msr = nullptr;
    int status = MS_NOERROR;
    // reclen 0 lets libmseed detect each record's length, skipnotdata 1 skips bytes that are not a
    // record, and dataflag 1 unpacks the samples the loop copies.
    while ((status = ms_readmsr_r(&msfp, &msr, path.c_str(), 0, nullptr, nullptr, 1, 1, 0)) ==
           MS_NOERROR) {
        DayRecord record;
        record.sequence = msr->sequence_number;
        record.network = msr->network;
        record.station = msr->station;
        record.location = msr->location;
        record.channel = msr->channel;
        // The fixed header's BTime is used rather than msr->starttime, so a start inside an
        // inserted leap second keeps second 60.
        const BTime &start = msr->fsdh->start_time;
        record.year = start.year;
        record.doy = start.day;
        record.hour = start.hour;
        record.minute = start.min;
        record.second = start.sec;
        // fract counts ten-thousandths of a second and blockette 1001 adds microseconds. For
        // example, 12:00:01 with fract 5000 and usec 20 gives 43201.50002.
        record.secondOfDay = start.hour * 3600.0 + start.min * 60.0 + start.sec +
                             start.fract / 1e4 +
                             (msr->Blkt1001 != nullptr ? msr->Blkt1001->usec / 1e6 : 0.0);
        record.samprate = msr_nomsamprate(msr);
        for (int64_t k = 0; k < msr->numsamples; ++k) {
            record.samples.push_back(static_cast<int32_t *>(msr->datasamples)[k]);
        }
        records.push_back(std::move(record));
    }
    // The loop ends on the first status other than MS_NOERROR; only MS_ENDOFFILE counts as a clean
    // end.
    EXPECT_EQ(status, MS_ENDOFFILE) << path << ": " << ms_errorstr(status);
    // A null file name makes libmseed close the file and release msfp and msr.
    ms_readmsr_r(&msfp, &msr, nullptr, 0, nullptr, nullptr, 0, 0, 0);
    return records;
}

// The SDS name parts of a day: four-digit year, three-digit day of year.
std::pair<std::string, std::string> sdsDay(long long dayNumber) {
    // Day number times 86400 is that day's midnight in POSIX time, which counts no leap seconds,
    // and gmtime_r gives its year and zero-based day of year. For example, 18260 gives 1577664000,
    // that is 2019 with tm_yday 363, so the pair is "2019" and "364".
    const std::time_t at = static_cast<std::time_t>(dayNumber * 86400);
    std::tm broken{};
    gmtime_r(&at, &broken);
    char year[16];
    char doy[16];
    std::snprintf(year, sizeof year, "%04d", broken.tm_year + 1900);
    std::snprintf(doy, sizeof doy, "%03d", broken.tm_yday + 1);
    return {year, doy};
}

// A stream's samples in [from, to) (seconds since 1970), read from the SDS
// tree at `root` as SDS clients read it: the day file of every day the
// window touches, and of the day before, where a record that spans
// midnight would begin; each record's samples at its start time plus their
// sample intervals.
std::vector<Sample> sdsWindow(const fs::path &root, const std::string &network,
                              const std::string &station, const std::string &location,
                              const std::string &channel, double from, double to) {
    std::vector<Sample> samples;
    // Starts a day before the day of `from`, because a record in the previous day's file may begin
    // before midnight and run into the window. For example, from = dec31 − 1800.5 gives kDec30 −
    // 1.
    const long long first = static_cast<long long>(std::floor(from / 86400)) - 1;
    // nextafter steps just below `to`, so a window that ends exactly at a midnight does not also
    // read the next day's file. For example, to = dec31 + 86400 gives kDec30 + 1, not kDec30 + 2.
    const long long last = static_cast<long long>(std::floor(std::nextafter(to, from) / 86400));
    for (long long day = first; day <= last; ++day) {
        const auto [year, doy] = sdsDay(day);
        // The SDS path is year/network/station/channel.D/NET.STA.LOC.CHAN.D.YEAR.DOY, so HHZ with
        // an empty location gives two dots between SYN1 and HHZ.
        const fs::path file =
            root / year / network / station / (channel + ".D") /
            (network + "." + station + "." + location + "." + channel + ".D." + year + "." + doy);
        // Days without a file, such as the day before the first sample or the day inside the gap,
        // are skipped.
        if (!fs::exists(file)) {
            continue;
        }
        MSFileParam *msfp = nullptr;
        MSRecord *msr = nullptr;
        while (ms_readmsr_r(&msfp, &msr, file.c_str(), 0, nullptr, nullptr, 1, 1, 0) ==
               MS_NOERROR) {
            for (int64_t k = 0; k < msr->numsamples; ++k) {
                // starttime is in HPTMODULUS ticks a second. Each sample's time is the record's
                // start plus k over the nominal rate, the same steps samplesBetween takes from the
                // stream.
                const double at = static_cast<double>(msr->starttime) / HPTMODULUS +
                                  static_cast<double>(k) / msr_nomsamprate(msr);
                // The window is half-open, as in samplesBetween, so a sample at exactly `to`
                // belongs to the next window.
                if (at >= from && at < to) {
                    samples.emplace_back(millis(at), static_cast<int32_t *>(msr->datasamples)[k]);
                }
            }
        }
        ms_readmsr_r(&msfp, &msr, nullptr, 0, nullptr, nullptr, 0, 0, 0);
    }
    // Files are read day by day in file order. Sorting the pairs, by time first, makes the result
    // comparable with the stream's samples in time order.
    std::sort(samples.begin(), samples.end());
    return samples;
}

// The fixture keeps a scratch directory with a channel map and a leap-second table. generate fills
// `records` and `bytes`, input and inputsCutAt write slices of `bytes` as input files, and run
// calls pakvert on them with LEAPSECONDS pointing at the table.
class SdsLayout : public ::testing::Test {
  protected:
    ScratchDir dir;
    // The time-series records of the last generate, each with its byte offset into `bytes` and its
    // samples.
    std::vector<OwnedRecord> records;
    // The whole generated stream, which input files are sliced from.
    std::vector<std::uint8_t> bytes;

    void SetUp() override {
        writeTextFile(dir / "chan.map", kMap);
        // A one-line leap-second table that inserts a second at the end of 2016-12-31. Only the
        // leap-second test's data reaches that time.
        writeTextFile(dir / "leapseconds", "Leap\t2016\tDec\t31\t23:59:60\t+\tS\n");
    }

    void generate(const std::string &text) {
        nuv10synth::Scenario scenario;
        std::string error;
        // An ASSERT in this helper returns from generate only; the failure is still recorded for
        // the test.
        ASSERT_TRUE(nuv10synth::parseScenario(text, scenario, error)) << error;
        // Cleared so that a second generate, as in the re-delivery test, replaces the stream
        // instead of adding to it.
        records.clear();
        bytes.clear();
        ASSERT_TRUE(nuv10synth::generateToMemory(scenario, bytes, records, error)) << error;
        // Only time-series records stay, so only their offsets become cut points and only their
        // samples are expected.
        std::erase_if(records, [](const OwnedRecord &record) {
            return record.info.kind != nuv10synth::RecordKind::TimeSeries;
        });
    }

    // The stream's bytes from the first packet that begins at or after
    // `from` (seconds since 1970) up to the first that begins at or after
    // `to`, as input `name`.
    std::string input(const std::string &name, double from, double to) {
        // Gives the offset of the first kept record, in `records` order, that begins at or after
        // `time`, or the end of `bytes` when none does. So input(name, 0, 1e12) runs from the
        // first time-series record to the end.
        auto offsetAt = [&](double time) {
            for (const OwnedRecord &record : records) {
                if (record.info.beg >= time) {
                    return static_cast<long>(record.info.byteOffset);
                }
            }
            return static_cast<long>(bytes.size());
        };
        writeTextFile(dir / name,
                      std::string(bytes.begin() + offsetAt(from), bytes.begin() + offsetAt(to)));
        return (dir / name).string();
    }

    std::vector<std::string> inputsCutAt(const std::vector<double> &cuts) {
        std::vector<std::string> names;
        double from = 0;
        for (const double cut : cuts) {
            // Names the parts part1.nuv, part2.nuv and so on. Each cut ends one part and begins
            // the next, so n cuts give n + 1 files that together hold each record once.
            names.push_back(input("part" + std::to_string(names.size() + 1) + ".nuv", from, cut));
            from = cut;
        }
        // 1e12 seconds lies past every generated time, so the last part runs to the end of
        // `bytes`.
        names.push_back(input("part" + std::to_string(names.size() + 1) + ".nuv", from, 1e12));
        return names;
    }

    std::vector<std::string> arguments(const fs::path &out, std::vector<std::string> options,
                                       const std::vector<std::string> &inputs) const {
        // The map and output options come first, then the test's options, and the inputs last.
        std::vector<std::string> all{"-z", "-m", (dir / "chan.map").string(), "-o", out.string()};
        all.insert(all.end(), options.begin(), options.end());
        all.insert(all.end(), inputs.begin(), inputs.end());
        return all;
    }

    RunResult run(const fs::path &out, std::vector<std::string> options,
                  const std::vector<std::string> &inputs) {
        // Runs in the scratch directory with LEAPSECONDS pointing at the fixture's table.
        return runPakvert(arguments(out, std::move(options), inputs), dir.path(),
                          {{"LEAPSECONDS", (dir / "leapseconds").string()}});
    }

    // A run whose last input is the fifo `fifo`, started and come to that
    // input: everything before it is written.
    struct RunUntilFifo {
        // Stays -1 when fork fails.
        pid_t pid = -1;
        // Stays -1 when the fifo was not opened; callers assert it is not negative.
        int writer = -1;
    };
    RunUntilFifo startUntilFifo(const std::vector<std::string> &args, const fs::path &fifo) const {
        std::vector<std::string> argv{PAKVERT_BINARY_DIR "/pakvert/pakvert"};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string leapseconds = (dir / "leapseconds").string();
        RunUntilFifo running;
        // The child reads stdin from /dev/null, sets LEAPSECONDS and execs pakvert. It exits with
        // 126 if any of that setup fails.
        running.pid = fork();
        if (running.pid == 0) {
            const int null = open("/dev/null", O_RDWR);
            if (null < 0 || dup2(null, 0) < 0 || setenv("LEAPSECONDS", leapseconds.c_str(), 1) != 0)
                _exit(126);
            testsupport::execProgram(argv);
        }
        if (running.pid > 0) {
            // No open is tried when fork failed.
            running.writer = open(fifo.c_str(), O_WRONLY); // waits for the run to open it
        }
        return running;
    }

    // Feeds `rest` through the fifo and waits for the run: its exit status,
    // or -1.
    static int finish(const RunUntilFifo &running, const std::string &rest) {
        // A short write counts as a failed feed, and so does -1 from write, since it never equals
        // the size.
        const bool fed =
            write(running.writer, rest.data(), rest.size()) == static_cast<ssize_t>(rest.size());
        // Closing the writer gives the run end of file on its last input, so it can finish.
        close(running.writer);
        int status = 0;
        // Gives -1 when waitpid fails, the feed was short, or the run did not exit normally, for
        // example when it was killed by a signal.
        if (waitpid(running.pid, &status, 0) != running.pid || !fed || !WIFEXITED(status)) {
            return -1;
        }
        return WEXITSTATUS(status);
    }

    // The samples of channel `name` in [from, to) (seconds since 1970), in
    // stream order.
    std::vector<Sample> samplesBetween(const std::string &name, double from, double to) const {
        std::vector<Sample> samples;
        for (const OwnedRecord &record : records) {
            // Only records whose info.copy is 0 give samples, and only those of the named channel.
            if (record.channelName != name || record.info.copy != 0) {
                continue;
            }
            // nsint is nanoseconds per sample, so 1 Hz gives 1e9, which is 1.0 s.
            const double interval = static_cast<double>(record.info.nsint) / 1e9;
            for (size_t k = 0; k < record.samples.size(); ++k) {
                // Times are begin plus k intervals, the same sum sdsWindow makes from the day
                // files, so after millis they compare exactly.
                const double at = record.info.beg + static_cast<double>(k) * interval;
                if (at >= from && at < to) {
                    samples.emplace_back(millis(at), record.samples[k]);
                }
            }
        }
        return samples;
    }

    // The values of channel `name`'s samples in day `day` (days since 1970).
    std::vector<double> samplesOfDay(const std::string &name, long long day) const {
        std::vector<double> values;
        // The range runs from the day's midnight to the next one, half-open, so a sample at
        // exactly midnight belongs to the day it begins.
        for (const Sample &sample : samplesBetween(name, static_cast<double>(day) * 86400,
                                                   static_cast<double>(day + 1) * 86400)) {
            values.push_back(sample.second);
        }
        return values;
    }
};

std::vector<std::string> namesBelow(const fs::path &root) {
    std::vector<std::string> names;
    for (const fs::path &file : filesBelow(root)) {
        // Paths are taken relative to root, so archives in different directories compare equal.
        names.push_back(fs::relative(file, root).string());
    }
    return names;
}

// What a day file's records say, record by record, but for blockette 100:
// its rate is that of the channel's first write, which comes earlier or
// later as the inputs are cut.
std::vector<std::string> describeDayFile(const fs::path &path) {
    std::vector<std::string> lines;
    MSFileParam *msfp = nullptr;
    MSRecord *msr = nullptr;
    // Uses the same reader settings as readDayFile.
    while (ms_readmsr_r(&msfp, &msr, path.c_str(), 0, nullptr, nullptr, 1, 1, 0) == MS_NOERROR) {
        const BTime &start = msr->fsdh->start_time;
        std::string samples;
        for (int64_t k = 0; k < msr->numsamples; ++k) {
            // All sample values are joined, then hashed into the line, so the line stays short yet
            // changes with any sample.
            samples += std::to_string(static_cast<int32_t *>(msr->datasamples)[k]) + ",";
        }
        char line[256];
        // With no blockette 1001, the line shows +-100us and q-1 in place of its microseconds and
        // timing quality.
        std::snprintf(line, sizeof line,
                      "%d %s.%s.%s.%s %d.%03d %02d:%02d:%02d.%04d+%dus q%d flags %d/%d/%d n=%lld "
                      "len=%d samples#%zx",
                      msr->sequence_number, msr->network, msr->station, msr->location, msr->channel,
                      start.year, start.day, start.hour, start.min, start.sec, start.fract,
                      msr->Blkt1001 != nullptr ? msr->Blkt1001->usec : -100,
                      msr->Blkt1001 != nullptr ? msr->Blkt1001->timing_qual : -1,
                      msr->fsdh->act_flags, msr->fsdh->io_flags, msr->fsdh->dq_flags,
                      static_cast<long long>(msr->numsamples), msr->reclen,
                      std::hash<std::string>{}(samples));
        lines.push_back(line);
    }
    ms_readmsr_r(&msfp, &msr, nullptr, 0, nullptr, nullptr, 0, 0, 0);
    return lines;
}

// Every day file below `root` by its relative path, as describeDayFile says it.
std::vector<std::pair<std::string, std::vector<std::string>>> treeOf(const fs::path &root) {
    std::vector<std::pair<std::string, std::vector<std::string>>> tree;
    for (const fs::path &file : filesBelow(root)) {
        // Each entry pairs a relative path with the file's record lines, so two archives compare
        // file by file and record by record.
        tree.emplace_back(fs::relative(file, root).string(), describeDayFile(file));
    }
    return tree;
}

// 2019-12-30 as days since 1970.
constexpr long long kDec30 = 18260;

} // namespace

TEST_F(SdsLayout, DayFilesForExactlyTheDaysWithSamplesNamedAsSdsDefinesThem) {
    generate(kFourDays);
    ASSERT_EQ(run(dir / "sds", {"-L", "sds"}, {input("all.nuv", 0, 1e12)}).status, 0);

    struct Day {
        long long number;
        const char *year;
        const char *doy;
    };
    // Only days with samples are listed. kDec30 + 2, which is 2020.001, falls in the gap and has
    // no file.
    const Day days[] = {{kDec30, "2019", "364"},
                        {kDec30 + 1, "2019", "365"},
                        {kDec30 + 3, "2020", "002"},
                        {kDec30 + 4, "2020", "003"}};
    struct Stream {
        const char *channel;
        const char *location;
    };
    const Stream streams[] = {{"HHN", "00"}, {"HHZ", ""}};
    std::vector<std::string> expectedNames;
    for (const Stream &stream : streams) {
        for (const Day &day : days) {
            const std::string channel = stream.channel;
            expectedNames.push_back(std::string(day.year) + "/XX/SYN1/" + channel + ".D/XX.SYN1." +
                                    stream.location + "." + channel + ".D." + day.year + "." +
                                    day.doy);
        }
    }
    std::sort(expectedNames.begin(), expectedNames.end());
    // Exactly these eight files exist, with no file for the empty day and no other files.
    ASSERT_EQ(namesBelow(dir / "sds"), expectedNames);

    for (const Stream &stream : streams) {
        for (const Day &day : days) {
            SCOPED_TRACE(std::string(stream.channel) + " " + day.year + "." + day.doy);
            const std::string channel = stream.channel;
            const std::vector<DayRecord> dayRecords =
                readDayFile(dir / "sds" / day.year / "XX" / "SYN1" / (channel + ".D") /
                            ("XX.SYN1." + std::string(stream.location) + "." + channel + ".D." +
                             day.year + "." + day.doy));
            ASSERT_FALSE(dayRecords.empty());
            std::vector<double> samples;
            for (size_t r = 0; r < dayRecords.size(); ++r) {
                const DayRecord &record = dayRecords[r];
                // Sequence numbers restart at 1 in each day file.
                EXPECT_EQ(record.sequence, static_cast<int>(r) + 1);
                EXPECT_EQ(record.network, "XX");
                EXPECT_EQ(record.station, "SYN1");
                EXPECT_EQ(record.location, stream.location);
                EXPECT_EQ(record.channel, channel);
                EXPECT_EQ(record.year, std::stoi(day.year));
                EXPECT_EQ(record.doy, std::stoi(day.doy));
                // Its last sample lies before the midnight that ends the day.
                EXPECT_LT(record.secondOfDay +
                              static_cast<double>(record.samples.size() - 1) / record.samprate,
                          86400.0);
                samples.insert(samples.end(), record.samples.begin(), record.samples.end());
            }
            // The day's records, in file order, hold exactly the stream's samples from that
            // midnight to the next.
            EXPECT_EQ(samples, samplesOfDay(channel, day.number));
        }
    }

    // The default layout is the stream layout, byte for byte.
    ASSERT_EQ(run(dir / "default", {}, {(dir / "all.nuv").string()}).status, 0);
    ASSERT_EQ(run(dir / "stream", {"-L", "stream"}, {(dir / "all.nuv").string()}).status, 0);
    // Stream-layout names: a directory per stream id and a file named after the first sample's
    // start, 2019-12-30 18:00:00.
    const std::vector<std::string> streamNames = {"SYN1.XX.HHN.00/SYN1.XX.HHN.00.20191230180000",
                                                  "SYN1.XX.HHZ./SYN1.XX.HHZ..20191230180000"};
    EXPECT_EQ(namesBelow(dir / "default"), streamNames);
    ASSERT_EQ(namesBelow(dir / "stream"), streamNames);
    for (const std::string &name : streamNames) {
        EXPECT_TRUE(readBytes(dir / "stream" / name) == readBytes(dir / "default" / name)) << name;
    }
}

TEST_F(SdsLayout, SamplesOfAnInsertedLeapSecondStayInTheDayItEnds) {
    // Half an hour on each side of 2016-12-31 23:59:60 at 20 samples/s,
    // in short records so that one begins within the inserted second.
    generate("seed 4\n"
             "length seconds=3600s\n"
             "digitizer subformat=7 station=SYN1 start=2016-12-31T23:30:00Z\n"
             "channel HHZ type=int32 rate=20 nsamp=50\n"
             "leap-second at=2017-01-01T00:00:00Z\n");
    // -w and -b 256 are passed here; the test then checks that at least one record begins within
    // second 60.
    ASSERT_EQ(
        run(dir / "sds", {"-L", "sds", "-w", "-b", "256"}, {input("leap.nuv", 0, 1e12)}).status, 0);
    const fs::path channelDir = dir / "sds" / "2016" / "XX" / "SYN1" / "HHZ.D";
    ASSERT_EQ(namesBelow(dir / "sds"),
              (std::vector<std::string>{"2016/XX/SYN1/HHZ.D/XX.SYN1..HHZ.D.2016.366",
                                        "2017/XX/SYN1/HHZ.D/XX.SYN1..HHZ.D.2017.001"}));
    const std::vector<DayRecord> before = readDayFile(channelDir / "XX.SYN1..HHZ.D.2016.366");
    const std::vector<DayRecord> after =
        readDayFile(dir / "sds" / "2017" / "XX" / "SYN1" / "HHZ.D" / "XX.SYN1..HHZ.D.2017.001");
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(after.empty());

    std::vector<double> samples;
    size_t startingInTheLeapSecond = 0;
    for (const DayRecord &record : before) {
        EXPECT_EQ(record.doy, 366);
        // The day has 86401 seconds.
        EXPECT_LT(record.secondOfDay +
                      static_cast<double>(record.samples.size() - 1) / record.samprate,
                  86401.0);
        // Counts the records whose header second is 60, that is, records that begin within the
        // inserted second.
        startingInTheLeapSecond += record.second == 60 ? 1 : 0;
        samples.insert(samples.end(), record.samples.begin(), record.samples.end());
    }
    ASSERT_GE(startingInTheLeapSecond, 1u) << "no record begins within 23:59:60";
    // 23:30:00 to 23:59:60 inclusive: 1801 seconds.
    EXPECT_EQ(samples.size(), 1801u * 20u);
    EXPECT_EQ(after.front().doy, 1);
    // The next day's first record begins exactly at 00:00:00 of 2017.001.
    EXPECT_EQ(after.front().secondOfDay, 0.0);
    for (const DayRecord &record : after) {
        EXPECT_EQ(record.year, 2017);
        samples.insert(samples.end(), record.samples.begin(), record.samples.end());
    }
    std::vector<double> stream;
    for (const OwnedRecord &record : records) {
        stream.insert(stream.end(), record.samples.begin(), record.samples.end());
    }
    // Both day files together equal the whole stream in order, so no sample is lost or repeated at
    // the leap second.
    EXPECT_EQ(samples, stream);
}

TEST_F(SdsLayout, InputsCutAnywhereGiveTheArchiveOfOneInput) {
    // Beside the days without samples, a reboot on 2020-01-02: timeseries
    // break inside days and continue across the inputs' ends.
    generate(kFourDays + "reboot at=2020-01-02T06:00:00Z down=3\n");
    const double dec30 = static_cast<double>(kDec30) * 86400;
    struct Case {
        const char *name;
        std::vector<double> cuts; // hours after 2019-12-30 00:00
    };
    const Case cases[] = {
        {"inside the first day", {20.5}},
        {"at midnight", {24}},
        {"in the days without samples and after the reboot", {50, 77.25}},
        {"many", {19, 23.9, 24.1, 30, 36, 71, 78.5, 79}},
    };
    // Both -T values are tried. Each one's reference is an archive made from one input.
    for (const char *timing : {"0", "1"}) {
        SCOPED_TRACE(std::string("-T ") + timing);
        fs::remove_all(dir / "one");
        ASSERT_EQ(run(dir / "one", {"-L", "sds", "-T", timing}, {input("all.nuv", 0, 1e12)}).status,
                  0);
        const auto reference = treeOf(dir / "one");
        // Two streams times four days with samples.
        ASSERT_EQ(reference.size(), 8u);
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<double> cuts;
            for (const double hours : c.cuts) {
                // Hours are turned into seconds since 1970; for example, 20.5 h gives dec30 +
                // 73800.
                cuts.push_back(dec30 + hours * 3600);
            }
            const fs::path out = dir / (std::string("cut-") + timing + "-" + c.name);
            const RunResult result = run(out, {"-L", "sds", "-T", timing}, inputsCutAt(cuts));
            EXPECT_EQ(result.status, 0) << result.stderrText;
            // The cut run must give the same files with the same record lines. describeDayFile
            // leaves out blockette 100's rate, which the cuts may shift.
            EXPECT_EQ(treeOf(out), reference);
        }
    }
}

TEST_F(SdsLayout, ADayIsWrittenWhenItIsOverAndNeverAgainInTheRun) {
    // The first input goes an hour past the first midnight; the second is a
    // fifo, which the run opens only when it has written what the first
    // input's end writes.
    generate(kFourDays);
    const double dec31 = static_cast<double>(kDec30 + 1) * 86400;
    // The reference archive comes from one uninterrupted run over the whole stream.
    ASSERT_EQ(run(dir / "one", {"-L", "sds"}, {input("all.nuv", 0, 1e12)}).status, 0);
    // The first input ends at 2019-12-31 01:00, an hour into the second day.
    const std::string first = input("first.nuv", 0, dec31 + 3600);
    input("second.nuv", dec31 + 3600, 1e12);
    const fs::path fifo = dir / "second.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    const RunUntilFifo running =
        startUntilFifo(arguments(dir / "sds", {"-L", "sds", "-w"}, {first, fifo.string()}), fifo);
    ASSERT_GE(running.writer, 0);

    const std::string dayOver = "2019/XX/SYN1/HHZ.D/XX.SYN1..HHZ.D.2019.364";
    // The finished HHZ day 2019.364 is already written, and it matches the reference.
    EXPECT_EQ(describeDayFile(dir / "sds" / dayOver), describeDayFile(dir / "one" / dayOver));
    // The day under way when the first input ended is not written yet.
    EXPECT_FALSE(fs::exists(dir / "sds" / "2019/XX/SYN1/HHZ.D/XX.SYN1..HHZ.D.2019.365"));
    // The file is overwritten with a marker to see whether the run writes the day again.
    writeTextFile(dir / "sds" / dayOver, "left alone");

    EXPECT_EQ(finish(running, readBytes(dir / "second.nuv")), 0);

    // The marker is intact, so the run did not touch the finished day again after its first write.
    EXPECT_EQ(readBytes(dir / "sds" / dayOver), "left alone");
    fs::remove(dir / "sds" / dayOver);
    // With that file gone from both trees, the rest of the run's archive must match the reference.
    fs::remove(dir / "one" / dayOver);
    EXPECT_EQ(treeOf(dir / "sds"), treeOf(dir / "one"));
}

TEST_F(SdsLayout, AnSdsReaderGetsExactlyTheSamplesOfAWindow) {
    generate(kFourDays);
    ASSERT_EQ(run(dir / "sds", {"-L", "sds"}, {input("all.nuv", 0, 1e12)}).status, 0);
    const double dec31 = static_cast<double>(kDec30 + 1) * 86400;
    struct Window {
        const char *name;
        double from;
        double to;
    };
    // The windows have fractional edges, one window ends exactly at a midnight, and one spans the
    // day without samples.
    const Window windows[] = {
        {"across a midnight", dec31 - 1800.5, dec31 + 1800},
        {"from a midnight to the next", dec31, dec31 + 86400},
        {"across the days without samples", dec31 + 11 * 3600, dec31 + 2 * 86400 + 3600.25},
        {"a second", dec31 + 7.5, dec31 + 8.5},
    };
    for (const Window &window : windows) {
        SCOPED_TRACE(window.name);
        for (const auto &[channel, location] :
             {std::pair<std::string, std::string>{"HHZ", ""}, {"HHN", "00"}}) {
            const std::vector<Sample> expected = samplesBetween(channel, window.from, window.to);
            // Each window must hold samples, so the comparison never passes with both sides empty.
            ASSERT_FALSE(expected.empty());
            EXPECT_EQ(
                sdsWindow(dir / "sds", "XX", "SYN1", location, channel, window.from, window.to),
                expected);
        }
    }
}

TEST_F(SdsLayout, LayoutOptionTakesStreamOrSdsAlone) {
    generate(kFourDays);
    const std::string all = input("all.nuv", 0, 1e12);
    // Only exact "stream" or "sds" is accepted. Upper case, an empty value, another word and a
    // trailing space are each refused.
    for (const char *refused : {"SDS", "", "days", "sds "}) {
        SCOPED_TRACE(std::string("-L \"") + refused + "\"");
        const RunResult result = run(dir / "out", {"-L", refused}, {all});
        EXPECT_EQ(result.status, 1);
        // rfind at position 0 returns 0 only when stderr begins with the message.
        EXPECT_EQ(result.stderrText.rfind(std::string("Error: -L needs the layout stream or sds, "
                                                      "not \"") +
                                              refused + "\"\n",
                                          0),
                  0u)
            << result.stderrText;
        // A refused option leaves no output directory behind.
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
}

TEST_F(SdsLayout, OutputDirectoryTooLongForTheDayFilesIsRefusedAtStart) {
    // outdir + "/2019/XX/SYN1/HHZ.D/.XX.SYN1..HHZ.D.2019.364.part", the name
    // a day file's new contents are written under: 49 characters after it,
    // eight more than a stream file of SYN1.XX.HHZ. has.
    writeTextFile(dir / "chan.map", "HHZ SYN1.XX.HHZ.\n");
    generate(kFourDays);
    const std::string all = input("all.nuv", 0, 1e12);
    // 206 characters plus the 49 after them makes exactly 255, the longest accepted path; one more
    // character gives 256, which is refused.
    const std::string fits(255 - 49, 'o');
    const std::string tooLong = fits + "o";
    const RunResult refused = run(tooLong, {"-L", "sds", "-w"}, {all});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.stderrText.find("Error: output files of SYN1.XX.HHZ. under " + tooLong +
                                      " would have paths longer than 255 characters\n"),
              std::string::npos)
        << refused.stderrText;
    // The refusal comes before anything is created.
    EXPECT_FALSE(fs::exists(dir / tooLong));
    // The stream layout's names are shorter.
    EXPECT_EQ(run(tooLong, {"-L", "stream", "-w"}, {all}).status, 0);
    EXPECT_EQ(run(fits, {"-L", "sds", "-w"}, {all}).status, 0);
    // HHZ's four days with samples.
    EXPECT_EQ(filesBelow(dir / fits).size(), 4u);
}

TEST_F(SdsLayout, ADayConvertedInSeveralRunsHoldsEachSampleOnceInTimeOrder) {
    generate(kFourDays);
    const double dec30 = static_cast<double>(kDec30) * 86400;
    // The cut at 21:00 on 2019-12-30 lies inside the first day, so that day file gets samples from
    // both runs.
    const std::string early = input("early.nuv", 0, dec30 + 21 * 3600);
    const std::string late = input("late.nuv", dec30 + 21 * 3600, 1e12);
    const std::string all = input("all.nuv", 0, 1e12);
    struct Case {
        const char *name;
        std::vector<std::string> runs; // one input each, into one archive
    };
    const Case cases[] = {
        {"in order", {early, late}},
        {"out of order", {late, early}},
        {"a part again", {early, late, early}},
        {"the whole again", {early, late, all}},
        {"a part after the whole", {all, late}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir / "runs";
        // Each case starts from an empty archive.
        fs::remove_all(out);
        for (const std::string &input : c.runs) {
            const RunResult result = run(out, {"-L", "sds", "-w"}, {input});
            ASSERT_EQ(result.status, 0) << result.stderrText;
        }
        for (const std::string channel : {"HHZ", "HHN"}) {
            const std::string location = channel == "HHZ" ? "" : "00";
            for (long long day : {kDec30, kDec30 + 1, kDec30 + 3, kDec30 + 4}) {
                const auto [year, doy] = sdsDay(day);
                SCOPED_TRACE(channel + " " + year + "." + doy);
                const std::vector<DayRecord> records =
                    readDayFile(out / year / "XX" / "SYN1" / (channel + ".D") /
                                ("XX.SYN1." + location + "." + channel + ".D." + year + "." + doy));
                std::vector<double> samples;
                for (size_t r = 0; r < records.size(); ++r) {
                    // Sequence numbers run from 1 in file order, even after several runs wrote the
                    // day.
                    EXPECT_EQ(records[r].sequence, static_cast<int>(r) + 1);
                    if (r > 0) {
                        // Start times rise strictly, so records are in time order and no record is
                        // repeated.
                        EXPECT_GT(records[r].secondOfDay, records[r - 1].secondOfDay);
                    }
                    samples.insert(samples.end(), records[r].samples.begin(),
                                   records[r].samples.end());
                }
                // The samples equal the stream's samples for the day, each once, whatever the
                // order of the runs.
                EXPECT_EQ(samples, samplesOfDay(channel, day));
            }
        }
    }
}

TEST_F(SdsLayout, ConvertingTheSameInputsAgainLeavesTheArchiveByteForByte) {
    generate(kFourDays);
    const double dec31 = static_cast<double>(kDec30 + 1) * 86400;
    // Cuts at three midnights give four inputs: 2019-12-30, 2019-12-31, 2020-01-01 (in the gap),
    // and 2020-01-02 onward.
    const std::vector<std::string> days = inputsCutAt({dec31, dec31 + 86400, dec31 + 2 * 86400});
    const fs::path out = dir / "sds";
    for (const std::string &day : days) {
        ASSERT_EQ(run(out, {"-L", "sds", "-w"}, {day}).status, 0);
    }
    // bytesOfTree is taken after one run per input, into the same archive.
    const auto once = bytesOfTree(out);
    ASSERT_EQ(once.size(), 8u);
    for (const std::string &day : days) {
        ASSERT_EQ(run(out, {"-L", "sds", "-w"}, {day}).status, 0);
    }
    // Running each input again leaves every file's bytes unchanged.
    EXPECT_TRUE(bytesOfTree(out) == once);
    ASSERT_EQ(run(out, {"-L", "sds", "-w"}, days).status, 0);
    EXPECT_EQ(treeOf(out), treeOf(dir / "sds"));
}

TEST_F(SdsLayout, AReDeliveredDayReplacesTheRecordsOfItsSpan) {
    // The same station with other samples on 2019-12-31: the archive holds
    // the new samples of that day and keeps the others.
    generate(kFourDays);
    const double dec31 = static_cast<double>(kDec30 + 1) * 86400;
    const fs::path out = dir / "sds";
    ASSERT_EQ(run(out, {"-L", "sds", "-w"}, {input("all.nuv", 0, 1e12)}).status, 0);
    const auto before = bytesOfTree(out);
    std::string redelivered = kFourDays;
    // A different seed gives other sample values at the same times; "seed 7" is six characters.
    redelivered.replace(redelivered.find("seed 7"), 6, "seed 8");
    generate(redelivered);
    // Only 2019-12-31, from its midnight to the next, is delivered again.
    ASSERT_EQ(run(out, {"-L", "sds", "-w"}, {input("again.nuv", dec31, dec31 + 86400)}).status, 0);
    const auto after = bytesOfTree(out);
    ASSERT_EQ(after.size(), before.size());
    for (size_t k = 0; k < after.size(); ++k) {
        SCOPED_TRACE(after[k].first);
        // Only the 2019.365 files change; every other file keeps its bytes.
        const bool replaced = after[k].first.find(".2019.365") != std::string::npos;
        EXPECT_EQ(after[k].second == before[k].second, !replaced);
        if (replaced) {
            // The last 14 characters of a name such as XX.SYN1..HHZ.D.2019.365 are
            // "HHZ.D.2019.365", so the channel is their first three.
            const std::string channel = after[k].first.substr(after[k].first.size() - 14, 3);
            std::vector<double> samples;
            for (const DayRecord &record : readDayFile(out / after[k].first)) {
                samples.insert(samples.end(), record.samples.begin(), record.samples.end());
            }
            EXPECT_EQ(samples, samplesOfDay(channel, kDec30 + 1));
        }
    }
}

TEST_F(SdsLayout, ARunKilledBetweenItsWritesLeavesEachDayFileWholeAndRunsAgainAsUndisturbed) {
    // An archive of the four days, then a run that converts them again from
    // two inputs: killed where it comes to the second, every day file is
    // either as before or as after; the same command again gives what the
    // undisturbed run gives.
    generate(kFourDays);
    const double dec30 = static_cast<double>(kDec30) * 86400;
    const std::string all = input("all.nuv", 0, 1e12);
    // The first input ends inside the first day, inside the second day, or on 2020-01-02 at 08:00.
    for (const double hours : {20.0, 30.0, 80.0}) {
        SCOPED_TRACE(std::to_string(hours) + " h");
        const std::string first = input("first.nuv", 0, dec30 + hours * 3600);
        const std::string second = input("second.nuv", dec30 + hours * 3600, 1e12);
        const fs::path undisturbed = dir / "undisturbed";
        const fs::path killed = dir / "killed";
        for (const fs::path &out : {undisturbed, killed}) {
            fs::remove_all(out);
            // Both archives start from the same one-input run.
            ASSERT_EQ(run(out, {"-L", "sds", "-w"}, {all}).status, 0);
        }
        // The killed archive's bytes are taken before the interrupted run.
        const auto before = bytesOfTree(killed);
        ASSERT_EQ(run(undisturbed, {"-L", "sds", "-w"}, {first, second}).status, 0);
        // The undisturbed run of the same two inputs gives the expected final bytes.
        const auto after = bytesOfTree(undisturbed);

        const fs::path fifo = dir / "second.fifo";
        fs::remove(fifo);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const RunUntilFifo running =
            startUntilFifo(arguments(killed, {"-L", "sds", "-w"}, {first, fifo.string()}), fifo);
        ASSERT_GE(running.writer, 0);
        // The run is killed while it has the fifo open for reading, after it has written what the
        // end of its first input writes.
        kill(running.pid, SIGKILL);
        close(running.writer);
        int status = 0;
        ASSERT_EQ(waitpid(running.pid, &status, 0), running.pid);
        const auto left = bytesOfTree(killed);
        ASSERT_EQ(left.size(), before.size());
        for (size_t k = 0; k < left.size(); ++k) {
            SCOPED_TRACE(left[k].first);
            // Every file is whole, holding either its old bytes or its final ones.
            EXPECT_TRUE(left[k].second == before[k].second || left[k].second == after[k].second);
        }
        fs::remove(fifo);
        // The fifo's path now holds a regular copy of the second input, so the same command line
        // can run again.
        fs::copy_file(second, fifo);
        ASSERT_EQ(run(killed, {"-L", "sds", "-w"}, {first, fifo.string()}).status, 0);
        // The repeated command gives the same bytes as the undisturbed run.
        EXPECT_TRUE(bytesOfTree(killed) == after);
    }
}
