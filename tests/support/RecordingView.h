#pragma once

// A view that records what the window shows, for tests without a display. Its window thread
// is an event loop that the test runs.

#include "app/EventLoop.h"
#include "app/UpdaterView.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class RecordingView : public IUpdaterView
{
public:
    explicit RecordingView(EventLoop* loop = nullptr) : m_loop(loop) {}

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

    void ClearPortList(Control list) override
    {
        Record("clear " + std::to_string(static_cast<int>(list)),
               [&]
               {
                   m_lists[list].clear();
                   m_selection[list] = -1;
               });
    }

    void AddPortName(Control list, const std::string& name) override
    {
        Record("add " + std::to_string(static_cast<int>(list)) + " " + name,
               [&] { m_lists[list].push_back(name); });
    }

    int PortCount(Control list) override
    {
        std::lock_guard lock(m_mutex);
        return static_cast<int>(m_lists[list].size());
    }

    std::string PortName(Control list, int index) override
    {
        std::lock_guard lock(m_mutex);
        const auto& names = m_lists[list];
        return index >= 0 && index < static_cast<int>(names.size())
                   ? names[static_cast<size_t>(index)]
                   : std::string();
    }

    void SelectPort(Control list, int index) override
    {
        Record("select " + std::to_string(static_cast<int>(list)) + " " + std::to_string(index),
               [&] { m_selection[list] = index; });
    }

    int SelectedPort(Control list) override
    {
        std::lock_guard lock(m_mutex);
        auto it = m_selection.find(list);
        return it == m_selection.end() ? -1 : it->second;
    }

    void SetTitle(const std::string& title) override
    {
        Record("title " + title, [&] { m_title = title; });
    }

    void PostToWindowThread(std::function<void()> call) override { m_loop->Post(std::move(call)); }

    void StartPauseTimer(std::chrono::milliseconds delay, std::function<void()> call) override
    {
        StopPauseTimer();
        Record("pause " + std::to_string(delay.count()), [] {});
        const EventLoop::TimerId id = m_loop->PostDelayed(delay, std::move(call));
        std::lock_guard lock(m_mutex);
        m_pauseTimer = id;
    }

    void StopPauseTimer() override
    {
        EventLoop::TimerId id = 0;
        {
            std::lock_guard lock(m_mutex);
            std::swap(id, m_pauseTimer);
        }
        if (id != 0)
        {
            m_loop->Cancel(id);
            Record("pause stopped", [] {});
        }
    }

    void Detach() override
    {
        Record("detached", [&] { m_detached = true; });
    }

    void RunEnded() override
    {
        Record("run ended", [] {});
    }

    std::string Title() const
    {
        std::lock_guard lock(m_mutex);
        return m_title;
    }

    std::vector<std::string> List(Control list) const
    {
        std::lock_guard lock(m_mutex);
        auto it = m_lists.find(list);
        return it == m_lists.end() ? std::vector<std::string>() : it->second;
    }

    // Chooses an entry as a user would.
    void Choose(Control list, int index)
    {
        std::lock_guard lock(m_mutex);
        m_selection[list] = index;
    }

    int Count(const std::string& event) const
    {
        std::lock_guard lock(m_mutex);
        return static_cast<int>(std::count(m_events.begin(), m_events.end(), event));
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
    EventLoop* m_loop;
    std::map<Control, std::vector<std::string>> m_lists;
    std::map<Control, int> m_selection;
    std::string m_title;
    EventLoop::TimerId m_pauseTimer = 0;
    bool m_detached = false;
};
