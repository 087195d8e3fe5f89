/*
 * Lays out an update package in memory from a list of sections and lets nothing out that the
 * updater's own parser would refuse. BuildPackage first checks the whole request, then writes the
 * header, the slot entries and the sections into one byte vector, and finally has the finished
 * bytes parsed and diagnosed. The byte writers, the checksum and the slot lookups are plain
 * functions without shared state. They work on finished bytes too, so a changed section can have
 * its checksum renewed.
 */
#include "tools/mkpackage/PackageBuilder.h"

#include "package/FirmwarePackage.h"
#include "package/ImageBuffer.h"
#include "tools/mkpackage/PackageDiagnosis.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace
{

using namespace package_layout;

constexpr std::string_view kSyntheticText =
    "SYNTHETIC TEST PACKAGE - test data only, never for a real pedal";

// A boot stamp unlike the last bytes of the package's BOOT section, so that a check with it
// covers that section too: a package valid for this stamp is valid for every stamp.
void StampSelectingEverySection(const std::vector<uint8_t>& bytes, uint8_t (&stamp)[kStampLength])
{
    std::memset(stamp, 0, sizeof stamp);
    if ((bytes[kMaskOffset] & 1u << kBootSlot) == 0)
    {
        return;
    }
    const uint8_t* entry = bytes.data() + EntryOffset(kBootSlot);
    const uint32_t end =
        ReadLe32(entry + kEntryOffsetOffset) + ReadLe32(entry + kEntryStoredLengthOffset);
    // Inverting each byte makes every stamp byte differ from the package's own, for example 0x3C
    // gives 0xC3. The slice ends where the stored section ends, since the entry's offset counts
    // from the start of the package and its stored length includes the section header.
    for (uint32_t i = 0; i < kStampLength; ++i)
    {
        stamp[i] = static_cast<uint8_t>(~bytes[end - kStampLength + i]);
    }
}

// What the updater refuses is never written: its own check decides, and the diagnostic walk,
// which reaches the same verdict, says why.
int RefuseWhatTheUpdaterRefuses(std::vector<uint8_t>& bytes, std::string& error)
{
    uint8_t stamp[kStampLength];
    StampSelectingEverySection(bytes, stamp);
    const auto firmware = std::make_unique<CFirmwarePackage>();
    const int result =
        firmware->Parse(bytes.data(), static_cast<uint32_t>(bytes.size()), MakePackageCheck(stamp));
    const PackageDiagnosis diagnosis = DiagnosePackage(bytes, stamp);
    if (result == kParseOk && diagnosis.valid)
    {
        return 0;
    }
    // The diagnosis gives the reason when it found one; the general text remains for a refusal by
    // the parser alone. Clearing the bytes keeps a caller from using a refused package.
    error = diagnosis.valid ? "the updater's check refuses the package" : diagnosis.why;
    bytes.clear();
    return -1;
}

// Gives the first and the last address, both inclusive: 4096 bytes at 0x149000 read "0x00149000 to
// 0x00149FFF". The payload must not be empty, or the last address would come before the first. The
// sum is 64 bits wide, so a region that runs past 0xFFFFFFFF does not wrap.
std::string Region(const BuilderSection& section)
{
    const uint64_t last = uint64_t{section.flashAddress} + section.payload.size() - 1;
    char text[48];
    std::snprintf(text, sizeof text, "0x%08X to 0x%08llX", section.flashAddress,
                  static_cast<unsigned long long>(last));
    return text;
}

// The updater erases and writes each region in turn: where two overlap, the later one destroys
// what the earlier one wrote.
bool RefuseOverlappingRegions(const std::vector<BuilderSection>& sections, std::string& error)
{
    for (size_t i = 0; i < sections.size(); ++i)
    {
        for (size_t j = i + 1; j < sections.size(); ++j)
        {
            const BuilderSection& a = sections[i];
            const BuilderSection& b = sections[j];
            // Ends are exclusive, so regions that only touch are allowed: 921600 bytes at 0x68000
            // end at 0x149000, where another may start. Widening to 64 bits keeps an end beyond 4
            // GiB from wrapping to a small number and hiding an overlap.
            if (a.flashAddress < uint64_t{b.flashAddress} + b.payload.size() &&
                b.flashAddress < uint64_t{a.flashAddress} + a.payload.size())
            {
                error = SlotLabel(b.slot) + ": flash region " + Region(b) + " overlaps " +
                        SlotLabel(a.slot) + "'s " + Region(a);
                return false;
            }
        }
    }
    return true;
}

} // namespace

