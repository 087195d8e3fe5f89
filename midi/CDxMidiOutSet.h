#pragma once

#include "midi/CDxMidiOut.h"
#include "midi/MidiBackend.h"

#include <cstdint>
#include <mutex>

// A fixed set of 16 output ports, each with a device number and a mute flag.
class CDxMidiOutSet
{
public:
    static constexpr int kPortCount = 16;

    explicit CDxMidiOutSet(MidiBackendRef backend);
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
    // Counted once, at the first call, and not refreshed.
    uint32_t GetDeviceCount();
    void GetDeviceName(int slot, int device, char (&name)[CDxMidiOut::kNameBufferSize]);

private:
    int m_muted[kPortCount] = {};
    CDxMidiOut m_ports[kPortCount];
    int m_deviceIds[kPortCount];
    uint32_t m_deviceCount = 0;
    MidiBackendRef m_backend;
    std::once_flag m_counted;
};

// Lives for the whole program over the system's back-end, counting its output devices when first
// asked and closing any slot left open at exit. It is made before main without opening the MIDI
// system, so that merely starting a program never touches a device.
extern CDxMidiOutSet g_midiOutSet;
