// The native window as a user meets it: the real dialog procedure over dialog template 103, on a
// window thread of its own, against the simulated pedal on in-process ports, driven by window
// messages and keys as the system delivers them. Needs windows (Wine with a display).

#include "app/win32/Win32UpdaterDialog.h"

#include "app/CV2xUpdatorDlg.h"
#include "app/ZI2rAzavizeVed.h"
#include "app/win32/resource.h"
#include "package/PackageBytes.h"
#include "sim/MemoryPedal.h"
#include "tests/support/TestTimings.h"
#include "tests/support/Win32Display.h"

#include <windows.h>
// After windows.h, which they need.
#include <chrono>
#include <commctrl.h>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace std::chrono_literals;

// A bound for what the window does at once; reached only when it fails.
constexpr auto kPatience = 30s;

// Polls `condition` until it holds or the bound has passed.
template <typename Condition> bool WaitFor(Condition condition)
{
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > end)
        {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::string TextOf(HWND window)
{
    wchar_t text[512] = {};
    GetWindowTextW(window, text, static_cast<int>(std::size(text)));
    return Narrow(text);
}

std::string ClassOf(HWND window)
{
    wchar_t name[64] = {};
    GetClassNameW(window, name, static_cast<int>(std::size(name)));
    return Narrow(name);
}

std::vector<HWND> Children(HWND parent)
{
    std::vector<HWND> children;
    EnumChildWindows(
        parent,
        [](HWND child, LPARAM list) CALLBACK -> BOOL
        {
            reinterpret_cast<std::vector<HWND>*>(list)->push_back(child);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&children));
    return children;
}

// What a run needs to be seen in a chosen state: the pedal's behaviour and the limits.
struct RunSetup
{
    std::string behaviour;
    UpdateTimings timings = TestTimings();
};

class Win32DialogTest : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!CanMakeWindows())
        {
            GTEST_SKIP() << "no window can be made here (Wine without a display)";
        }
    }

    void TearDown() override { CloseWindow(); }

    // Closes the window, and an error box that it may show, as "Exit" and OK would.
    void CloseWindow()
    {
        if (!m_windowThread.joinable())
        {
            return;
        }
        PostMessageW(m_dialog, WM_COMMAND, IDCANCEL, 0);
        while (!WindowEnded())
        {
            if (HWND box = FindOnWindowThread(true))
            {
                PostMessageW(box, WM_COMMAND, IDOK, 0);
            }
            std::this_thread::sleep_for(5ms);
        }
        m_windowThread.join();
        m_dialog = nullptr;
    }

    // Opens the window as the program does and waits until it is shown.
    void Open(const RunSetup& setup = {})
    {
        std::promise<DWORD> threadId;
        m_windowDone = std::promise<void>();
        m_windowEnded = m_windowDone.get_future();
        m_windowThread = std::thread(
            [this, setup, &threadId]
            {
                threadId.set_value(GetCurrentThreadId());
                ZI2rAzavizeVed app;
                Shell shell(setup, app);
                app.InitUncountedInstance(shell);
                m_windowDone.set_value();
            });
        m_threadId = threadId.get_future().get();
        ASSERT_TRUE(WaitFor([&] { return (m_dialog = FindOnWindowThread(false)) != nullptr; }))
            << "the window did not open";
        ASSERT_TRUE(WaitFor([&] { return IsWindowVisible(m_dialog); }));
    }

    HWND Item(int id) const { return GetDlgItem(m_dialog, id); }
    std::string Text(int id) const { return TextOf(Item(id)); }
    bool Enabled(int id) const { return IsWindowEnabled(Item(id)) != FALSE; }

    HWND Focus() const
    {
        GUITHREADINFO info = {};
        info.cbSize = sizeof info;
        GetGUIThreadInfo(m_threadId, &info);
        return info.hwndFocus;
    }

    // Moves the focus as the Tab key would, on the window thread.
    void FocusOn(int id)
    {
        SendMessageW(m_dialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(Item(id)), TRUE);
        ASSERT_EQ(Focus(), Item(id));
    }

    // A key as the keyboard gives it to the focused control, through the dialog's message loop.
    void PressKey(WPARAM key) { PostMessageW(Focus(), WM_KEYDOWN, key, 0); }

    // The dialog itself, or the error box that it owns.
    HWND FindOnWindowThread(bool errorBox) const
    {
        struct Search
        {
            bool errorBox;
            HWND found = nullptr;
        } search{errorBox};
        EnumThreadWindows(
            m_threadId,
            [](HWND window, LPARAM parameter) CALLBACK -> BOOL
            {
                auto* s = reinterpret_cast<Search*>(parameter);
                const bool isDialog = GetDlgItem(window, IDC_RESCAN) != nullptr;
                if (ClassOf(window) == "#32770" && isDialog != s->errorBox)
                {
                    s->found = window;
                    return FALSE;
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&search));
        return search.found;
    }

    bool WindowEnded() { return m_windowEnded.wait_for(0s) == std::future_status::ready; }

    bool Ready() const
    {
        return Enabled(IDOK) && Enabled(IDC_IN_PORT_LIST) && Enabled(IDC_OUT_PORT_LIST) &&
               Enabled(IDC_RESCAN);
    }

    // The last change of a completed run: "Execute" stays disabled until a rescan.
    bool Finished() const
    {
        return Text(IDC_STATUS_TEXT) == "Version update completed." && !Enabled(IDOK) &&
               Enabled(IDC_IN_PORT_LIST) && Enabled(IDC_OUT_PORT_LIST) && Enabled(IDC_RESCAN);
    }

    bool Running() const
    {
        return !Enabled(IDOK) && !Enabled(IDC_IN_PORT_LIST) && !Enabled(IDC_OUT_PORT_LIST) &&
               !Enabled(IDC_RESCAN);
    }

    HWND m_dialog = nullptr;

private:
    class Shell : public IApplicationShell
    {
    public:
        Shell(const RunSetup& setup, const ZI2rAzavizeVed& app) : m_setup(setup), m_app(app) {}
        void ShowInstanceLimitMessage(const std::string&) override {}
        void RunDialog() override
        {
            PedalBehaviour behaviour;
            std::string error;
            ASSERT_TRUE(ParsePedalBehaviour(m_setup.behaviour, behaviour, error)) << error;
            MemoryMidiBackend backend;
            MemoryPedal pedal(backend, behaviour);
            Win32UpdaterDialog dialog;
            CV2xUpdatorDlg window(backend, dialog, m_app, SyntheticPackage(), m_setup.timings);
            dialog.Attach(window);
            dialog.DoModal();
        }

    private:
        RunSetup m_setup;
        const ZI2rAzavizeVed& m_app;
    };

    DWORD m_threadId = 0;
    std::thread m_windowThread;
    std::promise<void> m_windowDone;
    std::future<void> m_windowEnded;
};

