// The periodic timer on a thread of its own, where there is no multimedia timer.

#include "midi/CDxMTimer.h"

#include <atomic>
#include <chrono>
#include <system_error>
#include <utility>

namespace
{

// Identifiers are unique across all timers of the process, so a tick of an old event can
// always be told from one of the new; 0 is never handed out.
uint32_t NextTimerId()
{
    static std::atomic<uint32_t> next{0};
    uint32_t id = ++next;
    while (id == 0)
    {
        id = ++next;
    }
    return id;
}

} // namespace

CDxMTimer::CDxMTimer() = default;

CDxMTimer::~CDxMTimer()
{
    Stop();
}

uint32_t CDxMTimer::Start(uint32_t periodMs, TimerCallback tick, uintptr_t user, WorkCheck hasWork)
{
    Stop();

    // The platform timer accepted only periods between its limits; here they are clamped.
    if (periodMs < m_caps.wPeriodMin)
    {
        periodMs = m_caps.wPeriodMin;
    }
    if (periodMs > m_caps.wPeriodMax)
    {
        periodMs = m_caps.wPeriodMax;
    }
    if (tick == nullptr)
    {
        tick = &CDxMTimer::TimerProc;
        user = reinterpret_cast<uintptr_t>(this);
    }

    const uint32_t id = NextTimerId();
    {
        std::lock_guard<std::mutex> guard(m_control->mutex);
        m_control->timerId = id;
        m_control->woken = false;
    }
    try
    {
        m_thread =
            std::thread(&CDxMTimer::Run, m_control, id, periodMs, tick, user, std::move(hasWork));
    }
    catch (const std::system_error&)
    {
        std::lock_guard<std::mutex> guard(m_control->mutex);
        m_control->timerId = 0;
        return 0;
    }
    m_timerId = id;
    return id;
}

int CDxMTimer::Stop()
{
    {
        std::lock_guard<std::mutex> guard(m_control->mutex);
        m_control->timerId = 0;
    }
    m_control->wake.notify_all();
    m_timerId = 0;
    if (m_thread.joinable())
    {
        if (m_thread.get_id() == std::this_thread::get_id())
        {
            // Called from a tick: the thread cannot wait for itself, so it ends by itself once
            // this tick returns, holding its own share of the control block.
            m_thread.detach();
        }
        else
        {
            m_thread.join();
        }
    }
    return 1;
}

std::function<void()> CDxMTimer::Waker() const
{
    return [control = m_control]
    {
        {
            std::lock_guard<std::mutex> guard(control->mutex);
            control->woken = true;
        }
        control->wake.notify_all();
    };
}

void CDxMTimer::Run(std::shared_ptr<Control> control, uint32_t timerId, uint32_t periodMs,
                    TimerCallback tick, uintptr_t user, WorkCheck hasWork)
{
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::milliseconds(periodMs);
    auto next = Clock::now() + period;
    bool resting = false;
    // The event ends on Stop, and also when a tick restarted the timer under a new id.
    const auto ended = [&] { return control->timerId != timerId; };
    for (;;)
    {
        {
            std::unique_lock<std::mutex> lock(control->mutex);
            const auto due = [&] { return ended() || control->woken; };
            if (resting)
            {
                control->wake.wait(lock, due);
            }
            else
            {
                control->wake.wait_until(lock, next, due);
            }
            if (ended())
            {
                return;
            }
            // Cleared before the tick: a wake from now on, even one during the tick, is seen.
            control->woken = false;
        }
        const auto now = Clock::now();
        if (resting)
        {
            next = now + period;
        }
        else if (next <= now)
        {
            // Ticks that were missed while a tick ran long are skipped, not made up in a burst.
            next += ((now - next) / period + 1) * period;
        }
        tick(timerId, 0, user, 0, 0);

        {
            // A tick that stopped or destroyed its timer may have taken the check's owner along.
            std::lock_guard<std::mutex> guard(control->mutex);
            if (ended())
            {
                return;
            }
        }
        resting = hasWork && !hasWork();
    }
}
