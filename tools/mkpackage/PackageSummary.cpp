/*
 * Turns the result of the diagnostic walk into short sentences for the user, with byte counts
 * grouped in threes. It judges nothing itself: the numbers are taken as the walk reported them.
 */
#include "tools/mkpackage/PackageSummary.h"

#include "tools/mkpackage/PackageBuilder.h"

#include <cstdio>

std::string GroupDigits(uint64_t value)
{
    std::string digits = std::to_string(value);
    // Works from the right, so the positions still to be visited do not shift: "1234567" becomes
    // "1234,567", then "1,234,567". Stopping at 3 avoids a leading comma.
    for (size_t at = digits.size(); at > 3; at -= 3)
    {
        digits.insert(at - 3, ",");
    }
    return digits;
}

std::string ChecksumCoverage(const SectionReport& section)
{
    const std::string label = SlotLabel(section.slot);
    const uint32_t written = section.flashLength;
    // The summed length may exceed the flash length, as each is limited only by the payload; here
    // that counts as full coverage, and it keeps the subtraction below from wrapping. 1000 summed
    // of 4096 written leaves 3,096 unchecked.
    if (section.summedLength >= written)
    {
        return label + ": the checksum covers all " + GroupDigits(written) +
               " bytes written to flash";
    }
    return label + ": the checksum covers " + GroupDigits(section.summedLength) + " of the " +
           GroupDigits(written) + " bytes written to flash; the last " +
           GroupDigits(written - section.summedLength) +
           " are not checked (the format allows this)";
}

std::string DescribePackage(std::span<const uint8_t> package)
{
    const uint8_t noStamp[4] = {0, 0, 0, 0};
    // Neither the verdict nor the selection is used, so a deselected section would be listed as
    // well.
    const PackageDiagnosis diagnosis = DiagnosePackage(package, noStamp);
    std::string text = GroupDigits(package.size()) + " bytes, version " +
                       std::to_string(diagnosis.version) + ", sections ";
    const char* separator = "";
    for (const SectionReport& section : diagnosis.sections)
    {
        char address[16];
        std::snprintf(address, sizeof address, "0x%08X", section.flashAddress);
        const std::string_view name = SlotName(section.slot);
        text += separator;
        text += name.empty() ? "slot " + std::to_string(section.slot) : std::string(name);
        text += " (" + GroupDigits(section.flashLength) + " bytes at " + address + ")";
        separator = ", ";
    }
    return text;
}
