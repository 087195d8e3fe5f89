// The Qt updater window with its logic, on in-process ports with the simulated pedal: what a
// user sees and does, from the keyboard and the mouse, on the offscreen platform.

#include "app/qt/UpdaterDialog.h"

#include "app/CV2xUpdatorDlg.h"
#include "app/WindowStrings.h"
#include "package/PackageBytes.h"
#include "protocol/Messages.h"
#include "protocol/StringTable.h"
#include "sim/MemoryPedal.h"
#include "tests/support/TestTimings.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace
{
// The longest wait for a run, in milliseconds. The waiting macros go on as soon as their condition
// holds, so the full time is spent only on a failure.
constexpr int kRunLimitMs = 30000;

// The program's dialog, counting the ends of update runs: the worker's last change of a control
// comes just before that.
class ObservedDialog : public UpdaterDialog
{
public:
    // Counts every end alike, whatever its kind, so a test that needs a successful run must also
    // look at the status text. The counter is atomic so that the test can poll it whichever thread
    // reports the end.
    void RunEnded(RunEnd) override { ++m_runsEnded; }
    int RunsEnded() const { return m_runsEnded.load(); }

private:
    std::atomic<int> m_runsEnded{0};
};

// The window as the program runs it, on the simulated pedal.
struct Session
{
    // Builds the parts in the order they depend on each other: the pedal first, so that its ports
    // exist when OnInitDialog fills the lists, then the dialog, then the logic that takes a
    // reference to it. Attach closes the circle, and the dialog is shown last.
    explicit Session(const QString& behaviour = {}, const UpdateTimings& timings = TestTimings(),
                     bool withPedal = true)
        : app(lockDirectory.path().toStdString())
    {
        if (withPedal)
        {
            PedalBehaviour parsed;
            std::string error;
            if (!ParsePedalBehaviour(behaviour.toStdString(), parsed, error))
            {
                // Ends the whole test program, since a misspelt behaviour in a test would
                // otherwise run against a pedal it did not ask for.
                qFatal("bad pedal behaviour: %s", error.c_str());
            }
            // The pedal goes away 20 ms after its answer, before the window may be awaiting it;
            // its return must come after, as a pedal that a person restarts does.
            pedal = std::make_unique<MemoryPedal>(backend, parsed, MemoryPedal::kDefaultName,
                                                  std::chrono::milliseconds(1000));
        }
        app.TakeInstanceNumber();
        dialog = std::make_unique<ObservedDialog>();
        window =
            std::make_unique<CV2xUpdatorDlg>(backend, *dialog, app, SyntheticPackage(), timings);
        dialog->Attach(*window);
        window->OnInitDialog();
        dialog->show();
    }

    // The logic goes before the dialog, because its worker may still be changing the dialog's
    // controls until the logic has waited for it. A test that has already reset both pointers gets
    // here with null ones; the check and the resets allow for that.
    ~Session()
    {
        if (dialog)
        {
            dialog->NotifyClosing();
        }
        window.reset();
        dialog.reset();
    }

    // Searches all descendants and returns the first of the wanted type with this name. A missing
    // control ends the program through qFatal, so callers use the result without a null check. It
    // needs a living dialog and must not be called after dialog.reset().
    template <typename Widget> Widget* Find(const QString& accessibleName) const
    {
        for (Widget* widget : dialog->findChildren<Widget*>())
        {
            if (widget->accessibleName() == accessibleName)
            {
                return widget;
            }
        }
        qFatal("no control named %s", qPrintable(accessibleName));
    }

    QPushButton* Execute() const { return Find<QPushButton>(QStringLiteral("Execute")); }
    QPushButton* Exit() const { return Find<QPushButton>(QStringLiteral("Exit")); }
    QPushButton* Rescan() const { return Find<QPushButton>(QStringLiteral("Rescan Device")); }
    QComboBox* InList() const { return Find<QComboBox>(QStringLiteral("MIDI IN")); }
    QComboBox* OutList() const { return Find<QComboBox>(QStringLiteral("MIDI OUT")); }
    QLineEdit* Status() const { return Find<QLineEdit>(QStringLiteral("Status")); }
    QLineEdit* Step() const { return Find<QLineEdit>(QStringLiteral("Step")); }
    QProgressBar* Progress() const { return Find<QProgressBar>(QStringLiteral("Progress")); }

    // Declared before app, whose initializer reads its path. Members are destroyed in reverse, so
    // the directory and the back-end outlast everything that was built on them.
    QTemporaryDir lockDirectory;
    MemoryMidiBackend backend;
    std::unique_ptr<MemoryPedal> pedal;
    ZI2rAzavizeVed app;
    std::unique_ptr<ObservedDialog> dialog;
    std::unique_ptr<CV2xUpdatorDlg> window;
};

// What an error box showed, seen by a user who then presses its OK button.
struct SeenBox
{
    QString caption;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    int buttons = 0;
    bool hasOk = false;
    // Read while the box is still open. It tells a box raised during a run, with "Execute" locked,
    // from one raised before any run began.
    bool executeEnabled = false;
};

// Presses OK on every message box that appears from now on, and records each.
class BoxCloser
{
public:
    // Polls every 10 ms instead of waiting in the test, because a box opened by a click runs its
    // own event loop and the click does not return until the box is closed. The timer still fires
    // inside that loop. The button must outlive this object, so create it after the Session.
    explicit BoxCloser(QPushButton* execute) : m_execute(execute)
    {
        m_timer.setInterval(10);
        m_timer.callOnTimeout(
            [this]
            {
                auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                if (!box || !box->isVisible())
                {
                    return;
                }
                QAbstractButton* ok = box->button(QMessageBox::Ok);
                // Recorded before the button is pressed, while the box is still open and its
                // controls still have the state the user would see.
                m_seen.push_back({box->windowTitle(), box->text(), box->icon(),
                                  static_cast<int>(box->buttons().size()), ok != nullptr,
                                  m_execute->isEnabled()});
                if (ok)
                {
                    ok->click();
                }
                else
                {
                    // A box without OK is closed all the same, so that the test goes on and fails
                    // on hasOk instead of hanging.
                    box->reject();
                }
            });
        m_timer.start();
    }

    // A reference to the live list, which grows while events are processed; a reference to an
    // element lasts only until the next box is added.
    const std::vector<SeenBox>& Seen() const { return m_seen; }

private:
    QPushButton* m_execute;
    QTimer m_timer;
    std::vector<SeenBox> m_seen;
};

// Counts every message box that is shown anywhere, to prove that none appears.
class BoxWatcher : public QObject
{
public:
    // A filter on the application object sees the events of the objects in its thread before they
    // do, so a box is found without knowing who created it.
    BoxWatcher() { qApp->installEventFilter(this); }
    ~BoxWatcher() override { qApp->removeEventFilter(this); }
    int Count() const { return m_count; }

protected:
    // Returns false in every case, so the event still reaches its receiver and the watcher only
    // observes.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show && qobject_cast<QMessageBox*>(watched))
        {
            ++m_count;
            if (auto* box = qobject_cast<QMessageBox*>(watched))
            {
                // Closed from the event loop and not from within its own show event. With the box
                // as context, the timer is dropped if the box is destroyed first.
                QTimer::singleShot(0, box, &QMessageBox::reject);
            }
        }
        return false;
    }

private:
    int m_count = 0;
};

