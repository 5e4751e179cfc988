// A failure that ends the run: the status, the last message, what is left
// behind, and, with the converter called in-process, that the next run in
// the same process is whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "helpers.h"
#include "leapseconds.h"
#include "pakvert.h"

namespace {

namespace fs = std::filesystem;
using namespace pakvert_test;

// An environment variable set while the object lives.
class EnvironmentSet {
  public:
    EnvironmentSet(const char *name, const std::string &value) : name_(name) {
        if (const char *old = std::getenv(name))
            saved_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~EnvironmentSet() {
        if (saved_)
            setenv(name_, saved_->c_str(), 1);
        else
            unsetenv(name_);
    }
    EnvironmentSet(const EnvironmentSet &) = delete;
    EnvironmentSet &operator=(const EnvironmentSet &) = delete;

  private:
    const char *name_;
    std::optional<std::string> saved_;
};

struct InProcessRun {
    int status = -1;
    std::string err;
};

InProcessRun runInProcess(std::vector<std::string> args) {
    args.insert(args.begin(), "pakvert");
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    InProcessRun run;
    run.status = pakvert_main(static_cast<int>(args.size()), argv.data());
    run.err = testing::internal::GetCapturedStderr();
    return run;
}

// Each failure ends its run with status 1 and its message last; the run
// after it, in the same process, converts the stream in full.
TEST(RunEnds, ARunAfterOneThatEndedOnAFailureConvertsInTheSameProcess) {
    ScratchDir dir;
    writeTextFile(dir / "leapseconds", "# no leap seconds\n");
    writeTextFile(dir / "chan.map", "HHZ SYN1.XX.HHZ.00\n");
    writeTextFile(dir / "nul.map", std::string("HHZ SYN1.XX.HHZ.00\nBHZ \0 SYN1.XX.BHZ.00\n", 40));
    const auto records = writeStream(singleChannel(1600, 100, 100), dir / "in.nuv");
    const std::vector<double> expected = samplesOf(recordsOf(records, "HHZ"));
    const EnvironmentSet leapSeconds(LEAPSECONDS_ENV, (dir / "leapseconds").string());
    const std::string out = (dir / "out").string();
    const std::string input = (dir / "in.nuv").string();

    struct Case {
        const char *name;
        const char *map;
        const char *memoryLimit; // nullptr: none
        std::string lastMessage;
    };
    const Case cases[] = {
        {"a map file with a NUL byte", "nul.map", nullptr,
         "Error: map file " + (dir / "nul.map").string() +
             " line 2 holds a NUL byte: not a text file\n"},
        {"samples past the memory limit", "chan.map", "100K",
         " bytes, past its memory limit of 102400 bytes (PAKVERT_MAX_MEMORY)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out);
        {
            std::optional<EnvironmentSet> limit;
            if (c.memoryLimit != nullptr)
                limit.emplace("PAKVERT_MAX_MEMORY", c.memoryLimit);
            const InProcessRun ended =
                runInProcess({"-s", "-z", "-m", (dir / c.map).string(), "-o", out, input});
            EXPECT_EQ(ended.status, 1) << ended.err;
            ASSERT_GE(ended.err.size(), c.lastMessage.size()) << ended.err;
            EXPECT_EQ(ended.err.substr(ended.err.size() - c.lastMessage.size()), c.lastMessage)
                << ended.err;
            EXPECT_EQ(ended.err.find("File Stats"), std::string::npos) << ended.err;
        }
        fs::remove_all(out);
        const InProcessRun next =
            runInProcess({"-s", "-z", "-m", (dir / "chan.map").string(), "-o", out, input});
        EXPECT_EQ(next.status, 0) << next.err;
        EXPECT_NE(next.err.find("File Stats: file=" + input + "\n"), std::string::npos) << next.err;
        EXPECT_EQ(samplesWritten(out, "SYN1.XX.HHZ.00"), expected);
    }
}

// What a run warns once per channel it warns again in the next run of the
// same process.
TEST(RunEnds, OnceAChannelWarningsComeAgainInTheNextRunOfTheProcess) {
    ScratchDir dir;
    writeTextFile(dir / "leapseconds", "# no leap seconds\n");
    writeTextFile(dir / "chan.map", "HHZ SYN1.XX.HHZ.00\n");
    const EnvironmentSet leapSeconds(LEAPSECONDS_ENV, (dir / "leapseconds").string());
    nuv10synth::Event zeroRate = eventAt(nuv10synth::EventKind::ZeroRate, 0, 1);
    zeroRate.field = nuv10synth::TagField::Factor;
    struct Case {
        const char *name;
        int subformat; // of the digitizer's time tags; -1: the default
        std::vector<nuv10synth::Event> events;
        const char *warning;
        int status; // a packet skipped is data lost
    };
    const Case cases[] = {
        {"tags whose timing is not analysed",
         4,
         {},
         "Warning: SYN1.XX.HHZ.00: time tags are not Merl tags",
         0},
        {"a packet of zero sample interval",
         -1,
         {zeroRate},
         "HHZ has a zero sample interval (rate factor 0, multiplier 1)",
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        nuv10synth::Scenario scenario = singleChannel(400, 100, 100);
        if (c.subformat >= 0)
            scenario.digitizer.subformat = c.subformat;
        scenario.events = c.events;
        writeStream(scenario, dir / "in.nuv");
        for (const char *run : {"first run", "second run"}) {
            SCOPED_TRACE(run);
            fs::remove_all(dir / "out");
            const InProcessRun result =
                runInProcess({"-z", "-m", (dir / "chan.map").string(), "-o", (dir / "out").string(),
                              (dir / "in.nuv").string()});
            EXPECT_EQ(result.status, c.status) << result.err;
            EXPECT_EQ(count(result.err, c.warning), 1u) << result.err;
        }
    }
}

// What a run keeps of its state-of-health streams, its log messages and its
// state file goes with it: a run in the same process after one that had
// them, into a fresh output directory and state file, says and writes what
// it does before that one.
TEST(RunEnds, TheNextRunOfTheProcessInheritsNoStreamsMessagesOrStateOfTheOneBefore) {
    ScratchDir dir;
    writeTextFile(dir / "leapseconds", "# no leap seconds\n");
    const EnvironmentSet leapSeconds(LEAPSECONDS_ENV, (dir / "leapseconds").string());
    nuv10synth::Scenario scenario = singleChannel(40, 100, 100);
    for (const std::int64_t packet : {3, 17, 30}) {
        nuv10synth::AuxRecordSpec message;
        message.at.kind = nuv10synth::Position::Kind::Packet;
        message.at.packet = packet;
        message.text = "message before packet " + std::to_string(packet);
        scenario.aux.push_back(message);
    }
    writeStream(scenario, dir / "in.nuv");
    const std::string plain = "HHZ SYN1.XX.HHZ.00\n";
    const std::string soh = plain + "@LCQ:HHZ SYN1.XX.LCQ.00\n";
    const std::string log = plain + "@LOG SYN1.XX.LOG.\n";

    // A run's map file and whether it keeps a state file.
    struct Run {
        std::string map;
        bool state = false;
    };
    struct Outcome {
        InProcessRun run;
        std::vector<std::pair<std::string, std::string>> tree;
        std::string state;
    };
    const auto outcomeOf = [&](const Run &run) {
        writeTextFile(dir / "chan.map", run.map);
        fs::remove_all(dir / "out");
        fs::remove(dir / "state");
        std::vector<std::string> args = {"-z", "-m", (dir / "chan.map").string(), "-o",
                                         (dir / "out").string()};
        if (run.state) {
            args.push_back("--state");
            args.push_back((dir / "state").string());
        }
        args.push_back((dir / "in.nuv").string());
        Outcome outcome;
        outcome.run = runInProcess(args);
        EXPECT_EQ(outcome.run.status, 0) << outcome.run.err;
        outcome.tree = bytesOfTree(dir / "out");
        if (run.state) {
            outcome.state = readBytes(dir / "state");
            EXPECT_NE(outcome.state.find("SYN1.XX.HHZ.00"), std::string::npos) << outcome.state;
        }
        return outcome;
    };
    const auto writes = [](const Outcome &outcome, const std::string &stream) {
        return std::any_of(outcome.tree.begin(), outcome.tree.end(), [&](const auto &file) {
            return file.first.rfind(stream + "/", 0) == 0;
        });
    };

    struct Case {
        const char *name;
        Run before;
        const char *writes; // the stream the run before writes besides the channel's
        Run next;
    };
    const Case cases[] = {
        {"a state-of-health stream, then none", {soh}, "SYN1.XX.LCQ.00", {plain}},
        {"the log channel, then none", {log}, "SYN1.XX.LOG.", {plain}},
        {"the log channel in both", {log}, "SYN1.XX.LOG.", {log}},
        {"a state file in both", {plain, true}, nullptr, {plain, true}},
        {"a state file, then none", {plain, true}, nullptr, {plain}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome first = outcomeOf(c.next);
        const Outcome before = outcomeOf(c.before);
        if (c.writes != nullptr) {
            EXPECT_TRUE(writes(before, c.writes)) << c.writes;
        }
        const Outcome next = outcomeOf(c.next);
        EXPECT_EQ(next.run.err, first.run.err);
        EXPECT_TRUE(next.tree == first.tree);
        EXPECT_EQ(next.state, first.state);
    }
}

// The real program over gzip inputs ("part1.nuv" ... as split() names them):
// a failure in one of them ends the run there, with its message last (the
// statistics of the inputs before it alone, nothing of the input after it)
// and no temporary file left; with room for the samples every input is
// converted.
class RunEndsOverInputs : public GeneratedStreamTest {
  protected:
    fs::path tmp() const { return dir / "tmp"; }

    // Splits the stream into gzip inputs cut before the given packets.
    void gzipInputs(const std::vector<std::int64_t> &before) {
        const std::vector<std::string> parts = split(before);
        ASSERT_EQ(parts.size(), before.size() + 1);
        for (const std::string &part : parts)
            gzipTo(readBytes(part), part + ".gz");
        inputs_ = static_cast<int>(parts.size());
        fs::create_directory(tmp());
    }

    // Runs over every input, under a memory limit that input `failing`
    // (counted from 1) cannot keep to or with room enough, and the holds given.
    void expectEndedInOrConverted(int failing, bool roomEnough, const std::string &holds = "") {
        std::vector<std::string> args = {"-s", "-o", "out"};
        for (int k = 1; k <= inputs_; ++k)
            args.push_back("part" + std::to_string(k) + ".nuv");
        fs::remove_all(dir / "out");
        const RunResult run = runPakvert(args, dir.path(),
                                         {{"LEAPSECONDS", (dir / "leapseconds").string()},
                                          {"TMPDIR", tmp().string()},
                                          {"PAKVERT_TEST_HOLDS", holds},
                                          {"PAKVERT_MAX_MEMORY", roomEnough ? "16M" : "400K"}});
        EXPECT_TRUE(fs::is_empty(tmp())) << tmp();
        if (roomEnough) {
            EXPECT_EQ(run.status, 0) << run.stderrText;
            EXPECT_EQ(count(run.stderrText, "File Stats: file="), static_cast<size_t>(inputs_))
                << run.stderrText;
            EXPECT_EQ(samplesWritten(dir / "out", "SYN1.XX.HHZ.00"),
                      samplesOf(recordsOf(records, "HHZ")));
            return;
        }
        EXPECT_EQ(run.status, 1) << run.stderrText;
        const std::string limit =
            " bytes, past its memory limit of 409600 bytes (PAKVERT_MAX_MEMORY)\n";
        ASSERT_GE(run.stderrText.size(), limit.size()) << run.stderrText;
        EXPECT_EQ(run.stderrText.substr(run.stderrText.size() - limit.size()), limit)
            << run.stderrText;
        EXPECT_EQ(count(run.stderrText, "File Stats: file="), static_cast<size_t>(failing - 1))
            << run.stderrText;
        EXPECT_NE(run.stderrText.find("Processing file part" + std::to_string(failing) + ".nuv"),
                  std::string::npos)
            << run.stderrText;
        EXPECT_EQ(run.stderrText.find("part" + std::to_string(failing + 1) + ".nuv"),
                  std::string::npos)
            << run.stderrText;
    }

  private:
    int inputs_ = 0;
};

TEST_F(RunEndsOverInputs, AFailureEndsTheRunWithItsMessageLastAndNoTemporaryFileLeft) {
    generate(singleChannel(3200, 100, 100));
    gzipInputs({1600});
    for (const bool roomEnough : {false, true}) {
        SCOPED_TRACE(roomEnough ? "room for the samples" : "samples past the memory limit");
        expectEndedInOrConverted(1, roomEnough);
    }
}

// The run ends in the second of three inputs, the one inflated while the
// first was written. Whether its inflation has ended before the run comes to
// it or is held until then, the run ends as it does in an input inflated in
// its turn.
TEST_F(RunEndsOverInputs, AFailureInAnInputInflatedAheadEndsTheRunWhereverItsInflationIs) {
    generate(singleChannel(2400, 100, 100));
    gzipInputs({200, 2200});
    for (const char *holds : {"", "handover-until-ahead-end", "ahead-until-handover"}) {
        for (const bool roomEnough : {false, true}) {
            SCOPED_TRACE(std::string(holds) + (roomEnough ? ", room for the samples" : ""));
            expectEndedInOrConverted(2, roomEnough, holds);
        }
    }
}

} // namespace
