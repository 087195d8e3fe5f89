#include "app/qt/UpdaterDialog.h"

#include "app/CV2xUpdatorDlg.h"
#include "app/WindowStrings.h"

#include <QComboBox>
#include <QEvent>
#include <QFontMetricsF>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <algorithm>

namespace
{
// The window's size and its controls' places in dialog units, as the template gives them.
constexpr QRect kClientArea(0, 0, 239, 161);
constexpr QRect kInLabel(7, 7, 225, 8);
constexpr QRect kOutLabel(7, 37, 225, 8);
constexpr QRect kInPortList(7, 15, 225, 12);
constexpr QRect kOutPortList(7, 45, 225, 12);
constexpr QRect kProgress(7, 107, 225, 14);
constexpr QRect kStatusText(12, 91, 220, 12);
constexpr QRect kRescanButton(145, 65, 87, 16);
constexpr QRect kStepText(12, 78, 29, 12);
constexpr QRect kExecuteButton(119, 138, 50, 16);
constexpr QRect kExitButton(182, 138, 50, 16);

constexpr int kIconSizes[] = {16, 32, 48, 64, 128, 256};

QString FromUtf8(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string ToUtf8(const QString& text)
{
    return text.toUtf8().toStdString();
}
} // namespace

QIcon UpdaterIcon()
{
    QIcon icon;
    for (const int size : kIconSizes)
    {
        icon.addFile(QStringLiteral(":/icons/updater-%1.png").arg(size), QSize(size, size));
    }
    return icon;
}

UpdaterDialog::UpdaterDialog(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_inLabel(new QLabel(QStringLiteral("MIDI IN"), this)),
      m_outLabel(new QLabel(QStringLiteral("MIDI OUT"), this)), m_inPortList(new QComboBox(this)),
      m_outPortList(new QComboBox(this)), m_progress(new QProgressBar(this)),
      m_statusText(new QLineEdit(this)), m_stepText(new QLineEdit(this)),
      m_rescanButton(new QPushButton(QStringLiteral("Rescan Device"), this)),
      m_executeButton(new QPushButton(QStringLiteral("Execute"), this)),
      m_exitButton(new QPushButton(QStringLiteral("Exit"), this)), m_pauseTimer(new QTimer(this))
{
    setWindowIcon(UpdaterIcon());

    m_inLabel->setBuddy(m_inPortList);
    m_outLabel->setBuddy(m_outPortList);
    m_inPortList->setAccessibleName(QStringLiteral("MIDI IN"));
    m_outPortList->setAccessibleName(QStringLiteral("MIDI OUT"));
    for (QComboBox* list : {m_inPortList, m_outPortList})
    {
        list->setEditable(false);
        list->setInsertPolicy(QComboBox::InsertAtBottom);
        list->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    }

    m_progress->setAccessibleName(QStringLiteral("Progress"));
    m_progress->setRange(0, 100);
    m_progress->setValue(0);
    m_progress->setTextVisible(false);

    m_statusText->setAccessibleName(QStringLiteral("Status"));
    m_stepText->setAccessibleName(QStringLiteral("Step"));
    for (QLineEdit* edit : {m_statusText, m_stepText})
    {
        edit->setReadOnly(true);
    }

    m_rescanButton->setAccessibleName(QStringLiteral("Rescan Device"));
    m_executeButton->setAccessibleName(QStringLiteral("Execute"));
    m_exitButton->setAccessibleName(QStringLiteral("Exit"));
    // Enter presses the push button that has the focus, and "Execute" wherever else the focus
    // is: so it closes the window only from "Exit".
    m_executeButton->setDefault(true);

    // The template's order.
    setTabOrder(m_executeButton, m_exitButton);
    setTabOrder(m_exitButton, m_inPortList);
    setTabOrder(m_inPortList, m_outPortList);
    setTabOrder(m_outPortList, m_statusText);
    setTabOrder(m_statusText, m_rescanButton);
    setTabOrder(m_rescanButton, m_stepText);
    m_executeButton->setFocus();

    connect(m_executeButton, &QPushButton::clicked, this,
            [this]
            {
                if (m_logic)
                {
                    m_logic->OnExecute();
                }
            });
    connect(m_rescanButton, &QPushButton::clicked, this,
            [this]
            {
                if (m_logic)
                {
                    m_logic->OnRescanDevice();
                }
            });
    connect(m_exitButton, &QPushButton::clicked, this, &QDialog::reject);

    m_pauseTimer->setSingleShot(true);
    m_pauseTimer->callOnTimeout(this,
                                [this]
                                {
                                    std::function<void()> call = std::move(m_pauseCall);
                                    m_pauseCall = nullptr;
                                    if (call)
                                    {
                                        call();
                                    }
                                });

    LayOut();
}

UpdaterDialog::~UpdaterDialog() = default;

void UpdaterDialog::Attach(CV2xUpdatorDlg& logic)
{
    m_logic = &logic;
}

void UpdaterDialog::NotifyClosing()
{
    if (m_closingNotified)
    {
        return;
    }
    m_closingNotified = true;
    if (m_logic)
    {
        m_logic->OnDestroy();
        // The logic object goes soon after; nothing here may reach it again.
        m_logic = nullptr;
    }
}

void UpdaterDialog::done(int result)
{
    // "Exit", Escape and the close box all end here, during a run as well.
    NotifyClosing();
    QDialog::done(result);
}

void UpdaterDialog::OnWindowThread(const std::function<void()>& change)
{
    if (QThread::currentThread() == thread())
    {
        if (!m_detached)
        {
            change();
        }
        return;
    }

    auto done = std::make_shared<bool>(false);
    {
        std::lock_guard lock(m_mutex);
        if (m_detached)
        {
            return;
        }
    }
    QMetaObject::invokeMethod(
        this,
        [this, change, done]
        {
            // Detach happens on this thread: while the dialog is not detached the caller still
            // waits, so what it lent is valid. Once detached the caller may be gone. Only the
            // error box runs a loop in which Detach can come; it touches the caller's text
            // before that.
            if (!m_detached)
            {
                change();
            }
            {
                std::lock_guard lock(m_mutex);
                *done = true;
            }
            m_callDone.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock lock(m_mutex);
    m_callDone.wait(lock, [&] { return *done || m_detached; });
}

QWidget* UpdaterDialog::ControlWidget(Control control) const
{
    switch (control)
    {
    case Control::Execute:
        return m_executeButton;
    case Control::Exit:
        return m_exitButton;
    case Control::InPortList:
        return m_inPortList;
    case Control::OutPortList:
        return m_outPortList;
    case Control::Progress:
        return m_progress;
    case Control::StatusText:
        return m_statusText;
    case Control::Rescan:
        return m_rescanButton;
    case Control::StepText:
        return m_stepText;
    }
    return nullptr;
}

QComboBox* UpdaterDialog::PortList(Control list) const
{
    return list == Control::InPortList ? m_inPortList : m_outPortList;
}

void UpdaterDialog::SetText(Control control, const std::string& text)
{
    OnWindowThread(
        [&]
        {
            QLineEdit* edit = control == Control::StepText ? m_stepText : m_statusText;
            edit->setText(FromUtf8(text));
            // Show the beginning of a text too long for the line, as the template's edits do.
            edit->setCursorPosition(0);
        });
}

void UpdaterDialog::EnableControl(Control control, bool enabled)
{
    OnWindowThread(
        [&]
        {
            if (QWidget* widget = ControlWidget(control))
            {
                // Qt would pass the focus on to the next control, from "Execute" to "Exit",
                // where a stray Space would close the window in the middle of a write. It rests
                // on the window instead, as it stays on a disabled control of the native dialog:
                // Escape still closes, Enter presses "Execute" only while it is enabled.
                if (!enabled && focusWidget() == widget)
                {
                    setFocus(Qt::OtherFocusReason);
                }
                widget->setEnabled(enabled);
            }
        });
}

void UpdaterDialog::SetProgressRange(int32_t lower, int32_t upper)
{
    OnWindowThread([&] { m_progress->setRange(lower, upper); });
}

void UpdaterDialog::SetProgressPos(int32_t position)
{
    OnWindowThread([&] { m_progress->setValue(position); });
}

void UpdaterDialog::ShowErrorBox(const std::string& text)
{
    OnWindowThread(
        [&]
        {
            QMessageBox box(QMessageBox::Critical, QString::fromLatin1(Strings::ErrorCaption),
                            FromUtf8(text), QMessageBox::Ok, this);
            m_errorBox = &box;
            box.exec();
            m_errorBox = nullptr;
        });
}

void UpdaterDialog::ClearPortList(Control list)
{
    OnWindowThread([&] { PortList(list)->clear(); });
}

void UpdaterDialog::AddPortName(Control list, const std::string& name)
{
    OnWindowThread(
        [&]
        {
            // Adding to an empty list would select the entry; the logic chooses the selection.
            QComboBox* combo = PortList(list);
            const int selection = combo->currentIndex();
            combo->addItem(FromUtf8(name));
            combo->setCurrentIndex(selection);
        });
}

int UpdaterDialog::PortCount(Control list)
{
    int count = 0;
    OnWindowThread([&] { count = PortList(list)->count(); });
    return count;
}

std::string UpdaterDialog::PortName(Control list, int index)
{
    std::string name;
    OnWindowThread([&] { name = ToUtf8(PortList(list)->itemText(index)); });
    return name;
}

void UpdaterDialog::SelectPort(Control list, int index)
{
    OnWindowThread([&] { PortList(list)->setCurrentIndex(index); });
}

int UpdaterDialog::SelectedPort(Control list)
{
    int index = -1;
    OnWindowThread([&] { index = PortList(list)->currentIndex(); });
    return index;
}

void UpdaterDialog::SetTitle(const std::string& title)
{
    OnWindowThread([&] { setWindowTitle(FromUtf8(title)); });
}

void UpdaterDialog::PostToWindowThread(std::function<void()> call)
{
    QMetaObject::invokeMethod(
        this, [call = std::move(call)] { call(); }, Qt::QueuedConnection);
}

void UpdaterDialog::StartPauseTimer(std::chrono::milliseconds delay, std::function<void()> call)
{
    OnWindowThread(
        [&]
        {
            m_pauseCall = std::move(call);
            m_pauseTimer->start(delay);
        });
}

void UpdaterDialog::StopPauseTimer()
{
    OnWindowThread(
        [&]
        {
            m_pauseTimer->stop();
            m_pauseCall = nullptr;
        });
}

void UpdaterDialog::Detach()
{
    m_pauseTimer->stop();
    m_pauseCall = nullptr;
    {
        std::lock_guard lock(m_mutex);
        m_detached = true;
    }
    // Releases the worker's calls that wait for this thread now.
    m_callDone.notify_all();
    if (m_errorBox)
    {
        m_errorBox->reject();
    }
}

void UpdaterDialog::changeEvent(QEvent* event)
{
    QDialog::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
    {
        LayOut();
    }
}

void UpdaterDialog::LayOut()
{
    // Dialog units: a quarter of the font's average character width across, an eighth of its
    // height down, so the window keeps its proportions at any font size and scale.
    const QFontMetricsF metrics(font());
    const double unitX = metrics.horizontalAdvance(QStringLiteral(
                             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) /
                         52.0 / 4.0;
    const double unitY = metrics.height() / 8.0;
    const auto toPixels = [&](const QRect& units)
    {
        const int left = qRound(units.left() * unitX);
        const int top = qRound(units.top() * unitY);
        const int right = qRound((units.left() + units.width()) * unitX);
        const int bottom = qRound((units.top() + units.height()) * unitY);
        return QRect(left, top, right - left, bottom - top);
    };
    const auto place = [&](QWidget* widget, const QRect& units)
    {
        QRect rect = toPixels(units);
        // A control never gets less height than its text needs.
        rect.setHeight(std::max(rect.height(), widget->minimumSizeHint().height()));
        widget->setGeometry(rect);
    };

    place(m_inLabel, kInLabel);
    place(m_outLabel, kOutLabel);
    place(m_inPortList, kInPortList);
    place(m_outPortList, kOutPortList);
    place(m_progress, kProgress);
    place(m_statusText, kStatusText);
    place(m_rescanButton, kRescanButton);
    place(m_stepText, kStepText);
    place(m_executeButton, kExecuteButton);
    place(m_exitButton, kExitButton);
    setFixedSize(toPixels(kClientArea).size());
}
