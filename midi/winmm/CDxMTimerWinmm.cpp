// The periodic timer over the multimedia timer services.

#include "midi/CDxMTimer.h"

#include <windows.h>
// After windows.h, which it needs.
#include <atomic>
#include <mmsystem.h>
#include <utility>

static_assert(sizeof(TimerCaps) == sizeof(TIMECAPS));

struct CDxMTimer::Event
{
    TimerCallback tick = nullptr;
    uintptr_t user = 0;
    // Held while a tick runs, so that Stop can wait for the one in progress.
    std::mutex tickLock;
    std::atomic<std::thread::id> tickThread;
    bool stopped = false; // under tickLock
    // The event's own share of this, from Start until Stop: a tick that destroys its timer
    // still holds it until the tick returns.
    std::shared_ptr<Event> eventShare;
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
    auto event = std::make_shared<Event>();
    event->tick = tick;
    event->user = user;
    event->eventShare = event;
    timeBeginPeriod(m_caps.wPeriodMin);
    m_periodRequested = true;
    // The event calls EventProc rather than the tick itself: no tick may run once Stop has
    // returned, even one that the platform had already begun. The system calls it in its own
    // convention (__stdcall on 32-bit Windows) with its own types.
    const MMRESULT id = timeSetEvent(
        periodMs, m_caps.wPeriodMin,
        [](UINT timerId, UINT message, DWORD_PTR share, DWORD_PTR reserved1, DWORD_PTR reserved2)
            CALLBACK { EventProc(timerId, message, share, reserved1, reserved2); },
        reinterpret_cast<DWORD_PTR>(event.get()),
        TIME_PERIODIC | TIME_CALLBACK_FUNCTION | TIME_KILL_SYNCHRONOUS);
    if (id == 0)
    {
        event->eventShare.reset();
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
        if (event->tickThread.load() == std::this_thread::get_id())
        {
            event->stopped = true; // from a tick, whose lock this thread holds
        }
        else
        {
            std::lock_guard guard(event->tickLock);
            event->stopped = true;
        }
        // Synchronous: once it returns, no callback of the event runs on another thread. A
        // stopped event's callbacks no longer read its share, so it may go.
        timeKillEvent(id);
        event->eventShare.reset();
    }
    if (std::exchange(m_periodRequested, false))
    {
        timeEndPeriod(m_caps.wPeriodMin);
    }
    return 1;
}

// The event ticks every period: there is no rest to end and no later tick to bring forward.
std::function<void()> CDxMTimer::Waker() const
{
    return [] {};
}

void CDxMTimer::EventProc(uint32_t timerId, uint32_t message, uintptr_t user, uintptr_t reserved1,
                          uintptr_t reserved2)
{
    auto* event = reinterpret_cast<Event*>(user);
    std::shared_ptr<Event> keep;
    std::lock_guard guard(event->tickLock);
    if (event->stopped)
    {
        return;
    }
    keep = event->eventShare;
    event->tickThread = std::this_thread::get_id();
    event->tick(timerId, message, event->user, reserved1, reserved2);
    event->tickThread = std::thread::id();
}
