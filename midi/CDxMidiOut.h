#pragma once

#include "midi/MidiBackend.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

// How long a send may take before it counts as refused: a device or driver that stops taking
// bytes must not hang the sender. Generous, and growing with the message's length (MIDI moves
// about 3 bytes a millisecond).
struct SendBound
{
    std::chrono::milliseconds base{5000};
    std::chrono::microseconds perByte{1000};

    std::chrono::milliseconds For(uint32_t length) const
    {
        return base + std::chrono::duration_cast<std::chrono::milliseconds>(perByte * length);
    }
};

// The sending end of the MIDI connection. Sends are synchronous and one at a time, each whole.
class CDxMidiOut
{
public:
    static constexpr uint32_t kNameBufferSize = 40;
    // How long Close waits for a send in progress before it cancels it: a Write-block leaves in
    // about 150 ms on a device that takes bytes, while one that stopped taking them would hold
    // the close for the whole send bound.
    static constexpr std::chrono::milliseconds kCloseGrace{1000};

    explicit CDxMidiOut(MidiBackendRef backend);
    ~CDxMidiOut();
    CDxMidiOut(const CDxMidiOut&) = delete;
    CDxMidiOut& operator=(const CDxMidiOut&) = delete;

    int Open(int device);
    int Close();
    int SendLongMsg(MidiHeader* header);
    int SendShortMsg(uint32_t message);
    int SendShortMsg(uint8_t status, uint8_t data1, uint8_t data2);

    void GetDeviceName(int device, char (&name)[kNameBufferSize]);
    uint32_t GetDeviceCount();

    void SetSendBound(const SendBound& bound);

private:
    // Takes the port for one send, waiting for the send in progress; null when it is closed.
    // The device stays open until the send returns it through EndSend.
    IMidiOutputDevice* BeginSend(SendBound* bound);
    void EndSend();
    // Waits, under the lock, until no send is in progress.
    void WaitUntilIdle(std::unique_lock<std::mutex>& lock);

    const MidiBackendRef m_backend;
    std::unique_ptr<IMidiOutputDevice> m_hMidiOut;
    int m_deviceId = 0;
    SendBound m_sendBound;
    // Guards the members above and m_sending, and is held only briefly. The send in progress
    // (m_sending) keeps the port for its whole length instead, so that messages never
    // interleave and the device is not closed under it, while Close can still see it and
    // cancel it after the grace.
    std::mutex m_sendLock;
    std::condition_variable m_sendEnded;
    bool m_sending = false;
};