TEST_F(Win32DialogTest, TheTemplateGivesTheDescribedControlsAndTexts)
{
    Open();
    struct Expected
    {
        int id;
        const char* className;
        const char* text;
        LONG style; // bits that must be set
    };
    // In template order, which is also the tab order. A combo box hands its scroll bar to its
    // list, and the progress bar takes its border off to draw its own: those bits are not
    // looked for.
    const std::string port = MemoryPedal::kDefaultName; // preselected
    const Expected controls[] = {
        {IDOK, "Button", "Execute", BS_DEFPUSHBUTTON | WS_TABSTOP},
        {IDCANCEL, "Button", "Exit", WS_TABSTOP},
        {-1, "Static", "MIDI IN", SS_LEFT | WS_GROUP},
        {-1, "Static", "MIDI OUT", SS_LEFT | WS_GROUP},
        {IDC_IN_PORT_LIST, "ComboBox", port.c_str(), CBS_DROPDOWNLIST | WS_TABSTOP},
        {IDC_OUT_PORT_LIST, "ComboBox", port.c_str(), CBS_DROPDOWNLIST | WS_TABSTOP},
        {IDC_PROGRESS, "msctls_progress32", "", 0},
        {IDC_STATUS_TEXT, "Edit", "", ES_AUTOHSCROLL | ES_READONLY | WS_TABSTOP},
        {IDC_RESCAN, "Button", "Rescan Device", WS_TABSTOP},
        {IDC_PICTURE, "Static", "", SS_BITMAP},
        {IDC_STEP_TEXT, "Edit", "", ES_AUTOHSCROLL | ES_READONLY | WS_TABSTOP},
    };
    HWND item = GetWindow(m_dialog, GW_CHILD);
    for (const Expected& control : controls)
    {
        SCOPED_TRACE(control.text);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(GetDlgCtrlID(item), control.id);
        EXPECT_EQ(ClassOf(item), control.className);
        EXPECT_EQ(TextOf(item), control.text);
        const LONG style = GetWindowLongW(item, GWL_STYLE);
        EXPECT_EQ(style & control.style, control.style);
        EXPECT_TRUE(IsWindowEnabled(item));
        EXPECT_TRUE(IsWindowVisible(item));
        item = GetWindow(item, GW_HWNDNEXT);
    }
    EXPECT_EQ(item, nullptr) << "a control more than the template has";

    EXPECT_EQ(TextOf(m_dialog), InstanceName(1));
    EXPECT_NE(SendMessageW(m_dialog, WM_GETICON, ICON_BIG, 0), 0);
    EXPECT_NE(SendMessageW(m_dialog, WM_GETICON, ICON_SMALL, 0), 0);
    EXPECT_EQ(SendMessageW(Item(IDC_PROGRESS), PBM_GETRANGE, FALSE, 0), 100);
}

