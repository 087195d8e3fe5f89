#pragma once

#include <functional>

// Ctrl-C and Ctrl-Break in the console end the run as the window's close box does: the call
// given runs on the console's own thread, once per key press, while the watch lives.
class CtrlHandlerWatch
{
public:
    explicit CtrlHandlerWatch(std::function<void()> onInterrupt);
    ~CtrlHandlerWatch();
    CtrlHandlerWatch(const CtrlHandlerWatch&) = delete;
    CtrlHandlerWatch& operator=(const CtrlHandlerWatch&) = delete;
};
