// Gzip inputs converted through every ordering of the inflating thread, the
// packet loop and the input inflated ahead, forced by the converter's test
// holds: whatever the ordering, a damaged, cut or oversized input gives the
// same files, messages and exit status as zlib alone inflating one input at
// a time. The inputs are larger than the margin by which the fastest
// inflater tells its bytes late, so that the loop has read far into a member
// when its damage is found.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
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

// The orderings a run is held to; "" lets the threads run as they will.
const char *const HeldOrderings[] = {
    "",
    // The loop has read all it was told of when the damage is met.
    "inflater-at-damage",
    // The loop reads what it was told of while zlib inflates the damaged
    // member again.
    "reader-until-retry,inflater-at-retry",
    // The inflation, damage and retry included, ends before the loop reads on.
    "reader-until-end",
    // The input inflated ahead has ended, or waits for room, at its hand-over.
    "handover-until-ahead-end",
    // The input inflated ahead ends only after its hand-over.
    "ahead-until-handover",
};
constexpr const char *Reference = "zlib-one-at-a-time";

std::string gzipMember(const std::string &plain) { return gzipInTwoParts(plain, 0).bytes; }

std::string flipped(std::string bytes, size_t at, size_t count) {
    for (size_t k = at; k < at + count; ++k)
        bytes[k] = static_cast<char>(bytes[k] ^ 0x5a);
    return bytes;
}

// What a run left: its exit status, its messages with the process id taken
// out of the temporary name, and every output file's bytes.
struct Outcome {
    int status = -1;
    std::string messages;
    std::map<std::string, std::string> files;
};

class Orderings : public ::testing::Test {
  protected:
    ScratchDir dir;
    int runs = 0;

    fs::path tmp() const { return dir / "tmp"; }
    void SetUp() override {
        writeTextFile(dir / "chan.map", "HHZ ST1.XX.HHZ.00\nBHZ ST2.XX.BHZ.00\nLHZ "
                                        "ST3.XX.LHZ.00\nEHZ ST4.XX.EHZ.00\n");
        fs::create_directory(tmp());
    }

    // Converts `inputs` held to `holds`; with `roomBytes` the temporary
    // directory is a file system of that size.
    Outcome convert(const std::vector<std::string> &inputs, const std::string &holds,
                    size_t roomBytes = 0) {
        const fs::path out = dir / ("out" + std::to_string(++runs));
        std::vector<std::string> argv{pakvertPath, "-m", (dir / "chan.map").string(), "-o",
                                      out.string()};
        argv.insert(argv.end(), inputs.begin(), inputs.end());
        const std::string tmpdir = tmp().string();
        const testsupport::ProcessResult result =
            testsupport::runProcess(argv, dir.path().string(), "/dev/null", [&] {
                if (roomBytes > 0 && !smallFileSystemAt(tmpdir, roomBytes))
                    _exit(125);
                setenv("TMPDIR", tmpdir.c_str(), 1);
                setenv("LEAPSECONDS", "/usr/share/zoneinfo/leapseconds", 1);
                if (holds.empty())
                    unsetenv("PAKVERT_TEST_HOLDS");
                else
                    setenv("PAKVERT_TEST_HOLDS", holds.c_str(), 1);
            });
        Outcome outcome;
        outcome.status = result.status;
        outcome.messages = withoutNumber(result.err, "/pakvert", "/pakvert");
        for (const fs::path &file : filesBelow(out))
            outcome.files[fs::relative(file, out).string()] = readBytes(file);
        fs::remove_all(out);
        EXPECT_TRUE(filesBelow(tmp()).empty());
        return outcome;
    }

    // Every ordering gives the reference's outcome, which is returned.
    Outcome expectEveryOrderingAsReference(const std::vector<std::string> &inputs,
                                           size_t roomBytes = 0) {
        const Outcome reference = convert(inputs, Reference, roomBytes);
        for (const char *holds : HeldOrderings) {
            SCOPED_TRACE(std::string("held: ") + holds);
            const Outcome held = convert(inputs, holds, roomBytes);
            EXPECT_EQ(held.status, reference.status);
            EXPECT_EQ(held.messages, reference.messages);
            EXPECT_EQ(held.files.size(), reference.files.size());
            for (const auto &[name, bytes] : reference.files) {
                const auto found = held.files.find(name);
                EXPECT_TRUE(found != held.files.end() && found->second == bytes)
                    << name << " differs or is missing";
            }
        }
        return reference;
    }

