/*
 * Cuts a byte stream into SysEx messages; m_message and m_inSysEx outlive each Feed, so a message
 * may span several calls.
 */
#include "sim/pedal-sim/SysExCollector.h"

std::vector<std::vector<uint8_t>> SysExCollector::Feed(std::span<const uint8_t> bytes)
{
    std::vector<std::vector<uint8_t>> messages;
    for (uint8_t byte : bytes)
    {
        if (byte >= 0xF8)
        {
            continue;
        }
        if (byte == 0xF0)
        {
            m_message.assign(1, byte);
            m_inSysEx = true;
            continue;
        }
        if (!m_inSysEx)
        {
            continue;
        }
        if (byte >= 0x80 && byte != 0xF7)
        {
            Clear();
            continue;
        }
        m_message.push_back(byte);
        if (byte == 0xF7)
        {
            messages.push_back(std::move(m_message));
            Clear();
        }
        else if (m_message.size() >= m_limit)
        {
            // With a limit of 4, F0 01 02 F7 still passes, as the end is tested first; F0 01 02 03
            // is dropped, and what follows is skipped until the next F0.
            Clear();
        }
    }
    return messages;
}

void SysExCollector::Clear()
{
    m_message.clear();
    m_inSysEx = false;
}
