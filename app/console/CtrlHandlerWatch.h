#pragma once

#include <functional>

// Ctrl-C and Ctrl-Break in the console end the run as the window's close box does, and so do
// the console's closing, a log-off and a shut-down: the call given runs on the console's own
// thread, with true for a closing, while the watch lives. A closing waits for the watch's end,
// within the time that the system gives, since the program ends when it returns.
class CtrlHandlerWatch
{
public:
    explicit CtrlHandlerWatch(std::function<void(bool closing)> onEnd);
    ~CtrlHandlerWatch();
    CtrlHandlerWatch(const CtrlHandlerWatch&) = delete;
    CtrlHandlerWatch& operator=(const CtrlHandlerWatch&) = delete;
};
