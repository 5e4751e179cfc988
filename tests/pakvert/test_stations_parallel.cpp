// Many stations converted at once: the GNU parallel example and the Slurm
// array script of docs/converting.md, taken from it as written and run on an archive
// of three stations with two daily gzip files each.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "helpers.h"
#include "run_process.h"

namespace fs = std::filesystem;
using namespace pakvert_test;
using nuv10synth::OwnedRecord;
using nuv10synth::Scenario;
using testsupport::ProcessResult;

namespace {

// Compares without printing thousands of samples: the counts and the first difference.
void expectSameSamples(const std::vector<double> &written, const std::vector<double> &sent,
                       const std::string &stream) {
    EXPECT_EQ(written.size(), sent.size()) << stream << ": samples written and sent";
    // Only the prefix both vectors share is compared, so a length mismatch still reports the first
    // differing value in that prefix; returning after one failure keeps the output to a single
    // sample.
    for (size_t i = 0; i < written.size() && i < sent.size(); ++i) {
        if (written[i] != sent[i]) {
            ADD_FAILURE() << stream << ": sample " << i << " is " << written[i] << ", sent "
                          << sent[i];
            return;
        }
    }
}

struct ChannelOfStation {
    std::string name; // packet channel
    int rate;         // samples per second
    // Samples carried by each generated packet; for ST3's LHZ, at 1 sample per second and 10 per
    // packet, one packet spans ten seconds.
    int perPacket;
};

struct Station {
    std::string name;
    std::uint16_t boxid;
    std::vector<ChannelOfStation> channels;
    // Builds the stream name used both in the map file and as the output directory: ST1 with HHZ
    // gives "ST1.XX.HHZ.00".
    std::string stream(const ChannelOfStation &channel) const {
        return name + ".XX." + channel.name + ".00";
    }
};

// Three stations with two channels each, so a full conversion yields six stream directories; the
// boxid also seeds each station's generator, which gives every station its own reproducible
// samples.
const std::vector<Station> stations = {
    {"ST1", 0x0a01, {{"HHZ", 100, 100}, {"HHN", 100, 100}}},
    {"ST2", 0x0a02, {{"BHZ", 40, 40}, {"BHE", 40, 40}}},
    {"ST3", 0x0a03, {{"LHZ", 1, 10}, {"EHZ", 200, 200}}},
};

// Two minutes on either side of midnight, split into one file per day.
constexpr std::int64_t midnight = 1709337600; // 2024-03-02T00:00:00Z
// The generator starts 120 s before midnight and runs 240 s, so each of the two day files gets
// about two minutes of packets.
constexpr std::int64_t secondsPerSide = 120;
// Index 0 is the day before midnight and index 1 the day from midnight on; writeArchive uses the
// bool "secondDay" directly as this index.
const char *const dayNames[2] = {"day-2024-03-01.gz", "day-2024-03-02.gz"};

// The code blocks (four-space indented) of the section on archive-scale runs
// in docs/converting.md, de-indented, in order.
std::vector<std::string> documentedBlocks() {
    // If the file cannot be opened, the loop reads nothing and an empty list comes back, which
    // blockStartingWith then reports as a missing block.
    std::ifstream in(PAKVERT_SOURCE_DIR "/docs/converting.md");
    std::vector<std::string> blocks;
    std::string line;
    bool inSection = false;
    bool inBlock = false;
    while (std::getline(in, line)) {
        // A line starting with "#" is a heading only outside a block; the first heading after the
        // wanted section ends the scan, and the section is entered only on an exact match of its
        // heading text.
        if (line.rfind("#", 0) == 0 && !inBlock) {
            if (inSection)
                break;
            inSection = line == "### Archive-scale runs";
            continue;
        }
        if (!inSection)
            continue;
        // A block is a run of consecutive lines indented by four spaces; any other line, a blank
        // one included, closes it, so a blank line inside a script splits it into two blocks.
        if (line.rfind("    ", 0) == 0) {
            if (!inBlock)
                blocks.emplace_back();
            // Exactly four spaces are stripped, so deeper indentation inside a script is kept.
            blocks.back() += line.substr(4) + "\n";
            inBlock = true;
        } else {
            inBlock = false;
        }
    }
    return blocks;
}

std::string blockStartingWith(const std::string &start) {
    // The document is parsed again on every call, and the first block whose text begins with
    // "start" wins; callers assert on the empty string returned on failure.
    for (const std::string &block : documentedBlocks()) {
        if (block.rfind(start, 0) == 0)
            return block;
    }
    ADD_FAILURE() << "docs/converting.md's section \"Archive-scale runs\" has no code block "
                     "starting with "
                  << start;
    return {};
}

// The directory of a program named `name` on the PATH, or empty.
std::string onPath(const std::string &name) {
    // An unset PATH yields no candidates and so an empty result; an empty PATH entry stands for
    // the current directory, and only a file with execute permission counts.
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

std::vector<std::string> splitTabs(const std::string &line) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string field;
    // std::getline drops a trailing empty field ("a\t" gives one field), so a row ending in an
    // empty column has fewer fields than the header and is reported below.
    while (std::getline(in, field, '\t'))
        fields.push_back(field);
    return fields;
}

struct JoblogEntry {
    std::string exitval, signal, command;
};

// The joblog's jobs, keyed by the station whose map file their command names.
std::map<std::string, JoblogEntry> readJoblog(const fs::path &path, size_t &jobs) {
    std::ifstream in(path);
    std::string line;
    std::map<std::string, JoblogEntry> byStation;
    // Reset first, so every early return leaves the count at zero.
    jobs = 0;
    if (!std::getline(in, line)) {
        ADD_FAILURE() << "no joblog at " << path;
        return byStation;
    }
    // Columns are looked up by header name, so their order in the joblog does not matter.
    const std::vector<std::string> header = splitTabs(line);
    std::map<std::string, size_t> column;
    for (size_t i = 0; i < header.size(); ++i)
        column[header[i]] = i;
    for (const char *name : {"Exitval", "Signal", "Command"}) {
        if (column.count(name) == 0) {
            ADD_FAILURE() << "the joblog has no column " << name << ": " << line;
            return byStation;
        }
    }
    while (std::getline(in, line)) {
        const std::vector<std::string> fields = splitTabs(line);
        // Every data row is counted, malformed ones too, which lets callers compare this count
        // with the number of rows matched to a station.
        ++jobs;
        if (fields.size() != header.size()) {
            ADD_FAILURE() << "joblog line with " << fields.size() << " fields: " << line;
            continue;
        }
        JoblogEntry entry{fields[column["Exitval"]], fields[column["Signal"]],
                          fields[column["Command"]]};
        // A row is keyed by the station whose "maps/NAME.map" appears in its command; a row naming
        // none is counted but not kept, and a later row for the same station replaces an earlier
        // one.
        for (const Station &station : stations) {
            if (entry.command.find("maps/" + station.name + ".map") != std::string::npos)
                byStation[station.name] = entry;
        }
    }
    return byStation;
}

class Stations : public ::testing::Test {
  protected:
    ScratchDir dir;
    // Per station and stream, the samples the packets carry, in time order.
    std::map<std::string, std::map<std::string, std::vector<double>>> expected;

