// Timed descriptor I/O on real sockets and pipes: partial transfers under a
// time-out, closed peers, zero time-outs, interrupted waits, descriptors a
// select set cannot hold, and the trace lines of util_read.
#include "captured_stderr.h"
#include "util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::CapturedStderr;
using testsupport::LogLine;

// Both ends of a socket pair, closed at the end of the test.
struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~SocketPair() {
        closeEnd(0);
        closeEnd(1);
    }
    // Resetting the slot to -1 keeps the destructor from closing the descriptor again, or closing
    // a number since reused.
    void closeEnd(int end) {
        if (fd[end] >= 0) {
            close(fd[end]);
            fd[end] = -1;
        }
    }
};

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fd), 0); }
    ~Pipe() {
        for (int end : fd) {
            if (end >= 0) {
                close(end);
            }
        }
    }
};

// index*7 alone repeats every 256 bytes. The index/251 term shifts the values every 251 bytes, so
// a block read 256 bytes out of place still mismatches.
std::vector<UINT8> Pattern(size_t size) {
    std::vector<UINT8> bytes(size);
    for (size_t index = 0; index < size; ++index) {
        bytes[index] = static_cast<UINT8>(index * 7 + index / 251);
    }
    return bytes;
}

void SendAll(int fd, const std::vector<UINT8> &bytes) {
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// A reader under test, bound to a time-out that ends a silent wait soon.
struct Reader {
    const char *name;
    std::function<long(int fd, void *buffer, long n)> read;
};

// utilRead takes its time-out in milliseconds (100 and 0 here), util_read in seconds (0). A zero
// time-out still reads data already waiting.
const std::vector<Reader> &Readers() {
    static const std::vector<Reader> readers = {
        {"utilRead 100 ms",
         [](int fd, void *buffer, long n) {
             return static_cast<long>(
                 utilRead(fd, static_cast<UINT8 *>(buffer), static_cast<INT32>(n), 100));
         }},
        {"utilRead 0 ms",
         [](int fd, void *buffer, long n) {
             return static_cast<long>(
                 utilRead(fd, static_cast<UINT8 *>(buffer), static_cast<INT32>(n), 0));
         }},
        {"util_read 0 s", [](int fd, void *buffer, long n) { return util_read(fd, buffer, n, 0); }},
    };
    return readers;
}

TEST(Gatedio, ReadOfHalfFromASilentPeerReturnsTheHalfWithTimedOut) {
    for (const Reader &reader : Readers()) {
        SCOPED_TRACE(reader.name);
        CapturedStderr traces;
        SocketPair pair;
        const std::vector<UINT8> sent = Pattern(50);
        SendAll(pair.fd[1], sent);
        std::vector<UINT8> received(100, 0);
        // Preset to EIO, so ETIMEDOUT can only come from the call.
        errno = EIO;
        // Fifty bytes arrive, the reader asks for 100, and with nothing more coming it returns the
        // 50 it got.
        EXPECT_EQ(reader.read(pair.fd[0], received.data(), 100), 50);
        EXPECT_EQ(errno, ETIMEDOUT);
        EXPECT_TRUE(std::equal(sent.begin(), sent.end(), received.begin()));
    }
}

TEST(Gatedio, ReadFromAPeerThatClosesReturnsMinus3WithConnReset) {
    for (const Reader &reader : Readers()) {
        SCOPED_TRACE(reader.name);
        CapturedStderr traces;
        SocketPair pair;
        SendAll(pair.fd[1], Pattern(10));
        // Closing the sender after 10 bytes makes the reader reach end of stream before its 20.
        // The result is -3, not the count of bytes already taken.
        pair.closeEnd(1);
        std::vector<UINT8> received(20);
        EXPECT_EQ(reader.read(pair.fd[0], received.data(), 20), -3);
        EXPECT_EQ(errno, ECONNRESET);
    }
}

TEST(Gatedio, ReadWithZeroTimeOutAndNothingToReadReturnsZeroWithTimedOut) {
    Pipe channel;
    UINT8 byte = 0;
    errno = 0;
    // With a zero time-out and an empty pipe, the read returns 0 at once and sets ETIMEDOUT.
    EXPECT_EQ(utilRead(channel.fd[0], &byte, 1, 0), 0);
    EXPECT_EQ(errno, ETIMEDOUT);
}

// A caller's errno is cleared by the read functions and kept by the write
// functions; an n of 0 does not wait (a wait would end in ETIMEDOUT).
TEST(Gatedio, ZeroCountTransfersNothingWithoutWaiting) {
    Pipe channel;
    UINT8 byte = 0;
    errno = EIO;
    EXPECT_EQ(utilRead(channel.fd[0], &byte, 0, 300), 0);
    EXPECT_EQ(errno, 0);
    errno = EIO;
    {
        CapturedStderr traces;
        EXPECT_EQ(util_read(channel.fd[0], &byte, 0, 1), 0);
        EXPECT_EQ(errno, 0);
        // util_read writes its level-3 trace lines even when n is 0: the entry line and the
        // return.
        const std::vector<LogLine> expected = {{3, "util_read: trace 0, n=0, to=1"},
                                               {3, "util_read: return 0"}};
        EXPECT_EQ(traces.logLines(), expected);
    }
    // A full pipe would make a waiting writer time out.
    ASSERT_EQ(fcntl(channel.fd[1], F_SETFL, O_NONBLOCK), 0);
    const std::vector<UINT8> filler(1 << 20, 1);
    // Non-blocking writes of 1 MiB until one fails leave the pipe full, so any write that waited
    // for room would run into its time-out.
    while (write(channel.fd[1], filler.data(), filler.size()) > 0) {
    }
    // Reset because the filling loop ends with a failed write that sets errno.
    errno = EIO;
    EXPECT_EQ(utilWrite(channel.fd[1], &byte, 0, 300), 0);
    EXPECT_EQ(util_write(channel.fd[1], &byte, 0, 1), 0);
    EXPECT_EQ(errno, EIO);
}

TEST(Gatedio, ReadsContinueAcrossPartialTransfersToTheWholeCount) {
    constexpr size_t size = 1 << 20;
    const std::vector<UINT8> sent = Pattern(size);
    for (const bool traced : {false, true}) {
        SCOPED_TRACE(traced ? "util_read" : "utilRead");
        CapturedStderr traces;
        SocketPair pair;
        // The child writes and the parent reads, so the read can make progress while the rest of
        // the data is still to come.
        const pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            // The second half is sent only once the reader has taken the
            // first, so the reader needs more than one read however much a
            // socket buffer holds. The writer keeps its copy of the reading
            // end only to see how much is still unread.
            const size_t half = size / 2;
            bool sentAll = write(pair.fd[1], sent.data(), half) == ssize_t(half);
            for (int waited = 0; sentAll; ++waited) {
                int unread = 0;
                // The child gives up after about 30000 waits of 1 ms, or if FIONREAD fails, and
                // then exits with status 1.
                if (ioctl(pair.fd[0], FIONREAD, &unread) != 0 || waited > 30000) {
                    sentAll = false;
                } else if (unread == 0) {
                    break;
                } else {
                    usleep(1000);
                }
            }
            sentAll = sentAll &&
                      write(pair.fd[1], sent.data() + half, size - half) == ssize_t(size - half);
            _exit(sentAll ? 0 : 1);
        }
        // The parent drops its writing end, so the peer closes once the child exits. Otherwise a
        // child that ended early would leave the reader waiting out its whole time-out.
        pair.closeEnd(1);
        std::vector<UINT8> received(size);
        errno = EIO;
        // The time-outs only keep a broken writer from hanging the test.
        const long result = traced ? util_read(pair.fd[0], received.data(), long(size), 30)
                                   : utilRead(pair.fd[0], received.data(), INT32(size), 30000);
        EXPECT_EQ(result, long(size));
        EXPECT_EQ(errno, 0);
        EXPECT_TRUE(received == sent);
        int status = 0;
        ASSERT_EQ(waitpid(writer, &status, 0), writer);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        if (traced) {
            const std::vector<LogLine> lines = traces.logLines();
            // One read pass yields six lines: trace 0, traces 1 to 4, and the return. Seven or
            // more mean the loop ran again, which the count of "trace 4" lines confirms.
            ASSERT_GE(lines.size(), 7u);
            EXPECT_EQ(lines.back(), LogLine(3, "util_read: return 1048576"));
            // More than one read was needed.
            int reads = 0;
            for (const LogLine &line : lines) {
                reads += line.second.rfind("util_read: trace 4, read returns ", 0) == 0;
            }
            EXPECT_GT(reads, 1);
        }
    }
}

