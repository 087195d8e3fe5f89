#pragma once

#include "package/FirmwarePackage.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Where things lie in a package; shared by the builder, the check's diagnostic walk and tests
// that make broken packages.
namespace package_layout
{
constexpr uint32_t kHeaderSize = 256;
constexpr uint32_t kMagicLength = 16;
constexpr uint32_t kTextOffset = 16;
constexpr uint32_t kTextLength = 79;
constexpr uint32_t kTerminatorOffset = 95;
constexpr uint32_t kMaskOffset = 96;
constexpr uint32_t kVersionOffset = 100;
constexpr uint32_t kTableOffset = 104;
constexpr uint32_t kEntrySize = 20;
constexpr uint32_t kEntryNameOffset = 0;
constexpr uint32_t kEntryOffsetOffset = 4;
constexpr uint32_t kEntryStoredLengthOffset = 8;
constexpr uint32_t kEntryFlashAddressOffset = 12;
constexpr uint32_t kEntryFlashLengthOffset = 16;
constexpr uint32_t kSpacesOffset = 224; // bytes 224 to 255 hold spaces
constexpr uint32_t kTagLength = 12;
constexpr uint32_t kPayloadLengthOffset = 12;
constexpr uint32_t kSummedLengthOffset = 16;
constexpr uint32_t kFillerOffset = 20;
constexpr uint32_t kChecksumOffset = 252;
constexpr int kMaskedSlotCount = 8; // the mask byte has no bit for slot 8

// Offset of slot `slot`'s table entry from the start of the package.
constexpr uint32_t EntryOffset(int slot)
{
    return kTableOffset + kEntrySize * static_cast<uint32_t>(slot);
}
} // namespace package_layout

// The slot's name ("INFO" ... "MAIN", or "" for slots 5 to 8) and tag ("KELOR517INFO" ... or "").
std::string_view SlotName(int slot);
std::string_view SlotTag(int slot);
// The slot that a name stands for: "INFO" ... "MAIN", or a slot number "0" to "7"; -1 if none.
int SlotForName(std::string_view name);

struct BuilderSection
{
    int slot = 0; // 0 to 7
    std::vector<uint8_t> payload;
    uint32_t flashAddress = 0;
    std::optional<uint32_t> summedLength; // the whole payload when absent
};

struct BuilderPackage
{
    uint8_t version = 1;
    std::string text;                     // header bytes 16 to 94, padded with spaces
    std::vector<BuilderSection> sections; // laid out one after another in this order
};

// Builds the package: header, table entries for the given slots with their mask bits, and each
// section with its header and correct checksum; flash length = payload length. Returns 0, or -1
// with `error` saying what cannot be built.
int BuildPackage(const BuilderPackage& package, std::vector<uint8_t>& bytes, std::string& error);

// The synthetic test package with the carried package's layout and deterministic payloads.
std::vector<uint8_t> BuildSyntheticPackage();

// Helpers for making packages by hand and for breaking them on purpose.
uint32_t ReadLe32(std::span<const uint8_t> bytes, size_t at);
void WriteLe32(std::span<uint8_t> bytes, size_t at, uint32_t value);
void WriteBe32(std::span<uint8_t> bytes, size_t at, uint32_t value);
// The sum of `length` bytes from `at`, each unsigned, modulo 2^32.
uint32_t ByteSum(std::span<const uint8_t> bytes, size_t at, size_t length);
// Rewrites the checksum of the section whose header is at `sectionOffset` to match its payload
// and summed length as they now are.
void FixChecksum(std::span<uint8_t> bytes, size_t sectionOffset);
// `count` bytes from a fixed-seed xorshift generator: the same bytes for the same seed.
std::vector<uint8_t> PseudoRandomBytes(size_t count, uint32_t seed);
