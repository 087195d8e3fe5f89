/*
 * Walks a firmware package from raw bytes to a verdict and, at the first check that fails, words
 * the reason with the numbers involved. Control passes from the header to the table entries with
 * their bounds, then to the presence of INFO, and last to the tags and checksums of the selected
 * sections. That order matters: the last stage reads at offsets and lengths that the table stage
 * has already shown to lie inside the package. Sections and notes gathered before a failure stay
 * in the result, so a caller can still show them.
 */
#include "tools/mkpackage/PackageDiagnosis.h"

#include "package/ImageBuffer.h"
#include "tools/mkpackage/PackageBuilder.h"

#include <cstdio>
#include <string_view>

namespace
{

using namespace package_layout;

std::string Hex32(uint32_t value)
{
    // "0x", eight digits and the terminating zero take 11 characters.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

// Equal as text of at most `length` characters that ends at the first zero byte.
bool TextEquals(std::span<const uint8_t> bytes, std::string_view text, size_t length)
{
    for (size_t i = 0; i < length; ++i)
    {
        // Past the end of `text` a zero byte is expected, so "INFO" does not match a field that
        // begins "INFOX", and an empty text matches only a field whose first byte is zero.
        const uint8_t expected = i < text.size() ? static_cast<uint8_t>(text[i]) : 0;
        if (bytes[i] != expected)
        {
            return false;
        }
        // Bytes after the terminator are not compared, so leftovers behind a short name do not
        // matter.
        if (expected == 0)
        {
            return true;
        }
    }
    // The text filled all `length` bytes, and a field that full needs no terminator.
    return true;
}

// Shows raw bytes as text, escaping anything unprintable, up to the first zero byte.
std::string Printable(std::span<const uint8_t> bytes)
{
    std::string text = "\"";
    for (uint8_t byte : bytes)
    {
        if (byte == 0)
        {
            break;
        }
        // The quote and the backslash are escaped too, so that the closing quote and the \x
        // sequences in a message cannot be mistaken for package bytes.
        if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\')
        {
            text += static_cast<char>(byte);
        }
        else
        {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            text += escaped;
        }
    }
    return text + "\"";
}

// Takes the diagnosis by value: the caller's sections, notes and version are carried into the
// failed result.
PackageDiagnosis Fail(PackageDiagnosis diagnosis, std::string why)
{
    diagnosis.valid = false;
    diagnosis.why = std::move(why);
    return diagnosis;
}

} // namespace

std::string SlotLabel(int slot)
{
    std::string label = "slot " + std::to_string(slot);
    const std::string_view name = SlotName(slot);
    if (!name.empty())
    {
        label += " (" + std::string(name) + ")";
    }
    return label;
}

PackageDiagnosis DiagnosePackage(std::span<const uint8_t> package, const uint8_t (&bootStamp)[4])
{
    PackageDiagnosis diagnosis;
    const size_t size = package.size();
    // Read ahead of the size checks, so that a package rejected for its length still reports a
    // version if it reaches that byte.
    if (size > kVersionOffset)
    {
        diagnosis.version = package[kVersionOffset];
    }
    if (size < kHeaderSize)
    {
        return Fail(diagnosis, "the package is " + std::to_string(size) +
                                   " bytes, shorter than its 256-byte header");
    }
    if (size > kImageBufferSize)
    {
        return Fail(diagnosis, "the package is " + std::to_string(size) +
                                   " bytes, more than the image buffer's " +
                                   std::to_string(kImageBufferSize));
    }
    for (size_t i = 0; i < kMagicLength; ++i)
    {
        if (package[i] != static_cast<uint8_t>(kMagic[i]))
        {
            return Fail(diagnosis, "header bytes 0-15 are not the magic \"" + std::string(kMagic) +
                                       "\": byte " + std::to_string(i) + " differs");
        }
    }

    // Failures from here on concern the contents of something that does have a package header;
    // RunCheck prints the version only when this is set.
    diagnosis.headerValid = true;

    const uint8_t mask = package[kMaskOffset];
    for (int slot = 0; slot < kMaskedSlotCount; ++slot)
    {
        const uint32_t entry = EntryOffset(slot);
        // Bit n stands for slot n: a mask of 0x11 marks slots 0 (INFO) and 4 (MAIN).
        if ((mask & (1u << slot)) == 0)
        {
            continue;
        }
        // A wrong name makes the slot absent instead of failing the package, so it leaves only a
        // note. If the slot is INFO, the search after this loop turns its absence into a failure.
        if (!TextEquals(package.subspan(entry, kNameLength), SlotName(slot), kNameLength))
        {
            diagnosis.notes.push_back(
                SlotLabel(slot) + ": mask bit set, but the table entry is named " +
                Printable(package.subspan(entry, kNameLength)) + "; taken as absent");
            continue;
        }
        if (entry + uint64_t{kEntrySize} > size)
        {
            return Fail(diagnosis, SlotLabel(slot) + ": its table entry ends at byte " +
                                       std::to_string(entry + kEntrySize) +
                                       ", beyond the package's " + std::to_string(size) + " bytes");
        }
        SectionReport report;
        report.slot = slot;
        const uint8_t* fields = package.data() + entry;
        report.offset = ReadLe32(fields + kEntryOffsetOffset);
        report.storedLength = ReadLe32(fields + kEntryStoredLengthOffset);
        report.flashAddress = ReadLe32(fields + kEntryFlashAddressOffset);
        report.flashLength = ReadLe32(fields + kEntryFlashLengthOffset);
        // Added in 64 bits, because both fields come from the package: offset 0xFFFFFF00 plus
        // length 0x200 would wrap to 0x100 in 32 bits and pass the bounds check below.
        const uint64_t end = uint64_t{report.offset} + report.storedLength;
        // A section shorter than its header has no summed-length field of its own.
        const bool headerInside = report.storedLength >= kSectionHeaderSize &&
                                  uint64_t{report.offset} + kSectionHeaderSize <= size;
        if (headerInside)
        {
            report.summedKnown = true;
            report.summedLength = ReadLe32(package.data() + report.offset + kSummedLengthOffset);
        }
        // Stored before the remaining checks, so that the section that fails is among those
        // reported. This is a copy: later changes to `report` must be written back.
        diagnosis.sections.push_back(report);
        const std::string label = SlotLabel(slot);

        if (report.storedLength < kSectionHeaderSize)
        {
            return Fail(diagnosis, label + ": stored length " +
                                       std::to_string(report.storedLength) +
                                       " is shorter than the 256-byte section header");
        }
        // Once this and the check above have passed, the whole section header is inside the
        // package, so `summedLength` has been read and is not the default 0.
        if (end > size)
        {
            return Fail(diagnosis, label + ": the section at offset " +
                                       std::to_string(report.offset) + " with stored length " +
                                       std::to_string(report.storedLength) + " ends at byte " +
                                       std::to_string(end) + ", beyond the package's " +
                                       std::to_string(size) + " bytes");
        }

        report.selected = true;
        // Only a boot section can be deselected, namely when its last bytes equal the device's
        // stamp. Subtracting from `end` cannot go below zero, since the section is at least as
        // long as its header.
        if (slot == kBootSlot)
        {
            bool equal = true;
            for (size_t i = 0; i < kStampLength; ++i)
            {
                equal =
                    equal && package[static_cast<size_t>(end) - kStampLength + i] == bootStamp[i];
            }
            report.selected = !equal;
            if (equal)
            {
                diagnosis.notes.push_back(label +
                                          ": ends with the boot stamp; not selected, not verified");
            }
        }
        // Brings the stored copy up to date; the checksum loop and the callers read that one.
        diagnosis.sections.back().selected = report.selected;

        // A deselected section skips the length and flash limits here as well as the tag and
        // checksum below.
        if (report.selected)
        {
            const uint32_t payloadLength = report.storedLength - kSectionHeaderSize;
            // A stored length of 4352 leaves a 4096-byte payload after the 256-byte header. A
            // summed length of 4096 passes, 4097 fails; without this limit the sum could run into
            // whatever follows the section.
            if (report.summedLength > payloadLength)
            {
                return Fail(diagnosis,
                            label + ": summed length " + std::to_string(report.summedLength) +
                                " exceeds the payload length " + std::to_string(payloadLength));
            }
            if (report.flashLength > payloadLength)
            {
                return Fail(diagnosis,
                            label + ": flash length " + std::to_string(report.flashLength) +
                                " exceeds the payload length " + std::to_string(payloadLength));
            }
            // The protocol carries addresses and sizes below 2^31, and the write steps send
            // flashAddress + sent: beyond the limit that address would wrap to the pedal's start.
            if (report.flashAddress >= kFlashLimit)
            {
                return Fail(diagnosis, label + ": flash address " + Hex32(report.flashAddress) +
                                           " is not below " + Hex32(kFlashLimit));
            }
            // The region may end exactly at the limit: 0x7FFFF000 + 0x1000 = 0x80000000 passes,
            // and one byte more fails.
            if (uint64_t{report.flashAddress} + report.flashLength > kFlashLimit)
            {
                return Fail(diagnosis, label + ": flash region " + Hex32(report.flashAddress) +
                                           " + " + Hex32(report.flashLength) + " runs past " +
                                           Hex32(kFlashLimit));
            }
        }
    }

    // Looked up after the table walk, so a faulty section in another slot is reported ahead of a
    // missing INFO.
    const SectionReport* info = nullptr;
    for (const SectionReport& report : diagnosis.sections)
    {
        if (report.slot == kInfoSlot)
        {
            info = &report;
        }
    }
    if (info == nullptr)
    {
        // With the bit set, the walk can have left INFO out only because of its name, as its other
        // failures return at once. Hence the two reasons.
        if ((mask & 1u) == 0)
        {
            return Fail(diagnosis, "slot 0 (INFO): not present: presence mask bit 0 is clear");
        }
        return Fail(diagnosis, "slot 0 (INFO): not present: its table entry is named " +
                                   Printable(package.subspan(kTableOffset, kNameLength)));
    }

    // A separate loop, so that no tag or checksum is looked at until the entries have all passed
    // their bounds.
    for (const SectionReport& report : diagnosis.sections)
    {
        if (!report.selected)
        {
            continue;
        }
        const std::string label = SlotLabel(report.slot);
        const auto header = package.subspan(report.offset, kSectionHeaderSize);
        const std::string_view tag = SlotTag(report.slot);
        if (!TextEquals(header, tag, kTagLength))
        {
            return Fail(diagnosis, label + ": section header tag " +
                                       Printable(header.first(kTagLength)) + " is not \"" +
                                       std::string(tag) + "\"");
        }
        // The checksum is stored big-endian, unlike the little-endian lengths and addresses.
        const uint32_t expected = ReadBe32(header.data() + kChecksumOffset);
        // Sums only the first `summedLength` payload bytes. With a summed length of 0 the sum is
        // 0, and the stored checksum must then be 0 too.
        const uint32_t sum =
            ByteSum(package, size_t{report.offset} + kSectionHeaderSize, report.summedLength);
        if (sum != expected)
        {
            return Fail(diagnosis, label + ": checksum " + Hex32(expected) +
                                       " differs from the payload sum " + Hex32(sum) + " over " +
                                       std::to_string(report.summedLength) + " bytes");
        }
    }

    diagnosis.valid = true;
    return diagnosis;
}