// n is the count asked for, result is util_read's return, and lines is the exact trace expected
// from it.
struct TraceCase {
    const char *name;
    std::vector<UINT8> sent;
    bool peerCloses;
    long n;
    long result;
    std::vector<LogLine> lines;
};

// With a zero time-out each wait only checks readiness. Traces 1 to 4 repeat once per loop pass,
// with nrem the bytes still wanted.
TEST(Gatedio, UtilReadTracesEveryStep) {
    const std::vector<TraceCase> cases = {
        {"complete",
         {1, 2, 3, 4},
         false,
         4,
         4,
         {{3, "util_read: trace 0, n=4, to=0"},
          {3, "util_read: trace 1, nrem = 4"},
          {3, "util_read: trace 2, select returns 1"},
          {3, "util_read: trace 3"},
          {3, "util_read: trace 4, read returns 4"},
          {3, "util_read: return 4"}}},
        {"time-out after a part",
         {9, 8},
         false,
         3,
         2,
         {{3, "util_read: trace 0, n=3, to=0"},
          {3, "util_read: trace 1, nrem = 3"},
          {3, "util_read: trace 2, select returns 1"},
          {3, "util_read: trace 3"},
          {3, "util_read: trace 4, read returns 2"},
          {3, "util_read: trace 1, nrem = 1"},
          {3, "util_read: trace 2, select returns 0"},
          {3, "util_read: set errno = ETIMEDOUT, return 2"}}},
        {"peer closed",
         {},
         true,
         3,
         -3,
         {{3, "util_read: trace 0, n=3, to=0"},
          {3, "util_read: trace 1, nrem = 3"},
          {3, "util_read: trace 2, select returns 1"},
          {3, "util_read: trace 3"},
          {3, "util_read: trace 4, read returns 0"},
          {3, "util_read: return -3"}}},
    };
    for (const TraceCase &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        SocketPair pair;
        if (!testCase.sent.empty()) {
            SendAll(pair.fd[1], testCase.sent);
        }
        if (testCase.peerCloses) {
            pair.closeEnd(1);
        }
        std::vector<UINT8> received(size_t(testCase.n));
        // The capture starts after the setup, so only util_read's own lines are compared.
        CapturedStderr traces;
        EXPECT_EQ(util_read(pair.fd[0], received.data(), testCase.n, 0), testCase.result);
        EXPECT_EQ(traces.logLines(), testCase.lines);
    }
}

