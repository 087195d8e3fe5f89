/*
 * Turns the system's device-change messages into calls of the shared notifier. Start launches a
 * thread that makes the window and then loops over its messages, and waits until that thread says
 * how it went. WindowProc runs on the same thread, from inside the loop's message calls, and only
 * announces a change to the coalescer; the loop sleeps until the coalescer's due time and then
 * posts the notification to the delivery thread. The mutex guards just the window handle and the
 * started flag, which other threads read.
 */
#include "midi/winmm/WinmmDeviceWatch.h"

#include <dbt.h>
#include <system_error>
#include <utility>

namespace
{
using Clock = ChangeCoalescer::Clock;

constexpr wchar_t kWindowClass[] = L"UpdaterMidiDeviceWatch";

bool IsDeviceChange(WPARAM event)
{
    // Requests and warnings that precede a removal are left out, since nothing has changed yet.
    return event == DBT_DEVNODES_CHANGED || event == DBT_DEVICEARRIVAL ||
           event == DBT_DEVICEREMOVECOMPLETE;
}
} // namespace

WinmmDeviceWatch::WinmmDeviceWatch(std::shared_ptr<DeliveryThread> delivery,
                                   std::shared_ptr<DeviceChangeNotifier> changes,
                                   std::chrono::milliseconds settle)
    : m_delivery(std::move(delivery)), m_changes(std::move(changes)), m_coalescer(settle)
{
}

WinmmDeviceWatch::~WinmmDeviceWatch()
{
    Stop();
}

bool WinmmDeviceWatch::Start()
{
    try
    {
        m_thread = std::thread([this] { Run(); });
    }
    catch (const std::system_error&)
    {
        return false;
    }
    std::unique_lock lock(m_mutex);
    // The predicate also covers a thread that reported before this wait began. When no window was
    // made, Run simply returns and Stop still joins the thread.
    m_ready.wait(lock, [this] { return m_started; });
    return m_window != nullptr;
}

void WinmmDeviceWatch::Stop()
{
    {
        std::lock_guard guard(m_mutex);
        if (m_window != nullptr)
        {
            // Posted, not sent: the close has to run on the window's own thread, and its
            // WM_DESTROY step takes m_mutex, which is held here. That same lock keeps the window
            // from being destroyed between the check and the post.
            PostMessageW(m_window, WM_CLOSE, 0, 0);
        }
    }
    if (m_thread.joinable())
    {
        m_thread.join();
    }
}

void WinmmDeviceWatch::Run()
{
    const bool made = MakeWindow();
    {
        std::lock_guard guard(m_mutex);
        // Set on failure too, or Start would wait for ever.
        m_started = true;
    }
    m_ready.notify_all();
    if (made)
    {
        Loop();
    }
}

bool WinmmDeviceWatch::MakeWindow()
{
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &WindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = kWindowClass;
    // Already registered by another back-end of this process: that is as good.
    RegisterClassExW(&windowClass);
    HWND window = CreateWindowExW(0, kWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                  windowClass.hInstance, this);
    if (window == nullptr)
    {
        return false;
    }
    // Arrivals and departures of every kind of device, beyond what is broadcast to all.
    DEV_BROADCAST_DEVICEINTERFACE_W filter = {};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    m_notification = RegisterDeviceNotificationW(
        window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
    std::lock_guard guard(m_mutex);
    m_window = window;
    return true;
}

void WinmmDeviceWatch::Loop()
{
    for (;;)
    {
        DWORD timeout = INFINITE;
        if (const auto due = m_coalescer.Due())
        {
            // Rounded up so that the wait does not end just short of the due time: 0.4 ms left
            // becomes 1, where 0 would make the loop spin. A time already past gives 0, no wait.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
            timeout = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, timeout, QS_ALLINPUT);
        MSG message;
        // Run after each wake, even with nothing queued: broadcasts are sent messages, which
        // PeekMessageW passes straight to WindowProc without returning them.
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
        {
            if (message.message == WM_QUIT)
            {
                return;
            }
            DispatchMessageW(&message);
        }
        if (m_coalescer.TakeDue(Clock::now()))
        {
            // The task holds its own share of the notifier and not this object, which may be gone
            // when the task runs.
            m_delivery->Post([changes = m_changes] { changes->Notify(); });
        }
    }
}

LRESULT CALLBACK WinmmDeviceWatch::WindowProc(HWND window, UINT message, WPARAM wParam,
                                              LPARAM lParam)
{
    if (message == WM_NCCREATE)
    {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    // Null for a message that comes before WM_NCCREATE has stored the pointer, hence the checks
    // below.
    auto* watch = reinterpret_cast<WinmmDeviceWatch*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message)
    {
    case WM_DEVICECHANGE:
        if (watch != nullptr && IsDeviceChange(wParam))
        {
            watch->m_coalescer.Announce(Clock::now());
        }
        return TRUE;
    case WM_CLOSE:
        if (watch != nullptr && watch->m_notification != nullptr)
        {
            UnregisterDeviceNotification(watch->m_notification);
        }
        DestroyWindow(window);
        return 0;
    case WM_DESTROY:
        if (watch != nullptr)
        {
            std::lock_guard guard(watch->m_mutex);
            // A later Stop then posts nothing to a dead handle.
            watch->m_window = nullptr;
        }
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}
