#include "app/CV2xUpdatorDlg.h"

#include "app/WindowStrings.h"
#include "protocol/StringTable.h"

#include <utility>

namespace
{
constexpr int kTimerPeriodMs = 1;
} // namespace

CV2xUpdatorDlg::CV2xUpdatorDlg(IMidiBackend& backend, IUpdaterView& view, const ZI2rAzavizeVed& app,
                               std::span<const uint8_t> package, const UpdateTimings& timings)
    : CUpdateContext(backend, *this, package, timings), m_backend(backend), m_view(view),
      m_app(app), m_alive(std::make_shared<CV2xUpdatorDlg*>(this))
{
}

CV2xUpdatorDlg::~CV2xUpdatorDlg()
{
    if (!m_destroyed)
    {
        OnDestroy();
    }
    m_backend.SetDeviceChangeHandler(nullptr);
    // The worker uses the ports, the reply signal and the update state; the interpreter's ticks
    // use them too. Both end before any of it goes.
    JoinWorker();
    m_timer.Stop();
    m_alive.reset();
}

bool CV2xUpdatorDlg::OnInitDialog()
{
    std::weak_ptr<CV2xUpdatorDlg*> alive = m_alive;
    IUpdaterView& view = m_view;
    m_backend.SetDeviceChangeHandler(
        [alive, &view]
        {
            view.PostToWindowThread(
                [alive]
                {
                    if (auto window = alive.lock())
                    {
                        (*window)->WindowProc(WM_DEVICECHANGE, 0, 0);
                    }
                });
        });
    ScanMidiPorts();
    StartInterpreter(m_timer, kTimerPeriodMs);
    m_view.SetProgressRange(0, 100);
    m_view.SetTitle(InstanceName(m_app.GetInstanceNumber()));
    return true;
}

void CV2xUpdatorDlg::OnExecute()
{
    StartUpdate();
}

void CV2xUpdatorDlg::StartUpdate()
{
    if (m_busy == 1)
    {
        m_view.ShowErrorBox(Strings::InProgress);
        return;
    }
    const int out = m_view.SelectedPort(Control::OutPortList);
    m_midiOut.Close();
    if (m_midiOut.Open(out) != 1)
    {
        m_view.ShowErrorBox(Strings::CantOpenMidiOut);
        m_view.PortOpenFailed(Control::OutPortList);
        return;
    }
    const int in = m_view.SelectedPort(Control::InPortList);
    m_midiIn.Close();
    m_midiIn.m_deviceId = in;
    if (m_midiIn.Open() != 1)
    {
        m_view.ShowErrorBox(Strings::CantOpenMidiIn);
        m_view.PortOpenFailed(Control::InPortList);
        return;
    }
    m_runOutPort = m_view.PortName(Control::OutPortList, out);
    m_runInPort = m_view.PortName(Control::InPortList, in);
    m_view.EnableControl(Control::InPortList, false);
    m_view.EnableControl(Control::OutPortList, false);
    m_view.EnableControl(Control::Execute, false);
    m_view.EnableControl(Control::Rescan, false);
    m_busy = 1;
    m_view.RunStarted();
    BeginRun();
}

void CV2xUpdatorDlg::OnRescanDevice()
{
    ScanMidiPorts();
    EnableExecute(true);
    m_awaitingRestart = false;
    // A rescan by hand cancels the automatic one that a device change started.
    m_view.StopPauseTimer();
    m_restartPausePending = false;
    m_changeDuringPause = false;
}

intptr_t CV2xUpdatorDlg::WindowProc(uint32_t message, uintptr_t, intptr_t)
{
    // Every notification counts, whatever changed. The pause before the rescan must not freeze
    // the window; notifications during it are kept for after its rescan.
    if (message == WM_DEVICECHANGE && m_awaitingRestart)
    {
        if (m_restartPausePending)
        {
            m_changeDuringPause = true;
        }
        else
        {
            StartRestartPause();
        }
    }
    return 0;
}

