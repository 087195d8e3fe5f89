/*
 * Runs callbacks one at a time on the thread that calls Run, taken from a queue and from a map of
 * timers sorted by due time. One mutex guards both, along with the quit state; posting and
 * quitting change them under it and then wake the loop. Callbacks run with the mutex released, so
 * they may themselves post, cancel or quit.
 */
#include "app/EventLoop.h"

void EventLoop::Post(std::function<void()> call)
{
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(call));
    }
    m_changed.notify_all();
}

EventLoop::TimerId EventLoop::PostDelayed(std::chrono::milliseconds delay,
                                          std::function<void()> call)
{
    TimerId id = 0;
    {
        std::lock_guard lock(m_mutex);
        id = ++m_lastTimer;
        // The id in the key keeps timers with the same due time apart and runs them in the order
        // they were set.
        m_timers.emplace(std::make_pair(Clock::now() + delay, id), std::move(call));
    }
    m_changed.notify_all();
    return id;
}

void EventLoop::Cancel(TimerId timer)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_timers, [timer](const auto& entry) { return entry.first.second == timer; });
}

int EventLoop::Run()
{
    std::unique_lock lock(m_mutex);
    while (!m_quit)
    {
        std::function<void()> call;
        // Queued calls go first: a timer that is due waits until the queue is empty.
        if (!m_calls.empty())
        {
            call = std::move(m_calls.front());
            m_calls.pop_front();
        }
        else if (!m_timers.empty() && m_timers.begin()->first.first <= Clock::now())
        {
            call = std::move(m_timers.begin()->second);
            m_timers.erase(m_timers.begin());
        }
        else if (!m_timers.empty())
        {
            // A copy: the timer may be cancelled, and its entry gone, while the loop waits.
            const Clock::time_point due = m_timers.begin()->first.first;
            m_changed.wait_until(lock, due);
            continue;
        }
        else
        {
            m_changed.wait(lock);
            continue;
        }
        lock.unlock();
        call();
        // What the call captured goes before the lock is taken again: its destructors may post.
        call = nullptr;
        lock.lock();
    }
    // Cleared so that Run can be called again; calls still queued stay for that next Run.
    m_quit = false;
    return m_exitCode;
}

void EventLoop::Quit(int code)
{
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
        m_exitCode = code;
    }
    m_changed.notify_all();
}
