#pragma once

#include <cstdint>
#include <string>

// How an update run ended, when it ended by itself; a run that the window's closing abandons
// reports nothing.
enum class RunEnd
{
    Completed,
    Failed,
    AwaitingRestart,
};

// What an update run reports to the window it runs for: texts, progress, error boxes and its
// end. Every call is synchronous: it returns when the window has taken it, and ShowErrorBox when
// the user has closed the box.
class IUpdateFeedback
{
public:
    virtual ~IUpdateFeedback() = default;

    virtual void ShowStatusText(const std::string& text) = 0;
    virtual void ShowStepText(const std::string& text) = 0;
    virtual void ShowProgressRange(int32_t lower, int32_t upper) = 0;
    virtual void ShowProgressPos(int32_t position) = 0;
    // A box owned by the window: the text, the caption "Error", an OK button, the error icon.
    virtual void ShowErrorBox(const std::string& text) = 0;
    // The run's last report; a failure comes after its error box.
    virtual void RunEnded(RunEnd end) = 0;
};
