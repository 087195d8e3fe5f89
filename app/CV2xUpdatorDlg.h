#pragma once

// The updater window's behaviour, written once for every front end: it owns the ports, the
// timer that drives the reply interpreter and the update state, and talks to its controls
// through the view.

#include "app/UpdaterView.h"
#include "app/ZI2rAzavizeVed.h"
#include "midi/CDxMTimer.h"
#include "protocol/UpdateContext.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

constexpr uint32_t WM_DEVICECHANGE = 0x219;

// The names under which the pedal's ports are listed.
extern const char* const g_portNames[3];

class CV2xUpdatorDlg : public CUpdateContext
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

private:
    // Selects again, by name, the ports that the last run opened; false unless both are listed.
    bool ReselectRunPorts();
    void OnRestartPauseEnded();
    void OnWorkerEnded() override;

    IMidiBackend& m_backend;
    IUpdaterView& m_view;
    const ZI2rAzavizeVed& m_app;
    CDxMTimer m_timer;
    bool m_restartPausePending = false;
    // The names of the ports that the last run opened, for its resumption.
    std::string m_runOutPort;
    std::string m_runInPort;
    bool m_destroyed = false;
    // Calls posted to the window thread run only while the window object lives.
    std::shared_ptr<CV2xUpdatorDlg*> m_alive;
};
