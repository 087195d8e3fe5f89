/*
 * Forwards the device calls to a shared connection and closes it in a fixed order: gate shut,
 * release run once, calls in flight waited for.
 */
#include "midi/InputDevice.h"

#include <utility>

InputDevice::InputDevice(std::shared_ptr<DeliveryThread> delivery,
                         std::shared_ptr<InputConnection> connection, std::function<void()> release)
    : m_delivery(std::move(delivery)), m_connection(std::move(connection)),
      m_release(std::move(release))
{
}

InputDevice::~InputDevice()
{
    Close();
}

bool InputDevice::AddBuffer(MidiHeader* header)
{
    return m_connection->Lend(header);
}

bool InputDevice::Start()
{
    return m_connection->Start();
}

bool InputDevice::Stop()
{
    return m_connection->Stop();
}

bool InputDevice::Reset()
{
    if (m_connection->Closed())
    {
        return false;
    }
    // The job holds its own reference to the connection and queues behind the jobs posted before
    // it.
    m_delivery->RunAndWait([connection = m_connection] { connection->ReturnAll(); });
    return true;
}

bool InputDevice::Close()
{
    if (!m_connection->Close())
    {
        return true;
    }
    if (m_release)
    {
        // Taken out of the member before it runs, so what it captured is freed as this statement
        // ends, ahead of the wait.
        std::exchange(m_release, nullptr)();
    }
    m_connection->WaitForCalls();
    return true;
}
