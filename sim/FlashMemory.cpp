/*
 * Models flash as one byte vector, checking the whole range before touching it, so each erase or
 * write happens completely or not at all.
 */
#include "sim/FlashMemory.h"

#include <algorithm>
#include <fstream>

bool FlashMemory::Erase(uint32_t address, uint32_t length)
{
    if (!Contains(address, length))
    {
        return false;
    }
    std::fill_n(m_bytes.begin() + address, length, uint8_t{0xFF});
    return true;
}

bool FlashMemory::Program(uint32_t address, std::span<const uint8_t> data)
{
    const auto length = static_cast<uint32_t>(data.size());
    if (!Contains(address, length))
    {
        return false;
    }
    const auto target = m_bytes.begin() + address;
    // An empty block passes this test, so programming no bytes succeeds at any address up to the
    // flash size.
    if (!std::all_of(target, target + length, [](uint8_t byte) { return byte == 0xFF; }))
    {
        return false;
    }
    std::copy(data.begin(), data.end(), m_bytes.begin() + address);
    return true;
}

bool FlashMemory::WriteDump(const std::string& path) const
{
    // If the file cannot be opened, the write does nothing and the result is false.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(m_bytes.data()),
               static_cast<std::streamsize>(m_bytes.size()));
    return static_cast<bool>(file);
}
