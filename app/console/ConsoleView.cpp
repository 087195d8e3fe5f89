/*
 * Turns the calls that an update run makes on its view into terminal output: news goes to one
 * stream, errors and advice to the other. Texts, range, position, region and wait are stored as
 * they arrive, and Show makes from them either a redrawn live line or sparse plain lines. The
 * state is shared between threads under m_mutex, which does not nest: the public methods take it,
 * the private drawing methods expect it held, and handlers are called after it is released. A
 * timer on the event loop brings up a long wait in place of the progress and counts its seconds.
 */
#include "app/console/ConsoleView.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace
{
constexpr int kBarWidth = 30;
// A bar narrower than this tells nothing that the percentage does not.
constexpr int kNarrowestBar = 10;
// Assumed when the terminal does not say.
constexpr int kDefaultColumns = 80;
constexpr char kFinishing[] = "Finishing the update...";
constexpr char kNoAnswerHint[] =
    "The pedal did not answer: check the cable, and that the pedal is switched on and in its "
    "update mode.";
constexpr char kIncompleteHint[] =
    "The pedal's firmware is incomplete now: run the update again with the pedal connected to "
    "complete it.";

// Characters, not bytes: a UTF-8 sequence takes one column.
size_t Columns(const std::string& text)
{
    // Bytes of the form 10xxxxxx continue a character and are skipped, so a two-byte "é" counts as
    // one column.
    return static_cast<size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The first `columns` characters of `text`, never cut inside one.
std::string Cut(const std::string& text, size_t columns)
{
    size_t seen = 0;
    for (size_t i = 0; i < text.size(); ++i)
    {
        // `seen` counts the characters begun so far, so the cut falls just before character number
        // columns + 1 and the last one kept has all its bytes. A text with no more characters than
        // that is returned whole below.
        if ((text[i] & 0xC0) != 0x80 && seen++ == columns)
        {
            return text.substr(0, i);
        }
    }
    return text;
}

// `text` in at most `columns` characters: whole when it fits, else cut after a whole word and
// marked, so that no number is shown cut short.
std::string Shorten(const std::string& text, size_t columns)
{
    constexpr std::string_view kMark = "...";
    if (Columns(text) <= columns)
    {
        return text;
    }
    // No room for the mark and at least one character, so the text is cut hard.
    if (columns <= kMark.size())
    {
        return Cut(text, columns);
    }
    std::string kept = Cut(text, columns - kMark.size());
    // The text is longer than `columns` here, so this index is in range. "Writing the firmware" in
    // 14 columns keeps "Writing the" because a space follows; in 13 it keeps "Writing th", which
    // goes back to "Writing". A single long word has no space to go back to and stays cut inside.
    if (text[kept.size()] != ' ')
    {
        const size_t space = kept.rfind(' ');
        kept.resize(space == std::string::npos ? kept.size() : space);
    }
    // A separator left at the end goes too: "sent 100 /" becomes "sent 100", so the mark follows
    // the number directly.
    while (!kept.empty() && (kept.back() == ' ' || kept.back() == '/'))
    {
        kept.pop_back();
    }
    return kept + std::string(kMark);
}

const char* WaitedFor(PedalWait what)
{
    switch (what)
    {
    case PedalWait::Identity:
        return "answer the identity request";
    case PedalWait::Connect:
        return "accept the connection";
    case PedalWait::BootStamp:
        return "report its boot stamp";
    case PedalWait::VersionCheck:
        return "answer the version check";
    case PedalWait::Start:
        return "get ready for the update";
    case PedalWait::Erase:
        return "erase";
    case PedalWait::Write:
        return "confirm the data";
    case PedalWait::Finish:
        return "confirm the end of the update";
    }
    // Reached only by a value outside the cases above; it still completes the sentence "Waiting
    // for the pedal to ...".
    return "answer";
}

// Limits are rounded up and elapsed time down: 2500 ms is 3 s as a limit but 2 s as time passed,
// so the count does not run ahead of the clock.
long long WholeSeconds(std::chrono::milliseconds span, bool roundUp)
{
    const long long ms = span.count();
    return roundUp ? (ms + 999) / 1000 : ms / 1000;
}
} // namespace

// The loop and both streams are kept as references and must outlive the view.
ConsoleView::ConsoleView(EventLoop& loop, std::ostream& out, std::ostream& err,
                         ConsoleSettings settings)
    : m_loop(loop), m_out(out), m_err(err), m_settings(std::move(settings))
{
}

void ConsoleView::SetText(Control control, const std::string& text)
{
    std::lock_guard lock(m_mutex);
    if (m_detached)
    {
        return;
    }
    // The step text is only stored; it appears as the "[...]" prefix of the next line drawn.
    if (control == Control::StepText)
    {
        m_step = text;
        return;
    }
    if (control != Control::StatusText)
    {
        return;
    }
    m_status = text;
    // Outside the plan's steps a text is the run's news of its own, to stay on the screen.
    if (!m_inPlan)
    {
        if (!text.empty())
        {
            // Closes a live line first, so that the text starts on a line of its own and a later
            // redraw cannot overwrite it.
            EndLiveLine();
            m_out << text << std::endl;
        }
        return;
    }
    // Every erase text is news, a write's running count at every tenth of its region.
    if (m_action == FlashRegion::Action::Erase || m_regionSerial != m_shownRegion)
    {
        // No percentage gives -1 as its tenth, so the next plain line is printed whatever the
        // progress.
        m_shownTenth = -1;
    }
    Show(true);
}

void ConsoleView::EnableControl(Control, bool) {}

// Starts the bar again at its lower end but draws nothing; the next text or position does that.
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
    // Without a live line this prints nothing, since plain lines follow texts, not positions.
    Show(false);
}

