#pragma once

#include "package/FirmwarePackage.h"

#include <cstdint>

enum StepKind : int32_t
{
    StepEmpty = 0,
    StepErase = 1,
    StepWrite = 2,
};

struct UpdateStep
{
    int32_t kind;
    uint32_t flashAddress;
    uint32_t flashLength;
    uint32_t imageOffset;
    uint32_t imageLength;
    // The package slot of the section, which names the region to the user.
    int32_t slot;
};

constexpr int kPlanSize = 18;

extern UpdateStep g_plan[kPlanSize];

// Fills g_plan from the validated sections: INFO erased first and written last, every other
// selected section erased and written in slot order. Returns the number of steps.
int32_t BuildPlan(const SectionInfo* sections);