// Ends the test program when a step that must not hang has not finished in time, instead of
// letting a deadlock sit until the test runner's limit.
class HangGuard
{
public:
    // Waits on a thread of its own, because the test's thread is the one that may hang. If the
    // guard is released before this thread begins to wait, the predicate is already true and the
    // wait returns at once. The text is kept as a pointer, so pass a literal.
    HangGuard(const char* what, std::chrono::seconds limit)
        : m_thread(
              [this, what, limit]
              {
                  std::unique_lock lock(m_mutex);
                  if (!m_changed.wait_for(lock, limit, [this] { return m_done; }))
                  {
                      std::fprintf(stderr, "hung: %s\n", what);
                      // No unwinding here: destructors could block on the very deadlock that was
                      // just reported.
                      std::abort();
                  }
              })
    {
    }

    ~HangGuard()
    {
        {
            std::lock_guard lock(m_mutex);
            // Set under the mutex, so that the change cannot fall between the waiting thread's
            // test of the flag and its going to sleep, where the notification would be lost.
            m_done = true;
        }
        m_changed.notify_all();
        // The thread uses the members of this object, so it must have ended before they are
        // destroyed.
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_done = false;
    // Must stay the last member: the thread starts during initialization and uses the mutex, the
    // condition and the flag at once.
    std::thread m_thread;
};

// The ways a user can close the window, one for each data row of the closing test.
enum class CloseBy
{
    EscapeKey,
    ExitButton,
    CloseBox,
};

// What Enter is expected to do with a given control focused.
enum class EnterDoes
{
    Execute,
    Close,
    Rescan,
};
} // namespace

