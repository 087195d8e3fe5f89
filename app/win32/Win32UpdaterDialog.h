#pragma once

// The updater window as a plain Win32 dialog over dialog template 103: the dialog procedure
// does what the framework's dialog class would, and forwards the user's actions to the window
// logic. Calls from other threads reach the window thread through a message and return once
// the control has changed.

#include "app/UpdaterView.h"
#include "app/WideText.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <windows.h>

class CV2xUpdatorDlg;

class Win32UpdaterDialog : public IUpdaterView
{
public:
    Win32UpdaterDialog();
    ~Win32UpdaterDialog() override;
    Win32UpdaterDialog(const Win32UpdaterDialog&) = delete;
    Win32UpdaterDialog& operator=(const Win32UpdaterDialog&) = delete;

    // The logic whose handlers the controls call; it must outlive the modal run.
    void Attach(CV2xUpdatorDlg& logic);
    // Creates the window from its template and runs it modally until it closes.
    void DoModal();
    // The window while it is shown, else none.
    HWND Handle() const { return m_hwnd; }

    void SetText(Control control, const std::string& text) override;
    void EnableControl(Control control, bool enabled) override;
    void SetProgressRange(int32_t lower, int32_t upper) override;
    void SetProgressPos(int32_t position) override;
    void ShowErrorBox(const std::string& text) override;

    void ClearPortList(Control list) override;
    void AddPortName(Control list, const std::string& name) override;
    int PortCount(Control list) override;
    std::string PortName(Control list, int index) override;
    void SelectPort(Control list, int index) override;
    int SelectedPort(Control list) override;
    void SetTitle(const std::string& title) override;

    void PostToWindowThread(std::function<void()> call) override;
    void StartPauseTimer(std::chrono::milliseconds delay, std::function<void()> call) override;
    void StopPauseTimer() override;
    void Detach() override;

private:
    static INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void OnInitDialog();
    void OnPaint();
    void RunPostedCalls();

    // Runs `change` on the window thread and returns when it has run; off the window thread
    // it returns at once, without running it, once the window is detached.
    void OnWindowThread(const std::function<void()>& change);
    HWND Item(Control control) const;

    HWND m_hwnd = nullptr;
    HICON m_hIcon = nullptr;
    HICON m_hSmallIcon = nullptr;
    std::thread::id m_windowThread;
    CV2xUpdatorDlg* m_logic = nullptr;
    std::function<void()> m_pauseCall;

    // Guards the posted calls, m_detached and the completion of calls from other threads.
    std::mutex m_mutex;
    std::condition_variable m_callDone;
    std::deque<std::function<void()>> m_posted;
    bool m_detached = false;
};
