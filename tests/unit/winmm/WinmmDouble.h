#pragma once

// A stand-in for the multimedia services' MIDI and timer functions, linked into a test in place
// of the system's: devices with given names, a driver that the test drives (what arrives on an
// input is handed to the open device's callback on the test's thread), outputs that complete a
// long message at once or hold it until reset, and timers that tick when the test fires them.
// A call that Windows forbids inside the callback that the double is running (any multimedia
// function inside a MIDI input callback; inside a timer callback all but midiOutShortMsg,
// midiOutLongMsg, timeSetEvent and timeKillEvent) fails the test and is refused.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace winmm_double
{

// Forgets every device and handle; the next devices are these.
void Install(std::vector<std::wstring> inputs, std::vector<std::wstring> outputs);

// The driver of input device `device`: bytes arrive on its open handle if it was started.
// SysEx fills the lent buffers in order, each returned when full or at 0xF7; a message without
// a lent buffer is lost. A cut message's buffer comes back with the long-error notification.
void Arrive(unsigned device, std::span<const uint8_t> bytes);
void ArriveCut(unsigned device, std::span<const uint8_t> bytes);

// Buffers that the system holds now, prepared headers, and open input handles.
int LentInputBuffers();
int PreparedInputHeaders();
int OpenInputHandles();

// While held, long messages stay with the output until it is reset.
void HoldOutput(bool hold);
// Calls on the output's handles fail from now on; what it holds it keeps.
void RemoveOutput(unsigned device);
int HeldOutputMessages();
int OpenOutputHandles();
std::vector<std::vector<uint8_t>> SentMessages();
std::vector<uint32_t> SentShortMessages();
// The next `count` resets of an output fail, and what it holds it keeps.
void RefuseOutputResets(int count);
// Resets asked of outputs, refused ones included.
int OutputResets();

// Fires every live timer event once: a callback runs on the caller's thread, inside a timer
// callback; an event is set. A one-shot event is gone once it fired. Returns how many were live.
int FireTimers();
// The system's timer after it fell `periods` periods behind, as Wine's does it: without letting
// go of its lock, it sets the event of each live event-setting timer once for every missed
// period (a one-shot one only once). Returns how many times it set an event.
int CatchUp(int periods);
int LiveTimerEvents();
// Waits, with the tests' patience, until `count` timer events are live.
bool WaitForLiveTimerEvents(int count);
// The next `count` calls of timeSetEvent fail.
void RefuseTimers(int count);
// timeBeginPeriod calls not yet ended by timeEndPeriod.
int RequestedPeriods();

} // namespace winmm_double
