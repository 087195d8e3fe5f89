#pragma once

// The updater window's behaviour, written once for every front end: it owns the ports, the
// timer that drives the reply interpreter and the update state, and talks to its controls
// through the view.

#include "app/UpdaterView.h"
#include "app/ZI2rAzavizeVed.h"
#include "midi/CDxMTimer.h"
#include "protocol/UpdateContext.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#ifndef WM_DEVICECHANGE // the platform's own where its window messages are known
constexpr uint32_t WM_DEVICECHANGE = 0x219;
#endif

// The names under which the pedal's ports are listed.
extern const char* const g_portNames[3];

// The run reports to the window, which shows it on the view's controls; the view also hears of
// run starts, run ends and ports that do not open, as news of their own.
class CV2xUpdatorDlg : private IUpdateFeedback, public CUpdateContext
{
public:
    CV2xUpdatorDlg(IMidiBackend& backend, IUpdaterView& view, const ZI2rAzavizeVed& app,
                   std::span<const uint8_t> package, const UpdateTimings& timings = kUpdateTimings);
    ~CV2xUpdatorDlg() override;

    // Handlers, on the window thread.
    bool OnInitDialog();
    void OnExecute();
    void StartUpdate();
    void OnRescanDevice();
    intptr_t WindowProc(uint32_t message, uintptr_t wParam, intptr_t lParam);
    void OnDestroy();

    bool ScanMidiPorts();

    // 1 while a run is under way: one run at a time.
    std::atomic<int32_t> m_busy{0};
    // The pedal asked to be restarted; the next device change resumes the run.
    std::atomic<bool> m_awaitingRestart{false};

private:
    // Enables both port lists, "Execute" and "Rescan Device", then clears m_busy.
    void ReenableControls();
    void EnableExecute(bool enable);

    // What the run reports, on the worker.
    void ShowStatusText(const std::string& text) override;
    void ShowStepText(const std::string& text) override;
    void ShowProgressRange(int32_t lower, int32_t upper) override;
    void ShowProgressPos(int32_t position) override;
    void ShowErrorBox(const std::string& text) override;
    void RunEnded(RunEnd end) override;
    void WaitStarted(PedalWait what, std::chrono::milliseconds limit) override;
    void WaitTimedOut() override;
    void WaitEnded() override;
    void PauseStarted(RunPause what, std::chrono::milliseconds length) override;
    void RegionStarted(const FlashRegion& region) override;
    void FlashChangeStarted() override;

    // Selects again, by name, the ports that the last run opened; false unless both are listed.
    bool ReselectRunPorts();
    void StartRestartPause();
    void OnRestartPauseEnded();

    IMidiBackend& m_backend;
    IUpdaterView& m_view;
    const ZI2rAzavizeVed& m_app;
    CDxMTimer m_timer;
    bool m_restartPausePending = false;
    // A device change arrived while the pause was pending.
    bool m_changeDuringPause = false;
    // The names of the ports that the last run opened, for its resumption.
    std::string m_runOutPort;
    std::string m_runInPort;
    bool m_destroyed = false;
    // Calls posted to the window thread run only while the window object lives.
    std::shared_ptr<CV2xUpdatorDlg*> m_alive;
};