    void SetUp() override {
        const std::string parallel = onPath("parallel");
        // A missing GNU parallel fails every test at setup rather than skipping it.
        ASSERT_FALSE(parallel.empty())
            << "GNU parallel is not on the PATH; scripts/install-deps.sh installs it (Debian "
               "package parallel)";
        const ProcessResult version =
            testsupport::runProcess({parallel, "--version"}, dir.path().string());
        // Checking the version text rejects some other program that happens to be installed under
        // the name parallel.
        ASSERT_NE(version.out.find("GNU parallel"), std::string::npos)
            << parallel << " is not GNU parallel; scripts/install-deps.sh installs it (Debian "
            << "package parallel): " << version.out << version.err;

        std::string list;
        fs::create_directories(dir / "maps");
        for (const Station &station : stations) {
            list += station.name + "\n";
            writeArchive(station);
            // An ASSERT inside writeArchive returns only from writeArchive, so SetUp has to check
            // for a fatal failure itself and stop.
            if (HasFatalFailure())
                return;
        }
        writeTextFile(dir / "stations.txt", list);
    }

    void writeArchive(const Station &station) {
        Scenario scenario;
        scenario.digitizer.boxid = station.boxid;
        // The start and length are in nanoseconds: the generator covers midnight minus 120 s up to
        // midnight plus 120 s.
        scenario.digitizer.startNanos = (midnight - secondsPerSide) * nuv10synth::kNanosPerSecond;
        scenario.lengthNanos = 2 * secondsPerSide * nuv10synth::kNanosPerSecond;
        scenario.seed = station.boxid;
        std::string map;
        for (const ChannelOfStation &channel : station.channels) {
            nuv10synth::ChannelSpec channelSpec;
            channelSpec.name = channel.name;
            // The rate goes in as the channel's factor; the rates here, at most 200, fit in 16
            // bits.
            channelSpec.factor = static_cast<std::int16_t>(channel.rate);
            channelSpec.samplesPerPacket = channel.perPacket;
            scenario.channels.push_back(channelSpec);
            // Each map line pairs the packet channel with its stream, for example "HHZ
            // ST1.XX.HHZ.00".
            map += channel.name + " " + station.stream(channel) + "\n";
        }
        writeTextFile(dir / "maps" / (station.name + ".map"), map);

        std::vector<std::uint8_t> stream;
        std::vector<OwnedRecord> records;
        std::string error;
        ASSERT_TRUE(nuv10synth::generateToMemory(scenario, stream, records, error)) << error;
        std::string days[2];
        for (const OwnedRecord &record : records) {
            ASSERT_EQ(record.info.kind, nuv10synth::RecordKind::TimeSeries);
            // A record at or after midnight belongs to the second day file; earlier ones go to the
            // first.
            const bool secondDay = record.info.trueNanos >= midnight * nuv10synth::kNanosPerSecond;
            days[secondDay].append(reinterpret_cast<const char *>(record.bytes.data()),
                                   record.bytes.size());
            for (const ChannelOfStation &channel : station.channels) {
                if (record.channelName == channel.name) {
                    // The expected samples per stream are appended in the generator's record
                    // order, which is what the converted output is compared against.
                    std::vector<double> &samples = expected[station.name][station.stream(channel)];
                    samples.insert(samples.end(), record.samples.begin(), record.samples.end());
                }
            }
        }
        fs::create_directories(dir / "archive" / station.name);
        for (int day = 0; day < 2; ++day) {
            // Both days must hold packets, or the test would not cross the day boundary it is
            // meant to cover.
            ASSERT_FALSE(days[day].empty()) << station.name << " has no packets on day " << day;
            const fs::path path = dir / "archive" / station.name / dayNames[day];
            gzFile gz = gzopen(path.c_str(), "wb");
            ASSERT_NE(gz, nullptr) << path;
            // gzwrite returns the number of uncompressed bytes it consumed, so anything short of
            // the whole day's bytes is a failure.
            ASSERT_EQ(gzwrite(gz, days[day].data(), static_cast<unsigned>(days[day].size())),
                      static_cast<int>(days[day].size()));
            ASSERT_EQ(gzclose(gz), Z_OK);
        }
        // Each stream must carry more than two seconds of samples, for example over 200 for a 100
        // sps channel, so the generator cannot pass with nearly empty data.
        for (const ChannelOfStation &channel : station.channels)
            ASSERT_GT(expected[station.name][station.stream(channel)].size(), 2u * channel.rate);
    }

