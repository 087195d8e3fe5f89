/*
 * Translates numbers and 8-bit data to and from bytes whose top bit is clear, as a SysEx payload
 * requires, and computes the CRC that guards data blocks. Each encoder has a decoder that relies
 * on the same layout, so the two must change together.
 */
#include "protocol/SysExCodec.h"

#include <array>

// Each group of up to seven bytes becomes a head byte with their top bits, the first byte's at
// 0x40, followed by their low seven bits. For example 80 01 FF becomes 50 00 01 7F, and the result
// is 4.
uint32_t Pack7(uint8_t* dst, const uint8_t* src, uint32_t length)
{
    uint32_t count = 0;
    for (uint32_t group = 0; 7 * group < length; ++group)
    {
        const uint32_t k = length - 7 * group < 7 ? length - 7 * group : 7;
        uint8_t* out = dst + 8 * group;
        const uint8_t* in = src + 7 * group;
        out[0] = 0;
        uint8_t mask = 0x40;
        for (uint32_t i = 0; i < k; ++i)
        {
            if (in[i] & 0x80)
            {
                out[0] |= mask;
            }
            out[1 + i] = in[i] & 0x7F;
            mask >>= 1;
            ++count;
        }
        ++count;
    }
    return count;
}

uint32_t Unpack7(uint8_t* dst, const uint8_t* src, uint32_t length)
{
    uint32_t count = 0;
    for (uint32_t group = 0; 8 * group < length; ++group)
    {
        // A short last group is a head and fewer than seven data bytes; a head alone yields
        // nothing.
        const uint32_t groupBytes = length - 8 * group < 8 ? length - 8 * group : 8;
        const uint8_t* in = src + 8 * group;
        uint8_t* out = dst + 7 * group;
        const uint8_t head = in[0];
        uint8_t mask = 0x40;
        for (uint32_t i = 0; i + 1 < groupBytes; ++i)
        {
            out[i] = static_cast<uint8_t>(in[1 + i] | ((head & mask) ? 0x80 : 0x00));
            mask >>= 1;
            ++count;
        }
    }
    return count;
}

namespace
{
constexpr std::array<uint32_t, 256> MakeCrcTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n)
    {
        uint32_t c = n;
        for (int bit = 0; bit < 8; ++bit)
        {
            // The reflected polynomial needs the bits shifted out lowest first.
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table[n] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();
} // namespace

uint32_t Crc32(const uint8_t* data, uint32_t count)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < count; ++i)
    {
        crc = (crc >> 8) ^ kCrcTable[(crc ^ data[i]) & 0xFF];
    }
    return crc;
}

void Encode14(uint32_t value, uint8_t* out)
{
    out[0] = static_cast<uint8_t>(value & 0x7F);
    out[1] = static_cast<uint8_t>((value >> 7) & 0x7F);
}

uint32_t Decode14(const uint8_t* in)
{
    return (in[0] & 0x7Fu) | (in[1] & 0x7Fu) << 7;
}

void Encode7x5(uint32_t value, uint8_t* out)
{
    for (int i = 0; i < 4; ++i)
    {
        out[i] = static_cast<uint8_t>((value >> (7 * i)) & 0x7F);
    }
    // Bits 28 to 31 go into the fifth byte, so 0x08010000 becomes 00 00 04 40 00.
    out[4] = static_cast<uint8_t>(value >> 28);
}

uint32_t Decode7x5(const uint8_t* in)
{
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
    {
        value += static_cast<uint32_t>(in[i] & 0x7F) << (7 * i);
    }
    return value + (static_cast<uint32_t>(in[4] & 0x0F) << 28);
}