// The live line on a terminal, redrawn at every change; otherwise plain lines for news only.
void ConsoleView::Show(bool textChanged)
{
    if (!m_inPlan || m_status.empty())
    {
        return;
    }
    // Computed in 64 bits because the difference of two int32_t values can overflow 32; at least
    // 1, so an empty range does not divide by zero. A range of 200 to 1200 at position 450 gives
    // span 1000, done 250 and 25 percent.
    const int64_t span = std::max<int64_t>(1, int64_t{m_upper} - m_lower);
    const int64_t done = std::clamp<int64_t>(int64_t{m_position} - m_lower, 0, span);
    const int percent = static_cast<int>(done * 100 / span);
    const std::string step = m_step.empty() ? "" : "[" + m_step + "] ";
    if (m_settings.liveLine == LiveLine::None)
    {
        ShowPlainLine(textChanged, percent, step);
        return;
    }
    // A wait on show keeps the line, so a change of text or position meanwhile does not replace it
    // with the bar.
    if (m_wait.shown)
    {
        DrawLive(WaitLine(step));
    }
    else
    {
        DrawLive(FitProgressLine(step, done, span, static_cast<size_t>(UsableColumns())));
    }
}

// The text of a transfer is set before its chunk goes out, with the bar at the count that the
// text shows, so text and percentage agree.
void ConsoleView::ShowPlainLine(bool textChanged, int percent, const std::string& step)
{
    // Tenths run from 0 to 10: 9% is tenth 0, and 10% is tenth 1 and prints again. Texts within
    // the tenth last shown are dropped.
    if (!textChanged || percent / 10 == m_shownTenth)
    {
        return;
    }
    m_shownTenth = percent / 10;
    // Marks this region as reported; until RegionStarted counts on, its further write texts are
    // held to one line per tenth.
    m_shownRegion = m_regionSerial;
    m_out << step << m_status;
    if (m_action == FlashRegion::Action::Write)
    {
        m_out << " " << percent << "%";
    }
    if (!m_region.empty())
    {
        m_out << " (" << m_region << ")";
    }
    m_out << std::endl;
}

