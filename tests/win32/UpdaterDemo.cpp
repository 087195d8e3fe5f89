// The Win32 updater window against the simulated pedal on in-process ports: a test build for
// watching and driving the native window (under Wine, for instance). It takes the program's
// own instance numbers, so that a 21st copy shows the instance-limit box.
//   updater-demo.exe [BEHAVIOUR]    e.g. ack-delay=40, or battery-low

#include "app/CV2xUpdatorDlg.h"
#include "app/ZI2rAzavizeVed.h"
#include "app/win32/Win32UpdaterDialog.h"
#include "package/PackageBytes.h"
#include "sim/MemoryPedal.h"

#include <commctrl.h>
#include <shellapi.h>
#include <windows.h>

namespace
{
class DemoShell : public IApplicationShell
{
public:
    explicit DemoShell(const PedalBehaviour& behaviour) : m_behaviour(behaviour) {}

    void ShowInstanceLimitMessage(const std::string& text) override
    {
        MessageBoxW(nullptr, Widen(text).c_str(), L"updater-demo", MB_OK | MB_ICONWARNING);
    }

    void RunDialog() override
    {
        MemoryMidiBackend backend;
        MemoryPedal pedal(backend, m_behaviour);
        Win32UpdaterDialog dialog;
        CV2xUpdatorDlg window(backend, dialog, theApp, SyntheticPackage());
        dialog.Attach(window);
        dialog.DoModal();
    }

private:
    PedalBehaviour m_behaviour;
};
} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    const std::string text = count > 1 ? Narrow(arguments[1]) : std::string("ack-delay=40");
    LocalFree(arguments);
    PedalBehaviour behaviour;
    std::string error;
    if (!ParsePedalBehaviour(text, behaviour, error))
    {
        MessageBoxW(nullptr, Widen(error).c_str(), L"updater-demo", MB_OK | MB_ICONERROR);
        return 2;
    }
    INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);
    DemoShell shell(behaviour);
    theApp.InitInstance(shell);
    return 0;
}
