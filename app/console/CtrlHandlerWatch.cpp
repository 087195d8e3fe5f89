#include "app/console/CtrlHandlerWatch.h"

#include <mutex>
#include <windows.h>

namespace
{
std::mutex g_handlerMutex;
std::function<void()> g_onInterrupt;

BOOL WINAPI OnConsoleControl(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
    {
        return FALSE; // closing the console or logging off: the system's default
    }
    std::lock_guard lock(g_handlerMutex);
    if (g_onInterrupt)
    {
        g_onInterrupt();
    }
    return TRUE;
}
} // namespace

CtrlHandlerWatch::CtrlHandlerWatch(std::function<void()> onInterrupt)
{
    {
        std::lock_guard lock(g_handlerMutex);
        g_onInterrupt = std::move(onInterrupt);
    }
    SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
}

CtrlHandlerWatch::~CtrlHandlerWatch()
{
    SetConsoleCtrlHandler(&OnConsoleControl, FALSE);
    std::lock_guard lock(g_handlerMutex);
    g_onInterrupt = nullptr;
}
