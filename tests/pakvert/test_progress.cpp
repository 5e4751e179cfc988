// The progress line, run as a real process with its standard error on a
// pseudo-terminal and on a pipe: what the terminal shows at the end is the
// messages alone, line for line as a pipe gets them; the line names the input
// and counts its bytes (a gzip input's compressed bytes); it fits the
// terminal's width, shows hostile names escaped, and is never written to a
// pipe or under -w.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "helpers.h"
#include "run_process.h"

namespace fs = std::filesystem;
using namespace pakvert_test;

namespace {

const std::string pakvertPath = PAKVERT_BINARY_DIR "/pakvert/pakvert";

enum class ErrorStream { Terminal, Pipe };

struct Captured {
    int status = -1; // exit status, or -1 when the run did not exit normally
    std::string err; // every byte written to the standard error
};

// A run of the converter in `workdir` with its standard error on a
// pseudo-terminal of `columns` columns (raw, so that the bytes arrive as
// written) or on a pipe; standard input and output are /dev/null.
class ConverterRun {
  public:
    ConverterRun(const std::vector<std::string> &args, const fs::path &workdir, ErrorStream to,
                 const Environment &environment, unsigned short columns = 200) {
        std::vector<std::string> argv{pakvertPath};
        argv.insert(argv.end(), args.begin(), args.end());
        int pipeEnds[2] = {-1, -1};
        if (to == ErrorStream::Terminal) {
            termios raw{};
            cfmakeraw(&raw);
            cfsetspeed(&raw, B38400);
            winsize size{};
            size.ws_col = columns;
            size.ws_row = 24;
            child_ = forkpty(&readEnd_, nullptr, &raw, &size);
        } else if (pipe(pipeEnds) == 0) {
            child_ = fork();
            readEnd_ = pipeEnds[0];
        }
        if (child_ == 0) {
            const int nullDevice = open("/dev/null", O_RDWR);
            if (nullDevice < 0 || dup2(nullDevice, 0) < 0 || dup2(nullDevice, 1) < 0 ||
                (to == ErrorStream::Pipe && dup2(pipeEnds[1], 2) < 0) ||
                chdir(workdir.c_str()) != 0)
                _exit(127);
            for (const auto &[name, value] : environment)
                setenv(name.c_str(), value.c_str(), 1);
            testsupport::execProgram(argv);
        }
        if (pipeEnds[1] >= 0)
            close(pipeEnds[1]);
        if (child_ < 0)
            ADD_FAILURE() << "cannot start " << pakvertPath;
    }
    ConverterRun(const ConverterRun &) = delete;
    ConverterRun &operator=(const ConverterRun &) = delete;
    ~ConverterRun() { finish(); }

    // Reads until what was written holds `text`; false when the standard
    // error ends first (or stays silent for a minute: a hung run).
    bool readUntil(const std::string &text) {
        while (err_.find(text) == std::string::npos) {
            if (!readSome())
                return false;
        }
        return true;
    }
    void signal(int number) const { kill(child_, number); }
    // Reads to the end and waits for the program.
    Captured finish() {
        if (child_ > 0) {
            while (readSome()) {
            }
            close(readEnd_);
            int status = 0;
            if (waitpid(child_, &status, 0) == child_ && WIFEXITED(status))
                status_ = WEXITSTATUS(status);
            child_ = -1;
            EXPECT_NE(status_, 127) << "cannot run " << pakvertPath;
        }
        return Captured{status_, err_};
    }

