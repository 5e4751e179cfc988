// Sending a process into the background: run in a child so that the test
// program keeps its own standard streams and signal dispositions.
#include "run_process.h"
#include "util.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using testsupport::readWholeFile;
using testsupport::TempDir;

// What the background process finds about itself.
struct Report {
    pid_t before;   // the id of the process that called util_detachd
    pid_t returned; // util_detachd's result
    pid_t own;      // getpid() in the background process
    bool streamsOnNullDevice;
    bool outputWritten;
    bool jobControlIgnored;
};

bool IsNullDevice(int fd) {
    struct stat device {};
    struct stat null {};
    return fstat(fd, &device) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(device.st_mode) &&
           device.st_rdev == null.st_rdev;
}

bool Ignored(int signalNumber) {
    struct sigaction current {};
    return sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

TEST(Detachd, TheBackgroundProcessHasANewIdAndTheNullDeviceAsStandardStreams) {
    TempDir dir;
    const std::string bufferedPath = dir.path() + "/buffered";
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    std::fflush(nullptr);
    const pid_t caller = fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
        close(channel[0]);
        // Output still in a stdio buffer when the program goes into the
        // background must reach its file once, not once per process.
        FILE *buffered = std::fopen(bufferedPath.c_str(), "w");
        if (buffered != nullptr) {
            std::fputs("once\n", buffered);
        }
        Report report{};
        report.before = getpid();
        report.returned = util_detachd(1, 1);
        report.own = getpid();
        report.streamsOnNullDevice = IsNullDevice(0) && IsNullDevice(1) && IsNullDevice(2);
        report.outputWritten = write(STDOUT_FILENO, "lost\n", 5) == 5;
        report.jobControlIgnored = Ignored(SIGTTOU) && Ignored(SIGTTIN) && Ignored(SIGTSTP);
        if (buffered != nullptr) {
            std::fclose(buffered);
        }
        const bool sent = write(channel[1], &report, sizeof report) == sizeof report;
        _exit(sent ? 0 : 1);
    }
    close(channel[1]);
    int status = 0;
    ASSERT_EQ(waitpid(caller, &status, 0), caller);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the caller ends with exit(0)";

    // The background process is not our child: its report and the end of the
    // pipe (when it exits) say it is done. The bound only avoids a hang.
    Report report{};
    size_t received = 0;
    while (true) {
        pollfd waiting{channel[0], POLLIN, 0};
        ASSERT_EQ(poll(&waiting, 1, 10000), 1);
        const ssize_t got = read(channel[0], reinterpret_cast<char *>(&report) + received,
                                 sizeof report - received);
        ASSERT_GE(got, 0);
        if (got == 0) {
            break;
        }
        received += size_t(got);
        ASSERT_LE(received, sizeof report);
    }
    close(channel[0]);
    ASSERT_EQ(received, sizeof report);
    EXPECT_EQ(report.before, caller);
    EXPECT_NE(report.returned, report.before);
    EXPECT_EQ(report.returned, report.own);
    EXPECT_TRUE(report.streamsOnNullDevice);
    EXPECT_TRUE(report.outputWritten);
    EXPECT_TRUE(report.jobControlIgnored);
    EXPECT_EQ(readWholeFile(bufferedPath), "once\n");
}

} // namespace
