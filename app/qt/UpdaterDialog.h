#pragma once

// The updater window drawn with Qt Widgets: the controls of dialog template 103 laid out in
// dialog units of the window's font, forwarding the user's actions to the window logic.

#include "app/UpdaterView.h"

#include <QDialog>
#include <QIcon>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class CV2xUpdatorDlg;
class QComboBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QTimer;

// The program's icon in every size it was drawn in.
QIcon UpdaterIcon();

class UpdaterDialog : public QDialog, public IUpdaterView
{
public:
    explicit UpdaterDialog(QWidget* parent = nullptr);
    ~UpdaterDialog() override;

    // The logic whose handlers "Execute", "Rescan Device" and closing call. It must outlive
    // the dialog's modal run, and the dialog must outlive it.
    void Attach(CV2xUpdatorDlg& logic);
    // Tells the logic once that the window is going away; closing the dialog does it.
    void NotifyClosing();

    void SetText(Control control, const std::string& text) override;
    void EnableControl(Control control, bool enabled) override;
    void SetProgressRange(int32_t lower, int32_t upper) override;
    void SetProgressPos(int32_t position) override;
    void ShowErrorBox(const std::string& text) override;

    void ClearPortList(Control list) override;
    void AddPortName(Control list, const std::string& name) override;
    int PortCount(Control list) override;
    std::string PortName(Control list, int index) override;
    void SelectPort(Control list, int index) override;
    int SelectedPort(Control list) override;
    void SetTitle(const std::string& title) override;

    void PostToWindowThread(std::function<void()> call) override;
    void StartPauseTimer(std::chrono::milliseconds delay, std::function<void()> call) override;
    void StopPauseTimer() override;
    void Detach() override;

    void done(int result) override;

protected:
    void changeEvent(QEvent* event) override;

private:
    // Runs `change` on the window thread and returns when it has run; off the window thread
    // it returns at once, without running it, once the dialog is detached.
    void OnWindowThread(const std::function<void()>& change);
    QWidget* ControlWidget(Control control) const;
    QComboBox* PortList(Control list) const;
    // Places the controls at their positions in dialog units of the current font.
    void LayOut();

    QLabel* m_inLabel;
    QLabel* m_outLabel;
    QComboBox* m_inPortList;
    QComboBox* m_outPortList;
    QProgressBar* m_progress;
    QLineEdit* m_statusText;
    QLineEdit* m_stepText;
    QPushButton* m_rescanButton;
    QPushButton* m_executeButton;
    QPushButton* m_exitButton;
    QTimer* m_pauseTimer;
    std::function<void()> m_pauseCall;
    QMessageBox* m_errorBox = nullptr;

    CV2xUpdatorDlg* m_logic = nullptr;
    bool m_closingNotified = false;

    // Guards m_detached and the completion of calls from other threads.
    std::mutex m_mutex;
    std::condition_variable m_callDone;
    bool m_detached = false;
};
