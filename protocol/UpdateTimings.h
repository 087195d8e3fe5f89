#pragma once

#include "midi/CDxMidiOut.h"

#include <chrono>

// Every time limit and pause of an update run, in one place. The program uses these values;
// tests build the run with a shrunk copy.
struct UpdateTimings
{
    using ms = std::chrono::milliseconds;

    ms identityWait{30000};
    ms connectWait{30000};
    ms bootStampWait{60000};
    ms versionWait{60000};
    ms startWait{30000};
    ms finishWait{30000};
    ms eraseWait{60000};
    ms writeWait{1000};
    ms startPause{500};
    ms finishPause{2000};
    ms retryPause{100};
    // Before the run resumes after the pedal's restart.
    ms restartPause{5000};
    SendBound sendBound{};
};

inline constexpr UpdateTimings kUpdateTimings{};
