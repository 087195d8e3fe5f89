#pragma once

// What the updater window's logic needs of the toolkit that draws it: the controls of the
// update run, the two port lists, the title, and the window thread's event loop.

#include "protocol/UpdateFeedback.h"

#include <chrono>
#include <functional>
#include <string>

class IUpdaterView : public IUpdateFeedback
{
public:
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
    // An update run has ended, on the worker's thread.
    virtual void RunEnded() {}
};