    // Runs a documented code block with bash in the scratch directory, the build's
    // pakvert first on the PATH.
    ProcessResult runBlock(const std::string &script, const Environment &environment = {}) {
        // PARALLEL_HOME points GNU parallel's per-user files into the scratch directory instead of
        // the real home.
        const std::string home = (dir / ".parallel-home").string();
        fs::create_directories(home);
        return testsupport::runProcess(
            {"/bin/bash", "-c", script}, dir.path().string(), "/dev/null", [&environment, home] {
                const char *path = std::getenv("PATH");
                // The build's pakvert directory goes first, so a plain "pakvert" in the documented
                // scripts runs this build rather than an installed one.
                const std::string newPath =
                    std::string(PAKVERT_BINARY_DIR "/pakvert:") + (path != nullptr ? path : "");
                // A failed setenv ends the child with status 126 instead of running the script in
                // a partial environment.
                if (setenv("PATH", newPath.c_str(), 1) != 0 ||
                    setenv("PARALLEL_HOME", home.c_str(), 1) != 0)
                    _exit(126);
                // Extra variables such as SLURM_ARRAY_TASK_ID are set last and may override PATH
                // or PARALLEL_HOME.
                for (const auto &[name, value] : environment) {
                    if (setenv(name.c_str(), value.c_str(), 1) != 0)
                        _exit(126);
                }
            });
    }

