/*
 * Exchanges SysEx messages with other ALSA sequencer clients through two ports. Open builds the
 * client, an event descriptor and, by way of Plug, the ports; the thread from Start then sleeps in
 * poll until events arrive or Stop writes to the descriptor, and passes completed messages to the
 * receiver. Send goes the other way, out of m_readable. Unplug and Plug swap the ports under that
 * thread and raise m_generation, which tells it to drop a half-read message. Where both locks are
 * held, m_portLock is taken before m_seqLock.
 */
#include "sim/pedal-sim/SeqPedalLink.h"

#include "midi/alsa/AlsaSeq.h"
#include "sim/pedal-sim/SysExCollector.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace
{
constexpr uint32_t kPieceBytes = 256;
constexpr std::chrono::seconds kSequencerSendLimit{2};
} // namespace

std::unique_ptr<SeqPedalLink> SeqPedalLink::Open(const std::string& name, std::string& error)
{
    snd_seq_t* seq = OpenSequencer(name);
    if (seq == nullptr)
    {
        error = "cannot open the ALSA sequencer (no /dev/snd/seq?)";
        return nullptr;
    }
    const int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0)
    {
        snd_seq_close(seq);
        error = "cannot make an event descriptor";
        return nullptr;
    }
    // The link owns both handles from here, so a failed port check below closes them through the
    // destructor.
    std::unique_ptr<SeqPedalLink> link(new SeqPedalLink(seq, name, wakeFd));
    link->Plug();
    std::lock_guard<std::mutex> guard(link->m_portLock);
    if (link->m_readable < 0 || link->m_writable < 0)
    {
        error = "cannot create the sequencer ports";
        return nullptr;
    }
    return link;
}

SeqPedalLink::SeqPedalLink(snd_seq_t* seq, std::string name, int wakeFd)
    : m_seq(seq), m_name(std::move(name)), m_client(snd_seq_client_id(seq)), m_wakeFd(wakeFd)
{
}

SeqPedalLink::~SeqPedalLink()
{
    // The reading thread uses m_seq and m_wakeFd, so it must be joined before either is closed.
    Stop();
    snd_seq_close(m_seq);
    close(m_wakeFd);
}

bool SeqPedalLink::Start(Receiver receive)
{
    m_thread = std::thread([this, receive = std::move(receive)] { Read(receive); });
    return true;
}

void SeqPedalLink::Stop()
{
    // Set before the write, so that the reader finds it true when poll wakes. A second call, as
    // from the destructor after an explicit Stop, finds no thread to join.
    m_stop = true;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(m_wakeFd, &one, sizeof one);
    if (m_thread.joinable())
    {
        m_thread.join();
    }
}

bool SeqPedalLink::Send(const SimulatedPedal::Message& message)
{
    int port = -1;
    {
        std::lock_guard<std::mutex> guard(m_portLock);
        // Copied, so that m_portLock is free during the output, which has until
        // kSequencerSendLimit to finish.
        port = m_readable;
    }
    if (port < 0)
    {
        return false; // unplugged
    }
    return OutputSysEx(m_seq, m_seqLock, port, message, kPieceBytes,
                       std::chrono::steady_clock::now() + kSequencerSendLimit);
}

void SeqPedalLink::Unplug()
{
    std::lock_guard<std::mutex> guard(m_portLock);
    std::lock_guard<std::mutex> seqGuard(m_seqLock);
    // Deleting a port ends its subscriptions, as unplugging a device does.
    for (int* port : {&m_readable, &m_writable})
    {
        // The -1 set below makes Send refuse and matches no event in Read, as dest.port is
        // unsigned.
        if (*port >= 0)
        {
            snd_seq_delete_simple_port(m_seq, *port);
            *port = -1;
        }
    }
    ++m_generation;
}

void SeqPedalLink::Plug()
{
    std::lock_guard<std::mutex> guard(m_portLock);
    std::lock_guard<std::mutex> seqGuard(m_seqLock);
    const unsigned int type = SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_HARDWARE;
    // Both ports carry the client's name: Wine's WinMM names a device "CLIENT - PORT" when
    // that fits in 31 bytes and by the port's name alone otherwise, so any name of 15 to 31
    // bytes, as each of the pedal's names is, reaches a Windows program unchanged.
    if (m_readable < 0)
    {
        m_readable = snd_seq_create_simple_port(
            m_seq, m_name.c_str(), SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ, type);
    }
    if (m_writable < 0)
    {
        m_writable = snd_seq_create_simple_port(
            m_seq, m_name.c_str(), SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE, type);
    }
    ++m_generation;
}

void SeqPedalLink::Read(const Receiver& receive)
{
    std::vector<pollfd> fds(1);
    fds[0] = {m_wakeFd, POLLIN, 0};
    {
        std::lock_guard<std::mutex> guard(m_seqLock);
        const int count = snd_seq_poll_descriptors_count(m_seq, POLLIN);
        if (count > 0)
        {
            fds.resize(1 + static_cast<size_t>(count));
            snd_seq_poll_descriptors(m_seq, fds.data() + 1, static_cast<unsigned int>(count),
                                     POLLIN);
        }
    }
    SysExCollector collector;
    unsigned generation = m_generation;
    while (!m_stop)
    {
        poll(fds.data(), fds.size(), -1);
        if (m_stop)
        {
            break;
        }
        // The counter is compared, not the port number, because a new port may get the number of
        // the deleted one.
        if (generation != m_generation)
        {
            generation = m_generation;
            collector.Clear(); // a message cut by a restart is gone
        }
        int writable = -1;
        {
            std::lock_guard<std::mutex> guard(m_portLock);
            writable = m_writable;
        }
        // Gathered under m_seqLock but delivered after its release: a receiver that calls Send
        // would otherwise wait for a lock that its own thread holds.
        std::vector<SimulatedPedal::Message> messages;
        {
            std::lock_guard<std::mutex> guard(m_seqLock);
            // Drains the queue until a negative result. This needs non-blocking mode: a blocking
            // read would wait here with m_seqLock held.
            for (;;)
            {
                snd_seq_event_t* event = nullptr;
                const int result = snd_seq_event_input(m_seq, &event);
                if (result == -ENOSPC)
                {
                    collector.Clear(); // events were lost: whatever was under way is cut
                    continue;
                }
                if (result < 0 || event == nullptr)
                {
                    break;
                }
                // The length flag is checked because data.ext, read below, is valid for
                // variable-length events alone.
                if (event->type != SND_SEQ_EVENT_SYSEX || event->dest.port != writable ||
                    (event->flags & SND_SEQ_EVENT_LENGTH_MASK) != SND_SEQ_EVENT_LENGTH_VARIABLE)
                {
                    continue;
                }
                const auto* data = static_cast<const uint8_t*>(event->data.ext.ptr);
                for (auto& message : collector.Feed({data, event->data.ext.len}))
                {
                    messages.push_back(std::move(message));
                }
            }
        }
        for (const auto& message : messages)
        {
            receive(message);
        }
    }
}
