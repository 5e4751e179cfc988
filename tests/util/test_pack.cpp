// Big-endian packers and unpackers: exact wire bytes, unaligned positions,
// returned counts and the bounds of the counted fields.
#include "util.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<UINT8>;

// Bytes the code under test never should write. Margin sentinel bytes sit on each side of the
// field.
constexpr UINT8 Fill = 0xA5;
constexpr std::size_t Margin = 8;

// A buffer of sentinel bytes; a field is written at Margin + offset so that any
// byte written before or after it shows up as a changed sentinel.
struct Field {
    // For example, Field(3) holds 8 + 3 + 64 + 8 = 83 bytes with at at index 11. at must be
    // declared after buffer because members are initialised in declaration order, and at reads
    // buffer.data().
    explicit Field(std::size_t offset, std::size_t size = 64)
        : buffer(Margin + offset + size + Margin, Fill), at(buffer.data() + Margin + offset) {}
    Bytes buffer;
    UINT8 *at;
    // Copies count bytes starting at the field, for comparison with the expected wire bytes.
    Bytes Read(std::size_t count) const { return Bytes(at, at + count); }
    // Sentinels outside [at, at + count) are intact.
    bool UntouchedOutside(std::size_t count) const {
        // Scans the whole buffer, including the offset gap in front of the field. A single changed
        // sentinel anywhere outside the field fails the check.
        for (const UINT8 *byte = buffer.data(); byte != buffer.data() + buffer.size(); ++byte) {
            if ((byte < at || byte >= at + count) && *byte != Fill) {
                return false;
            }
        }
        return true;
    }
};

// Every fixed-width field is packed at offsets 0..7 so that each alignment class
// is exercised, then unpacked from the same place.
template <typename Value, typename Pack, typename Unpack>
void ExpectWireForm(Value value, const Bytes &wire, Pack pack, Unpack unpack) {
    // Offsets 0 through 7 cover every position modulo 8, so each width is also written and read at
    // addresses not aligned for its type.
    for (std::size_t offset = 0; offset < 8; ++offset) {
        SCOPED_TRACE("offset " + std::to_string(offset));
        Field field(offset);
        // The returned count must equal the wire size, since decoders advance their position by
        // it.
        EXPECT_EQ(pack(field.at, value), static_cast<int>(wire.size()));
        EXPECT_EQ(field.Read(wire.size()), wire);
        EXPECT_TRUE(field.UntouchedOutside(wire.size()));

        // Zero-initialised so that a value left partly written would still differ from the packed
        // one.
        Value back{};
        EXPECT_EQ(unpack(field.at, &back), static_cast<int>(wire.size()));
        // Bitwise, so that NaN payloads and the sign of zero count too.
        EXPECT_EQ(std::memcmp(&back, &value, sizeof(Value)), 0);
    }
}

TEST(Pack, UINT16WireFormIsMostSignificantByteFirst) {
    const struct {
        UINT16 value;
        Bytes wire;
    } cases[] = {{0x1234, {0x12, 0x34}}, {0, {0, 0}}, {0xFFFF, {0xFF, 0xFF}}, {0x00FF, {0, 0xFF}}};
    for (const auto &c : cases) {
        ExpectWireForm(c.value, c.wire, utilPackUINT16, utilUnpackUINT16);
    }
}

TEST(Pack, INT16WireFormIsTwosComplement) {
    const struct {
        INT16 value;
        Bytes wire;
    } cases[] = {{-2, {0xFF, 0xFE}},
                 {-1, {0xFF, 0xFF}},
                 {std::numeric_limits<INT16>::min(), {0x80, 0x00}},
                 {std::numeric_limits<INT16>::max(), {0x7F, 0xFF}},
                 {0x0102, {0x01, 0x02}}};
    for (const auto &c : cases) {
        ExpectWireForm(c.value, c.wire, utilPackINT16, utilUnpackINT16);
    }
}

TEST(Pack, UINT32AndINT32WireForms) {
    ExpectWireForm(UINT32{0x01020304}, {0x01, 0x02, 0x03, 0x04}, utilPackUINT32, utilUnpackUINT32);
    ExpectWireForm(UINT32{0xFEDCBA98}, {0xFE, 0xDC, 0xBA, 0x98}, utilPackUINT32, utilUnpackUINT32);
    const struct {
        INT32 value;
        Bytes wire;
    } cases[] = {{-1, {0xFF, 0xFF, 0xFF, 0xFF}},
                 {-2, {0xFF, 0xFF, 0xFF, 0xFE}},
                 {std::numeric_limits<INT32>::min(), {0x80, 0, 0, 0}},
                 {std::numeric_limits<INT32>::max(), {0x7F, 0xFF, 0xFF, 0xFF}},
                 {0x00010203, {0x00, 0x01, 0x02, 0x03}}};
    for (const auto &c : cases) {
        ExpectWireForm(c.value, c.wire, utilPackINT32, utilUnpackINT32);
    }
}

