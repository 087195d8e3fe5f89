/*
 * Runs the updater window as a modal dialog and carries changes from other threads to the thread
 * that owns it. DialogProc finds the object behind the window, and HandleMessage passes commands,
 * device changes and destruction on to the attached logic. In the other direction the view's
 * methods wrap their control messages in OnWindowThread, which runs them in place on the window
 * thread; from another thread it queues them in m_posted and blocks until they have run or Detach
 * is called. Attach has to precede DoModal, or the logic misses its OnInitDialog call.
 */
#include "app/win32/Win32UpdaterDialog.h"

#include "app/CV2xUpdatorDlg.h"
#include "app/win32/resource.h"

#include <commctrl.h>
#include <memory>

namespace
{
// Asks the window thread to run the calls posted to it.
constexpr UINT kRunPostedCalls = WM_APP + 1;
constexpr UINT_PTR kPauseTimer = 1;

// Gives an empty string when the resource is absent, because the buffer starts zeroed; longer
// texts are cut to 255 characters and the terminator.
std::wstring LoadText(UINT id)
{
    wchar_t text[256] = {};
    LoadStringW(GetModuleHandleW(nullptr), id, text, static_cast<int>(std::size(text)));
    return text;
}
} // namespace

Win32UpdaterDialog::Win32UpdaterDialog()
    : m_hIcon(LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_MAINFRAME)))
{
}

Win32UpdaterDialog::~Win32UpdaterDialog() = default;

void Win32UpdaterDialog::Attach(CV2xUpdatorDlg& logic)
{
    m_logic = &logic;
}

void Win32UpdaterDialog::DoModal()
{
    // Recorded before the window exists, because the logic's OnInitDialog runs inside the next
    // call and its changes must count as made on the window thread; queued instead, they would
    // wait for themselves.
    m_windowThread = std::this_thread::get_id();
    DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_UPDATER_DIALOG), nullptr,
                    &Win32UpdaterDialog::DialogProc, reinterpret_cast<LPARAM>(this));
    // Later posts see no window. A caller whose queued change is dropped here goes on waiting
    // until Detach releases it.
    std::lock_guard lock(m_mutex);
    m_hwnd = nullptr;
    m_posted.clear();
}

INT_PTR CALLBACK Win32UpdaterDialog::DialogProc(HWND dialog, UINT message, WPARAM wParam,
                                                LPARAM lParam)
{
    if (message == WM_INITDIALOG)
    {
        // Messages sent before WM_INITDIALOG, such as WM_SETFONT, find this slot still zero and
        // get FALSE below.
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        auto* self = reinterpret_cast<Win32UpdaterDialog*>(lParam);
        {
            std::lock_guard lock(self->m_mutex);
            self->m_hwnd = dialog;
        }
        self->OnInitDialog();
        return TRUE; // the focus goes to the first control in tab order, "Execute"
    }
    auto* self = reinterpret_cast<Win32UpdaterDialog*>(GetWindowLongPtrW(dialog, DWLP_USER));
    return self != nullptr ? self->HandleMessage(message, wParam, lParam) : FALSE;
}

void Win32UpdaterDialog::OnInitDialog()
{
    SendMessageW(m_hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    SendMessageW(m_hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));
    // The template marks "Rescan Device" as a default button too, and the dialog manager keeps
    // the last one it creates: Enter away from a button would rescan. It presses "Execute".
    SendMessageW(m_hwnd, DM_SETDEFID, IDOK, 0);
    if (m_logic != nullptr)
    {
        m_logic->OnInitDialog();
    }
    // Calls posted before the window existed.
    PostMessageW(m_hwnd, kRunPostedCalls, 0, 0);
}

