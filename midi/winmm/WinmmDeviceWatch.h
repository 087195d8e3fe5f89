#pragma once

#include "midi/ChangeCoalescer.h"
#include "midi/DeliveryThread.h"
#include "midi/DeviceChangeNotifier.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <windows.h>

// A hidden top-level window on a thread of its own that hears the system's device-change
// broadcasts (a message-only window would get none) and, once a burst has settled, reports one
// device change through the delivery thread.
class WinmmDeviceWatch
{
public:
    WinmmDeviceWatch(std::shared_ptr<DeliveryThread> delivery,
                     std::shared_ptr<DeviceChangeNotifier> changes,
                     std::chrono::milliseconds settle);
    ~WinmmDeviceWatch();
    WinmmDeviceWatch(const WinmmDeviceWatch&) = delete;
    WinmmDeviceWatch& operator=(const WinmmDeviceWatch&) = delete;

    // False when the window cannot be made or its thread cannot start: no changes then.
    bool Start();
    // The window is gone and its thread ended once this returns.
    void Stop();

private:
    void Run();
    // On the window's thread.
    bool MakeWindow();
    void Loop();
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    const std::shared_ptr<DeliveryThread> m_delivery;
    const std::shared_ptr<DeviceChangeNotifier> m_changes;
    ChangeCoalescer m_coalescer; // the window thread's
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    bool m_started = false;  // under m_mutex: the window exists, or could not be made
    HWND m_window = nullptr; // under m_mutex
    HDEVNOTIFY m_notification = nullptr;
};
