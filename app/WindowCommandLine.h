#pragma once

// The window program's command line, the same on every platform: --help and --version are
// answered before anything needs a display, and anything else is a usage error, so that a
// mistyped option never opens the window as if nothing were wrong.

#include <string>
#include <string_view>
#include <vector>

struct WindowCommandLine
{
    enum class Action
    {
        OpenWindow,
        ShowHelp,
        ShowVersion,
        UsageError, // exit status 2
    };
    Action action = Action::OpenWindow;
    std::string text; // what to show for every action but OpenWindow
};

// The program as it was started ("/usr/bin/updater", "C:\...\updater.exe") without its folder
// and extension: the help speaks of the program by the name the user typed.
inline std::string ProgramName(std::string_view path)
{
    const size_t slash = path.find_last_of("/\\");
    if (slash != std::string_view::npos)
    {
        path.remove_prefix(slash + 1);
    }
    if (path.size() > 4 && (path.ends_with(".exe") || path.ends_with(".EXE")))
    {
        path.remove_suffix(4);
    }
    return path.empty() ? "updater" : std::string(path);
}

inline WindowCommandLine ParseWindowCommandLine(const std::string& program,
                                                const std::vector<std::string>& arguments,
                                                std::string_view version)
{
    WindowCommandLine line;
    for (const std::string& argument : arguments)
    {
        if (argument == "--help" || argument == "-h")
        {
            line.action = WindowCommandLine::Action::ShowHelp;
            line.text =
                "Usage: " + program +
                " [--help | --version]\n"
                "Rewrites the firmware of a USB-MIDI effects pedal through MIDI System Exclusive\n"
                "messages, in a window.\n"
                "\n"
                "Connect the pedal by USB and start the program: it preselects the pedal's MIDI\n"
                "ports by name. Press \"Execute\" to update. When the pedal asks to be restarted\n"
                "into its update mode, switch it off and on (or replug it) as its manual says;\n"
                "the program waits and resumes by itself. Never unplug the pedal while it is\n"
                "being written; if an update fails after erasing began, run it again with the\n"
                "pedal connected.\n"
                "\n"
                "Options:\n"
                "  -h, --help   show this text and exit\n"
                "  --version    show the program's version and exit\n"
                "\n"
                "The terminal program updater-cli runs the same update from a terminal.\n";
            return line;
        }
        if (argument == "--version")
        {
            line.action = WindowCommandLine::Action::ShowVersion;
            line.text = program + " " + std::string(version) + "\n";
            return line;
        }
        line.action = WindowCommandLine::Action::UsageError;
        line.text = program + ": " +
                    (argument.starts_with("-") ? "unknown option '" : "unexpected argument '") +
                    argument + "'\nTry '" + program + " --help'.\n";
        return line;
    }
    return line;
}
