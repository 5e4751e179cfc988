// Buffered output streams: the 131072-byte boundary, the registry of names,
// appending to existing files, failing flushes and their recovery.
#include "run_process.h"
#include "util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace {

using testsupport::readWholeFile;
using testsupport::TempDir;

// Drives the buffered output streams through a fixture and compares their counters and buffer with
// the bytes on disk. SetUp builds the registry of named streams. TearDown destroys the registry,
// which also writes out any bytes still buffered. A test opens a stream by name, writes through
// it, then checks nBytes (the bytes held in cBuff), nTotalBytes and the file. Tests often flush or
// destroy the registry themselves to force the last write before reading the file. Pattern gives
// bytes that vary with their index, with seed offsetting the whole sequence.
std::string Pattern(size_t size, char seed = 0) {
    std::string bytes(size, '\0');
    for (size_t index = 0; index < size; ++index) {
        bytes[index] = static_cast<char>(seed + index * 13 + index / 256);
    }
    return bytes;
}

class SpoolwayTest : public ::testing::Test {
  protected:
    // Each test gets its own registry, and the destroy in TearDown writes out whatever a test
    // leaves buffered.
    void SetUp() override { utilInitOutputStreamBuffers(); }
    void TearDown() override { utilDestroyOutputStreamBuffers(); }
    std::string path(const std::string &name) const { return dir_.path() + "/" + name; }
    bool exists(const std::string &name) const { return std::filesystem::exists(path(name)); }

  private:
    TempDir dir_;
};

TEST_F(SpoolwayTest, AFullBufferIsWrittenOnlyWhenTheNextByteArrives) {
    Spoolway *stream = utilOpenSpoolway(path("out").c_str());
    ASSERT_NE(stream, nullptr);
    // One byte more than a buffer holds: the first write fills the buffer exactly, and the second
    // adds the last byte.
    const std::string bytes = Pattern(SPOOLWAY_BUFFER_SIZE + 1);
    EXPECT_EQ(utilWriteSpoolway(stream, bytes.data(), SPOOLWAY_BUFFER_SIZE), SPOOLWAY_BUFFER_SIZE);
    // A buffer that is merely full is not written, so the file does not exist yet.
    EXPECT_FALSE(exists("out"));
    EXPECT_EQ(stream->nBytes, SPOOLWAY_BUFFER_SIZE);

    // The arriving byte makes the full buffer go out first and then becomes the only buffered
    // byte.
    EXPECT_EQ(utilWriteSpoolway(stream, bytes.data() + SPOOLWAY_BUFFER_SIZE, 1), 1);
    EXPECT_EQ(readWholeFile(path("out")), bytes.substr(0, SPOOLWAY_BUFFER_SIZE));
    EXPECT_EQ(stream->nBytes, 1);
    // nTotalBytes counts every byte accepted so far, whether written or still buffered.
    EXPECT_EQ(stream->nTotalBytes, SPOOLWAY_BUFFER_SIZE + 1);

    utilDestroyOutputStreamBuffers();
    EXPECT_EQ(readWholeFile(path("out")), bytes);
}

TEST_F(SpoolwayTest, OneWriteLargerThanTheBufferGoesOutInFullBuffers) {
    Spoolway *stream = utilOpenSpoolway(path("out").c_str());
    ASSERT_NE(stream, nullptr);
    // 3 * SPOOLWAY_BUFFER_SIZE + 5 bytes: three full buffers reach the file during the call and
    // the last 5 stay buffered.
    const std::string bytes = Pattern(3 * SPOOLWAY_BUFFER_SIZE + 5, 7);
    EXPECT_EQ(utilWriteSpoolway(stream, bytes.data(), int(bytes.size())), int(bytes.size()));
    EXPECT_EQ(readWholeFile(path("out")), bytes.substr(0, 3 * SPOOLWAY_BUFFER_SIZE));
    EXPECT_EQ(stream->nBytes, 5);
    // An explicit flush returns 1 on success and empties the buffer.
    EXPECT_EQ(utilFlushBuffer(stream), 1);
    EXPECT_EQ(readWholeFile(path("out")), bytes);
    EXPECT_EQ(stream->nBytes, 0);
}

