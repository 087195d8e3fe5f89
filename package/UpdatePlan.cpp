#include "package/UpdatePlan.h"

#include <cstring>

UpdateStep g_plan[kPlanSize];

namespace
{

UpdateStep MakeStep(int32_t kind, const SectionInfo* sections, int slot)
{
    const SectionInfo& section = sections[slot];
    return UpdateStep{
        kind, section.flashAddress, section.flashLength, section.imageOffset, section.imageLength,
        slot};
}

} // namespace

int32_t BuildPlan(const SectionInfo* sections)
{
    int32_t count = 0;
    for (int slot = 0; slot < kSlotCount; ++slot)
    {
        if (sections[slot].selected == 1)
        {
            count += 2;
        }
    }

    std::memset(g_plan, 0, sizeof g_plan);
    int next = 0;
    // INFO brackets the others: erased first and written last, so a run that stops half-way
    // never leaves an INFO region that describes regions not yet written.
    const bool info = sections[0].selected == 1;
    if (info)
    {
        g_plan[next++] = MakeStep(StepErase, sections, 0);
    }
    for (int slot = 1; slot < kSlotCount; ++slot)
    {
        if (sections[slot].selected == 1)
        {
            g_plan[next++] = MakeStep(StepErase, sections, slot);
            g_plan[next++] = MakeStep(StepWrite, sections, slot);
        }
    }
    if (info)
    {
        g_plan[next] = MakeStep(StepWrite, sections, 0);
    }
    return count;
}
