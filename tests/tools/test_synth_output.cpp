// Output destinations and the command: gzip output is the plain stream compressed, and the
// command writes the same stream and manifest as the library for the same directives.
#include "../support/run_process.h"
#include "synth.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace nuv10synth;
using testsupport::readWholeFile;
using testsupport::runProcess;

namespace {

// Inflates a gzip member in memory; 16 + MAX_WBITS makes zlib expect a gzip header and trailer.
// The loop inflates into 64 KiB chunks until inflate stops returning Z_OK, and it must end on
// Z_STREAM_END, so truncated or corrupt input fails the test.
std::string gunzip(const std::string &compressed) {
    z_stream stream{};
    EXPECT_EQ(inflateInit2(&stream, 16 + MAX_WBITS), Z_OK);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    std::string out;
    char buffer[65536];
    int code = Z_OK;
    while (code == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef *>(buffer);
        stream.avail_out = sizeof buffer;
        code = inflate(&stream, Z_NO_FLUSH);
        // Appends only what this round produced: the chunk size minus the space inflate left.
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    EXPECT_EQ(code, Z_STREAM_END);
    inflateEnd(&stream);
    return out;
}

// Each test gets a fresh temporary directory, which is removed afterwards, so one test never sees
// another's files; commands run inside it, so their relative paths land there.
class SynthOutput : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so after the call the array holds the
        // created directory's path.
        char pattern[] = "/tmp/nuv10synth-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    std::string dir_;
};

// A channel with a space in its name plus a second channel, a duplicate and a log message, so the
// stream holds several record kinds and the manifest needs quoting.
const char *kScenario = "seed 3\nlength packets=20\nchannel \"HH Z\" type=int16 rate=0.1 nsamp=50\n"
                        "channel BHZ type=real32 rate=40\ndup chan=BHZ at=3\n"
                        "lm at=5 text=\"log line\"\n";

// Returns the library's in-memory stream as a string for byte comparison with file contents, and
// fills records for building the expected manifest.
std::string memoryStream(const Scenario &scenario, std::vector<OwnedRecord> &records) {
    std::vector<std::uint8_t> stream;
    std::string error;
    EXPECT_TRUE(generateToMemory(scenario, stream, records, error)) << error;
    return std::string(stream.begin(), stream.end());
}

} // namespace

TEST_F(SynthOutput, GzipFileDecompressesToThePlainFile) {
    Scenario scenario;
    std::string error;
    ASSERT_TRUE(parseScenario(kScenario, scenario, error)) << error;
    // The same parsed scenario is written twice through file sinks, once plain and once gzip.
    for (bool gzip : {false, true}) {
        auto sink = openFileSink(path(gzip ? "s.nuv.gz" : "s.nuv"), gzip, error);
        ASSERT_TRUE(sink) << error;
        ASSERT_TRUE(generate(scenario, *sink, {}, error)) << error;
    }
    const std::string plain = readWholeFile(path("s.nuv"));
    const std::string compressed = readWholeFile(path("s.nuv.gz"));
    std::vector<OwnedRecord> records;
    // The plain file sink must give exactly the bytes that generateToMemory gives.
    EXPECT_EQ(plain, memoryStream(scenario, records));
    // Stops a near-empty stream from passing the size and decompression checks trivially.
    ASSERT_GT(plain.size(), 1000u);
    EXPECT_LT(compressed.size(), plain.size());
    EXPECT_EQ(gunzip(compressed), plain);
}

TEST_F(SynthOutput, AnUnwritablePathIsReportedWithItsName) {
    std::string error;
    // The parent directories do not exist, so opening fails and the message must contain the path
    // it was given.
    EXPECT_FALSE(openFileSink(path("missing/dir/s.nuv"), false, error));
    EXPECT_NE(error.find("missing/dir/s.nuv"), std::string::npos) << error;
}