    // The samples of HHZ in the files of `outcome`.
    std::vector<double> writtenHHZ(const Outcome &outcome) {
        const fs::path out = dir / "check";
        fs::remove_all(out);
        for (const auto &[name, bytes] : outcome.files) {
            if (bytes.empty())
                continue; // a timeseries dropped for want of a start time
            fs::create_directories((out / name).parent_path());
            writeTextFile(out / name, bytes);
        }
        return samplesWritten(out, "ST1.XX.HHZ.00");
    }
};

struct Damage {
    const char *name;
    const char *reason; // in the message that reports it
    // The damaged gzip file of a stream compressed in two parts.
    std::string (*damage)(const TwoPartGzip &gz, const std::string &plain, size_t firstPart);
};

const Damage Damages[] = {
    {"cut", "unexpected end of file",
     [](const TwoPartGzip &gz, const std::string &, size_t) {
         return gz.bytes.substr(0, gz.secondPartAt + (gz.bytes.size() - gz.secondPartAt) / 2);
     }},
    {"noblocktype", "invalid block type",
     [](const TwoPartGzip &gz, const std::string &, size_t) {
         std::string bytes = gz.bytes;
         bytes[gz.secondPartAt] = static_cast<char>(bytes[gz.secondPartAt] | 0x06);
         return bytes;
     }},
    {"flipped", "",
     [](const TwoPartGzip &gz, const std::string &, size_t) {
         return flipped(gz.bytes, gz.secondPartAt + (gz.bytes.size() - gz.secondPartAt) / 3, 3);
     }},
    {"badcrc", "incorrect data check",
     [](const TwoPartGzip &gz, const std::string &, size_t) {
         std::string bytes = gz.bytes;
         bytes[bytes.size() - 8] = static_cast<char>(~bytes[bytes.size() - 8]);
         return bytes;
     }},
    {"badlength", "incorrect length check",
     [](const TwoPartGzip &gz, const std::string &, size_t) {
         std::string bytes = gz.bytes;
         bytes.back() = static_cast<char>(~bytes.back());
         return bytes;
     }},
    {"garbage", "300 bytes after the compressed data ignored",
     [](const TwoPartGzip &gz, const std::string &, size_t) {
         return gz.bytes + std::string(300, 'x');
     }},
    {"members", "",
     [](const TwoPartGzip &, const std::string &plain, size_t firstPart) {
         const std::string second = gzipMember(plain.substr(firstPart));
         return gzipMember(plain.substr(0, firstPart)) + flipped(second, second.size() / 2, 3);
     }},
};

void PrintTo(const Damage &damage, std::ostream *os) { *os << damage.name; }

class DamagedInputOrderings : public Orderings, public ::testing::WithParamInterface<Damage> {};

} // namespace

TEST_P(DamagedInputOrderings, EveryOrderingConvertsWhatZlibAloneGivesBeforeTheDamage) {
    const Damage &damage = GetParam();
    const auto records = writeStream(noiseChannels({"HHZ", "BHZ", "LHZ"}, 5000), dir / "s.nuv");
    const std::string plain = readBytes(dir / "s.nuv");
    ASSERT_GT(plain.size(), 6u << 20); // beyond the margin of bytes told late
    // Damage beyond the margin, where the second part begins with a packet.
    const std::uint64_t firstPart = records[records.size() * 4 / 5].info.byteOffset;
    writeTextFile(dir / "damaged.gz", damage.damage(gzipInTwoParts(plain, firstPart), plain,
                                                    static_cast<size_t>(firstPart)));
    const auto intact = writeStream(noiseChannels({"EHZ"}, 3000), dir / "intact.nuv");
    gzipTo(readBytes(dir / "intact.nuv"), dir / "intact.gz");

    const std::vector<std::vector<std::string>> layouts = {
        {"damaged"},
        {"intact", "damaged"}, // inflated ahead while the first is written
        {"damaged", "intact"},
    };
    for (const auto &inputs : layouts) {
        SCOPED_TRACE("inputs: " + inputs.front() + (inputs.size() > 1 ? ", " + inputs[1] : ""));
        const Outcome reference = expectEveryOrderingAsReference(inputs);
        EXPECT_EQ(reference.status, 1);
        EXPECT_NE(reference.messages.find(std::string("Error: gzip input damaged.gz is damaged or "
                                                      "incomplete: ") +
                                          damage.reason),
                  std::string::npos)
            << reference.messages;
        const std::vector<double> hhz = writtenHHZ(reference);
        const std::vector<double> intactPart = samplesBefore(records, "HHZ", firstPart);
        ASSERT_GE(hhz.size(), intactPart.size());
        EXPECT_TRUE(std::equal(intactPart.begin(), intactPart.end(), hhz.begin()));
    }
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedInputOrderings, ::testing::ValuesIn(Damages),
                         [](const auto &info) { return std::string(info.param.name); });