// A directory is always ready but cannot be read (-2); a closed descriptor
// fails the wait itself (-1). Both keep the failing call's errno.
TEST(Gatedio, ReadAndWaitFailuresGiveTheirCodesAndTraces) {
    const int directory = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(directory, 0);
    constexpr int closedJustNow = -100; // closed once the capture has its descriptors
    const std::string closedText = std::to_string(EBADF);
    struct FailureCase {
        const char *name;
        int fd;
        long result;
        int error;
        std::vector<LogLine> lines;
    };
    const std::vector<FailureCase> cases = {
        {"read fails",
         directory,
         -2,
         EISDIR,
         {{3, "util_read: trace 0, n=4, to=1"},
          {3, "util_read: trace 1, nrem = 4"},
          {3, "util_read: trace 2, select returns 1"},
          {3, "util_read: trace 3"},
          {3, "util_read: trace 4, read returns -1"},
          {3, "util_read: return -2"}}},
        {"wait fails",
         closedJustNow,
         -1,
         EBADF,
         {{3, "util_read: trace 0, n=4, to=1"},
          {3, "util_read: trace 1, nrem = 4"},
          {3, "util_read: trace 2, select returns -1"},
          {3, "util_read: set errno = " + closedText + ", return -1"}}},
    };
    for (const FailureCase &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        CapturedStderr traces;
        int fd = testCase.fd;
        // dup takes the lowest free descriptor, and closing it at once leaves a number known to be
        // closed. This is done after the capture is created, because the capture's own dup and
        // tmpfile could otherwise take that number.
        if (fd == closedJustNow) {
            fd = dup(directory);
            ASSERT_GE(fd, 0);
            close(fd);
        }
        UINT8 buffer[4] = {};
        errno = 0;
        EXPECT_EQ(utilRead(fd, buffer, 4, 1000), testCase.result);
        EXPECT_EQ(errno, testCase.error);
        errno = 0;
        EXPECT_EQ(util_read(fd, buffer, 4, 1), testCase.result);
        EXPECT_EQ(errno, testCase.error);
        // The expected lines are util_read's alone, so utilRead, called first, adds no trace
        // lines.
        EXPECT_EQ(traces.logLines(), testCase.lines);
    }
    close(directory);
}

