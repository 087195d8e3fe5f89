#include "sim/pedal-sim/RawMidiPedalLink.h"

#include "sim/pedal-sim/SysExCollector.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace
{
// A gadget's card takes no time to be read from, but the host may send a burst of several
// kilobytes; the kernel drops what does not fit in the buffer.
constexpr size_t kInputBuffer = 65536;
constexpr int kIdlePollMs = 100;
constexpr std::chrono::milliseconds kReopenEvery{50};
constexpr std::chrono::seconds kRawSendLimit{2};
constexpr std::chrono::microseconds kEmptyCheck{200};

void SilentError(const char*, int, const char*, int, const char*, ...) {}
} // namespace

std::unique_ptr<RawMidiPedalLink> RawMidiPedalLink::Open(const std::string& device,
                                                         std::string& error)
{
    const int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0)
    {
        error = "cannot make an event descriptor";
        return nullptr;
    }
    std::unique_ptr<RawMidiPedalLink> link(new RawMidiPedalLink(device, wakeFd));
    if (!link->Connect(&error))
    {
        return nullptr;
    }
    return link;
}

RawMidiPedalLink::RawMidiPedalLink(std::string device, int wakeFd)
    : m_device(std::move(device)), m_wakeFd(wakeFd)
{
}

RawMidiPedalLink::~RawMidiPedalLink()
{
    Stop();
    Disconnect();
    close(m_wakeFd);
}

bool RawMidiPedalLink::Connect(std::string* error)
{
    snd_rawmidi_t* in = nullptr;
    snd_rawmidi_t* out = nullptr;
    // alsa-lib would say on stderr what the error below says, and again for every attempt
    // while the device is away.
    snd_lib_error_set_handler(&SilentError);
    const int opened = snd_rawmidi_open(&in, &out, m_device.c_str(), SND_RAWMIDI_NONBLOCK);
    snd_lib_error_set_handler(nullptr);
    if (opened < 0)
    {
        if (error != nullptr)
        {
            *error = "cannot open raw MIDI device " + m_device + ": " + snd_strerror(opened);
        }
        return false;
    }
    snd_rawmidi_params_t* params = nullptr;
    if (snd_rawmidi_params_malloc(&params) == 0)
    {
        if (snd_rawmidi_params_current(in, params) == 0 &&
            snd_rawmidi_params_set_buffer_size(in, params, kInputBuffer) == 0)
        {
            snd_rawmidi_params(in, params);
        }
        snd_rawmidi_params_free(params);
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_in = in;
    m_out = out;
    return true;
}

void RawMidiPedalLink::Disconnect()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_in != nullptr)
    {
        snd_rawmidi_close(m_in);
        m_in = nullptr;
    }
    if (m_out != nullptr)
    {
        snd_rawmidi_close(m_out);
        m_out = nullptr;
    }
}

bool RawMidiPedalLink::Start(Receiver receive, Reconnected reconnected)
{
    m_thread = std::thread([this, receive = std::move(receive),
                            reconnected = std::move(reconnected)] { Read(receive, reconnected); });
    return true;
}

void RawMidiPedalLink::Stop()
{
    m_stop = true;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(m_wakeFd, &one, sizeof one);
    if (m_thread.joinable())
    {
        m_thread.join();
    }
}

bool RawMidiPedalLink::Send(const SimulatedPedal::Message& message)
{
    const auto deadline = std::chrono::steady_clock::now() + kRawSendLimit;
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_out == nullptr)
    {
        return false;
    }
    size_t offset = 0;
    while (offset < message.size())
    {
        const ssize_t written =
            snd_rawmidi_write(m_out, message.data() + offset, message.size() - offset);
        if (written > 0)
        {
            offset += static_cast<size_t>(written);
            continue;
        }
        if (written != -EAGAIN || std::chrono::steady_clock::now() >= deadline || m_stop)
        {
            return false;
        }
        pollfd fd{};
        if (snd_rawmidi_poll_descriptors(m_out, &fd, 1) == 1)
        {
            poll(&fd, 1, 10);
        }
    }
    // The gadget's card has no drain of its own, so the kernel's drain sleeps 50 ms after the
    // buffer empties, and the host's next message would wait that out. Waiting for the empty
    // buffer and then stopping the output leaves what the drain leaves: the next answer goes
    // whole into a stopped buffer before the output starts again, which the kernel's race
    // between the writer and the card's output needs.
    return AwaitEmpty(deadline) && snd_rawmidi_drop(m_out) >= 0;
}

bool RawMidiPedalLink::AwaitEmpty(std::chrono::steady_clock::time_point deadline)
{
    snd_rawmidi_params_t* params = nullptr;
    snd_rawmidi_status_t* status = nullptr;
    bool empty = false;
    if (snd_rawmidi_params_malloc(&params) == 0 && snd_rawmidi_status_malloc(&status) == 0 &&
        snd_rawmidi_params_current(m_out, params) == 0)
    {
        const size_t size = snd_rawmidi_params_get_buffer_size(params);
        while (snd_rawmidi_status(m_out, status) == 0)
        {
            empty = snd_rawmidi_status_get_avail(status) >= size;
            if (empty || std::chrono::steady_clock::now() >= deadline || m_stop)
            {
                break;
            }
            std::this_thread::sleep_for(kEmptyCheck);
        }
    }
    snd_rawmidi_status_free(status);
    snd_rawmidi_params_free(params);
    return empty;
}

void RawMidiPedalLink::Read(const Receiver& receive, const Reconnected& reconnected)
{
    SysExCollector collector;
    std::vector<uint8_t> buffer(4096);
    while (!m_stop)
    {
        snd_rawmidi_t* in = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            in = m_in;
        }
        if (in == nullptr)
        {
            // Away: try again shortly, unless told to stop.
            pollfd wake{m_wakeFd, POLLIN, 0};
            poll(&wake, 1, static_cast<int>(kReopenEvery.count()));
            if (!m_stop && Connect(nullptr))
            {
                collector.Clear();
                reconnected();
            }
            continue;
        }

        pollfd fds[2] = {{m_wakeFd, POLLIN, 0}, {}};
        const bool polled = snd_rawmidi_poll_descriptors(in, &fds[1], 1) == 1;
        const int ready = poll(fds, polled ? 2 : 1, kIdlePollMs);
        if (m_stop)
        {
            break;
        }
        bool gone = polled && (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        if (!gone)
        {
            for (;;)
            {
                const ssize_t got = snd_rawmidi_read(in, buffer.data(), buffer.size());
                if (got > 0)
                {
                    for (const auto& message :
                         collector.Feed({buffer.data(), static_cast<size_t>(got)}))
                    {
                        receive(message);
                    }
                    continue;
                }
                gone = got != -EAGAIN && got != 0;
                break;
            }
        }
        if (!gone && ready == 0)
        {
            // Quiet for a while: make sure the device is still there.
            snd_rawmidi_status_t* status = nullptr;
            if (snd_rawmidi_status_malloc(&status) == 0)
            {
                gone = snd_rawmidi_status(in, status) < 0;
                snd_rawmidi_status_free(status);
            }
        }
        if (gone)
        {
            Disconnect();
        }
    }
}