    // Every stream of the station holds all samples of both days exactly once,
    // in one file (the timeseries carried on across the day boundary).
    void expectStationComplete(const Station &station) {
        for (const ChannelOfStation &channel : station.channels) {
            const std::string stream = station.stream(channel);
            // Exactly one file per stream shows that the day boundary did not split the
            // timeseries; the samples of all files found are still joined and compared.
            const std::vector<fs::path> files = filesBelow(dir / "out" / stream);
            EXPECT_EQ(files.size(), 1u) << stream;
            std::vector<double> samples;
            for (const fs::path &file : files) {
                for (const MseedRecord &record : readMiniSeed(file)) {
                    EXPECT_EQ(record.station, station.name) << file;
                    EXPECT_EQ(record.channel, channel.name) << file;
                    samples.insert(samples.end(), record.samples.begin(), record.samples.end());
                }
            }
            expectSameSamples(samples, expected[station.name][stream], stream);
        }
    }

    // The stream directories of the output tree.
    std::set<std::string> streamsWritten() {
        std::set<std::string> streams;
        // A missing output directory counts as no streams, because directory_iterator would throw
        // on it.
        if (fs::exists(dir / "out")) {
            for (const auto &entry : fs::directory_iterator(dir / "out"))
                streams.insert(entry.path().filename().string());
        }
        return streams;
    }

    // The order of the names does not matter, and a name that matches no station adds nothing.
    std::set<std::string> streamsOf(std::initializer_list<const char *> names) {
        std::set<std::string> streams;
        for (const Station &station : stations) {
            for (const char *name : names) {
                if (station.name != name)
                    continue;
                for (const ChannelOfStation &channel : station.channels)
                    streams.insert(station.stream(channel));
            }
        }
        return streams;
    }
};

} // namespace

TEST_F(Stations, TheDocumentedParallelExampleConvertsEveryStationIntoOneTree) {
    // The block is chosen by its opening lines; the test also requires that it reads the station
    // names from the stations.txt written by SetUp.
    const std::string example = blockStartingWith("mkdir -p logs\nparallel --jobs");
    ASSERT_FALSE(example.empty());
    ASSERT_NE(example.find(":::: stations.txt"), std::string::npos) << example;

    const ProcessResult result = runBlock(example);
    ASSERT_EQ(result.status, 0) << example << result.out << result.err;

    EXPECT_EQ(streamsWritten(), streamsOf({"ST1", "ST2", "ST3"}));
    for (const Station &station : stations) {
        SCOPED_TRACE(station.name);
        expectStationComplete(station);
        const std::string log =
            testsupport::readWholeFile((dir / "logs" / (station.name + ".log")).string());
        // The log must name the first day file by the archive path relative to the scratch
        // directory, which is where runBlock runs the script.
        EXPECT_NE(log.find("Processing file archive/" + station.name + "/" + dayNames[0]),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("Error"), std::string::npos) << log;
    }

    size_t jobs = 0;
    const auto joblog = readJoblog(dir / "pakvert.joblog", jobs);
    // Three rows with three keyed stations means one job per station, each naming a different map
    // file.
    EXPECT_EQ(jobs, 3u);
    ASSERT_EQ(joblog.size(), 3u);
    for (const auto &[station, entry] : joblog) {
        EXPECT_EQ(entry.exitval, "0") << station << ": " << entry.command;
        EXPECT_EQ(entry.signal, "0") << station << ": " << entry.command;
    }
}