// Lets the enums travel through the data tables of Qt Test as column types. The macro specializes
// a Qt template and therefore stands outside the namespace.
Q_DECLARE_METATYPE(CloseBy)
Q_DECLARE_METATYPE(EnterDoes)

class UpdaterDialogTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls the private slots as tests. A slot whose name ends in _data is not a test of
    // its own; it supplies the rows for the slot with the same name before the suffix.
    void opensReadyWithThePedalsPortsChosen();
    void everyControlIsNamedAndTabbedInTemplateOrder();
    void runsACompleteUpdateFromTheMouse();
    void enterPressesTheFocusedButtonElseExecute_data();
    void enterPressesTheFocusedButtonElseExecute();
    void strayKeysDuringARunChangeNothing_data();
    void strayKeysDuringARunChangeNothing();
    void errorBoxesBlockUntilClosed_data();
    void errorBoxesBlockUntilClosed();
    void resumesByItselfAfterThePedalRestarts();
    void closingDuringARunEndsItSilently_data();
    void closingDuringARunEndsItSilently();
    void closingWhileTheWorkerWaitsForTheWindowDoesNotHang();
};

void UpdaterDialogTest::opensReadyWithThePedalsPortsChosen()
{
    Session s;
    QCOMPARE(s.dialog->windowTitle(), QStringLiteral("KELO TX-40RV Zuze System v1.20 Updater"));
    QCOMPARE(s.InList()->count(), 1);
    QCOMPARE(s.InList()->currentText(), QStringLiteral("USB Audio Device"));
    QCOMPARE(s.OutList()->currentIndex(), 0);
    QVERIFY(!s.InList()->isEditable());
    QCOMPARE(s.Progress()->minimum(), 0);
    QCOMPARE(s.Progress()->maximum(), 100);
    QCOMPARE(s.Progress()->value(), 0);
    QVERIFY(s.Status()->isReadOnly());
    QVERIFY(s.Step()->isReadOnly());
    for (QWidget* control : std::initializer_list<QWidget*>{s.Execute(), s.Exit(), s.Rescan(),
                                                            s.InList(), s.OutList()})
    {
        QVERIFY2(control->isEnabled(), qPrintable(control->accessibleName()));
    }
    QVERIFY(s.Execute()->isDefault());
    const QList<QSize> iconSizes = s.dialog->windowIcon().availableSizes();
    for (const int size : {16, 32, 48})
    {
        QVERIFY2(iconSizes.contains(QSize(size, size)), qPrintable(QString::number(size)));
    }

    // Without the pedal nothing matches: the lists have no selection.
    Session empty({}, TestTimings(), false);
    // This second session has its own back-end, so the first session's pedal is not visible to it
    // and its lists are really empty.
    QCOMPARE(empty.InList()->count(), 0);
    QCOMPARE(empty.OutList()->currentIndex(), -1);
}