// The fullest form that fits: the bar goes first, then the region, then the text is cut; the
// percentage stays as long as anything does.
std::string ConsoleView::FitProgressLine(const std::string& step, int64_t done, int64_t span,
                                         size_t columns) const
{
    std::string status = m_status;
    if (!status.empty() && status.back() == ' ')
    {
        status.pop_back();
    }
    const std::string percent = std::to_string(done * 100 / span) + "%";
    const std::string text = step + StatusWithRegion();
    const size_t around = Columns(text) + Columns(percent) + 4; // " [" "] "
    // With a 40-column text and "25%", `around` is 47. In 79 columns the bar gets its full 30, 7
    // of them filled at 250 of 1000; in 60 columns it gets 13, 3 of them filled; below 57 columns
    // it is dropped.
    if (around + kNarrowestBar <= columns)
    {
        const auto width = static_cast<int64_t>(std::min<size_t>(kBarWidth, columns - around));
        const auto filled = static_cast<size_t>(done * width / span);
        return text + " [" + std::string(filled, '#') +
               std::string(static_cast<size_t>(width) - filled, '-') + "] " + percent;
    }
    for (const std::string& shorter : {text, step + status})
    {
        if (Columns(shorter) + 1 + Columns(percent) <= columns)
        {
            return shorter + " " + percent;
        }
    }
    // At least one column remains for the text after the percentage and the space before it.
    if (columns > Columns(percent) + 1)
    {
        return Shorten(step + status, columns - Columns(percent) - 1) + " " + percent;
    }
    return Cut(percent, columns);
}

// Reads the last character of m_status, so with a region set the status must not be empty; Show
// returns early on an empty one.
std::string ConsoleView::StatusWithRegion() const
{
    if (m_region.empty())
    {
        return m_status;
    }
    return m_status + (m_status.back() == ' ' ? "(" : " (") + m_region + ")";
}

// "Waiting for the pedal to ..." with its limit as one line, or on a terminal with the seconds
// counted, the count kept in sight however narrow the terminal.
std::string ConsoleView::WaitLine(const std::string& step) const
{
    std::string what = WaitedFor(m_wait.what);
    if (m_wait.what == PedalWait::Erase)
    {
        what += " the " + (m_region.empty() ? std::string("region") : m_region);
    }
    const std::string text = step + "Waiting for the pedal to " + what;
    const long long limit = WholeSeconds(m_wait.limit, true);
    if (m_settings.liveLine == LiveLine::None)
    {
        return text + (m_wait.resends > 0 ? ", sending again."
                                          : " (up to " + std::to_string(limit) + " s).");
    }
    const long long elapsed = WholeSeconds(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_wait.start), false);
    // After a resend the time runs from the first request and may pass the limit of a single wait,
    // so the number of resends stands in place of "of <limit>". Without one the count is held at
    // the limit, even if the timer fires late.
    const std::string count =
        m_wait.resends > 0
            ? std::to_string(elapsed) + " s, sent again " + std::to_string(m_wait.resends) + "x"
            : std::to_string(std::min(elapsed, limit)) + " s of " + std::to_string(limit);
    const auto columns = static_cast<size_t>(UsableColumns());
    // The 2 is for the ": " between text and count. With 39 usable columns and "7 s of 10", the
    // text gets 39 - 9 - 2 = 28.
    const size_t room = columns > Columns(count) + 2 ? columns - Columns(count) - 2 : 0;
    return room > 0 ? Shorten(text, room) + ": " + count : count;
}

// A missing width function, or one that returns 0 or less, gives the default of 80, so 79 usable.
// The result is at least 1, which lets callers convert it to size_t.
int ConsoleView::UsableColumns() const
{
    int columns = m_settings.columns ? m_settings.columns() : 0;
    if (columns <= 0)
    {
        columns = kDefaultColumns;
    }
    // The last column stays empty: a terminal that wraps on filling it would scroll.
    return std::max(1, columns - 1);
}

void ConsoleView::DrawLive(const std::string& line)
{
    const std::string fitted = Shorten(line, static_cast<size_t>(UsableColumns()));
    const size_t length = Columns(fitted);
    // The carriage return goes back to the start of the same line, so the new text is written over
    // the old.
    m_out << "\r" << fitted;
    if (m_settings.liveLine == LiveLine::Erase)
    {
        m_out << "\033[K";
    }
    else if (m_liveLine)
    {
        // Overwrites what the last line left, within the width as it is now.
        const size_t left = std::min(m_liveLength, static_cast<size_t>(UsableColumns()));
        // After a line of 60 columns, one of 45 is followed by 15 spaces; a longer line needs
        // none.
        m_out << std::string(left > length ? left - length : 0, ' ');
    }
    // No newline ends the line, so without the flush it could stay in the stream's buffer.
    m_out << std::flush;
    m_liveLine = true;
    m_liveLength = length;
}

