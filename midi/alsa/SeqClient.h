#pragma once

#include "midi/MidiBackend.h"
#include "midi/alsa/AlsaSeq.h"

#include <alsa/asoundlib.h>
#include <mutex>
#include <string>
#include <vector>

// Our sequencer client, shared by the back-end's parts and its open devices: the handle, the
// lock that every call on it takes (alsa-lib's handle is not safe for concurrent use), and our
// ports.
class SeqClient
{
public:
    SeqClient(const std::string& name, MidiErrorHandler onError);
    ~SeqClient();
    SeqClient(const SeqClient&) = delete;
    SeqClient& operator=(const SeqClient&) = delete;

    // False without a sequencer; then there are no devices.
    bool Available() const { return m_seq != nullptr; }
    snd_seq_t* Handle() const { return m_seq; }
    std::mutex& Lock() { return m_lock; }
    int Self() const { return m_self; }

    std::vector<SeqDevice> List(SeqDirection direction);
    // The device numbered `device` in that direction; false when there is none.
    bool Find(SeqDirection direction, int device, SeqDevice& found);

    // The sound card whose kernel client `client` is; -1 for a program's client.
    int CardOf(int client);
    // The name of a port of another client; empty when it cannot be read.
    std::string PortName(int client, int port);

    // A port of ours that no other client can see as a device or connect to; -1 on failure.
    int CreatePort(unsigned int caps);
    void DeletePort(int port);
    // Subscribes our port to the device (input) or the device to our port (output).
    bool Connect(int port, SeqDirection direction, const SeqDevice& device);

    // Tells the error handler, if there is one, why the operation failed.
    void Report(const std::string& operation, const std::string& systemText) const;
    void ReportAlsa(const std::string& operation, int result) const;

private:
    const MidiErrorHandler m_onError;
    snd_seq_t* m_seq = nullptr;
    int m_self = -1;
    std::mutex m_lock;
};

// The device at `device` is the subject of an announcement about `subject` (its port, or its
// whole client).
bool AnnouncementConcerns(const snd_seq_addr_t& device, const snd_seq_addr_t& subject,
                          bool wholeClient);
