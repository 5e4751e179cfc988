// Log-message and configuration packets, and the sequence fields of raw packets.
#include "fixtures.h"
#include "util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

using namespace nuv10fixture;

namespace {

// A log message of subformat 1 from box 0x1a2b whose length field says 5 and
// whose five text bytes are letters, byte for byte.
const Bytes LmFiveLetters = {
    'L',  'M',  10,   1,                                        // preamble
    0x1A, 0x2B,                                                 // boxid
    0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0x64, 0x01, 0xF4, // ext 100, sys 100 s 500 ms
    0x00, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // status, pll, phase, epoch
    0x00, 0x00,                                                 // epoch ms
    0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, // reserved
    0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, //
    0x00, 0x07,                                                 // nbytes
    0x00, 0x05, 'A',  'B',  'C',  'D',  'E',                    // length, text
};

// A configuration packet of subformat 2: sequence 7, done word 0x8001 and six
// data bytes.
const Bytes CfSubformat2 = {
    'C',  'F',  10,   2,                                        // preamble
    0x1A, 0x2B,                                                 // boxid
    0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0x64, 0x01, 0xF4, // ext 100, sys 100 s 500 ms
    0x00, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, //
    0x00, 0x00,                                                 //
    0x00, 0x00, 0x00, 0x2A, 0x00, 0x00, 0x0E, 0x10,             // packet seqno 42, tstamp 3600
    0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, // reserved
    0x00, 0x0A,                                                             // nbytes
    0x00, 0x07, 0x80, 0x01,                                                 // CF seqno, done
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06,                                     // data
};

// Records are large; keep them off the stack.
std::unique_ptr<NUV10_LM> NewLm() { return std::make_unique<NUV10_LM>(); }
std::unique_ptr<NUV10_CF> NewCf() { return std::make_unique<NUV10_CF>(); }

// A log message whose length field and text bytes are given; nbytes covers
// them unless told otherwise.
Bytes LmPacket(UINT16 length, const Bytes &text, int nbytes = -1, UINT8 subformat = 1) {
    // With the default nbytes of -1 the declared length is 2 plus the text size, so five letters
    // give nbytes 7, as in LmFiveLetters. A non-negative nbytes lets a case declare less than the
    // body actually holds.
    Header h;
    h.subformat = subformat;
    h.nbytes = static_cast<UINT16>(nbytes >= 0 ? nbytes : static_cast<int>(2 + text.size()));
    // The length field goes first, high byte first: a length of 0x0105 becomes the bytes 0x01,
    // 0x05. The text bytes follow it unchanged.
    Bytes body{static_cast<UINT8>(length >> 8), static_cast<UINT8>(length & 0xFF)};
    body.insert(body.end(), text.begin(), text.end());
    return Packet(h, "LM", body);
}

// The declared nbytes and the real body size are set independently, so a case can declare more or
// less than is present. Each body byte is its index times 7 truncated to eight bits (index 40
// gives 280, stored as 24), so neighbouring bytes differ and a copy from the wrong offset would
// not match.
Bytes CfPacket(UINT8 subformat, UINT16 nbytes, std::size_t bodyBytes) {
    Header h;
    h.subformat = subformat;
    h.nbytes = nbytes;
    Bytes body(bodyBytes);
    for (std::size_t index = 0; index < bodyBytes; ++index) {
        body[index] = static_cast<UINT8>(index * 7);
    }
    return Packet(h, "CF", body);
}

// nbytes 7 is the 2-byte length field plus five letters. The length of 5 keeps only four of them,
// because the last text byte becomes the terminator. Both times are 915148900.5, which is 100.5 s
// past 1999:001 in Unix seconds, the instant the render tests print as 1999:001-00:01:40.500.
TEST(UnpackLM, FixtureDecodes) {
    Bytes packet = LmFiveLetters;
    auto lm = NewLm();
    ASSERT_TRUE(nuv10UnpackLM(packet.data(), lm.get()));
    EXPECT_STREQ(lm->text, "ABCD");
    EXPECT_STREQ(lm->sname, "1a2b");
    EXPECT_EQ(lm->cmn.type, NUV10_TYPE_LM);
    EXPECT_EQ(lm->cmn.nbytes, 7);
    EXPECT_DOUBLE_EQ(lm->tofs, 915148900.5);
    EXPECT_DOUBLE_EQ(lm->tols, 915148900.5);
}

// The last byte of the text is always the terminator.
TEST(UnpackLM, TextLengths) {
    const Bytes longText = [] {
        Bytes text(NUV10_MAXDATLEN, 'x');
        text.back() = 'y';
        return text;
    }();
    struct Case {
        const char *name;
        UINT16 length;
        Bytes text;
        std::size_t expectedLength;
    } cases[] = {
        {"five letters", 5, {'A', 'B', 'C', 'D', 'E'}, 4},
        {"four letters and a zero", 5, {'A', 'B', 'C', 'D', 0}, 4},
        {"empty", 0, {}, 0},
        {"one byte", 1, {'Q'}, 0},
        {"the whole store", NUV10_MAXDATLEN, longText, NUV10_MAXDATLEN - 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes packet = LmPacket(c.length, c.text);
        auto lm = NewLm();
        // Filling the text with 'Z' first means a missing terminator makes the string run on and
        // fail the comparison, rather than pass on memory that happened to be zero.
        std::memset(lm->text, 'Z', sizeof(lm->text));
        ASSERT_TRUE(nuv10UnpackLM(packet.data(), lm.get()));
        // The expected string is the first expectedLength bytes of the input, e.g. 4 of ABCDE. For
        // the whole store the trailing 'y' at index NUV10_MAXDATLEN - 1 is the byte that the
        // terminator replaces.
        const auto kept = c.text.begin() + static_cast<std::ptrdiff_t>(c.expectedLength);
        EXPECT_EQ(std::string(lm->text), std::string(c.text.begin(), kept));
    }
}

TEST(UnpackLM, Refusals) {
    // Each packet breaks one rule. The first has a length one past NUV10_MAXDATLEN. The second has
    // a length of 10, whose text would end past nbytes 7, which covers only the field and five
    // bytes. The third has nbytes 1, too short for the 2-byte length field. The fourth is a
    // configuration packet, and the fifth has revision 9 at offset 2 instead of 10.
    const Bytes text(NUV10_MAXDATLEN + 1, 'x');
    Bytes tooLong = LmPacket(NUV10_MAXDATLEN + 1, text);
    Bytes pastTheBody = LmPacket(10, Bytes(10, 'x'), 7); // the text runs past nbytes
    Bytes noLengthField = LmPacket(0, {}, 1);
    Bytes config = CfSubformat2;
    Bytes badRevision = LmFiveLetters;
    badRevision[2] = 9;
    for (Bytes *packet : {&tooLong, &pastTheBody, &noLengthField, &config, &badRevision}) {
        auto lm = NewLm();
        // errno is cleared first so the EINVAL check proves this very call set it.
        errno = 0;
        EXPECT_FALSE(nuv10UnpackLM(packet->data(), lm.get()));
        EXPECT_EQ(errno, EINVAL);
    }
}

TEST(UnpackLM, BoxidNameAlsoWithoutBoxid) {
    // Subformat 4 gets the station name ffff whatever the box id bytes hold; a length of 3 whose
    // last byte is zero leaves the text ab.
    Bytes packet = LmPacket(3, {'a', 'b', 0}, -1, 4);
    auto lm = NewLm();
    ASSERT_TRUE(nuv10UnpackLM(packet.data(), lm.get()));
    EXPECT_STREQ(lm->sname, "ffff");
    EXPECT_STREQ(lm->text, "ab");
}

// nbytes 10 covers the 2-byte configuration seqno, the 2-byte done word and six data bytes, so the
// decoded nbytes is 10 - 4 = 6. The extra seqno 42 and tstamp 3600 come from offsets 28 and 32,
// the offsets listed for subformat 2 in SequenceCases.
TEST(UnpackCF, FixtureDecodes) {
    Bytes packet = CfSubformat2;
    auto cf = NewCf();
    ASSERT_TRUE(nuv10UnpackCF(packet.data(), cf.get()));
    EXPECT_EQ(cf->seqno, 7);
    EXPECT_EQ(cf->done, 0x8001);
    EXPECT_EQ(cf->nbytes, 6);
    const char data[] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(std::memcmp(cf->data, data, sizeof(data)), 0);
    EXPECT_STREQ(cf->sname, "1a2b");
    EXPECT_DOUBLE_EQ(cf->tstamp, 915148900.5);
    EXPECT_EQ(cf->cmn.extra.seqno, 42u);
    EXPECT_EQ(cf->cmn.extra.tstamp, 3600u);
}

TEST(UnpackCF, DeclaredLengths) {
    struct Case {
        const char *name;
        UINT8 subformat;
        UINT16 nbytes;
        std::size_t bodyBytes;
        BOOL ok;
        int dataBytes;
        const char *sname;
    } cases[] = {
        {"subformat 2 declaring 11788 holds 974", 2, 11788, 974, TRUE, 970, "1a2b"},
        {"subformat 4 is named ffff", 4, 20, 20, TRUE, 16, "ffff"},
        {"no data", 1, 4, 4, TRUE, 0, "1a2b"},
        {"the whole store", 1, NUV10_MAXDATLEN + 4, NUV10_MAXDATLEN + 4, TRUE, NUV10_MAXDATLEN,
         "1a2b"},
        {"three bytes", 1, 3, 3, FALSE, 0, ""},
        {"more than the store", 1, NUV10_MAXDATLEN + 5, NUV10_MAXDATLEN + 5, FALSE, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes packet = CfPacket(c.subformat, c.nbytes, c.bodyBytes);
        auto cf = NewCf();
        errno = 0;
        ASSERT_EQ(nuv10UnpackCF(packet.data(), cf.get()), c.ok);
        if (!c.ok) {
            EXPECT_EQ(errno, EINVAL);
            continue;
        }
        EXPECT_EQ(cf->nbytes, c.dataBytes);
        EXPECT_STREQ(cf->sname, c.sname);
        // Data start at offset 54: the 50 header bytes, then the 2-byte configuration seqno and
        // the 2-byte done word.
        EXPECT_EQ(std::memcmp(cf->data, packet.data() + 54, static_cast<std::size_t>(c.dataBytes)),
                  0);
    }
}

TEST(UnpackCF, OtherPacketTypesAreRefused) {
    Bytes lm = LmFiveLetters;
    auto cf = NewCf();
    errno = 0;
    EXPECT_FALSE(nuv10UnpackCF(lm.data(), cf.get()));
    EXPECT_EQ(errno, EINVAL);
}

// These are where each subformat keeps its 4-byte packet sequence number and host time stamp; -1
// means the subformat has neither. Wherever the fields exist, the time stamp sits 4 bytes after
// the sequence number.
struct SequenceCase {
    UINT8 subformat;
    int seqnoOffset;
    int tstampOffset;
};
constexpr SequenceCase SequenceCases[] = {
    {0, -1, -1}, {1, -1, -1}, {2, 28, 32}, {3, 28, 32}, {4, 36, 40},
    {5, -1, -1}, {6, 28, 32}, {7, 28, 32}, {8, 20, 24},
};

// The offsets point at the fields the writer put there.
TEST(SequenceFields, OffsetsBySubformat) {
    for (const SequenceCase &c : SequenceCases) {
        SCOPED_TRACE("subformat " + std::to_string(c.subformat));
        Header h;
        h.subformat = c.subformat;
        // A 14-byte body makes a 64-byte packet, long enough for every listed field: the furthest
        // ends at 40 + 4 = 44.
        Bytes packet = PlainPacket(h, "TS", 14);
        EXPECT_EQ(nuv10SeqnoOffset(packet.data()), c.seqnoOffset);
        EXPECT_EQ(nuv10TstampOffset(packet.data()), c.tstampOffset);
        if (c.seqnoOffset >= 0) {
            UINT32 seqno, tstamp;
            // Reading the words back checks each offset against the values the packet was built
            // from, h.seqno and h.tstamp.
            utilUnpackUINT32(packet.data() + c.seqnoOffset, &seqno);
            utilUnpackUINT32(packet.data() + c.tstampOffset, &tstamp);
            EXPECT_EQ(seqno, h.seqno);
            EXPECT_EQ(tstamp, h.tstamp);
        }
    }
    // Only the four preamble bytes are supplied here. Revision 9, subformat 9 and a null pointer
    // must each give -1 from both functions.
    UINT8 badRevision[4] = {'T', 'S', 9, 2};
    UINT8 badSubformat[4] = {'T', 'S', 10, 9};
    for (UINT8 *packet : {badRevision, badSubformat, static_cast<UINT8 *>(nullptr)}) {
        EXPECT_EQ(nuv10SeqnoOffset(packet), -1);
        EXPECT_EQ(nuv10TstampOffset(packet), -1);
    }
}

// Only the four sequence bytes change, and the packet decodes with the new
// number; subformats without the field are left alone.
TEST(InsertSeqno32, WritesOnlyTheSequenceField) {
    // For subformats without the field, the expected bytes stay equal to before, so the call must
    // succeed yet write nothing.
    for (const SequenceCase &c : SequenceCases) {
        SCOPED_TRACE("subformat " + std::to_string(c.subformat));
        Header h;
        h.subformat = c.subformat;
        const Bytes before = PlainPacket(h, "TS", 14);
        Bytes packet = before;
        // The big-endian bytes of 0x01020304 are 01 02 03 04, all distinct and in order, so a
        // byte-swapped or shifted write would differ from expected.
        ASSERT_TRUE(nuv10InsertSeqno32(packet.data(), 0x01020304));
        Bytes expected = before;
        if (c.seqnoOffset >= 0) {
            const UINT8 seqno[4] = {0x01, 0x02, 0x03, 0x04};
            std::memcpy(expected.data() + c.seqnoOffset, seqno, 4);
        }
        EXPECT_EQ(packet, expected);
        // Decoding the rewritten packet shows that the common-header unpacker reads the new
        // number. It also shows that the time stamp four bytes later survived the write.
        NUV10_CMNHDR cmn;
        ASSERT_EQ(nuv10UnpackCmnHdr(packet.data(), &cmn), NUV10_CMNHDR_LEN);
        if (c.seqnoOffset >= 0) {
            EXPECT_EQ(cmn.extra.seqno, 0x01020304u);
            EXPECT_EQ(cmn.extra.tstamp, h.tstamp);
        }
    }
}

TEST(InsertSeqno32, RefusesWhatIsNotARevision10Packet) {
    Header h;
    h.subformat = 2;
    // The packet has a sequence field at offset 28, but revision 9 at offset 2 must make the
    // function refuse it. The copy kept in before proves the refusal wrote nothing.
    Bytes badRevision = PlainPacket(h, "TS", 14);
    badRevision[2] = 9;
    const Bytes before = badRevision;
    errno = 0;
    EXPECT_FALSE(nuv10InsertSeqno32(badRevision.data(), 1));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(badRevision, before);
    errno = 0;
    EXPECT_FALSE(nuv10InsertSeqno32(nullptr, 1));
    EXPECT_EQ(errno, EINVAL);
}

// A revision-10 packet of a subformat without a known sequence field is
// treated like subformats 0, 1 and 5: nothing written, success, errno kept.
TEST(InsertSeqno32, UnknownSubformatIsLeftAloneAndSucceeds) {
    for (UINT8 subformat : {9, 10, 255}) {
        SCOPED_TRACE("subformat " + std::to_string(subformat));
        Header h;
        h.subformat = 2;
        // The packet is built as subformat 2 so its offset-28 bytes exist, then only the subformat
        // byte at offset 3 is overwritten. Comparing with before then shows nothing was written
        // for an unknown subformat, and errno stays 0.
        Bytes packet = PlainPacket(h, "TS", 14);
        packet[3] = subformat;
        const Bytes before = packet;
        errno = 0;
        EXPECT_TRUE(nuv10InsertSeqno32(packet.data(), 0x01020304));
        EXPECT_EQ(errno, 0);
        EXPECT_EQ(packet, before);
    }
}

} // namespace
