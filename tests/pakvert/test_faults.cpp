// The converter under faults, run as a real process: signals in the middle of
// an input, damaged gzip inputs, outputs that cannot be written or fill up,
// a temporary path that is already taken, and a run over very many inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <map>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "channels.h"
#include "helpers.h"
#include "run_process.h"

namespace fs = std::filesystem;
using namespace pakvert_test;
using nuv10synth::ChannelSpec;
using nuv10synth::OwnedRecord;
using nuv10synth::Scenario;

namespace {

const std::string pakvertPath = PAKVERT_BINARY_DIR "/pakvert/pakvert";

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

// A converter started by the test; its standard error is a pipe, which no
// file-size limit of the child reaches.
struct Child {
    pid_t pid = -1;
    int err = -1;
};

// Starts the converter (`program`) in `workdir` with `args`, TMPDIR and the
// leap-second list set; `beforeExec` runs in the child.
Child startPakvert(const std::vector<std::string> &args, const fs::path &workdir,
                   const fs::path &tmpdir, const std::function<void()> &beforeExec = {},
                   const std::string &program = pakvertPath) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    int errPipe[2];
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (in < 0 || dup2(in, 0) < 0 || dup2(errPipe[1], 2) < 0 || chdir(workdir.c_str()) != 0 ||
            setenv("TMPDIR", tmpdir.c_str(), 1) != 0 ||
            setenv("LEAPSECONDS", "/usr/share/zoneinfo/leapseconds", 1) != 0)
            _exit(127);
        if (beforeExec)
            beforeExec();
        testsupport::execProgram(argv);
    }
    close(errPipe[1]);
    return {pid, errPipe[0]};
}

// Reads the child's messages to their end and waits for it.
Ended waitFor(const Child &child) {
    Ended ended;
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(child.err, buffer, sizeof buffer);
        if (got > 0) {
            ended.err.append(buffer, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    close(child.err);
    struct rusage usage {};
    if (wait4(child.pid, &ended.waitStatus, 0, &usage) != child.pid)
        ADD_FAILURE() << "wait4: " << std::strerror(errno);
    ended.maxRssKilobytes = usage.ru_maxrss;
    return ended;
}

class Faults : public ::testing::Test {
  protected:
    ScratchDir dir;
    fs::path out() const { return dir / "out"; }
    fs::path tmp() const { return dir / "tmp"; }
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
        return waitFor(startPakvert(withMap(args), dir.path(), tmp(), beforeExec));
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
        records = writeStream(noiseChannels({"HHZ"}, 3000), dir / "plain.nuv");
        gzipTo(readBytes(dir / "plain.nuv"), dir / "whole.gz");
        gzip = readBytes(dir / "whole.gz");
    }
    void TearDown() override { closeFifo(); }
    void closeFifo() {
        if (fifo >= 0)
            close(fifo);
        fifo = -1;
    }
    // Starts the converter on a fresh fifo `name`.gz and feeds it the first
    // half of the input.
    Child startMidInput(const std::string &name, const std::function<void()> &beforeExec = {}) {
        closeFifo();
        const fs::path path = dir / (name + ".gz");
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
        // Held open for reading too, so the converter's open does not wait
        // for a writer and a write never meets a closed pipe.
        fifo = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fifo, 0);
        const int capacity = fcntl(fifo, F_GETPIPE_SZ);
        EXPECT_GT(gzip.size() / 2, static_cast<size_t>(capacity)) << "make the stream longer";
        const Child child = startPakvert(withMap({name}), dir.path(), tmp(), beforeExec);
        EXPECT_GT(child.pid, 0);
        EXPECT_TRUE(feed(fifo, std::string_view(gzip).substr(0, gzip.size() / 2), child.pid));
        return child;
    }
    fs::path tempFileOf(const Child &child) const {
        return tmp() / ("pakvert" + std::to_string(child.pid));
    }
};

