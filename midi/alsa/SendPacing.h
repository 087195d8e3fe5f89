#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

// How a SysEx message goes out through the sequencer. A kernel MIDI port copies each event into
// its device's output buffer (4 KiB) and drops what does not fit, with no error to the sender:
// so a message goes as events of at most `pieceBytes`, and no more than `windowBytes` are let
// ahead of a device that takes `bytesPerSecond`.
struct SendPacing
{
    uint32_t pieceBytes = 256;
    uint32_t windowBytes = 2048;
    uint32_t bytesPerSecond = 32768; // 0: not paced at all
};

// The message cut into consecutive pieces of at most `maxPiece` bytes (at least 1).
std::vector<std::span<const uint8_t>> SplitSysEx(std::span<const uint8_t> message,
                                                 uint32_t maxPiece);

// Models the device's output buffer as a bucket that `Sent` fills and that drains at the
// pacing's rate; `Wait` tells how long the next bytes must wait to stay within the window.
class SendPacer
{
public:
    using Clock = std::chrono::steady_clock;

    explicit SendPacer(const SendPacing& pacing) : m_pacing(pacing) {}

    const SendPacing& Pacing() const { return m_pacing; }
    Clock::duration Wait(Clock::time_point now, uint32_t bytes);
    void Sent(Clock::time_point now, uint32_t bytes);

private:
    void Drain(Clock::time_point now);

    SendPacing m_pacing;
    double m_level = 0.0; // bytes still in the device's buffer, as far as we know
    Clock::time_point m_last{};
};
