/*
 * Cuts a SysEx message into pieces and meters them against an estimate of the device's buffer. A
 * sender asks Wait before a piece and books it with Sent; both call Drain first, so the level is
 * current.
 */
#include "midi/alsa/SendPacing.h"

#include <algorithm>

std::vector<std::span<const uint8_t>> SplitSysEx(std::span<const uint8_t> message,
                                                 uint32_t maxPiece)
{
    // With a piece size of 0 the loop below would never advance.
    const size_t piece = maxPiece == 0 ? 1 : maxPiece;
    std::vector<std::span<const uint8_t>> pieces;
    pieces.reserve((message.size() + piece - 1) / piece);
    for (size_t offset = 0; offset < message.size(); offset += piece)
    {
        pieces.push_back(message.subspan(offset, std::min(piece, message.size() - offset)));
    }
    return pieces;
}

void SendPacer::Drain(Clock::time_point now)
{
    // A time at or before the last one changes nothing, so no span is drained twice.
    if (m_pacing.bytesPerSecond == 0 || now <= m_last)
    {
        return;
    }
    const double seconds = std::chrono::duration<double>(now - m_last).count();
    m_level -= seconds * m_pacing.bytesPerSecond;
    if (m_level < 0.0)
    {
        m_level = 0.0;
    }
    m_last = now;
}

SendPacer::Clock::duration SendPacer::Wait(Clock::time_point now, uint32_t bytes)
{
    if (m_pacing.bytesPerSecond == 0)
    {
        return Clock::duration::zero();
    }
    Drain(now);
    // A piece larger than the window waits for an empty buffer.
    const double allowed =
        bytes < m_pacing.windowBytes ? static_cast<double>(m_pacing.windowBytes - bytes) : 0.0;
    if (m_level <= allowed)
    {
        return Clock::duration::zero();
    }
    // With window 2048, level 2048 and 256 bytes at 32768 per second: allowed 1792, excess 256,
    // wait 7.8125 ms.
    const std::chrono::duration<double> wait((m_level - allowed) / m_pacing.bytesPerSecond);
    return std::chrono::ceil<Clock::duration>(wait);
}

void SendPacer::Sent(Clock::time_point now, uint32_t bytes)
{
    if (m_pacing.bytesPerSecond == 0)
    {
        return;
    }
    Drain(now);
    m_level += bytes;
}
