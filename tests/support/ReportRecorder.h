/*
 * Collects reports from the thread that makes them and lets a test read or await them from
 * another. Record changes a field and appends an event line under one lock, then wakes WaitFor;
 * the getters copy their value out through Locked. Timings are kept in a list apart from the
 * events. Derived classes feed it through the protected functions and may guard fields of their
 * own with the same two helpers.
 */
#pragma once

// What an update run reported to its window, as a test's stand-in for the window records it:
// every report as a line, in order, with the last text, progress and run end kept apart.

#include "protocol/UpdateFeedback.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class ReportRecorder
{
public:
    std::string StatusText() const
    {
        return Locked([&] { return m_status; });
    }
    std::string StepText() const
    {
        return Locked([&] { return m_step; });
    }
    std::vector<std::string> Errors() const
    {
        return Locked([&] { return m_errors; });
    }
    std::vector<RunEnd> RunEnds() const
    {
        return Locked([&] { return m_runEnds; });
    }
    int32_t ProgressPos() const
    {
        return Locked([&] { return m_progressPos; });
    }
    int32_t ProgressUpper() const
    {
        return Locked([&] { return m_progressUpper; });
    }
    std::vector<std::string> Events() const
    {
        return Locked([&] { return m_events; });
    }

    // Every limit and pause that the run was given, in order, by what it was for: "wait
    // identity", "pause before retry", "restart pause".
    std::vector<std::pair<std::string, std::chrono::milliseconds>> Timings() const
    {
        return Locked([&] { return m_timings; });
    }

    // Matches whole lines: "pos 5" does not count "pos 50".
    int Count(const std::string& event) const
    {
        return Locked(
            [&] { return static_cast<int>(std::count(m_events.begin(), m_events.end(), event)); });
    }

    // Waits until the events satisfy the predicate; false after the limit.
    bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& predicate,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) const
    {
        // The predicate sees the full list from the start, so an event that came before the call
        // counts as well. It runs with m_mutex held and must not call this object's getters, which
        // lock it again.
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return predicate(m_events); });
    }

protected:
    void RecordStatusText(const std::string& text)
    {
        Record("status: " + text, [&] { m_status = text; });
    }

    void RecordStepText(const std::string& text)
    {
        Record("step: " + text, [&] { m_step = text; });
    }

    void RecordProgressRange(int32_t lower, int32_t upper)
    {
        // The event line has both ends, but only the upper one is kept as a value.
        Record("range " + std::to_string(lower) + ".." + std::to_string(upper),
               [&] { m_progressUpper = upper; });
    }

    void RecordProgressPos(int32_t position)
    {
        Record("pos " + std::to_string(position), [&] { m_progressPos = position; });
    }

    void RecordErrorBox(const std::string& text)
    {
        Record("error: " + text, [&] { m_errors.push_back(text); });
    }

    void RecordRunEnd(RunEnd end)
    {
        // Indexed by the enum's value, so the names must keep RunEnd's order: value 1 gives "run
        // ended failed".
        static const char* const kNames[] = {"completed", "failed", "awaiting restart"};
        Record(std::string("run ended ") + kNames[static_cast<int>(end)],
               [&] { m_runEnds.push_back(end); });
    }

    void RecordWait(PedalWait what, std::chrono::milliseconds limit)
    {
        // In the order of PedalWait, one name for each value; a new value needs its name here, or
        // the index runs past the table.
        static const char* const kNames[] = {"identity", "connect", "boot stamp", "version check",
                                             "start",    "erase",   "write",      "finish"};
        RecordTiming(std::string("wait ") + kNames[static_cast<int>(what)], limit);
    }

    void RecordPause(RunPause what, std::chrono::milliseconds length)
    {
        static const char* const kNames[] = {"after start", "before retry", "after finish"};
        RecordTiming(std::string("pause ") + kNames[static_cast<int>(what)], length);
    }

    void RecordTiming(std::string what, std::chrono::milliseconds value)
    {
        // No event and no wake-up: WaitFor cannot wait for a timing.
        Locked([&] { m_timings.emplace_back(std::move(what), value); });
    }

    template <typename Change> void Record(std::string event, Change change)
    {
        {
            // The change and its event share one lock, so whoever sees the event also sees the new
            // value. `change` must not call Record or Locked, which would lock the mutex twice.
            std::lock_guard lock(m_mutex);
            change();
            m_events.push_back(std::move(event));
        }
        m_changed.notify_all();
    }

    template <typename Read> auto Locked(Read read) const -> decltype(read())
    {
        // The lock lasts until the result is built, so a reader that returns by value hands out a
        // copy that later reports cannot alter.
        std::lock_guard lock(m_mutex);
        return read();
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_events;
    std::vector<std::pair<std::string, std::chrono::milliseconds>> m_timings;
    std::string m_status;
    std::string m_step;
    std::vector<std::string> m_errors;
    std::vector<RunEnd> m_runEnds;
    int32_t m_progressPos = 0;
    // Reads as 100 until a range is reported.
    int32_t m_progressUpper = 100;
};
