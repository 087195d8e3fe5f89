#include "midi/alsa/RawMidiOut.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <system_error>
#include <thread>
#include <vector>

namespace
{
// How often a wait for the device looks whether the send is still wanted.
constexpr std::chrono::milliseconds kWatchSlice{10};
// How often, once woken, we look whether the last byte has left; a USB packet takes less.
constexpr std::chrono::microseconds kLastByteCheck{250};
constexpr int kSubdevicesPerDevice = 32;

// A card's client may have ports of other kinds than its raw MIDI devices (a synthesizer, say):
// the port stands for the output substream at `address` only when the kernel named it after
// that substream, by its own name or the device's.
bool NamedAfter(const std::string& portName, const RawMidiAddress& address)
{
    snd_ctl_t* control = nullptr;
    if (portName.empty() ||
        snd_ctl_open(&control, ("hw:" + std::to_string(address.card)).c_str(), 0) < 0)
    {
        return false;
    }
    snd_rawmidi_info_t* info = nullptr;
    bool named = false;
    if (snd_rawmidi_info_malloc(&info) >= 0)
    {
        snd_rawmidi_info_set_device(info, static_cast<unsigned int>(address.device));
        snd_rawmidi_info_set_subdevice(info, static_cast<unsigned int>(address.subdevice));
        snd_rawmidi_info_set_stream(info, SND_RAWMIDI_STREAM_OUTPUT);
        if (snd_ctl_rawmidi_info(control, info) >= 0)
        {
            const std::string subdevice = snd_rawmidi_info_get_subdevice_name(info);
            const std::string device = snd_rawmidi_info_get_name(info);
            named = portName == subdevice || (!device.empty() && portName.starts_with(device));
        }
        snd_rawmidi_info_free(info);
    }
    snd_ctl_close(control);
    return named;
}

// The whole message fits the buffer, and a wake for room comes when at most its last byte is
// left (alsa-lib takes no wake for an empty buffer).
int SetBuffer(snd_rawmidi_t* handle, std::string& error)
{
    snd_rawmidi_params_t* params = nullptr;
    int result = snd_rawmidi_params_malloc(&params);
    if (result < 0)
    {
        return result;
    }
    result = snd_rawmidi_params_current(handle, params);
    if (result >= 0)
    {
        result = snd_rawmidi_params_set_buffer_size(handle, params, RawMidiOut::kBufferBytes);
    }
    if (result >= 0)
    {
        result = snd_rawmidi_params_set_avail_min(handle, params, RawMidiOut::kBufferBytes - 1);
    }
    if (result >= 0)
    {
        result = snd_rawmidi_params(handle, params);
    }
    if (result >= 0)
    {
        result = snd_rawmidi_params_current(handle, params);
    }
    if (result >= 0 && snd_rawmidi_params_get_buffer_size(params) != RawMidiOut::kBufferBytes)
    {
        error = "its output buffer has " +
                std::to_string(snd_rawmidi_params_get_buffer_size(params)) + " bytes, not " +
                std::to_string(RawMidiOut::kBufferBytes);
        result = -EINVAL;
    }
    snd_rawmidi_params_free(params);
    return result;
}
} // namespace

RawMidiAddress RawMidiAddressOf(int card, int port)
{
    return {card, port / kSubdevicesPerDevice, port % kSubdevicesPerDevice};
}

std::string RawMidiName(const RawMidiAddress& address)
{
    return "hw:" + std::to_string(address.card) + "," + std::to_string(address.device) + "," +
           std::to_string(address.subdevice);
}

