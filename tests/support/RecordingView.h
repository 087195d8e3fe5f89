/*
 * Keeps a model of the window (enabled controls, port lists, selections, title) in maps, and
 * writes most changes to it as event lines through ReportRecorder. The calls that change or read
 * the model take the recorder's mutex, so a test may look at it from another thread. Posted calls
 * go to the event loop. A pause goes there too, or waits in m_heldPause until FirePause;
 * StopPauseTimer withdraws either kind.
 */
#pragma once

// A view that records what the window shows, for tests without a display. Its window thread
// is an event loop that the test runs. Its pause timer runs out by itself, or, when held, only
// when the test fires it.

#include "app/EventLoop.h"
#include "app/UpdaterView.h"
#include "tests/support/ReportRecorder.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

class RecordingView : public IUpdaterView, public ReportRecorder
{
public:
    // The loop may be null as long as nothing is posted to the window thread and pauses are held:
    // those are the paths that use it.
    explicit RecordingView(EventLoop* loop = nullptr, bool holdPause = false)
        : m_loop(loop), m_holdPause(holdPause)
    {
    }

    void SetText(Control control, const std::string& text) override
    {
        // Any control other than StatusText counts as the step text, here and in Text().
        if (control == Control::StatusText)
        {
            RecordStatusText(text);
        }
        else
        {
            RecordStepText(text);
        }
    }

    void EnableControl(Control control, bool enabled) override
    {
        // Events name a control by its enum value: switching off the control with value 3 gives
        // "enable 3 off".
        Record("enable " + std::to_string(static_cast<int>(control)) + (enabled ? " on" : " off"),
               [&] { m_enabled[control] = enabled; });
    }

    void SetProgressRange(int32_t lower, int32_t upper) override
    {
        RecordProgressRange(lower, upper);
    }
    void SetProgressPos(int32_t position) override { RecordProgressPos(position); }
    void ShowErrorBox(const std::string& text) override { RecordErrorBox(text); }

    void ClearPortList(Control list) override
    {
        Record("clear " + std::to_string(static_cast<int>(list)),
               [&]
               {
                   // An emptied list has no selection, so SelectedPort gives -1 until an entry is
                   // selected again.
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
        return Locked([&] { return static_cast<int>(m_lists[list].size()); });
    }

    std::string PortName(Control list, int index) override
    {
        // An index outside the list, such as the -1 of "nothing selected", gives an empty name.
        return Locked(
            [&]
            {
                const auto& names = m_lists[list];
                return index >= 0 && index < static_cast<int>(names.size())
                           ? names[static_cast<size_t>(index)]
                           : std::string();
            });
    }

    void SelectPort(Control list, int index) override
    {
        // The index is stored as given, without a check against the list's length.
        Record("select " + std::to_string(static_cast<int>(list)) + " " + std::to_string(index),
               [&] { m_selection[list] = index; });
    }

    int SelectedPort(Control list) override
    {
        return Locked(
            [&]
            {
                auto it = m_selection.find(list);
                return it == m_selection.end() ? -1 : it->second;
            });
    }

    void SetTitle(const std::string& title) override
    {
        Record("title " + title, [&] { m_title = title; });
    }

    void PostToWindowThread(std::function<void()> call) override { m_loop->Post(std::move(call)); }

    void StartPauseTimer(std::chrono::milliseconds delay, std::function<void()> call) override
    {
        // At most one pause is pending: starting another first withdraws the old one, which shows
        // as "pause stopped" before the new "pause" line.
        StopPauseTimer();
        if (m_holdPause)
        {
            // A held pause of 50 ms is the event "pause 50", but it gets no entry in Timings, as
            // the branch returns before RecordTiming.
            Record("pause " + std::to_string(delay.count()),
                   [&] { m_heldPause = std::move(call); });
            return;
        }
        const EventLoop::TimerId id = m_loop->PostDelayed(delay, std::move(call));
        Record("pause " + std::to_string(delay.count()), [&] { m_pauseTimer = id; });
        RecordTiming("restart pause", delay);
    }

    void StopPauseTimer() override
    {
        // Both kinds of pause are taken out under the lock and dealt with after it. Record locks
        // the same mutex, which is not recursive, so calling it inside Locked would deadlock. An
        // id of 0 means that no timer was started.
        EventLoop::TimerId id = 0;
        std::function<void()> held;
        Locked(
            [&]
            {
                std::swap(id, m_pauseTimer);
                std::swap(held, m_heldPause);
            });
        if (id != 0)
        {
            m_loop->Cancel(id);
        }
        // Silent when there was nothing to stop, so a first StartPauseTimer leaves no "pause
        // stopped" line.
        if (id != 0 || held)
        {
            Record("pause stopped", [] {});
        }
    }

    // Lets the held pause, if any, run out; on the window thread.
    void FirePause()
    {
        std::function<void()> held;
        // Swapped out before it is called, so that it fires once and may itself start a new pause.
        // It runs without the lock, since it may report to this view.
        Locked([&] { std::swap(held, m_heldPause); });
        if (held)
        {
            held();
        }
    }

    void Detach() override
    {
        Record("detached", [] {});
    }

    void RunStarted() override
    {
        Record("run started", [] {});
    }

    void RunEnded(RunEnd end) override { RecordRunEnd(end); }
    void WaitStarted(PedalWait what, std::chrono::milliseconds limit) override
    {
        RecordWait(what, limit);
    }
    void PauseStarted(RunPause what, std::chrono::milliseconds length) override
    {
        RecordPause(what, length);
    }

    void PortOpenFailed(Control list) override
    {
        Record("port failed " + std::to_string(static_cast<int>(list)), [] {});
    }

    std::string Title() const
    {
        return Locked([&] { return m_title; });
    }

    std::vector<std::string> List(Control list) const
    {
        return Locked(
            [&]
            {
                auto it = m_lists.find(list);
                return it == m_lists.end() ? std::vector<std::string>() : it->second;
            });
    }

    // Chooses an entry as a user would.
    void Choose(Control list, int index)
    {
        // Unlike SelectPort this adds no event, so the list tells the program's own selections
        // from the user's.
        Locked([&] { m_selection[list] = index; });
    }

    std::string Text(Control control) const
    {
        return control == Control::StatusText ? StatusText() : StepText();
    }

    // Controls start enabled, as in the window.
    bool Enabled(Control control) const
    {
        return Locked(
            [&]
            {
                // Looked up with find, as operator[] would add an entry and cannot be used on a
                // const map.
                auto it = m_enabled.find(control);
                return it == m_enabled.end() || it->second;
            });
    }

private:
    EventLoop* m_loop;
    const bool m_holdPause;
    // The fields from here on are guarded by the base class's m_mutex, through Record and Locked.
    std::map<Control, bool> m_enabled;
    std::map<Control, std::vector<std::string>> m_lists;
    std::map<Control, int> m_selection;
    std::string m_title;
    EventLoop::TimerId m_pauseTimer = 0;
    std::function<void()> m_heldPause;
};
