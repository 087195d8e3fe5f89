#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

// The timer callback form: timer identifier, message, user value, two reserved values.
using TimerCallback = void (*)(uint32_t timerId, uint32_t message, uintptr_t user,
                               uintptr_t reserved1, uintptr_t reserved2);

struct TimerCaps
{
    uint32_t wPeriodMin = 1;
    uint32_t wPeriodMax = 1000000;
};

// Runs a function periodically on a thread of its own. Ticks never overlap; after Stop returns
// no tick runs and none will start.
class CDxMTimer
{
public:
    CDxMTimer() = default;
    virtual ~CDxMTimer();
    CDxMTimer(const CDxMTimer&) = delete;
    CDxMTimer& operator=(const CDxMTimer&) = delete;

    // Returns the new timer identifier (never 0). Without a tick function, OnTick runs.
    uint32_t Start(uint32_t periodMs, TimerCallback tick, uintptr_t user);
    // Must not be called from a tick.
    int Stop();

    virtual void OnTick() {}
    static void TimerProc(uint32_t timerId, uint32_t message, uintptr_t user, uintptr_t reserved1,
                          uintptr_t reserved2);

private:
    void Run(uint32_t timerId, uint32_t periodMs, TimerCallback tick, uintptr_t user);

    uint32_t m_timerId = 0;
    TimerCaps m_caps;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopRequested = false;
};
