// The package check and the diagnostic walk on arbitrary bytes: both reach the same verdict, and
// whatever is accepted, with the plan built from it, lies inside the package.

#include "package/FirmwarePackage.h"
#include "package/UpdatePlan.h"
#include "tests/fuzz/FuzzProperty.h"
#include "tools/mkpackage/PackageDiagnosis.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace
{

using namespace package_layout;
using Stamp = std::array<uint8_t, kStampLength>;

// Zeros, and the BOOT section's own last bytes when its table entry says where they are, so
// that both treatments of BOOT are reached.
std::vector<Stamp> StampsToCheck(std::span<const uint8_t> package)
{
    std::vector<Stamp> stamps = {Stamp{}};
    const uint64_t entry = EntryOffset(kBootSlot);
    if (package.size() < entry + kEntrySize)
    {
        return stamps;
    }
    const uint64_t end = uint64_t{ReadLe32(package.data() + entry + kEntryOffsetOffset)} +
                         ReadLe32(package.data() + entry + kEntryStoredLengthOffset);
    if (end >= kStampLength && end <= package.size())
    {
        Stamp own;
        for (uint32_t i = 0; i < kStampLength; ++i)
        {
            own[i] = package[end - kStampLength + i];
        }
        stamps.push_back(own);
    }
    return stamps;
}

// What the write steps read of an accepted package: each selected payload, flash-length bytes
// of it, and a flash region that the protocol's fields can carry.
void CheckAccepted(const SectionInfo* sections, const PackageDiagnosis& diagnosis, uint64_t size)
{
    int selected = 0;
    for (int slot = 0; slot < kSlotCount; ++slot)
    {
        const SectionInfo& section = sections[slot];
        if (section.selected != 1)
        {
            continue;
        }
        ++selected;
        Require(section.imageOffset >= kSectionHeaderSize, "a payload follows its section header");
        Require(uint64_t{section.imageOffset} + section.imageLength <= size,
                "a selected payload lies inside the package");
        Require(section.flashLength <= section.imageLength,
                "a region is written from its payload only");
        Require(uint64_t{section.flashAddress} + section.flashLength <= kFlashLimit,
                "a flash region ends at or below 2^31");
    }
    Require(sections[kInfoSlot].selected == 1, "INFO is selected");
    for (const SectionReport& report : diagnosis.sections)
    {
        Require(report.selected == (sections[report.slot].selected == 1),
                "the walk selects what the check selects");
    }

    const int32_t steps = BuildPlan(sections);
    Require(steps == 2 * selected, "two steps per selected section");
    int32_t seen = 0;
    for (const UpdateStep& step : g_plan)
    {
        if (step.kind == StepEmpty)
        {
            continue;
        }
        ++seen;
        Require(uint64_t{step.imageOffset} + step.flashLength <= size,
                "a step reads inside the package");
        Require(uint64_t{step.flashAddress} + step.flashLength <= kFlashLimit,
                "a step's region ends at or below 2^31");
    }
    Require(seen == steps, "the plan holds the steps it counts");
    Require(g_plan[0].kind == StepErase && g_plan[steps - 1].kind == StepWrite &&
                g_plan[0].flashAddress == sections[kInfoSlot].flashAddress &&
                g_plan[steps - 1].flashAddress == sections[kInfoSlot].flashAddress,
            "INFO is erased first and written last");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CFirmwarePackage& firmware = *new CFirmwarePackage;
    const std::span<const uint8_t> package(data, size);
    for (const Stamp& stamp : StampsToCheck(package))
    {
        uint8_t bootStamp[kStampLength];
        std::copy(stamp.begin(), stamp.end(), bootStamp);
        const int result =
            firmware.Parse(data, static_cast<uint32_t>(size), MakePackageCheck(bootStamp));
        const PackageDiagnosis diagnosis = DiagnosePackage(package, bootStamp);
        Require(result == kParseOk || result == kParseInvalid, "the check returns 0 or -3");
        Require((result == kParseOk) == diagnosis.valid, "the walk agrees with the check");
        Require(diagnosis.valid == diagnosis.why.empty(), "a refusal says why");
        if (result == kParseOk)
        {
            CheckAccepted(firmware.GetSections(), diagnosis, size);
        }
    }
    return 0;
}
