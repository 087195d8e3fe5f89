#pragma once

#include "midi/MidiBackend.h"

#include <chrono>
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

    explicit CDxMidiOut(IMidiBackend& backend);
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
    IMidiBackend& m_backend;
    std::unique_ptr<IMidiOutputDevice> m_hMidiOut;
    int m_deviceId = 0;
    SendBound m_sendBound;
    std::mutex m_sendLock;
};

// A fixed set of 16 output ports, each with a device number and a mute flag.
class CDxMidiOutSet
{
public:
    static constexpr int kPortCount = 16;

    explicit CDxMidiOutSet(IMidiBackend& backend);
    ~CDxMidiOutSet() = default;
    CDxMidiOutSet(const CDxMidiOutSet&) = delete;
    CDxMidiOutSet& operator=(const CDxMidiOutSet&) = delete;

    int GetPortCount() const { return kPortCount; }
    int SetMuted(int slot, int value);
    int SetDeviceId(int slot, int device);
    int OpenAll();
    int CloseAll();
    void AllNotesOff(int slot, int channel);
    int SendLongMsg(int slot, MidiHeader* header);
    int SendShortMsg(int slot, uint32_t message);
    int SendShortMsg(int slot, uint8_t status, uint8_t data1, uint8_t data2);
    uint32_t GetDeviceCount() const { return m_deviceCount; }
    void GetDeviceName(int slot, int device, char (&name)[CDxMidiOut::kNameBufferSize]);

private:
    int m_muted[kPortCount] = {};
    CDxMidiOut m_ports[kPortCount];
    int m_deviceIds[kPortCount];
    uint32_t m_deviceCount = 0;
};

// Counts the output devices at start-up and closes any slot left open at exit.
extern CDxMidiOutSet g_midiOutSet;