void CV2xUpdatorDlg::StartRestartPause()
{
    m_restartPausePending = true;
    std::weak_ptr<CV2xUpdatorDlg*> alive = m_alive;
    m_view.StartPauseTimer(Timings().restartPause,
                           [alive]
                           {
                               if (auto window = alive.lock())
                               {
                                   (*window)->OnRestartPauseEnded();
                               }
                           });
}

void CV2xUpdatorDlg::OnRestartPauseEnded()
{
    m_restartPausePending = false;
    const bool changedDuringPause = std::exchange(m_changeDuringPause, false);
    if (!m_awaitingRestart || m_destroyed)
    {
        return;
    }
    // The run's own ports when they are back; else the table's, for a pedal that comes back in
    // its update mode under another name.
    const bool tableFound = ScanMidiPorts();
    if (ReselectRunPorts() || tableFound)
    {
        m_busy = 0;
        StartUpdate();
        m_awaitingRestart = false;
    }
    else if (changedDuringPause)
    {
        // The system may list a device only some time after it told of it: what changed during
        // the pause gets a pause and a rescan of its own, as if it had come after.
        StartRestartPause();
    }
}

void CV2xUpdatorDlg::OnDestroy()
{
    m_destroyed = true;
    m_midiOut.Close();
    m_midiIn.Close();
    // Every later wait of the worker returns at once with 255, and nothing it shows reaches
    // the window any more.
    SignalClosing();
    m_view.StopPauseTimer();
    m_view.Detach();
}

void CV2xUpdatorDlg::ReenableControls()
{
    m_view.EnableControl(Control::InPortList, true);
    m_view.EnableControl(Control::OutPortList, true);
    m_view.EnableControl(Control::Execute, true);
    m_view.EnableControl(Control::Rescan, true);
    m_busy = 0;
}

void CV2xUpdatorDlg::EnableExecute(bool enable)
{
    m_view.EnableControl(Control::Execute, enable);
}

void CV2xUpdatorDlg::ShowStatusText(const std::string& text)
{
    m_view.SetText(Control::StatusText, text);
}

void CV2xUpdatorDlg::ShowStepText(const std::string& text)
{
    m_view.SetText(Control::StepText, text);
}

void CV2xUpdatorDlg::ShowProgressRange(int32_t lower, int32_t upper)
{
    m_view.SetProgressRange(lower, upper);
}

void CV2xUpdatorDlg::ShowProgressPos(int32_t position)
{
    m_view.SetProgressPos(position);
}

void CV2xUpdatorDlg::ShowErrorBox(const std::string& text)
{
    m_view.ShowErrorBox(text);
}

void CV2xUpdatorDlg::WaitStarted(PedalWait what, std::chrono::milliseconds limit)
{
    m_view.WaitStarted(what, limit);
}

void CV2xUpdatorDlg::WaitTimedOut()
{
    m_view.WaitTimedOut();
}

void CV2xUpdatorDlg::WaitEnded()
{
    m_view.WaitEnded();
}

void CV2xUpdatorDlg::PauseStarted(RunPause what, std::chrono::milliseconds length)
{
    m_view.PauseStarted(what, length);
}

void CV2xUpdatorDlg::RegionStarted(const FlashRegion& region)
{
    m_view.RegionStarted(region);
}

void CV2xUpdatorDlg::FlashChangeStarted()
{
    m_view.FlashChangeStarted();
}

// A run that ends by itself leaves the window usable; after a completion or the pedal's request
// to restart, "Execute" stays off until a rescan, and the restart is awaited last of all.
void CV2xUpdatorDlg::RunEnded(RunEnd end)
{
    ReenableControls();
    if (end != RunEnd::Failed)
    {
        EnableExecute(false);
    }
    if (end == RunEnd::AwaitingRestart)
    {
        m_awaitingRestart = true;
    }
    m_view.RunEnded(end);
}
