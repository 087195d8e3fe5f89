#pragma once

// The encodings that carry numbers and 8-bit data through the 7-bit payload of a SysEx message.
// Stateless; safe on any thread.

#include <cstdint>

// Bytes that n data bytes take when packed 7-in-8.
constexpr uint32_t PackedLength(uint32_t n)
{
    return 8 * (n / 7) + (n % 7 != 0 ? n % 7 + 1 : 0);
}

// Packs `length` bytes; returns PackedLength(length), the number of bytes written to dst.
uint32_t Pack7(uint8_t* dst, const uint8_t* src, uint32_t length);
// Unpacks `length` packed bytes; returns the number of data bytes written to dst. Reads nothing
// at or beyond src[length].
uint32_t Unpack7(uint8_t* dst, const uint8_t* src, uint32_t length);
// CRC-32/JAMCRC: reflected 0xEDB88320, initial 0xFFFFFFFF, no final inversion.
uint32_t Crc32(const uint8_t* data, uint32_t count);
// The 14-bit field: two bytes, bits 0 to 6 first.
void Encode14(uint32_t value, uint8_t* out);
uint32_t Decode14(const uint8_t* in);
void Encode7x5(uint32_t value, uint8_t* out);
uint32_t Decode7x5(const uint8_t* in);
