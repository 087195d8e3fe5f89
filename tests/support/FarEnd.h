/*
 * Adds an input and an output device of one name to the back-end and plays the device behind both.
 * Send writes to the input; a callback on the output appends what arrives to a list under m_mutex
 * and wakes WaitForCount. Received and Clear flush the back-end before they touch that list.
 */
#pragma once

// The other end of an in-process MIDI connection: what the program sends is captured, and the
// test writes what the program receives.

#include "midi/memory/MemoryMidiBackend.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

class FarEnd
{
public:
    using Message = std::vector<uint8_t>;

    explicit FarEnd(MemoryMidiBackend& backend, const std::string& name = "USB Audio Device")
        : m_backend(backend)
    {
        m_input = backend.AddInputDevice(name);
        // The callback keeps `this`, so the object must outlive deliveries. It is registered in
        // the body because it uses the mutex, condition and list, which are declared after the
        // handles.
        m_output = backend.AddOutputDevice(name,
                                           [this](Message message)
                                           {
                                               {
                                                   std::lock_guard lock(m_mutex);
                                                   m_received.push_back(std::move(message));
                                               }
                                               m_changed.notify_all();
                                           });
        backend.Flush();
    }

    void Send(const Message& message) { m_backend.Write(m_input, message); }

    // Every message that the program has sent so far, once the back-end delivered them.
    std::vector<Message> Received()
    {
        // Flushed before locking: the delivery callback takes m_mutex itself.
        m_backend.Flush();
        std::lock_guard lock(m_mutex);
        return m_received;
    }

    void Clear()
    {
        m_backend.Flush();
        std::lock_guard lock(m_mutex);
        m_received.clear();
    }

    // Counts since the last Clear, and more than `count` also satisfies it; false when the limit
    // passes first.
    bool WaitForCount(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_received.size() >= count; });
    }

    MemoryMidiBackend::DeviceHandle InputDevice() const { return m_input; }
    MemoryMidiBackend::DeviceHandle OutputDevice() const { return m_output; }

private:
    MemoryMidiBackend& m_backend;
    MemoryMidiBackend::DeviceHandle m_input = 0;
    MemoryMidiBackend::DeviceHandle m_output = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Message> m_received;
};
