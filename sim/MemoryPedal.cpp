#include "sim/MemoryPedal.h"

namespace
{
// Between the answer that asks for a restart and the ports going away.
constexpr std::chrono::milliseconds kRestartGap{20};
} // namespace

MemoryPedal::MemoryPedal(MemoryMidiBackend& backend, const PedalBehaviour& behaviour,
                         std::string name, std::chrono::milliseconds restartDelay)
    : m_backend(backend), m_model(behaviour), m_name(std::move(name)), m_restartDelay(restartDelay),
      m_answerDelay(behaviour.ackDelayMs)
{
    Plug();
    m_thread = std::thread([this] { RunActions(); });
}

MemoryPedal::~MemoryPedal()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    m_thread.join();
    Unplug();
    // No delivery to this object may still be under way.
    m_backend.Flush();
}

void MemoryPedal::Plug()
{
    const auto input = m_backend.AddInputDevice(m_name);
    const auto output = m_backend.AddOutputDevice(m_name, [this](std::vector<uint8_t> message)
                                                  { OnMessage(std::move(message)); });
    std::lock_guard lock(m_mutex);
    m_input = input;
    m_output = output;
    m_plugged = true;
}

void MemoryPedal::Unplug()
{
    MemoryMidiBackend::DeviceHandle input = 0;
    MemoryMidiBackend::DeviceHandle output = 0;
    {
        std::lock_guard lock(m_mutex);
        if (!m_plugged)
        {
            return;
        }
        m_plugged = false;
        input = m_input;
        output = m_output;
    }
    m_backend.RemoveDevice(input);
    m_backend.RemoveDevice(output);
}

void MemoryPedal::SetInterceptor(Interceptor interceptor)
{
    std::lock_guard lock(m_mutex);
    m_interceptor = std::move(interceptor);
}

void MemoryPedal::OnMessage(std::vector<uint8_t> message)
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
    for (auto& answer : reaction.answers)
    {
        auto send = [this, answer = std::move(answer)]
        {
            MemoryMidiBackend::DeviceHandle input = 0;
            {
                std::lock_guard lock(m_mutex);
                if (!m_plugged)
                {
                    return;
                }
                input = m_input;
            }
            m_backend.Write(input, answer);
        };
        if (m_answerDelay.count() == 0)
        {
            send();
        }
        else
        {
            Schedule(m_answerDelay, std::move(send));
        }
    }
    if (reaction.restart)
    {
        Schedule(m_answerDelay + kRestartGap, [this] { Unplug(); });
        Schedule(m_answerDelay + kRestartGap + m_restartDelay,
                 [this]
                 {
                     m_model.Restarted();
                     Plug();
                 });
    }
}

void MemoryPedal::Schedule(std::chrono::milliseconds delay, std::function<void()> action)
{
    {
        std::lock_guard lock(m_mutex);
        m_actions.emplace(Clock::now() + delay, std::move(action));
    }
    m_changed.notify_all();
}

void MemoryPedal::RunActions()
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
        // Actions talk to the back-end, whose delivery thread may be waiting for this lock.
        lock.unlock();
        action();
        lock.lock();
    }
}