// The 64-bit values are written as one big-endian sequence, eight bytes from most to least
// significant, not as two 32-bit halves.
TEST(Pack, SixtyFourBitWireFormsHaveNoWordSwap) {
    const Bytes ascending = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    ExpectWireForm(UINT64{0x0102030405060708}, ascending, utilPackUINT64, utilUnpackUINT64);
    ExpectWireForm(INT64{0x0102030405060708}, ascending, utilPackINT64, utilUnpackINT64);
    ExpectWireForm(UINT64{0xF1E2D3C4B5A69788}, {0xF1, 0xE2, 0xD3, 0xC4, 0xB5, 0xA6, 0x97, 0x88},
                   utilPackUINT64, utilUnpackUINT64);
    ExpectWireForm(INT64{-2}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, utilPackINT64,
                   utilUnpackINT64);
    ExpectWireForm(std::numeric_limits<INT64>::min(), {0x80, 0, 0, 0, 0, 0, 0, 0}, utilPackINT64,
                   utilUnpackINT64);
}

TEST(Pack, RealsTravelAsTheirIEEEBitPatterns) {
    const struct {
        REAL32 value;
        Bytes wire;
    } singles[] = {
        {1.0f, {0x3F, 0x80, 0x00, 0x00}},
        {-2.5f, {0xC0, 0x20, 0x00, 0x00}},
        {0.0f, {0, 0, 0, 0}},
        {-0.0f, {0x80, 0, 0, 0}},
        {std::numeric_limits<REAL32>::infinity(), {0x7F, 0x80, 0, 0}},
        {std::numeric_limits<REAL32>::denorm_min(), {0, 0, 0, 1}},
        {std::bit_cast<REAL32>(UINT32{0x7FC12345}), {0x7F, 0xC1, 0x23, 0x45}}, // NaN payload kept
    };
    for (const auto &c : singles) {
        ExpectWireForm(c.value, c.wire, utilPackREAL32, utilUnpackREAL32);
    }
    const struct {
        REAL64 value;
        Bytes wire;
    } doubles[] = {
        {1.0, {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
        {-2.5, {0xC0, 0x04, 0, 0, 0, 0, 0, 0}},
        {0.1, {0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A}},
        {-0.0, {0x80, 0, 0, 0, 0, 0, 0, 0}},
        {std::bit_cast<REAL64>(UINT64{0x7FF8000000ABCDEF}),
         {0x7F, 0xF8, 0, 0, 0, 0xAB, 0xCD, 0xEF}},
    };
    for (const auto &c : doubles) {
        ExpectWireForm(c.value, c.wire, utilPackREAL64, utilUnpackREAL64);
    }
}

// The way the packet decoders use the family: one field after another from an
// odd start, each advancing the position by the returned count.
TEST(Pack, MixedFieldsRoundTripWhenAdvancingByReturnedCounts) {
    // The start at 3 is odd, and 128 bytes leave room for the 43 bytes written.
    Field field(3, 128);
    UINT8 *pos = field.at;
    const UINT8 raw[3] = {0x00, 0xFF, 0x7E};
    pos += utilPackUINT16(pos, 0xBEEF);
    pos += utilPackINT32(pos, -123456789);
    pos += utilPackREAL64(pos, 6.02214076e23);
    pos += utilPackINT16(pos, -32000);
    pos += utilPackBytes(pos, raw, 3);
    pos += utilPackUINT64(pos, 0x8000000000000001);
    pos += utilPackREAL32(pos, -1.5e-3f);
    pos += utilPackUINT32(pos, 0xCAFEF00D);
    pos += utilPackINT64(pos, -9000000000000000000);
    const auto written = static_cast<std::size_t>(pos - field.at);
    // Two 16-bit fields, two 32-bit fields, one 32-bit real, two 64-bit fields, one 64-bit real
    // and three raw bytes add up to 43 bytes.
    ASSERT_EQ(written, 2u + 4 + 8 + 2 + 3 + 8 + 4 + 4 + 8);
    EXPECT_TRUE(field.UntouchedOutside(written));

    const UINT8 *in = field.at;
    UINT16 u16 = 0;
    INT32 i32 = 0;
    REAL64 r64 = 0;
    INT16 i16 = 0;
    UINT8 bytes[3] = {};
    UINT64 u64 = 0;
    REAL32 r32 = 0;
    UINT32 u32 = 0;
    INT64 i64 = 0;
    in += utilUnpackUINT16(in, &u16);
    in += utilUnpackINT32(in, &i32);
    in += utilUnpackREAL64(in, &r64);
    in += utilUnpackINT16(in, &i16);
    in += utilUnpackBytes(in, bytes, 3);
    in += utilUnpackUINT64(in, &u64);
    in += utilUnpackREAL32(in, &r32);
    in += utilUnpackUINT32(in, &u32);
    in += utilUnpackINT64(in, &i64);
    EXPECT_EQ(static_cast<std::size_t>(in - field.at), written);
    EXPECT_EQ(u16, 0xBEEF);
    EXPECT_EQ(i32, -123456789);
    // Exact floating-point equality holds because the round trip copies the bits unchanged.
    EXPECT_EQ(r64, 6.02214076e23);
    EXPECT_EQ(i16, -32000);
    EXPECT_EQ(std::memcmp(bytes, raw, 3), 0);
    EXPECT_EQ(u64, 0x8000000000000001u);
    EXPECT_EQ(r32, -1.5e-3f);
    EXPECT_EQ(u32, 0xCAFEF00Du);
    EXPECT_EQ(i64, -9000000000000000000);
}

TEST(Pack, BytesAreCopiedVerbatimWithoutTerminator) {
    // The source contains a zero byte and 0xFF, to show that copying neither stops at zero nor
    // alters any value.
    const UINT8 source[5] = {'a', 0, 'b', 0xFF, 'c'};
    Field field(1);
    EXPECT_EQ(utilPackBytes(field.at, source, 5), 5);
    EXPECT_EQ(field.Read(5), Bytes(source, source + 5));
    EXPECT_TRUE(field.UntouchedOutside(5));

    // out has two more entries than the copy needs, and out[5] must still hold Fill afterwards.
    std::array<UINT8, 7> out;
    out.fill(Fill);
    EXPECT_EQ(utilUnpackBytes(field.at, out.data(), 5), 5);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), Bytes(source, source + 5));
    EXPECT_EQ(out[5], Fill);

    // A count of zero writes nothing and returns 0, so the field still holds the earlier bytes.
    EXPECT_EQ(utilPackBytes(field.at, source, 0), 0);
    EXPECT_EQ(field.Read(5), Bytes(source, source + 5));
}