std::unique_ptr<RawMidiOut> RawMidiOut::Open(int card, int port, const std::string& portName,
                                             std::string& error)
{
    error.clear();
    const RawMidiAddress address = RawMidiAddressOf(card, port);
    const std::string name = RawMidiName(address);
    if (!NamedAfter(portName, address))
    {
        error = "no raw MIDI output " + name + " behind the port \"" + portName + "\"";
        return nullptr;
    }
    snd_rawmidi_t* handle = nullptr;
    int result = snd_rawmidi_open(nullptr, &handle, name.c_str(), SND_RAWMIDI_NONBLOCK);
    if (result < 0)
    {
        error = name + ": " + snd_strerror(result);
        return nullptr;
    }
    std::string why;
    result = SetBuffer(handle, why);
    if (result < 0)
    {
        error = name + ": " + (why.empty() ? std::string(snd_strerror(result)) : why);
        snd_rawmidi_close(handle);
        return nullptr;
    }
    return std::unique_ptr<RawMidiOut>(new RawMidiOut(handle));
}

RawMidiOut::~RawMidiOut()
{
    if (!m_stranded)
    {
        snd_rawmidi_close(m_handle);
        return;
    }
    // The kernel drains an output on close, for up to 10 s, and bytes that a departed device
    // left in the buffer never leave: whoever closes (the window, when it runs again or ends)
    // must not wait for that. At the program's end the thread is stopped, which ends the wait.
    try
    {
        std::thread([handle = m_handle] { snd_rawmidi_close(handle); }).detach();
    }
    catch (const std::system_error&)
    {
        snd_rawmidi_close(m_handle);
    }
}

bool RawMidiOut::Send(std::span<const uint8_t> bytes, Clock::time_point deadline,
                      const std::function<bool()>& abandoned)
{
    // Each write goes into the buffer that the last drain left empty and stopped, so it is
    // copied whole before the output starts: a message within the buffer in one write. The
    // buffer is empty again before the drain, which the kernel does not bound by our limit, so
    // the drain only stops the output.
    size_t sent = 0;
    bool ok = true;
    while (ok && sent < bytes.size())
    {
        const ssize_t written =
            snd_rawmidi_write(m_handle, bytes.data() + sent, bytes.size() - sent);
        sent += written > 0 ? static_cast<size_t>(written) : 0;
        ok = written > 0 && AwaitEmpty(deadline, abandoned) && snd_rawmidi_drain(m_handle) >= 0;
    }
    // A device that is gone refuses the drop.
    m_stranded = !ok && snd_rawmidi_drop(m_handle) < 0;
    return ok;
}

bool RawMidiOut::AwaitEmpty(Clock::time_point deadline, const std::function<bool()>& abandoned)
{
    const int count = snd_rawmidi_poll_descriptors_count(m_handle);
    snd_rawmidi_status_t* status = nullptr;
    if (count <= 0 || snd_rawmidi_status_malloc(&status) < 0)
    {
        return false;
    }
    std::vector<pollfd> fds(static_cast<size_t>(count));
    bool empty = false;
    bool woken = false;
    bool failed = snd_rawmidi_poll_descriptors(m_handle, fds.data(),
                                               static_cast<unsigned int>(count)) != count;
    while (!failed && !empty)
    {
        failed = snd_rawmidi_status(m_handle, status) < 0;
        empty = !failed && snd_rawmidi_status_get_avail(status) >= kBufferBytes;
        const auto now = Clock::now();
        if (failed || empty || (abandoned && abandoned()) || now >= deadline)
        {
            failed = failed || !empty;
            break;
        }
        if (woken)
        {
            // Woken with the last byte still in the buffer: it leaves within a packet, and the
            // descriptor stays ready until then.
            std::this_thread::sleep_for(kLastByteCheck);
            woken = false;
            continue;
        }
        const auto slice = std::min<Clock::duration>(deadline - now, kWatchSlice);
        const int ready =
            poll(fds.data(), fds.size(),
                 static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
        unsigned short events = 0;
        if (ready > 0 &&
            (snd_rawmidi_poll_descriptors_revents(m_handle, fds.data(),
                                                  static_cast<unsigned int>(count), &events) < 0 ||
             (events & (POLLERR | POLLHUP | POLLNVAL)) != 0))
        {
            failed = true;
        }
        else if (ready > 0)
        {
            woken = true;
        }
        else if (ready < 0 && errno != EINTR)
        {
            failed = true;
        }
    }
    snd_rawmidi_status_free(status);
    return !failed;
}
