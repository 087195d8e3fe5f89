// The periodic timer over the multimedia timer services, in their event mode: the system's timer
// only sets an event, and a thread of ours that waits on it runs the tick. So nothing of ours runs
// inside the system's callback, where only a handful of calls are allowed, and a tick may wait,
// send and take locks as long as it needs.
//
// The thread asks for one period at a time, a one-shot event that it asks for again after each
// tick. A periodic event would let the system's timer fall behind on a loaded machine, and it
// then sets the event once for every period it missed; Wine's holds its lock all the while, so
// once a set takes longer than a period it never lets go, and timeKillEvent waits for ever.

#include "midi/CDxMTimer.h"

#include <windows.h>
// After windows.h, which it needs.
#include <atomic>
#include <mmsystem.h>
#include <system_error>
#include <utility>

static_assert(sizeof(TimerCaps) == sizeof(TIMECAPS));

struct CDxMTimer::Event
{
    Event() : set(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    ~Event()
    {
        if (set != nullptr)
        {
            CloseHandle(set);
        }
    }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Set by the system's timer when the period that the thread asked for is over, and by Stop to
    // end the thread.
    const HANDLE set;
    std::atomic<bool> stopped{false};
    // The one-shot event that the thread asked for last and has not yet seen set, or 0. Only the
    // thread changes it once it runs; Stop reads it after the thread has ended.
    UINT due = 0;
};

namespace
{
// Killed synchronously: once timeKillEvent returns, the system no longer sets the event, whose
// handle may then close.
UINT AskForPeriod(HANDLE event, uint32_t periodMs, UINT resolution)
{
    return timeSetEvent(periodMs, resolution, reinterpret_cast<LPTIMECALLBACK>(event), 0,
                        TIME_ONESHOT | TIME_CALLBACK_EVENT_SET | TIME_KILL_SYNCHRONOUS);
}
} // namespace

CDxMTimer::CDxMTimer()
{
    TIMECAPS caps = {};
    timeGetDevCaps(&caps, sizeof caps);
    m_caps.wPeriodMin = caps.wPeriodMin;
    m_caps.wPeriodMax = caps.wPeriodMax;
}

CDxMTimer::~CDxMTimer()
{
    Stop();
}

uint32_t CDxMTimer::Start(uint32_t periodMs, TimerCallback tick, uintptr_t user, WorkCheck)
{
    Stop();
    if (tick == nullptr)
    {
        tick = &CDxMTimer::TimerProc;
        user = reinterpret_cast<uintptr_t>(this);
    }
    timeBeginPeriod(m_caps.wPeriodMin);
    m_periodRequested = true;
    auto event = std::make_shared<Event>();
    if (event->set == nullptr)
    {
        return 0;
    }
    const UINT id = AskForPeriod(event->set, periodMs, m_caps.wPeriodMin);
    if (id == 0)
    {
        return 0;
    }
    event->due = id;
    try
    {
        m_thread = std::thread(&CDxMTimer::Run, event, id, periodMs, m_caps.wPeriodMin, tick, user);
    }
    catch (const std::system_error&)
    {
        timeKillEvent(id);
        return 0;
    }
    m_event = std::move(event);
    m_timerId = id;
    return id;
}

int CDxMTimer::Stop()
{
    const std::shared_ptr<Event> event = std::exchange(m_event, nullptr);
    m_timerId = 0;
    if (event != nullptr)
    {
        event->stopped = true;
        SetEvent(event->set);
        if (m_thread.get_id() == std::this_thread::get_id())
        {
            // Called from a tick, while no period is asked for: the thread cannot wait for itself,
            // so it ends by itself once this tick returns, holding its own share of the event.
            m_thread.detach();
        }
        else
        {
            m_thread.join();
            if (event->due != 0)
            {
                timeKillEvent(event->due);
            }
        }
    }
    if (std::exchange(m_periodRequested, false))
    {
        timeEndPeriod(m_caps.wPeriodMin);
    }
    return 1;
}

// The thread asks for the next period as soon as a tick ends: there is no rest to end and no later
// tick to bring forward.
std::function<void()> CDxMTimer::Waker() const
{
    return [] {};
}

void CDxMTimer::Run(std::shared_ptr<Event> event, uint32_t timerId, uint32_t periodMs,
                    uint32_t resolution, TimerCallback tick, uintptr_t user)
{
    for (;;)
    {
        // When the system refused the last period, the thread keeps the pace by itself.
        const DWORD waited = WaitForSingleObject(event->set, event->due != 0 ? INFINITE : periodMs);
        if (event->stopped || (waited != WAIT_OBJECT_0 && waited != WAIT_TIMEOUT))
        {
            return;
        }
        event->due = 0;
        tick(timerId, 0, user, 0, 0);
        if (event->stopped)
        {
            return;
        }
        event->due = AskForPeriod(event->set, periodMs, resolution);
    }
}
