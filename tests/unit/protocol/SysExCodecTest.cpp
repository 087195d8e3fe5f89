/*
 * Checks the codec that fits 8-bit data into 7-bit messages, using fixed vectors and round trips.
 * Packing puts a head byte holding the top bits in front of each group of up to seven bytes. The
 * number fields spread a value over 7-bit bytes with the lowest bits first, and the CRC is checked
 * against known values.
 */
#include "protocol/SysExCodec.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{
using Bytes = std::vector<uint8_t>;

// The first byte of a group has its top bit in bit 6 of the head. For 81 02 83 04 85 06 the bits
// are 6, 4 and 2, which makes 0x54.
struct PackCase
{
    const char* name;
    Bytes data;
    Bytes packed;
};

class Pack7Vectors : public testing::TestWithParam<PackCase>
{
};

TEST_P(Pack7Vectors, PacksAndUnpacksByteExact)
{
    const PackCase& c = GetParam();
    // The eight spare bytes keep a small overrun inside the vector, where the filling shows it.
    Bytes packed(c.packed.size() + 8, 0xAA);
    EXPECT_EQ(Pack7(packed.data(), c.data.data(), static_cast<uint32_t>(c.data.size())),
              c.packed.size());
    EXPECT_EQ(Bytes(packed.begin(), packed.begin() + static_cast<long>(c.packed.size())), c.packed);
    // Nothing beyond the packed length is touched.
    EXPECT_EQ(packed[c.packed.size()], 0xAA);

    Bytes unpacked(c.data.size() + 8, 0xAA);
    EXPECT_EQ(Unpack7(unpacked.data(), c.packed.data(), static_cast<uint32_t>(c.packed.size())),
              c.data.size());
    EXPECT_EQ(Bytes(unpacked.begin(), unpacked.begin() + static_cast<long>(c.data.size())), c.data);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Pack7Vectors,
    testing::Values(PackCase{"empty", {}, {}}, PackCase{"oneHighByte", {0xFF}, {0x40, 0x7F}},
                    PackCase{"sevenHighBytes", Bytes(7, 0x80), {0x7F, 0, 0, 0, 0, 0, 0, 0}},
                    PackCase{"eightBytes",
                             {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0},
                             {0x07, 0x12, 0x34, 0x56, 0x78, 0x1A, 0x3C, 0x5E, 0x40, 0x70}},
                    PackCase{"sixBytesLastGroup",
                             {0x81, 0x02, 0x83, 0x04, 0x85, 0x06},
                             {0x54, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}}),
    [](const testing::TestParamInfo<PackCase>& param) { return param.param.name; });

TEST(Pack7, PackedLengthOfAFullChunk)
{
    // 4096 is 585 full groups and one byte over: 585 * 8 + 2 = 4682.
    EXPECT_EQ(PackedLength(4096), 4682u);
    Bytes data(4096, 0x5A);
    Bytes packed(PackedLength(4096));
    EXPECT_EQ(Pack7(packed.data(), data.data(), 4096), 4682u);
}

TEST(Unpack7, LoneTrailingHeadByteYieldsNothing)
{
    const Bytes packed = {0x40, 0x7F, 0x00};
    Bytes out(4, 0);
    // One byte of input is a head with no data behind it, so nothing comes out. With two bytes,
    // head 0x40 gives 0x7F its top bit back and the result is 0xFF.
    EXPECT_EQ(Unpack7(out.data(), packed.data(), 1), 0u);
    EXPECT_EQ(Unpack7(out.data(), packed.data(), 2), 1u);
    EXPECT_EQ(out[0], 0xFF);
}

TEST(Pack7, RoundTripOverManyLengths)
{
    // A fixed seed makes each run use the same data, so a failing length can be reproduced. The
    // multiplication wraps, which is well defined for unsigned values.
    uint32_t seed = 12345;
    for (uint32_t length = 0; length <= 600; ++length)
    {
        Bytes data(length);
        for (auto& b : data)
        {
            seed = seed * 1103515245u + 12345u;
            b = static_cast<uint8_t>(seed >> 16);
        }
        Bytes packed(PackedLength(length));
        ASSERT_EQ(Pack7(packed.data(), data.data(), length), PackedLength(length));
        for (uint8_t b : packed)
        {
            // In MIDI a byte of 0x80 or more is a status byte, which would break up the message
            // around it.
            ASSERT_LT(b, 0x80) << "length " << length;
        }
        Bytes unpacked(length);
        ASSERT_EQ(Unpack7(unpacked.data(), packed.data(), PackedLength(length)), length);
        ASSERT_EQ(unpacked, data) << "length " << length;
    }
}

struct CrcCase
{
    std::string text;
    Bytes bytes;
    uint32_t crc;
};

// The CRC starts from all ones and is not inverted at the end: no data leaves 0xFFFFFFFF, and the
// digits give the complement of the usual CRC-32 check value 0xCBF43926.
TEST(Crc32, KnownValues)
{
    const CrcCase cases[] = {
        {"nothing", {}, 0xFFFFFFFFu},
        {"digits", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x340BC6D9u},
        {"four bytes", {0x01, 0x02, 0x03, 0x04}, 0x49C30432u},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(Crc32(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), c.crc) << c.text;
    }
}

// 4096 is 0x20 * 128, hence 00 20. The largest value, 16383, fills both bytes with 7F.
TEST(Field14, EncodesAndDecodes)
{
    const std::pair<uint32_t, Bytes> cases[] = {
        {0, {0x00, 0x00}}, {1, {0x01, 0x00}}, {4096, {0x00, 0x20}}, {16383, {0x7F, 0x7F}}};
    for (const auto& [value, field] : cases)
    {
        uint8_t out[2];
        Encode14(value, out);
        EXPECT_EQ(Bytes(out, out + 2), field) << value;
        EXPECT_EQ(Decode14(field.data()), value);
    }
}

// Five bytes offer 35 bits for a 32-bit value, so the last one carries only four: 0xFFFFFFFF ends
// in 0F. 0x68000 is 0x1A shifted left by 14, so 1A stands in the third byte.
TEST(Field7x5, EncodesAndDecodes)
{
    struct Case
    {
        uint32_t value;
        Bytes field;
    };
    const Case cases[] = {
        {0xFFFFFFFFu, {0x7F, 0x7F, 0x7F, 0x7F, 0x0F}},
        {0x1000, {0x00, 0x20, 0x00, 0x00, 0x00}},
        {0x68000, {0x00, 0x00, 0x1A, 0x00, 0x00}},
        {0xE1000, {0x00, 0x20, 0x38, 0x00, 0x00}},
        {0, {0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases)
    {
        uint8_t field[5];
        Encode7x5(c.value, field);
        EXPECT_EQ(Bytes(field, field + 5), c.field) << std::hex << c.value;
        EXPECT_EQ(Decode7x5(c.field.data()), c.value);
    }
    // Bits 4 to 6 of the last byte are ignored.
    const uint8_t allSet[5] = {0x7F, 0x7F, 0x7F, 0x7F, 0x7F};
    EXPECT_EQ(Decode7x5(allSet), 0xFFFFFFFFu);
}
} // namespace
