#pragma once

#include "midi/MidiBackend.h"
#include "midi/winmm/WinmmText.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

// One opening of an output device. A SysEx message goes out in place through midiOutLongMsg;
// the send waits for the system to mark it done, within its limit, and otherwise cancels it
// with midiOutReset and fails. A message that the system does not give back even then is kept
// until the close, which resets the device again first: the system refuses to close a device
// that still holds a message.
class WinmmOutput : public IMidiOutputDevice
{
public:
    // The device object, or null when the device does not open.
    static std::unique_ptr<IMidiOutputDevice> Open(UINT device,
                                                   std::shared_ptr<const WinmmErrors> errors);

    WinmmOutput(HMIDIOUT handle, std::shared_ptr<const WinmmErrors> errors);
    ~WinmmOutput() override;
    WinmmOutput(const WinmmOutput&) = delete;
    WinmmOutput& operator=(const WinmmOutput&) = delete;

    bool SendSysEx(const uint8_t* data, uint32_t length, std::chrono::milliseconds limit) override;
    bool SendShort(uint32_t message) override;
    void Cancel() override;

private:
    // Waits for the done flag until the deadline (or a cancel, when asked); true when it was set.
    bool WaitForDone(const MIDIHDR& header, std::chrono::steady_clock::time_point deadline,
                     bool untilCancel);

    const HMIDIOUT m_handle;
    const std::shared_ptr<const WinmmErrors> m_errors;
    std::mutex m_sendLock; // one message on the wire at a time; guards m_kept
    std::atomic<bool> m_cancelled{false};
    // Headers of failed sends that the system had not given back, or would not unprepare.
    std::vector<std::unique_ptr<MIDIHDR>> m_kept;
};
