#pragma once

#include <functional>

// Ctrl-C and Ctrl-Break in the console, and a closed console, a log-off or a shut-down, end the
// run as the window's close box does: the call given runs on the console's own thread, once per
// event, while the watch lives. After the last three the system gives the program a few seconds
// to end by itself. Console output is UTF-8 meanwhile, as the port names are.
class CtrlHandlerWatch
{
public:
    explicit CtrlHandlerWatch(std::function<void()> onInterrupt);
    ~CtrlHandlerWatch();
    CtrlHandlerWatch(const CtrlHandlerWatch&) = delete;
    CtrlHandlerWatch& operator=(const CtrlHandlerWatch&) = delete;

private:
    unsigned m_outputCodePage;
};
