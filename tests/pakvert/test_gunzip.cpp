// Decompression of gzip inputs into the temporary file: whole, multi-member
// and damaged inputs give the same bytes, messages and result with the
// fastest inflater the build has as with zlib's alone, and the reader is
// never told of bytes that zlib would not have written.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "gunzip.h"
#include "helpers.h"
#include "run_process.h"

#include <sys/stat.h>

namespace {

using pakvert_test::ScratchDir;

// Compressible bytes that look like packed samples: a slow walk with noise.
std::string sampleLikeBytes(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    unsigned state = seed;
    int level = 0;
    for (size_t k = 0; k < size; ++k) {
        state = state * 1103515245u + 12345u;
        level += static_cast<int>((state >> 16) % 7) - 3;
        bytes[k] = static_cast<char>(level + static_cast<int>((state >> 24) % 3));
    }
    return bytes;
}

// One gzip member of `plain`.
std::string gzipMember(const std::string &plain) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&zs, plain.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(plain.data()));
    zs.avail_in = static_cast<uInt>(plain.size());
    zs.next_out = reinterpret_cast<Bytef *>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

std::string flipped(std::string bytes, size_t from, size_t count) {
    for (size_t k = from; k < from + count && k < bytes.size(); ++k)
        bytes[k] = static_cast<char>(bytes[k] ^ 0x5a);
    return bytes;
}

struct Outcome {
    Gunzip result;
    std::string written; // the temporary file's bytes
    std::string messages;
    size_t told = 0;        // bytes the reader was told of
    bool toldAhead = false; // told of bytes not yet in the file
};

