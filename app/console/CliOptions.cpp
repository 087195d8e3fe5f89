/*
 * Reads the arguments of updater-cli into a CliOptions and builds its help text. ParseCliOptions
 * goes through the arguments from left to right and stops at the first error; options that take a
 * value go through TakeValue, which may consume two arguments. The error text doubles as the
 * loop's stop signal and as the result, so it must be empty on entry. When parsing fails, fields
 * set by earlier arguments keep their new values.
 */
#include "app/console/CliOptions.h"

#include "sim/PedalBehaviour.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace
{
// The default of 300 seconds is repeated from CliOptions::restartTimeoutSeconds; change both
// together.
const char kUsageText[] =
    "Usage: updater-cli [--in NAME|N] [--out NAME|N] [--simulate[=BEHAVIOUR] | --package FILE]\n"
    "                   [--restart-timeout S] [--verbose] [--sequencer-output]\n"
    "       updater-cli --list [--simulate[=BEHAVIOUR]]\n"
    "       updater-cli --history | --help | --version\n"
    "\n"
    "Rewrites the pedal's firmware with the package that this program carries, or with\n"
    "the package FILE given with --package.\n"
    "Without --in and --out it chooses the pedal's ports by name, as the window does.\n"
    "\n"
    "  --in NAME|N          the MIDI input port: its whole name, or its number in --list\n"
    "  --out NAME|N         the MIDI output port, likewise\n"
    "  --package FILE       write the firmware package FILE instead of the carried one;\n"
    "                       it is checked as the carried one is, and never changed\n"
    "  --simulate[=B]       update the built-in simulated pedal with a synthetic test\n"
    "                       package instead; B lists its behaviours, separated by commas\n"
    "                       (below)\n"
    "  --restart-timeout S  how long to wait for the pedal to come back after it was asked\n"
    "                       to restart (default 300 seconds)\n"
    "  --verbose            tell on stderr why a call to the MIDI system failed\n"
    "  --sequencer-output   send to a sound card through the ALSA sequencer, paced, rather\n"
    "                       than through its raw MIDI device (slower; for comparisons)\n"
    "  --list               list the MIDI ports and exit\n"
    "  --history            print the history of runs and exit: one line per run of this\n"
    "                       program or of the window, kept in the user's state directory\n"
    "\n"
    "Exit status: 0 when the update completed, 1 when it failed, 2 for usage errors and\n"
    "ports that do not open, 130 when Ctrl-C and 143 when SIGTERM closed it. A closed\n"
    "output or a lost terminal does not end the update.\n";

constexpr int kLongestRestartTimeout = 24 * 60 * 60;

// "--name=value" or "--name value"; false when the option is not this one.
bool TakeValue(std::string_view name, int argc, const char* const* argv, int& i,
               std::optional<std::string>& value, std::string& error)
{
    const std::string_view argument = argv[i];
    if (argument == name)
    {
        // True with an error set means that the option was recognised but its value is missing, so
        // the caller does not go on to report an unknown argument. `value` stays unset then.
        if (i + 1 >= argc)
        {
            error = std::string(name) + " needs a value";
            return true;
        }
        // Advances the caller's index, so that the loop does not read the value as an option. The
        // next argument is taken whatever it looks like: "--in --list" asks for a port named
        // "--list".
        value = argv[++i];
        return true;
    }
    // The size test keeps the index below in range, and the '=' test keeps a longer option that
    // merely begins with this name from matching: "--in=3" gives "3", while "--input=3" is not
    // taken for --in. "--in=" gives an empty value, not a missing one.
    if (argument.size() > name.size() && argument.substr(0, name.size()) == name &&
        argument[name.size()] == '=')
    {
        value = std::string(argument.substr(name.size() + 1));
        return true;
    }
    return false;
}
} // namespace

std::string CliUsage()
{
    std::string usage = kUsageText;
    return usage + "\nThe simulated pedal's behaviours (--simulate=B):\n" + PedalBehaviourHelp();
}

bool ParseCliOptions(int argc, const char* const* argv, CliOptions& options, std::string& error)
{
    // Starts at 1 to skip the program's name. When several arguments choose a mode, the last one
    // wins; a repeated option likewise replaces its earlier value.
    for (int i = 1; i < argc && error.empty(); ++i)
    {
        const std::string_view argument = argv[i];
        std::optional<std::string> value;
        if (argument == "--help" || argument == "-h")
        {
            options.mode = CliOptions::Mode::Help;
        }
        else if (argument == "--version")
        {
            options.mode = CliOptions::Mode::Version;
        }
        else if (argument == "--list")
        {
            options.mode = CliOptions::Mode::List;
        }
        else if (argument == "--history")
        {
            options.mode = CliOptions::Mode::History;
        }
        else if (argument == "--verbose")
        {
            options.verbose = true;
        }
        else if (argument == "--sequencer-output")
        {
            options.sequencerOutput = true;
        }
        else if (argument == "--simulate")
        {
            options.simulate = true;
        }
        else if (argument.rfind("--simulate=", 0) == 0)
        {
            options.simulate = true;
            // 11 is the length of "--simulate=". The behaviour is stored as given and not checked
            // here.
            options.behaviour = std::string(argument.substr(11));
        }
        else if (TakeValue("--in", argc, argv, i, value, error))
        {
            options.in = value;
        }
        else if (TakeValue("--out", argc, argv, i, value, error))
        {
            options.out = value;
        }
        else if (TakeValue("--package", argc, argv, i, value, error))
        {
            options.packageFile = value;
        }
        else if (TakeValue("--restart-timeout", argc, argv, i, value, error))
        {
            // Without this the code below would read through a `value` that holds nothing.
            if (!error.empty())
            {
                break;
            }
            int seconds = 0;
            const char* end = value->data() + value->size();
            const auto [stop, failure] = std::from_chars(value->data(), end, seconds);
            // The whole text must be one number in range. "30s" converts to 30 but stops before
            // the end, so it is refused; so are "+30" and a number too large for int. 86400 is the
            // largest value accepted.
            if (failure != std::errc() || stop != end || seconds < 1 ||
                seconds > kLongestRestartTimeout)
            {
                error = "--restart-timeout takes whole seconds from 1 to " +
                        std::to_string(kLongestRestartTimeout) + ", not \"" + *value + "\"";
            }
            options.restartTimeoutSeconds = seconds;
        }
        else
        {
            error = "unknown argument \"" + std::string(argument) + "\"";
        }
    }
    // Checked after the loop, so that the order of the two options does not matter.
    if (error.empty() && options.simulate && options.packageFile)
    {
        error = "--package does not go with --simulate: the simulated pedal takes the synthetic "
                "test package only";
    }
    return error.empty();
}
