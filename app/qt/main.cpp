// The desktop program: the updater window on Qt Widgets, on the system's MIDI ports, with the
// package that this build carries.

#include "app/CV2xUpdatorDlg.h"
#include "app/HistoryFile.h"
#include "app/RunHistory.h"
#include "app/RunRecorder.h"
#include "app/WindowCommandLine.h"
#include "app/ZI2rAzavizeVed.h"
#include "app/qt/UpdaterDialog.h"
#include "midi/CDxMidiOutSet.h"
#include "midi/MidiBackend.h"
#include "package/PackageBytes.h"

#include <QApplication>
#include <QMessageBox>
#include <cstdio>

namespace
{
class QtShell : public IApplicationShell
{
public:
    void ShowInstanceLimitMessage(const std::string& text) override
    {
        // The caption is the program's name, as the executable is called.
        QMessageBox::warning(nullptr, QCoreApplication::applicationName(),
                             QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    }

    void RunDialog() override
    {
        UpdaterDialog dialog;
        // The window shows nothing of the history; a history that cannot be kept is let be.
        RunHistory history(DefaultHistoryPath(), nullptr);
        RunRecorder recorder(dialog, history, "updater", {"carried", CarriedPackage()});
        {
            CV2xUpdatorDlg window(SystemMidiBackend(), recorder, theApp, CarriedPackage());
            recorder.Watch(window);
            dialog.Attach(window);
            window.OnInitDialog();
            dialog.exec();
            dialog.NotifyClosing();
            // The logic goes first: it waits for a worker that may still be running, and the
            // dialog stays valid for it until then.
        }
    }
};
} // namespace

int main(int argc, char* argv[])
{
    // Answered before QApplication, which needs a display.
    const WindowCommandLine line =
        ParseWindowCommandLine(ProgramName(argc > 0 ? argv[0] : ""),
                               {argv + (argc > 0 ? 1 : 0), argv + argc}, UPDATER_VERSION);
    switch (line.action)
    {
    case WindowCommandLine::Action::ShowHelp:
    case WindowCommandLine::Action::ShowVersion:
        std::fputs(line.text.c_str(), stdout);
        return 0;
    case WindowCommandLine::Action::UsageError:
        std::fputs(line.text.c_str(), stderr);
        return 2;
    case WindowCommandLine::Action::OpenWindow:
        break;
    }

    QApplication application(argc, argv);
    QGuiApplication::setDesktopFileName(QStringLiteral("org.example.PedalFirmwareUpdater"));
    QApplication::setWindowIcon(UpdaterIcon());
    // The program's port set takes its count of output devices at start-up; it opens none.
    g_midiOutSet.GetDeviceCount();
    QtShell shell;
    theApp.InitInstance(shell);
    return 0;
}
