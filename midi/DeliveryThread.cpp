/*
 * Runs posted jobs one at a time, in order, on a thread that the first job starts. m_mutex guards
 * the queue and counters but is released while a job runs, so a job may post others. RunAndWait
 * and Flush wait on m_ran, which Run signals after each job. Stop refuses new jobs but lets queued
 * ones finish.
 */
#include "midi/DeliveryThread.h"

#include <system_error>
#include <utility>

bool DeliveryThread::Post(Job job)
{
    std::lock_guard lock(m_mutex);
    return PostLocked(job);
}

bool DeliveryThread::PostLocked(Job& job)
{
    if (m_stopped)
    {
        return false;
    }
    if (!m_thread.joinable())
    {
        try
        {
            // The thread holds a share of this object, keeping it alive until Run returns; the
            // object must therefore be owned by a shared_ptr.
            m_thread = std::thread([keep = shared_from_this()] { keep->Run(); });
        }
        catch (const std::system_error&)
        {
            // No thread, no delivery: the back-end then behaves as one whose devices are silent.
            return false;
        }
        m_threadId = m_thread.get_id();
    }
    m_jobs.push_back(std::move(job));
    ++m_queued;
    m_posted.notify_one();
    return true;
}

void DeliveryThread::RunAndWait(Job job)
{
    std::unique_lock lock(m_mutex);
    // On the delivery thread a wait would block the very thread it waits for, so there the job
    // runs directly, ahead of those queued.
    if (std::this_thread::get_id() != m_threadId)
    {
        bool ran = false;
        Job queued = [this, &ran, &job]
        {
            job();
            std::lock_guard done(m_mutex);
            ran = true;
        };
        if (PostLocked(queued))
        {
            // The thread runs every queued job before it ends, so this wait always ends.
            m_ran.wait(lock, [&] { return ran; });
            return;
        }
    }
    lock.unlock();
    job();
}

void DeliveryThread::Flush()
{
    std::unique_lock lock(m_mutex);
    if (std::this_thread::get_id() == m_threadId)
    {
        return;
    }
    // Later jobs are not waited for: with 5 queued and 3 done, the wait ends after the fifth.
    const uint64_t target = m_queued;
    m_ran.wait(lock, [&] { return m_done >= target; });
}

bool DeliveryThread::OnThread() const
{
    std::lock_guard lock(m_mutex);
    return std::this_thread::get_id() == m_threadId;
}

void DeliveryThread::Stop()
{
    std::thread ending;
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        // Moved out so that the join happens without the mutex, which Run needs to finish; a
        // second Stop finds nothing to join.
        ending = std::move(m_thread);
        m_posted.notify_all();
    }
    if (!ending.joinable())
    {
        return;
    }
    if (ending.get_id() == std::this_thread::get_id())
    {
        ending.detach();
    }
    else
    {
        ending.join();
    }
}

void DeliveryThread::Run()
{
    std::unique_lock lock(m_mutex);
    for (;;)
    {
        m_posted.wait(lock, [this] { return m_stopped || !m_jobs.empty(); });
        // The wait ended with no jobs left, so the thread has been stopped.
        if (m_jobs.empty())
        {
            return;
        }
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        job();
        job = nullptr; // what the job holds goes before it counts as run
        lock.lock();
        ++m_done;
        m_ran.notify_all();
    }
}