TEST(Pack, PascalStringOccupiesMaxlenPlusOneAndLeavesTheRestOfTheField) {
    const struct {
        std::string text;
        int maxlen;
        Bytes written; // the length byte and the characters
    } cases[] = {
        {"abc", 8, {3, 'a', 'b', 'c'}},
        {"abc", 2, {2, 'a', 'b'}},
        {"abc", 3, {3, 'a', 'b', 'c'}},
        {"", 4, {0}},
        {"abc", 0, {0}},
        // A field wider than the length byte can count still holds a short string.
        {"abc", 300, {3, 'a', 'b', 'c'}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text + " in " + std::to_string(c.maxlen));
        Field field(5);
        // The return value is always maxlen + 1, however short the string. Only the length byte
        // and min(length, maxlen) characters are written: "abc" with maxlen 2 writes 2, 'a', 'b'
        // and returns 3.
        EXPECT_EQ(utilPackPascalString(field.at, c.text.c_str(), c.maxlen), c.maxlen + 1);
        EXPECT_EQ(field.Read(c.written.size()), c.written);
        EXPECT_TRUE(field.UntouchedOutside(c.written.size()));
    }
}

TEST(Pack, PascalStringPackingReadsNoFurtherThanTheField) {
    // Not terminated: only maxlen characters may be looked at.
    const char unterminated[4] = {'w', 'x', 'y', 'z'};
    Field field(0);
    // The four characters fill maxlen exactly, so the result is the length byte 4 and the four
    // characters, read without any terminator.
    EXPECT_EQ(utilPackPascalString(field.at, unterminated, 4), 5);
    EXPECT_EQ(field.Read(5), (Bytes{4, 'w', 'x', 'y', 'z'}));
}

