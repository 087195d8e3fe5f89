#pragma once

// A window thread's event loop for front ends without a toolkit of their own (the terminal
// program, and the tests): calls posted from any thread run one at a time, in order, on the
// thread that runs the loop.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

class EventLoop
{
public:
    using Clock = std::chrono::steady_clock;
    using TimerId = uint64_t;

    void Post(std::function<void()> call);
    TimerId PostDelayed(std::chrono::milliseconds delay, std::function<void()> call);
    // A timer that has not run yet never will.
    void Cancel(TimerId timer);

    // Runs posted calls until Quit; returns the code given to Quit.
    int Run();
    void Quit(int code);

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_calls;
    std::map<std::pair<Clock::time_point, TimerId>, std::function<void()>> m_timers;
    TimerId m_lastTimer = 0;
    bool m_quit = false;
    int m_exitCode = 0;
};
