#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// An event that releases one wait per signal; several signals before a wait count as one.
class CAutoResetEvent
{
public:
    // Notifies under the lock: a woken waiter may go on to destroy the event.
    void Set()
    {
        std::lock_guard lock(m_mutex);
        m_signalled = true;
        m_changed.notify_one();
    }

    void Reset()
    {
        std::lock_guard lock(m_mutex);
        m_signalled = false;
    }

    // True when signalled within the limit; the signal is then consumed.
    bool Wait(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_mutex);
        // A limit of zero only looks: a timed wait would still give the processor away.
        const bool signalled = limit > limit.zero()
                                   ? m_changed.wait_for(lock, limit, [this] { return m_signalled; })
                                   : m_signalled;
        if (!signalled)
        {
            return false;
        }
        m_signalled = false;
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_signalled = false;
};