TEST_F(SynthOutput, CommandWritesTheLibraryStreamAndManifest) {
    {
        std::ofstream file(path("scenario.txt"));
        file << kScenario;
    }
    // The -e directive is added to the scenario file; the library run below appends the same line
    // to the same text, so both must yield identical bytes.
    const auto plain =
        runProcess({NUV10SYNTH_BINARY, "-f", "scenario.txt", "-e", "gap chan=BHZ at=7 samples=3",
                    "-o", "s.nuv", "-m", "manifest.txt", "-M"},
                   dir_);
    ASSERT_EQ(plain.status, 0) << plain.err;
    // With -o and -m both naming files, nothing goes to the standard output.
    EXPECT_EQ(plain.out, "");
    Scenario scenario;
    std::string error;
    ASSERT_TRUE(
        parseScenario(std::string(kScenario) + "gap chan=BHZ at=7 samples=3\n", scenario, error));
    std::vector<OwnedRecord> records;
    const std::string expected = memoryStream(scenario, records);
    EXPECT_EQ(readWholeFile(path("s.nuv")), expected);
    // The expected manifest is the library's header followed by one manifestLine per record, in
    // stream order.
    std::string manifest(manifestHeader());
    for (const OwnedRecord &record : records) {
        manifest += manifestLine(record.info, true) + "\n";
    }
    EXPECT_EQ(readWholeFile(path("manifest.txt")), manifest);
    // The space-containing channel name appears quoted, and the injected gap is recorded on its
    // packet.
    EXPECT_NE(manifest.find("chan=\"HH Z\" pkt=0"), std::string::npos);
    EXPECT_NE(manifest.find("events=gap"), std::string::npos);

    // gzip to the standard output: the same stream compressed.
    const auto zipped = runProcess(
        {NUV10SYNTH_BINARY, "-z", "-f", "scenario.txt", "-e", "gap chan=BHZ at=7 samples=3"}, dir_);
    ASSERT_EQ(zipped.status, 0) << zipped.err;
    EXPECT_EQ(gunzip(zipped.out), expected);
}

TEST_F(SynthOutput, CommandShorthandsAreTheirDirectives) {
    // Each shorthand matches one line of the scenario below: -c name:type:rate:nsamp is a channel,
    // -n the packet count, -s the seed, -F the subformat and -S the start.
    const auto shorthand =
        runProcess({NUV10SYNTH_BINARY, "-c", "HHZ:int8:1.5:20", "-n", "7", "-s", "9", "-F", "6",
                    "-S", "2020-02-29T12:00:00.5Z", "-o", "a.nuv"},
                   dir_);
    ASSERT_EQ(shorthand.status, 0) << shorthand.err;
    Scenario scenario;
    std::string error;
    ASSERT_TRUE(parseScenario("channel HHZ type=int8 rate=1.5 nsamp=20\nlength packets=7\nseed 9\n"
                              "digitizer subformat=6 start=2020-02-29T12:00:00.5Z\n",
                              scenario, error))
        << error;
    std::vector<OwnedRecord> records;
    EXPECT_EQ(readWholeFile(path("a.nuv")), memoryStream(scenario, records));
    // One channel of seven packets gives seven records.
    EXPECT_EQ(records.size(), 7u);
}

TEST_F(SynthOutput, CommandFailsWithAMessageAndLeavesNoStream) {
    struct Case {
        std::vector<std::string> args;
        const char *message;
    };
    const Case cases[] = {
        {{"-e", "gap at=1", "-o", "x.nuv"}, "needs samples=, packets= or seconds="},
        {{"-e", "gap at=99 samples=1", "-o", "x.nuv"}, "hit no packet"},
        {{"-f", "nonexistent.txt", "-o", "x.nuv"}, "nonexistent.txt: cannot open"},
        {{"-m", "-"}, "cannot both go to the standard output"},
        {{"-o", "x.nuv", "extra"}, "unexpected argument \"extra\""},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv{NUV10SYNTH_BINARY};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto result = runProcess(argv, dir_);
        EXPECT_EQ(result.status, 1) << c.message;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        // All cases share one directory, so a file left by any earlier case also makes later cases
        // fail.
        EXPECT_FALSE(std::filesystem::exists(path("x.nuv"))) << c.message;
    }
}

// Each directive must start its own help line, indented by two spaces and followed by a space, so
// a name cannot be matched inside another word.
TEST_F(SynthOutput, HelpListsEveryDirective) {
    const auto help = runProcess({NUV10SYNTH_BINARY, "-h"}, dir_);
    EXPECT_EQ(help.status, 0);
    for (const char *directive : {"seed", "length", "digitizer", "channel", "gap", "dup", "reorder",
                                  "reboot", "ext-behind", "offset-jump", "gps-outage",
                                  "leap-second", "zero-rate", "status", "tag", "lm", "cf", "osk"}) {
        EXPECT_NE(help.out.find(std::string("\n  ") + directive + " "), std::string::npos)
            << directive;
    }
}
