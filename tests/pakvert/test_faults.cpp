// The converter under faults, run as a real process: signals in the middle of
// an input, damaged gzip inputs, outputs that cannot be written or fill up,
// a temporary path that is already taken, and a run over very many inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "helpers.h"
#include "run_process.h"

namespace fs = std::filesystem;
using namespace pakvert_test;
using nuv10synth::ChannelSpec;
using nuv10synth::OwnedRecord;
using nuv10synth::Scenario;

namespace {

const std::string pakvertPath = PAKVERT_BINARY_DIR "/pakvert/pakvert";

std::string readBytes(const fs::path &path) { return testsupport::readWholeFile(path.string()); }

[[maybe_unused]] std::string asString(const std::vector<std::uint8_t> &bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Channels of 32-bit noise, 100 samples a packet.
Scenario channels(const std::vector<std::string> &names, std::int64_t packets) {
    Scenario scenario;
    for (const std::string &name : names) {
        ChannelSpec channel;
        channel.name = name;
        channel.samplesPerPacket = 100;
        scenario.channels.push_back(channel);
    }
    scenario.packets = packets;
    return scenario;
}

// Samples of every MiniSEED file written for a stream, in file order.
std::vector<double> samplesWritten(const fs::path &outdir, const std::string &sncl) {
    std::vector<double> samples;
    for (const fs::path &file : filesBelow(outdir / sncl)) {
        for (const MseedRecord &record : readMiniSeed(file))
            samples.insert(samples.end(), record.samples.begin(), record.samples.end());
    }
    return samples;
}

// The samples of a channel's packets that lie wholly in the first `bytes`
// bytes of the stream.
std::vector<double> samplesBefore(const std::vector<OwnedRecord> &records,
                                  const std::string &channel, std::uint64_t bytes) {
    std::vector<double> samples;
    for (const OwnedRecord &record : records) {
        if (record.channelName == channel && record.info.byteOffset + record.bytes.size() <= bytes)
            samples.insert(samples.end(), record.samples.begin(), record.samples.end());
    }
    return samples;
}

[[maybe_unused]] size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A child converter whose end the test observes: how it ended, what it
// printed, and its peak memory.
struct Ended {
    int waitStatus = 0;
    std::string err;
    long maxRssKilobytes = 0;
    bool exited(int status) const {
        return WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == status;
    }
};

// Starts the converter in `workdir` with `args`, TMPDIR and the leap-second
// list set, standard error into `errPath`; `beforeExec` runs in the child.
pid_t startPakvert(const std::vector<std::string> &args, const fs::path &workdir,
                   const fs::path &tmpdir, const fs::path &errPath,
                   const std::function<void()> &beforeExec = {}) {
    std::vector<std::string> argv{pakvertPath};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t child = fork();
    if (child == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || err < 0 || dup2(in, 0) < 0 || dup2(err, 2) < 0 ||
            chdir(workdir.c_str()) != 0 || setenv("TMPDIR", tmpdir.c_str(), 1) != 0 ||
            setenv("LEAPSECONDS", "/usr/share/zoneinfo/leapseconds", 1) != 0)
            _exit(127);
        if (beforeExec)
            beforeExec();
        std::vector<char *> pointers;
        for (const std::string &arg : argv)
            pointers.push_back(const_cast<char *>(arg.c_str()));
        pointers.push_back(nullptr);
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    return child;
}

Ended waitFor(pid_t child, const fs::path &errPath) {
    Ended ended;
    struct rusage usage {};
    if (wait4(child, &ended.waitStatus, 0, &usage) != child)
        ADD_FAILURE() << "wait4: " << std::strerror(errno);
    ended.maxRssKilobytes = usage.ru_maxrss;
    ended.err = readBytes(errPath);
    return ended;
}

class Faults : public ::testing::Test {
  protected:
    ScratchDir dir;
    fs::path out() const { return dir / "out"; }
    fs::path tmp() const { return dir / "tmp"; }
    fs::path errPath() const { return dir / "stderr"; }
    void SetUp() override {
        writeTextFile(dir / "chan.map",
                      "HHZ ST1.XX.HHZ.00\nBHZ ST2.XX.BHZ.00\nLHZ ST3.XX.LHZ.00\n");
        fs::create_directory(tmp());
    }
    std::vector<std::string> withMap(const std::vector<std::string> &args) const {
        std::vector<std::string> all{"-m", (dir / "chan.map").string(), "-o", out().string()};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
    Ended run(const std::vector<std::string> &args, const std::function<void()> &beforeExec = {}) {
        return waitFor(startPakvert(withMap(args), dir.path(), tmp(), errPath(), beforeExec),
                       errPath());
    }
    // Temporary files left in the run's TMPDIR.
    std::vector<fs::path> leftInTmp() const { return filesBelow(tmp()); }
};

// ---------------------------------------------------------------- signals

// Writes `bytes` into the fifo `fd` (open for reading and writing, non-blocking)
// while `child` lives; false when the child ended first.
bool feed(int fd, std::string_view bytes, pid_t child) {
    while (!bytes.empty()) {
        const ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<size_t>(written));
            continue;
        }
        if (written < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid != 0)
            return false;
        struct pollfd writable {
            fd, POLLOUT, 0
        };
        poll(&writable, 1, 100);
    }
    return true;
}

// A gzip input that arrives through a fifo: the converter has read more of
// it than a pipe holds, so it is inflating into its temporary file, and it
// waits for the rest when the signal comes.
class Signals : public Faults {
  protected:
    std::vector<OwnedRecord> records;
    std::string gzip;
    int fifo = -1;

