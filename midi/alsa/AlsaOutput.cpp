/*
 * Sends MIDI messages to open devices, either through a card's raw device or as sequencer events
 * from a port of ours. A send first takes the wire, a single flag shared by all connections, then
 * waits for the pacer if a card is reached through the sequencer, and then outputs. One mutex
 * guards the wire and the state of the connections, and one condition variable wakes the waits
 * when either changes. The flags that make a connection unusable are only ever set, so once a send
 * fails for that reason, later ones on the same opening fail too.
 */
#include "midi/alsa/AlsaOutput.h"

#include "midi/SysExAssembler.h"
#include "midi/alsa/RawMidiOut.h"

#include <algorithm>
#include <functional>
#include <span>
#include <utility>

namespace
{
using Clock = AlsaOutputs::Clock;

// A short message has no limit of its own; it never waits long behind a paced SysEx.
constexpr std::chrono::milliseconds kShortLimit{1000};

// The wire for the length of one send.
class Wire
{
public:
    Wire(AlsaOutputs& outputs, const AlsaOutputs::Connection& connection,
         Clock::time_point deadline)
        : m_outputs(outputs), m_taken(outputs.TakeWire(connection, deadline))
    {
    }
    ~Wire()
    {
        // Only a wire that was taken is given back: otherwise a send that timed out would clear
        // the flag under the one still writing, and two messages could interleave.
        if (m_taken)
        {
            m_outputs.GiveWire();
        }
    }
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    bool Taken() const { return m_taken; }

private:
    AlsaOutputs& m_outputs;
    const bool m_taken;
};

// One opened device as the caller holds it. The connection is shared with the list in AlsaOutputs,
// through which an announcement can mark it as removed while this object is in the middle of a
// send.
class AlsaOutput : public IMidiOutputDevice
{
public:
    AlsaOutput(std::shared_ptr<AlsaOutputs> outputs,
               std::shared_ptr<AlsaOutputs::Connection> connection, std::unique_ptr<RawMidiOut> raw)
        : m_outputs(std::move(outputs)), m_connection(std::move(connection)), m_raw(std::move(raw))
    {
    }

    ~AlsaOutput() override { m_outputs->Close(m_connection); }
    AlsaOutput(const AlsaOutput&) = delete;
    AlsaOutput& operator=(const AlsaOutput&) = delete;

    // Lasts for the life of this opening: nothing clears the flag, so the device must be opened
    // again before it can send.
    void Cancel() override { m_outputs->Cancel(*m_connection); }

    bool SendSysEx(const uint8_t* data, uint32_t length, std::chrono::milliseconds limit) override
    {
        if (data == nullptr || length == 0)
        {
            return false;
        }
        // One deadline covers the wait for the wire, the pacing and every piece. With a limit of
        // 500 ms and 200 ms spent waiting for the wire, 300 ms are left for the bytes.
        const auto deadline = Clock::now() + limit;
        const Wire wire(*m_outputs, *m_connection, deadline);
        if (!wire.Taken())
        {
            return false;
        }
        if (m_raw)
        {
            return SendRaw({data, length}, deadline);
        }
        // For a program the piece size is the whole length, so the message is not cut. For a card,
        // smaller pieces give the pacer places to wait between them.
        const uint32_t pieceBytes =
            m_connection->paced ? m_connection->pacer.Pacing().pieceBytes : length;
        for (std::span<const uint8_t> piece : SplitSysEx({data, length}, pieceBytes))
        {
            snd_seq_event_t event = DirectEvent(m_connection->port);
            event.type = SND_SEQ_EVENT_SYSEX;
            event.flags = SND_SEQ_EVENT_LENGTH_VARIABLE;
            event.data.ext.len = static_cast<unsigned int>(piece.size());
            event.data.ext.ptr = const_cast<uint8_t*>(piece.data()); // only read
            if (!Output(event, static_cast<uint32_t>(piece.size()), deadline))
            {
                // Earlier pieces may already have gone out, so false does not mean that the device
                // received nothing.
                return false;
            }
        }
        return true;
    }

