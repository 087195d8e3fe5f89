/*
 * Holds one wrapped view by reference and hands arguments and results straight through, so that
 * view must outlive this object. A derived class that overrides a method has to call the base
 * version or go through View() if the wrapped view is still to hear of it. Calls that the wrapped
 * view makes on itself do not pass through here.
 */
#pragma once

// A view that passes every call on to another, for those that stand between the window's
// logic and its view to note or add something: they override only what concerns them.

#include "app/UpdaterView.h"

class ForwardingView : public IUpdaterView
{
public:
    explicit ForwardingView(IUpdaterView& view) : m_view(view) {}

    void SetText(Control control, const std::string& text) override
    {
        m_view.SetText(control, text);
    }
    void EnableControl(Control control, bool enabled) override
    {
        m_view.EnableControl(control, enabled);
    }
    void SetProgressRange(int32_t lower, int32_t upper) override
    {
        m_view.SetProgressRange(lower, upper);
    }
    void SetProgressPos(int32_t position) override { m_view.SetProgressPos(position); }
    void ShowErrorBox(const std::string& text) override { m_view.ShowErrorBox(text); }
    void ClearPortList(Control list) override { m_view.ClearPortList(list); }
    void AddPortName(Control list, const std::string& name) override
    {
        m_view.AddPortName(list, name);
    }
    int PortCount(Control list) override { return m_view.PortCount(list); }
    std::string PortName(Control list, int index) override { return m_view.PortName(list, index); }
    void SelectPort(Control list, int index) override { m_view.SelectPort(list, index); }
    int SelectedPort(Control list) override { return m_view.SelectedPort(list); }
    void SetTitle(const std::string& title) override { m_view.SetTitle(title); }
    void PostToWindowThread(std::function<void()> call) override
    {
        // The callable arrives by value and is moved on, which spares a copy of what it captured.
        m_view.PostToWindowThread(std::move(call));
    }
    void StartPauseTimer(std::chrono::milliseconds delay, std::function<void()> call) override
    {
        m_view.StartPauseTimer(delay, std::move(call));
    }
    void StopPauseTimer() override { m_view.StopPauseTimer(); }
    void Detach() override { m_view.Detach(); }
    void RunStarted() override { m_view.RunStarted(); }
    // CV2xUpdatorDlg calls this last, after it has enabled the controls again and, unless the run
    // failed, turned Execute off; an override therefore acts on the final state of the controls.
    void RunEnded(RunEnd end) override { m_view.RunEnded(end); }
    // Follows the error box for the same port. StartUpdate returns before RunStarted in this case,
    // so an override must not expect a run to follow.
    void PortOpenFailed(Control list) override { m_view.PortOpenFailed(list); }
    void WaitStarted(PedalWait what, std::chrono::milliseconds limit) override
    {
        m_view.WaitStarted(what, limit);
    }
    void WaitTimedOut() override { m_view.WaitTimedOut(); }
    void WaitEnded() override { m_view.WaitEnded(); }
    void PauseStarted(RunPause what, std::chrono::milliseconds length) override
    {
        m_view.PauseStarted(what, length);
    }
    void RegionStarted(const FlashRegion& region) override { m_view.RegionStarted(region); }
    void FlashChangeStarted() override { m_view.FlashChangeStarted(); }

protected:
    // Lets a derived class reach the wrapped view directly, without running into its own
    // overrides.
    IUpdaterView& View() { return m_view; }

private:
    IUpdaterView& m_view;
};