    void SetUp() override {
        Faults::SetUp();
        records = writeStream(channels({"HHZ"}, 3000), dir / "plain.nuv");
        gzFile gz = gzopen((dir / "whole.gz").c_str(), "wb");
        ASSERT_NE(gz, nullptr);
        const std::string plain = readBytes(dir / "plain.nuv");
        ASSERT_EQ(gzwrite(gz, plain.data(), static_cast<unsigned>(plain.size())),
                  static_cast<int>(plain.size()));
        ASSERT_EQ(gzclose(gz), Z_OK);
        gzip = readBytes(dir / "whole.gz");
    }
    void TearDown() override { closeFifo(); }
    void closeFifo() {
        if (fifo >= 0)
            close(fifo);
        fifo = -1;
    }
    // Starts the converter on a fresh fifo `name`.gz and feeds it the first
    // half of the input; returns its pid.
    pid_t startMidInput(const std::string &name, const std::function<void()> &beforeExec = {}) {
        closeFifo();
        const fs::path path = dir / (name + ".gz");
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
        // Held open for reading too, so the converter's open does not wait
        // for a writer and a write never meets a closed pipe.
        fifo = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fifo, 0);
        const int capacity = fcntl(fifo, F_GETPIPE_SZ);
        EXPECT_GT(gzip.size() / 2, static_cast<size_t>(capacity)) << "make the stream longer";
        const pid_t child = startPakvert(withMap({name}), dir.path(), tmp(), errPath(), beforeExec);
        EXPECT_GT(child, 0);
        EXPECT_TRUE(feed(fifo, std::string_view(gzip).substr(0, gzip.size() / 2), child))
            << readBytes(errPath());
        return child;
    }
    fs::path tempFileOf(pid_t child) const { return tmp() / ("pakvert" + std::to_string(child)); }
};

TEST_F(Signals, HangupInterruptAndTerminationRemoveTheTemporaryFileAndEndTheRunBySignal) {
    for (const int signal : {SIGHUP, SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        const pid_t child = startMidInput("slow" + std::to_string(signal));
        ASSERT_TRUE(fs::exists(tempFileOf(child))) << readBytes(errPath());
        ASSERT_EQ(kill(child, signal), 0);
        const Ended ended = waitFor(child, errPath());
        EXPECT_TRUE(WIFSIGNALED(ended.waitStatus)) << ended.err;
        if (WIFSIGNALED(ended.waitStatus)) {
            EXPECT_EQ(WTERMSIG(ended.waitStatus), signal);
        }
        EXPECT_FALSE(fs::exists(tempFileOf(child)));
        EXPECT_TRUE(leftInTmp().empty());
    }
}

TEST_F(Signals, AHangupIgnoredWhenTheRunStartedStaysIgnored) {
    const pid_t child = startMidInput("slow", [] { std::signal(SIGHUP, SIG_IGN); });
    ASSERT_TRUE(fs::exists(tempFileOf(child))) << readBytes(errPath());
    ASSERT_EQ(kill(child, SIGHUP), 0);
    ASSERT_TRUE(feed(fifo, std::string_view(gzip).substr(gzip.size() / 2), child));
    // Only the converter holds the fifo now: it sees the end of the input.
    closeFifo();
    const Ended ended = waitFor(child, errPath());
    EXPECT_TRUE(ended.exited(0)) << ended.err;
    EXPECT_TRUE(leftInTmp().empty());
    EXPECT_EQ(samplesWritten(out(), "ST1.XX.HHZ.00"), samplesBefore(records, "HHZ", UINT64_MAX));
}

} // namespace