    bool SendShort(uint32_t message) override
    {
        // Data bytes are cut to seven bits, since a set high bit would turn them into status
        // bytes: 0xC0 goes out as 0x40. The status byte is taken as given.
        uint8_t bytes[3] = {ShortMessageByte(message, 0),
                            static_cast<uint8_t>(ShortMessageByte(message, 1) & 0x7F),
                            static_cast<uint8_t>(ShortMessageByte(message, 2) & 0x7F)};
        // The number of data bytes that follow the status byte, negative when the message cannot
        // be sent. The whole message is one byte longer: a note-on has two data bytes and makes 3.
        const int length = MidiDataLength(bytes[0]);
        if (length < 0)
        {
            return false;
        }
        if (m_raw)
        {
            const auto deadline = Clock::now() + kShortLimit;
            const Wire wire(*m_outputs, *m_connection, deadline);
            return wire.Taken() && SendRaw({bytes, static_cast<size_t>(length + 1)}, deadline);
        }
        snd_seq_event_t event = DirectEvent(m_connection->port);
        snd_midi_event_t* encoder = nullptr;
        // A new encoder for each message, so that no running status carries over from an earlier
        // one.
        if (snd_midi_event_new(16, &encoder) < 0)
        {
            return false;
        }
        const long used = snd_midi_event_encode(encoder, bytes, length + 1, &event);
        snd_midi_event_free(encoder);
        // The encoder must have used every byte and completed an event; bytes that do not make a
        // full message leave the type at SND_SEQ_EVENT_NONE.
        if (used != length + 1 || event.type == SND_SEQ_EVENT_NONE)
        {
            return false;
        }
        // The encoder fills in the kind and the data; the addressing is ours.
        const snd_seq_event_t addressed = DirectEvent(m_connection->port);
        event.queue = addressed.queue;
        event.source = addressed.source;
        event.dest = addressed.dest;

        const auto deadline = Clock::now() + kShortLimit;
        const Wire wire(*m_outputs, *m_connection, deadline);
        return wire.Taken() && Output(event, static_cast<uint32_t>(length + 1), deadline);
    }

private:
    bool SendRaw(std::span<const uint8_t> bytes, Clock::time_point deadline)
    {
        const std::function<bool()> abandoned = [this]
        { return !m_outputs->Usable(*m_connection); };
        return m_raw->Send(bytes, deadline, abandoned);
    }

    // Paces a card's port, then sends one event of `bytes` MIDI bytes; false when the device went
    // away or the deadline passes first.
    bool Output(snd_seq_event_t& event, uint32_t bytes, Clock::time_point deadline)
    {
        // Usable is asked even when no pacing wait took place, since the device may have gone
        // after the wire was taken, for instance between two pieces of a long SysEx.
        if ((m_connection->paced && !Pace(bytes, deadline)) || !m_outputs->Usable(*m_connection))
        {
            return false;
        }
        SeqClient& client = m_outputs->Client();
        // Ends a wait for room in the kernel once the send can no longer go anywhere.
        const std::function<bool()> abandoned = [this]
        { return !m_outputs->Usable(*m_connection); };
        if (!OutputDirect(client.Handle(), client.Lock(), event, deadline, abandoned))
        {
            return false;
        }
        if (m_connection->paced)
        {
            // The pacer is told only of bytes that went out, with the time after the output, which
            // may itself have waited for room.
            m_connection->pacer.Sent(Clock::now(), bytes);
        }
        return true;
    }

    // Waits until the bytes may go without overrunning the device's buffer; false when the
    // device went away or the wait would pass the deadline.
    bool Pace(uint32_t bytes, Clock::time_point deadline)
    {
        const Clock::time_point now = Clock::now();
        const Clock::duration wait = m_connection->pacer.Wait(now, bytes);
        if (wait <= Clock::duration::zero())
        {
            return true;
        }
        // Fails at once rather than waiting in vain: with 40 ms to wait and 30 ms left, the piece
        // could not go in time.
        if (now + wait > deadline)
        {
            return false;
        }
        return m_outputs->PauseUsable(*m_connection, wait);
    }

    const std::shared_ptr<AlsaOutputs> m_outputs;
    const std::shared_ptr<AlsaOutputs::Connection> m_connection;
    const std::unique_ptr<RawMidiOut> m_raw; // null: through the sequencer
};
} // namespace

AlsaOutputs::AlsaOutputs(std::shared_ptr<SeqClient> client, SendPacing pacing, bool rawOutput)
    : m_client(std::move(client)), m_pacing(pacing), m_rawOutput(rawOutput)
{
}