void UpdaterDialogTest::everyControlIsNamedAndTabbedInTemplateOrder()
{
    Session s;
    // There is a focus widget only while a window of the program is active; without this wait the
    // checks below could meet a null pointer.
    QVERIFY(QTest::qWaitForWindowActive(s.dialog.get()));
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(s.Execute()));

    const QStringList expected{QStringLiteral("Execute"), QStringLiteral("Exit"),
                               QStringLiteral("MIDI IN"), QStringLiteral("MIDI OUT"),
                               QStringLiteral("Status"),  QStringLiteral("Rescan Device"),
                               QStringLiteral("Step"),    QStringLiteral("Execute")};
    QStringList visited{QApplication::focusWidget()->accessibleName()};
    // The starting control is already in the list, so eight expected names take seven presses of
    // Tab. The last one has to come back to "Execute", which proves that the order closes into a
    // ring.
    for (int i = 1; i < expected.size(); ++i)
    {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QVERIFY(QApplication::focusWidget());
        visited << QApplication::focusWidget()->accessibleName();
    }
    QCOMPARE(visited, expected);

    for (QWidget* widget : s.dialog->findChildren<QWidget*>())
    {
        const bool control = qobject_cast<QAbstractButton*>(widget) ||
                             qobject_cast<QComboBox*>(widget) || qobject_cast<QLineEdit*>(widget) ||
                             qobject_cast<QProgressBar*>(widget);
        // Only direct children count: the inner widgets that Qt builds inside a composite control
        // have no name of their own to check. The progress bar is included here although Tab does
        // not stop at it.
        if (control && widget->parent() == s.dialog.get())
        {
            QVERIFY2(!widget->accessibleName().isEmpty(), widget->metaObject()->className());
        }
    }
}

void UpdaterDialogTest::runsACompleteUpdateFromTheMouse()
{
    Session s;
    // The click's handler has finished when this returns, so the checks that follow see the lock
    // set by the click itself, not by some later event.
    QTest::mouseClick(s.Execute(), Qt::LeftButton);
    // Running: everything that could start another run or change the ports is locked.
    QVERIFY(!s.Execute()->isEnabled());
    QVERIFY(!s.InList()->isEnabled());
    QVERIFY(!s.Rescan()->isEnabled());
    QVERIFY(s.Exit()->isEnabled());

    // The wait keeps processing events, which the worker's changes need in order to reach the
    // controls.
    QTRY_COMPARE_WITH_TIMEOUT(s.dialog->RunsEnded(), 1, kRunLimitMs);
    QCOMPARE(s.Status()->text(), QString::fromLatin1(Strings::UpdateCompleted));
    QCOMPARE(s.Step()->text(), QStringLiteral("4/4"));
    // The window opened with a range of 0 to 100, so a larger maximum shows that the run set a
    // range of its own.
    QVERIFY(s.Progress()->maximum() > 100);
    QCOMPARE(s.Progress()->value(), s.Progress()->maximum());
    // Finished: "Execute" stays off until "Rescan Device".
    QVERIFY(!s.Execute()->isEnabled());
    QVERIFY(s.InList()->isEnabled());
    QVERIFY(s.OutList()->isEnabled());
    QVERIFY(s.Rescan()->isEnabled());
    QVERIFY(s.dialog->isVisible());

    QTest::mouseClick(s.Rescan(), Qt::LeftButton);
    QVERIFY(s.Execute()->isEnabled());
    QCOMPARE(s.InList()->currentIndex(), 0);
}

void UpdaterDialogTest::enterPressesTheFocusedButtonElseExecute_data()
{
    QTest::addColumn<QString>("focused");
    QTest::addColumn<EnterDoes>("effect");
    QTest::newRow("on Execute") << QStringLiteral("Execute") << EnterDoes::Execute;
    QTest::newRow("on Exit") << QStringLiteral("Exit") << EnterDoes::Close;
    QTest::newRow("on Rescan Device") << QStringLiteral("Rescan Device") << EnterDoes::Rescan;
    QTest::newRow("on a port list") << QStringLiteral("MIDI OUT") << EnterDoes::Execute;
    QTest::newRow("on the status line") << QStringLiteral("Status") << EnterDoes::Execute;
}

