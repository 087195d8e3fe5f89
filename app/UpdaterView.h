#pragma once

// What the updater window's logic needs of the toolkit that draws it: the controls of the
// update run, the two port lists, the title, the window thread's event loop, and the news of
// how runs go for a front end that acts on them.

#include "app/Control.h"
#include "protocol/UpdateFeedback.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

class IUpdaterView
{
public:
    virtual ~IUpdaterView() = default;

    // Every call is synchronous: it returns when the control has changed, and ShowErrorBox when
    // the user has closed the box. They come from the window thread and from the worker.
    virtual void SetText(Control control, const std::string& text) = 0;
    virtual void EnableControl(Control control, bool enabled) = 0;
    virtual void SetProgressRange(int32_t lower, int32_t upper) = 0;
    virtual void SetProgressPos(int32_t position) = 0;
    // A box owned by the window: the text, the caption "Error", an OK button, the error icon.
    virtual void ShowErrorBox(const std::string& text) = 0;

    // The port lists (Control::InPortList, Control::OutPortList); an index is a device number.
    virtual void ClearPortList(Control list) = 0;
    virtual void AddPortName(Control list, const std::string& name) = 0;
    virtual int PortCount(Control list) = 0;
    virtual std::string PortName(Control list, int index) = 0;
    // -1 selects nothing.
    virtual void SelectPort(Control list, int index) = 0;
    // -1 when nothing is selected.
    virtual int SelectedPort(Control list) = 0;

    virtual void SetTitle(const std::string& title) = 0;

    // Runs `call` on the window thread, from any thread.
    virtual void PostToWindowThread(std::function<void()> call) = 0;
    // Runs `call` once on the window thread after `delay`, unless stopped first; starting it
    // again replaces a pending call.
    virtual void StartPauseTimer(std::chrono::milliseconds delay, std::function<void()> call) = 0;
    virtual void StopPauseTimer() = 0;

    // The window is going away: from now on calls from other threads return at once without
    // touching the controls, also those that are waiting for the window thread now.
    virtual void Detach() = 0;

    // News for front ends that act on how runs go; the window's controls already show it.
    // A run has started, on the window thread.
    virtual void RunStarted() {}
    // A run has ended by itself, after its last change of a control: on the worker's thread, or
    // on the window thread when no worker could start.
    virtual void RunEnded(RunEnd) {}
    // The port of `list` did not open, on the window thread, after its error box.
    virtual void PortOpenFailed(Control) {}

    // What the run is doing, on the worker's thread, for a front end that explains it: the
    // run's own news (IUpdateFeedback), passed on as they come.
    virtual void WaitStarted(PedalWait, std::chrono::milliseconds /*limit*/) {}
    virtual void WaitTimedOut() {}
    virtual void WaitEnded() {}
    virtual void PauseStarted(RunPause, std::chrono::milliseconds /*length*/) {}
    virtual void RegionStarted(const FlashRegion&) {}
    virtual void FlashChangeStarted() {}
};
