#pragma once

#include "midi/ChangeCoalescer.h"
#include "midi/DeliveryThread.h"
#include "midi/DeviceChangeNotifier.h"
#include "midi/alsa/AlsaInput.h"
#include "midi/alsa/AlsaOutput.h"
#include "midi/alsa/SeqClient.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The thread that reads our client's events: MIDI data goes to the open inputs, and the
// system's announcements of clients and ports coming and going mark open devices as gone and,
// once a burst has settled, report a device change when the lists of devices changed or a
// listed device left. Everything it hands on runs on the delivery thread, in the order read.
class AlsaDeviceWatch : public std::enable_shared_from_this<AlsaDeviceWatch>
{
public:
    struct Parts
    {
        std::shared_ptr<SeqClient> client;
        std::shared_ptr<DeliveryThread> delivery;
        std::shared_ptr<AlsaInputs> inputs;
        std::shared_ptr<AlsaOutputs> outputs;
        std::shared_ptr<DeviceChangeNotifier> changes;
    };

    AlsaDeviceWatch(Parts parts, std::chrono::milliseconds settle);
    ~AlsaDeviceWatch();
    AlsaDeviceWatch(const AlsaDeviceWatch&) = delete;
    AlsaDeviceWatch& operator=(const AlsaDeviceWatch&) = delete;

    // False when the announcements cannot be had or the thread cannot start.
    bool Start();
    // Joins the thread; it reads nothing more.
    void Stop();

private:
    // What was read, copied out of alsa-lib's buffer.
    struct Incoming
    {
        bool announcement = false;
        int type = 0;
        int port = -1;           // ours, for MIDI data
        snd_seq_addr_t source{}; // for MIDI data: the sender; for announcements: the subject
        std::vector<uint8_t> bytes;
    };

    void Run();
    bool Stopping();
    // Everything that has arrived. Without a decoder, short messages are skipped.
    std::vector<Incoming> Read(snd_midi_event_t* decoder);
    // On the delivery thread.
    void Departed(const snd_seq_addr_t& subject, bool wholeClient);
    void Settled();

    const Parts m_parts;
    ChangeCoalescer m_coalescer; // the watch thread's
    int m_announcePort = -1;
    int m_wakeFd = -1;
    std::mutex m_mutex;
    bool m_quit = false; // under m_mutex
    std::thread m_thread;

    // The delivery thread's: the devices as last reported, and whether one left since.
    std::vector<SeqDevice> m_knownInputs;
    std::vector<SeqDevice> m_knownOutputs;
    bool m_departed = false;
};