std::string_view SlotName(int slot)
{
    return slot >= 0 && slot < kSlotCount ? kSlotNames[static_cast<size_t>(slot)] : "";
}

std::string_view SlotTag(int slot)
{
    return slot >= 0 && slot < kSlotCount ? kSlotTags[static_cast<size_t>(slot)] : "";
}

// Tries the slot names first, then a single digit, so "4" gives slot 4 unless a slot bears that
// name. Slots without a name are passed over, or an empty argument would match one of them.
// Anything else, such as "12" when no slot is called that, gives -1.
int SlotForName(std::string_view name)
{
    for (int slot = 0; slot < kMaskedSlotCount; ++slot)
    {
        if (!kSlotNames[static_cast<size_t>(slot)].empty() &&
            name == kSlotNames[static_cast<size_t>(slot)])
        {
            return slot;
        }
    }
    if (name.size() == 1 && name[0] >= '0' && name[0] < '0' + kMaskedSlotCount)
    {
        return name[0] - '0';
    }
    return -1;
}

// Low byte first: 0x149000 becomes 00 90 14 00. The caller must leave four bytes of room from the
// given position.
void WriteLe32(std::span<uint8_t> bytes, size_t at, uint32_t value)
{
    for (size_t i = 0; i < 4; ++i)
    {
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

void WriteBe32(std::span<uint8_t> bytes, size_t at, uint32_t value)
{
    for (size_t i = 0; i < 4; ++i)
    {
        bytes[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    }
}

uint32_t ByteSum(std::span<const uint8_t> bytes, size_t at, size_t length)
{
    uint32_t sum = 0;
    for (uint8_t byte : bytes.subspan(at, length))
    {
        sum += byte;
    }
    return sum;
}

// Takes the summed length from the section header, so that field and the payload must be in place
// before the call. Only that many payload bytes count, and the sum is stored high byte first,
// unlike the lengths.
void FixChecksum(std::span<uint8_t> bytes, size_t sectionOffset)
{
    const uint32_t summed = ReadLe32(bytes.data() + sectionOffset + kSummedLengthOffset);
    WriteBe32(bytes, sectionOffset + kChecksumOffset,
              ByteSum(bytes, sectionOffset + kSectionHeaderSize, summed));
}

std::vector<uint8_t> PseudoRandomBytes(size_t count, uint32_t seed)
{
    // xorshift32: the state must never be zero.
    uint32_t state = seed != 0 ? seed : 0x9E3779B9u;
    std::vector<uint8_t> bytes(count);
    for (uint8_t& byte : bytes)
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // Seed 1 leads to state 0x42021 after the first round, so the first byte is 0. The same
        // seed gives the same bytes on every call.
        byte = static_cast<uint8_t>(state >> 24);
    }
    return bytes;
}

// Returns 0, or -1 with the reason in the error text. A request refused before the layout starts
// leaves the output vector as it was; a refusal by the final check empties it.
int BuildPackage(const BuilderPackage& package, std::vector<uint8_t>& bytes, std::string& error)
{
    if (package.text.size() > kTextLength)
    {
        error = "the text has " + std::to_string(package.text.size()) + " characters; at most " +
                std::to_string(kTextLength) + " fit";
        return -1;
    }
    uint64_t size = kHeaderSize;
    bool used[kMaskedSlotCount] = {};
    for (const BuilderSection& section : package.sections)
    {
        if (section.slot < 0 || section.slot >= kMaskedSlotCount)
        {
            error = "slot " + std::to_string(section.slot) + " cannot be marked present";
            return -1;
        }
        if (used[section.slot])
        {
            error = "slot " + std::to_string(section.slot) + " is given twice";
            return -1;
        }
        used[section.slot] = true;
        if (section.summedLength.value_or(0) > section.payload.size())
        {
            error = "slot " + std::to_string(section.slot) + ": summed length " +
                    std::to_string(*section.summedLength) + " exceeds the payload length " +
                    std::to_string(section.payload.size());
            return -1;
        }
        // Must come before the overlap check, whose message subtracts one from the payload length.
        if (section.payload.empty())
        {
            error = SlotLabel(section.slot) +
                    ": the payload is empty; a section needs at least one byte to write";
            return -1;
        }
        size += kSectionHeaderSize + uint64_t{section.payload.size()};
    }
    if (!RefuseOverlappingRegions(package.sections, error))
    {
        return -1;
    }
    // Slot 7's entry ends 8 bytes past the header; the sections then start after it.
    const uint32_t firstSection =
        used[7] ? EntryOffset(7) + kEntrySize : static_cast<uint32_t>(kHeaderSize);
    size += firstSection - kHeaderSize;
    if (size > kImageBufferSize)
    {
        error = "the package would be " + std::to_string(size) +
                " bytes; the updater's image buffer holds " + std::to_string(kImageBufferSize);
        return -1;
    }

    bytes.assign(static_cast<size_t>(size), 0);
    std::memcpy(bytes.data(), kMagic.data(), kMagicLength);
    std::memset(bytes.data() + kTextOffset, ' ', kTextLength);
    std::memcpy(bytes.data() + kTextOffset, package.text.data(), package.text.size());
    bytes[kVersionOffset] = package.version;
    std::memset(bytes.data() + kSpacesOffset, ' ', kHeaderSize - kSpacesOffset);

    uint32_t offset = firstSection;
    uint8_t mask = 0;
    for (const BuilderSection& section : package.sections)
    {
        const auto payloadLength = static_cast<uint32_t>(section.payload.size());
        const uint32_t stored = kSectionHeaderSize + payloadLength;
        const uint32_t entry = EntryOffset(section.slot);
        mask = static_cast<uint8_t>(mask | 1u << section.slot);
        const std::string_view name = SlotName(section.slot);
        // Slot 7's entry begins inside the header, whose tail was just filled with spaces.
        // Clearing the entry first leaves the name padded with zeros.
        std::memset(bytes.data() + entry, 0, kEntrySize);
        std::memcpy(bytes.data() + entry + kEntryNameOffset, name.data(), name.size());
        WriteLe32(bytes, entry + kEntryOffsetOffset, offset);
        WriteLe32(bytes, entry + kEntryStoredLengthOffset, stored);
        WriteLe32(bytes, entry + kEntryFlashAddressOffset, section.flashAddress);
        WriteLe32(bytes, entry + kEntryFlashLengthOffset, payloadLength);

        const std::string_view tag = SlotTag(section.slot);
        std::memcpy(bytes.data() + offset, tag.data(), tag.size());
        WriteLe32(bytes, offset + kPayloadLengthOffset, payloadLength);
        WriteLe32(bytes, offset + kSummedLengthOffset,
                  section.summedLength.value_or(payloadLength));
        std::memset(bytes.data() + offset + kFillerOffset, ' ', kChecksumOffset - kFillerOffset);
        std::copy(section.payload.begin(), section.payload.end(),
                  bytes.begin() + offset + kSectionHeaderSize);
        FixChecksum(bytes, offset);
        // Sections follow each other in the order given, not in slot order; the entries tell where
        // each one lies.
        offset += stored;
    }
    bytes[kMaskOffset] = mask;
    return RefuseWhatTheUpdaterRefuses(bytes, error);
}

// Both summed lengths are shorter than their payloads, so the checksum of slot 0 is just its first
// byte. If the build were refused, the result would be empty.
std::vector<uint8_t> BuildSyntheticPackage()
{
    BuilderPackage package;
    package.version = 1;
    package.text = std::string(kSyntheticText);
    package.sections.push_back({0, PseudoRandomBytes(4096, 0x1A2B3C4Du), 0x149000, 1});
    package.sections.push_back({4, PseudoRandomBytes(921600, 0x5E6F7081u), 0x68000, 857036});
    std::vector<uint8_t> bytes;
    std::string error;
    BuildPackage(package, bytes, error);
    return bytes;
}
