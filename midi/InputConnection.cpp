/*
 * Puts a gate and a removal flag in front of the assembler: Feed hands bytes on only while the
 * opening is neither closed nor marked removed, whereas ReturnAll still works for a removed
 * device, so its buffers come back.
 */
#include "midi/InputConnection.h"

InputConnection::InputConnection(MidiInCallback callback, void* instance)
    : m_assembler(callback, instance)
{
}

bool InputConnection::Lend(MidiHeader* header)
{
    return !m_gate.Closed() && m_assembler.Lend(header);
}

bool InputConnection::Start()
{
    if (m_gate.Closed())
    {
        return false;
    }
    // Held across the read and the store, or a MarkRemoved in between could turn reception off and
    // have this call turn it on again.
    std::lock_guard lock(m_mutex);
    m_assembler.SetReceiving(!m_removed);
    return true;
}

// Bytes that arrive while stopped are lost; lent buffers stay lent.
bool InputConnection::Stop()
{
    if (m_gate.Closed())
    {
        return false;
    }
    m_assembler.SetReceiving(false);
    return true;
}

void InputConnection::Feed(std::span<const uint8_t> bytes)
{
    if (Removed() || !m_gate.Enter())
    {
        return;
    }
    m_assembler.Feed(bytes);
    m_gate.Leave();
}

void InputConnection::ReturnAll()
{
    if (!m_gate.Enter())
    {
        return;
    }
    m_assembler.ReturnAll();
    m_gate.Leave();
}

void InputConnection::MarkRemoved()
{
    std::lock_guard lock(m_mutex);
    m_removed = true;
    m_assembler.SetReceiving(false);
}

bool InputConnection::Removed() const
{
    std::lock_guard lock(m_mutex);
    return m_removed;
}

bool InputConnection::Close()
{
    if (!m_gate.Close())
    {
        return false;
    }
    // Only the call that shut the gate gets here. Calls already inside may still be running;
    // WaitForCalls is what waits them out.
    m_assembler.Forget();
    return true;
}
