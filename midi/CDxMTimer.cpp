/*
 * Bridges the plain tick function to the virtual OnTick, with the timer's own address travelling
 * as the user value.
 */
#include "midi/CDxMTimer.h"

void CDxMTimer::TimerProc(uint32_t timerId, uint32_t message, uintptr_t user, uintptr_t reserved1,
                          uintptr_t reserved2)
{
    (void)timerId;
    (void)message;
    (void)reserved1;
    (void)reserved2;
    auto* timer = reinterpret_cast<CDxMTimer*>(user);
    if (timer != nullptr)
    {
        timer->OnTick();
    }
}
