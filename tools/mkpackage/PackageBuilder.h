#pragma once

#include "package/PackageLayout.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
// with `error` saying what cannot be built, what the updater's check would refuse whatever the
// device's boot stamp, or what would leave the pedal's flash wrong although the check passes: an
// empty section, or flash regions that overlap.
int BuildPackage(const BuilderPackage& package, std::vector<uint8_t>& bytes, std::string& error);

// The synthetic test package with the carried package's layout and deterministic payloads.
std::vector<uint8_t> BuildSyntheticPackage();

// Helpers for making packages by hand and for breaking them on purpose; the readers that
// match WriteLe32 and WriteBe32 are package_layout's.
void WriteLe32(std::span<uint8_t> bytes, size_t at, uint32_t value);
void WriteBe32(std::span<uint8_t> bytes, size_t at, uint32_t value);
// The sum of `length` bytes from `at`, each unsigned, modulo 2^32.
uint32_t ByteSum(std::span<const uint8_t> bytes, size_t at, size_t length);
// Rewrites the checksum of the section whose header is at `sectionOffset` to match its payload
// and summed length as they now are.
void FixChecksum(std::span<uint8_t> bytes, size_t sectionOffset);
// `count` bytes from a fixed-seed xorshift generator: the same bytes for the same seed.
std::vector<uint8_t> PseudoRandomBytes(size_t count, uint32_t seed);
