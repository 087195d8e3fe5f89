/*
 * Routes calls addressed by slot to a fixed set of output ports, each slot having its own device
 * number and mute flag. SetDeviceId only records the number; the port changes device at the next
 * OpenAll. A slot holding -1 has no device and is passed over by OpenAll and CloseAll. Slots given
 * by callers are checked before they index an array.
 */
#include "midi/CDxMidiOutSet.h"

namespace
{

bool ValidSlot(int slot)
{
    return slot >= 0 && slot < CDxMidiOutSet::kPortCount;
}

} // namespace

// Ports can be neither copied nor default-constructed, so each is built in place; the list must
// keep one entry per port.
CDxMidiOutSet::CDxMidiOutSet(MidiBackendRef backend)
    : m_ports{CDxMidiOut(backend), CDxMidiOut(backend), CDxMidiOut(backend), CDxMidiOut(backend),
              CDxMidiOut(backend), CDxMidiOut(backend), CDxMidiOut(backend), CDxMidiOut(backend),
              CDxMidiOut(backend), CDxMidiOut(backend), CDxMidiOut(backend), CDxMidiOut(backend),
              CDxMidiOut(backend), CDxMidiOut(backend), CDxMidiOut(backend), CDxMidiOut(backend)},
      m_backend(backend)
{
    for (int& device : m_deviceIds)
    {
        device = -1;
    }
}

uint32_t CDxMidiOutSet::GetDeviceCount()
{
    // Callers that arrive during the first count wait for it, then read the same stored number.
    std::call_once(m_counted, [this] { m_deviceCount = m_backend.Get().GetOutputCount(); });
    return m_deviceCount;
}

int CDxMidiOutSet::SetMuted(int slot, int value)
{
    if (ValidSlot(slot))
    {
        m_muted[slot] = value;
    }
    return slot;
}

int CDxMidiOutSet::SetDeviceId(int slot, int device)
{
    if (ValidSlot(slot))
    {
        m_deviceIds[slot] = device;
    }
    return device;
}

int CDxMidiOutSet::OpenAll()
{
    for (int slot = 0; slot < kPortCount; ++slot)
    {
        // The first port that fails ends the loop: earlier slots stay open and later ones are not
        // tried.
        if (m_deviceIds[slot] != -1 && m_ports[slot].Open(m_deviceIds[slot]) == 0)
        {
            return 0;
        }
    }
    return 1;
}

int CDxMidiOutSet::CloseAll()
{
    for (int slot = 0; slot < kPortCount; ++slot)
    {
        if (m_deviceIds[slot] != -1)
        {
            m_ports[slot].Close();
        }
    }
    return 1;
}

void CDxMidiOutSet::AllNotesOff(int slot, int channel)
{
    if (!ValidSlot(slot) || channel < 0)
    {
        return;
    }
    constexpr uint8_t kAllNotesOff = 123;
    // A channel of 16 or more means all of them: 5 sends status 0xB5 alone, while 16 sends 0xB0
    // through 0xBF.
    const int first = channel < 16 ? channel : 0;
    const int last = channel < 16 ? channel : 15;
    for (int c = first; c <= last; ++c)
    {
        // Goes straight to the port, past the mute check, so notes can still be ended on a muted
        // slot.
        m_ports[slot].SendShortMsg(static_cast<uint8_t>(0xB0 | c), kAllNotesOff, 0);
    }
}

int CDxMidiOutSet::SendLongMsg(int slot, MidiHeader* header)
{
    if (!ValidSlot(slot))
    {
        return 0;
    }
    // Only the value 1 mutes. A muted slot reports success without sending, and the header is left
    // untouched.
    return m_muted[slot] == 1 ? 1 : m_ports[slot].SendLongMsg(header);
}

int CDxMidiOutSet::SendShortMsg(int slot, uint32_t message)
{
    if (!ValidSlot(slot))
    {
        return 0;
    }
    return m_muted[slot] == 1 ? 1 : m_ports[slot].SendShortMsg(message);
}

int CDxMidiOutSet::SendShortMsg(int slot, uint8_t status, uint8_t data1, uint8_t data2)
{
    if (!ValidSlot(slot))
    {
        return 0;
    }
    return m_muted[slot] == 1 ? 1 : m_ports[slot].SendShortMsg(status, data1, data2);
}

void CDxMidiOutSet::GetDeviceName(int slot, int device, char (&name)[CDxMidiOut::kNameBufferSize])
{
    if (!ValidSlot(slot))
    {
        name[0] = '\0';
        return;
    }
    m_ports[slot].GetDeviceName(device, name);
}
