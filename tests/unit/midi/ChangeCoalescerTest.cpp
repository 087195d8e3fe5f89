/*
 * Checks when a run of change announcements is reported as one. Each case feeds announcement times
 * to a coalescer, reads the due time, then tries to take the report just before and at that
 * moment. Times are passed in as arguments, so nothing sleeps.
 */
#include "midi/ChangeCoalescer.h"

#include "MidiTestSupport.h"

#include <gtest/gtest.h>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using Clock = ChangeCoalescer::Clock;

struct CoalesceCase
{
    std::string name;
    std::vector<int> announcedAt; // ms after the start, in order
    int dueAt;                    // ms after the start; -1: nothing pending
};

class CoalesceTest : public ::testing::TestWithParam<CoalesceCase>
{
};

std::vector<int> EveryFiftyMsUntil(int end)
{
    std::vector<int> times;
    for (int t = 0; t < end; t += 50)
    {
        times.push_back(t);
    }
    return times;
}

// Settle time 100 ms throughout.
TEST_P(CoalesceTest, ReportsOnceTheBurstSettlesOrRunsTooLong)
{
    const CoalesceCase& c = GetParam();
    const Clock::time_point start{};
    ChangeCoalescer coalescer(100ms);
    for (int at : c.announcedAt)
    {
        coalescer.Announce(start + std::chrono::milliseconds(at));
    }
    if (c.dueAt < 0)
    {
        EXPECT_FALSE(coalescer.Due().has_value());
        EXPECT_FALSE(coalescer.TakeDue(start + 1h));
        return;
    }
    const Clock::time_point due = start + std::chrono::milliseconds(c.dueAt);
    ASSERT_TRUE(coalescer.Due().has_value());
    EXPECT_EQ(*coalescer.Due(), due);
    // Asking too early must not use up the announcement, since the next line still has to get it.
    EXPECT_FALSE(coalescer.TakeDue(due - 1ms));
    EXPECT_TRUE(coalescer.TakeDue(due));
    EXPECT_FALSE(coalescer.TakeDue(due)) << "reported once";
    EXPECT_FALSE(coalescer.Due().has_value());
}

// The due time is the earlier of the last announcement plus 100 ms and the first plus 1000 ms: {0,
// 60} gives 160, while the endless burst, last announced at 2950, gives 1000 and not 3050.
INSTANTIATE_TEST_SUITE_P(
    Bursts, CoalesceTest,
    ::testing::Values(CoalesceCase{"NoAnnouncement", {}, -1}, CoalesceCase{"One", {0}, 100},
                      CoalesceCase{"TwoWithinTheSettleTime", {0, 60}, 160},
                      CoalesceCase{"QuietGapsShorterThanTheSettleTime", {0, 90, 180, 270}, 370},
                      CoalesceCase{"EndlessBurstAtTenSettleTimes", EveryFiftyMsUntil(3000), 1000}),
    CaseName());

// A new burst after a report starts its own limit.
TEST(Coalesce, ABurstAfterAReportHasALimitOfItsOwn)
{
    const Clock::time_point start{};
    ChangeCoalescer coalescer(100ms);
    coalescer.Announce(start);
    ASSERT_TRUE(coalescer.TakeDue(start + 100ms));
    coalescer.Announce(start + 2s);
    // A limit left over from the first burst would fall at 1 s, ahead of the expected 2.1 s.
    EXPECT_EQ(coalescer.Due(), start + 2s + 100ms);
}

} // namespace