// The name identifies a stream, not the file: another spelling of the same
// path is another stream, and both append to the file in the order opened.
TEST_F(SpoolwayTest, ANameOpensOneStreamAndAnotherSpellingASecondOne) {
    Spoolway *first = utilOpenSpoolway(path("log").c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(utilOpenSpoolway(path("log").c_str()), first);
    // ./log is the same file as log but a different string, so it opens a second stream.
    Spoolway *second = utilOpenSpoolway(path("./log").c_str());
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(utilWriteSpoolway(second, "second.", 7), 7);
    EXPECT_EQ(utilWriteSpoolway(first, "first.", 6), 6);
    EXPECT_EQ(utilFlushAllSpoolway(), 0);
    EXPECT_EQ(readWholeFile(path("log")), "first.second.");
}

TEST_F(SpoolwayTest, NamesAreKeptUpTo4095Characters) {
    // SPOOLWAY_NAME_SIZE - 1 characters leave room for the terminator in cFileName, so this name
    // is stored whole and found again.
    const std::string whole(SPOOLWAY_NAME_SIZE - 1, 'n');
    Spoolway *stream = utilOpenSpoolway(whole.c_str());
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(std::string(stream->cFileName), whole);
    EXPECT_EQ(utilOpenSpoolway(whole.c_str()), stream);

    const std::string longer(SPOOLWAY_NAME_SIZE + 10, 'm');
    Spoolway *cut = utilOpenSpoolway(longer.c_str());
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(std::string(cut->cFileName), longer.substr(0, SPOOLWAY_NAME_SIZE - 1));
    // Reopening the long name does not match the entry stored under the cut name, so a second
    // stream is created.
    Spoolway *again = utilOpenSpoolway(longer.c_str());
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, cut);
}

TEST_F(SpoolwayTest, NothingToFlushLeavesTheFileUntouched) {
    Spoolway *stream = utilOpenSpoolway(path("empty").c_str());
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(utilWriteSpoolway(stream, "x", 0), 0);
    EXPECT_EQ(stream->nBytes, 0);
    EXPECT_EQ(stream->nTotalBytes, 0);
    // Flushing an empty buffer reports success without creating the file, and flushing all streams
    // does the same.
    EXPECT_EQ(utilFlushBuffer(stream), 1);
    EXPECT_EQ(utilFlushAllSpoolway(), 0);
    EXPECT_FALSE(exists("empty"));
}

TEST_F(SpoolwayTest, AnExistingFileIsAppendedTo) {
    {
        FILE *file = std::fopen(path("old").c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs("kept\n", file);
        std::fclose(file);
    }
    Spoolway *stream = utilOpenSpoolway(path("old").c_str());
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(utilWriteSpoolway(stream, "new\n", 4), 4);
    // Each flush appends: the second flush on the same stream adds after the first instead of
    // rewriting the file.
    EXPECT_EQ(utilFlushBuffer(stream), 1);
    EXPECT_EQ(utilWriteSpoolway(stream, "more\n", 5), 5);
    EXPECT_EQ(utilFlushBuffer(stream), 1);
    EXPECT_EQ(readWholeFile(path("old")), "kept\nnew\nmore\n");
    // 9 is 4 + 5: only bytes written through this stream count, not the 5 that were already in the
    // file.
    EXPECT_EQ(stream->nTotalBytes, 9);
}

TEST_F(SpoolwayTest, NewFilesGetMode0666LessTheUmask) {
    for (const mode_t mask : {mode_t(0), mode_t(027)}) {
        SCOPED_TRACE(mask);
        const std::string name = "mode" + std::to_string(mask);
        Spoolway *stream = utilOpenSpoolway(path(name).c_str());
        ASSERT_NE(stream, nullptr);
        ASSERT_EQ(utilWriteSpoolway(stream, "x", 1), 1);
        // The file is created by the first flush, not by the open or the write, so the umask set
        // just before that flush decides its mode. The previous mask is restored straight after.
        const mode_t previous = umask(mask);
        EXPECT_EQ(utilFlushBuffer(stream), 1);
        umask(previous);
        struct stat status {};
        ASSERT_EQ(stat(path(name).c_str(), &status), 0);
        // For mask 027 the expected mode is 0666 & ~027 = 0640.
        EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask);
    }
}

