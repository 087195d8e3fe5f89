#include "WinmmDouble.h"
#include "WinmmTestSupport.h"
#include "midi/CDxMTimer.h"
#include "midi/winmm/WinmmMidiBackend.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The threads that the ticks ran on, in order.
class TickRecord
{
public:
    void Add()
    {
        std::lock_guard guard(m_mutex);
        m_threads.push_back(std::this_thread::get_id());
        m_changed.notify_all();
    }

    bool WaitForCount(size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kPatience, [&] { return m_threads.size() >= count; });
    }

    std::vector<std::thread::id> Threads()
    {
        std::lock_guard guard(m_mutex);
        return m_threads;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::thread::id> m_threads;
};

class WinmmTimerTest : public ::testing::Test
{
protected:
    WinmmTimerTest() { winmm_double::Install({}, {L"Pedal Out"}); }
};

// The reply interpreter answers the pedal from a tick. Inside the system's timer callback the
// preparing and waiting of a send are not allowed; the tick runs on a thread of ours instead.
TEST_F(WinmmTimerTest, ATickThatSendsRunsOnAThreadOfOursNotInsideTheSystemsCallback)
{
    WinmmMidiBackend backend;
    auto output = backend.OpenOutput(0);
    ASSERT_NE(output, nullptr);
    struct Sender
    {
        IMidiOutputDevice* output;
        std::atomic<int> failed{0};
        TickRecord record;
    } sender{output.get(), {}, {}};
    auto sendingTick = [](uint32_t, uint32_t, uintptr_t user, uintptr_t, uintptr_t)
    {
        auto& s = *reinterpret_cast<Sender*>(user);
        const Bytes message = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
        if (!s.output->SendSysEx(message.data(), static_cast<uint32_t>(message.size()), 1s))
        {
            ++s.failed;
        }
        s.record.Add();
    };
    {
        CDxMTimer timer;
        ASSERT_NE(timer.Start(1, sendingTick, reinterpret_cast<uintptr_t>(&sender)), 0u);
        for (size_t ticks = 1; ticks <= 3; ++ticks)
        {
            ASSERT_TRUE(winmm_double::WaitForLiveTimerEvents(1));
            ASSERT_EQ(winmm_double::FireTimers(), 1);
            ASSERT_TRUE(sender.record.WaitForCount(ticks));
        }
    }
    const std::vector<std::thread::id> threads = sender.record.Threads();
    ASSERT_EQ(threads.size(), 3u);
    for (const std::thread::id thread : threads)
    {
        EXPECT_NE(thread, std::this_thread::get_id());
    }
    EXPECT_EQ(sender.failed, 0);
    EXPECT_EQ(winmm_double::SentMessages().size(), 3u);
}

void CountingTick(uint32_t, uint32_t, uintptr_t user, uintptr_t, uintptr_t)
{
    reinterpret_cast<TickRecord*>(user)->Add();
}

// On a loaded machine the system's timer falls behind and then makes up for every period it
// missed at once, holding its lock; with a set slower than a period it would never let go, and
// the timer could not be stopped. The system has only the one period that the thread asked for
// to make up, and the thread asks for the next one after its tick.
TEST_F(WinmmTimerTest, ATimerThatFellBehindSetsTheEventOnceAndStops)
{
    TickRecord record;
    CDxMTimer timer;
    ASSERT_NE(timer.Start(1, &CountingTick, reinterpret_cast<uintptr_t>(&record)), 0u);
    for (size_t ticks = 1; ticks <= 2; ++ticks)
    {
        ASSERT_TRUE(winmm_double::WaitForLiveTimerEvents(1));
        EXPECT_EQ(winmm_double::CatchUp(100), 1);
        ASSERT_TRUE(record.WaitForCount(ticks));
    }
    EXPECT_EQ(timer.Stop(), 1);
    EXPECT_EQ(winmm_double::LiveTimerEvents(), 0);
    EXPECT_EQ(winmm_double::RequestedPeriods(), 0);
    EXPECT_EQ(record.Threads().size(), 2u);
}

// A refused request for the next period does not end the ticks: the thread keeps the pace by
// itself and asks the system again after the next tick.
TEST_F(WinmmTimerTest, KeepsTickingWhenTheSystemRefusesAPeriod)
{
    TickRecord record;
    CDxMTimer timer;
    ASSERT_NE(timer.Start(1, &CountingTick, reinterpret_cast<uintptr_t>(&record)), 0u);
    winmm_double::RefuseTimers(1);
    ASSERT_EQ(winmm_double::FireTimers(), 1);
    ASSERT_TRUE(record.WaitForCount(2));
    ASSERT_TRUE(winmm_double::WaitForLiveTimerEvents(1));
    EXPECT_EQ(timer.Stop(), 1);
    EXPECT_EQ(winmm_double::LiveTimerEvents(), 0);
}

// Who ends the timer, and how. Either way the system's event is gone, the finest resolution is
// given back exactly once, and no tick follows.
enum class End
{
    OwnerStops,
    OwnerDestroys,
    OwnerRestartsThenDestroys,
    TickStops,
    TickDestroys,
};

struct EndCase
{
    const char* name;
    End end;
};

class WinmmTimerEnd : public WinmmTimerTest, public ::testing::WithParamInterface<EndCase>
{
};

TEST_P(WinmmTimerEnd, LeavesNoEventNoPeriodAndNoTick)
{
    struct Ticking
    {
        End end;
        std::unique_ptr<CDxMTimer> timer = std::make_unique<CDxMTimer>();
        TickRecord record;
    } ticking{GetParam().end, std::make_unique<CDxMTimer>(), {}};
    auto endingTick = [](uint32_t, uint32_t, uintptr_t user, uintptr_t, uintptr_t)
    {
        auto& t = *reinterpret_cast<Ticking*>(user);
        if (t.end == End::TickStops)
        {
            t.timer->Stop();
        }
        else if (t.end == End::TickDestroys)
        {
            t.timer.reset();
        }
        t.record.Add();
    };
    const auto user = reinterpret_cast<uintptr_t>(&ticking);
    ASSERT_NE(ticking.timer->Start(1, endingTick, user), 0u);
    if (ticking.end == End::OwnerRestartsThenDestroys)
    {
        ASSERT_NE(ticking.timer->Start(1, endingTick, user), 0u);
    }
    EXPECT_EQ(winmm_double::LiveTimerEvents(), 1);
    EXPECT_EQ(winmm_double::RequestedPeriods(), 1);

    ASSERT_EQ(winmm_double::FireTimers(), 1);
    ASSERT_TRUE(ticking.record.WaitForCount(1));
    if (ticking.end == End::OwnerStops)
    {
        EXPECT_EQ(ticking.timer->Stop(), 1);
    }
    else if (ticking.end == End::OwnerDestroys || ticking.end == End::OwnerRestartsThenDestroys)
    {
        ticking.timer.reset();
    }
    EXPECT_EQ(winmm_double::LiveTimerEvents(), 0);
    EXPECT_EQ(winmm_double::RequestedPeriods(), 0);
    EXPECT_EQ(winmm_double::FireTimers(), 0);
    EXPECT_EQ(ticking.record.Threads().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, WinmmTimerEnd,
                         ::testing::Values(EndCase{"OwnerStops", End::OwnerStops},
                                           EndCase{"OwnerDestroys", End::OwnerDestroys},
                                           EndCase{"OwnerRestartsThenDestroys",
                                                   End::OwnerRestartsThenDestroys},
                                           EndCase{"TickStops", End::TickStops},
                                           EndCase{"TickDestroys", End::TickDestroys}),
                         CaseName());

} // namespace