TEST_F(Stations, AStationWhoseRunFailsShowsInTheJoblogAndTheExitStatusWhileTheOthersComplete) {
    const std::string example = blockStartingWith("mkdir -p logs\nparallel --jobs");
    ASSERT_FALSE(example.empty());
    // Without its map file only ST2's job fails; the other two jobs must still run to completion.
    fs::remove(dir / "maps" / "ST2.map");

    const ProcessResult result = runBlock(example);
    // The run's exit status must be 1 for the single failed job.
    EXPECT_EQ(result.status, 1) << "one failed job\n" << result.out << result.err;

    size_t jobs = 0;
    const auto joblog = readJoblog(dir / "pakvert.joblog", jobs);
    EXPECT_EQ(jobs, 3u);
    ASSERT_EQ(joblog.size(), 3u);
    EXPECT_EQ(joblog.at("ST1").exitval, "0");
    EXPECT_EQ(joblog.at("ST2").exitval, "1") << joblog.at("ST2").command;
    EXPECT_EQ(joblog.at("ST3").exitval, "0");

    const std::string log = testsupport::readWholeFile((dir / "logs" / "ST2.log").string());
    // The error names the map path exactly as the command gave it.
    EXPECT_NE(log.find("Error: Opening map file maps/ST2.map"), std::string::npos) << log;

    // The failed station writes no stream directory at all.
    EXPECT_EQ(streamsWritten(), streamsOf({"ST1", "ST3"}));
    for (const Station &station : stations) {
        if (station.name != "ST2") {
            SCOPED_TRACE(station.name);
            expectStationComplete(station);
        }
    }
}

TEST_F(Stations, TheDocumentedSlurmScriptConvertsTheStationOfItsArrayIndex) {
    // The script runs under plain bash, where the #SBATCH lines are comments, so the station is
    // chosen only by the SLURM_ARRAY_TASK_ID that runBlock sets.
    const std::string script = blockStartingWith("#!/bin/bash\n#SBATCH");
    ASSERT_FALSE(script.empty());
    ASSERT_NE(script.find("#SBATCH --array="), std::string::npos) << script;

    const ProcessResult second = runBlock(script, {{"SLURM_ARRAY_TASK_ID", "2"}});
    ASSERT_EQ(second.status, 0) << script << second.out << second.err;
    EXPECT_EQ(streamsWritten(), streamsOf({"ST2"}));
    expectStationComplete(stations[1]);

    // An index past the list fails the task instead of converting nothing quietly.
    const ProcessResult past = runBlock(script, {{"SLURM_ARRAY_TASK_ID", "4"}});
    EXPECT_EQ(past.status, 1) << past.out << past.err;
    EXPECT_NE(past.err.find("no station on line 4"), std::string::npos) << past.err;
    // Both runs share one scratch directory, so the failed task must have left the first task's
    // ST2 output as it was.
    EXPECT_EQ(streamsWritten(), streamsOf({"ST2"}));
}

namespace {

// Every stream of the station has a day file for each of the two days
// below sds/, holding the samples of both days once, numbered from 1.
void expectSdsStationComplete(
    const fs::path &root, const Station &station,
    std::map<std::string, std::map<std::string, std::vector<double>>> &expected) {
    for (const ChannelOfStation &channel : station.channels) {
        const std::string stream = station.stream(channel);
        // The layout is year/network/station/channel.D, and each file is named
        // network.station.location.channel.D.year.day-of-year.
        const fs::path channelDir = root / "2024" / "XX" / station.name / (channel.name + ".D");
        const std::string name = "XX." + station.name + ".00." + channel.name + ".D.2024.";
        // 2024-03-01 and 2024-03-02 are days 061 and 062.
        EXPECT_EQ(filesBelow(channelDir), (std::vector<fs::path>{channelDir / (name + "061"),
                                                                 channelDir / (name + "062")}));
        std::vector<double> samples;
        // The file list was just compared in day order, so the samples are joined day 061 first
        // and then day 062.
        for (const fs::path &file : filesBelow(channelDir)) {
            int sequence = 0;
            for (const MseedRecord &record : readMiniSeed(file)) {
                // Record sequence numbers start again at 1 in each day file.
                EXPECT_EQ(record.sequence, ++sequence) << file;
                samples.insert(samples.end(), record.samples.begin(), record.samples.end());
            }
        }
        expectSameSamples(samples, expected[station.name][stream], stream);
    }
}

} // namespace

