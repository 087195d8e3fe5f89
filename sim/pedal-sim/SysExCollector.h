#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Gathers whole SysEx messages, 0xF0 to 0xF7, from MIDI bytes that arrive in pieces of any size
// (sequencer events of 256 bytes, reads from a raw MIDI device). Real-time bytes are skipped;
// any other status byte cuts a message, which is then dropped, as is one longer than the limit.
class SysExCollector
{
public:
    static constexpr size_t kDefaultLimit = 65536;

    explicit SysExCollector(size_t limit = kDefaultLimit) : m_limit(limit) {}

    // Every message that these bytes complete, in order.
    std::vector<std::vector<uint8_t>> Feed(std::span<const uint8_t> bytes);
    // Forgets a message under way.
    void Clear();

private:
    std::vector<uint8_t> m_message;
    bool m_inSysEx = false;
    size_t m_limit;
};
