#pragma once

// The updater window on a terminal: the same texts, the step counter and the progress, as a
// live line on a terminal and as plain lines otherwise; an error box becomes its text on
// stderr. After the window's texts it says in its own words which region a step works on, what
// a long wait waits for, and what to do after a failure.

#include "app/EventLoop.h"
#include "app/UpdaterView.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

// How the live progress line is redrawn.
enum class LiveLine
{
    None,      // not a terminal: plain lines, for news only
    Erase,     // a terminal that takes escape codes: redrawn, the rest erased to the line's end
    Overwrite, // a terminal without them: redrawn, the rest overwritten with spaces
};

struct ConsoleSettings
{
    LiveLine liveLine = LiveLine::None;
    // The terminal's width in columns, asked at every redraw; 0 when it is not known.
    std::function<int()> columns;
    // A wait for the pedal is shown once it has lasted this long.
    std::chrono::milliseconds announceAfter{2000};
};

class ConsoleView : public IUpdaterView
{
public:
    // The window thread is the one that constructs the view and runs the loop.
    ConsoleView(EventLoop& loop, std::ostream& out, std::ostream& err, ConsoleSettings settings);

    void SetText(Control control, const std::string& text) override;
    void EnableControl(Control control, bool enabled) override;
    void SetProgressRange(int32_t lower, int32_t upper) override;
    void SetProgressPos(int32_t position) override;
    void ShowErrorBox(const std::string& text) override;

    void ClearPortList(Control list) override;
    void AddPortName(Control list, const std::string& name) override;
    int PortCount(Control list) override;
    std::string PortName(Control list, int index) override;
    void SelectPort(Control list, int index) override;
    int SelectedPort(Control list) override;
    void SetTitle(const std::string& title) override;

    void PostToWindowThread(std::function<void()> call) override;
    void StartPauseTimer(std::chrono::milliseconds delay, std::function<void()> call) override;
    void StopPauseTimer() override;
    void Detach() override;
    void RunStarted() override;
    void RunEnded(RunEnd end) override;
    void PortOpenFailed(Control list) override;

    void WaitStarted(PedalWait what, std::chrono::milliseconds limit) override;
    void WaitTimedOut() override;
    void WaitEnded() override;
    void PauseStarted(RunPause what, std::chrono::milliseconds length) override;
    void RegionStarted(const FlashRegion& region) override;
    void FlashChangeStarted() override;

    // A line of the program's own, outside the window's texts.
    void Say(const std::string& line);
    // The program ends the run from outside (Ctrl-C, SIGTERM): `reason`, and what that leaves.
    void Abandon(const std::string& reason);
    // Each runs on the window thread: when a run starts, when it has ended, and when a port
    // does not open.
    void SetRunStartedHandler(std::function<void()> call);
    void SetRunEndedHandler(std::function<void(RunEnd)> call);
    void SetPortErrorHandler(std::function<void()> call);

private:
    using Clock = std::chrono::steady_clock;

    struct Wait
    {
        bool active = false;
        bool shown = false;
        uint64_t serial = 0;
        PedalWait what = PedalWait::Identity;
        std::chrono::milliseconds limit{0};
        // The same request sent again after its wait ran out: one wait, counted from the first.
        int resends = 0;
        Clock::time_point start;
        EventLoop::TimerId timer = 0;
    };

    void Show(bool textChanged);
    void ShowPlainLine(bool textChanged, int percent, const std::string& step);
    // Replaces the live line with `line`, cut to the terminal's width.
    void DrawLive(const std::string& line);
    void EndLiveLine();
    int UsableColumns() const;
    // The progress line as it fits `columns`.
    std::string FitProgressLine(const std::string& step, int64_t done, int64_t span,
                                size_t columns) const;
    std::string StatusWithRegion() const;
    std::string WaitLine(const std::string& step) const;
    void OnWaitTimer(uint64_t serial);
    void ScheduleWaitTimer(std::chrono::milliseconds delay);
    void SayIncompleteFirmware();
    // A handler as last set, taken under the lock.
    template <typename Call> Call Handler(const Call& call) const;

    EventLoop& m_loop;
    std::ostream& m_out;
    std::ostream& m_err;
    const ConsoleSettings m_settings;

    mutable std::mutex m_mutex;
    bool m_detached = false;
    bool m_liveLine = false;
    size_t m_liveLength = 0;
    std::string m_status;
    std::string m_step;
    // From the plan's first step to its end: the status line shows the steps' progress.
    bool m_inPlan = false;
    FlashRegion::Action m_action = FlashRegion::Action::Erase;
    // Which region the step works on; counted, so that each step's first text is news.
    std::string m_region;
    uint64_t m_regionSerial = 0;
    uint64_t m_shownRegion = 0;
    int32_t m_lower = 0;
    int32_t m_upper = 100;
    int32_t m_position = 0;
    int m_shownTenth = -1;
    Wait m_wait;
    bool m_lastWaitTimedOut = false;
    // The pedal's firmware has been partly erased or written since the last completed run.
    bool m_firmwareIncomplete = false;
    std::map<Control, std::vector<std::string>> m_lists;
    std::map<Control, int> m_selection;
    EventLoop::TimerId m_pauseTimer = 0;
    std::function<void()> m_onRunStarted;
    std::function<void(RunEnd)> m_onRunEnded;
    std::function<void()> m_onPortError;
};
