#include "protocol/UpdateContext.h"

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

template <typename Report> void CUpdateContext::Tell(Report report)
{
    if (!m_closing)
    {
        report(m_feedback);
    }
}

void CUpdateContext::SetStatusText(const std::string& text)
{
    Tell([&](IUpdateFeedback& f) { f.ShowStatusText(text); });
}

void CUpdateContext::SetStepText(const std::string& text)
{
    Tell([&](IUpdateFeedback& f) { f.ShowStepText(text); });
}

void CUpdateContext::SetProgressRange(int32_t lower, int32_t upper)
{
    Tell([&](IUpdateFeedback& f) { f.ShowProgressRange(lower, upper); });
}

void CUpdateContext::SetProgressPos(int32_t position)
{
    Tell([&](IUpdateFeedback& f) { f.ShowProgressPos(position); });
}

void CUpdateContext::ShowRegion(const FlashRegion& region)
{
    Tell([&](IUpdateFeedback& f) { f.RegionStarted(region); });
}

void CUpdateContext::ReportFlashChange()
{
    Tell([](IUpdateFeedback& f) { f.FlashChangeStarted(); });
}

void CUpdateContext::EndRun(RunEnd end)
{
    Tell([&](IUpdateFeedback& f) { f.RunEnded(end); });
}

void CUpdateContext::Fail(const char* text)
{
    Tell([&](IUpdateFeedback& f) { f.ShowErrorBox(text); });
    EndRun(RunEnd::Failed);
}

void CUpdateContext::Signal(int32_t code)
{
    m_replyCode = code;
    m_replyEvent->Set();
}

std::optional<int32_t> CUpdateContext::AwaitReply(PedalWait what, std::chrono::milliseconds limit)
{
    if (m_closing)
    {
        return ReplyWindowClosing;
    }
    Tell([&](IUpdateFeedback& f) { f.WaitStarted(what, limit); });
    const bool answered = m_replyEvent->Wait(limit);
    if (!answered)
    {
        Tell([](IUpdateFeedback& f) { f.WaitTimedOut(); });
    }
    Tell([](IUpdateFeedback& f) { f.WaitEnded(); });
    if (!answered)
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

void CUpdateContext::Pause(RunPause what, std::chrono::milliseconds duration)
{
    Tell([&](IUpdateFeedback& f) { f.PauseStarted(what, duration); });
    std::unique_lock lock(m_closingLock);
    m_closingChanged.wait_for(lock, duration, [this] { return m_closing.load(); });
}

void CUpdateContext::BeginRun()
{
    m_replyEvent->Reset();
    {
        std::lock_guard lock(m_workerLock);
        ++m_activeWorkers;
    }
    // The interpreter ticks through the run, also if it rested until now.
    if (m_wakeInterpreter)
    {
        m_wakeInterpreter();
    }
    // Detached: a run that has reported its end may still be finishing its last view
    // call on the window thread, which must never wait for it then.
    try
    {
        std::thread(
            [this]
            {
                UpdateWorker(this);
                WorkerEnded();
            })
            .detach();
    }
    catch (const std::system_error&)
    {
        // No thread, no run: the window is usable again at once.
        WorkerEnded();
        EndRun(RunEnd::Failed);
    }
}

bool CUpdateContext::WorkerRunning()
{
    std::lock_guard lock(m_workerLock);
    return m_activeWorkers > 0;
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
