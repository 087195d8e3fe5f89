#include "protocol/UpdateContext.h"

#include "protocol/StringTable.h"

#include <system_error>
#include <thread>

CUpdateContext::CUpdateContext(IMidiBackend& backend, IUpdateFeedback& feedback,
                               std::span<const uint8_t> package, const UpdateTimings& timings)
    : m_midiIn(backend), m_midiOut(backend), m_feedback(feedback), m_packageResource(package),
      m_timings(timings)
{
    m_midiOut.SetSendBound(m_timings.sendBound);
    m_replyEvent = std::make_unique<CAutoResetEvent>();
}

CUpdateContext::~CUpdateContext()
{
    SignalClosing();
    JoinWorker();
}

uint32_t PackFour(const uint8_t* bytes)
{
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void UnpackFour(uint32_t packed, uint8_t* bytes)
{
    for (int i = 0; i < 4; ++i)
    {
        bytes[i] = static_cast<uint8_t>(packed >> (8 * i));
    }
}

void CUpdateContext::SetStatusText(const std::string& text)
{
    if (!m_closing)
    {
        m_feedback.SetText(Control::StatusText, text);
    }
}

void CUpdateContext::SetStepText(const std::string& text)
{
    if (!m_closing)
    {
        m_feedback.SetText(Control::StepText, text);
    }
}

void CUpdateContext::SetProgressRange(int32_t lower, int32_t upper)
{
    if (!m_closing)
    {
        m_feedback.SetProgressRange(lower, upper);
    }
}

void CUpdateContext::SetProgressPos(int32_t position)
{
    if (!m_closing)
    {
        m_feedback.SetProgressPos(position);
    }
}

void CUpdateContext::ShowErrorBox(const std::string& text)
{
    if (!m_closing)
    {
        m_feedback.ShowErrorBox(text);
    }
}

void CUpdateContext::ReenableControls()
{
    if (!m_closing)
    {
        m_feedback.EnableControl(Control::InPortList, true);
        m_feedback.EnableControl(Control::OutPortList, true);
        m_feedback.EnableControl(Control::Execute, true);
        m_feedback.EnableControl(Control::Rescan, true);
    }
    m_busy = 0;
}

void CUpdateContext::EnableExecute(bool enable)
{
    if (!m_closing)
    {
        m_feedback.EnableControl(Control::Execute, enable);
    }
}

void CUpdateContext::Fail(const char* text)
{
    ShowErrorBox(text);
    ReenableControls();
}

void CUpdateContext::Signal(int32_t code)
{
    m_replyCode = code;
    m_replyEvent->Set();
}

std::optional<int32_t> CUpdateContext::AwaitReply(std::chrono::milliseconds limit)
{
    if (m_closing)
    {
        return ReplyWindowClosing;
    }
    if (!m_replyEvent->Wait(limit))
    {
        return std::nullopt;
    }
    // A reply that the interpreter took from the queue after the window closed must not
    // overrule the closing.
    if (m_closing)
    {
        return ReplyWindowClosing;
    }
    return m_replyCode.load();
}

void CUpdateContext::Pause(std::chrono::milliseconds duration)
{
    std::unique_lock lock(m_closingLock);
    m_closingChanged.wait_for(lock, duration, [this] { return m_closing.load(); });
}

void CUpdateContext::LaunchWorker()
{
    {
        std::lock_guard lock(m_workerLock);
        ++m_activeWorkers;
    }
    // Detached: a run that has re-enabled the controls may still be finishing its last view
    // call on the window thread, which must never wait for it then.
    try
    {
        std::thread(
            [this]
            {
                UpdateWorker(this);
                OnWorkerEnded();
                WorkerEnded();
            })
            .detach();
    }
    catch (const std::system_error&)
    {
        // No thread, no run: the window is usable again at once.
        WorkerEnded();
        ReenableControls();
    }
}

void CUpdateContext::WorkerEnded()
{
    std::lock_guard lock(m_workerLock);
    --m_activeWorkers;
    // Notified under the lock, so that the waiter cannot destroy this object before the worker
    // has let go of it.
    m_workerEnded.notify_all();
}

void CUpdateContext::SignalClosing()
{
    {
        std::lock_guard lock(m_closingLock);
        m_closing = true;
    }
    m_closingChanged.notify_all();
    Signal(ReplyWindowClosing);
}

void CUpdateContext::JoinWorker()
{
    std::unique_lock lock(m_workerLock);
    m_workerEnded.wait(lock, [this] { return m_activeWorkers == 0; });
}
