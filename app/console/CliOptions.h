#pragma once

#include <optional>
#include <string>

// What updater-cli was asked to do.
struct CliOptions
{
    enum class Mode
    {
        Update,
        List,
        Help,
        Version,
        History, // print the history of runs
    };

    Mode mode = Mode::Update;
    std::optional<std::string> in;  // a port name, or its number in the list
    std::optional<std::string> out; // likewise
    bool simulate = false;
    std::optional<std::string> packageFile; // the firmware to write instead of the carried package
    std::string behaviour;                  // the simulated pedal's
    int restartTimeoutSeconds = 300;
    bool verbose = false;         // why calls to the MIDI system failed, on stderr
    bool sequencerOutput = false; // to a card through the sequencer, paced, not its raw device
};

// False, with a message for the user, when the arguments are not understood.
bool ParseCliOptions(int argc, const char* const* argv, CliOptions& options, std::string& error);

// The --help text, with what each of the simulated pedal's behaviours does.
std::string CliUsage();
