#pragma once

// The platform's side of the history of runs: where the file lies, and appending to it and
// reading it without following links that someone else may have planted.

#include <string>

// The folder of the program's own in the user's state directory, and the file in it.
inline constexpr char kHistoryFolder[] = "pedal-firmware-updater";
inline constexpr char kHistoryFileName[] = "history.log";

// Empty when the environment names no place.
std::string DefaultHistoryPath();

// Appends `line` whole, creating the folder and the file (for this user alone) when they are
// missing; false with the reason otherwise.
bool AppendHistoryLine(const std::string& path, const std::string& line, std::string& reason);

// A missing file reads as empty.
bool ReadHistoryFile(const std::string& path, std::string& text, std::string& reason);
