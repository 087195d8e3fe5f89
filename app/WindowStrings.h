#pragma once

// The texts that only the window itself shows, by their numbers in the string table; what a run
// shows is in protocol/StringTable.h.
namespace Strings
{
inline constexpr char InProgress[] = "In Progress.";                   // 109
inline constexpr char CantOpenMidiIn[] = "Can't open MIDI In device."; // 110
inline constexpr char ErrorCaption[] = "Error";                        // 111
} // namespace Strings
