#include "midi/winmm/WinmmOutput.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

// After a reset the system returns what it holds at once; a device that does not is gone.
constexpr auto kResetGrace = std::chrono::milliseconds(100);

// Headers of a device that would not close: the system may still write their flags.
void KeepForever(std::vector<std::unique_ptr<MIDIHDR>> headers)
{
    static std::mutex mutex;
    static std::vector<std::unique_ptr<MIDIHDR>> kept;
    std::lock_guard guard(mutex);
    for (auto& header : headers)
    {
        kept.push_back(std::move(header));
    }
}

bool Done(const MIDIHDR& header)
{
    // Set by the system's thread.
    return (static_cast<const volatile DWORD&>(header.dwFlags) & MHDR_DONE) != 0;
}
} // namespace

std::unique_ptr<IMidiOutputDevice> WinmmOutput::Open(UINT device,
                                                     std::shared_ptr<const WinmmErrors> errors)
{
    HMIDIOUT handle = nullptr;
    const MMRESULT result = midiOutOpen(&handle, device, 0, 0, CALLBACK_NULL);
    if (result != MMSYSERR_NOERROR)
    {
        errors->ReportOutput("open the output device", result);
        return nullptr;
    }
    return std::make_unique<WinmmOutput>(handle, std::move(errors));
}

WinmmOutput::WinmmOutput(HMIDIOUT handle, std::shared_ptr<const WinmmErrors> errors)
    : m_handle(handle), m_errors(std::move(errors))
{
}

WinmmOutput::~WinmmOutput()
{
    std::lock_guard guard(m_sendLock);
    // Only a kept message calls for a reset: on a device that holds nothing it would just send
    // note-offs to every channel.
    if (std::any_of(m_kept.begin(), m_kept.end(),
                    [](const auto& header) { return !Done(*header); }))
    {
        const MMRESULT result = midiOutReset(m_handle);
        if (result != MMSYSERR_NOERROR)
        {
            m_errors->ReportOutput("reset the output device", result);
        }
    }
    const auto deadline = Clock::now() + kResetGrace;
    for (const auto& header : m_kept)
    {
        if (WaitForDone(*header, deadline, false))
        {
            midiOutUnprepareHeader(m_handle, header.get(), sizeof(MIDIHDR));
        }
    }
    const MMRESULT result = midiOutClose(m_handle);
    if (result != MMSYSERR_NOERROR)
    {
        m_errors->ReportOutput("close the output device", result);
        KeepForever(std::move(m_kept));
    }
}

bool WinmmOutput::SendSysEx(const uint8_t* data, uint32_t length, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    std::lock_guard guard(m_sendLock);
    if (m_cancelled)
    {
        return false;
    }
    // On the heap: a device that never gives it back must not hold a piece of our stack.
    auto header = std::make_unique<MIDIHDR>();
    // The system only reads the bytes.
    header->lpData = reinterpret_cast<LPSTR>(const_cast<uint8_t*>(data));
    header->dwBufferLength = length;
    MMRESULT result = midiOutPrepareHeader(m_handle, header.get(), sizeof(MIDIHDR));
    if (result != MMSYSERR_NOERROR)
    {
        m_errors->ReportOutput("prepare a message", result);
        return false;
    }
    result = midiOutLongMsg(m_handle, header.get(), sizeof(MIDIHDR));
    if (result != MMSYSERR_NOERROR)
    {
        m_errors->ReportOutput("send a message", result);
        midiOutUnprepareHeader(m_handle, header.get(), sizeof(MIDIHDR));
        return false;
    }
    const bool sent = WaitForDone(*header, deadline, true);
    if (!sent)
    {
        result = midiOutReset(m_handle);
        if (result != MMSYSERR_NOERROR)
        {
            m_errors->ReportOutput("cancel a message", result);
        }
        if (!WaitForDone(*header, Clock::now() + kResetGrace, false))
        {
            m_kept.push_back(std::move(header));
            return false;
        }
    }
    result = midiOutUnprepareHeader(m_handle, header.get(), sizeof(MIDIHDR));
    if (result != MMSYSERR_NOERROR)
    {
        m_errors->ReportOutput("unprepare a message", result);
        m_kept.push_back(std::move(header));
    }
    return sent;
}

bool WinmmOutput::WaitForDone(const MIDIHDR& header, Clock::time_point deadline, bool untilCancel)
{
    // Polled as the system offers no wake-up without a callback; a millisecond is well below a
    // message's time on the wire.
    while (!Done(header))
    {
        if ((untilCancel && m_cancelled) || Clock::now() >= deadline)
        {
            return Done(header);
        }
        Sleep(1);
    }
    return true;
}

bool WinmmOutput::SendShort(uint32_t message)
{
    std::lock_guard guard(m_sendLock);
    if (m_cancelled)
    {
        return false;
    }
    const MMRESULT result = midiOutShortMsg(m_handle, message);
    if (result != MMSYSERR_NOERROR)
    {
        m_errors->ReportOutput("send a short message", result);
        return false;
    }
    return true;
}

void WinmmOutput::Cancel()
{
    m_cancelled = true;
}
