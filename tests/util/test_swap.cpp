// In-place byte reversal, the host order word and the IEEE <-> VAX F_floating
// conversion, all on arrays that sit at arbitrary byte offsets.
#include "util.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<UINT8>;

constexpr UINT8 Fill = 0xA5;

// Places bytes at buffer offset 1 + offset within sentinels, so the array starts
// unaligned for every element width unless offset makes it aligned.
struct Placed {
    Placed(const Bytes &content, std::size_t offset)
        : buffer(1 + offset + content.size() + 8, Fill), at(buffer.data() + 1 + offset),
          size(content.size()) {
        std::memcpy(at, content.data(), content.size());
    }
    Bytes Content() const { return Bytes(at, at + size); }
    bool SentinelsIntact() const {
        for (std::size_t index = 0; index < buffer.size(); ++index) {
            const UINT8 *byte = buffer.data() + index;
            if ((byte < at || byte >= at + size) && *byte != Fill) {
                return false;
            }
        }
        return true;
    }
    template <typename Word> Word *As() { return reinterpret_cast<Word *>(at); }
    Bytes buffer;
    UINT8 *at;
    std::size_t size;
};

Bytes Ascending(std::size_t count) {
    Bytes bytes(count);
    for (std::size_t index = 0; index < count; ++index) {
        bytes[index] = static_cast<UINT8>(index + 1);
    }
    return bytes;
}

TEST(Swap, EachElementIsReversedInPlaceAtAnyOffset) {
    const struct {
        std::size_t width;
        void (*swap)(Placed &, long);
    } widths[] = {
        {2, [](Placed &p, long count) { utilSwapUINT16(p.As<UINT16>(), count); }},
        {4, [](Placed &p, long count) { utilSwapUINT32(p.As<UINT32>(), count); }},
        {8, [](Placed &p, long count) { utilSwapUINT64(p.As<UINT64>(), count); }},
    };
    for (const auto &w : widths) {
        for (std::size_t offset = 0; offset < 8; ++offset) {
            SCOPED_TRACE("width " + std::to_string(w.width) + " offset " + std::to_string(offset));
            const long count = 3;
            const Bytes input = Ascending(w.width * count);
            Placed placed(input, offset);
            w.swap(placed, count);
            Bytes expected;
            for (long element = 0; element < count; ++element) {
                expected.insert(expected.end(), input.rbegin() + (count - 1 - element) * w.width,
                                input.rbegin() + (count - element) * w.width);
            }
            EXPECT_EQ(placed.Content(), expected);
            EXPECT_TRUE(placed.SentinelsIntact());
            // A second swap restores the input.
            w.swap(placed, count);
            EXPECT_EQ(placed.Content(), input);
        }
    }
}

TEST(Swap, KnownLayouts) {
    Placed words({0x01, 0x02, 0x03, 0x04}, 1);
    utilSwapUINT32(words.As<UINT32>(), 1);
    EXPECT_EQ(words.Content(), (Bytes{0x04, 0x03, 0x02, 0x01}));

    Placed longs(Ascending(8), 3);
    utilSwapUINT64(longs.As<UINT64>(), 1);
    EXPECT_EQ(longs.Content(), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));

    Placed halves({0x12, 0x34, 0x56, 0x78}, 0);
    utilSwapUINT16(halves.As<UINT16>(), 2);
    EXPECT_EQ(halves.Content(), (Bytes{0x34, 0x12, 0x78, 0x56}));
}

TEST(Swap, NonPositiveCountLeavesTheArrayAlone) {
    for (long count : {0L, -1L, -100L}) {
        Placed placed(Ascending(8), 1);
        utilSwapUINT16(placed.As<UINT16>(), count);
        utilSwapUINT32(placed.As<UINT32>(), count);
        utilSwapUINT64(placed.As<UINT64>(), count);
        util_iftovf(placed.As<UINT32>(), count);
        util_vftoif(placed.As<UINT32>(), count);
        EXPECT_EQ(placed.Content(), Ascending(8));
        EXPECT_TRUE(placed.SentinelsIntact());
    }
}

TEST(Swap, OrderWordMatchesTheHost) {
    static_assert(std::endian::native == std::endian::little ||
                  std::endian::native == std::endian::big);
    const UINT32 expected = std::endian::native == std::endian::little ? 0x10325476u : 0x76543210u;
    EXPECT_EQ(util_order(), expected);
}

