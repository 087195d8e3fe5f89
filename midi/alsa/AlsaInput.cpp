/*
 * Keeps a table from each of our input ports to the device subscribed to it and the connection
 * that takes its bytes. Opening creates a port, records it and then subscribes; arriving bytes are
 * posted to the delivery thread, which looks the port up again and feeds the connection. One mutex
 * guards the table. The object must be owned by a shared_ptr, since queued work and open devices
 * hold it through shared_from_this.
 */
#include "midi/alsa/AlsaInput.h"

#include "midi/InputDevice.h"

#include <utility>

AlsaInputs::AlsaInputs(std::shared_ptr<SeqClient> client, std::shared_ptr<DeliveryThread> delivery)
    : m_client(std::move(client)), m_delivery(std::move(delivery))
{
}

std::unique_ptr<IMidiInputDevice> AlsaInputs::Open(const SeqDevice& device, MidiInCallback callback,
                                                   void* instance)
{
    const int port = m_client->CreatePort(SND_SEQ_PORT_CAP_WRITE);
    if (port < 0)
    {
        return nullptr;
    }
    auto connection = std::make_shared<InputConnection>(callback, instance);
    {
        // Known before the subscription exists, so that a departure is never missed.
        std::lock_guard guard(m_mutex);
        Opening& opening = m_openings[port];
        opening.device.client = static_cast<unsigned char>(device.client);
        opening.device.port = static_cast<unsigned char>(device.port);
        opening.connection = connection;
    }
    auto input = std::make_unique<InputDevice>(
        m_delivery, connection, [self = shared_from_this(), port] { self->Forget(port); });
    if (!m_client->Connect(port, SeqDirection::Input, device))
    {
        return nullptr; // the input's destruction takes the port back
    }
    return input;
}

void AlsaInputs::Post(int port, const snd_seq_addr_t& source, std::vector<uint8_t> bytes)
{
    m_delivery->Post([self = shared_from_this(), port, source, bytes = std::move(bytes)]
                     { self->Deliver(port, source, bytes); });
}

void AlsaInputs::Deliver(int port, const snd_seq_addr_t& source, const std::vector<uint8_t>& bytes)
{
    std::shared_ptr<InputConnection> connection;
    {
        std::lock_guard guard(m_mutex);
        const auto it = m_openings.find(port);
        if (it == m_openings.end() || it->second.device.client != source.client ||
            it->second.device.port != source.port)
        {
            return; // only the subscribed device speaks to this port
        }
        // Copied out so that Feed runs without the mutex: closing the device from within a
        // callback would end in Forget, which locks the same mutex.
        connection = it->second.connection;
    }
    connection->Feed(bytes);
}

bool AlsaInputs::Remove(const snd_seq_addr_t& subject, bool wholeClient)
{
    bool any = false;
    std::lock_guard guard(m_mutex);
    for (auto& [port, opening] : m_openings)
    {
        if (AnnouncementConcerns(opening.device, subject, wholeClient))
        {
            // The entry stays in the table until Forget; only the connection learns that its
            // device has gone.
            opening.connection->MarkRemoved();
            any = true;
        }
    }
    return any;
}

void AlsaInputs::Forget(int port)
{
    {
        std::lock_guard guard(m_mutex);
        // Erased before the port is deleted: the sequencer may give the number out again after
        // that, and a later erase could drop a newer opening's entry.
        m_openings.erase(port);
    }
    // Deleting the port ends its subscription.
    m_client->DeletePort(port);
}
