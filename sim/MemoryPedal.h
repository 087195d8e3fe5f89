#pragma once

// The simulated pedal on in-process MIDI ports: it adds an input and an output device under
// its name, answers what the program sends, and restarts by taking both away and bringing
// them back.

#include "midi/memory/MemoryMidiBackend.h"
#include "sim/SimulatedPedal.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

class MemoryPedal
{
public:
    static constexpr char kDefaultName[] = "USB Audio Device";

    MemoryPedal(MemoryMidiBackend& backend, const PedalBehaviour& behaviour,
                std::string name = kDefaultName,
                std::chrono::milliseconds restartDelay = std::chrono::milliseconds(300));
    ~MemoryPedal();
    MemoryPedal(const MemoryPedal&) = delete;
    MemoryPedal& operator=(const MemoryPedal&) = delete;

    const SimulatedPedal& Model() const { return m_model; }

    // Lets a caller answer chosen messages in the pedal's place: it returns true when it has
    // handled the message, with the answers to send (possibly none).
    using Interceptor = std::function<bool(const SimulatedPedal::Message& message,
                                           std::vector<SimulatedPedal::Message>& answers)>;
    void SetInterceptor(Interceptor interceptor);
    // Takes the pedal's ports away for good, as pulling its cable would.
    void Unplug();

private:
    using Clock = std::chrono::steady_clock;

    void Plug();
    void OnMessage(std::vector<uint8_t> message);
    void Schedule(std::chrono::milliseconds delay, std::function<void()> action);
    void RunActions();

    MemoryMidiBackend& m_backend;
    SimulatedPedal m_model;
    const std::string m_name;
    const std::chrono::milliseconds m_restartDelay;
    const std::chrono::milliseconds m_answerDelay;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::multimap<Clock::time_point, std::function<void()>> m_actions;
    bool m_stopping = false;
    bool m_plugged = false;
    MemoryMidiBackend::DeviceHandle m_input = 0;
    MemoryMidiBackend::DeviceHandle m_output = 0;
    Interceptor m_interceptor;
    std::thread m_thread;
};
