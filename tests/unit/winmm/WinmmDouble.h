#pragma once

// A stand-in for the multimedia services' MIDI functions, linked into a test in place of the
// system's: devices with given names, a driver that the test drives (what arrives on an input
// is handed to the open device's callback on the test's thread), and outputs that complete a
// long message at once or hold it until reset.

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

} // namespace winmm_double
