#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

// Lets the close of one opening of an input device wait for the calls that are delivering to it
// (bytes fed to it, buffers returned through its callback), on whatever thread they run. Each
// call is counted with its thread, so a call nested in another, on this opening or on another
// one, never hides an outer one; a close made from inside a call does not wait for itself.
class InputGate
{
public:
    // Counts a call in flight on this thread; false, and nothing counted, once closed.
    bool Enter();
    void Leave();
    // From now on Enter fails; false when the gate was closed already.
    bool Close();
    bool Closed() const;
    // Returns once no call is in flight on another thread.
    void WaitForCalls();

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_left; // a call left
    bool m_closed = false;
    std::vector<std::thread::id> m_inFlight; // one entry per call, nested ones included
};