// Leaves the last live text on the screen and moves below it; does nothing when no live line is
// open. The length is reset so that the next live line does not pad for one that has scrolled up.
void ConsoleView::EndLiveLine()
{
    if (m_liveLine)
    {
        m_out << "\n";
        m_liveLine = false;
        m_liveLength = 0;
    }
}

void ConsoleView::WaitStarted(PedalWait what, std::chrono::milliseconds limit)
{
    std::lock_guard lock(m_mutex);
    if (m_detached)
    {
        return;
    }
    // The same request right after a timeout continues the earlier wait: its start time and its
    // place on the screen are kept, and only the resend count, limit and serial change.
    const bool resend = m_lastWaitTimedOut && m_wait.what == what;
    m_wait.resends = resend ? m_wait.resends + 1 : 0;
    m_wait.active = true;
    m_wait.shown = resend && m_wait.shown;
    // A new serial makes a timer callback of an earlier wait return without effect.
    ++m_wait.serial;
    m_wait.what = what;
    m_wait.limit = limit;
    if (!resend)
    {
        m_wait.start = Clock::now();
    }
    m_lastWaitTimedOut = false;
    // The plan's steps are over: what the run shows from now on is its end.
    if (what == PedalWait::Finish)
    {
        m_inPlan = false;
    }
    // Short waits sent again add up to a long one.
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_wait.start);
    // A first wait whose limit is within announceAfter gets no timer, as it ends before it would
    // be shown. With 2000 ms and requests of 500 ms each, the third resend starts about 1500 ms
    // after the first request, and its timer is set for the remaining 500.
    if (resend || limit > m_settings.announceAfter)
    {
        ScheduleWaitTimer(
            std::max(std::chrono::milliseconds(0), m_settings.announceAfter - waited));
    }
}

void ConsoleView::ScheduleWaitTimer(std::chrono::milliseconds delay)
{
    // Captured by value, so the callback carries the serial of the wait it was set for, not of the
    // one current when it runs.
    const uint64_t serial = m_wait.serial;
    m_wait.timer = m_loop.PostDelayed(delay, [this, serial] { OnWaitTimer(serial); });
}

// Shows the wait once it has lasted, then counts its seconds on a terminal.
void ConsoleView::OnWaitTimer(uint64_t serial)
{
    std::lock_guard lock(m_mutex);
    if (m_detached || !m_wait.active || m_wait.serial != serial)
    {
        return;
    }
    // A resend keeps `shown`, so a plain output announces a wait once, however often its request
    // is repeated.
    const bool first = !m_wait.shown;
    m_wait.shown = true;
    const std::string step = m_step.empty() ? "" : "[" + m_step + "] ";
    if (m_settings.liveLine == LiveLine::None)
    {
        if (first)
        {
            m_out << WaitLine(step) << std::endl;
        }
        return;
    }
    DrawLive(WaitLine(step));
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_wait.start);
    // Aims at the next full second since the start: at 2300 ms elapsed the delay is 700 ms, so
    // late callbacks do not add up.
    ScheduleWaitTimer(std::chrono::milliseconds(1000 - elapsed.count() % 1000));
}

// Has to come before WaitEnded, which leaves the wait on the screen when this flag is set. The
// flag lasts until the next WaitStarted; a run that fails meanwhile adds the hint about the cable.
void ConsoleView::WaitTimedOut()
{
    std::lock_guard lock(m_mutex);
    m_lastWaitTimedOut = true;
}

void ConsoleView::WaitEnded()
{
    EventLoop::TimerId timer = 0;
    {
        std::lock_guard lock(m_mutex);
        m_wait.active = false;
        // Taken out under the lock and cancelled after it is released. A callback already waiting
        // for the lock then finds the wait inactive and returns.
        std::swap(timer, m_wait.timer);
        // A wait that ran out stays on the screen: its request may be sent again.
        if (m_wait.shown && !m_lastWaitTimedOut)
        {
            m_wait.shown = false;
            if (!m_detached && m_settings.liveLine != LiveLine::None)
            {
                Show(false);
            }
        }
    }
    if (timer != 0)
    {
        m_loop.Cancel(timer);
    }
}

