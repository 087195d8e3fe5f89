/*
 * Merges a burst of announcements into one due time that each of them can push back.
 */
#include "midi/ChangeCoalescer.h"

#include <algorithm>

void ChangeCoalescer::Announce(Clock::time_point now)
{
    if (!m_pending)
    {
        m_burst = now;
    }
    m_pending = true;
    // With a settle time of 100 ms, a burst begun at 0 and announced again at 950 is due at 1,000,
    // not 1,050.
    m_due = std::min(now + m_settle, m_burst + 10 * m_settle);
}

std::optional<ChangeCoalescer::Clock::time_point> ChangeCoalescer::Due() const
{
    if (!m_pending)
    {
        return std::nullopt;
    }
    return m_due;
}

bool ChangeCoalescer::TakeDue(Clock::time_point now)
{
    if (!m_pending || now < m_due)
    {
        return false;
    }
    m_pending = false;
    return true;
}
