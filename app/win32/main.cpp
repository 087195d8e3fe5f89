// The desktop program on Windows: the updater window as a Win32 dialog, on the system's MIDI
// ports, with the package that this build carries as resource "BIN" 144.

#include "app/CV2xUpdatorDlg.h"
#include "app/HistoryFile.h"
#include "app/RunHistory.h"
#include "app/RunRecorder.h"
#include "app/ZI2rAzavizeVed.h"
#include "app/win32/Win32UpdaterDialog.h"
#include "midi/CDxMidiOutSet.h"
#include "midi/MidiBackend.h"
#include "package/PackageBytes.h"

#include <commctrl.h>
#include <windows.h>

namespace
{
class Win32Shell : public IApplicationShell
{
public:
    void ShowInstanceLimitMessage(const std::string& text) override
    {
        // The caption is the program's name, as the executable is called.
        wchar_t path[MAX_PATH] = {};
        GetModuleFileNameW(nullptr, path, MAX_PATH);
        std::wstring name = path;
        name = name.substr(name.find_last_of(L"\\/") + 1);
        name = name.substr(0, name.rfind(L'.'));
        MessageBoxW(nullptr, Widen(text).c_str(), name.c_str(), MB_OK | MB_ICONWARNING);
    }

    void RunDialog() override
    {
        Win32UpdaterDialog dialog;
        // The window shows nothing of the history; a history that cannot be kept is let be.
        RunHistory history(DefaultHistoryPath(), nullptr);
        RunRecorder recorder(dialog, history, "updater", {"carried", CarriedPackage()});
        // The logic goes first: it waits for a worker that may still be running, and the
        // dialog stays valid for it until then.
        CV2xUpdatorDlg window(SystemMidiBackend(), recorder, theApp, CarriedPackage());
        recorder.Watch(window);
        dialog.Attach(window);
        dialog.DoModal();
    }
};
} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);
    // The program's port set takes its count of output devices at start-up; it opens none.
    g_midiOutSet.GetDeviceCount();
    Win32Shell shell;
    theApp.InitInstance(shell);
    return 0;
}
