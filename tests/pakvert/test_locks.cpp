// Two runs writing into one output tree: a run holds each stream it writes
// for as long as it runs, and a second run that needs one of those streams
// is refused at once, told which process holds it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "helpers.h"
#include "run_process.h"

namespace fs = std::filesystem;
using namespace pakvert_test;

namespace {

// A run started in the background with its standard error on a pipe.
class BackgroundRun {
  public:
    BackgroundRun(const std::vector<std::string> &args, const fs::path &workdir) {
        std::vector<std::string> argv{PAKVERT_BINARY_DIR "/pakvert/pakvert"};
        argv.insert(argv.end(), args.begin(), args.end());
        int errPipe[2];
        if (pipe2(errPipe, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (in < 0 || dup2(in, 0) < 0 || dup2(errPipe[1], 2) < 0 ||
                chdir(workdir.c_str()) != 0 || setenv("LEAPSECONDS", "/dev/null", 1) != 0)
                _exit(127);
            testsupport::execProgram(argv);
        }
        close(errPipe[1]);
        err_ = errPipe[0];
    }
    ~BackgroundRun() {
        if (err_ >= 0)
            close(err_);
        if (pid_ > 0 && !ended_)
            waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }
    // Reads the run's messages until `text` is among them; false when the
    // run ends first.
    bool readUntil(const std::string &text) {
        while (messages_.find(text) == std::string::npos) {
            if (!readSome())
                return false;
        }
        return true;
    }
    // Reads the rest of the messages; the exit status, or -1.
    int wait() {
        while (readSome()) {
        }
        int status = 0;
        ended_ = waitpid(pid_, &status, 0) == pid_;
        return ended_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string &messages() const { return messages_; }

  private:
    bool readSome() {
        char buffer[4096];
        for (;;) {
            const ssize_t got = read(err_, buffer, sizeof buffer);
            if (got > 0) {
                messages_.append(buffer, static_cast<size_t>(got));
                return true;
            }
            if (got == 0 || errno != EINTR)
                return false;
        }
    }
    pid_t pid_ = -1;
    int err_ = -1;
    bool ended_ = false;
    std::string messages_;
};

// Run A converts HHZ and then waits for its second input, a FIFO, holding
// HHZ's directory. Run B, needing HHZ as well, is refused at once and
// writes nothing of it: A's file, which B would have written over, keeps
// A's samples. A run needing only BHZ meanwhile is not hindered, and once A
// has ended HHZ is free.
TEST(StreamLocks, ASecondRunNeedingAStreamThatARunWritesIsRefusedAtOnce) {
    ScratchDir dir;
    writeTextFile(dir / "chan.map", "HHZ ST1.XX.HHZ.00\nBHZ ST2.XX.BHZ.00\n");
    const auto hhz = writeStream(noiseChannels({"HHZ"}, 20), dir / "hhz.nuv");
    const auto other = writeStream(noiseChannels({"HHZ"}, 30), dir / "other-hhz.nuv");
    writeStream(noiseChannels({"BHZ"}, 20), dir / "bhz.nuv");
    ASSERT_EQ(mkfifo((dir / "later").c_str(), 0600), 0) << std::strerror(errno);
    const std::vector<double> expected = samplesOf(recordsOf(hhz, "HHZ"));

    BackgroundRun first({"-z", "-m", "chan.map", "-o", "out", "hhz.nuv", "later"}, dir.path());
    ASSERT_TRUE(first.readUntil("Processing file later ...\n")) << first.messages();
    ASSERT_EQ(samplesWritten(dir / "out", "ST1.XX.HHZ.00"), expected);

    const struct {
        const char *input;
        int status;
        std::string message;
    } cases[] = {
        {"bhz.nuv", 0, ""},
        {"other-hhz.nuv", 1,
         "Error: stream ST1.XX.HHZ.00 is being written by another run (process " +
             std::to_string(first.pid()) +
             ") into out/ST1.XX.HHZ.00; this run does not write it\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        const RunResult second = runPakvert({"-z", "-w", "-m", "chan.map", "-o", "out", c.input},
                                            dir.path(), {{"LEAPSECONDS", "/dev/null"}});
        EXPECT_EQ(second.status, c.status) << second.stderrText;
        if (c.message.empty()) {
            EXPECT_EQ(second.stderrText, "");
        } else {
            EXPECT_EQ(second.stderrText.rfind(c.message, 0), 0u) << second.stderrText;
        }
    }
    EXPECT_EQ(samplesWritten(dir / "out", "ST1.XX.HHZ.00"), expected);

    // The FIFO's writer comes and goes: A's second input is empty, and A ends.
    const int fifo = open((dir / "later").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fifo, 0) << std::strerror(errno);
    close(fifo);
    EXPECT_EQ(first.wait(), 0) << first.messages();

    const RunResult after = runPakvert({"-z", "-w", "-m", "chan.map", "-o", "out", "other-hhz.nuv"},
                                       dir.path(), {{"LEAPSECONDS", "/dev/null"}});
    EXPECT_EQ(after.status, 0) << after.stderrText;
    EXPECT_EQ(samplesWritten(dir / "out", "ST1.XX.HHZ.00"), samplesOf(recordsOf(other, "HHZ")));
}

} // namespace
