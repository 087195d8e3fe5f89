#pragma once

#include "midi/MidiBackend.h"
#include "midi/alsa/SendPacing.h"
#include "midi/alsa/SeqClient.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

// The open output devices. A card's port is sent to through the card's raw MIDI device, where
// the kernel gives flow control; any other client's port (or a card whose raw device another
// program holds) through a port of ours that the device's port is subscribed to, in whole SysEx
// events for a program and paced pieces for a card. One message is on the wire at a time, so
// that pieces of two messages never interleave.
class AlsaOutputs : public std::enable_shared_from_this<AlsaOutputs>
{
public:
    using Clock = std::chrono::steady_clock;

    // One opening of an output device.
    struct Connection
    {
        Connection(const SendPacing& pacing, bool card) : pacer(pacing), paced(card) {}

        int port = -1;
        snd_seq_addr_t device{};
        SendPacer pacer; // used by the send that holds the wire
        // A card's port through the sequencer: its bridge drops what outruns the card. A
        // program takes whole events as fast as its pool takes them.
        const bool paced;
        bool closed = false;    // under m_mutex
        bool removed = false;   // under m_mutex
        bool cancelled = false; // under m_mutex
    };

    // `rawOutput` false: every device is sent to through the sequencer, a card too.
    AlsaOutputs(std::shared_ptr<SeqClient> client, SendPacing pacing, bool rawOutput);

    std::unique_ptr<IMidiOutputDevice> Open(const SeqDevice& device);
    // Marks the open devices that the announcement concerns as gone; true when any was open.
    bool Remove(const snd_seq_addr_t& subject, bool wholeClient);
    // The back-end is gone: every send fails from now on.
    void End();

    // For the device objects.
    SeqClient& Client() { return *m_client; }
    // Waits for the wire until the deadline; false when another send still holds it then, or
    // when the connection cannot send first.
    bool TakeWire(const Connection& connection, Clock::time_point deadline);
    void GiveWire();
    bool Usable(const Connection& connection);
    // Waits `wait` unless the connection stops being usable first; true when it still is.
    bool PauseUsable(const Connection& connection, Clock::duration wait);
    void Cancel(Connection& connection);
    void Close(const std::shared_ptr<Connection>& connection);

private:
    bool UsableLocked(const Connection& connection) const;

    const std::shared_ptr<SeqClient> m_client;
    const SendPacing m_pacing;
    const bool m_rawOutput;
    std::mutex m_mutex;
    // Every wait of a send (for the wire, for pacing) ends when the wire is given back or when
    // its connection can no longer send (closed, removed, cancelled, the back-end gone): the
    // waits share one condition, since each of these events may end any of them.
    std::condition_variable m_changed;
    bool m_sending = false;
    bool m_ended = false;
    std::vector<std::shared_ptr<Connection>> m_connections;
};
