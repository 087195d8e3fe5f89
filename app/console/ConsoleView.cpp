#include "app/console/ConsoleView.h"

#include "protocol/StringTable.h"

#include <algorithm>

namespace
{
constexpr int kBarWidth = 30;

bool IsTransmitText(const std::string& text)
{
    return text.rfind("Data transmit", 0) == 0;
}
} // namespace

ConsoleView::ConsoleView(EventLoop& loop, std::ostream& out, std::ostream& err, bool terminal)
    : m_loop(loop), m_out(out), m_err(err), m_terminal(terminal)
{
}

void ConsoleView::SetText(Control control, const std::string& text)
{
    std::lock_guard lock(m_mutex);
    if (m_detached)
    {
        return;
    }
    if (control == Control::StepText)
    {
        m_step = text;
        return;
    }
    if (control != Control::StatusText)
    {
        return;
    }
    // A new kind of text, or the same text for the next step (a second erase), is news; the
    // transfer's running count is news at every tenth of the way.
    const bool news = !(IsTransmitText(text) && IsTransmitText(m_status)) || m_step != m_shownStep;
    m_status = text;
    if (news)
    {
        m_shownTenth = -1;
    }
    Show(true);
}

void ConsoleView::EnableControl(Control, bool) {}

void ConsoleView::SetProgressRange(int32_t lower, int32_t upper)
{
    std::lock_guard lock(m_mutex);
    m_lower = lower;
    m_upper = upper;
    m_position = lower;
}

void ConsoleView::SetProgressPos(int32_t position)
{
    std::lock_guard lock(m_mutex);
    if (m_detached)
    {
        return;
    }
    m_position = position;
    Show(false);
}

// The live line on a terminal, redrawn at every change; otherwise plain lines for news only.
void ConsoleView::Show(bool textChanged)
{
    if (m_status.empty())
    {
        return;
    }
    const int64_t span = std::max<int64_t>(1, int64_t{m_upper} - m_lower);
    const int64_t done = std::clamp<int64_t>(int64_t{m_position} - m_lower, 0, span);
    const int percent = static_cast<int>(done * 100 / span);
    const std::string step = m_step.empty() ? "" : "[" + m_step + "] ";
    if (m_status == Strings::UpdateCompleted || m_status == Strings::ReadyForUpdate)
    {
        if (textChanged)
        {
            EndLiveLine();
            m_out << m_status << std::endl;
        }
        return;
    }
    if (m_terminal)
    {
        const int filled = static_cast<int>(done * kBarWidth / span);
        m_out << "\r\033[K" << step << m_status << " [" << std::string(filled, '#')
              << std::string(kBarWidth - filled, '-') << "] " << percent << "%" << std::flush;
        m_liveLine = true;
        m_shownStep = m_step;
        return;
    }
    // The text of a transfer is set before its chunk goes out, with the bar at the count that
    // the text shows, so text and percentage agree.
    if (textChanged && percent / 10 != m_shownTenth)
    {
        m_shownTenth = percent / 10;
        m_shownStep = m_step;
        m_out << step << m_status;
        if (IsTransmitText(m_status))
        {
            m_out << " " << percent << "%";
        }
        m_out << std::endl;
    }
}

void ConsoleView::EndLiveLine()
{
    if (m_liveLine)
    {
        m_out << "\n";
        m_liveLine = false;
    }
}

void ConsoleView::ShowErrorBox(const std::string& text)
{
    std::lock_guard lock(m_mutex);
    if (m_detached)
    {
        return;
    }
    EndLiveLine();
    m_out.flush();
    m_err << "Error: " << text << std::endl;
}

void ConsoleView::ClearPortList(Control list)
{
    std::lock_guard lock(m_mutex);
    m_lists[list].clear();
    m_selection[list] = -1;
}

void ConsoleView::AddPortName(Control list, const std::string& name)
{
    std::lock_guard lock(m_mutex);
    m_lists[list].push_back(name);
}

int ConsoleView::PortCount(Control list)
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_lists[list].size());
}

std::string ConsoleView::PortName(Control list, int index)
{
    std::lock_guard lock(m_mutex);
    const auto& names = m_lists[list];
    return index >= 0 && index < static_cast<int>(names.size()) ? names[static_cast<size_t>(index)]
                                                                : std::string();
}

void ConsoleView::SelectPort(Control list, int index)
{
    std::lock_guard lock(m_mutex);
    m_selection[list] = index;
}

int ConsoleView::SelectedPort(Control list)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_selection.find(list);
    return it == m_selection.end() ? -1 : it->second;
}

void ConsoleView::SetTitle(const std::string& title)
{
    Say(title);
}

void ConsoleView::PostToWindowThread(std::function<void()> call)
{
    m_loop.Post(std::move(call));
}

void ConsoleView::StartPauseTimer(std::chrono::milliseconds delay, std::function<void()> call)
{
    StopPauseTimer();
    const EventLoop::TimerId id = m_loop.PostDelayed(delay, std::move(call));
    std::lock_guard lock(m_mutex);
    m_pauseTimer = id;
}

void ConsoleView::StopPauseTimer()
{
    EventLoop::TimerId id = 0;
    {
        std::lock_guard lock(m_mutex);
        std::swap(id, m_pauseTimer);
    }
    if (id != 0)
    {
        m_loop.Cancel(id);
    }
}

void ConsoleView::Detach()
{
    std::lock_guard lock(m_mutex);
    EndLiveLine();
    m_detached = true;
}

template <typename Call> Call ConsoleView::Handler(const Call& call) const
{
    std::lock_guard lock(m_mutex);
    return call;
}

void ConsoleView::RunStarted()
{
    if (const auto call = Handler(m_onRunStarted))
    {
        call();
    }
}

void ConsoleView::RunEnded(RunEnd end)
{
    if (auto call = Handler(m_onRunEnded))
    {
        m_loop.Post([call = std::move(call), end] { call(end); });
    }
}

void ConsoleView::PortOpenFailed(Control)
{
    if (const auto call = Handler(m_onPortError))
    {
        call();
    }
}

void ConsoleView::Say(const std::string& line)
{
    std::lock_guard lock(m_mutex);
    EndLiveLine();
    m_out << line << std::endl;
}

void ConsoleView::SetRunStartedHandler(std::function<void()> call)
{
    std::lock_guard lock(m_mutex);
    m_onRunStarted = std::move(call);
}

void ConsoleView::SetRunEndedHandler(std::function<void(RunEnd)> call)
{
    std::lock_guard lock(m_mutex);
    m_onRunEnded = std::move(call);
}

void ConsoleView::SetPortErrorHandler(std::function<void()> call)
{
    std::lock_guard lock(m_mutex);
    m_onPortError = std::move(call);
}
