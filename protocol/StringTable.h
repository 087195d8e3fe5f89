#pragma once

// The texts that an update run shows, by their numbers in the string table; those that only
// the window shows are in app/WindowStrings.h.
namespace Strings
{
inline constexpr char TimeOut1[] = "Time out error(1)";              // 102
inline constexpr char TimeOut2[] = "Time out error(2)";              // 103
inline constexpr char TimeOut3[] = "Time out error(3)";              // 104
inline constexpr char IllegalDevice[] = "Illegal device connected."; // 105
inline constexpr char ReadyForUpdate[] =
    "Ready for firmware update! Please restart the device.";                   // 106
inline constexpr char TransferError[] = "Transfer error occurred.";            // 107
inline constexpr char UpdateCompleted[] = "Version update completed.";         // 108
inline constexpr char CantOpenMidiOut[] = "Can't open MIDI Out device.";       // 113
inline constexpr char ErasingFlash[] = "Erasing Flash memory.";                // 114
inline constexpr char DataTransmit[] = "Data transmit  %d / %d ";              // 115
inline constexpr char VersionRefused[] = "Cannot be updated to this version."; // 117
inline constexpr char LowBattery[] = "Low Battery";                            // 118
} // namespace Strings