Outcome decompress(const ScratchDir &dir, const std::string &gz, GunzipInflater inflater) {
    const std::string inPath = (dir.path() / "in.gz").string();
    const std::string outPath = (dir.path() / "out").string();
    {
        FILE *f = std::fopen(inPath.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        std::fwrite(gz.data(), 1, gz.size(), f);
        std::fclose(f);
    }
    const int in = open(inPath.c_str(), O_RDONLY);
    const int out = open(outPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(in, 0);
    EXPECT_GE(out, 0);
    char *text = nullptr;
    size_t length = 0;
    FILE *messages = open_memstream(&text, &length);
    Outcome outcome{};
    GunzipCallbacks callbacks;
    callbacks.wrote = [&](size_t bytes) {
        outcome.told += bytes;
        struct stat st;
        fstat(out, &st);
        outcome.toldAhead = outcome.toldAhead || outcome.told > static_cast<size_t>(st.st_size);
    };
    outcome.result = pakvert_gunzip(in, out, "in.gz", "out", messages, callbacks, inflater);
    std::fclose(messages);
    outcome.messages.assign(text, length);
    std::free(text);
    close(in);
    close(out);
    outcome.written = testsupport::readWholeFile(outPath);
    return outcome;
}

// A gzip file found by the fuzz target: a member whose literal/length code
// zlib refuses as incomplete and ISA-L takes, and bytes after it.
std::string IncompleteCodeThenBytes() {
    return pakvert_test::readBytes(PAKVERT_SOURCE_DIR
                                   "/tests/data/gzip/incomplete-code-then-bytes.gz");
}

} // namespace

TEST(Gunzip, EveryInflaterGivesZlibsBytesMessagesAndResult) {
    ScratchDir dir;
    // Longer than the margin by which the fast inflater's bytes are told
    // late, so that damage far into a member comes after bytes told.
    const std::string first = sampleLikeBytes(5 << 20, 1);
    const std::string second = sampleLikeBytes(300000, 2);
    const std::string third = sampleLikeBytes(200000, 3);
    const std::string a = gzipMember(first);
    const std::string b = gzipMember(second);
    const std::string c = gzipMember(third);

    std::string badMethod = b;
    badMethod[2] = 7;
    std::string reservedFlag = b;
    reservedFlag[3] = static_cast<char>(0x20);
    std::string badLength = b;
    badLength[badLength.size() - 1] = static_cast<char>(badLength.back() ^ 1);
    // A header checksum that does not match the header.
    std::string headerCrc = b.substr(0, 10) + std::string("\x12\x34", 2) + b.substr(10);
    headerCrc[3] = static_cast<char>(0x02);

    struct Case {
        const char *name;
        std::string gz;
        Gunzip result;
        std::string plainPrefix; // what the output must begin with
        const char *message;     // in the messages; "" for none
    };
    const Case cases[] = {
        {"one member", a, Gunzip::Complete, first, ""},
        {"three members", a + b + c, Gunzip::Complete, first + second + third, ""},
        {"not gzip data", first.substr(0, 5000), Gunzip::Complete, first.substr(0, 5000), ""},
        {"empty", "", Gunzip::Damaged, "", "is empty"},
        {"cut in the first member", a.substr(0, a.size() * 2 / 3), Gunzip::Damaged, "",
         "unexpected end of file"},
        {"cut in a header", a + b.substr(0, 5), Gunzip::Damaged, first, "unexpected end of file"},
        {"cut in the last trailer", a + b.substr(0, b.size() - 3), Gunzip::Damaged, first,
         "unexpected end of file"},
        {"bytes flipped far into a member", flipped(a, a.size() * 3 / 4, 64), Gunzip::Damaged, "",
         "damaged or incomplete: "},
        {"bytes flipped early", flipped(a, 200, 16), Gunzip::Damaged, "",
         "damaged or incomplete: "},
        {"damaged second member", a + flipped(b, b.size() / 2, 32) + c, Gunzip::Damaged, first,
         "damaged or incomplete: "},
        {"wrong check value", a + flipped(b, b.size() - 6, 1), Gunzip::Damaged, first + second,
         "incorrect data check"},
        {"wrong length", a + badLength, Gunzip::Damaged, first + second, "incorrect length check"},
        {"unknown method", a + badMethod, Gunzip::Damaged, first, "unknown compression method"},
        {"reserved flag", a + reservedFlag, Gunzip::Damaged, first, "unknown header flags set"},
        {"header checksum", a + headerCrc, Gunzip::Damaged, first, "header crc mismatch"},
        {"zeros after the data", a + std::string(100, '\0'), Gunzip::Damaged, first,
         "100 bytes after the compressed data ignored"},
        // ISA-L ends this member where zlib refuses its code; bytes follow.
        {"a code zlib refuses, then other bytes", IncompleteCodeThenBytes(), Gunzip::Damaged, "",
         "invalid literal/lengths set"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome zlib = decompress(dir, c.gz, GunzipInflater::Zlib);
        EXPECT_EQ(zlib.result, c.result) << zlib.messages;
        EXPECT_EQ(zlib.written.compare(0, c.plainPrefix.size(), c.plainPrefix), 0);
        if (*c.message != '\0') {
            EXPECT_NE(zlib.messages.find(c.message), std::string::npos) << zlib.messages;
        } else {
            EXPECT_EQ(zlib.messages, "");
        }
        EXPECT_EQ(zlib.told, zlib.written.size());

        const Outcome fastest = decompress(dir, c.gz, GunzipInflater::Fastest);
        EXPECT_EQ(fastest.result, zlib.result);
        EXPECT_EQ(fastest.messages, zlib.messages);
        EXPECT_TRUE(fastest.written == zlib.written)
            << fastest.written.size() << " bytes written against zlib's " << zlib.written.size();
        EXPECT_EQ(fastest.told, fastest.written.size());
        EXPECT_FALSE(fastest.toldAhead);
        EXPECT_FALSE(zlib.toldAhead);
    }
}

// A full disk is not damage in the input: the caller is told apart, so that
// it can try again once there is room.
TEST(Gunzip, OutputThatCannotBeWrittenIsToldApartFromDamage) {
    ScratchDir dir;
    const std::string plain = sampleLikeBytes(3 << 20, 7);
    struct Case {
        const char *name;
        std::string bytes;
    };
    const Case cases[] = {
        {"gzip data", gzipMember(plain)},
        {"data that is not gzip", plain},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string inPath = (dir.path() / "in.gz").string();
        FILE *f = std::fopen(inPath.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(c.bytes.data(), 1, c.bytes.size(), f);
        std::fclose(f);
        for (GunzipInflater inflater : {GunzipInflater::Zlib, GunzipInflater::Fastest}) {
            const int in = open(inPath.c_str(), O_RDONLY);
            const int out = open("/dev/full", O_WRONLY);
            ASSERT_GE(in, 0);
            ASSERT_GE(out, 0);
            char *text = nullptr;
            size_t length = 0;
            FILE *messages = open_memstream(&text, &length);
            const Gunzip result = pakvert_gunzip(in, out, "in.gz", "out", messages, {}, inflater);
            std::fclose(messages);
            const std::string said(text, length);
            std::free(text);
            close(in);
            close(out);
            EXPECT_EQ(result, Gunzip::Unwritten) << said;
            EXPECT_EQ(said,
                      "Error: writing temporary file out for gzip input in.gz: No space left on "
                      "device\n");
        }
    }
}

// The whole program on that file: the regular-file path (ISA-L where the
// build has it) ends as zlib alone does, with zlib's message and exit 1.
TEST(Gunzip, TheConverterGivesZlibsResultOnAMemberOnlyIsalTakes) {
    ScratchDir dir;
    pakvert_test::writeTextFile(dir / "chan.map", "HHZ ST1.XX.HHZ.00\n");
    pakvert_test::writeTextFile(dir / "in.gz", IncompleteCodeThenBytes());
    std::vector<pakvert_test::RunResult> runs;
    for (const char *holds : {"", "zlib-one-at-a-time"}) {
        SCOPED_TRACE(holds);
        runs.push_back(pakvert_test::runPakvert(
            {"-w", "-m", "chan.map", "-o", "out", "in.gz"}, dir.path(),
            {{"LEAPSECONDS", "/dev/null"}, {"PAKVERT_TEST_HOLDS", holds}}));
        EXPECT_EQ(runs.back().status, 1);
        EXPECT_NE(runs.back().stderrText.find("Error: gzip input in.gz is damaged or incomplete: "
                                              "invalid literal/lengths set\n"),
                  std::string::npos)
            << runs.back().stderrText;
    }
    EXPECT_EQ(runs[0].stderrText, runs[1].stderrText);
}
