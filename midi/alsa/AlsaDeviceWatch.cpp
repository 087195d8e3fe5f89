/*
 * Watches the ALSA sequencer on a thread of its own for incoming MIDI and for clients and ports
 * that come or go. Run sleeps in poll until there is an event, a wake-up or a due settle time;
 * Read then drains the sequencer, MIDI goes to the inputs, and a departure is posted to the
 * delivery thread at once. When the coalescer falls due, Settled compares fresh device lists with
 * the known ones and notifies of a change. Once the watch runs, the known lists and m_departed are
 * touched only by those posted jobs, so no lock guards them.
 */
#include "midi/alsa/AlsaDeviceWatch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace
{
using Clock = ChangeCoalescer::Clock;

// The announce port also reports subscriptions, whose events carry a connection instead of an
// address. They are left out here, since Read takes data.addr from whatever passes.
bool IsAnnouncement(int type)
{
    switch (type)
    {
    case SND_SEQ_EVENT_CLIENT_START:
    case SND_SEQ_EVENT_CLIENT_EXIT:
    case SND_SEQ_EVENT_CLIENT_CHANGE:
    case SND_SEQ_EVENT_PORT_START:
    case SND_SEQ_EVENT_PORT_EXIT:
    case SND_SEQ_EVENT_PORT_CHANGE:
        return true;
    default:
        return false;
    }
}

bool Lists(const std::vector<SeqDevice>& devices, const snd_seq_addr_t& subject, bool wholeClient)
{
    return std::any_of(devices.begin(), devices.end(),
                       [&](const SeqDevice& device)
                       {
                           snd_seq_addr_t address{};
                           address.client = static_cast<unsigned char>(device.client);
                           address.port = static_cast<unsigned char>(device.port);
                           return AnnouncementConcerns(address, subject, wholeClient);
                       });
}
} // namespace

AlsaDeviceWatch::AlsaDeviceWatch(Parts parts, std::chrono::milliseconds settle)
    : m_parts(std::move(parts)), m_coalescer(settle)
{
}

AlsaDeviceWatch::~AlsaDeviceWatch()
{
    // Closed here and not in Stop, because the running thread polls this descriptor; that thread
    // holds a reference to the object, so it has ended by now.
    if (m_wakeFd >= 0)
    {
        close(m_wakeFd);
    }
}

bool AlsaDeviceWatch::Start()
{
    SeqClient& client = *m_parts.client;
    if (!client.Available())
    {
        return false;
    }
    m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wakeFd < 0)
    {
        client.Report("make a wake-up event", std::strerror(errno));
        return false;
    }
    m_announcePort = client.CreatePort(SND_SEQ_PORT_CAP_WRITE);
    if (m_announcePort < 0)
    {
        return false;
    }
    int subscribed = 0;
    {
        std::lock_guard guard(client.Lock());
        subscribed = snd_seq_connect_from(client.Handle(), m_announcePort, SND_SEQ_CLIENT_SYSTEM,
                                          SND_SEQ_PORT_SYSTEM_ANNOUNCE);
    }
    if (subscribed < 0)
    {
        client.ReportAlsa("watch the announcements", subscribed);
        return false;
    }
    // Listed after subscribing: a device that comes in between is announced as well, whereas the
    // other order could miss it.
    m_knownInputs = client.List(SeqDirection::Input);
    m_knownOutputs = client.List(SeqDirection::Output);
    try
    {
        // The thread owns a reference to the watch, so it goes on until Stop is called, even if
        // the other owners let go.
        m_thread = std::thread([keep = shared_from_this()] { keep->Run(); });
    }
    catch (const std::system_error& error)
    {
        client.Report("start the watch thread", error.what());
        return false;
    }
    return true;
}

void AlsaDeviceWatch::Stop()
{
    {
        std::lock_guard guard(m_mutex);
        // Set before the write below, so that the thread, once woken, finds it true. Stop must run
        // on another thread, as a thread cannot join itself.
        m_quit = true;
    }
    const uint64_t one = 1;
    if (m_wakeFd >= 0)
    {
        [[maybe_unused]] const ssize_t written = write(m_wakeFd, &one, sizeof one);
    }
    if (m_thread.joinable())
    {
        m_thread.join();
    }
}

bool AlsaDeviceWatch::Stopping()
{
    std::lock_guard guard(m_mutex);
    return m_quit;
}

