#include "midi/CDxMTimer.h"

#include "MidiTestSupport.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;

// Long enough for a wrongly running event to tick many times at 1 ms; proves an absence only.
constexpr auto kQuietSpell = 30ms;

struct Tick
{
    uint32_t timerId;
    uintptr_t user;
};

class TickLog
{
public:
    static void Record(uint32_t timerId, uint32_t, uintptr_t user, uintptr_t, uintptr_t)
    {
        Instance().Add({timerId, user});
    }

    static TickLog& Instance()
    {
        static TickLog log;
        return log;
    }

    void Add(Tick tick)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_ticks.push_back(tick);
        m_changed.notify_all();
    }

    void Clear()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_ticks.clear();
    }

    size_t Count()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_ticks.size();
    }

    std::vector<Tick> Ticks()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_ticks;
    }

    bool WaitForCount(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kPatience, [&] { return m_ticks.size() >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Tick> m_ticks;
};

class TimerTest : public ::testing::Test
{
protected:
    TimerTest() { TickLog::Instance().Clear(); }
    TickLog& m_log = TickLog::Instance();
};

TEST_F(TimerTest, StartTwiceLeavesOnlyTheSecondEvent)
{
    CDxMTimer timer;
    const uint32_t first = timer.Start(1, &TickLog::Record, 0xA);
    ASSERT_NE(first, 0u);
    ASSERT_TRUE(m_log.WaitForCount(3));

    const uint32_t second = timer.Start(1, &TickLog::Record, 0xB);
    ASSERT_NE(second, 0u);
    EXPECT_NE(second, first);
    const size_t before = m_log.Count();
    ASSERT_TRUE(m_log.WaitForCount(before + 5));
    EXPECT_EQ(timer.Stop(), 1);

    // The first event's ticks, then the second's: never one of the first after the second began.
    const std::vector<Tick> ticks = m_log.Ticks();
    size_t i = 0;
    for (; i < ticks.size() && ticks[i].timerId == first; ++i)
    {
        EXPECT_EQ(ticks[i].user, 0xAu);
    }
    EXPECT_GE(i, 3u);
    EXPECT_GE(ticks.size() - i, 4u);
    for (; i < ticks.size(); ++i)
    {
        EXPECT_EQ(ticks[i].timerId, second) << "tick " << i;
        EXPECT_EQ(ticks[i].user, 0xBu) << "tick " << i;
    }
}

TEST_F(TimerTest, StopTwiceIsHarmlessAndNoTickFollowsIt)
{
    CDxMTimer timer;
    EXPECT_EQ(timer.Stop(), 1) << "an idle timer";
    ASSERT_NE(timer.Start(1, &TickLog::Record, 0), 0u);
    ASSERT_TRUE(m_log.WaitForCount(3));
    EXPECT_EQ(timer.Stop(), 1);
    const size_t count = m_log.Count();
    EXPECT_EQ(timer.Stop(), 1);
    std::this_thread::sleep_for(kQuietSpell);
    EXPECT_EQ(m_log.Count(), count);
}

TEST_F(TimerTest, DestructionStopsTheTicks)
{
    auto timer = std::make_unique<CDxMTimer>();
    ASSERT_NE(timer->Start(1, &TickLog::Record, 0), 0u);
    ASSERT_TRUE(m_log.WaitForCount(3));
    timer.reset();
    const size_t count = m_log.Count();
    std::this_thread::sleep_for(kQuietSpell);
    EXPECT_EQ(m_log.Count(), count);
}

// The window may go from inside a tick; its timer goes with it.
TEST_F(TimerTest, ATickMayDestroyItsOwnTimer)
{
    struct Owner
    {
        std::unique_ptr<CDxMTimer> timer = std::make_unique<CDxMTimer>();
        std::mutex mutex;
        std::condition_variable changed;
        bool destroyed = false;
    } owner;
    auto destroyingTick = [](uint32_t, uint32_t, uintptr_t user, uintptr_t, uintptr_t)
    {
        auto& o = *reinterpret_cast<Owner*>(user);
        std::lock_guard<std::mutex> guard(o.mutex);
        if (!o.destroyed)
        {
            o.timer.reset();
            o.destroyed = true;
            o.changed.notify_all();
        }
    };
    // Held across Start, so that no tick destroys the timer while Start still fills it in.
    std::unique_lock<std::mutex> lock(owner.mutex);
    ASSERT_NE(owner.timer->Start(1, destroyingTick, reinterpret_cast<uintptr_t>(&owner)), 0u);
    EXPECT_TRUE(owner.changed.wait_for(lock, kPatience, [&] { return owner.destroyed; }));
}

class CountingTimer : public CDxMTimer
{
public:
    void OnTick() override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        ++m_ticks;
        m_thread = std::this_thread::get_id();
        m_changed.notify_all();
    }

    bool WaitForTicks(int count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kPatience, [&] { return m_ticks >= count; });
    }

    std::thread::id TickThread()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_thread;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_ticks = 0;
    std::thread::id m_thread;
};

