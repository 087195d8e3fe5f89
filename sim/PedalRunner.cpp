#include "sim/PedalRunner.h"

#include <system_error>

namespace
{
// Between the answer that asks for a restart and the ports going away.
constexpr std::chrono::milliseconds kRestartGap{20};
} // namespace

PedalRunner::PedalRunner(SimulatedPedal& model, PedalLink& link,
                         std::chrono::milliseconds answerDelay,
                         std::chrono::milliseconds restartDelay)
    : m_model(model), m_link(link), m_answerDelay(answerDelay), m_restartDelay(restartDelay)
{
    try
    {
        m_thread = std::thread([this] { RunActions(); });
    }
    catch (const std::system_error&)
    {
        // Without its thread the pedal never answers, like a pedal that hangs.
    }
}

PedalRunner::~PedalRunner()
{
    Stop();
}

void PedalRunner::Stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable())
    {
        m_thread.join();
    }
}

void PedalRunner::SetInterceptor(Interceptor interceptor)
{
    std::lock_guard lock(m_mutex);
    m_interceptor = std::move(interceptor);
}

void PedalRunner::OnMessage(const SimulatedPedal::Message& message)
{
    Interceptor interceptor;
    {
        std::lock_guard lock(m_mutex);
        interceptor = m_interceptor;
    }
    SimulatedPedal::Reaction reaction;
    if (!interceptor || !interceptor(message, reaction.answers))
    {
        reaction = m_model.Receive(message);
    }
    // Every answer takes the same delay, so none overtakes another; without one they go out at
    // once, on the thread that received the message.
    for (auto& answer : reaction.answers)
    {
        if (m_answerDelay.count() == 0)
        {
            m_link.Send(answer);
        }
        else
        {
            Schedule(m_answerDelay, [this, answer = std::move(answer)] { m_link.Send(answer); });
        }
    }
    if (!reaction.restart)
    {
        return;
    }
    if (!m_link.Replugs())
    {
        std::lock_guard lock(m_mutex);
        m_restartAwaited = true;
        return;
    }
    Schedule(m_answerDelay + kRestartGap, [this] { m_link.Unplug(); });
    Schedule(m_answerDelay + kRestartGap + m_restartDelay,
             [this]
             {
                 m_model.Restarted();
                 m_link.Plug();
             });
}

void PedalRunner::OnReconnected()
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_restartAwaited)
        {
            return;
        }
        m_restartAwaited = false;
    }
    m_model.Restarted();
}

void PedalRunner::Schedule(std::chrono::milliseconds delay, std::function<void()> action)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
        {
            return;
        }
        m_actions.emplace(Clock::now() + delay, std::move(action));
    }
    m_changed.notify_all();
}

void PedalRunner::RunActions()
{
    std::unique_lock lock(m_mutex);
    while (!m_stopping)
    {
        if (m_actions.empty())
        {
            m_changed.wait(lock);
            continue;
        }
        const auto due = m_actions.begin()->first;
        if (Clock::now() < due)
        {
            m_changed.wait_until(lock, due);
            continue;
        }
        auto action = std::move(m_actions.begin()->second);
        m_actions.erase(m_actions.begin());
        // Actions talk to the link, whose own threads may be waiting for this lock.
        lock.unlock();
        action();
        lock.lock();
    }
}
