// The Qt updater window running an update against the simulated pedal, slowed down so that a
// run can be watched and photographed. It presses "Execute" by itself shortly after it opens.

#include "app/CV2xUpdatorDlg.h"
#include "app/qt/UpdaterDialog.h"
#include "package/PackageBytes.h"
#include "sim/MemoryPedal.h"

#include <QApplication>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    QApplication::setWindowIcon(UpdaterIcon());

    MemoryMidiBackend backend;
    PedalBehaviour behaviour;
    behaviour.ackDelayMs = 40;
    MemoryPedal pedal(backend, behaviour);

    // Instance locks of its own, so that it never takes a number from a real copy.
    QTemporaryDir lockDirectory;
    ZI2rAzavizeVed app(lockDirectory.path().toStdString());
    app.TakeInstanceNumber();

    UpdaterDialog dialog;
    {
        CV2xUpdatorDlg window(backend, dialog, app, SyntheticPackage());
        dialog.Attach(window);
        window.OnInitDialog();
        QTimer::singleShot(1000, &dialog,
                           [&dialog]
                           {
                               for (QPushButton* button : dialog.findChildren<QPushButton*>())
                               {
                                   if (button->accessibleName() == QStringLiteral("Execute"))
                                   {
                                       button->click();
                                   }
                               }
                           });
        dialog.exec();
        dialog.NotifyClosing();
    }
    return 0;
}