TEST_F(TimerTest, WithoutATickFunctionOnTickRunsOnAThreadOfItsOwn)
{
    StoppedFirst<CountingTimer> timer;
    ASSERT_NE(timer.Start(1, nullptr, 0), 0u);
    ASSERT_TRUE(timer.WaitForTicks(3));
    EXPECT_NE(timer.TickThread(), std::this_thread::get_id());
    EXPECT_EQ(m_log.Count(), 0u);
}

// A tick that runs longer than the period: the next one waits for it instead of overlapping.
TEST_F(TimerTest, TicksNeverOverlap)
{
    struct Overlap
    {
        std::atomic<int> inside{0};
        std::atomic<int> most{0};
        std::atomic<int> ticks{0};
    } overlap;
    auto slowTick = [](uint32_t, uint32_t, uintptr_t user, uintptr_t, uintptr_t)
    {
        auto& o = *reinterpret_cast<Overlap*>(user);
        const int now = ++o.inside;
        int most = o.most;
        while (now > most && !o.most.compare_exchange_weak(most, now))
        {
        }
        std::this_thread::sleep_for(3ms);
        --o.inside;
        ++o.ticks;
    };
    CDxMTimer timer;
    ASSERT_NE(timer.Start(1, slowTick, reinterpret_cast<uintptr_t>(&overlap)), 0u);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (overlap.ticks < 5 && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::yield();
    }
    timer.Stop();
    EXPECT_GE(overlap.ticks, 5);
    EXPECT_EQ(overlap.most, 1);
}

#if !defined(_WIN32)
// Only our own timer thread rests while there is no work; over the multimedia timer of Windows
// a tick follows every period, work or not.

// The rest between ticks: how many ticks follow the first one, given whether the work check
// says there is work and how many wakes come, each after the tick before it.
struct WakeCase
{
    const char* name;
    bool work;
    int wakes;
    size_t ticks;  // at least this many
    bool moreCome; // false: exactly `ticks`, however long one waits
};

class TimerWakeTest : public TimerTest, public ::testing::WithParamInterface<WakeCase>
{
};

TEST_P(TimerWakeTest, TicksFollowTheWorkCheckAndTheWakes)
{
    const WakeCase& wakeCase = GetParam();
    CDxMTimer timer;
    const auto wake = timer.Waker();
    ASSERT_NE(timer.Start(1, &TickLog::Record, 0, [&] { return wakeCase.work; }), 0u);
    ASSERT_TRUE(m_log.WaitForCount(1));
    for (int i = 1; i <= wakeCase.wakes; ++i)
    {
        wake();
        ASSERT_TRUE(m_log.WaitForCount(static_cast<size_t>(1 + i)));
    }
    ASSERT_TRUE(m_log.WaitForCount(wakeCase.ticks));
    if (!wakeCase.moreCome)
    {
        std::this_thread::sleep_for(kQuietSpell);
        EXPECT_EQ(m_log.Count(), wakeCase.ticks);
    }
    timer.Stop();
}

INSTANTIATE_TEST_SUITE_P(Cases, TimerWakeTest,
                         ::testing::Values(WakeCase{"NoWorkRestsAfterTheFirstTick", false, 0, 1,
                                                    false},
                                           WakeCase{"EachWakeGivesOneTick", false, 3, 4, false},
                                           WakeCase{"WorkKeepsThePeriod", true, 0, 5, true}),
                         [](const auto& test) { return std::string(test.param.name); });

// A wake that comes while a tick runs is not lost to the rest that follows it.
TEST_F(TimerTest, AWakeDuringATickBringsAnotherTick)
{
    struct Waking
    {
        std::function<void()> wake;
        std::atomic<int> ticks{0};
    } waking;
    auto wakingTick = [](uint32_t timerId, uint32_t, uintptr_t user, uintptr_t, uintptr_t)
    {
        auto& w = *reinterpret_cast<Waking*>(user);
        if (++w.ticks == 1)
        {
            w.wake();
        }
        TickLog::Record(timerId, 0, user, 0, 0);
    };
    CDxMTimer timer;
    waking.wake = timer.Waker();
    ASSERT_NE(
        timer.Start(1, wakingTick, reinterpret_cast<uintptr_t>(&waking), [] { return false; }), 0u);
    EXPECT_TRUE(m_log.WaitForCount(2));
    timer.Stop();
}

// A stopped or destroyed timer ignores its wakes.
TEST_F(TimerTest, WakesAfterStopOrDestructionDoNothing)
{
    std::function<void()> wake;
    {
        CDxMTimer timer;
        wake = timer.Waker();
        ASSERT_NE(timer.Start(1, &TickLog::Record, 0, [] { return false; }), 0u);
        ASSERT_TRUE(m_log.WaitForCount(1));
        timer.Stop();
        wake();
    }
    wake();
    std::this_thread::sleep_for(kQuietSpell);
    EXPECT_EQ(m_log.Count(), 1u);
}
#endif

} // namespace
