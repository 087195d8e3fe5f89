#include "app/console/CtrlHandlerWatch.h"

#include <mutex>
#include <windows.h>

namespace
{
std::mutex g_handlerMutex;
std::function<void()> g_onInterrupt;

// The system ends the process as soon as the handler of these returns, or after a few seconds
// (about 5 for a closed console).
bool EndsTheProcess(DWORD event)
{
    return event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
}

BOOL WINAPI OnConsoleControl(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && !EndsTheProcess(event))
    {
        return FALSE;
    }
    {
        std::lock_guard lock(g_handlerMutex);
        if (g_onInterrupt)
        {
            g_onInterrupt();
        }
    }
    if (EndsTheProcess(event))
    {
        // The run ends as on Ctrl-C: the program closes the ports, says so and exits with its
        // status, which ends this thread too. Returning first would let the system end the
        // process before that, with a status of its own.
        Sleep(INFINITE);
    }
    return TRUE;
}
} // namespace

CtrlHandlerWatch::CtrlHandlerWatch(std::function<void()> onInterrupt)
    : m_outputCodePage(GetConsoleOutputCP())
{
    {
        std::lock_guard lock(g_handlerMutex);
        g_onInterrupt = std::move(onInterrupt);
    }
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
}

CtrlHandlerWatch::~CtrlHandlerWatch()
{
    SetConsoleCtrlHandler(&OnConsoleControl, FALSE);
    if (m_outputCodePage != 0)
    {
        SetConsoleOutputCP(m_outputCodePage);
    }
    std::lock_guard lock(g_handlerMutex);
    g_onInterrupt = nullptr;
}
