/*
 * Tests the double's own rule about calls from inside callbacks. Each case puts one multimedia
 * call in g_call, and CallInside makes the double run it within a MIDI input callback or a timer
 * callback. The test then expects either no failure or the one that names the function and the
 * callback.
 */
#include "WinmmDouble.h"

#include "WinmmTestSupport.h"

#include <windows.h>
// After windows.h, which it needs.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <mmsystem.h>

namespace
{

// The double stands in for the system's rules too: a call that Windows forbids inside the
// callback that runs fails the test, so that code which would do it cannot pass unseen.

enum class Callback
{
    MidiInput,
    Timer,
};

struct CallCase
{
    const char* name;
    Callback callback;
    void (*call)();
    const char* failure; // empty: the call is allowed there
};

constexpr MMRESULT kDone = MMSYSERR_NOERROR;

// The callbacks find the call to make here; the test sets it before CallInside runs.
void (*g_call)() = nullptr;

void CALLBACK InputProc(HMIDIIN, UINT message, DWORD_PTR, DWORD_PTR, DWORD_PTR)
{
    // Closing the device calls back too, with MIM_CLOSE. Acting on MIM_OPEN alone makes the call
    // once, and so gives one failure.
    if (message == MIM_OPEN)
    {
        g_call();
    }
}

void CALLBACK TimerProc(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR)
{
    g_call();
}

// Returns void because the ASSERT macros need that. Opening an input is enough to get a callback,
// while a timer has to be fired.
void CallInside(Callback callback)
{
    if (callback == Callback::MidiInput)
    {
        HMIDIIN handle = nullptr;
        ASSERT_EQ(
            midiInOpen(&handle, 0, reinterpret_cast<DWORD_PTR>(&InputProc), 0, CALLBACK_FUNCTION),
            kDone);
        EXPECT_EQ(midiInClose(handle), kDone);
    }
    else
    {
        // Periodic, so that the timer outlives its firing and timeKillEvent still finds it.
        const MMRESULT id = timeSetEvent(1, 1, &TimerProc, 0, TIME_PERIODIC);
        ASSERT_NE(id, 0u);
        EXPECT_EQ(winmm_double::FireTimers(), 1);
        EXPECT_EQ(timeKillEvent(id), kDone);
    }
}

class WinmmDoubleCalls : public ::testing::TestWithParam<CallCase>
{
protected:
    WinmmDoubleCalls() { winmm_double::Install({L"In"}, {L"Out"}); }
};

TEST_P(WinmmDoubleCalls, FromInsideACallbackFailWhereWindowsForbidsThem)
{
    const CallCase& c = GetParam();
    g_call = c.call;
    if (*c.failure == '\0')
    {
        CallInside(c.callback);
    }
    else
    {
        // Passes only if exactly one non-fatal failure occurs and its text contains c.failure, so
        // the checks in CallInside itself must hold as well.
        EXPECT_NONFATAL_FAILURE(CallInside(c.callback), c.failure);
    }
}

// Null handles and an unknown timer id suffice: a forbidden call is refused before its arguments
// are looked at, and an allowed one returns an error, which does not fail the test.
INSTANTIATE_TEST_SUITE_P(
    Cases, WinmmDoubleCalls,
    ::testing::Values(
        CallCase{"InputCountsDevices", Callback::MidiInput, [] { midiInGetNumDevs(); },
                 "midiInGetNumDevs called from inside a MIDI input callback"},
        CallCase{"InputSendsShort", Callback::MidiInput, [] { midiOutShortMsg(nullptr, 0x90); },
                 "midiOutShortMsg called from inside a MIDI input callback"},
        CallCase{"InputKillsATimer", Callback::MidiInput, [] { timeKillEvent(12345); },
                 "timeKillEvent called from inside a MIDI input callback"},
        CallCase{"TimerSendsShort", Callback::Timer, [] { midiOutShortMsg(nullptr, 0x90); }, ""},
        CallCase{"TimerSendsLong", Callback::Timer, [] { midiOutLongMsg(nullptr, nullptr, 0); },
                 ""},
        CallCase{"TimerKillsATimer", Callback::Timer, [] { timeKillEvent(12345); }, ""},
        CallCase{"TimerPreparesAMessage", Callback::Timer,
                 [] { midiOutPrepareHeader(nullptr, nullptr, 0); },
                 "midiOutPrepareHeader called from inside a timer callback"},
        CallCase{"TimerResetsAnOutput", Callback::Timer, [] { midiOutReset(nullptr); },
                 "midiOutReset called from inside a timer callback"},
        CallCase{"TimerAsksForAPeriod", Callback::Timer, [] { timeBeginPeriod(1); },
                 "timeBeginPeriod called from inside a timer callback"}),
    CaseName());

} // namespace
