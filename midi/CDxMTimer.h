#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// The tick function's form: timer identifier, message, user value, two reserved values, as the
// multimedia timer's callback has them. The system never calls it: a thread of ours does.
using TimerCallback = void (*)(uint32_t timerId, uint32_t message, uintptr_t user,
                               uintptr_t reserved1, uintptr_t reserved2);

// The layout of the multimedia timer's capabilities record.
struct TimerCaps
{
    uint32_t wPeriodMin = 1;
    uint32_t wPeriodMax = 1000000;
};

// Runs a function periodically on a thread of its own: on Windows paced by the multimedia
// timer, whose event the thread waits on; elsewhere by the thread's own clock. Ticks never overlap;
// after Stop returns no tick runs and none will start. A tick may stop, restart or destroy its own
// timer: what the running tick uses is released once it returns.
//
// Paced by its own clock, a timer started with a work check rests between ticks while the check
// says there is no work, so that an idle owner costs nothing; a wake ends the rest. A wake also
// brings the next tick forward to the moment the running one ends, so that work that arrives is
// done at once rather than on the next period. Paced by the multimedia timer, it asks the
// system's timer for the next period as soon as a tick ends: there the check is not asked and a
// wake changes nothing.
class CDxMTimer
{
public:
    // Asked on the tick thread after each tick: true while ticks are wanted every period.
    using WorkCheck = std::function<bool()>;

    CDxMTimer();
    virtual ~CDxMTimer();
    CDxMTimer(const CDxMTimer&) = delete;
    CDxMTimer& operator=(const CDxMTimer&) = delete;

    // Returns the new timer identifier (never 0), or 0 when no thread could be started.
    // Without a tick function, OnTick runs; without a work check, it ticks every period.
    uint32_t Start(uint32_t periodMs, TimerCallback tick, uintptr_t user,
                   WorkCheck hasWork = nullptr);
    int Stop();

    // Wakes the running event, on any thread; for a stopped timer it does nothing. The function
    // stays safe to call after the timer is gone.
    std::function<void()> Waker() const;

    virtual void OnTick() {}
    static void TimerProc(uint32_t timerId, uint32_t message, uintptr_t user, uintptr_t reserved1,
                          uintptr_t reserved2);

private:
    uint32_t m_timerId = 0;
    TimerCaps m_caps;
#if defined(_WIN32)
    // What the tick thread shares with its timer, so that it outlives a timer destroyed by a tick:
    // the event that the system's timer sets when a period is over.
    struct Event;

    static void Run(std::shared_ptr<Event> event, uint32_t timerId, uint32_t periodMs,
                    uint32_t resolution, TimerCallback tick, uintptr_t user);

    std::shared_ptr<Event> m_event;
    // The finest resolution is asked for by each Start and given back exactly once.
    bool m_periodRequested = false;
#else
    // What the tick thread shares with its timer, so that it outlives a timer destroyed by a tick.
    struct Control
    {
        std::mutex mutex;
        std::condition_variable wake; // Stop, a restart under a new identifier, or a wake
        uint32_t timerId = 0;
        bool woken = false; // a wake since the last tick began
    };

    static void Run(std::shared_ptr<Control> control, uint32_t timerId, uint32_t periodMs,
                    TimerCallback tick, uintptr_t user, WorkCheck hasWork);

    std::shared_ptr<Control> m_control = std::make_shared<Control>();
#endif
    std::thread m_thread;
};

// A timer that overrides OnTick stops in the destructor of this, its most derived class, so
// that no tick runs while the override's members are destroyed (the base's destructor runs
// only after they are gone).
template <typename Timer> class StoppedFirst final : public Timer
{
public:
    using Timer::Timer;
    ~StoppedFirst() override { this->Stop(); }
};
