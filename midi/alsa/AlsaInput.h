#pragma once

#include "midi/DeliveryThread.h"
#include "midi/InputConnection.h"
#include "midi/MidiBackend.h"
#include "midi/alsa/SeqClient.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

// The open input devices: one port of ours for each, subscribed to the device's port. What the
// sequencer brings for one of our ports is fed to its opening on the delivery thread.
class AlsaInputs : public std::enable_shared_from_this<AlsaInputs>
{
public:
    AlsaInputs(std::shared_ptr<SeqClient> client, std::shared_ptr<DeliveryThread> delivery);

    std::unique_ptr<IMidiInputDevice> Open(const SeqDevice& device, MidiInCallback callback,
                                           void* instance);
    // Hands bytes that `source` sent to our `port` to the delivery thread.
    void Post(int port, const snd_seq_addr_t& source, std::vector<uint8_t> bytes);
    // Marks the open devices that the announcement concerns as gone; true when any was open.
    bool Remove(const snd_seq_addr_t& subject, bool wholeClient);

private:
    struct Opening
    {
        snd_seq_addr_t device{};
        std::shared_ptr<InputConnection> connection;
    };

    void Deliver(int port, const snd_seq_addr_t& source, const std::vector<uint8_t>& bytes);
    void Forget(int port);

    const std::shared_ptr<SeqClient> m_client;
    const std::shared_ptr<DeliveryThread> m_delivery;
    std::mutex m_mutex;
    std::map<int, Opening> m_openings; // by our port
};