void UpdaterDialogTest::enterPressesTheFocusedButtonElseExecute()
{
    QFETCH(QString, focused);
    QFETCH(EnterDoes, effect);
    Session s;
    QVERIFY(QTest::qWaitForWindowActive(s.dialog.get()));
    // The list normally stands at 0 already, so a rescan would leave no trace. From -1, the return
    // to 0 proves that it took place.
    if (effect == EnterDoes::Rescan)
    {
        // A pick of the user's own, which the rescan replaces.
        s.InList()->setCurrentIndex(-1);
    }
    // Looked up as a plain widget, because the rows name buttons, a list and a text line.
    QWidget* target = s.Find<QWidget>(focused);
    target->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), target);
    // A run on the unselected input would show a box, which must not hold the test.
    BoxCloser closer(s.Execute());

    QTest::keyClick(target, Qt::Key_Return);
    QCOMPARE(closer.Seen().size(), size_t{0});
    // The rows that close or rescan start no run and return here; only the rows that execute go on
    // to wait for one.
    switch (effect)
    {
    case EnterDoes::Close:
        QVERIFY(!s.dialog->isVisible());
        // Rejected is 0, which is also the result of a dialog that has not been closed, so it is
        // the visibility check above that shows the closing.
        QCOMPARE(s.dialog->result(), static_cast<int>(QDialog::Rejected));
        return;
    case EnterDoes::Rescan:
        QVERIFY(s.dialog->isVisible());
        QVERIFY2(s.Execute()->isEnabled(), "Enter started a run");
        QCOMPARE(s.InList()->currentIndex(), 0);
        return;
    case EnterDoes::Execute:
        break;
    }
    QVERIFY2(!s.Execute()->isEnabled(), "Enter did not start the run");
    QVERIFY(s.dialog->isVisible());
    QTRY_COMPARE_WITH_TIMEOUT(s.dialog->RunsEnded(), 1, kRunLimitMs);
    // The message is chosen by a condition so that front() is not called on an empty list if the
    // text is built even when the check passes.
    QVERIFY2(closer.Seen().empty(),
             qPrintable(closer.Seen().empty() ? QString() : closer.Seen().front().text));
    QCOMPARE(s.Status()->text(), QString::fromLatin1(Strings::UpdateCompleted));

    // With "Execute" off, Enter does nothing at all.
    QWidget* now = QApplication::focusWidget() ? QApplication::focusWidget() : s.dialog.get();
    // Key_Enter with this modifier is the key on the number pad, and Key_Return is the main one.
    // Qt reports them as different keys, so both are tried.
    QTest::keyClick(now, Qt::Key_Enter, Qt::KeypadModifier);
    QTest::keyClick(now, Qt::Key_Return);
    QVERIFY(s.dialog->isVisible());
    QCOMPARE(s.dialog->result(), 0);
    // Gives events a moment to run, so that a second end of a run would have a chance to be
    // counted before the check.
    QTest::qWait(50);
    QCOMPARE(s.dialog->RunsEnded(), 1);
}

void UpdaterDialogTest::strayKeysDuringARunChangeNothing_data()
{
    QTest::addColumn<QString>("startedBy");
    QTest::newRow("mouse") << QStringLiteral("mouse");
    QTest::newRow("Space") << QStringLiteral("Space");
    QTest::newRow("Enter") << QStringLiteral("Enter");
}

void UpdaterDialogTest::strayKeysDuringARunChangeNothing()
{
    QFETCH(QString, startedBy);
    // Answers slowed down so that the keys come while the flash is written.
    Session s(QStringLiteral("ack-delay=5"));
    QVERIFY(QTest::qWaitForWindowActive(s.dialog.get()));
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(s.Execute()));
    if (startedBy == QStringLiteral("mouse"))
    {
        QTest::mouseClick(s.Execute(), Qt::LeftButton);
    }
    else
    {
        // The data row decides the key, because each way of starting can leave a different key or
        // focus state behind for the presses that follow.
        QTest::keyClick(s.Execute(),
                        startedBy == QStringLiteral("Space") ? Qt::Key_Space : Qt::Key_Return);
    }
    QVERIFY(!s.Execute()->isEnabled());

    for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter, Qt::Key_X})
    {
        // Looked up again for every key, since one press may move the focus. If it were on "Exit",
        // Space would press that button and close the window, which is why visibility is checked
        // after each key.
        QWidget* focus = QApplication::focusWidget() ? QApplication::focusWidget() : s.dialog.get();
        QTest::keyClick(focus, key);
        QVERIFY2(s.dialog->isVisible(), qPrintable(QKeySequence(key).toString()));
    }
    QTRY_COMPARE_WITH_TIMEOUT(s.dialog->RunsEnded(), 1, kRunLimitMs);
    QCOMPARE(s.Status()->text(), QString::fromLatin1(Strings::UpdateCompleted));
    QVERIFY(s.dialog->isVisible());
}