// With room for one decompressed input but not two, the input inflated ahead
// waits for the one before it to be gone and converts as with room to spare.
TEST_F(Orderings, RoomForOneInputConvertsExactlyAsWithRoomToSpare) {
    writeStream(noiseChannels({"HHZ", "BHZ", "LHZ"}, 3000), dir / "first.nuv");
    writeStream(noiseChannels({"EHZ"}, 9000), dir / "second.nuv");
    const size_t first = fs::file_size(dir / "first.nuv");
    const size_t second = fs::file_size(dir / "second.nuv");
    for (const char *name : {"first", "second"})
        gzipTo(readBytes(dir / (std::string(name) + ".nuv")), dir / (std::string(name) + ".gz"));

    const Outcome spare = convert({"first", "second"}, Reference);
    ASSERT_EQ(spare.status, 0) << spare.messages;
    const size_t room = std::max(first, second) + (1 << 20);
    ASSERT_LT(room, first + second);
    for (const char *holds : HeldOrderings) {
        SCOPED_TRACE(std::string("held: ") + holds);
        const Outcome small = convert({"first", "second"}, holds, room);
        if (small.status == 125)
            GTEST_SKIP() << "no mount namespace of its own for the test";
        EXPECT_EQ(small.status, 0) << small.messages;
        EXPECT_EQ(small.messages, spare.messages);
        EXPECT_TRUE(small.files == spare.files);
    }
}

// An input that does not fit is reported with the system's reason and its
// name, and exactly what was written before the room ran out is converted.
TEST_F(Orderings, InputLargerThanTheTemporaryDirectoryConvertsWhatFitAndFails) {
    const auto records = writeStream(noiseChannels({"HHZ", "BHZ", "LHZ"}, 5000), dir / "big.nuv");
    writeStream(noiseChannels({"EHZ"}, 6000), dir / "before.nuv");
    const size_t big = fs::file_size(dir / "big.nuv");
    for (const char *name : {"big", "before"})
        gzipTo(readBytes(dir / (std::string(name) + ".nuv")), dir / (std::string(name) + ".gz"));
    const size_t room = big * 3 / 5;
    ASSERT_GT(room, fs::file_size(dir / "before.nuv"));

    const Outcome probe = convert({"before"}, Reference, room);
    if (probe.status == 125)
        GTEST_SKIP() << "no mount namespace of its own for the test";
    for (const std::vector<std::string> &inputs :
         {std::vector<std::string>{"big"}, std::vector<std::string>{"before", "big"}}) {
        SCOPED_TRACE("inputs: " + inputs.front() + (inputs.size() > 1 ? ", " + inputs[1] : ""));
        const Outcome reference = expectEveryOrderingAsReference(inputs, room);
        EXPECT_EQ(reference.status, 1);
        EXPECT_NE(reference.messages.find("Error: writing temporary file " + tmp().string() +
                                          "/pakvert for gzip input big.gz: No space left on "
                                          "device\n"),
                  std::string::npos)
            << reference.messages;
        // Everything up to the last whole packet that fit (beside the file
        // ThreadSanitizer's runtime keeps there).
        const std::vector<double> hhz = writtenHHZ(reference);
        const size_t runtimeFiles = ThreadSanitizer ? 512 * 1024 : 0;
        const std::vector<double> fit =
            samplesBefore(records, "HHZ", room - runtimeFiles - (64 << 10));
        ASSERT_FALSE(fit.empty());
        ASSERT_GE(hhz.size(), fit.size());
        EXPECT_TRUE(std::equal(fit.begin(), fit.end(), hhz.begin()));
        EXPECT_LT(hhz.size(), samplesBefore(records, "HHZ", big).size());
    }
}
