#pragma once

// A view that records what the update run shows, for tests without a display.

#include "protocol/UpdateView.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class RecordingView : public IUpdateView
{
public:
    void SetText(Control control, const std::string& text) override
    {
        Record(control == Control::StatusText ? "status: " + text : "step: " + text,
               [&] { m_texts[control] = text; });
    }

    void EnableControl(Control control, bool enabled) override
    {
        Record("enable " + std::to_string(static_cast<int>(control)) + (enabled ? " on" : " off"),
               [&] { m_enabled[control] = enabled; });
    }

    void SetProgressRange(int32_t lower, int32_t upper) override
    {
        Record("range " + std::to_string(lower) + ".." + std::to_string(upper),
               [&] { m_progressUpper = upper; });
    }

    void SetProgressPos(int32_t position) override
    {
        Record("pos " + std::to_string(position), [&] { m_progressPos = position; });
    }

    void ShowErrorBox(const std::string& text) override
    {
        Record("error: " + text, [&] { m_errors.push_back(text); });
        if (m_onErrorBox)
        {
            m_onErrorBox(text);
        }
    }

    std::string Text(Control control) const
    {
        std::lock_guard lock(m_mutex);
        auto it = m_texts.find(control);
        return it == m_texts.end() ? std::string() : it->second;
    }

    // Controls start enabled, as in the window.
    bool Enabled(Control control) const
    {
        std::lock_guard lock(m_mutex);
        auto it = m_enabled.find(control);
        return it == m_enabled.end() || it->second;
    }

    std::vector<std::string> Errors() const
    {
        std::lock_guard lock(m_mutex);
        return m_errors;
    }

    std::vector<std::string> Events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

    int32_t ProgressPos() const
    {
        std::lock_guard lock(m_mutex);
        return m_progressPos;
    }

    int32_t ProgressUpper() const
    {
        std::lock_guard lock(m_mutex);
        return m_progressUpper;
    }

    // Waits until an event satisfies the predicate; false after the limit.
    bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& predicate,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) const
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return predicate(m_events); });
    }

    bool WaitForEvent(const std::string& event,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) const
    {
        return WaitFor(
            [&](const std::vector<std::string>& events)
            {
                for (const auto& e : events)
                {
                    if (e == event)
                    {
                        return true;
                    }
                }
                return false;
            },
            limit);
    }

    // Runs on the worker when an error box is shown, as a user closing it would.
    std::function<void(const std::string&)> m_onErrorBox;

private:
    template <typename Change> void Record(std::string event, Change change)
    {
        {
            std::lock_guard lock(m_mutex);
            change();
            m_events.push_back(std::move(event));
        }
        m_changed.notify_all();
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::map<Control, std::string> m_texts;
    std::map<Control, bool> m_enabled;
    std::vector<std::string> m_errors;
    std::vector<std::string> m_events;
    int32_t m_progressPos = 0;
    int32_t m_progressUpper = 100;
};