// An inSelection of -1 marks a row whose box comes before any run starts; 0 picks the pedal's port
// and lets the run begin. The test derives its other expectations from this value.
void UpdaterDialogTest::errorBoxesBlockUntilClosed_data()
{
    QTest::addColumn<QString>("behaviour");
    QTest::addColumn<bool>("withPedal");
    QTest::addColumn<int>("inSelection");
    QTest::addColumn<QString>("expected");
    // Boxes of the window thread, from "Execute" itself.
    QTest::newRow("no output port")
        << QString() << false << -1 << QString::fromLatin1(Strings::CantOpenMidiOut);
    QTest::newRow("no input port")
        << QString() << true << -1 << QString::fromLatin1(Strings::CantOpenMidiIn);
    // Boxes of the update worker, which waits for the user.
    QTest::newRow("low battery") << QStringLiteral("battery-low") << true << 0
                                 << QString::fromLatin1(Strings::LowBattery);
    QTest::newRow("version refused") << QStringLiteral("refuse-version") << true << 0
                                     << QString::fromLatin1(Strings::VersionRefused);
    QTest::newRow("foreign device") << QStringLiteral("identity=01020304") << true << 0
                                    << QString::fromLatin1(Strings::IllegalDevice);
}

void UpdaterDialogTest::errorBoxesBlockUntilClosed()
{
    QFETCH(QString, behaviour);
    QFETCH(bool, withPedal);
    QFETCH(int, inSelection);
    QFETCH(QString, expected);
    Session s(behaviour, TestTimings(), withPedal);
    // Without the pedal the list is empty and already has no selection.
    if (withPedal)
    {
        s.InList()->setCurrentIndex(inSelection);
    }
    // Has to exist before the click: a box of the window thread opens inside the click and would
    // keep it from returning.
    BoxCloser closer(s.Execute());

    QTest::mouseClick(s.Execute(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(closer.Seen().size(), size_t{1}, kRunLimitMs);
    const SeenBox& box = closer.Seen().front();
    QCOMPARE(box.caption, QStringLiteral("Error"));
    QCOMPARE(box.text, expected);
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.buttons, 1);
    QVERIFY(box.hasOk);
    // A worker's box holds the run until it is closed; only then are the controls back.
    QCOMPARE(box.executeEnabled, inSelection == -1);
    // For the rows without a run the expected count is 0, which holds at once; the others wait
    // here for the run to end after OK.
    QTRY_COMPARE_WITH_TIMEOUT(s.dialog->RunsEnded(), inSelection == -1 ? 0 : 1, kRunLimitMs);
    QVERIFY(s.Execute()->isEnabled());
    QVERIFY(s.InList()->isEnabled());
    QVERIFY(s.Rescan()->isEnabled());
    QVERIFY(s.dialog->isVisible());
    // Checked again at the end, because a second box could have come after the first was closed.
    QCOMPARE(closer.Seen().size(), size_t{1});
}

void UpdaterDialogTest::resumesByItselfAfterThePedalRestarts()
{
    // The pause before the rescan runs on the window's timer and the device change arrives
    // from the back-end's thread: the window must stay live through both.
    Session s(QStringLiteral("restart"));
    BoxWatcher boxes;
    QTest::mouseClick(s.Execute(), Qt::LeftButton);
    // The restart ends the first run and the second is the resumed one; the test clicks just once,
    // so the second must have been started by the window itself.
    QTRY_COMPARE_WITH_TIMEOUT(s.dialog->RunsEnded(), 2, kRunLimitMs);
    QCOMPARE(s.Status()->text(), QString::fromLatin1(Strings::UpdateCompleted));
    QCOMPARE(s.pedal->Model().Restarts(), 1);
    QCOMPARE(boxes.Count(), 0);
    QVERIFY(!s.Execute()->isEnabled());
}

void UpdaterDialogTest::closingDuringARunEndsItSilently_data()
{
    QTest::addColumn<CloseBy>("closeBy");
    QTest::newRow("Escape") << CloseBy::EscapeKey;
    QTest::newRow("Exit") << CloseBy::ExitButton;
    QTest::newRow("close box") << CloseBy::CloseBox;
}

void UpdaterDialogTest::closingDuringARunEndsItSilently()
{
    QFETCH(CloseBy, closeBy);
    // The real limits: the erase goes unanswered, and the run would wait a minute for it.
    Session s({}, kUpdateTimings);
    // Atomic because the interceptor need not be called on the test's thread, which polls the
    // flag.
    std::atomic<bool> eraseSent{false};
    s.pedal->SetInterceptor(
        [&](const SimulatedPedal::Message& m, std::vector<SimulatedPedal::Message>&)
        {
            // The length is tested first, as the bytes at 1 and 4 are read only if they exist: a
            // message of four bytes stops at the size test and is passed on to the pedal.
            const bool erase = m.size() > 4 && m[1] == kManufacturerId && m[4] == TypeErase;
            if (erase)
            {
                eraseSent = true;
            }
            // True for the erase alone, with the list of replies left untouched, so the run stays
            // waiting; all other messages get the pedal's normal treatment.
            return erase;
        });
    QVERIFY(QTest::qWaitForWindowActive(s.dialog.get()));
    QTest::mouseClick(s.Execute(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(eraseSent.load(), kRunLimitMs);
    // The worker sets the text before it sends the erase; the window shows it soon after.
    QTRY_COMPARE_WITH_TIMEOUT(s.Status()->text(), QString::fromLatin1(Strings::ErasingFlash),
                              kRunLimitMs);

    // Installed after the run has reached its wait, so what it counts is what the closing brings
    // up.
    BoxWatcher boxes;
    {
        // Shorter than the minute that the run would wait for the erase, so a close that merely
        // sits out that limit is caught as a hang too.
        HangGuard guard("closing during a run", std::chrono::seconds(20));
        switch (closeBy)
        {
        case CloseBy::EscapeKey:
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget()
                                                        : s.dialog.get(),
                            Qt::Key_Escape);
            break;
        case CloseBy::ExitButton:
            QTest::mouseClick(s.Exit(), Qt::LeftButton);
            break;
        case CloseBy::CloseBox:
            QVERIFY(s.dialog->close());
            break;
        }
        QVERIFY(!s.dialog->isVisible());
        // As the program goes on: the logic waits for the worker, then the dialog goes.
        s.window.reset();
    }
    // Events that the worker left for the dialog are delivered here, while the dialog still exists
    // but the logic is already gone. A late error box would be counted.
    QTest::qWait(50);
    s.dialog.reset();
    QCOMPARE(boxes.Count(), 0);
}

void UpdaterDialogTest::closingWhileTheWorkerWaitsForTheWindowDoesNotHang()
{
    Session s(QStringLiteral("ack-delay=50"));
    QTest::mouseClick(s.Execute(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(s.Status()->text(), QString::fromLatin1(Strings::ErasingFlash),
                              kRunLimitMs);

    BoxWatcher boxes;
    // Lives until the end of the test, so it covers the destruction of the dialog and the wait
    // after it as well.
    HangGuard guard("closing while the worker waits for the window", std::chrono::seconds(20));
    // The window thread is busy while the erase is answered, so the worker's next change of a
    // control waits for it; the close must release that wait.
    QThread::msleep(300);
    // Called directly and not through a key or a wait: processing events first would deliver the
    // worker's pending change and remove the situation under test.
    s.dialog->reject();
    s.window.reset();
    s.dialog.reset();
    // Processes events after both objects are gone, so that anything still queued for them would
    // show itself here and not in a later test.
    QTest::qWait(50);
    QCOMPARE(boxes.Count(), 0);
}

// Supplies main, which creates the application object and runs the slots. The moc output is
// included below because the class with Q_OBJECT is declared in this source file and not in a
// header.
QTEST_MAIN(UpdaterDialogTest)
#include "UpdaterDialogTest.moc"