// The write functions, with the time-out each gets in the tests.
struct Writer {
    const char *name;
    std::function<long(int fd, const void *buffer, long n)> write;
};

const std::vector<Writer> &Writers() {
    static const std::vector<Writer> writers = {
        {"utilWrite 100 ms",
         [](int fd, const void *buffer, long n) {
             return static_cast<long>(
                 utilWrite(fd, static_cast<const UINT8 *>(buffer), UINT32(n), 100));
         }},
        {"util_write 0 s",
         [](int fd, const void *buffer, long n) { return util_write(fd, buffer, n, 0); }},
    };
    return writers;
}

TEST(Gatedio, WriteDeliversEveryByteAndKeepsErrno) {
    for (const Writer &writer : Writers()) {
        SCOPED_TRACE(writer.name);
        SocketPair pair;
        const std::vector<UINT8> sent = Pattern(1000);
        errno = EIO;
        EXPECT_EQ(writer.write(pair.fd[1], sent.data(), 1000), 1000);
        // A successful write leaves the caller's errno as it was, unlike the reads, which clear
        // it.
        EXPECT_EQ(errno, EIO);
        std::vector<UINT8> received(1000);
        ASSERT_EQ(read(pair.fd[0], received.data(), 1000), 1000);
        EXPECT_TRUE(received == sent);
    }
}

// The returned count is what the silent reader can later take out: no
// byte is counted that did not go, and none went uncounted.
TEST(Gatedio, WriteToASilentReaderReturnsWhatFitWithTimedOut) {
    // 4 MiB.
    constexpr long size = 1 << 22; // more than any pipe holds
    const std::vector<UINT8> sent = Pattern(size);
    for (const Writer &writer : Writers()) {
        SCOPED_TRACE(writer.name);
        Pipe channel;
        // The write end is non-blocking so no single write blocks past the time-out. The read end
        // is non-blocking so the drain below stops with a failed read once the pipe is empty,
        // since the write end stays open.
        ASSERT_EQ(fcntl(channel.fd[1], F_SETFL, O_NONBLOCK), 0);
        ASSERT_EQ(fcntl(channel.fd[0], F_SETFL, O_NONBLOCK), 0);
        const long written = writer.write(channel.fd[1], sent.data(), size);
        EXPECT_EQ(errno, ETIMEDOUT);
        ASSERT_GT(written, 0);
        ASSERT_LT(written, size);
        std::vector<UINT8> drained;
        UINT8 chunk[65536];
        ssize_t got;
        while ((got = read(channel.fd[0], chunk, sizeof chunk)) > 0) {
            drained.insert(drained.end(), chunk, chunk + got);
        }
        ASSERT_EQ(long(drained.size()), written);
        EXPECT_TRUE(std::equal(drained.begin(), drained.end(), sent.begin()));
    }
}

TEST(Gatedio, WriteToAClosedPeerReturnsMinus1WithTheWriteError) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    // SIGPIPE is ignored during the writes, so writing to a closed peer fails with EPIPE instead
    // of ending the test process. The previous action is restored at the end.
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);
    for (const Writer &writer : Writers()) {
        SCOPED_TRACE(writer.name);
        SocketPair pair;
        pair.closeEnd(0);
        const UINT8 bytes[4] = {1, 2, 3, 4};
        EXPECT_EQ(writer.write(pair.fd[1], bytes, 4), -1);
        EXPECT_EQ(errno, EPIPE);
    }
    sigaction(SIGPIPE, &previous, nullptr);
}

