/*
 * Joins the pedal model to in-process MIDI ports. A message written to the output device reaches
 * the runner, which asks the model and sends the answers back through Link into the input device.
 * Link guards its handles with its own mutex, while the order of construction and teardown keeps
 * deliveries from reaching a runner that does not exist.
 */
#include "sim/MemoryPedal.h"

MemoryPedal::MemoryPedal(MemoryMidiBackend& backend, const PedalBehaviour& behaviour,
                         std::string name, std::chrono::milliseconds restartDelay)
    : m_backend(backend), m_model(behaviour),
      m_link(backend, std::move(name),
             [this](std::vector<uint8_t> message) { m_runner.OnMessage(message); }),
      m_runner(m_model, m_link, std::chrono::milliseconds(behaviour.ackDelayMs), restartDelay)
{
    // Only now: the devices' receiver needs the runner.
    if (!behaviour.unplugged)
    {
        m_link.Plug();
    }
}

MemoryPedal::~MemoryPedal()
{
    // Stopped first, so that no scheduled action can plug the devices back in after the removal
    // below.
    m_runner.Stop();
    m_link.Unplug();
    // No delivery to this object may still be under way.
    m_backend.Flush();
}

void MemoryPedal::SetInterceptor(Interceptor interceptor)
{
    m_runner.SetInterceptor(std::move(interceptor));
}

void MemoryPedal::Unplug()
{
    m_link.Unplug();
}

MemoryPedal::Link::Link(MemoryMidiBackend& backend, std::string name,
                        MemoryMidiBackend::Receiver receiver)
    : m_backend(backend), m_name(std::move(name)), m_receiver(std::move(receiver))
{
}

bool MemoryPedal::Link::Send(const SimulatedPedal::Message& message)
{
    MemoryMidiBackend::DeviceHandle input = 0;
    {
        std::lock_guard lock(m_mutex);
        if (!m_plugged)
        {
            return false;
        }
        input = m_input;
    }
    return m_backend.Write(input, message);
}

void MemoryPedal::Link::Plug()
{
    const auto input = m_backend.AddInputDevice(m_name);
    const auto output = m_backend.AddOutputDevice(m_name, m_receiver);
    std::lock_guard lock(m_mutex);
    m_input = input;
    m_output = output;
    m_plugged = true;
}

void MemoryPedal::Link::Unplug()
{
    MemoryMidiBackend::DeviceHandle input = 0;
    MemoryMidiBackend::DeviceHandle output = 0;
    {
        std::lock_guard lock(m_mutex);
        if (!m_plugged)
        {
            return;
        }
        // Clearing the flag under the same lock as reading the handles lets just one of two
        // concurrent calls remove the devices.
        m_plugged = false;
        input = m_input;
        output = m_output;
    }
    m_backend.RemoveDevice(input);
    m_backend.RemoveDevice(output);
}
