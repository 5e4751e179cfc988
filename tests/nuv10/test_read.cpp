// Record framing from stdio and gzip streams.
#include "fixtures.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <unistd.h>

using namespace nuv10fixture;

namespace {

// Every read uses a buffer of NUV10_MAXPKTLEN unless a case probes buffer limits, so buffer size
// never decides the outcome elsewhere.
constexpr int BufferSize = NUV10_MAXPKTLEN;

Samples Int16Samples(int count) {
    Samples samples{SampleType::Int16, {}};
    for (int index = 0; index < count; ++index) {
        // Values run -3, -2, -1, 0 and upward, one per index.
        samples.values.push_back(index - 3);
    }
    return samples;
}

// A station-processor log record whose length field says 99 and whose 1020 bytes after it are
// all `fill`.
Bytes OskLogRecord(UINT8 fill) {
    Bytes record;
    // The encoded record is 1024 bytes long, which is the size the readers return for this record
    // type.
    nuv10synth::encodeOskLog(std::string(99, static_cast<char>(fill)), record, fill);
    return record;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

struct FileCloser {
    void operator()(FILE *fp) const { std::fclose(fp); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// An anonymous stdio stream holding bytes, positioned at its start.
FilePtr StreamOf(const Bytes &bytes) {
    // tmpfile gives a stream that is removed on close. A short write throws, so no test reads a
    // truncated stream. rewind returns to offset 0, so the first read starts at the first record.
    FilePtr fp(std::tmpfile());
    if (!fp || std::fwrite(bytes.data(), 1, bytes.size(), fp.get()) != bytes.size()) {
        throw std::runtime_error("cannot make a temporary stream");
    }
    std::rewind(fp.get());
    return fp;
}

Series SeriesOf(int nsamp) {
    Series s;
    // Format 0x10 is the descriptor the render tests pair with 16-bit samples, matching
    // Int16Samples.
    s.format = 0x10;
    s.nsamp = static_cast<UINT16>(nsamp);
    return s;
}

// Reads every record of a stream and returns (result, type) pairs up to and
// including the first negative result.
struct Outcome {
    int result;
    int type;
};

std::vector<Outcome> ReadAll(FILE *fp, UINT8 *buffer, int buflen, BOOL headersOnly = FALSE) {
    std::vector<Outcome> outcomes;
    // The 100-call guard stops a reader that never returns a negative result from looping forever.
    // type starts at -99 so a result that left it untouched shows in the outcome.
    for (int guard = 0; guard < 100; ++guard) {
        int type = -99;
        const int result = nuv10ReadRecord(fp, buffer, buflen, &type, headersOnly);
        outcomes.push_back({result, type});
        if (result < 0) {
            break;
        }
    }
    return outcomes;
}

TEST(ReadRecord, FramesMixedRecordsAndEndsWithEof) {
    Header h;
    // The TS packet carries 3 unused bytes. The configuration packet is built after switching h to
    // subformat 4. Expected sizes are 50 header bytes plus the body: 50 + 20 = 70 for the log
    // message and 50 + 7 = 57 for the configuration packet.
    const Bytes ts = TsPacket(h, SeriesOf(5), Int16Samples(5), 3);
    const Bytes log = OskLogRecord(0x77);
    const Bytes lm = PlainPacket(h, "LM", 20);
    h.subformat = 4;
    const Bytes cf = PlainPacket(h, "CF", 7);
    auto fp = StreamOf(Concat({ts, log, lm, cf}));

    std::vector<UINT8> buffer(BufferSize);
    int type = -1;
    ASSERT_EQ(nuv10ReadRecord(fp.get(), buffer.data(), BufferSize, &type, FALSE),
              static_cast<int>(ts.size()));
    EXPECT_EQ(type, NUV10_TYPE_TS);
    EXPECT_TRUE(std::equal(ts.begin(), ts.end(), buffer.begin()));

    ASSERT_EQ(nuv10ReadRecord(fp.get(), buffer.data(), BufferSize, &type, FALSE), 1024);
    EXPECT_EQ(type, NUV10_TYPE_OSKLOG);
    EXPECT_TRUE(std::equal(log.begin(), log.end(), buffer.begin()));

    ASSERT_EQ(nuv10ReadRecord(fp.get(), buffer.data(), BufferSize, &type, FALSE), 70);
    EXPECT_EQ(type, NUV10_TYPE_LM);
    EXPECT_TRUE(std::equal(lm.begin(), lm.end(), buffer.begin()));

    ASSERT_EQ(nuv10ReadRecord(fp.get(), buffer.data(), BufferSize, &type, FALSE), 57);
    EXPECT_EQ(type, NUV10_TYPE_CF);
    EXPECT_TRUE(std::equal(cf.begin(), cf.end(), buffer.begin()));

    // The stream ends exactly after the last whole record, which must read as NUV10_EOF and not as
    // an error.
    EXPECT_EQ(nuv10ReadRecord(fp.get(), buffer.data(), BufferSize, &type, FALSE), NUV10_EOF);
}

// Where a stream is cut decides between the normal end and an I/O error.
TEST(ReadRecord, CutStreamIsEofOnlyInsideThePreamble) {
    Header h;
    const Bytes first = TsPacket(h, SeriesOf(4), Int16Samples(4));
    const Bytes second = TsPacket(h, SeriesOf(8), Int16Samples(8));
    const Bytes log = OskLogRecord(1);
    // Each case cuts the second record after keep bytes. Cuts of 0 to 3 bytes end inside the
    // 4-byte preamble and give NUV10_EOF. Cuts of 4 or more give NUV10_IOERR, whether they end in
    // the 50-byte common header or in the body. The log record follows the same rule at 2, 40 and
    // 1023 bytes.
    struct Case {
        const Bytes &next;
        std::size_t keep;
        int expected;
    } cases[] = {
        {second, 0, NUV10_EOF},    {second, 1, NUV10_EOF},    {second, 3, NUV10_EOF},
        {second, 4, NUV10_IOERR},  {second, 30, NUV10_IOERR}, {second, 49, NUV10_IOERR},
        {second, 50, NUV10_IOERR}, {second, 70, NUV10_IOERR}, {log, 2, NUV10_EOF},
        {log, 40, NUV10_IOERR},    {log, 1023, NUV10_IOERR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("keep " + std::to_string(c.keep) + " of " + std::to_string(c.next.size()));
        Bytes stream = first;
        stream.insert(stream.end(), c.next.begin(), c.next.begin() + c.keep);
        auto fp = StreamOf(stream);
        std::vector<UINT8> buffer(BufferSize);
        const auto outcomes = ReadAll(fp.get(), buffer.data(), BufferSize);
        // There are exactly two results: the intact first record, then the outcome of the cut one,
        // because ReadAll stops at the first negative value.
        ASSERT_EQ(outcomes.size(), 2u);
        EXPECT_EQ(outcomes[0].result, static_cast<int>(first.size()));
        EXPECT_EQ(outcomes[1].result, c.expected);
    }
}

TEST(ReadRecord, BadRevisionOrSubformatIsDataErrorAfterStoringType) {
    Header badRevision;
    badRevision.revision = 9;
    struct Case {
        Bytes packet;
        int type;
    } cases[] = {
        {PlainPacket(badRevision, "TS", 10), NUV10_TYPE_UNKNOWN},
        {WithSubformat(PlainPacket(AllReserved(), "TS", 10), 9), NUV10_TYPE_TS},
        {PlainPacket(Header{}, "XY", 10), NUV10_TYPE_UNKNOWN},
    };
    for (const Case &c : cases) {
        auto fp = StreamOf(c.packet);
        std::vector<UINT8> buffer(BufferSize);
        int type = -99;
        EXPECT_EQ(nuv10ReadRecord(fp.get(), buffer.data(), BufferSize, &type, FALSE),
                  NUV10_DATAERR);
        EXPECT_EQ(type, c.type);
    }
}

TEST(ReadRecord, BufferLimits) {
    Header h;
    const Bytes ts = TsPacket(h, SeriesOf(10), Int16Samples(10)); // 84 bytes
    const Bytes log = OskLogRecord(3);
    struct Case {
        const Bytes &stream;
        int buflen;
        int expected;
        int expectedErrno;
    } cases[] = {
        {ts, 3, NUV10_EMSGSIZE, EMSGSIZE},  {ts, 49, NUV10_EMSGSIZE, EMSGSIZE},
        {ts, 83, NUV10_EMSGSIZE, EMSGSIZE}, {ts, 84, 84, 0},
        {log, 1023, NUV10_EINVAL, EINVAL},  {log, 1024, 1024, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("buflen " + std::to_string(c.buflen));
        auto fp = StreamOf(c.stream);
        std::vector<UINT8> buffer(static_cast<std::size_t>(c.buflen));
        int type = 0;
        errno = 0;
        EXPECT_EQ(nuv10ReadRecord(fp.get(), buffer.data(), c.buflen, &type, FALSE), c.expected);
        if (c.expected < 0) {
            EXPECT_EQ(errno, c.expectedErrno);
        }
    }
}

TEST(ReadRecord, NullArgumentsAreRefused) {
    auto fp = StreamOf(OskLogRecord(0));
    UINT8 buffer[NUV10_OSKLOG_LEN];
    int type = 0;
    struct Case {
        FILE *fp;
        UINT8 *buffer;
        int *type;
    } cases[] = {{nullptr, buffer, &type}, {fp.get(), nullptr, &type}, {fp.get(), buffer, nullptr}};
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_EQ(nuv10ReadRecord(c.fp, c.buffer, sizeof(buffer), c.type, FALSE), NUV10_EINVAL);
        EXPECT_EQ(errno, EINVAL);
    }
    errno = 0;
    EXPECT_EQ(nuv10ReadGz(nullptr, buffer, sizeof(buffer), &type, FALSE), NUV10_EINVAL);
    EXPECT_EQ(errno, EINVAL);
}

// Subformat 0 has no length field: its packets are always 1024 bytes, and a
// subformat-2 configuration packet declaring 11788 bytes really holds 974.
TEST(ReadRecord, FixedLengthPacketsFrameAt1024) {
    Header zero;
    zero.subformat = 0;
    Header two;
    two.subformat = 2;
    Bytes cfPacket = PlainPacket(two, "CF", 974);
    // Bytes 48 and 49 hold nbytes, high byte first. Declaring 11788 there shows the reader still
    // frames this subformat-2 configuration packet at 1024 bytes.
    cfPacket[48] = 11788 >> 8; // declared length
    cfPacket[49] = 11788 & 0xFF;
    const Bytes sf0 = PlainPacket(zero, "TS", 974);
    const Bytes after = PlainPacket(Header{}, "LM", 5);
    auto fp = StreamOf(Concat({sf0, cfPacket, after}));
    std::vector<UINT8> buffer(BufferSize);
    const auto outcomes = ReadAll(fp.get(), buffer.data(), BufferSize);
    ASSERT_EQ(outcomes.size(), 4u);
    EXPECT_EQ(outcomes[0].result, 1024);
    EXPECT_EQ(outcomes[1].result, 1024);
    EXPECT_EQ(outcomes[1].type, NUV10_TYPE_CF);
    // 55 is the 50-byte header plus the 5-byte body of the trailing log message, so framing stayed
    // aligned after the two fixed-length records.
    EXPECT_EQ(outcomes[2].result, 55);
    EXPECT_EQ(outcomes[2].type, NUV10_TYPE_LM);
    EXPECT_EQ(outcomes[3].result, NUV10_EOF);
}

// Copies the first count bytes; it builds streams that hold only a packet's header or a cut
// packet.
Bytes FirstBytes(const Bytes &packet, std::size_t count) {
    return Bytes(packet.begin(), packet.begin() + static_cast<long>(count));
}

TEST(ReadRecord, HeaderOnlyModeZeroFillsTheSamples) {
    Header h;
    const Bytes first = TsPacket(h, SeriesOf(480), Int16Samples(480)); // nbytes 974
    const Bytes second = TsPacket(h, SeriesOf(7), Int16Samples(7), 1);
    ASSERT_EQ(first.size(), 1024u);
    const Bytes shortLm = PlainPacket(h, "LM", 10); // nbytes below 14
    Bytes lmHeader = shortLm;
    // The 60-byte log message is padded with 0xCD to 64 bytes, the amount header-only mode
    // consumes per record. The result is still 60, byte 63 keeps the pad as read, and the next
    // read finds the stream's end.
    lmHeader.resize(64, 0xCD);
    // The stream holds just 64 bytes per record. In header-only mode the reader returns the full
    // packet length from those bytes and zero-fills the rest of the packet in the buffer, but
    // nothing past it. The 0xAA filler at byte 1024, and later at second.size(), checks that.
    auto fp = StreamOf(Concat({FirstBytes(first, 64), FirstBytes(second, 64), lmHeader}));

    std::vector<UINT8> buffer(BufferSize, 0xAA);
    int type = 0;
    ASSERT_EQ(nuv10ReadRecord(fp.get(), buffer.data(), BufferSize, &type, TRUE), 1024);
    EXPECT_TRUE(std::equal(first.begin(), first.begin() + 64, buffer.begin()));
    for (int index = 64; index < 1024; ++index) {
        ASSERT_EQ(buffer[static_cast<std::size_t>(index)], 0) << "byte " << index;
    }
    EXPECT_EQ(buffer[1024], 0xAA); // nothing beyond the packet

    // Refilling with 0xAA makes each check see only what the next read writes.
    std::fill(buffer.begin(), buffer.end(), 0xAA);
    ASSERT_EQ(nuv10ReadRecord(fp.get(), buffer.data(), BufferSize, &type, TRUE),
              static_cast<int>(second.size()));
    EXPECT_TRUE(std::equal(second.begin(), second.begin() + 64, buffer.begin()));
    EXPECT_EQ(buffer[64], 0);
    EXPECT_EQ(buffer[second.size() - 1], 0);
    EXPECT_EQ(buffer[second.size()], 0xAA);

    ASSERT_EQ(nuv10ReadRecord(fp.get(), buffer.data(), BufferSize, &type, TRUE), 60);
    EXPECT_EQ(type, NUV10_TYPE_LM);
    EXPECT_EQ(buffer[63], 0xCD); // a short packet's header bytes stay as read

    EXPECT_EQ(nuv10ReadRecord(fp.get(), buffer.data(), BufferSize, &type, TRUE), NUV10_EOF);
}

TEST(ReadRecord, HeaderOnlyModeLimits) {
    Header h;
    const Bytes packet = TsPacket(h, SeriesOf(480), Int16Samples(480));
    struct Case {
        std::size_t keep;
        int buflen;
        int expected;
    } cases[] = {
        {64, 63, NUV10_EMSGSIZE},   // the 64-byte header does not fit
        {64, 1023, NUV10_EMSGSIZE}, // the full packet does not fit
        {60, 1024, NUV10_IOERR},    // header cut short
        {64, 1024, 1024},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("buflen " + std::to_string(c.buflen));
        auto fp = StreamOf(FirstBytes(packet, c.keep));
        std::vector<UINT8> buffer(static_cast<std::size_t>(c.buflen));
        int type = 0;
        EXPECT_EQ(nuv10ReadRecord(fp.get(), buffer.data(), c.buflen, &type, TRUE), c.expected);
    }
}

// A refusal comes before the next piece of the record is read: after the
// preamble for a bad type, subformat, log buffer or header buffer, after the
// common header for a record that does not fit.
TEST(ReadRecord, RefusalLeavesTheStreamAfterTheLastPieceRead) {
    Header badRevision;
    badRevision.revision = 9;
    const Bytes ts = TsPacket(Header{}, SeriesOf(480), Int16Samples(480)); // 1024 bytes
    struct Case {
        const char *name;
        Bytes stream;
        int buflen;
        BOOL headersOnly;
        int expected;
        long position;
    } cases[] = {
        {"bad revision", PlainPacket(badRevision, "TS", 100), BufferSize, FALSE, NUV10_DATAERR, 4},
        {"bad subformat", WithSubformat(PlainPacket(AllReserved(), "TS", 100), 9), BufferSize,
         FALSE, NUV10_DATAERR, 4},
        {"log buffer", OskLogRecord(5), 1023, FALSE, NUV10_EINVAL, 4},
        {"header buffer", ts, 49, FALSE, NUV10_EMSGSIZE, 4},
        {"record buffer", ts, 1023, FALSE, NUV10_EMSGSIZE, 50},
        {"header-only header buffer", FirstBytes(ts, 64), 63, TRUE, NUV10_EMSGSIZE, 50},
        {"header-only record buffer", FirstBytes(ts, 64), 1023, TRUE, NUV10_EMSGSIZE, 50},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto fp = StreamOf(c.stream);
        std::vector<UINT8> buffer(static_cast<std::size_t>(c.buflen));
        int type = 0;
        EXPECT_EQ(nuv10ReadRecord(fp.get(), buffer.data(), c.buflen, &type, c.headersOnly),
                  c.expected);
        // ftell on the tmpfile stream gives the number of bytes the reader consumed before
        // refusing.
        EXPECT_EQ(std::ftell(fp.get()), c.position);
    }
}

// A gzip file written to a temporary path and removed afterwards.
class GzipFile {
  public:
    explicit GzipFile(const Bytes &content) {
        // mkstemp creates a unique empty file under the test temporary directory. Its descriptor
        // is closed at once because zlib reopens the file by path. A failure at either step
        // throws, so no test runs without the file.
        std::string pattern = ::testing::TempDir() + "nuv10gzXXXXXX";
        const int fd = mkstemp(pattern.data());
        if (fd < 0) {
            throw std::runtime_error("mkstemp failed");
        }
        close(fd);
        path_ = pattern;
        gzFile gz = gzopen(path_.c_str(), "wb");
        if (gz == nullptr) {
            throw std::runtime_error("gzopen failed");
        }
        // Empty content skips gzwrite; gzclose still writes a gzip stream that holds no data.
        if (!content.empty()) {
            gzwrite(gz, content.data(), static_cast<unsigned>(content.size()));
        }
        gzclose(gz);
    }
    // The destructor removes the file. Copying is deleted, so only one object ever unlinks a given
    // path.
    ~GzipFile() { unlink(path_.c_str()); }
    GzipFile(const GzipFile &) = delete;
    GzipFile &operator=(const GzipFile &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// gzFile is a pointer type, so GzPtr holds its pointee type and gzclose closes the handle when the
// pointer goes.
struct GzCloser {
    void operator()(gzFile gz) const { gzclose(gz); }
};
using GzPtr = std::unique_ptr<std::remove_pointer_t<gzFile>, GzCloser>;

TEST(ReadGz, FramesRecordsFromGzipStream) {
    Header h;
    h.subformat = 3;
    const Bytes ts = TsPacket(h, SeriesOf(100), Int16Samples(100));
    const Bytes log = OskLogRecord(9);
    // The two-byte tail ends inside the fourth record's preamble. After three whole records the
    // gzip reader therefore reports NUV10_EOF, as the stdio reader does.
    const Bytes tail = FirstBytes(ts, 2); // ends inside the next preamble
    GzipFile file(Concat({ts, log, ts, tail}));
    GzPtr gz(gzopen(file.path().c_str(), "rb"));
    ASSERT_TRUE(gz);

    std::vector<UINT8> buffer(BufferSize);
    int type = 0;
    for (const Bytes *expected : {&ts, &log, &ts}) {
        ASSERT_EQ(nuv10ReadGz(gz.get(), buffer.data(), BufferSize, &type, FALSE),
                  static_cast<int>(expected->size()));
        EXPECT_TRUE(std::equal(expected->begin(), expected->end(), buffer.begin()));
    }
    EXPECT_EQ(nuv10ReadGz(gz.get(), buffer.data(), BufferSize, &type, FALSE), NUV10_EOF);
}

TEST(ReadGz, StreamCutInsidePacketIsIoError) {
    Header h;
    const Bytes ts = TsPacket(h, SeriesOf(100), Int16Samples(100));
    // The second copy is cut at 120 bytes, past the 50-byte common header but short of the packet,
    // so the second read is NUV10_IOERR.
    GzipFile file(Concat({ts, FirstBytes(ts, 120)}));
    GzPtr gz(gzopen(file.path().c_str(), "rb"));
    ASSERT_TRUE(gz);
    std::vector<UINT8> buffer(BufferSize);
    int type = 0;
    EXPECT_EQ(nuv10ReadGz(gz.get(), buffer.data(), BufferSize, &type, FALSE),
              static_cast<int>(ts.size()));
    EXPECT_EQ(nuv10ReadGz(gz.get(), buffer.data(), BufferSize, &type, FALSE), NUV10_IOERR);
}

TEST(ReadGz, HeaderOnlyMode) {
    Header h;
    const Bytes ts = TsPacket(h, SeriesOf(480), Int16Samples(480));
    // Each of the two 64-byte headers yields the full 1024-byte packet with its last byte
    // zero-filled; the stream then ends cleanly.
    GzipFile file(Concat({FirstBytes(ts, 64), FirstBytes(ts, 64)}));
    GzPtr gz(gzopen(file.path().c_str(), "rb"));
    ASSERT_TRUE(gz);
    std::vector<UINT8> buffer(BufferSize, 0xAA);
    int type = 0;
    EXPECT_EQ(nuv10ReadGz(gz.get(), buffer.data(), BufferSize, &type, TRUE), 1024);
    EXPECT_EQ(buffer[1023], 0);
    EXPECT_EQ(nuv10ReadGz(gz.get(), buffer.data(), BufferSize, &type, TRUE), 1024);
    EXPECT_EQ(nuv10ReadGz(gz.get(), buffer.data(), BufferSize, &type, TRUE), NUV10_EOF);
}

} // namespace