TEST(Gatedio, UtilWriteRefusesCountsItsResultCannotHold) {
    SocketPair pair;
    const UINT8 byte = 0;
    // 0x80000000 is one more than the largest INT32, so a result of that size could not be
    // returned. The call refuses it with EINVAL.
    EXPECT_EQ(utilWrite(pair.fd[1], &byte, 0x80000000u, 100), -1);
    EXPECT_EQ(errno, EINVAL);
}

// A select set holds descriptors 0 to 1023; any other would be written
// outside the set.
TEST(Gatedio, DescriptorsOutsideASelectSetAreRefusedWithBadf) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlim_t needed = 1101;
    const rlimit original = limit;
    // The soft limit is raised to 1101 so that descriptors 1099 and 1100 can exist. The test is
    // skipped when the hard limit forbids this.
    if (limit.rlim_cur < needed) {
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) {
            GTEST_SKIP() << "descriptor limit below " << needed;
        }
        limit.rlim_cur = needed;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    SocketPair pair;
    // Eight bytes are waiting, so a failure comes from the descriptor's number and not from a
    // time-out.
    SendAll(pair.fd[1], Pattern(8));
    const int high = 1100;
    const int highWriter = 1099;
    ASSERT_EQ(dup2(pair.fd[0], high), high);
    ASSERT_EQ(dup2(pair.fd[1], highWriter), highWriter);
    UINT8 buffer[8] = {};
    // -1 is refused with EBADF just as a number above the set is.
    for (const int fd : {high, -1}) {
        SCOPED_TRACE(fd);
        CapturedStderr traces;
        errno = 0;
        EXPECT_EQ(utilRead(fd, buffer, 8, 100), -1);
        EXPECT_EQ(errno, EBADF);
        errno = 0;
        EXPECT_EQ(util_read(fd, buffer, 8, 0), -1);
        EXPECT_EQ(errno, EBADF);
    }
    for (const int fd : {highWriter, -1}) {
        SCOPED_TRACE(fd);
        errno = 0;
        EXPECT_EQ(utilWrite(fd, buffer, 8, 100), -1);
        EXPECT_EQ(errno, EBADF);
        errno = 0;
        EXPECT_EQ(util_write(fd, buffer, 8, 0), -1);
        EXPECT_EQ(errno, EBADF);
    }
    close(high);
    close(highWriter);
    // The original limit is restored after the high descriptors are closed.
    setrlimit(RLIMIT_NOFILE, &original);
}

volatile sig_atomic_t alarms = 0;
constexpr int alarmLimit = 100;

void CountAlarm(int) {
    alarms = alarms + 1;
    // The handler disarms the timer itself after alarmLimit signals, so the signals stop even if
    // the call under test never returns.
    if (alarms >= alarmLimit) {
        itimerval stop{};
        setitimer(ITIMER_REAL, &stop, nullptr);
    }
}

// Signals arrive every 20 ms through a 200 ms time-out. The call goes on
// after each, and since the time-out bounds all its waits together it ends
// while the signals are still coming; a time-out that restarted at every
// wait would only end after the timer gave up (alarmLimit signals).
TEST(Gatedio, InterruptedWaitsGoOnWithinOneTotalTimeOut) {
    Pipe channel;
    struct sigaction count {};
    count.sa_handler = CountAlarm; // no SA_RESTART: select sees EINTR
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGALRM, &count, &previous), 0);
    // The counter is reset before the timer is armed, so only this test's signals are counted.
    alarms = 0;
    const itimerval every20ms{{0, 20000}, {0, 20000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every20ms, nullptr), 0);
    UINT8 byte = 0;
    const INT32 result = utilRead(channel.fd[0], &byte, 1, 200);
    // errno is saved at once, before setitimer and sigaction can change it.
    const int error = errno;
    const itimerval stop{};
    // The timer is stopped before the previous SIGALRM action is restored, so a late signal cannot
    // reach that action, which by default ends the process.
    setitimer(ITIMER_REAL, &stop, nullptr);
    const int seen = alarms;
    sigaction(SIGALRM, &previous, nullptr);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(error, ETIMEDOUT);
    EXPECT_GE(seen, 1) << "the wait was never interrupted";
    // About ten signals fit in 200 ms. A count well below alarmLimit shows the time-out was
    // counted across all the interrupted waits.
    EXPECT_LT(seen, alarmLimit);
}

} // namespace
