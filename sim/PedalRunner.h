#pragma once

// Runs the simulated pedal on a pair of ports: every whole SysEx that the link receives goes
// to the model, and its answers go back through the link, delayed as the behaviour asks; a
// restart takes the ports away and brings them back. The same machinery serves the in-process
// ports and real ones.

#include "sim/SimulatedPedal.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

class PedalLink
{
public:
    virtual ~PedalLink() = default;

    // Sends one whole message; false when it could not.
    virtual bool Send(const SimulatedPedal::Message& message) = 0;
    // True when the link itself takes its ports away and back for a restart. A USB gadget's
    // ports are taken away by its host instead (unbinding and binding the gadget), and the
    // link reports their return through PedalRunner::OnReconnected.
    virtual bool Replugs() const = 0;
    virtual void Unplug() = 0;
    virtual void Plug() = 0;
};

class PedalRunner
{
public:
    PedalRunner(SimulatedPedal& model, PedalLink& link, std::chrono::milliseconds answerDelay,
                std::chrono::milliseconds restartDelay);
    ~PedalRunner();
    PedalRunner(const PedalRunner&) = delete;
    PedalRunner& operator=(const PedalRunner&) = delete;

    // Consulted before the model: returns true when it has handled the message, with the
    // answers to send (possibly none), which go out as the model's would. Called on the
    // thread that calls OnMessage.
    using Interceptor = std::function<bool(const SimulatedPedal::Message& message,
                                           std::vector<SimulatedPedal::Message>& answers)>;
    void SetInterceptor(Interceptor interceptor);

    // A whole SysEx from the link's reading thread.
    void OnMessage(const SimulatedPedal::Message& message);
    // The link's device went away and is back: a restart that the model asked for is done.
    void OnReconnected();
    // Ends the scheduled actions; nothing is sent afterwards.
    void Stop();

private:
    using Clock = std::chrono::steady_clock;

    void Schedule(std::chrono::milliseconds delay, std::function<void()> action);
    void RunActions();

    SimulatedPedal& m_model;
    PedalLink& m_link;
    const std::chrono::milliseconds m_answerDelay;
    const std::chrono::milliseconds m_restartDelay;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::multimap<Clock::time_point, std::function<void()>> m_actions;
    bool m_stopping = false;
    bool m_restartAwaited = false;
    Interceptor m_interceptor;
    std::thread m_thread;
};