TEST_F(Stations, TheDocumentedSdsExampleConvertsEveryStationDayByDayIntoOneTree) {
    const std::string example = blockStartingWith(
        "mkdir -p logs state\nparallel --jobs 100% --halt never --joblog pakvert-sds");
    ASSERT_FALSE(example.empty());
    // Each station's run must keep its own state file, named after the station, under state/.
    ASSERT_NE(example.find("--state state/{}.state"), std::string::npos) << example;
    std::map<std::string, std::string> stateOnce;
    std::vector<std::pair<std::string, std::string>> treeOnce;
    // The second pass reruns the same example over the tree and state files left by the first;
    // both the state bytes and the whole output tree must come out unchanged.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "into an empty tree" : "the same again");
        const ProcessResult result = runBlock(example);
        ASSERT_EQ(result.status, 0) << example << result.out << result.err;
        for (const Station &station : stations) {
            expectSdsStationComplete(dir / "sds", station, expected);
            const std::string saved = readBytes(dir / "state" / (station.name + ".state"));
            // Each state file has to begin with its format line.
            EXPECT_EQ(saved.rfind("pakvert-state 1\n", 0), 0u) << station.name;
            if (pass == 0)
                stateOnce[station.name] = saved;
            else
                EXPECT_EQ(saved, stateOnce[station.name]) << station.name;
        }
        if (pass == 0)
            treeOnce = bytesOfTree(dir / "sds");
        else
            EXPECT_TRUE(bytesOfTree(dir / "sds") == treeOnce);
        size_t jobs = 0;
        const auto joblog = readJoblog(dir / "pakvert-sds.joblog", jobs);
        ASSERT_EQ(joblog.size(), 3u);
        for (const auto &[station, entry] : joblog) {
            EXPECT_EQ(entry.exitval, "0") << station << ": " << entry.command;
        }
    }
}

TEST_F(Stations, TheDocumentedSdsSlurmScriptConvertsTheDaysOfItsStationInOrder) {
    const std::string script = blockStartingWith("#!/bin/bash\n#SBATCH --job-name=pakvert-sds");
    ASSERT_FALSE(script.empty());
    // The parallel example creates these directories with mkdir -p itself; for this script they
    // are created beforehand.
    fs::create_directories(dir / "logs");
    fs::create_directories(dir / "state");
    const ProcessResult second = runBlock(script, {{"SLURM_ARRAY_TASK_ID", "2"}});
    ASSERT_EQ(second.status, 0) << script << second.out << second.err;
    // ST2 has two channels and two days, giving four day files.
    EXPECT_EQ(filesBelow(dir / "sds" / "2024" / "XX").size(), 4u);
    expectSdsStationComplete(dir / "sds", stations[1], expected);
    EXPECT_TRUE(fs::exists(dir / "state" / "ST2.state"));
    // Only the station of the array index gets a state file.
    EXPECT_FALSE(fs::exists(dir / "state" / "ST1.state"));

    // A task whose state file another run holds fails at once.
    const int holder = open((dir / "state" / "ST2.state.lock").c_str(), O_RDWR);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    const ProcessResult overlapping = runBlock(script, {{"SLURM_ARRAY_TASK_ID", "2"}});
    // Closing the descriptor releases the lock, and only after the overlapping run has ended.
    close(holder);
    EXPECT_NE(overlapping.status, 0);
    EXPECT_NE(overlapping.err.find("Error: state file state/ST2.state is in use by another run"),
              std::string::npos)
        << overlapping.err;
}