  private:
    bool readSome() {
        pollfd ready{readEnd_, POLLIN, 0};
        if (poll(&ready, 1, 60000) != 1) {
            ADD_FAILURE() << "no end of the standard error within a minute";
            return false;
        }
        char buffer[4096];
        for (;;) {
            // The terminal's side reports EIO once the program has closed its end.
            const ssize_t got = read(readEnd_, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            err_.append(buffer, static_cast<size_t>(got));
            return true;
        }
    }

    pid_t child_ = -1;
    int readEnd_ = -1;
    int status_ = -1;
    std::string err_;
};

Captured runConverter(const std::vector<std::string> &args, const fs::path &workdir, ErrorStream to,
                      const Environment &environment, unsigned short columns = 200) {
    return ConverterRun(args, workdir, to, environment, columns).finish();
}

// The progress lines written ("\r", the line, erase to the end of the line;
// an erasure alone has no text) and what is left of the bytes without them.
struct Strokes {
    std::vector<std::string> drawn;
    int erasures = 0;
    std::string rest;
};

Strokes strokesOf(const std::string &bytes) {
    Strokes strokes;
    size_t at = 0;
    while (at < bytes.size()) {
        if (bytes[at] == '\r') {
            const size_t end = bytes.find_first_of("\r\n\033", at + 1);
            if (end != std::string::npos && bytes.compare(end, 3, "\033[K") == 0) {
                const std::string text = bytes.substr(at + 1, end - at - 1);
                if (text.empty())
                    ++strokes.erasures;
                else
                    strokes.drawn.push_back(text);
                at = end + 3;
                continue;
            }
        }
        strokes.rest += bytes[at++];
    }
    return strokes;
}

// What a terminal shows after `bytes`: the lines ended by a newline and the
// last, unended one. Knows carriage return and erase to the end of the line;
// any other escape fails the calling test.
struct Screen {
    std::vector<std::string> lines;
    std::string last;
};

Screen screenAfter(const std::string &bytes) {
    Screen screen;
    size_t column = 0;
    for (size_t at = 0; at < bytes.size(); ++at) {
        const char c = bytes[at];
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            screen.lines.push_back(screen.last);
            screen.last.clear();
            column = 0;
        } else if (c == '\033') {
            if (bytes.compare(at, 3, "\033[K") != 0) {
                ADD_FAILURE() << "unexpected escape at byte " << at;
                return screen;
            }
            screen.last.resize(std::min(column, screen.last.size()));
            at += 2;
        } else {
            if (column < screen.last.size())
                screen.last[column] = c;
            else
                screen.last.push_back(c);
            ++column;
        }
    }
    return screen;
}

std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
        lines.push_back(text.substr(from, end - from));
    if (from < text.size())
        lines.push_back(text.substr(from));
    return lines;
}

// A size as the line writes one between 1 kB and 1 MB.
std::string kilobytes(std::uintmax_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f kB", static_cast<double>(bytes) / 1e3);
    return text;
}

// Log records among the packets of HHZ: each gives a warning in the middle
// of its input.
constexpr char StreamText[] = "channel HHZ nsamp=50\n"
                              "length packets=120\n"
                              "lm at=10 text=\"first\"\n"
                              "lm at=40 text=\"second\"\n"
                              "lm at=70 text=\"third\"\n"
                              "lm at=100 text=\"fourth\"\n";

class Progress : public GeneratedStreamTest {
  protected:
    Environment environment{{"LEAPSECONDS", (dir / "leapseconds").string()}};

    void SetUp() override {
        GeneratedStreamTest::SetUp();
        nuv10synth::Scenario scenario;
        std::string error;
        ASSERT_TRUE(nuv10synth::parseScenario(StreamText, scenario, error)) << error;
        generate(scenario);
    }
    // The stream in two plain files of these names, cut before packet 60.
    void writeHalves(const std::string &first, const std::string &second) {
        const auto cut = std::find_if(records.begin(), records.end(), [](const auto &r) {
            return r.info.packetIndex == 60 && r.info.copy == 0;
        });
        ASSERT_NE(cut, records.end());
        const auto at = bytes.begin() + static_cast<long>(cut->info.byteOffset);
        writeTextFile(dir / first, std::string(bytes.begin(), at));
        writeTextFile(dir / second, std::string(at, bytes.end()));
    }
    std::vector<std::string> withMap(const std::vector<std::string> &args) const {
        std::vector<std::string> all{"-m", (dir / "chan.map").string(), "-o",
                                     (dir / "out").string()};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
};

struct TerminalCase {
    const char *what;
    bool gzip;
    bool everyRecord; // the test's request to redraw at every record
    unsigned short columns;
    std::string first, second; // input names
    std::vector<std::string> options = {};
};

} // namespace

