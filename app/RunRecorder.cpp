#include "app/RunRecorder.h"

#include "app/Sha256.h"
#include "package/PackageLayout.h"

#include <cstdio>

namespace
{
// What the history says of a run that the window's closing cut short; the window shows nothing.
constexpr char kClosedDuringRun[] = "closed during the run";

std::string PackageVersion(std::span<const uint8_t> package)
{
    if (package.size() < package_layout::kHeaderSize)
    {
        return {};
    }
    return std::to_string(package[package_layout::kVersionOffset]);
}

std::string IdentityText(const FourBytes& identity)
{
    if (identity == FourBytes{})
    {
        return {};
    }
    char text[9];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X", identity[0], identity[1], identity[2],
                  identity[3]);
    return text;
}
} // namespace

RunRecorder::RunRecorder(IUpdaterView& view, RunHistory& history, const std::string& program,
                         const PackageSource& package)
    : ForwardingView(view), m_history(history), m_program(program + " " + UPDATER_VERSION),
      m_package(package.label), m_packageVersion(PackageVersion(package.bytes)),
      m_packageChecksum(package.bytes.empty() ? std::string() : Sha256Hex(package.bytes))
{
}

RunRecord& RunRecorder::Current()
{
    if (!m_run)
    {
        m_run.emplace();
        m_run->started = std::chrono::system_clock::now();
        m_run->program = m_program;
        m_run->package = m_package;
        m_run->packageVersion = m_packageVersion;
        m_run->packageChecksum = m_packageChecksum;
        m_runStart = Clock::now();
    }
    return *m_run;
}

std::optional<RunRecord> RunRecorder::Finish(const std::string& text)
{
    std::optional<RunRecord> record = std::exchange(m_run, std::nullopt);
    m_inProgress = false;
    if (record)
    {
        record->end = text;
        record->duration =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_runStart);
        if (m_window != nullptr)
        {
            record->pedal = IdentityText(m_window->m_deviceIdentity.load());
        }
    }
    return record;
}

std::pair<std::string, std::string> RunRecorder::ChosenPorts()
{
    return {View().PortName(Control::InPortList, View().SelectedPort(Control::InPortList)),
            View().PortName(Control::OutPortList, View().SelectedPort(Control::OutPortList))};
}

void RunRecorder::Write(std::optional<RunRecord> record)
{
    if (record)
    {
        m_history.Append(*record);
    }
}

void RunRecorder::EndRun(const std::string& text)
{
    std::optional<RunRecord> record;
    {
        std::lock_guard lock(m_mutex);
        record = Finish(text);
    }
    Write(std::move(record));
}

void RunRecorder::SetText(Control control, const std::string& text)
{
    if (control == Control::StatusText)
    {
        std::lock_guard lock(m_mutex);
        m_status = text;
    }
    View().SetText(control, text);
}

void RunRecorder::ShowErrorBox(const std::string& text)
{
    {
        std::lock_guard lock(m_mutex);
        m_error = text;
    }
    View().ShowErrorBox(text);
}

void RunRecorder::Detach()
{
    std::optional<RunRecord> record;
    {
        std::lock_guard lock(m_mutex);
        // Awaiting the pedal's restart, the status line says so; a run whose error box is still
        // open ends with its text.
        record = Finish(!m_inProgress ? m_status : m_error.empty() ? kClosedDuringRun : m_error);
        m_detached = true;
    }
    View().Detach();
    Write(std::move(record));
}

// On the window thread, once both ports are open.
void RunRecorder::RunStarted()
{
    const auto [in, out] = ChosenPorts();
    {
        std::lock_guard lock(m_mutex);
        if (!m_detached)
        {
            RunRecord& run = Current();
            run.inPort = in;
            run.outPort = out;
            m_inProgress = true;
            m_error.clear();
        }
    }
    View().RunStarted();
}

// The record is taken before the view hears of the end, for a front end that closes the window
// then, and written after.
void RunRecorder::RunEnded(RunEnd end)
{
    std::optional<RunRecord> record;
    {
        std::lock_guard lock(m_mutex);
        if (end == RunEnd::AwaitingRestart)
        {
            // The same run goes on when the pedal is back.
            m_inProgress = false;
        }
        else if (!m_detached)
        {
            record = Finish(end == RunEnd::Completed ? m_status : m_error);
        }
    }
    View().RunEnded(end);
    Write(std::move(record));
}

// On the window thread, after the port's error box; no run started.
void RunRecorder::PortOpenFailed(Control list)
{
    const auto [in, out] = ChosenPorts();
    std::optional<RunRecord> record;
    {
        std::lock_guard lock(m_mutex);
        RunRecord& run = Current();
        run.inPort = in;
        run.outPort = out;
        record = Finish(m_error);
    }
    View().PortOpenFailed(list);
    Write(std::move(record));
}
