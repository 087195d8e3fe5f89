#pragma once

#include "midi/InputGate.h"
#include "midi/MidiBackend.h"
#include "midi/SysExAssembler.h"

#include <cstdint>
#include <mutex>
#include <span>

// One opening of an input device, shared by the device object that its opener holds and the
// back-end that feeds it. Feed and ReturnAll run on the back-end's delivery thread (or on the
// caller's once there is none), inside the gate, so that Close can wait for them.
class InputConnection
{
public:
    InputConnection(MidiInCallback callback, void* instance);

    // False once closed.
    bool Lend(MidiHeader* header);
    bool Start();
    bool Stop();

    // Nothing once closed; nothing once the device went away.
    void Feed(std::span<const uint8_t> bytes);
    void ReturnAll();
    // The device went away: what it still sends, even the rest of a write, is dropped, and a
    // later Start does not revive it.
    void MarkRemoved();
    bool Removed() const;

    // No call starts from now on and lent buffers are forgotten; false when closed already.
    bool Close();
    bool Closed() const { return m_gate.Closed(); }
    // After Close: returns once no call runs on another thread.
    void WaitForCalls() { m_gate.WaitForCalls(); }

private:
    SysExAssembler m_assembler;
    InputGate m_gate;
    mutable std::mutex m_mutex; // orders Start against MarkRemoved
    bool m_removed = false;
};