// The length byte cannot count past 255: a longer string used to have its
// length stored modulo 256 while all its characters were written, so a reader
// saw a short string followed by garbage and the write ran past what the byte
// announced. At most 255 characters are written now.
TEST(Pack, PascalStringLongerThan255IsCutToWhatTheLengthByteHolds) {
    std::string text;
    for (int index = 0; index < 300; ++index) {
        // A 300-character text cycling through the capital letters.
        text.push_back(static_cast<char>('A' + index % 26));
    }
    // maxlen values at and above 255. Each call returns maxlen + 1, but only 256 bytes are
    // written: the length byte 255 and the first 255 characters.
    for (int maxlen : {255, 256, 300, 400}) {
        SCOPED_TRACE("maxlen " + std::to_string(maxlen));
        Field field(3, 512);
        EXPECT_EQ(utilPackPascalString(field.at, text.c_str(), maxlen), maxlen + 1);
        EXPECT_EQ(field.at[0], 255);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(field.at + 1), 255),
                  text.substr(0, 255));
        EXPECT_TRUE(field.UntouchedOutside(256));

        // maxlen + 1 chars, which is room for maxlen characters and a terminator. Unpacking gives
        // back the 255 characters, terminated.
        std::vector<char> back(static_cast<std::size_t>(maxlen) + 1, 'Q');
        EXPECT_EQ(utilUnpackPascalString(field.at, back.data(), maxlen), maxlen + 1);
        EXPECT_EQ(std::string(back.data()), text.substr(0, 255));
    }
}

TEST(Pack, PascalStringUnpackingCutsToMaxlenAndTerminates) {
    // The length byte says 5. 'X' and 'Y' follow the string and must never appear in the output.
    const Bytes wire = {5, 'h', 'e', 'l', 'l', 'o', 'X', 'Y'};
    const struct {
        int maxlen;
        std::string expected;
    } cases[] = {{3, "hel"}, {5, "hello"}, {7, "hello"}, {0, ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE("maxlen " + std::to_string(c.maxlen));
        std::vector<char> out(static_cast<std::size_t>(c.maxlen) + 4, 'Q');
        // The return value is maxlen + 1 whatever the stored length. The copy is the shorter of
        // the stored length and maxlen: maxlen 7 still gives "hello".
        EXPECT_EQ(utilUnpackPascalString(wire.data(), out.data(), c.maxlen), c.maxlen + 1);
        EXPECT_EQ(std::string(out.data()), c.expected);
        // Nothing past the terminator is touched.
        EXPECT_EQ(out[c.expected.size() + 1], 'Q');
    }
}

TEST(Pack, UINT8ArrayHasABigEndianCountThenTheBytes) {
    std::vector<UINT8> payload(300);
    for (std::size_t index = 0; index < payload.size(); ++index) {
        // index * 7 wraps modulo 256 when narrowed to UINT8, giving every byte value a spread
        // across the 300 entries.
        payload[index] = static_cast<UINT8>(index * 7);
    }
    Field field(1, 400);
    // 300 is 0x012C, written as two big-endian count bytes. The total return is 2 + 300 = 302.
    EXPECT_EQ(utilPackUINT8Array(field.at, payload.data(), 300), 302);
    Bytes wire = {0x01, 0x2C};
    wire.insert(wire.end(), payload.begin(), payload.end());
    EXPECT_EQ(field.Read(302), wire);
    EXPECT_TRUE(field.UntouchedOutside(302));

    Field empty(2);
    // An empty array still writes its two-byte zero count and returns 2.
    EXPECT_EQ(utilPackUINT8Array(empty.at, payload.data(), 0), 2);
    EXPECT_EQ(empty.Read(2), (Bytes{0, 0}));
    EXPECT_TRUE(empty.UntouchedOutside(2));
}

TEST(Pack, UINT8ArrayUnpackingCutsToMaxlenButConsumesTheWholeField) {
    const Bytes wire = {0x00, 0x05, 10, 11, 12, 13, 14, 0x99};
    const struct {
        UINT16 maxlen;
        std::size_t copied;
    } cases[] = {{3, 3}, {5, 5}, {8, 5}, {0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE("maxlen " + std::to_string(c.maxlen));
        std::array<UINT8, 10> dest;
        dest.fill(Fill);
        // The return is 7 for every maxlen: the 2-byte count plus all 5 counted bytes. This keeps
        // a decoder aligned even when the copy is cut short.
        EXPECT_EQ(utilUnpackUINT8Array(wire.data(), dest.data(), c.maxlen), 7);
        EXPECT_EQ(Bytes(dest.begin(), dest.begin() + c.copied),
                  Bytes(wire.begin() + 2, wire.begin() + 2 + c.copied));
        // dest[copied] must still be Fill, so no more than min(maxlen, 5) bytes are stored.
        EXPECT_EQ(dest[c.copied], Fill);
    }
}

TEST(Pack, UINT8ArrayRoundTripsAtAnOddPosition) {
    const UINT8 payload[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    // The field begins 7 bytes past the margin, so the 16-bit count is read from an odd address.
    Field field(7);
    ASSERT_EQ(utilPackUINT8Array(field.at, payload, 4), 6);
    UINT8 back[4] = {};
    EXPECT_EQ(utilUnpackUINT8Array(field.at, back, 4), 6);
    EXPECT_EQ(std::memcmp(back, payload, 4), 0);
}

} // namespace