TEST_F(Signals, HangupInterruptAndTerminationRemoveTheTemporaryFileAndEndTheRunBySignal) {
    for (const int signal : {SIGHUP, SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        const Child child = startMidInput("slow" + std::to_string(signal));
        ASSERT_TRUE(fs::exists(tempFileOf(child)));
        ASSERT_EQ(kill(child.pid, signal), 0);
        const Ended ended = waitFor(child);
        EXPECT_TRUE(WIFSIGNALED(ended.waitStatus)) << ended.err;
        if (WIFSIGNALED(ended.waitStatus)) {
            EXPECT_EQ(WTERMSIG(ended.waitStatus), signal);
        }
        EXPECT_FALSE(fs::exists(tempFileOf(child)));
        EXPECT_TRUE(leftInTmp().empty());
    }
}

TEST_F(Signals, AHangupIgnoredWhenTheRunStartedStaysIgnored) {
    const Child child = startMidInput("slow", [] { std::signal(SIGHUP, SIG_IGN); });
    ASSERT_TRUE(fs::exists(tempFileOf(child)));
    ASSERT_EQ(kill(child.pid, SIGHUP), 0);
    ASSERT_TRUE(feed(fifo, std::string_view(gzip).substr(gzip.size() / 2), child.pid));
    // Only the converter holds the fifo now: it sees the end of the input.
    closeFifo();
    const Ended ended = waitFor(child);
    EXPECT_TRUE(ended.exited(0)) << ended.err;
    EXPECT_TRUE(leftInTmp().empty());
    EXPECT_EQ(samplesWritten(out(), "ST1.XX.HHZ.00"), samplesBefore(records, "HHZ", UINT64_MAX));
}

// ---------------------------------------------------------------- damaged gzip inputs

TEST_F(Faults, DamagedGzipInputIsReportedAndEverythingBeforeTheDamageIsConverted) {
    const auto records = writeStream(noiseChannels({"HHZ"}, 400), dir / "plain.nuv");
    const std::string plain = readBytes(dir / "plain.nuv");
    // The second part begins with a packet, so the first holds whole packets only.
    const std::uint64_t firstPart = records[records.size() / 2].info.byteOffset;
    const TwoPartGzip gz = gzipInTwoParts(plain, firstPart);
    ASSERT_GT(gz.bytes.size(), gz.secondPartAt + 8);

    std::string noBlockType = gz.bytes;
    noBlockType[gz.secondPartAt] = static_cast<char>(noBlockType[gz.secondPartAt] | 0x06);
    std::string badCrc = gz.bytes;
    badCrc[gz.bytes.size() - 8] = static_cast<char>(~badCrc[gz.bytes.size() - 8]);
    std::string badLength = gz.bytes;
    badLength[gz.bytes.size() - 1] = static_cast<char>(~badLength[gz.bytes.size() - 1]);
    struct Case {
        const char *name;
        std::string bytes;
        const char *reason;
        std::uint64_t intact; // plain bytes in front of the damage
    };
    const Case cases[] = {
        {"cut", gz.bytes.substr(0, gz.secondPartAt), "unexpected end of file", firstPart},
        {"noblocktype", noBlockType, "invalid block type", firstPart},
        {"badcrc", badCrc, "incorrect data check", plain.size()},
        {"badlength", badLength, "incorrect length check", plain.size()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out());
        writeTextFile(dir / (std::string(c.name) + ".gz"), c.bytes);
        const Ended ended = run({c.name});
        EXPECT_TRUE(ended.exited(1)) << ended.err;
        EXPECT_NE(ended.err.find(std::string("Error: gzip input ") + c.name +
                                 ".gz is damaged or incomplete: " + c.reason + "\n"),
                  std::string::npos)
            << ended.err;
        const std::vector<double> expected = samplesBefore(records, "HHZ", c.intact);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(samplesWritten(out(), "ST1.XX.HHZ.00"), expected);
        EXPECT_TRUE(leftInTmp().empty());
    }
}

// ---------------------------------------------------------------- outputs that cannot be written

// Runs the child as an unprivileged user: permission bits do not stop root.
void asUnprivilegedUser() {
    if (geteuid() != 0)
        return;
    constexpr uid_t Nobody = 65534;
    if (setgroups(0, nullptr) != 0 || setgid(Nobody) != 0 || setuid(Nobody) != 0)
        _exit(126);
}

// The unprivileged child must reach the map, the input and the program,
// whose build directory may be closed to other users: it runs a copy of the
// program in the test's own directory `dir`, opened to others.
fs::path programOpenToOthers(const fs::path &dir) {
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                             fs::perms::group_read | fs::perms::others_read);
    const fs::path program = dir / "pakvert";
    fs::copy_file(pakvertPath, program);
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    return program;
}

