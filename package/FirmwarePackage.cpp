/*
 * Copies a package into the image buffer, and checks a package's header, table and sections. Parse
 * keeps a copy of the header, fills the slot records from the table, then verifies each selected
 * section and moves its record on to the payload. The records are fit for use only after kParseOk,
 * since a failure can leave them partly filled. VerifySection relies on the size that Parse
 * stored, and uses one work buffer for both the section header and the checksum.
 */
#include "package/FirmwarePackage.h"

#include "package/ImageBuffer.h"

#include <algorithm>
#include <cstring>

namespace
{

using namespace package_layout;

bool TextMatches(const uint8_t* bytes, const char* text, size_t length)
{
    // strncmp stops at a shared terminator, so an empty expected text matches only bytes that
    // begin with zero.
    return std::strncmp(reinterpret_cast<const char*>(bytes), text, length) == 0;
}

} // namespace

PackageCheck MakePackageCheck(const uint8_t (&bootStamp)[kStampLength])
{
    // Zeroed first, because the copies below bring no terminators.
    PackageCheck check{};
    std::memcpy(check.bootStamp, bootStamp, sizeof check.bootStamp);
    for (int slot = 0; slot < kSlotCount; ++slot)
    {
        std::memcpy(check.tags[slot], kSlotTags[slot].data(), kSlotTags[slot].size());
        std::memcpy(check.names[slot], kSlotNames[slot].data(), kSlotNames[slot].size());
    }
    std::memcpy(check.magic, kMagic.data(), kMagicLength);
    return check;
}

int CFirmwarePackage::Parse(const uint8_t* image, uint32_t imageSize, PackageCheck check)
{
    std::memset(m_sections, 0, sizeof m_sections);
    std::memset(m_header, 0, sizeof m_header);
    if (imageSize > 0)
    {
        std::memcpy(m_header, image, std::min(imageSize, kHeaderSize));
    }
    // Set before the checks, so a rejected package also leaves its version here; one of 100 bytes
    // or fewer gives 0.
    m_version = m_header[kVersionOffset];
    m_imageSize = imageSize;

    // The buffer bounds every offset, and the header must be there whole.
    if (imageSize < kHeaderSize || imageSize > kImageBufferSize)
    {
        return kParseInvalid;
    }
    if (std::memcmp(m_header, check.magic, kMagicLength) != 0)
    {
        return kParseInvalid;
    }

    const uint8_t mask = m_header[kMaskOffset];
    for (int slot = 0; slot < kMaskedSlotCount; ++slot)
    {
        const uint32_t entryOffset = EntryOffset(slot);
        // A set bit with a different name skips the slot instead of failing; only INFO is
        // mandatory, which the second loop enforces.
        if ((mask >> slot & 1) == 0 ||
            !TextMatches(m_header + entryOffset, check.names[slot], kNameLength))
        {
            continue;
        }

        // Slot 7's entry runs past the header; its last bytes come from the package itself.
        if (entryOffset + kEntrySize > imageSize)
        {
            return kParseInvalid;
        }
        uint8_t entry[kEntrySize];
        for (uint32_t i = 0; i < kEntrySize; ++i)
        {
            const uint32_t at = entryOffset + i;
            // Slot 7's entry spans bytes 244 to 263, so its flash address and flash length, from
            // byte 256 on, come from the image.
            entry[i] = at < kHeaderSize ? m_header[at] : image[at];
        }

        SectionInfo& section = m_sections[slot];
        section.imageOffset = ReadLe32(entry + kEntryOffsetOffset);
        section.imageLength = ReadLe32(entry + kEntryStoredLengthOffset);
        section.flashAddress = ReadLe32(entry + kEntryFlashAddressOffset);
        section.flashLength = ReadLe32(entry + kEntryFlashLengthOffset);

        // Added in 64 bits: offset 0xFFFFFF00 plus length 0x200 would wrap to 0x100 in 32 bits and
        // pass.
        const uint64_t end = uint64_t{section.imageOffset} + section.imageLength;
        if (section.imageLength < kSectionHeaderSize || end > imageSize)
        {
            return kParseInvalid;
        }

        section.selected = 1;
        if (slot == kBootSlot)
        {
            const uint8_t* last = image + end - kStampLength;
            // A boot stamp equal to the given one deselects the section, and BuildPlan then leaves
            // it out.
            section.selected = std::memcmp(last, check.bootStamp, kStampLength) != 0 ? 1 : 0;
        }
        std::memcpy(section.tag, check.tags[slot], kTagLength);

        if (section.selected == 1)
        {
            // The checksum and the write steps must stay within the payload.
            const uint32_t payloadLength = section.imageLength - kSectionHeaderSize;
            const uint32_t summedLength =
                ReadLe32(image + section.imageOffset + kSummedLengthOffset);
            if (summedLength > payloadLength || section.flashLength > payloadLength)
            {
                return kParseInvalid;
            }
            // The steps send flashAddress + sent as a value below 2^31; past that it would wrap.
            if (section.flashAddress >= kFlashLimit ||
                uint64_t{section.flashAddress} + section.flashLength > kFlashLimit)
            {
                // A region may end exactly at the limit: 0x7FFFF000 plus 0x1000 passes.
                return kParseInvalid;
            }
        }
    }

    for (int slot = 0; slot < kSlotCount; ++slot)
    {
        SectionInfo& section = m_sections[slot];
        if (section.selected == 1)
        {
            if (VerifySection(image, section.imageOffset, section.tag) != 0)
            {
                return kParseInvalid;
            }
            // Moved only after the check, which needs the section header's offset: offset 256 and
            // length 1000 become 512 and 744.
            section.imageOffset += kSectionHeaderSize;
            section.imageLength -= kSectionHeaderSize;
        }
        else if (slot == kInfoSlot)
        {
            return kParseInvalid;
        }
    }
    return kParseOk;
}

int CFirmwarePackage::VerifySection(const uint8_t* image, uint32_t offset, const char* tag)
{
    const uint64_t payloadOffset = uint64_t{offset} + kSectionHeaderSize;
    if (payloadOffset > m_imageSize)
    {
        return 1;
    }
    std::memcpy(m_work, image + offset, kSectionHeaderSize);
    if (!TextMatches(m_work, tag, kTagLength))
    {
        return 1;
    }
    // Both numbers are taken now, because the loop below overwrites m_work.
    const uint32_t summedLength = ReadLe32(m_work + kSummedLengthOffset);
    const uint32_t expected = ReadBe32(m_work + kChecksumOffset);
    if (payloadOffset + summedLength > m_imageSize)
    {
        return 1;
    }

    uint32_t sum = 0;
    uint32_t position = 0;
    uint32_t remaining = summedLength;
    while (remaining > 0)
    {
        const uint32_t chunk = std::min(remaining, kChecksumChunkSize);
        // A sum over 70000 bytes takes chunks of 32768, 32768 and 4464.
        std::memcpy(m_work, image + payloadOffset + position, chunk);
        for (uint32_t i = 0; i < chunk; ++i)
        {
            sum += m_work[i];
        }
        position += chunk;
        remaining -= chunk;
    }
    return sum == expected ? 0 : 1;
}

std::span<const uint8_t> LoadPackage(std::span<const uint8_t> resource)
{
    ZeroImageBuffer();
    // A package too large for the buffer stays out of it; Parse rejects it on its size.
    if (!resource.empty() && resource.size() <= kImageBufferSize)
    {
        std::memcpy(g_imageBuffer, resource.data(), resource.size());
    }
    // This is the caller's view, not the buffer; write steps read the buffer at the offsets Parse
    // found, so both must hold the same package.
    return resource;
}