void ConsoleView::PauseStarted(RunPause what, std::chrono::milliseconds)
{
    if (what != RunPause::AfterFinish)
    {
        return;
    }
    std::lock_guard lock(m_mutex);
    if (m_detached)
    {
        return;
    }
    if (m_settings.liveLine == LiveLine::None)
    {
        m_out << kFinishing << std::endl;
        return;
    }
    // Drawn directly because the wait for the finish has already cleared m_inPlan, and Show draws
    // nothing outside the plan.
    DrawLive((m_step.empty() ? "" : "[" + m_step + "] ") + kFinishing);
}

void ConsoleView::RegionStarted(const FlashRegion& region)
{
    char address[16];
    std::snprintf(address, sizeof address, "0x%X", region.flashAddress);
    std::lock_guard lock(m_mutex);
    m_inPlan = true;
    m_action = region.action;
    // Now differs from m_shownRegion, so the region's first status text is printed even in the
    // same tenth as the last line.
    ++m_regionSerial;
    // The name "kernel" gives "kernel region"; without a name the address stands in, as in "region
    // at 0x8000".
    m_region = region.name.empty() ? std::string("region at ") + address : region.name + " region";
}

// Only a completed run clears this flag. A later run that fails before it changes anything
// therefore still reports the incomplete firmware.
void ConsoleView::FlashChangeStarted()
{
    std::lock_guard lock(m_mutex);
    m_firmwareIncomplete = true;
}

// Called with the lock held, by RunEnded and Abandon.
void ConsoleView::SayIncompleteFirmware()
{
    if (m_firmwareIncomplete)
    {
        m_err << kIncompleteHint << std::endl;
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
    // Both streams may lead to the same terminal; flushing this one first keeps the error below
    // the text that came before it.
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

// Asking for a list that was not filled yet creates it empty, so the count is 0.
int ConsoleView::PortCount(Control list)
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_lists[list].size());
}

std::string ConsoleView::PortName(Control list, int index)
{
    std::lock_guard lock(m_mutex);
    const auto& names = m_lists[list];
    // An index outside the list, -1 for no selection included, gives an empty name.
    return index >= 0 && index < static_cast<int>(names.size()) ? names[static_cast<size_t>(index)]
                                                                : std::string();
}

void ConsoleView::SelectPort(Control list, int index)
{
    std::lock_guard lock(m_mutex);
    // Stored as given, without a check against the list; PortName handles an index out of range.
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
    // At most one pause timer is remembered, so the earlier one is cancelled first. This stands
    // before the lock because StopPauseTimer takes the same mutex.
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

// After this, texts, progress, waits and error boxes print nothing, while Say and Abandon still
// do. The live line is closed so that their output starts on a fresh line.
void ConsoleView::Detach()
{
    std::lock_guard lock(m_mutex);
    EndLiveLine();
    m_detached = true;
}

// `call` refers to the member itself, so the copy has to be made under the lock. The caller runs
// the copy without the lock, which lets a handler call back into the view, for example Say.
template <typename Call> Call ConsoleView::Handler(const Call& call) const
{
    std::lock_guard lock(m_mutex);
    return call;
}

void ConsoleView::RunStarted()
{
    {
        std::lock_guard lock(m_mutex);
        m_inPlan = false;
        m_step.clear();
        m_region.clear();
    }
    if (const auto call = Handler(m_onRunStarted))
    {
        call();
    }
}

void ConsoleView::RunEnded(RunEnd end)
{
    {
        std::lock_guard lock(m_mutex);
        m_inPlan = false;
        // Cleared before the output below; other ends keep the flag for a later failure or
        // Abandon.
        if (end == RunEnd::Completed)
        {
            m_firmwareIncomplete = false;
        }
        if (end == RunEnd::Failed && !m_detached)
        {
            EndLiveLine();
            m_out.flush();
            if (m_lastWaitTimedOut)
            {
                m_err << kNoAnswerHint << std::endl;
            }
            SayIncompleteFirmware();
        }
    }
    if (auto call = Handler(m_onRunEnded))
    {
        // Posted rather than called, so the handler runs from the loop after this method has
        // released the lock, whichever thread ended the run.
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

// Prints even after Detach. The reason goes to the normal output, the advice about incomplete
// firmware to the error stream.
void ConsoleView::Abandon(const std::string& reason)
{
    std::lock_guard lock(m_mutex);
    EndLiveLine();
    m_out << reason << std::endl;
    SayIncompleteFirmware();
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