INT_PTR Win32UpdaterDialog::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message)
    {
    case WM_COMMAND:
        // Enter reaches here as the focused button's command or the default button's (IDOK).
        if (LOWORD(wParam) == IDOK && m_logic != nullptr)
        {
            m_logic->OnExecute();
            return TRUE;
        }
        if (LOWORD(wParam) == IDCANCEL)
        {
            // "Exit", Escape and the close box, during a run as well.
            EndDialog(m_hwnd, IDCANCEL);
            return TRUE;
        }
        if (LOWORD(wParam) == IDC_RESCAN && HIWORD(wParam) == BN_CLICKED && m_logic != nullptr)
        {
            m_logic->OnRescanDevice();
            return TRUE;
        }
        return FALSE;
    case WM_DEVICECHANGE:
        if (m_logic != nullptr)
        {
            m_logic->WindowProc(message, wParam, lParam);
        }
        return FALSE;
    case WM_TIMER:
        if (wParam == kPauseTimer)
        {
            // A Win32 timer repeats until killed, so this makes the pause fire once. The call is
            // moved out before it runs, so that it can start another pause without having its new
            // m_pauseCall wiped.
            KillTimer(m_hwnd, kPauseTimer);
            std::function<void()> call = std::move(m_pauseCall);
            m_pauseCall = nullptr;
            if (call)
            {
                call();
            }
            return TRUE;
        }
        return FALSE;
    case kRunPostedCalls:
        RunPostedCalls();
        return TRUE;
    case WM_PAINT:
        if (IsIconic(m_hwnd))
        {
            OnPaint();
            return TRUE;
        }
        return FALSE;
    case WM_QUERYDRAGICON:
        // One of the few messages whose answer a dialog procedure returns directly rather than
        // through DWLP_MSGRESULT.
        return reinterpret_cast<INT_PTR>(m_hIcon);
    case WM_DESTROY:
        if (m_logic != nullptr)
        {
            // The child controls still exist during WM_DESTROY, so the logic can still read them
            // here.
            m_logic->OnDestroy();
            // The logic goes soon after; nothing here may reach it again.
            m_logic = nullptr;
        }
        return FALSE;
    default:
        return FALSE;
    }
}

