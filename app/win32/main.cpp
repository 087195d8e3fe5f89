// The desktop program on Windows: the updater window as a Win32 dialog, on the system's MIDI
// ports, with the package that this build carries as resource "BIN" 144.

#include "app/CV2xUpdatorDlg.h"
#include "app/HistoryFile.h"
#include "app/RunHistory.h"
#include "app/RunRecorder.h"
#include "app/WindowCommandLine.h"
#include "app/ZI2rAzavizeVed.h"
#include "app/win32/Win32UpdaterDialog.h"
#include "midi/CDxMidiOutSet.h"
#include "midi/MidiBackend.h"
#include "package/PackageBytes.h"

#include <commctrl.h>
#include <shellapi.h>
#include <string>
#include <vector>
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
std::vector<std::string> CommandLineArguments()
{
    std::vector<std::string> arguments;
    int count = 0;
    wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
    for (int i = 0; words != nullptr && i < count; ++i)
    {
        arguments.push_back(Narrow(words[i]));
    }
    LocalFree(words);
    return arguments;
}

// A program of the window subsystem has no console of its own. Its text goes where whoever
// started it sent the standard handle (a file or a pipe), else to the console of the command
// prompt that started it; false when there is neither.
bool WriteToCaller(DWORD standardHandle, const std::string& text)
{
    HANDLE handle = GetStdHandle(standardHandle);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
        GetFileType(handle) == FILE_TYPE_UNKNOWN)
    {
        if (!AttachConsole(ATTACH_PARENT_PROCESS))
        {
            return false;
        }
        handle = CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
        {
            return false;
        }
    }
    DWORD written = 0;
    return WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) != 0;
}

// Shows the answer to the command line where the user will see it; the exit status.
int Answer(const WindowCommandLine& line, const std::string& program)
{
    const bool error = line.action == WindowCommandLine::Action::UsageError;
    if (!WriteToCaller(error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE, line.text))
    {
        MessageBoxW(nullptr, Widen(line.text).c_str(), Widen(program).c_str(),
                    MB_OK | (error ? MB_ICONERROR : MB_ICONINFORMATION));
    }
    return error ? 2 : 0;
}
} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    const std::vector<std::string> arguments = CommandLineArguments();
    const std::string program = ProgramName(arguments.empty() ? "" : arguments[0]);
    const WindowCommandLine line = ParseWindowCommandLine(
        program, {arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end()},
        UPDATER_VERSION);
    if (line.action != WindowCommandLine::Action::OpenWindow)
    {
        return Answer(line, program);
    }

    INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);
    // The program's port set takes its count of output devices at start-up; it opens none.
    g_midiOutSet.GetDeviceCount();
    Win32Shell shell;
    theApp.InitInstance(shell);
    return 0;
}