std::unique_ptr<IMidiOutputDevice> AlsaOutputs::Open(const SeqDevice& device)
{
    const int card = m_client->CardOf(device.client);
    // CardOf gives a negative number for a client that is not a card. A card's connection is
    // marked as paced even when the raw device is used, but the raw path never asks the pacer.
    auto connection = std::make_shared<Connection>(m_pacing, card >= 0);
    connection->device.client = static_cast<unsigned char>(device.client);
    connection->device.port = static_cast<unsigned char>(device.port);
    // Before any subscription: the sequencer's bridge to a card holds the card's raw device
    // while its port is subscribed to.
    std::unique_ptr<RawMidiOut> raw;
    if (m_rawOutput && card >= 0)
    {
        std::string error;
        raw = RawMidiOut::Open(card, device.port, m_client->PortName(device.client, device.port),
                               error);
        if (!raw)
        {
            m_client->Report("send through the raw MIDI device (sending paced through the "
                             "sequencer instead)",
                             error);
        }
    }
    if (raw)
    {
        std::lock_guard guard(m_mutex);
        // The connection's port stays at -1 on this path, which tells Close that there is no
        // sequencer port to delete.
        m_connections.push_back(connection);
        return std::make_unique<AlsaOutput>(shared_from_this(), connection, std::move(raw));
    }
    connection->port = m_client->CreatePort(SND_SEQ_PORT_CAP_READ);
    if (connection->port < 0)
    {
        return nullptr;
    }
    {
        std::lock_guard guard(m_mutex);
        // Listed before the subscription is made, so that a departure announced in between still
        // marks this connection.
        m_connections.push_back(connection);
    }
    auto output = std::make_unique<AlsaOutput>(shared_from_this(), connection, nullptr);
    if (!m_client->Connect(connection->port, SeqDirection::Output, device))
    {
        return nullptr; // the output's destruction takes the port back
    }
    return output;
}

bool AlsaOutputs::Remove(const snd_seq_addr_t& subject, bool wholeClient)
{
    bool any = false;
    std::lock_guard guard(m_mutex);
    for (auto& connection : m_connections)
    {
        if (AnnouncementConcerns(connection->device, subject, wholeClient))
        {
            connection->removed = true;
            any = true;
        }
    }
    m_changed.notify_all(); // a send waiting for room gives up
    return any;
}

void AlsaOutputs::End()
{
    std::lock_guard guard(m_mutex);
    // Holds for every connection at once, so device objects that outlive the back-end have their
    // sends refused.
    m_ended = true;
    m_changed.notify_all();
}

bool AlsaOutputs::TakeWire(const Connection& connection, Clock::time_point deadline)
{
    std::unique_lock lock(m_mutex);
    // The wait ends when the wire is free or the connection is unusable, so the second test tells
    // the two apart. The condition is tested before any waiting: a free wire is taken even when
    // the deadline has already passed.
    if (!m_changed.wait_until(lock, deadline,
                              [&] { return !m_sending || !UsableLocked(connection); }) ||
        !UsableLocked(connection))
    {
        return false;
    }
    m_sending = true;
    return true;
}

void AlsaOutputs::GiveWire()
{
    std::lock_guard guard(m_mutex);
    m_sending = false;
    // Every waiting send wakes, and the first to find the wire free takes it; the order in which
    // they began to wait is not kept.
    m_changed.notify_all();
}

bool AlsaOutputs::Usable(const Connection& connection)
{
    std::lock_guard guard(m_mutex);
    return UsableLocked(connection);
}

bool AlsaOutputs::PauseUsable(const Connection& connection, Clock::duration wait)
{
    std::unique_lock lock(m_mutex);
    // Here the full wait running out is the good outcome, so the result of wait_for is ignored and
    // the state is read again under the same lock.
    m_changed.wait_for(lock, wait, [&] { return !UsableLocked(connection); });
    return UsableLocked(connection);
}

void AlsaOutputs::Cancel(Connection& connection)
{
    std::lock_guard guard(m_mutex);
    connection.cancelled = true;
    m_changed.notify_all(); // a send waiting for the wire or pacing gives up
}

void AlsaOutputs::Close(const std::shared_ptr<Connection>& connection)
{
    {
        std::lock_guard guard(m_mutex);
        connection->closed = true;
        m_connections.erase(std::remove(m_connections.begin(), m_connections.end(), connection),
                            m_connections.end());
    }
    // Done after the mutex is released, so that the call into the sequencer does not hold up other
    // sends or announcements.
    if (connection->port >= 0)
    {
        m_client->DeletePort(connection->port);
    }
}

// The caller must hold m_mutex, which is not recursive; Usable is the form that locks it.
bool AlsaOutputs::UsableLocked(const Connection& connection) const
{
    return !connection.closed && !connection.removed && !connection.cancelled && !m_ended;
}
