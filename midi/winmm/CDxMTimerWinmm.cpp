// The periodic timer over the multimedia timer services, in their event mode: the system's timer
// only sets an event, and a thread of ours that waits on it runs the tick. So nothing of ours runs
// inside the system's callback, where only a handful of calls are allowed, and a tick may wait,
// send and take locks as long as it needs.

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

    // Auto-reset: periods that pass while a tick runs long make one tick, not a burst. Set by
    // the system's timer every period, and by Stop to end the thread.
    const HANDLE set;
    std::atomic<bool> stopped{false};
};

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
    // Killed synchronously: once timeKillEvent returns, the system no longer sets the event,
    // whose handle may then close.
    const MMRESULT id =
        timeSetEvent(periodMs, m_caps.wPeriodMin, reinterpret_cast<LPTIMECALLBACK>(event->set), 0,
                     TIME_PERIODIC | TIME_CALLBACK_EVENT_SET | TIME_KILL_SYNCHRONOUS);
    if (id == 0)
    {
        return 0;
    }
    try
    {
        m_thread = std::thread(&CDxMTimer::Run, event, id, tick, user);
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
    const uint32_t id = std::exchange(m_timerId, 0);
    if (event != nullptr)
    {
        timeKillEvent(id);
        event->stopped = true;
        SetEvent(event->set);
        if (m_thread.get_id() == std::this_thread::get_id())
        {
            // Called from a tick: the thread cannot wait for itself, so it ends by itself once
            // this tick returns, holding its own share of the event.
            m_thread.detach();
        }
        else
        {
            m_thread.join();
        }
    }
    if (std::exchange(m_periodRequested, false))
    {
        timeEndPeriod(m_caps.wPeriodMin);
    }
    return 1;
}

// The system's timer sets the event every period: there is no rest to end and no later tick to
// bring forward.
std::function<void()> CDxMTimer::Waker() const
{
    return [] {};
}

void CDxMTimer::Run(std::shared_ptr<Event> event, uint32_t timerId, TimerCallback tick,
                    uintptr_t user)
{
    while (WaitForSingleObject(event->set, INFINITE) == WAIT_OBJECT_0 && !event->stopped)
    {
        tick(timerId, 0, user, 0, 0);
    }
}