TEST_F(Progress, TerminalShowsInputAndBytesAndEndsWithTheMessagesAlone) {
    const std::string longName = "a-rather-long-name-of-the-first-input-0001.nuv";
    const TerminalCase cases[] = {
        {"plain inputs, redrawn at every record", false, true, 200, "a.nuv", "b.nuv"},
        {"gzip inputs, redrawn at every record", true, true, 200, "a.nuv", "b.nuv"},
        {"plain inputs, redrawn by the clock", false, false, 200, "a.nuv", "b.nuv"},
        {"gzip inputs, redrawn by the clock", true, false, 200, "a.nuv", "b.nuv"},
        {"a narrow terminal", false, true, 40, longName, "b.nuv"},
        // Traces and statistics written a piece of a line at a time.
        {"debug traces and statistics", false, true, 200, "a.nuv", "b.nuv", {"-d", "-s"}},
    };
    for (const TerminalCase &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / "out");
        writeHalves(c.first, c.second);
        std::vector<std::string> inputs{c.first, c.second};
        std::vector<std::string> args = c.options;
        if (!c.gzip)
            args.push_back("-z");
        else {
            for (std::string &input : inputs) {
                gzipTo(readBytes(dir / input), dir / (input + ".gz"));
                input += ".gz";
            }
        }
        args.insert(args.end(), inputs.begin(), inputs.end());
        Environment environment = this->environment;
        if (c.everyRecord)
            environment.emplace_back("PAKVERT_TEST_PROGRESS", "every-record");

        const Captured piped =
            runConverter(withMap(args), dir.path(), ErrorStream::Pipe, environment);
        fs::remove_all(dir / "out");
        const Captured shown =
            runConverter(withMap(args), dir.path(), ErrorStream::Terminal, environment, c.columns);
        EXPECT_EQ(shown.status, piped.status);
        ASSERT_EQ(count(piped.err, "ignored\n"), 4u) << piped.err;

        // Every message line whole and alone on its line, and nothing after.
        const Screen screen = screenAfter(shown.err);
        EXPECT_EQ(screen.lines, linesOf(piped.err)) << shown.err;
        EXPECT_EQ(screen.last, "");
        const Strokes strokes = strokesOf(shown.err);
        EXPECT_EQ(strokes.rest, piped.err);
        EXPECT_GT(strokes.erasures, 0);

        for (const std::string &line : strokes.drawn)
            EXPECT_LE(line.size(), c.columns - 1u) << line;
        for (size_t k = 0; k < inputs.size(); ++k) {
            SCOPED_TRACE(inputs[k]);
            const std::string size = kilobytes(fs::file_size(dir / inputs[k]));
            const std::string input = "input " + std::to_string(k + 1) + " of 2 ";
            std::vector<std::string> lines;
            for (const std::string &line : strokes.drawn) {
                if (line.rfind(input, 0) == 0)
                    lines.push_back(line);
            }
            ASSERT_GE(lines.size(), 2u) << shown.err;
            // Drawn as the input is begun and as it has been read through.
            const std::string begun = ": 0 B of " + size;
            const std::string readThrough = ": " + size + " of " + size;
            if (inputs[k].size() + input.size() + begun.size() < c.columns) {
                EXPECT_EQ(lines.front(), input + inputs[k] + begun);
                EXPECT_EQ(lines.back().rfind(input + inputs[k] + readThrough, 0), 0u)
                    << lines.back();
            } else {
                // The name loses its beginning.
                EXPECT_EQ(lines.front().size(), c.columns - 1u);
                EXPECT_EQ(lines.front().rfind(input + "...", 0), 0u) << lines.front();
                const std::string end = inputs[k].substr(inputs[k].size() - 4) + begun;
                EXPECT_EQ(lines.front().substr(lines.front().size() - end.size()), end);
            }
        }
        if (c.gzip) {
            // Counted in compressed bytes: the plain size is never shown.
            const std::string plainSize = kilobytes(fs::file_size(dir / c.second));
            ASSERT_NE(plainSize, kilobytes(fs::file_size(dir / inputs[1])));
            for (const std::string &line : strokes.drawn)
                EXPECT_EQ(line.find(plainSize), std::string::npos) << line;
        }
    }
}

TEST_F(Progress, HostileNameIsShownEscapedOnTheLine) {
    const std::string hostile = "evil\033]0;owned\007\033[2J.nuv";
    writeHalves(hostile, "b.nuv");
    const Environment environment{{"LEAPSECONDS", (dir / "leapseconds").string()},
                                  {"PAKVERT_TEST_PROGRESS", "every-record"}};
    const std::vector<std::string> args = withMap({"-z", hostile, "b.nuv"});
    const Captured piped = runConverter(args, dir.path(), ErrorStream::Pipe, environment);
    fs::remove_all(dir / "out");
    const Captured shown = runConverter(args, dir.path(), ErrorStream::Terminal, environment);
    const Strokes strokes = strokesOf(shown.err);
    EXPECT_EQ(strokes.rest, piped.err);
    const auto named = std::count_if(strokes.drawn.begin(), strokes.drawn.end(), [](auto &line) {
        return line.rfind("input 1 of 2 evil\\x1b]0;owned\\x07\\x1b[2J.nuv: ", 0) == 0;
    });
    EXPECT_GT(named, 0) << shown.err;
    for (const std::string &line : strokes.drawn)
        EXPECT_EQ(line.find_first_of("\033\007"), std::string::npos) << line;
}

