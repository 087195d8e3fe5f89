#pragma once

#include "midi/DeliveryThread.h"
#include "midi/InputConnection.h"
#include "midi/MidiBackend.h"

#include <functional>
#include <memory>

// The input device object of every back-end: an opening that its back-end feeds on its delivery
// thread. The back-end gives what undoes the opening on its side (forget the connection, free
// the OS's resources); Close runs it once, after the connection is closed and before it waits
// for the calls in flight.
class InputDevice : public IMidiInputDevice
{
public:
    InputDevice(std::shared_ptr<DeliveryThread> delivery,
                std::shared_ptr<InputConnection> connection, std::function<void()> release);
    ~InputDevice() override;
    InputDevice(const InputDevice&) = delete;
    InputDevice& operator=(const InputDevice&) = delete;

    bool AddBuffer(MidiHeader* header) override;
    bool Start() override;
    bool Stop() override;
    // Behind everything already received, as a driver finishes what it holds first.
    bool Reset() override;
    // Buffers still lent are forgotten, never touched again.
    bool Close() override;

private:
    const std::shared_ptr<DeliveryThread> m_delivery;
    const std::shared_ptr<InputConnection> m_connection;
    std::function<void()> m_release;
};
