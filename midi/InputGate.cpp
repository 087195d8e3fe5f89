/*
 * Keeps a list of thread ids under one mutex, one entry per successful Enter, and lets a closer
 * sleep until the entries left are all its own.
 */
#include "midi/InputGate.h"

#include <algorithm>

bool InputGate::Enter()
{
    std::lock_guard lock(m_mutex);
    if (m_closed)
    {
        return false;
    }
    m_inFlight.push_back(std::this_thread::get_id());
    return true;
}

void InputGate::Leave()
{
    std::lock_guard lock(m_mutex);
    const auto call = std::find(m_inFlight.rbegin(), m_inFlight.rend(), std::this_thread::get_id());
    if (call != m_inFlight.rend())
    {
        // The base of a reverse iterator lies one past its element, hence the extra step. With [A,
        // B, A], a Leave on A removes the last A.
        m_inFlight.erase(std::next(call).base());
    }
    m_left.notify_all();
}

bool InputGate::Close()
{
    std::lock_guard lock(m_mutex);
    const bool wasOpen = !m_closed;
    m_closed = true;
    return wasOpen;
}

bool InputGate::Closed() const
{
    std::lock_guard lock(m_mutex);
    return m_closed;
}

void InputGate::WaitForCalls()
{
    std::unique_lock lock(m_mutex);
    const std::thread::id self = std::this_thread::get_id();
    // An empty list passes too. Close comes first, or new calls could keep entering and prolong
    // the wait.
    m_left.wait(lock,
                [&]
                {
                    return std::all_of(m_inFlight.begin(), m_inFlight.end(),
                                       [&](std::thread::id thread) { return thread == self; });
                });
}
