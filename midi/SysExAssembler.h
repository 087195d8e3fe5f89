#pragma once

#include "midi/MidiBackend.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>

// Data bytes that follow a status byte outside SysEx: 0, 1 or 2; -1 for a byte that starts no
// short message (a data byte, 0xF0, 0xF4, 0xF5, 0xF7).
int MidiDataLength(uint8_t status);

// Turns the bytes that arrive from one opening of an input device, in order (raw MIDI bytes, or
// a sequencer's SysEx pieces and its short messages as MIDI bytes), into what an input callback
// expects: SysEx bytes from 0xF0 fill the lent buffers in turn, each returned when it is full,
// at 0xF7, or with an error when another status byte cuts the message; short messages come as
// MidiInEvent::ShortData. Every back-end feeds one of these per open input device.
//
// Lend, SetReceiving and Forget may be called on any thread. Feed and ReturnAll run on the one
// thread that delivers, and the callback runs there, never under a lock of ours, so that it
// may lend the buffer again at once.
class SysExAssembler
{
public:
    SysExAssembler(MidiInCallback callback, void* instance);
    SysExAssembler(const SysExAssembler&) = delete;
    SysExAssembler& operator=(const SysExAssembler&) = delete;

    bool Lend(MidiHeader* header);
    // Bytes fed while not receiving are lost; lent buffers stay lent.
    void SetReceiving(bool receiving);
    void Feed(std::span<const uint8_t> bytes);
    // Stops reception and returns every lent buffer (LongData), parsing afresh afterwards.
    void ReturnAll();
    // Drops the lent buffers unseen; the callback is not called again.
    void Forget();

private:
    bool Live() const;
    void Call(MidiInEvent event, uintptr_t param);
    void ParseByte(uint8_t byte);
    void StoreSysEx(uint8_t byte);
    void ReturnFront(MidiInEvent event);

    const MidiInCallback m_callback;
    void* const m_instance;
    std::atomic<bool> m_receiving{false};
    std::atomic<bool> m_forgotten{false};

    std::mutex m_lentLock;
    std::deque<MidiHeader*> m_lent;

    // Parser state, touched only by the delivering thread.
    bool m_inSysEx = false;
    uint8_t m_runningStatus = 0;
    uint8_t m_status = 0;
    int m_needed = 0;
    int m_have = 0;
    uint8_t m_data[2] = {};
};