// Stderr elsewhere than on a terminal, or warnings off: the same bytes as a
// run without the line, whatever redraws are asked for.
TEST_F(Progress, NeverWrittenToAPipeNorUnderW) {
    writeHalves("a.nuv", "b.nuv");
    const Environment environment{{"LEAPSECONDS", (dir / "leapseconds").string()},
                                  {"PAKVERT_TEST_PROGRESS", "every-record"}};
    const std::string ignored = "Warning: NUV10 input packet of type 8 ignored\n";
    const Captured piped =
        runConverter(withMap({"-z", "a.nuv", "b.nuv"}), dir.path(), ErrorStream::Pipe, environment);
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "Processing file a.nuv ...\n" + ignored + ignored +
                             "Processing file b.nuv ...\n" + ignored + ignored);

    // -O's echo is printed whatever -w says.
    for (ErrorStream to : {ErrorStream::Terminal, ErrorStream::Pipe}) {
        SCOPED_TRACE(to == ErrorStream::Terminal ? "terminal" : "pipe");
        fs::remove_all(dir / "out");
        const Captured quiet = runConverter(withMap({"-w", "-O", "5", "-z", "a.nuv", "b.nuv"}),
                                            dir.path(), to, environment);
        EXPECT_EQ(quiet.status, 0);
        EXPECT_EQ(quiet.err, "init_offset=5(tics)\n");
    }
}

// A run that ends on an error, or is ended by a signal while the line is
// shown, leaves the terminal with its messages alone.
TEST_F(Progress, LineIsErasedWhenTheRunEndsOnAnErrorOrASignal) {
    writeHalves("a.nuv", "b.nuv");
    Environment environment{{"LEAPSECONDS", (dir / "leapseconds").string()},
                            {"PAKVERT_TEST_PROGRESS", "every-record"}};
    {
        SCOPED_TRACE("samples past the memory limit");
        Environment limited = environment;
        limited.emplace_back("PAKVERT_MAX_MEMORY", "1000");
        const std::vector<std::string> args = withMap({"-z", "a.nuv", "b.nuv"});
        const Captured piped = runConverter(args, dir.path(), ErrorStream::Pipe, limited);
        const Captured shown = runConverter(args, dir.path(), ErrorStream::Terminal, limited);
        ASSERT_EQ(piped.status, 1);
        EXPECT_EQ(shown.status, 1);
        EXPECT_NE(shown.err.find("input 1 of 2 a.nuv: "), std::string::npos) << shown.err;
        const Screen screen = screenAfter(shown.err);
        EXPECT_EQ(screen.lines, linesOf(piped.err));
        EXPECT_EQ(screen.last, "");
    }
    {
        SCOPED_TRACE("a termination request");
        // The input comes through a pipe, the first half only: the run waits
        // for more with the line of the first half shown.
        const fs::path live = dir / "live.nuv";
        ASSERT_EQ(mkfifo(live.c_str(), 0600), 0);
        ConverterRun run(withMap({"-z", "live.nuv"}), dir.path(), ErrorStream::Terminal,
                         environment);
        const int writer = open(live.c_str(), O_WRONLY);
        ASSERT_GE(writer, 0);
        const std::string half = readBytes(dir / "a.nuv");
        ASSERT_EQ(write(writer, half.data(), half.size()), static_cast<ssize_t>(half.size()));
        const bool shown = run.readUntil("input 1 of 1 live.nuv: " + kilobytes(half.size()));
        run.signal(SIGTERM);
        close(writer);
        const Captured ended = run.finish();
        ASSERT_TRUE(shown) << ended.err;
        EXPECT_EQ(ended.status, -1);
        const Screen screen = screenAfter(ended.err);
        EXPECT_EQ(screen.lines.front(), "Processing file live.nuv ...");
        EXPECT_EQ(screen.last, "");
    }
}
