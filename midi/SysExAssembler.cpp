/*
 * Parses a MIDI byte stream one byte at a time and hands the results to a callback. Feed passes
 * each byte to ParseByte, which collects short messages in m_data and sends SysEx bytes through
 * StoreSysEx into the front lent buffer. The lent queue has its own lock, released before the
 * callback runs, and two atomic flags let other threads stop reception or silence the callback
 * between bytes.
 */
#include "midi/SysExAssembler.h"

int MidiDataLength(uint8_t status)
{
    if (status >= 0x80 && status < 0xF0)
    {
        const uint8_t kind = status & 0xF0;
        // The low four bits are the channel and do not affect the length: 0xC5 gives kind 0xC0 and
        // one data byte, 0x93 gives 0x90 and two.
        return (kind == 0xC0 || kind == 0xD0) ? 1 : 2;
    }
    switch (status)
    {
    case 0xF1:
    case 0xF3:
        return 1;
    case 0xF2:
        return 2;
    case 0xF6:
    case 0xF8:
    case 0xF9:
    case 0xFA:
    case 0xFB:
    case 0xFC:
    case 0xFD:
    case 0xFE:
    case 0xFF:
        return 0;
    default:
        return -1;
    }
}

SysExAssembler::SysExAssembler(MidiInCallback callback, void* instance)
    : m_callback(callback), m_instance(instance)
{
}

bool SysExAssembler::Lend(MidiHeader* header)
{
    if (header == nullptr || header->data == nullptr || header->bufferLength == 0 ||
        m_forgotten.load())
    {
        return false;
    }
    header->bytesRecorded = 0;
    header->flags &= ~kMidiHeaderDone;
    std::lock_guard<std::mutex> guard(m_lentLock);
    m_lent.push_back(header);
    return true;
}

void SysExAssembler::SetReceiving(bool receiving)
{
    m_receiving.store(receiving);
}

void SysExAssembler::Feed(std::span<const uint8_t> bytes)
{
    for (uint8_t byte : bytes)
    {
        // Checked for every byte: a callback may have stopped or closed the device.
        if (!Live())
        {
            return;
        }
        ParseByte(byte);
    }
}

void SysExAssembler::ReturnAll()
{
    m_receiving.store(false);
    std::deque<MidiHeader*> lent;
    {
        std::lock_guard<std::mutex> guard(m_lentLock);
        // Taken out in one go: a buffer that the callback lends again lands in the emptied queue,
        // so this loop does not return it a second time.
        lent.swap(m_lent);
    }
    m_inSysEx = false;
    m_runningStatus = 0;
    m_status = 0;
    for (MidiHeader* header : lent)
    {
        header->flags |= kMidiHeaderDone;
        Call(MidiInEvent::LongData, reinterpret_cast<uintptr_t>(header));
    }
}

void SysExAssembler::Forget()
{
    m_forgotten.store(true);
    m_receiving.store(false);
    std::lock_guard<std::mutex> guard(m_lentLock);
    m_lent.clear();
}

bool SysExAssembler::Live() const
{
    return m_receiving.load() && !m_forgotten.load();
}

void SysExAssembler::Call(MidiInEvent event, uintptr_t param)
{
    if (!m_forgotten.load())
    {
        m_callback(m_instance, event, param);
    }
}

void SysExAssembler::ReturnFront(MidiInEvent event)
{
    MidiHeader* header = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_lentLock);
        if (m_lent.empty())
        {
            return;
        }
        header = m_lent.front();
        m_lent.pop_front();
    }
    header->flags |= kMidiHeaderDone;
    Call(event, reinterpret_cast<uintptr_t>(header));
}

// A SysEx byte goes into the front lent buffer; without one it is lost.
void SysExAssembler::StoreSysEx(uint8_t byte)
{
    MidiHeader* header = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_lentLock);
        if (m_lent.empty())
        {
            return;
        }
        header = m_lent.front();
    }
    header->data[header->bytesRecorded++] = byte;
    // A long message spans buffers: with 4-byte buffers, F0 01 02 03 04 F7 comes back as F0 01 02
    // 03 and then 04 F7.
    if (byte == 0xF7 || header->bytesRecorded >= header->bufferLength)
    {
        ReturnFront(MidiInEvent::LongData);
    }
}

void SysExAssembler::ParseByte(uint8_t byte)
{
    // m_status and m_have stay as they are, so 90 3C F8 40 delivers F8 first and then the whole
    // message 90 3C 40.
    if (byte >= 0xF8)
    {
        // Real-time bytes may stand anywhere, also inside a SysEx, without ending it.
        Call(MidiInEvent::ShortData, byte);
        return;
    }
    if (m_inSysEx)
    {
        if (byte < 0x80 || byte == 0xF7)
        {
            m_inSysEx = byte != 0xF7;
            StoreSysEx(byte);
            return;
        }
        // Another status byte cuts the SysEx short: its buffer comes back with an error.
        m_inSysEx = false;
        ReturnFront(MidiInEvent::LongError);
        // That callback may have stopped or closed the device; the status byte that cut the SysEx
        // is then dropped too.
        if (!Live())
        {
            return;
        }
    }
    if (byte == 0xF0)
    {
        m_inSysEx = true;
        m_runningStatus = 0;
        m_status = 0;
        StoreSysEx(byte);
        return;
    }
    if (byte >= 0x80)
    {
        const int length = MidiDataLength(byte);
        m_status = 0;
        // Only channel messages (0x80 to 0xEF) set a running status; 0xF0 to 0xF7 clear it, and
        // data bytes after those are stray until a new status.
        m_runningStatus = byte < 0xF0 ? byte : 0;
        if (length == 0)
        {
            Call(MidiInEvent::ShortData, byte);
        }
        else if (length > 0)
        {
            m_status = byte;
            m_needed = length;
            m_have = 0;
        }
        return;
    }
    if (m_status == 0)
    {
        if (m_runningStatus == 0)
        {
            return; // a stray data byte
        }
        // Running status: after 90 3C 40, the bytes 3E 40 alone give a second message, 90 3E 40.
        m_status = m_runningStatus;
        m_needed = MidiDataLength(m_status);
        m_have = 0;
    }
    m_data[m_have++] = byte;
    if (m_have == m_needed)
    {
        const uint8_t status = m_status;
        // Cleared before the callback, so the parser is already between messages if the callback
        // resets the device. m_have starts again with the next message.
        m_status = 0;
        Call(MidiInEvent::ShortData,
             PackShortMessage(status, m_data[0], m_needed == 2 ? m_data[1] : 0));
    }
}
