#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// Where things lie in a package, and the system's constant texts: one description for the
// updater's check, the builder, its diagnostic walk and the tests that break packages on purpose.
namespace package_layout
{

constexpr int kSlotCount = 9;
constexpr int kMaskedSlotCount = 8; // the mask byte has no bit for slot 8
constexpr int kInfoSlot = 0;
constexpr int kBootSlot = 1;

// The package header.
constexpr uint32_t kHeaderSize = 256;
constexpr std::string_view kMagic = "R517 System Data";
constexpr uint32_t kMagicLength = 16;
constexpr uint32_t kTextOffset = 16;
constexpr uint32_t kTextLength = 79;
constexpr uint32_t kMaskOffset = 96;
constexpr uint32_t kVersionOffset = 100;
constexpr uint32_t kTableOffset = 104;
constexpr uint32_t kSpacesOffset = 224; // bytes 224 to 255 hold spaces

// A section table entry; its numbers are little-endian.
constexpr uint32_t kEntrySize = 20;
constexpr uint32_t kNameLength = 4;
constexpr uint32_t kEntryNameOffset = 0;
constexpr uint32_t kEntryOffsetOffset = 4;
constexpr uint32_t kEntryStoredLengthOffset = 8;
constexpr uint32_t kEntryFlashAddressOffset = 12;
constexpr uint32_t kEntryFlashLengthOffset = 16;

// A section: its header, then the payload.
constexpr uint32_t kSectionHeaderSize = 256;
constexpr uint32_t kTagLength = 12;
constexpr uint32_t kPayloadLengthOffset = 12;
constexpr uint32_t kSummedLengthOffset = 16;
constexpr uint32_t kFillerOffset = 20;
constexpr uint32_t kChecksumOffset = 252; // big-endian, unlike every other number
constexpr uint32_t kStampLength = 4;      // a BOOT section ends with its boot stamp

// The protocol carries flash addresses and sizes as values below 2^31, and the write steps send
// flashAddress + sent: a region that ran past this would wrap to the pedal's first bytes.
constexpr uint32_t kFlashLimit = 0x80000000;

constexpr std::array<std::string_view, kSlotCount> kSlotNames = {
    "INFO", "BOOT", "PRST", "FILE", "MAIN", "", "", "", ""};
constexpr std::array<std::string_view, kSlotCount> kSlotTags = {
    "KELOR517INFO", "KELOR517BOOT", "KELOR517PRST", "KELOR517FILE", "KELOR517MAIN", "", "", "", ""};

static_assert(kMagic.size() == kMagicLength);

// Offset of slot `slot`'s table entry from the start of the package.
constexpr uint32_t EntryOffset(int slot)
{
    return kTableOffset + kEntrySize * static_cast<uint32_t>(slot);
}

// The caller has made sure that the four bytes lie inside what it reads.
constexpr uint32_t ReadLe32(const uint8_t* bytes)
{
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

constexpr uint32_t ReadBe32(const uint8_t* bytes)
{
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | static_cast<uint32_t>(bytes[3]);
}

} // namespace package_layout
