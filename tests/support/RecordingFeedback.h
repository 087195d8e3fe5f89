/*
 * Passes an update run's reports on to ReportRecorder's protected Record functions and keeps no
 * state of its own. Texts, progress, errors and run ends become event lines there, which tests
 * read back through the public getters or await with WaitFor.
 */
#pragma once

// Stands in for the window that an update run reports to.

#include "protocol/UpdateFeedback.h"
#include "tests/support/ReportRecorder.h"

class RecordingFeedback : public IUpdateFeedback, public ReportRecorder
{
public:
    void ShowStatusText(const std::string& text) override { RecordStatusText(text); }
    void ShowStepText(const std::string& text) override { RecordStepText(text); }
    void ShowProgressRange(int32_t lower, int32_t upper) override
    {
        RecordProgressRange(lower, upper);
    }
    void ShowProgressPos(int32_t position) override { RecordProgressPos(position); }
    void ShowErrorBox(const std::string& text) override { RecordErrorBox(text); }
    void RunEnded(RunEnd end) override { RecordRunEnd(end); }
    // Waits and pauses go to Timings and not to the event list, so they never wake a WaitFor.
    void WaitStarted(PedalWait what, std::chrono::milliseconds limit) override
    {
        RecordWait(what, limit);
    }
    void PauseStarted(RunPause what, std::chrono::milliseconds length) override
    {
        RecordPause(what, length);
    }
};
