#pragma once

// The simulated pedal on in-process MIDI ports: it adds an input and an output device under
// its name, answers what the program sends, and restarts by taking both away and bringing
// them back.

#include "midi/memory/MemoryMidiBackend.h"
#include "sim/PedalRunner.h"
#include "sim/SimulatedPedal.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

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
    using Interceptor = PedalRunner::Interceptor;
    void SetInterceptor(Interceptor interceptor);
    // Takes the pedal's ports away for good, as pulling its cable would.
    void Unplug();

private:
    // The pedal's two devices on the back-end. The back-end is never called under m_mutex:
    // its delivery thread may be waiting for it.
    class Link : public PedalLink
    {
    public:
        Link(MemoryMidiBackend& backend, std::string name, MemoryMidiBackend::Receiver receiver);

        bool Send(const SimulatedPedal::Message& message) override;
        bool Replugs() const override { return true; }
        void Unplug() override;
        void Plug() override;

    private:
        MemoryMidiBackend& m_backend;
        const std::string m_name;
        const MemoryMidiBackend::Receiver m_receiver;

        std::mutex m_mutex;
        bool m_plugged = false;
        MemoryMidiBackend::DeviceHandle m_input = 0;
        MemoryMidiBackend::DeviceHandle m_output = 0;
    };

    MemoryMidiBackend& m_backend;
    SimulatedPedal m_model;
    Link m_link;
    PedalRunner m_runner;
};
