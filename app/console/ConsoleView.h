#pragma once

// The updater window on a terminal: the same texts, the step counter and the progress, as a
// live bar on a terminal and as plain lines otherwise; an error box becomes its text on stderr.

#include "app/EventLoop.h"
#include "app/UpdaterView.h"

#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

class ConsoleView : public IUpdaterView
{
public:
    // The window thread is the one that constructs the view and runs the loop.
    ConsoleView(EventLoop& loop, std::ostream& out, std::ostream& err, bool terminal);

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

    // A line of the program's own, outside the window's texts.
    void Say(const std::string& line);
    // Each runs on the window thread: when a run starts, when it has ended, and when a port
    // does not open.
    void SetRunStartedHandler(std::function<void()> call);
    void SetRunEndedHandler(std::function<void(RunEnd)> call);
    void SetPortErrorHandler(std::function<void()> call);

private:
    void Show(bool textChanged);
    void EndLiveLine();
    // A handler as last set, taken under the lock.
    template <typename Call> Call Handler(const Call& call) const;

    EventLoop& m_loop;
    std::ostream& m_out;
    std::ostream& m_err;
    const bool m_terminal;

    mutable std::mutex m_mutex;
    bool m_detached = false;
    bool m_liveLine = false;
    std::string m_status;
    std::string m_step;
    int32_t m_lower = 0;
    int32_t m_upper = 100;
    int32_t m_position = 0;
    int m_shownTenth = -1;
    std::string m_shownStep;
    std::map<Control, std::vector<std::string>> m_lists;
    std::map<Control, int> m_selection;
    EventLoop::TimerId m_pauseTimer = 0;
    std::function<void()> m_onRunStarted;
    std::function<void(RunEnd)> m_onRunEnded;
    std::function<void()> m_onPortError;
};