void AlsaDeviceWatch::Run()
{
    SeqClient& client = *m_parts.client;
    snd_midi_event_t* decoder = nullptr;
    if (snd_midi_event_new(16, &decoder) < 0)
    {
        // Without a decoder the watch still runs: announcements and SysEx are read, and short
        // messages are skipped in Read.
        decoder = nullptr;
    }
    else
    {
        snd_midi_event_no_status(decoder, 1); // every short message with its status byte
    }
    std::vector<pollfd> fds(1);
    // Slot 0 is the wake-up event; the sequencer's descriptors follow from slot 1.
    fds[0] = {m_wakeFd, POLLIN, 0};
    {
        std::lock_guard guard(client.Lock());
        const int count = snd_seq_poll_descriptors_count(client.Handle(), POLLIN);
        if (count > 0)
        {
            fds.resize(1 + static_cast<size_t>(count));
            snd_seq_poll_descriptors(client.Handle(), fds.data() + 1,
                                     static_cast<unsigned int>(count), POLLIN);
        }
    }

    while (!Stopping())
    {
        int timeout = -1;
        if (const auto due = m_coalescer.Due())
        {
            // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and make the
            // loop spin until the time is due. A time already past gives 0, and no due time leaves
            // -1, which waits without limit.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
            timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        poll(fds.data(), fds.size(), timeout);
        if ((fds[0].revents & POLLIN) != 0)
        {
            uint64_t count = 0;
            // Reading resets the event's counter, or poll would return at once every time. The
            // descriptor is non-blocking, so a counter already at zero does not hang the thread.
            [[maybe_unused]] const ssize_t got = read(m_wakeFd, &count, sizeof count);
        }
        if (Stopping())
        {
            break;
        }
        for (Incoming& in : Read(decoder))
        {
            if (!in.announcement)
            {
                m_parts.inputs->Post(in.port, in.source, std::move(in.bytes));
                continue;
            }
            if (in.source.client == client.Self())
            {
                continue; // our own ports come and go with every open
            }
            const bool wholeClient = in.type == SND_SEQ_EVENT_CLIENT_EXIT;
            if (wholeClient || in.type == SND_SEQ_EVENT_PORT_EXIT)
            {
                // Posted without waiting for the settle time, so that an open device is removed
                // promptly. The job keeps the watch alive until it has run.
                m_parts.delivery->Post([self = shared_from_this(), subject = in.source, wholeClient]
                                       { self->Departed(subject, wholeClient); });
            }
            m_coalescer.Announce(Clock::now());
        }
        if (m_coalescer.TakeDue(Clock::now()))
        {
            m_parts.delivery->Post([self = shared_from_this()] { self->Settled(); });
        }
    }
    if (decoder != nullptr)
    {
        snd_midi_event_free(decoder);
    }
}

std::vector<AlsaDeviceWatch::Incoming> AlsaDeviceWatch::Read(snd_midi_event_t* decoder)
{
    std::vector<Incoming> read;
    SeqClient& client = *m_parts.client;
    // Held while the queue is drained, then released on return, so Run posts the results without
    // the client's lock.
    std::lock_guard guard(client.Lock());
    for (;;)
    {
        snd_seq_event_t* event = nullptr;
        const int result = snd_seq_event_input(client.Handle(), &event);
        if (result == -ENOSPC)
        {
            continue; // the kernel dropped events for us; what was lost is lost
        }
        // The way out of the loop: the first negative result other than -ENOSPC ends the drain,
        // and what was read so far is returned.
        if (result < 0 || event == nullptr)
        {
            break;
        }
        Incoming in;
        if (event->dest.port == m_announcePort)
        {
            if (!IsAnnouncement(event->type))
            {
                continue;
            }
            in.announcement = true;
            in.type = event->type;
            // The address that the announcement is about; the event's own source is the system's
            // announce port.
            in.source = event->data.addr;
        }
        else if (event->type == SND_SEQ_EVENT_SYSEX)
        {
            // Only a variable-length event holds a pointer and a length in data.ext; in any other
            // the same bytes mean something else.
            if ((event->flags & SND_SEQ_EVENT_LENGTH_MASK) != SND_SEQ_EVENT_LENGTH_VARIABLE)
            {
                continue;
            }
            const auto* data = static_cast<const uint8_t*>(event->data.ext.ptr);
            // Copied now, because the event lies in the library's input buffer, which the next
            // read may overwrite.
            in.bytes.assign(data, data + event->data.ext.len);
        }
        else if (decoder != nullptr)
        {
            unsigned char buffer[16];
            snd_midi_event_reset_decode(decoder);
            const long length = snd_midi_event_decode(decoder, buffer, sizeof buffer, event);
            if (length <= 0)
            {
                continue; // not MIDI: a notice of a subscription, for example
            }
            in.bytes.assign(buffer, buffer + length);
        }
        else
        {
            continue;
        }
        if (!in.announcement)
        {
            in.port = event->dest.port;
            in.source = event->source;
        }
        read.push_back(std::move(in));
    }
    return read;
}

void AlsaDeviceWatch::Departed(const snd_seq_addr_t& subject, bool wholeClient)
{
    // Both removals are done before the results are combined: inside the || chain below, a true
    // m_departed or wasOpen would skip the rest.
    const bool wasOpen = m_parts.inputs->Remove(subject, wholeClient);
    const bool wasOpenOutput = m_parts.outputs->Remove(subject, wholeClient);
    // Stays true until Settled, so a device that leaves and returns within the settle time is
    // still reported, though the lists before and after may be equal. A client that was neither
    // open nor listed does not count.
    m_departed = m_departed || wasOpen || wasOpenOutput ||
                 Lists(m_knownInputs, subject, wholeClient) ||
                 Lists(m_knownOutputs, subject, wholeClient);
}

void AlsaDeviceWatch::Settled()
{
    std::vector<SeqDevice> inputsNow = m_parts.client->List(SeqDirection::Input);
    std::vector<SeqDevice> outputsNow = m_parts.client->List(SeqDirection::Output);
    const bool changed = m_departed || inputsNow != m_knownInputs || outputsNow != m_knownOutputs;
    // The new lists become the baseline and the flag is cleared before Notify, so the handler runs
    // with the watch's state already up to date.
    m_knownInputs = std::move(inputsNow);
    m_knownOutputs = std::move(outputsNow);
    m_departed = false;
    if (changed)
    {
        m_parts.changes->Notify();
    }
}
