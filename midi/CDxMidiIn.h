#pragma once

#include "midi/MidiBackend.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

// One received SysEx block, owned by the input port's queue until PopSysEx frees it.
struct SysExNode
{
    uint8_t* data = nullptr;
    uint32_t length = 0;
    SysExNode* next = nullptr;
};

// The receiving end of the MIDI connection: lends the input device one 8,192-byte buffer and
// queues every SysEx block that comes back in it, oldest first.
class CDxMidiIn
{
public:
    static constexpr uint32_t kBufferSize = 8192;
    static constexpr int kRingSize = 32;
    static constexpr uint32_t kNameBufferSize = 40;

    explicit CDxMidiIn(IMidiBackend& backend);
    ~CDxMidiIn();
    CDxMidiIn(const CDxMidiIn&) = delete;
    CDxMidiIn& operator=(const CDxMidiIn&) = delete;

    int Open();
    int Close();

    // Writes the device's name, cut to the buffer at a character boundary; empty if unknown.
    void GetDeviceName(int device, char (&name)[kNameBufferSize]);
    uint32_t GetDeviceCount();

    // The oldest block, valid until the caller's own PopSysEx; null when the queue is empty.
    const uint8_t* PeekSysEx(uint32_t& length);
    int PopSysEx();
    // Called on the input callback's thread after each block is queued; empty: nobody is told.
    void SetArrivalHandler(std::function<void()> handler);
    int ReadShortMsg(uint8_t* destination, int size);

    void OnMidiInEvent(MidiInEvent event, uintptr_t param);

    int m_deviceId = 0;

private:
    static void InputCallback(void* instance, MidiInEvent event, uintptr_t param);
    void ReleaseBuffers();

    IMidiBackend& m_backend;
    std::unique_ptr<IMidiInputDevice> m_hMidiIn;
    MidiHeader* m_pHeader = nullptr;
    int m_isOpen = 0;
    uint8_t m_shortRing[kRingSize][4] = {};
    int m_ringRead = 0;
    int m_ringWrite = 0;
    SysExNode* m_queueHead = nullptr;
    SysExNode* m_queueTail = nullptr;
    std::atomic<bool> m_isClosing{false};
    std::mutex m_queueLock;
    std::function<void()> m_onArrival; // under m_queueLock
};
