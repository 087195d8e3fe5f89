#pragma once

#include "package/PackageLayout.h"

#include <cstdint>
#include <span>

// The records below are indexed by slot; their users walk them unqualified.
using package_layout::kSlotCount;

constexpr uint32_t kChecksumChunkSize = 32768;

constexpr int kParseOk = 0;
constexpr int kParseInvalid = -3;

struct SectionInfo
{
    uint32_t imageOffset;
    uint32_t imageLength;
    uint32_t flashAddress;
    uint32_t flashLength;
    int selected;
    char tag[package_layout::kTagLength + 1];
};

struct PackageCheck
{
    uint8_t bootStamp[package_layout::kStampLength];
    char tags[kSlotCount][package_layout::kTagLength + 1];
    char magic[100];
    char names[kSlotCount][package_layout::kNameLength + 1];
};

// The check record with the system's constant tags, magic and slot names.
PackageCheck MakePackageCheck(const uint8_t (&bootStamp)[package_layout::kStampLength]);

class CFirmwarePackage
{
public:
    int Parse(const uint8_t* image, uint32_t imageSize, PackageCheck check);
    const SectionInfo* GetSections() const { return m_sections; }
    uint8_t GetVersion() const { return m_version; }
    // Reads only within the package that the last Parse was given; a section that does not fit
    // there fails.
    int VerifySection(const uint8_t* image, uint32_t offset, const char* tag);

private:
    SectionInfo m_sections[kSlotCount];
    uint8_t m_header[package_layout::kHeaderSize];
    uint8_t m_work[kChecksumChunkSize];
    uint8_t m_version;
    uint32_t m_imageSize = 0; // the bound of every read, from the last Parse
};

// Zeroes g_imageBuffer and copies the package to its start; returns the package's bytes.
std::span<const uint8_t> LoadPackage(std::span<const uint8_t> resource);
