#pragma once

#include <chrono>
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

// What a run waits for the pedal to answer.
enum class PedalWait
{
    Identity,
    Connect,
    BootStamp,
    VersionCheck,
    Start,
    Erase,
    Write,
    Finish,
};

// The pauses of a run.
enum class RunPause
{
    AfterStart,
    BeforeRetry,
    AfterFinish,
};

// The flash region that the next erase or write works on.
struct FlashRegion
{
    enum class Action
    {
        Erase,
        Write,
    };
    Action action;
    // The package section's name ("INFO", "MAIN"), empty when the slot has none.
    std::string name;
    uint32_t flashAddress;
    uint32_t length;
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

    // News of what the run is doing, for a window that explains it; the described window
    // ignores them. A wait for the pedal's answer with its limit, before it begins; its end,
    // and before that whether the limit passed without an answer.
    virtual void WaitStarted(PedalWait, std::chrono::milliseconds /*limit*/) {}
    virtual void WaitTimedOut() {}
    virtual void WaitEnded() {}
    // A pause with its length, before it begins.
    virtual void PauseStarted(RunPause, std::chrono::milliseconds /*length*/) {}
    // Before the first message of each plan step.
    virtual void RegionStarted(const FlashRegion&) {}
    // The first erase is about to be sent: from now on the pedal's firmware is incomplete
    // until a run completes.
    virtual void FlashChangeStarted() {}
};