// Reads VAX F_floating bytes by the format's own definition: two little-endian
// 16-bit words, the first holding sign (bit 15), exponent (bits 14-7, bias 128)
// and the top 7 fraction bits; value = 0.1f * 2^(exponent - 128).
double DecodeVaxF(const UINT8 *bytes) {
    const unsigned high = bytes[0] | bytes[1] << 8;
    const unsigned low = bytes[2] | bytes[3] << 8;
    const unsigned exponent = (high >> 7) & 0xFF;
    if (exponent == 0) {
        return 0.0; // sign 0: true zero (sign 1 would be a reserved operand)
    }
    const double fraction = ((high & 0x7F) << 16 | low) / double(1 << 23);
    const double magnitude = std::ldexp(0.5 + fraction / 2, static_cast<int>(exponent) - 128);
    return (high & 0x8000) ? -magnitude : magnitude;
}

Bytes IeeeBytes(float value) {
    const auto bits = std::bit_cast<UINT32>(value);
    return {static_cast<UINT8>(bits >> 24), static_cast<UINT8>(bits >> 16),
            static_cast<UINT8>(bits >> 8), static_cast<UINT8>(bits)};
}

TEST(Vax, KnownValuesConvertBothWays) {
    const struct {
        Bytes ieee;
        Bytes vax;
    } cases[] = {
        {{0x3F, 0x80, 0x00, 0x00}, {0x80, 0x40, 0x00, 0x00}}, // 1.0
        {{0xC0, 0x20, 0x00, 0x00}, {0x20, 0xC1, 0x00, 0x00}}, // -2.5
        {{0x3F, 0x00, 0x00, 0x00}, {0x00, 0x40, 0x00, 0x00}}, // 0.5
        {{0x40, 0x49, 0x0F, 0xDB}, {0x49, 0x41, 0xDB, 0x0F}}, // pi
        {{0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x00}}, // 0 stays 0
    };
    for (const auto &c : cases) {
        for (std::size_t offset : {0u, 1u, 2u, 3u}) {
            Placed placed(c.ieee, offset);
            util_iftovf(placed.As<UINT32>(), 1);
            EXPECT_EQ(placed.Content(), c.vax);
            util_vftoif(placed.As<UINT32>(), 1);
            EXPECT_EQ(placed.Content(), c.ieee);
            EXPECT_TRUE(placed.SentinelsIntact());
        }
    }
}

// Only the exponent moves and only the all-zero word is left alone, so the
// top byte wraps: IEEE +infinity (exponent 255) comes out with the sign bit
// set, -infinity as a VAX word of exponent 1 and no sign, and -0.0 and a
// denormal (exponent 0, but not the zero word) are moved like any value.
TEST(Vax, ExponentArithmeticWrapsAtTheTopByte) {
    const struct {
        Bytes ieee;
        Bytes vax;
    } cases[] = {
        {{0x7F, 0x80, 0x00, 0x00}, {0x80, 0x80, 0x00, 0x00}}, // +infinity
        {{0xFF, 0x80, 0x00, 0x00}, {0x80, 0x00, 0x00, 0x00}}, // -infinity
        {{0x80, 0x00, 0x00, 0x00}, {0x00, 0x81, 0x00, 0x00}}, // -0.0
        {{0x00, 0x00, 0x00, 0x01}, {0x00, 0x01, 0x01, 0x00}}, // smallest denormal
    };
    for (const auto &c : cases) {
        Placed placed(c.ieee, 1);
        util_iftovf(placed.As<UINT32>(), 1);
        EXPECT_EQ(placed.Content(), c.vax);
        util_vftoif(placed.As<UINT32>(), 1);
        EXPECT_EQ(placed.Content(), c.ieee);
    }
}

TEST(Vax, ArraysOfNormalValuesKeepTheirValueAndRoundTrip) {
    const float values[] = {1.0f,     -1.0f,       -2.5f,
                            0.1f,     3.14159265f, -123456.789f,
                            1.0e-30f, -7.5e30f,    std::numeric_limits<float>::min() * 4,
                            1.0e38f,  16777215.0f, -0.3333333f};
    Bytes ieee;
    for (float value : values) {
        const Bytes bytes = IeeeBytes(value);
        ieee.insert(ieee.end(), bytes.begin(), bytes.end());
    }
    const long number = static_cast<long>(std::size(values));
    for (std::size_t offset = 0; offset < 4; ++offset) {
        SCOPED_TRACE("offset " + std::to_string(offset));
        Placed placed(ieee, offset);
        util_iftovf(placed.As<UINT32>(), number);
        for (long index = 0; index < number; ++index) {
            EXPECT_EQ(DecodeVaxF(placed.at + 4 * index), static_cast<double>(values[index]))
                << "value " << values[index];
        }
        util_vftoif(placed.As<UINT32>(), number);
        EXPECT_EQ(placed.Content(), ieee);
        EXPECT_TRUE(placed.SentinelsIntact());
    }
}

} // namespace
