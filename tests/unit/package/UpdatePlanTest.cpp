/*
 * Checks that BuildPlan turns parsed sections into the right erase and write steps in the global
 * g_plan. The table cases feed it hand-made section records, while the last two tests parse whole
 * packages first and plan from the result. The expected order is the same throughout: slot 0 is
 * erased first and written last, and each other selected slot is erased and then written in
 * between, in rising slot order. Since g_plan is shared, a test must call BuildPlan before it
 * reads the steps.
 */
#include "package/UpdatePlan.h"

#include "PackageTestSupport.h"

#include <cstring>
#include <ostream>

namespace package_test
{
namespace
{

struct PlannedStep
{
    int32_t kind;
    int slot;
};

// A record per slot whose values name their slot, so that a step shows where it came from.
SectionInfo Selected(int slot)
{
    // Each field gets a value no other slot has, so a step built from the wrong record fails. Slot
    // 0 gives image offset 0x1000 and flash address 0x800000, slot 1 gives 0x2000 and 0x7F0000.
    const auto n = static_cast<uint32_t>(slot);
    SectionInfo section{};
    section.imageOffset = 0x1000 * (n + 1);
    section.imageLength = 0x100 * (n + 1);
    section.flashAddress = 0x800000 - 0x10000 * n; // descending: order must not follow it
    section.flashLength = 0x80 * (n + 1);
    section.selected = 1;
    return section;
}

// One row of the table: which slots are present and selected, and the exact steps that must come
// out. A slot in neither list stays an all-zero record.
struct PlanCase
{
    const char* name;
    std::vector<int> selected;    // slots with selected = 1
    std::vector<int> notSelected; // present slots with selected = 0 (BOOT equal to the stamp)
    std::vector<PlannedStep> steps;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const PlanCase& c, std::ostream* out)
{
    *out << c.name;
}

// Each selected slot contributes two steps, so a row with n selected slots lists 2n. With slots 0,
// 1 and 3 that is six: erase 0, erase 1, write 1, erase 3, write 3, write 0.
const PlanCase kPlanCases[] = {
    {"OnlyInfo", {0}, {}, {{StepErase, 0}, {StepWrite, 0}}},
    {"InfoAndBoot", {0, 1}, {}, {{StepErase, 0}, {StepErase, 1}, {StepWrite, 1}, {StepWrite, 0}}},
    {"InfoAndMain", {0, 4}, {}, {{StepErase, 0}, {StepErase, 4}, {StepWrite, 4}, {StepWrite, 0}}},
    {"BootNotSelected",
     {0, 4},
     {1},
     {{StepErase, 0}, {StepErase, 4}, {StepWrite, 4}, {StepWrite, 0}}},
    {"BootBeforeLaterSlots",
     {0, 1, 3},
     {},
     {{StepErase, 0},
      {StepErase, 1},
      {StepWrite, 1},
      {StepErase, 3},
      {StepWrite, 3},
      {StepWrite, 0}}},
    {"EightSections",
     {0, 1, 2, 3, 4, 5, 6, 7},
     {},
     {{StepErase, 0},
      {StepErase, 1},
      {StepWrite, 1},
      {StepErase, 2},
      {StepWrite, 2},
      {StepErase, 3},
      {StepWrite, 3},
      {StepErase, 4},
      {StepWrite, 4},
      {StepErase, 5},
      {StepWrite, 5},
      {StepErase, 6},
      {StepWrite, 6},
      {StepErase, 7},
      {StepWrite, 7},
      {StepWrite, 0}}},
};

class PlanCaseTest : public ::testing::TestWithParam<PlanCase>
{
};

TEST_P(PlanCaseTest, StepsFollowSlotOrderWithInfoAround)
{
    const PlanCase& c = GetParam();
    SectionInfo sections[kSlotCount] = {};
    for (const int slot : c.selected)
    {
        sections[slot] = Selected(slot);
    }
    for (const int slot : c.notSelected)
    {
        sections[slot] = Selected(slot);
        // The record keeps its addresses and lengths, so only the cleared flag can keep the slot
        // out of the plan.
        sections[slot].selected = 0;
    }
    std::memset(g_plan, 0x5A, sizeof g_plan); // a stale plan must not show through

    ASSERT_EQ(BuildPlan(sections), static_cast<int32_t>(2 * c.selected.size()));
    // Guards the table itself: a row with a missing or surplus step would otherwise compare the
    // wrong entries below.
    ASSERT_EQ(c.steps.size(), 2 * c.selected.size());
    for (size_t entry = 0; entry < static_cast<size_t>(kPlanSize); ++entry)
    {
        SCOPED_TRACE(entry);
        const UpdateStep& step = g_plan[entry];
        if (entry >= c.steps.size())
        {
            EXPECT_EQ(step.kind, StepEmpty);
            // The OR is zero only if all four fields are zero, so one comparison proves the unused
            // entry was cleared of the 0x5A filling.
            EXPECT_EQ(step.flashAddress | step.flashLength | step.imageOffset | step.imageLength,
                      0u);
            EXPECT_EQ(step.slot, 0);
            continue;
        }
        // The expected values come from the input record of the slot the row names, which ties
        // each step to its source section.
        const SectionInfo& from = sections[c.steps[entry].slot];
        EXPECT_EQ(step.kind, c.steps[entry].kind);
        EXPECT_EQ(step.flashAddress, from.flashAddress);
        EXPECT_EQ(step.flashLength, from.flashLength);
        EXPECT_EQ(step.imageOffset, from.imageOffset);
        EXPECT_EQ(step.imageLength, from.imageLength);
        EXPECT_EQ(step.slot, c.steps[entry].slot);
    }
}

// GoogleTest builds the test's name from this string, so row names must be unique and made of
// letters and digits only.
INSTANTIATE_TEST_SUITE_P(Plans, PlanCaseTest, ::testing::ValuesIn(kPlanCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(UpdatePlan, SyntheticPackageGivesTheFourStepPlan)
{
    const auto package = NewPackage();
    ASSERT_EQ(ParseLoaded(*package, Synthetic(), kZeroStamp), kParseOk);
    ASSERT_EQ(BuildPlan(package->GetSections()), 4);

    // The image offsets point behind each section's header: 512 is kInfoOffset plus 256, and 4864
    // is kMainOffset plus 256.
    const UpdateStep expected[kPlanSize] = {
        {StepErase, 0x149000, 4096, 512, 4096, 0},
        {StepErase, 0x68000, 921600, 4864, 921600, 4},
        {StepWrite, 0x68000, 921600, 4864, 921600, 4},
        {StepWrite, 0x149000, 4096, 512, 4096, 0},
    };
    for (int entry = 0; entry < kPlanSize; ++entry)
    {
        SCOPED_TRACE(entry);
        EXPECT_EQ(g_plan[entry].kind, expected[entry].kind);
        EXPECT_EQ(g_plan[entry].flashAddress, expected[entry].flashAddress);
        EXPECT_EQ(g_plan[entry].flashLength, expected[entry].flashLength);
        EXPECT_EQ(g_plan[entry].imageOffset, expected[entry].imageOffset);
        EXPECT_EQ(g_plan[entry].imageLength, expected[entry].imageLength);
        EXPECT_EQ(g_plan[entry].slot, expected[entry].slot);
    }
}

TEST(UpdatePlan, EightSectionPackageIsPlannedInSlotOrderWhateverItsLayout)
{
    // Sections stored in reverse slot order; slot 7's entry ends in package bytes 256 to 263.
    BuilderPackage recipe;
    for (int slot = 7; slot >= 0; --slot)
    {
        const auto n = static_cast<uint32_t>(slot);
        // Lengths rise and flash addresses fall with the slot: slot 0 has 100 bytes at 0x80000,
        // slot 7 has 170 bytes at 0x10000. Neither storage order nor address order can pass for
        // slot order.
        recipe.sections.push_back(
            {slot, PseudoRandomBytes(100 + 10 * n, n + 1), 0x10000 * (8 - n), std::nullopt});
    }
    const Bytes bytes = Build(recipe);
    const auto package = NewPackage();
    ASSERT_EQ(ParseExact(*package, bytes, kZeroStamp), kParseOk);
    ASSERT_TRUE(DiagnosePackage(bytes, kZeroStamp.bytes).valid);
    ASSERT_EQ(BuildPlan(package->GetSections()), 16);

    auto expectStep = [&](int entry, int32_t kind, int slot)
    {
        SCOPED_TRACE(entry);
        const auto n = static_cast<uint32_t>(slot);
        // The offset is read from the built package's own entry, so the test does not depend on
        // where the builder placed the section.
        const uint32_t offset = EntryField(bytes, slot, kEntryOffsetOffset);
        EXPECT_EQ(g_plan[entry].kind, kind);
        EXPECT_EQ(g_plan[entry].flashAddress, 0x10000 * (8 - n));
        EXPECT_EQ(g_plan[entry].flashLength, 100 + 10 * n);
        EXPECT_EQ(g_plan[entry].imageOffset, offset + kSectionHeaderSize);
        EXPECT_EQ(g_plan[entry].imageLength, 100 + 10 * n);
        EXPECT_EQ(g_plan[entry].slot, slot);
    };
    expectStep(0, StepErase, 0);
    for (int slot = 1; slot <= 7; ++slot)
    {
        // Slot 0's erase takes entry 0, which shifts the pairs by one: slot 3 is erased in entry 5
        // and written in entry 6. Slot 0's write then lands in entry 15.
        expectStep(2 * slot - 1, StepErase, slot);
        expectStep(2 * slot, StepWrite, slot);
    }
    expectStep(15, StepWrite, 0);
    EXPECT_EQ(g_plan[16].kind, StepEmpty);
    EXPECT_EQ(g_plan[17].kind, StepEmpty);
}

} // namespace
} // namespace package_test
