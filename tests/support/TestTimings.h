#pragma once

#include "protocol/UpdateTimings.h"

// The program's limits and pauses, shrunk so that tests of missing answers finish quickly,
// with room left for answers under the sanitizers. Each has a value of its own, so that a step
// that used another step's limit or pause shows in what it was given.
inline UpdateTimings TestTimings()
{
    using std::chrono::milliseconds;
    UpdateTimings t;
    t.identityWait = milliseconds(1000);
    t.connectWait = milliseconds(1050);
    t.bootStampWait = milliseconds(1500);
    t.versionWait = milliseconds(1550);
    t.startWait = milliseconds(1100);
    t.finishWait = milliseconds(1150);
    t.eraseWait = milliseconds(1600);
    t.writeWait = milliseconds(250);
    t.startPause = milliseconds(5);
    t.finishPause = milliseconds(20);
    t.retryPause = milliseconds(1);
    t.restartPause = milliseconds(50);
    t.sendBound = SendBound{milliseconds(500), std::chrono::microseconds(0)};
    return t;
}
