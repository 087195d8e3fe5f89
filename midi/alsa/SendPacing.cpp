#include "midi/alsa/SendPacing.h"

#include <charconv>
#include <string_view>

bool ParseSendPacing(const std::string& text, SendPacing& pacing, std::string& error)
{
    SendPacing parsed = pacing;
    std::string_view rest = text;
    while (!rest.empty())
    {
        const size_t comma = rest.find(',');
        const std::string_view word = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (word.empty())
        {
            continue;
        }
        const size_t equals = word.find('=');
        const std::string_view key = word.substr(0, equals);
        uint32_t* field = key == "piece"    ? &parsed.pieceBytes
                          : key == "window" ? &parsed.windowBytes
                          : key == "rate"   ? &parsed.bytesPerSecond
                                            : nullptr;
        uint32_t value = 0;
        bool valid = field != nullptr && equals != std::string_view::npos;
        if (valid)
        {
            const std::string_view number = word.substr(equals + 1);
            const char* end = number.data() + number.size();
            auto [stop, failure] = std::from_chars(number.data(), end, value);
            valid = failure == std::errc() && stop == end && !number.empty() &&
                    (value > 0 || field == &parsed.bytesPerSecond);
        }
        if (!valid)
        {
            error = "unknown or malformed send pacing: \"" + std::string(word) + "\"";
            return false;
        }
        *field = value;
    }
    pacing = parsed;
    return true;
}

std::vector<std::span<const uint8_t>> SplitSysEx(std::span<const uint8_t> message,
                                                 uint32_t maxPiece)
{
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