void Win32UpdaterDialog::OnPaint()
{
    // BeginPaint also validates the window; without it WM_PAINT would keep coming.
    PAINTSTRUCT paint;
    HDC context = BeginPaint(m_hwnd, &paint);
    SendMessageW(m_hwnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(context), 0);
    RECT client;
    GetClientRect(m_hwnd, &client);
    // Centres the icon, rounding half a pixel up: width 37 with a 32 pixel icon gives (37 - 32 +
    // 1) / 2 = 3.
    const int x = (client.right - client.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
    const int y = (client.bottom - client.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
    DrawIcon(context, x, y, m_hIcon);
    EndPaint(m_hwnd, &paint);
}

// Drains the queue in posting order, so one message may serve several posts and later ones find it
// empty. Each call is taken off the queue before it runs, so a nested message loop cannot run it
// twice, and runs without the lock, which queued changes take themselves.
void Win32UpdaterDialog::RunPostedCalls()
{
    for (;;)
    {
        std::function<void()> call;
        {
            std::lock_guard lock(m_mutex);
            if (m_posted.empty())
            {
                return;
            }
            call = std::move(m_posted.front());
            m_posted.pop_front();
        }
        call();
    }
}

// Returns without waiting. With no window yet, the call stays queued until the message that
// OnInitDialog posts.
void Win32UpdaterDialog::PostToWindowThread(std::function<void()> call)
{
    std::lock_guard lock(m_mutex);
    m_posted.push_back(std::move(call));
    if (m_hwnd != nullptr)
    {
        PostMessageW(m_hwnd, kRunPostedCalls, 0, 0);
    }
}

void Win32UpdaterDialog::OnWindowThread(const std::function<void()>& change)
{
    if (std::this_thread::get_id() == m_windowThread)
    {
        if (!m_detached)
        {
            change();
        }
        return;
    }
    // Shared with the queued call, which may still be in the queue after Detach has released the
    // caller and its stack frame is gone.
    auto done = std::make_shared<bool>(false);
    {
        std::lock_guard lock(m_mutex);
        if (m_detached || m_hwnd == nullptr)
        {
            // The change is skipped, so getters return their initial values: 0, an empty name or
            // -1.
            return;
        }
        m_posted.push_back(
            [this, change, done]
            {
                // Detach happens on this thread: while the window is not detached the caller
                // still waits, so what it lent is valid. Only the error box runs a loop in
                // which Detach can come; it has read the caller's text before that.
                if (!m_detached)
                {
                    change();
                }
                {
                    // Set under the lock, so that it cannot fall between the waiter's check and
                    // its sleep and leave the wake-up lost.
                    std::lock_guard doneLock(m_mutex);
                    *done = true;
                }
                m_callDone.notify_all();
            });
        PostMessageW(m_hwnd, kRunPostedCalls, 0, 0);
    }
    std::unique_lock lock(m_mutex);
    m_callDone.wait(lock, [&] { return *done || m_detached; });
}

HWND Win32UpdaterDialog::Item(Control control) const
{
    // The enumerator values double as the control ids in the dialog template.
    return GetDlgItem(m_hwnd, static_cast<int>(control));
}

void Win32UpdaterDialog::SetText(Control control, const std::string& text)
{
    OnWindowThread([&] { SetWindowTextW(Item(control), Widen(text).c_str()); });
}

void Win32UpdaterDialog::EnableControl(Control control, bool enabled)
{
    OnWindowThread(
        [&]
        {
            HWND item = Item(control);
            if (!enabled && GetFocus() == item)
            {
                // Not to the next control, which a stray key could press: to the read-only
                // status line, where keys do nothing.
                SendMessageW(m_hwnd, WM_NEXTDLGCTL,
                             reinterpret_cast<WPARAM>(Item(Control::StatusText)), TRUE);
            }
            EnableWindow(item, enabled ? TRUE : FALSE);
        });
}

void Win32UpdaterDialog::SetProgressRange(int32_t lower, int32_t upper)
{
    OnWindowThread([&] { SendMessageW(Item(Control::Progress), PBM_SETRANGE32, lower, upper); });
}

void Win32UpdaterDialog::SetProgressPos(int32_t position)
{
    OnWindowThread(
        [&]
        { SendMessageW(Item(Control::Progress), PBM_SETPOS, static_cast<WPARAM>(position), 0); });
}

// A worker calling this blocks until the user closes the box or Detach comes. The box runs its own
// message loop, so timers and posted calls go on meanwhile.
void Win32UpdaterDialog::ShowErrorBox(const std::string& text)
{
    OnWindowThread(
        [&]
        {
            const std::wstring message = Widen(text);
            MessageBoxW(m_hwnd, message.c_str(), LoadText(IDS_ERROR_CAPTION).c_str(),
                        MB_OK | MB_ICONERROR);
        });
}

void Win32UpdaterDialog::ClearPortList(Control list)
{
    OnWindowThread([&] { SendMessageW(Item(list), CB_RESETCONTENT, 0, 0); });
}

void Win32UpdaterDialog::AddPortName(Control list, const std::string& name)
{
    OnWindowThread(
        [&]
        {
            const std::wstring wide = Widen(name);
            SendMessageW(Item(list), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(wide.c_str()));
        });
}

int Win32UpdaterDialog::PortCount(Control list)
{
    int count = 0;
    OnWindowThread([&] { count = static_cast<int>(SendMessageW(Item(list), CB_GETCOUNT, 0, 0)); });
    return count;
}

std::string Win32UpdaterDialog::PortName(Control list, int index)
{
    std::string name;
    OnWindowThread(
        [&]
        {
            const LRESULT length = SendMessageW(Item(list), CB_GETLBTEXTLEN, index, 0);
            if (length == CB_ERR)
            {
                return;
            }
            // The reported length leaves out the terminator that CB_GETLBTEXT writes: a name of 3
            // characters needs 4, and is trimmed back to 3 below.
            std::wstring wide(static_cast<size_t>(length) + 1, L'\0');
            SendMessageW(Item(list), CB_GETLBTEXT, index, reinterpret_cast<LPARAM>(wide.data()));
            wide.resize(static_cast<size_t>(length));
            name = Narrow(wide);
        });
    return name;
}

// An index of -1 clears the selection.
void Win32UpdaterDialog::SelectPort(Control list, int index)
{
    OnWindowThread([&] { SendMessageW(Item(list), CB_SETCURSEL, static_cast<WPARAM>(index), 0); });
}

int Win32UpdaterDialog::SelectedPort(Control list)
{
    // Equals CB_ERR, so "nothing selected" and "not run" look the same to the caller.
    int index = -1;
    OnWindowThread([&] { index = static_cast<int>(SendMessageW(Item(list), CB_GETCURSEL, 0, 0)); });
    return index;
}

void Win32UpdaterDialog::SetTitle(const std::string& title)
{
    OnWindowThread([&] { SetWindowTextW(m_hwnd, Widen(title).c_str()); });
}

// Starting again while a pause runs replaces both its delay and its call, since the timer id is
// the same.
void Win32UpdaterDialog::StartPauseTimer(std::chrono::milliseconds delay,
                                         std::function<void()> call)
{
    OnWindowThread(
        [&]
        {
            m_pauseCall = std::move(call);
            SetTimer(m_hwnd, kPauseTimer, static_cast<UINT>(delay.count()), nullptr);
        });
}

void Win32UpdaterDialog::StopPauseTimer()
{
    OnWindowThread(
        [&]
        {
            KillTimer(m_hwnd, kPauseTimer);
            // KillTimer leaves a WM_TIMER that is already queued; with the call emptied, that
            // message does nothing.
            m_pauseCall = nullptr;
        });
}

// Must run on the window thread, which reads m_detached without the lock. After DoModal has
// returned there is no window, and so no timer left to kill.
void Win32UpdaterDialog::Detach()
{
    if (m_hwnd != nullptr)
    {
        KillTimer(m_hwnd, kPauseTimer);
    }
    m_pauseCall = nullptr;
    {
        std::lock_guard lock(m_mutex);
        m_detached = true;
    }
    // Releases the worker's calls that wait for this thread now.
    m_callDone.notify_all();
}
