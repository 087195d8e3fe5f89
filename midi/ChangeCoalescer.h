#pragma once

#include <chrono>
#include <optional>

// Device announcements come in bursts: a device that restarts leaves and comes back port by
// port. They are reported as one change once none has come for the settle time, and at the
// latest ten settle times into a burst that does not end.
class ChangeCoalescer
{
public:
    using Clock = std::chrono::steady_clock;

    explicit ChangeCoalescer(std::chrono::milliseconds settle) : m_settle(settle) {}

    void Announce(Clock::time_point now);
    // When the pending change is to be reported; none when nothing is pending.
    std::optional<Clock::time_point> Due() const;
    // True, once, when a change is pending and due at `now`.
    bool TakeDue(Clock::time_point now);

private:
    const Clock::duration m_settle;
    bool m_pending = false;
    Clock::time_point m_burst{};
    Clock::time_point m_due{};
};
