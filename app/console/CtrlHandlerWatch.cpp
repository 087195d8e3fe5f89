#include "app/console/CtrlHandlerWatch.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <windows.h>

namespace
{
// The system ends the program 5 s after a console's closing, a log-off or a shut-down begins.
constexpr std::chrono::milliseconds kClosingGrace{4000};

std::mutex g_handlerMutex;
std::condition_variable g_watchEnded;
std::function<void(bool)> g_onEnd;

BOOL WINAPI OnConsoleControl(DWORD event)
{
    const bool closing =
        event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
    if (!closing && event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
    {
        return FALSE;
    }
    std::unique_lock lock(g_handlerMutex);
    if (!g_onEnd)
    {
        return FALSE;
    }
    g_onEnd(closing);
    if (closing)
    {
        // The program ends when this returns: the run is closed as Ctrl-C closes it first.
        g_watchEnded.wait_for(lock, kClosingGrace, [] { return !g_onEnd; });
    }
    return TRUE;
}
} // namespace

CtrlHandlerWatch::CtrlHandlerWatch(std::function<void(bool closing)> onEnd)
{
    {
        std::lock_guard lock(g_handlerMutex);
        g_onEnd = std::move(onEnd);
    }
    SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
}

CtrlHandlerWatch::~CtrlHandlerWatch()
{
    {
        std::lock_guard lock(g_handlerMutex);
        g_onEnd = nullptr;
    }
    g_watchEnded.notify_all();
    SetConsoleCtrlHandler(&OnConsoleControl, FALSE);
}
