#pragma once

// Keeps the history of runs for a window: it stands between the window's logic and its view,
// passes every call on unchanged, and notes from them what a run was and how it ended. A run
// that resumes after the pedal's restart is one run; its line is written when it ends, after
// the view has shown the end, so that the history never delays what the user sees.

#include "app/ForwardingView.h"
#include "app/RunHistory.h"
#include "protocol/UpdateContext.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

// Where a run's package came from, as the history names it.
struct PackageSource
{
    std::string label; // "carried", "synthetic", or the path of a package file
    std::span<const uint8_t> bytes;
};

class RunRecorder : public ForwardingView
{
public:
    // `program` is the program's name; the record adds its version.
    RunRecorder(IUpdaterView& view, RunHistory& history, const std::string& program,
                const PackageSource& package);

    // The window whose pedal identity the records carry; before its first run.
    void Watch(const CUpdateContext& window) { m_window = &window; }
    // Ends the run under way, if any, with a text of the front end's own (an interruption); on
    // the window thread.
    void EndRun(const std::string& text);

    void SetText(Control control, const std::string& text) override;
    void ShowErrorBox(const std::string& text) override;
    // The window closes: a run still under way or awaiting the pedal's restart ends here.
    void Detach() override;
    void RunStarted() override;
    void RunEnded(RunEnd end) override;
    void PortOpenFailed(Control list) override;

private:
    using Clock = std::chrono::steady_clock;

    // Under m_mutex: the record of the run under way, begun now if none is.
    RunRecord& Current();
    // Takes the run under way, ended with `text`, for writing outside the lock.
    std::optional<RunRecord> Finish(const std::string& text);
    void Write(std::optional<RunRecord> record);
    // The names of the input and output ports chosen in the lists, on the window thread.
    std::pair<std::string, std::string> ChosenPorts();

    RunHistory& m_history;
    const std::string m_program;
    const std::string m_package;
    const std::string m_packageVersion;
    const std::string m_packageChecksum;
    const CUpdateContext* m_window = nullptr;

    std::mutex m_mutex;
    std::optional<RunRecord> m_run;
    Clock::time_point m_runStart;
    bool m_inProgress = false; // between a start and its end: the window's closing abandons it
    std::string m_status;
    std::string m_error;
    bool m_detached = false;
};