TEST_F(Win32DialogTest, ExecuteIsTheDefaultButtonAndHasTheFocusAtFirst)
{
    Open();
    const LRESULT defaultId = SendMessageW(m_dialog, DM_GETDEFID, 0, 0);
    EXPECT_EQ(HIWORD(defaultId), DC_HASDEFID);
    EXPECT_EQ(LOWORD(defaultId), IDOK);
    EXPECT_EQ(Focus(), Item(IDOK));
}

// Enter away from a button presses "Execute"; on a button it presses that button. The run
// disables the focused control, and the focus goes to the read-only status line, where a stray
// key does nothing, never to "Exit".
TEST_F(Win32DialogTest, EnterStartsARunAndTheFocusGoesWhereNoKeyActs)
{
    for (int focused : {IDOK, IDC_IN_PORT_LIST, IDC_OUT_PORT_LIST})
    {
        SCOPED_TRACE(focused);
        Open();
        FocusOn(focused);
        PressKey(VK_RETURN);
        ASSERT_TRUE(WaitFor([&] { return Finished(); }));
        EXPECT_EQ(Focus(), Item(IDC_STATUS_TEXT));
        EXPECT_FALSE(WindowEnded());
        CloseWindow();
    }
}

// A run that waits for the pedal's answer to the first erase, for as long as a test needs.
RunSetup StuckInErase()
{
    RunSetup setup;
    setup.behaviour = "drop-every=1"; // the erase is never answered
    setup.timings.eraseWait = 600s;
    return setup;
}

TEST_F(Win32DialogTest, AStrayKeyDuringARunChangesNothing)
{
    Open(StuckInErase());
    SendMessageW(m_dialog, WM_COMMAND, IDOK, 0);
    ASSERT_TRUE(WaitFor([&] { return Text(IDC_STATUS_TEXT) == "Erasing Flash memory."; }));
    EXPECT_TRUE(Running());
    EXPECT_EQ(Focus(), Item(IDC_STATUS_TEXT));
    PressKey(VK_RETURN);
    PressKey(VK_SPACE);
    // Posted after the keys, so handled after them: once it has taken effect, so have they.
    constexpr LPARAM kMarker = 1234;
    PostMessageW(Item(IDC_STEP_TEXT), EM_SETLIMITTEXT, kMarker, 0);
    ASSERT_TRUE(WaitFor(
        [&] { return SendMessageW(Item(IDC_STEP_TEXT), EM_GETLIMITTEXT, 0, 0) == kMarker; }));
    // No "In Progress." box, and the run goes on.
    EXPECT_EQ(FindOnWindowThread(true), nullptr);
    EXPECT_TRUE(Running());
    EXPECT_EQ(Text(IDC_STATUS_TEXT), "Erasing Flash memory.");
}

TEST_F(Win32DialogTest, EnterOnRescanDeviceRescansInsteadOfRunning)
{
    Open();
    SendMessageW(m_dialog, WM_COMMAND, IDOK, 0);
    ASSERT_TRUE(WaitFor([&] { return Finished(); }));
    FocusOn(IDC_RESCAN);
    PressKey(VK_RETURN);
    // "Rescan Device" enables "Execute" again; a run would have left it disabled.
    ASSERT_TRUE(WaitFor([&] { return Enabled(IDOK); }));
    EXPECT_EQ(Text(IDC_STATUS_TEXT), "Version update completed.");
}

