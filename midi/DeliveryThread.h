#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// The thread on which a back-end delivers: input callbacks, returned buffers, messages to an
// in-process receiver and device-change handlers all run here, one job at a time, in the order
// posted. The thread starts with the first job. Whoever owns it shares it with every job and
// open device, so a device may outlive its back-end: once the thread is stopped, Post drops
// jobs and RunAndWait runs them on the caller's thread.
class DeliveryThread : public std::enable_shared_from_this<DeliveryThread>
{
public:
    using Job = std::function<void()>;

    DeliveryThread() = default;
    DeliveryThread(const DeliveryThread&) = delete;
    DeliveryThread& operator=(const DeliveryThread&) = delete;

    // Queues the job behind the others; false (and the job dropped) once stopped or when no
    // thread can be started.
    bool Post(Job job);
    // Runs the job behind everything posted so far and returns when it has run: at once on the
    // delivery thread itself, which cannot wait for itself, and on the caller's thread once
    // there is no thread to run it.
    void RunAndWait(Job job);
    // Returns once every job posted so far has run or been dropped; at once on the thread.
    void Flush();
    bool OnThread() const;
    // The thread finishes what is queued, then ends; joined, or detached when called on the
    // thread itself (its owner destroyed from a callback).
    void Stop();

private:
    // Caller holds m_mutex; the job is moved from only when it is queued.
    bool PostLocked(Job& job);
    void Run();

    mutable std::mutex m_mutex;
    std::condition_variable m_posted; // the thread: a job came, or Stop
    std::condition_variable m_ran;    // RunAndWait and Flush: a job ran or was dropped
    std::deque<Job> m_jobs;
    uint64_t m_queued = 0; // jobs numbered from 1 as posted
    uint64_t m_done = 0;   // jobs run or dropped, in order
    bool m_stopped = false;
    std::thread m_thread;
    std::thread::id m_threadId;
};