TEST_F(SpoolwayTest, AnUnwritablePathFailsAndKeepsTheBytes) {
    // Opening only registers the name; nothing fails until a flush tries to create the file in the
    // missing directory.
    Spoolway *stream = utilOpenSpoolway(path("missing/out").c_str());
    ASSERT_NE(stream, nullptr);
    const std::string bytes = Pattern(SPOOLWAY_BUFFER_SIZE + 10);
    EXPECT_EQ(utilWriteSpoolway(stream, bytes.data(), 5), 5);
    errno = 0;
    EXPECT_EQ(utilFlushBuffer(stream), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(stream->nBytes, 5);

    // The flush that would make room fails: the bytes before that point are
    // buffered, the rest of the call's are not, and the total is unchanged.
    errno = 0;
    // The buffer already holds 5 bytes and this call brings SPOOLWAY_BUFFER_SIZE + 5 more.
    // SPOOLWAY_BUFFER_SIZE - 5 of them fill the buffer, the flush fails, and the last 10 are
    // dropped while the call returns -1.
    EXPECT_EQ(utilWriteSpoolway(stream, bytes.data() + 5, int(bytes.size()) - 5), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(stream->nBytes, SPOOLWAY_BUFFER_SIZE);
    EXPECT_EQ(stream->nTotalBytes, 5);
    EXPECT_EQ(std::string(stream->cBuff, SPOOLWAY_BUFFER_SIZE),
              bytes.substr(0, SPOOLWAY_BUFFER_SIZE));

    // Once the directory is there the bytes still arrive.
    ASSERT_TRUE(std::filesystem::create_directory(path("missing")));
    // The retry writes exactly the full buffer kept from before; the 10 dropped bytes never reach
    // the file.
    EXPECT_EQ(utilFlushBuffer(stream), 1);
    EXPECT_EQ(readWholeFile(path("missing/out")), bytes.substr(0, SPOOLWAY_BUFFER_SIZE));
}

TEST_F(SpoolwayTest, MissingArgumentsAreRefused) {
    // errno is cleared once, and after all three refused calls it must hold EINVAL.
    errno = 0;
    EXPECT_EQ(utilWriteSpoolway(nullptr, "x", 1), -1);
    EXPECT_EQ(utilOpenSpoolway(nullptr), nullptr);
    Spoolway *stream = utilOpenSpoolway(path("out").c_str());
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(utilWriteSpoolway(stream, nullptr, 1), -1);
    EXPECT_EQ(utilWriteSpoolway(stream, "x", -1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(stream->nBytes, 0);
    EXPECT_EQ(stream->nTotalBytes, 0);
}

TEST_F(SpoolwayTest, AfterDestroyANameOpensANewEmptyStream) {
    Spoolway *stream = utilOpenSpoolway(path("out").c_str());
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(utilWriteSpoolway(stream, "abc", 3), 3);
    utilDestroyOutputStreamBuffers();
    EXPECT_EQ(readWholeFile(path("out")), "abc");
    Spoolway *reopened = utilOpenSpoolway(path("out").c_str());
    ASSERT_NE(reopened, nullptr);
    // The stream returned after destroy starts with both counters at zero, even though the file
    // already holds 3 bytes.
    EXPECT_EQ(reopened->nBytes, 0);
    EXPECT_EQ(reopened->nTotalBytes, 0);
    ASSERT_EQ(utilWriteSpoolway(reopened, "def", 3), 3);
    utilDestroyOutputStreamBuffers();
    EXPECT_EQ(readWholeFile(path("out")), "abcdef");
}

// A second set-up must not cut the registry loose from the streams it holds.
TEST_F(SpoolwayTest, SettingUpAgainKeepsTheOpenStreams) {
    Spoolway *stream = utilOpenSpoolway(path("out").c_str());
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(utilWriteSpoolway(stream, "abc", 3), 3);
    utilInitOutputStreamBuffers();
    // The registry still finds the stream by name, and the destroy below still writes its 3
    // buffered bytes.
    EXPECT_EQ(utilOpenSpoolway(path("out").c_str()), stream);
    utilDestroyOutputStreamBuffers();
    EXPECT_EQ(readWholeFile(path("out")), "abc");
}

// A file size limit cuts a flush short. What reached the file leaves the
// buffer, so the flush that succeeds later writes no byte twice. The flush
// is one write: a second one at the limit would raise SIGXFSZ, which ends a
// process that keeps the default disposition. Runs in a child process
// because the limit and the signal disposition are process-wide; the child
// reports the first check that failed.
TEST_F(SpoolwayTest, AFlushAfterAShortWriteWritesOnlyWhatIsMissing) {
    const std::string bytes = Pattern(3000, 3);
    for (const auto &[dispositionName, disposition] :
         {std::pair{"default SIGXFSZ", SIG_DFL}, std::pair{"ignored SIGXFSZ", SIG_IGN}}) {
        SCOPED_TRACE(dispositionName);
        const std::string name =
            path(std::string("limited-") + (disposition == SIG_DFL ? "d" : "i"));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::signal(SIGXFSZ, disposition);
            rlimit limit{};
            getrlimit(RLIMIT_FSIZE, &limit);
            const rlimit original = limit;
            // Only the soft limit drops, to 1000 bytes; the hard limit stays, so the original soft
            // value can be set back later.
            limit.rlim_cur = 1000;
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                // _exit ends the child without running the exit handlers it inherited from the
                // test runner. Each code names the step that failed.
                _exit(10);
            }
            Spoolway *stream = utilOpenSpoolway(name.c_str());
            if (stream == nullptr || utilWriteSpoolway(stream, bytes.data(), 3000) != 3000) {
                _exit(11);
            }
            if (utilFlushBuffer(stream) != -1) {
                _exit(12);
            }
            // The 1000 written bytes have left the buffer: nBytes is 3000 - 1000 = 2000, and cBuff
            // now starts at byte 1000 of the pattern.
            if (stream->nBytes != 2000 || std::string(stream->cBuff, 2000) != bytes.substr(1000) ||
                readWholeFile(name) != bytes.substr(0, 1000)) {
                _exit(13);
            }
            // With the original limit back, the retry writes the remaining 2000 bytes and empties
            // the buffer.
            if (setrlimit(RLIMIT_FSIZE, &original) != 0 || utilFlushBuffer(stream) != 1 ||
                stream->nBytes != 0) {
                _exit(14);
            }
            _exit(readWholeFile(name) == bytes ? 0 : 15);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "10 limit, 11 write, 12 short flush result, "
                                             "13 buffer or file after it, 14 retry, 15 file";
    }
}

} // namespace