TEST_F(Win32DialogTest, AWholeRunShowsItsProgressAndEndsFinished)
{
    Open();
    SendMessageW(Item(IDOK), BM_CLICK, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return Finished(); }));
    const std::string steps = Text(IDC_STEP_TEXT);
    const size_t slash = steps.find('/');
    ASSERT_NE(slash, std::string::npos) << steps;
    EXPECT_EQ(steps.substr(0, slash), steps.substr(slash + 1));
    const auto upper = SendMessageW(Item(IDC_PROGRESS), PBM_GETRANGE, FALSE, 0);
    EXPECT_EQ(SendMessageW(Item(IDC_PROGRESS), PBM_GETPOS, 0, 0), upper);
    EXPECT_EQ(FindOnWindowThread(true), nullptr);
}

// "Exit", Escape, Enter on "Exit" and the close box end the window, during a run as well: the
// worker waiting in a flash step ends without a message, long before its limit.
TEST_F(Win32DialogTest, ClosingMidRunEndsTheWindowAndItsRun)
{
    const std::function<void()> closers[] = {
        [this] { SendMessageW(Item(IDCANCEL), BM_CLICK, 0, 0); },
        [this] { PressKey(VK_ESCAPE); },
        [this]
        {
            FocusOn(IDCANCEL);
            PressKey(VK_RETURN);
        },
        [this] { PostMessageW(m_dialog, WM_SYSCOMMAND, SC_CLOSE, 0); },
    };
    int closer = 0;
    for (const auto& close : closers)
    {
        SCOPED_TRACE(closer++);
        Open(StuckInErase());
        SendMessageW(m_dialog, WM_COMMAND, IDOK, 0);
        ASSERT_TRUE(WaitFor([&] { return Text(IDC_STATUS_TEXT) == "Erasing Flash memory."; }));
        ASSERT_TRUE(Running());
        close();
        ASSERT_TRUE(WaitFor([&] { return WindowEnded(); })) << "the window did not close";
        EXPECT_FALSE(IsWindow(m_dialog));
        EXPECT_EQ(FindOnWindowThread(true), nullptr);
        CloseWindow();
    }
}

// Every error box: owned by the window, the text, the caption "Error", one OK button and the
// error icon; after OK the window is ready for another run.
TEST_F(Win32DialogTest, AnErrorBoxShowsTheFailureAndOkMakesTheWindowReady)
{
    struct Case
    {
        const char* behaviour;
        bool deselectInput; // nothing selected in the input list
        const char* text;
    };
    const Case cases[] = {
        {"battery-low", false, "Low Battery"},
        {"refuse-version", false, "Cannot be updated to this version."},
        {"identity=01020304", false, "Illegal device connected."},
        {"", true, "Can't open MIDI In device."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        RunSetup setup;
        setup.behaviour = c.behaviour;
        Open(setup);
        if (c.deselectInput)
        {
            SendMessageW(Item(IDC_IN_PORT_LIST), CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
        }
        PostMessageW(m_dialog, WM_COMMAND, IDOK, 0);
        HWND box = nullptr;
        ASSERT_TRUE(WaitFor([&] { return (box = FindOnWindowThread(true)) != nullptr; }));
        ASSERT_TRUE(WaitFor([&] { return IsWindowVisible(box); }));
        EXPECT_EQ(TextOf(box), "Error");
        EXPECT_EQ(GetWindow(box, GW_OWNER), m_dialog);
        std::vector<std::string> buttons;
        bool hasText = false;
        bool hasIcon = false;
        for (HWND child : Children(box))
        {
            const LONG style = GetWindowLongW(child, GWL_STYLE);
            if (ClassOf(child) == "Button")
            {
                buttons.push_back(TextOf(child));
            }
            else if (ClassOf(child) == "Static" && (style & SS_TYPEMASK) == SS_ICON)
            {
                hasIcon = SendMessageW(child, STM_GETICON, 0, 0) ==
                          reinterpret_cast<LRESULT>(LoadIconA(nullptr, IDI_ERROR));
            }
            else if (ClassOf(child) == "Static")
            {
                hasText = hasText || TextOf(child) == c.text;
            }
        }
        EXPECT_EQ(buttons, std::vector<std::string>{"OK"});
        EXPECT_TRUE(hasText);
        EXPECT_TRUE(hasIcon);

        SendMessageW(box, WM_COMMAND, IDOK, 0);
        ASSERT_TRUE(WaitFor([&] { return !IsWindow(box) && Ready(); }));
        CloseWindow();
    }
}

} // namespace
