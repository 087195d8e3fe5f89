#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// The pedal's flash: erasing sets bytes to 0xFF, and data is written only over erased bytes.
class FlashMemory
{
public:
    static constexpr uint32_t kDefaultSize = 2 * 1024 * 1024;
    // What the flash holds before the first erase: an older firmware, not erased flash.
    static constexpr uint8_t kOldContent = 0x00;

    explicit FlashMemory(uint32_t size = kDefaultSize) : m_bytes(size, kOldContent) {}

    bool Contains(uint32_t address, uint32_t length) const
    {
        return address <= m_bytes.size() && length <= m_bytes.size() - address;
    }

    bool Erase(uint32_t address, uint32_t length);
    // False, changing nothing, when the range is outside or a byte in it is not erased.
    bool Program(uint32_t address, std::span<const uint8_t> data);

    std::span<const uint8_t> Read(uint32_t address, uint32_t length) const
    {
        return std::span<const uint8_t>(m_bytes).subspan(address, length);
    }
    const std::vector<uint8_t>& Bytes() const { return m_bytes; }
    bool WriteDump(const std::string& path) const;

private:
    std::vector<uint8_t> m_bytes;
};