// Whether the user asUnprivilegedUser() becomes can start `program` and
// reach `dir`.
bool unprivilegedUserReaches(const fs::path &program, const fs::path &dir) {
    const pid_t pid = fork();
    if (pid == 0) {
        asUnprivilegedUser();
        _exit(access(program.c_str(), X_OK) == 0 && access(dir.c_str(), X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

TEST_F(Faults, OutputThatCannotBeCreatedIsReportedAndFailsTheRunWhileOtherStreamsAreWritten) {
    const auto records = writeStream(noiseChannels({"HHZ", "BHZ"}, 20), dir / "in.nuv");
    const fs::path program = programOpenToOthers(dir.path());
    const bool unprivilegedRuns = unprivilegedUserReaches(program, dir.path());
    const fs::path locked = dir / "locked";
    const std::string hhz = "ST1.XX.HHZ.00";
    const double beg = recordsOf(records, "HHZ").front()->info.beg;
    const std::string hhzFile = hhz + "." + fileTime(beg);
    struct Case {
        const char *name;
        fs::path outdir;
        std::function<void()> prepare;
        std::string message; // after "Error: "
        const char *reason;
        bool beforeInput;  // no stream could be written: the run ends before it reads input
        bool unprivileged; // the case rests on permission bits
    };
    const Case cases[] = {
        {"the output directory is a file", dir / "afile",
         [&] { writeTextFile(dir / "afile", "x"); },
         "Cannot create directory " + (dir / "afile" / hhz).string() + "\n", "Not a directory",
         true, false},
        {"a stream directory is a file", out(),
         [&] {
             fs::create_directories(out());
             writeTextFile(out() / hhz, "x");
         },
         "Opening file " + (out() / hhz / hhzFile).string() + " file#=0 errno=20\n",
         "Not a directory", false, false},
        {"the output directory cannot be created", locked / "out",
         [&] {
             fs::create_directories(locked);
             fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
         },
         "Cannot create directory " + (locked / "out").string() + "\n", "Permission denied", true,
         true},
        {"the output directory is not writable", locked,
         [&] {
             fs::create_directories(locked);
             fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
         },
         "Cannot create directory " + (locked / hhz).string() + "\n", "Permission denied", true,
         true},
        {"an output file is not writable", locked,
         [&] {
             fs::create_directories(locked / hhz);
             writeTextFile(locked / hhz / hhzFile, "keep");
             fs::permissions(locked / hhz / hhzFile,
                             fs::perms::owner_read | fs::perms::others_read);
             fs::permissions(locked, fs::perms::owner_all | fs::perms::others_all);
         },
         "Opening file " + (locked / hhz / hhzFile).string() + " file#=0 errno=13\n",
         "Permission denied", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.unprivileged && !unprivilegedRuns)
            continue;
        fs::remove_all(locked);
        fs::remove_all(out());
        c.prepare();
        const Ended ended = waitFor(startPakvert(
            {"-m", (dir / "chan.map").string(), "-o", c.outdir.string(), "-z", "in.nuv"},
            dir.path(), tmp(), c.unprivileged ? asUnprivilegedUser : std::function<void()>{},
            program));
        EXPECT_TRUE(ended.exited(1)) << ended.err;
        EXPECT_EQ(count(ended.err, "Error: " + c.message), 1u) << ended.err;
        EXPECT_NE(ended.err.find(std::string(": ") + c.reason + "\n"), std::string::npos)
            << ended.err;
        if (c.beforeInput) {
            EXPECT_EQ(ended.err.find("Processing file"), std::string::npos) << ended.err;
            EXPECT_EQ(ended.err.find("no output file open"), std::string::npos) << ended.err;
            continue;
        }
        // The samples that could not be written are counted out loud.
        EXPECT_NE(ended.err.find("Error: pakvert_cvt_and_out: " + hhz +
                                 ": no output file open, 2000 samples not written\n"),
                  std::string::npos)
            << ended.err;
        EXPECT_EQ(count(ended.err, "no output file open"), 1u) << ended.err;
        EXPECT_EQ(samplesWritten(c.outdir, "ST2.XX.BHZ.00"), samplesOf(recordsOf(records, "BHZ")));
    }
    if (fs::exists(locked))
        fs::permissions(locked, fs::perms::owner_all, fs::perm_options::add);
    if (!unprivilegedRuns)
        GTEST_SKIP() << "the cases that rest on permission bits need user 65534 to reach "
                     << dir.path() << " (below TMPDIR), which it cannot";
}

TEST_F(Faults, OutputDirectoryIsCheckedOnlyForWhatTheRunWillMakeInIt) {
    const auto records = writeStream(noiseChannels({"HHZ", "BHZ"}, 20), dir / "in.nuv");
    const fs::path program = programOpenToOthers(dir.path());
    if (!unprivilegedUserReaches(program, dir.path()))
        GTEST_SKIP() << "needs user 65534 to reach " << dir.path() << " (below TMPDIR)";
    const fs::path open = dir / "open";
    const fs::path locked = dir / "locked";
    const fs::perms everyone = fs::perms::owner_all | fs::perms::others_all;
    const fs::perms readOnly = fs::perms::owner_read | fs::perms::owner_exec |
                               fs::perms::others_read | fs::perms::others_exec;
    struct Case {
        const char *name;
        fs::path outdir;
        std::function<void()> prepare;
    };
    const Case cases[] = {
        {"a missing output directory is made in a writable parent", open / "out",
         [&] {
             fs::create_directories(open);
             fs::permissions(open, everyone);
         }},
        // LHZ sends no packet, but the map names it: its directory is wanted too.
        {"an output directory that is not writable holds every stream directory", locked,
         [&] {
             for (const char *stream : {"ST1.XX.HHZ.00", "ST2.XX.BHZ.00", "ST3.XX.LHZ.00"}) {
                 fs::create_directories(locked / stream);
                 fs::permissions(locked / stream, everyone);
             }
             fs::permissions(locked, readOnly);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const fs::path &made : {open, locked}) {
            if (fs::exists(made))
                fs::permissions(made, fs::perms::owner_all, fs::perm_options::add);
            fs::remove_all(made);
        }
        c.prepare();
        const Ended ended = waitFor(startPakvert(
            {"-m", (dir / "chan.map").string(), "-o", c.outdir.string(), "-z", "in.nuv"},
            dir.path(), tmp(), asUnprivilegedUser, program));
        EXPECT_TRUE(ended.exited(0)) << ended.err;
        EXPECT_EQ(ended.err.find("Error"), std::string::npos) << ended.err;
        EXPECT_EQ(samplesWritten(c.outdir, "ST1.XX.HHZ.00"), samplesOf(recordsOf(records, "HHZ")));
        EXPECT_EQ(samplesWritten(c.outdir, "ST2.XX.BHZ.00"), samplesOf(recordsOf(records, "BHZ")));
    }
    if (fs::exists(locked))
        fs::permissions(locked, fs::perms::owner_all, fs::perm_options::add);
}

// ---------------------------------------------------------------- a full disk

// Records the converter says it wrote (-d traces), per stream.
int recordsReported(const std::string &err, const std::string &sncl) {
    const std::string marker = "Debug: pakvert_cvt_and_out: " + sncl + ": output: #mSEED blocks = ";
    int total = 0;
    for (size_t at = err.find(marker); at != std::string::npos; at = err.find(marker, at + 1))
        total += std::stoi(err.substr(at + marker.size()));
    return total;
}

TEST_F(Faults, DiskFillingDuringWritesFailsTheRunAndEveryRecordReportedIsOnDisk) {
    // HHZ breaks into a timeseries of one record every 10 packets; BHZ is one timeseries.
    Scenario scenario = noiseChannels({"HHZ", "BHZ"}, 60);
    for (std::int64_t packet = 10; packet < 60; packet += 10) {
        nuv10synth::Event gap = eventAt(nuv10synth::EventKind::Gap, packet);
        gap.channel = "HHZ";
        gap.gapSamples = 500;
        scenario.events.push_back(gap);
    }
    const auto records = writeStream(scenario, dir / "in.nuv");
    const std::string hhz = "ST1.XX.HHZ.00";
    const fs::path hhzFile =
        out() / hhz / (hhz + "." + fileTime(recordsOf(records, "HHZ").front()->info.beg));
    struct Case {
        const char *name;
        std::function<void()> prepare;    // in the test, before the run
        std::function<void()> beforeExec; // in the child
        bool hhzRecordsFit;               // some of HHZ's timeseries fit before the disk is full
        bool bhzWritten;
    };
    const Case cases[] = {
        {"the output file is a device that is always full",
         [&] {
             fs::create_directories(hhzFile.parent_path());
             fs::create_symlink("/dev/full", hhzFile);
         },
         {},
         false,
         true},
        {"no file may grow past three records",
         {},
         [] {
             std::signal(SIGXFSZ, SIG_IGN);
             struct rlimit limit {
                 3 * 4096, 3 * 4096
             };
             if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                 _exit(126);
         },
         true,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out());
        if (c.prepare)
            c.prepare();
        const Ended ended = run({"-d", "-z", "in.nuv"}, c.beforeExec);
        EXPECT_TRUE(ended.exited(1)) << ended.err.substr(0, 4000);
        EXPECT_NE(ended.err.find("Error: pakvert_cvt_and_out: Writing miniseed output, errno="),
                  std::string::npos)
            << ended.err;
        for (const std::string &sncl : {hhz, std::string("ST2.XX.BHZ.00")}) {
            SCOPED_TRACE(sncl);
            // Every record reported is on disk, in order, with the stream's first samples.
            const int reported = recordsReported(ended.err, sncl);
            std::vector<MseedRecord> onDisk;
            for (const fs::path &file : filesBelow(out() / sncl)) {
                const auto held = readMiniSeed(file);
                onDisk.insert(onDisk.end(), held.begin(), held.end());
            }
            ASSERT_GE(static_cast<int>(onDisk.size()), reported);
            std::vector<double> samples;
            for (int r = 0; r < reported; ++r)
                samples.insert(samples.end(), onDisk[r].samples.begin(), onDisk[r].samples.end());
            const std::vector<double> all =
                samplesOf(recordsOf(records, sncl == hhz ? "HHZ" : "BHZ"));
            ASSERT_LE(samples.size(), all.size());
            EXPECT_TRUE(std::equal(samples.begin(), samples.end(), all.begin()));
            if (sncl == hhz) {
                // The disk filled part way through HHZ's timeseries.
                EXPECT_EQ(reported > 0, c.hhzRecordsFit) << reported;
                EXPECT_LT(samples.size(), all.size());
            } else if (c.bhzWritten) {
                EXPECT_EQ(samples, all);
            }
        }
    }
}

// For the child: puts a file system of `bytes` over `out`, runs the
// converter in a process of its own and, once it has ended, copies what
// `out` holds to `seen`, where the test can read it; ends with the
// converter's status (125: no mount namespace for the test).
std::function<void()> onSmallFileSystem(const fs::path &out, const fs::path &seen, size_t bytes) {
    return [=] {
        if (!smallFileSystemAt(out.string(), bytes))
            _exit(125);
        const pid_t converter = fork();
        if (converter == 0)
            return; // on to the converter
        int status = 0;
        if (converter < 0 || waitpid(converter, &status, 0) != converter)
            _exit(126);
        std::error_code error;
        fs::copy(out, seen, fs::copy_options::recursive, error);
        _exit(!error && WIFEXITED(status) ? WEXITSTATUS(status) : 126);
    };
}

TEST_F(Faults, ContinuingTimeseriesThatNoLongerFitsKeepsOnlyItsEarlierCopy) {
    // Three inputs of ten records each; the output has room for twenty-four.
    const auto records = writeStream(noiseChannels({"HHZ"}, 600), dir / "s.nuv");
    const std::string stream = readBytes(dir / "s.nuv");
    const auto packets = recordsOf(records, "HHZ");
    for (int part = 0; part < 3; ++part) {
        const auto from = packets[static_cast<size_t>(part) * 200]->info.byteOffset;
        const auto to = part == 2 ? stream.size() : packets[(part + 1) * 200u]->info.byteOffset;
        writeTextFile(dir / ("p" + std::to_string(part)), stream.substr(from, to - from));
    }
    const std::string hhz = "ST1.XX.HHZ.00";
    const fs::path file = hhz + "/" + hhz + "." + fileTime(packets.front()->info.beg);
    const std::vector<double> all = samplesOf(packets);
    const std::vector<double> firstTwo(all.begin(), all.begin() + 40000);
    constexpr size_t Room = 24 * 4096;

    enum class Limit { None, FileSize, FileSystem };
    struct Case {
        const char *name;
        Limit limit;
        const char *variable; // the way a continuing timeseries is written
        const char *value;
    };
    const Case cases[] = {
        {"records taken over, room enough", Limit::None, "", ""},
        {"records taken over, file size limit", Limit::FileSize, "", ""},
        {"records taken over, full file system", Limit::FileSystem, "", ""},
        {"repacked from the copy, full file system", Limit::FileSystem, "PAKVERT_REPACK_CHUNK",
         "7000"},
        {"packed in full, full file system", Limit::FileSystem, "PAKVERT_FULL_REPACK", "1"},
        {"packed in full, room enough", Limit::None, "PAKVERT_FULL_REPACK", "1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path seen = dir / "seen";
        fs::remove_all(out());
        fs::remove_all(seen);
        fs::create_directory(out());
        const auto small = onSmallFileSystem(out(), seen, Room);
        const Ended ended = run({"-z", "p0", "p1", "p2"}, [&] {
            if (*c.variable != '\0')
                setenv(c.variable, c.value, 1);
            if (c.limit == Limit::FileSize) {
                std::signal(SIGXFSZ, SIG_IGN);
                struct rlimit limit {
                    Room, Room
                };
                if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                    _exit(126);
            } else if (c.limit == Limit::FileSystem) {
                small();
            }
        });
        if (c.limit == Limit::FileSystem && ended.exited(125)) {
            ADD_FAILURE() << "no mount namespace of its own for the test; case not run";
            continue;
        }
        const fs::path written = (c.limit == Limit::FileSystem ? seen : out()) / file;
        std::vector<double> samples;
        for (const MseedRecord &record : readMiniSeed(written))
            samples.insert(samples.end(), record.samples.begin(), record.samples.end());
        if (c.limit == Limit::None) {
            EXPECT_TRUE(ended.exited(0)) << ended.err;
            EXPECT_EQ(samples, all);
            continue;
        }
        // The third write did not fit: the file holds the copy of the second,
        // every sample once, and the message names the stream, the file and
        // the error of the call that failed.
        EXPECT_TRUE(ended.exited(1)) << ended.err;
        EXPECT_EQ(samples, firstTwo);
        const int error = c.limit == Limit::FileSize ? EFBIG : ENOSPC;
        EXPECT_NE(ended.err.find("Error: pakvert_cvt_and_out: Writing miniseed output, errno=" +
                                 std::to_string(error) + "\nError: " + hhz + ": writing " +
                                 (out() / file).string() + ": "),
                  std::string::npos)
            << ended.err;
        EXPECT_NE(ended.err.find(std::string(": ") + std::strerror(error) +
                                 "; nothing of this write is left in it, the earlier copy of the "
                                 "timeseries stays in it\n"),
                  std::string::npos)
            << ended.err;
        EXPECT_EQ(count(ended.err, "Error: "), 2u) << ended.err;
    }
}

TEST_F(Faults, FullCopyThatDoesNotFitInAFileOfItsOwnLeavesNothingThere) {
    // A gap in the first input breaks HHZ: the start of the second
    // timeseries follows the first in the input's file. The second input's
    // full copy of it goes into a file of its own name, for which the file
    // system has room (or not).
    Scenario scenario = noiseChannels({"HHZ"}, 400);
    nuv10synth::Event gap = eventAt(nuv10synth::EventKind::Gap, 20);
    gap.gapPackets = 1;
    scenario.events = {gap};
    const auto records = writeStream(scenario, dir / "s.nuv");
    const std::string stream = readBytes(dir / "s.nuv");
    const auto packets = recordsOf(records, "HHZ");
    const auto split = packets[200]->info.byteOffset;
    writeTextFile(dir / "p0", stream.substr(0, split));
    writeTextFile(dir / "p1", stream.substr(split));
    const std::string hhz = "ST1.XX.HHZ.00";
    const fs::path seen = dir / "seen";
    for (const size_t room : {32 * 4096, 24 * 4096}) {
        SCOPED_TRACE(room);
        fs::remove_all(out());
        fs::remove_all(seen);
        fs::create_directory(out());
        const Ended ended = run({"-z", "p0", "p1"}, onSmallFileSystem(out(), seen, room));
        if (ended.exited(125)) {
            ADD_FAILURE() << "no mount namespace of its own for the test; case not run";
            continue;
        }
        std::vector<double> samples;
        for (const fs::path &file : filesBelow(seen / hhz)) {
            if (fs::file_size(file) == 0)
                continue; // an empty file is no MiniSEED file
            for (const MseedRecord &record : readMiniSeed(file))
                samples.insert(samples.end(), record.samples.begin(), record.samples.end());
        }
        if (room == 32 * 4096) {
            EXPECT_TRUE(ended.exited(0)) << ended.err;
            EXPECT_EQ(samples, samplesOf(packets));
            continue;
        }
        // Only the first input's copy, every sample once; the file of the
        // full copy holds nothing.
        EXPECT_TRUE(ended.exited(1)) << ended.err;
        EXPECT_EQ(samples, samplesBefore(records, "HHZ", split));
        const fs::path fullCopy = seen / hhz / (hhz + "." + fileTime(packets[20]->info.beg));
        EXPECT_EQ(fs::file_size(fullCopy), 0u);
        EXPECT_NE(ended.err.find(
                      "Error: " + hhz + ": writing " +
                      (out() / hhz / fullCopy.filename()).string() +
                      ": posix_fallocate: " + std::strerror(ENOSPC) +
                      "; nothing of this write is left in it, the earlier copy of the "
                      "timeseries stays in " +
                      (out() / hhz / (hhz + "." + fileTime(packets[0]->info.beg))).string() + "\n"),
                  std::string::npos)
            << ended.err;
    }
}

TEST_F(Faults, DiskFillingUnderTheTemporaryFileIsReportedAndWhatItHoldsIsConverted) {
    // The unmapped channels make the temporary file large and the output small.
    const auto records = writeStream(
        noiseChannels({"HHZ", "EHZ", "EHN", "EHE", "ENZ", "ENN", "ENE"}, 200), dir / "plain.nuv");
    const std::string plain = readBytes(dir / "plain.nuv");
    gzipTo(plain, dir / "big.gz");
    constexpr rlim_t Limit = 300000;
    ASSERT_GT(plain.size(), 2 * Limit);

    const Ended ended = run({"big"}, [] {
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {
            Limit, Limit
        };
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(126);
    });
    EXPECT_TRUE(ended.exited(1)) << ended.err;
    EXPECT_NE(ended.err.find("Error: writing temporary file " + tmp().string() + "/pakvert"),
              std::string::npos)
        << ended.err;
    EXPECT_NE(ended.err.find(": File too large\n"), std::string::npos) << ended.err;
    const std::vector<double> expected = samplesBefore(records, "HHZ", Limit);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(samplesWritten(out(), "ST1.XX.HHZ.00"), expected) << ended.err;
    EXPECT_TRUE(leftInTmp().empty());
}

// A file-size limit is met by the write that crosses it: the run reports
// that write and ends with status 1, not by the signal the system sends for
// it, and its temporary file goes with it.
TEST_F(Faults, AFileSizeLimitFailsTheWriteThatMeetsItNotTheRun) {
    const auto records =
        writeStream(noiseChannels({"HHZ", "EHZ", "EHN", "EHE"}, 200), dir / "plain.nuv");
    const std::string plain = readBytes(dir / "plain.nuv");
    gzipTo(plain, dir / "big.gz");
    struct Case {
        const char *name;
        std::vector<std::string> args;
        rlim_t limit;
        const char *message; // nullptr: the run succeeds
    };
    const Case cases[] = {
        {"the temporary file of a gzip input", {"big"}, 100000, ": File too large\n"},
        {"an output file", {"-z", "plain.nuv"}, 3 * 4096, "Writing miniseed output"},
        {"a limit every file keeps under", {"big"}, 2 * plain.size(), nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out());
        const rlim_t limit = c.limit;
        const Ended ended = run(c.args, [limit] {
            std::signal(SIGXFSZ, SIG_DFL); // as a shell under `ulimit -f` leaves it
            struct rlimit fileSize {
                limit, limit
            };
            if (setrlimit(RLIMIT_FSIZE, &fileSize) != 0)
                _exit(126);
        });
        EXPECT_TRUE(ended.exited(c.message != nullptr ? 1 : 0))
            << "wait status " << ended.waitStatus << "\n"
            << ended.err;
        if (c.message != nullptr) {
            EXPECT_NE(ended.err.find(c.message), std::string::npos) << ended.err;
        } else {
            EXPECT_EQ(samplesWritten(out(), "ST1.XX.HHZ.00"), samplesOf(recordsOf(records, "HHZ")));
        }
        EXPECT_TRUE(leftInTmp().empty());
    }
}

// ---------------------------------------------------------------- a taken temporary path

// What lies at the child's temporary path before the converter starts. The
// child plants it under its own pid, between fork and exec.
enum class Planted { LinkToFile, DanglingLink, StaleFile };

std::function<void()> plant(Planted what, const fs::path &tmpdir, const fs::path &target,
                            std::optional<uid_t> owner) {
    return [=] {
        const std::string path = (tmpdir / ("pakvert" + std::to_string(getpid()))).string();
        bool ok = false;
        switch (what) {
        case Planted::LinkToFile:
        case Planted::DanglingLink:
            ok = symlink(target.c_str(), path.c_str()) == 0;
            break;
        case Planted::StaleFile: {
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            ok = fd >= 0 && write(fd, "stale", 5) == 5 && close(fd) == 0;
            break;
        }
        }
        if (!ok || (owner && lchown(path.c_str(), *owner, *owner) != 0))
            _exit(125);
    };
}

TEST_F(Faults, OurOwnLeftoverAtTheTemporaryPathIsReplacedWithoutFollowingIt) {
    const auto records = writeStream(noiseChannels({"HHZ"}, 20), dir / "plain.nuv");
    gzipTo(readBytes(dir / "plain.nuv"), dir / "day.gz");
    const fs::path victim = dir / "victim";
    const fs::path nowhere = dir / "nowhere";
    struct Case {
        const char *name;
        Planted what;
        fs::path target;
    };
    const Case cases[] = {
        {"a link to a file", Planted::LinkToFile, victim},
        {"a link to nothing", Planted::DanglingLink, nowhere},
        {"a file of an earlier run", Planted::StaleFile, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out());
        writeTextFile(victim, "must stay as it is");
        const Ended ended = run({"day"}, plant(c.what, tmp(), c.target, std::nullopt));
        EXPECT_TRUE(ended.exited(0)) << ended.err;
        EXPECT_EQ(readBytes(victim), "must stay as it is");
        EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere)));
        EXPECT_TRUE(fs::is_empty(tmp()));
        EXPECT_EQ(samplesWritten(out(), "ST1.XX.HHZ.00"), samplesOf(recordsOf(records, "HHZ")));
    }
}

// The pid of a process that has ended and been reaped.
pid_t endedProcess() {
    const pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    int status = 0;
    waitpid(pid, &status, 0);
    return pid;
}

TEST_F(Faults, TemporaryFilesOfEndedRunsOfTheUserAreRemovedAndNothingElse) {
    const auto records = writeStream(noiseChannels({"HHZ"}, 20), dir / "plain.nuv");
    gzipTo(readBytes(dir / "plain.nuv"), dir / "day.gz");
    const fs::path victim = dir / "victim";
    writeTextFile(victim, "must stay as it is");
    const std::string ended = std::to_string(endedProcess());
    const std::string endedToo = std::to_string(endedProcess());
    const std::string endedAlso = std::to_string(endedProcess());
    const std::string running = std::to_string(getpid());

    const fs::path stale = tmp() / ("pakvert" + ended);
    writeTextFile(stale, "left by a killed run");
    const fs::path kept[] = {
        tmp() / ("pakvert" + running),      // its run goes on
        tmp() / ("pakvert0" + ended),       // not a name a run gives
        tmp() / ("pakvert" + ended + ".1"), // neither
        tmp() / ("Pakvert" + ended),
    };
    for (const fs::path &file : kept)
        writeTextFile(file, "kept");
    const fs::path link = tmp() / ("pakvert" + endedToo);
    fs::create_symlink(victim, link);
    const fs::path directory = tmp() / ("pakvert" + endedAlso);
    fs::create_directory(directory);
    std::optional<fs::path> othersStale;
    if (geteuid() == 0) {
        othersStale = tmp() / ("pakvert" + std::to_string(endedProcess()));
        writeTextFile(*othersStale, "another user's");
        ASSERT_EQ(chown(othersStale->c_str(), 65534, 65534), 0);
    }

    const Ended result = run({"day"});
    EXPECT_TRUE(result.exited(0)) << result.err;
    EXPECT_EQ(samplesWritten(out(), "ST1.XX.HHZ.00"), samplesOf(recordsOf(records, "HHZ")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(stale)));
    EXPECT_EQ(count(result.err, "Warning: removed "), 1u) << result.err;
    EXPECT_NE(result.err.find("Warning: removed " + stale.string() + ", left behind by process " +
                              ended + ", which has ended\n"),
              std::string::npos)
        << result.err;
    for (const fs::path &file : kept)
        EXPECT_EQ(readBytes(file), "kept") << file;
    EXPECT_EQ(fs::read_symlink(link), victim);
    EXPECT_EQ(readBytes(victim), "must stay as it is");
    EXPECT_TRUE(fs::is_directory(directory));
    if (othersStale) {
        EXPECT_EQ(readBytes(*othersStale), "another user's");
    }
}

TEST_F(Faults, AnotherUsersFileOrLinkAtTheTemporaryPathIsLeftAloneAndFailsTheRun) {
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can make a file that belongs to another user";
    constexpr uid_t Other = 65534;
    writeStream(noiseChannels({"HHZ"}, 20), dir / "plain.nuv");
    gzipTo(readBytes(dir / "plain.nuv"), dir / "day.gz");
    const fs::path victim = dir / "victim";
    struct Case {
        const char *name;
        Planted what;
    };
    const Case cases[] = {
        {"another user's link", Planted::LinkToFile},
        {"another user's file", Planted::StaleFile},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp());
        fs::create_directory(tmp());
        writeTextFile(victim, "must stay as it is");
        const Child child =
            startPakvert(withMap({"day"}), dir.path(), tmp(), plant(c.what, tmp(), victim, Other));
        const Ended ended = waitFor(child);
        const fs::path taken = tmp() / ("pakvert" + std::to_string(child.pid));
        EXPECT_TRUE(ended.exited(1)) << ended.err;
        EXPECT_NE(ended.err.find("Error: cannot create temporary file " + taken.string() +
                                 ": File exists\n"),
                  std::string::npos)
            << ended.err;
        EXPECT_EQ(readBytes(victim), "must stay as it is");
        struct stat after {};
        ASSERT_EQ(lstat(taken.c_str(), &after), 0);
        EXPECT_EQ(after.st_uid, Other);
        if (c.what == Planted::LinkToFile) {
            EXPECT_EQ(fs::read_symlink(taken), victim);
        } else {
            EXPECT_EQ(readBytes(taken), "stale");
        }
        EXPECT_FALSE(fs::exists(out()));
    }
}

// ---------------------------------------------------------------- very many inputs

// Inputs of one packet of each of three channels, every packet a timeseries
// of its own: each input rewrites the files of the one before and opens new
// ones. The run must not hold on to descriptors or memory per input.
class ManyInputs : public Faults {
  protected:
    // The sanitizer builds are there to find leaks and races, at many times
    // the cost of an input: a tenth of the inputs keeps their runs short.
    static constexpr int Inputs = AddressSanitizer || ThreadSanitizer ? 1000 : 10000;
    static constexpr int FewInputs = 100;
    static constexpr long PeakSlackKilobytes = 4096;
    std::map<std::string, std::vector<double>> samples; // by channel, in input order
    std::vector<std::string> names;

    void SetUp() override {
        Faults::SetUp();
        // Two mapped channels and one that is not.
        Scenario scenario = noiseChannels({"HHZ", "BHZ", "EHZ"}, 1);
        for (ChannelSpec &channel : scenario.channels)
            channel.samplesPerPacket = 10;
        const std::int64_t startNanos = scenario.digitizer.startNanos;
        const std::uint64_t startSys = scenario.digitizer.sysAtStart;
        constexpr std::int64_t ApartSeconds = 10;
        for (int k = 0; k < Inputs; ++k) {
            scenario.digitizer.startNanos = startNanos + k * ApartSeconds * 1000000000;
            scenario.digitizer.sysAtStart =
                startSys + static_cast<std::uint64_t>(k) * ApartSeconds * 100000; // tics
            scenario.seed = static_cast<std::uint64_t>(k) + 1;
            std::vector<std::uint8_t> bytes;
            std::vector<OwnedRecord> written;
            std::string error;
            ASSERT_TRUE(nuv10synth::generateToMemory(scenario, bytes, written, error)) << error;
            names.push_back("in" + std::to_string(k));
            writeTextFile(dir / names.back(), std::string(bytes.begin(), bytes.end()));
            for (OwnedRecord &record : written)
                samples[record.channelName].insert(samples[record.channelName].end(),
                                                   record.samples.begin(), record.samples.end());
        }
    }
    // Converts the first `count` inputs with few descriptors allowed.
    Ended convert(int count) {
        fs::remove_all(out());
        std::vector<std::string> args{"-z", "-b", "512"};
        args.insert(args.end(), names.begin(), names.begin() + count);
        return run(args, [] {
            setenv("PAKVERT_REPORT_RESOURCES", "1", 1);
            if (AddressSanitizer) {
                // Freed memory is used again at once rather than held back,
                // so that only what the run keeps adds to its peak.
                const char *given = std::getenv("ASAN_OPTIONS");
                const std::string options =
                    std::string(given != nullptr ? given : "") + ":quarantine_size_mb=0";
                setenv("ASAN_OPTIONS", options.c_str(), 1);
            }
            // Enough for the run's own needs; one more descriptor kept per
            // input would use them up long before the end.
            struct rlimit limit {
                32, 32
            };
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
                _exit(126);
        });
    }
};

// What the converter says of its descriptors and peak memory at the end.
struct Resources {
    int descriptors = -1;
    long peakKilobytes = -1;
};

Resources resourcesReported(const std::string &err) {
    Resources resources;
    const size_t at = err.rfind("Resources: ");
    if (at != std::string::npos)
        std::sscanf(err.c_str() + at, "Resources: descriptors=%d peak_resident_kb=%ld",
                    &resources.descriptors, &resources.peakKilobytes);
    return resources;
}

TEST_F(ManyInputs, ThousandsOfInputsNeedNoMoreDescriptorsOrMemoryThanAHundred) {
    const Ended few = convert(FewInputs);
    ASSERT_TRUE(few.exited(0)) << few.err.substr(0, 2000);
    const Ended many = convert(Inputs);
    ASSERT_TRUE(many.exited(0)) << many.err.substr(0, 2000);
    EXPECT_EQ(many.err.find("Error"), std::string::npos) << many.err.substr(0, 2000);
    const Resources fewUsed = resourcesReported(few.err);
    const Resources manyUsed = resourcesReported(many.err);
    ASSERT_GT(fewUsed.descriptors, 0) << few.err.substr(0, 2000);
    ASSERT_GT(fewUsed.peakKilobytes, 0);
    EXPECT_EQ(manyUsed.descriptors, fewUsed.descriptors);
    // A peak that grew with the inputs would be far above this.
    EXPECT_LT(manyUsed.peakKilobytes, fewUsed.peakKilobytes + PeakSlackKilobytes)
        << fewUsed.peakKilobytes << " kB for " << FewInputs << " inputs, " << manyUsed.peakKilobytes
        << " kB for " << Inputs;
    for (const auto &[channel, sncl] :
         {std::pair{"HHZ", "ST1.XX.HHZ.00"}, std::pair{"BHZ", "ST2.XX.BHZ.00"}}) {
        SCOPED_TRACE(sncl);
        EXPECT_EQ(samplesWritten(out(), sncl), samples[channel]);
    }
}

// ---------------------------------------------------------------- the memory bound

// The samples a run buffers are bounded by PAKVERT_MAX_MEMORY, all channels
// together: past it the run ends with a message naming the channel and its
// samples, before the system would end it without one.
TEST_F(Faults, SamplesBufferedPastTheMemoryLimitEndTheRunWithAMessage) {
    // 160,000 samples of HHZ alone (640,000 bytes), and of HHZ and BHZ each.
    const auto alone = writeStream(noiseChannels({"HHZ"}, 1600), dir / "alone.nuv");
    const auto both = writeStream(noiseChannels({"HHZ", "BHZ"}, 1600), dir / "both.nuv");
    struct Case {
        const char *input;
        const char *limit;
        const char *refused; // the stream named, nullptr: the run succeeds
    };
    const Case cases[] = {
        {"alone.nuv", "500K", "ST1.XX.HHZ.00"},
        {"alone.nuv", "1M", nullptr},
        {"both.nuv", "1M", "ST1.XX.HHZ.00"}, // each fits alone, not both
        {"both.nuv", "1400000", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.input) + " under " + c.limit);
        fs::remove_all(out());
        const std::string limit = c.limit;
        const Ended ended =
            run({"-z", c.input}, [limit] { setenv("PAKVERT_MAX_MEMORY", limit.c_str(), 1); });
        if (c.refused == nullptr) {
            EXPECT_TRUE(ended.exited(0)) << ended.err;
            const auto &records = std::string(c.input) == "alone.nuv" ? alone : both;
            EXPECT_EQ(samplesWritten(out(), "ST1.XX.HHZ.00"), samplesOf(recordsOf(records, "HHZ")));
            continue;
        }
        EXPECT_TRUE(ended.exited(1)) << ended.err;
        const std::string message = std::string("Error: ") + c.refused + ": ";
        const size_t at = ended.err.find(message);
        ASSERT_NE(at, std::string::npos) << ended.err;
        const std::string line = ended.err.substr(at, ended.err.find('\n', at) - at);
        const long buffered = std::stol(line.substr(message.size()));
        EXPECT_GT(buffered, 0) << line;
        EXPECT_LT(buffered, 160000) << line;
        EXPECT_NE(line.find(" samples buffered, and the run's sample buffers would need "),
                  std::string::npos)
            << line;
        EXPECT_NE(line.find("memory limit of " +
                            std::to_string(std::string(c.limit) == "1M" ? 1 << 20 : 500 << 10) +
                            " bytes (PAKVERT_MAX_MEMORY)"),
                  std::string::npos)
            << line;
    }
}

TEST_F(Faults, AMemoryLimitThatIsNoSizeIsRefusedAtStart) {
    writeStream(noiseChannels({"HHZ"}, 10), dir / "in.nuv");
    for (const char *limit : {"abc", "0", "12Q", "1MB", "-5", "99999999999999999999"}) {
        SCOPED_TRACE(limit);
        fs::remove_all(out());
        const std::string given = limit;
        const Ended ended =
            run({"-z", "in.nuv"}, [given] { setenv("PAKVERT_MAX_MEMORY", given.c_str(), 1); });
        EXPECT_TRUE(ended.exited(1)) << ended.err;
        EXPECT_EQ(
            ended.err.rfind("Error: PAKVERT_MAX_MEMORY=" + given + " is not a memory size", 0), 0u)
            << ended.err;
        EXPECT_FALSE(fs::exists(out()));
    }
}

// ---------------------------------------------------------------- hostile input

// Every packet is checked against the format's limits, but a continuous
// timeseries adds them up: its count must not wrap, whether the buffer
// still has room from earlier growth steps or must grow: the buffer is
// refused, which ends the run.
TEST(HostileInput, ATimeseriesThatWouldOutgrowItsSampleCountEndsTheRun) {
    struct Case {
        const char *name;
        size_t capacity;
    };
    const Case cases[] = {
        {"room left by earlier growth", static_cast<size_t>(INT_MAX) + 20000},
        {"the buffer must grow", static_cast<size_t>(INT_MAX) - 50},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        constexpr int Index = PAKVERT_NCHAN - 1;
        hash_info &rec = h[Index];
        std::snprintf(rec.sncl, sizeof rec.sncl, "STA.XX.HHZ.00");
        rec.nout = INT_MAX - 100;
        rec.nalloc = c.capacity;
        rec.curr_ihdr.datatype = NUV10_DATA_INT8;
        rec.curr_ihdr.nsamp = NUV10_MAXSAMP_INT8;
        testing::internal::CaptureStderr();
        const BOOL allocated = pakvert_alloc_data(Index);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(allocated);
        EXPECT_EQ(rec.databuf.p_int, nullptr);
        EXPECT_EQ(err, "Error: STA.XX.HHZ.00: the timeseries would hold more than 2147483647 "
                       "samples\n"
                       "Error: Unable to allocate memory for (integer) data buffer\n");
        rec = hash_info{};
    }
}

} // namespace
