// pedal-sim: the simulated pedal on real MIDI ports, so that the real programs can be tried
// without a pedal. By default it is an ALSA sequencer client named as the pedal's ports are;
// with --rawmidi it answers on a raw MIDI device (the card of a USB MIDI gadget) instead.

#include "sim/PedalBehaviour.h"
#include "sim/PedalRunner.h"
#include "sim/SimulatedPedal.h"
#include "sim/pedal-sim/RawMidiPedalLink.h"
#include "sim/pedal-sim/SeqPedalLink.h"

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <string>
#include <string_view>

namespace
{
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr char kUsage[] =
    "Usage: pedal-sim [OPTION]...\n"
    "Answers the updater as the pedal would, on real MIDI ports, until SIGINT or SIGTERM,\n"
    "so that the real programs can be tried without a pedal.\n"
    "\n"
    "Options:\n"
    "  --name NAME         the sequencer client's name (default \"USB Audio Device\")\n"
    "  --rawmidi hw:C,D    answer on this raw MIDI device instead of the sequencer\n"
    "  --behaviour STRING  how the pedal behaves: comma-separated words from the list below\n"
    "                      (default: it answers everything correctly)\n"
    "  --flash-dump FILE   write the flash memory to FILE on exit\n"
    "  --trace FILE        write every message received and sent to FILE on exit\n"
    "  --restart-delay MS  how long the ports stay away on a restart (default 300)\n"
    "  -h, --help          show this text and exit\n"
    "  --version           show the program's version and exit\n";

// Kept apart from kUsage because --help prints the list of behaviours between the two.
constexpr char kExitStatus[] =
    "Exit status: 0 after SIGINT or SIGTERM; 1 when the ports cannot be opened or the flash\n"
    "dump or trace cannot be written; 2 for malformed arguments.\n";

// What the command line sets. An empty rawmidi selects the sequencer, and an empty flashDump or
// trace means that no such file is written.
struct Options
{
    // At 16 bytes, "CLIENT - PORT" would take 16 + 3 + 16 = 35, over the 31 that
    // SeqPedalLink::Plug describes, so the port's name stands alone.
    std::string name = "USB Audio Device";
    std::string rawmidi;
    std::string behaviour;
    std::string flashDump;
    std::string trace;
    int restartDelayMs = 300;
};

// 0 to go on, -1 to end successfully (help, version), or the exit code.
int ParseArguments(int argc, char** argv, Options& options)
{
    // Arguments take effect in order: --help or --version ends the parsing where it stands, so a
    // bad option before it still gives kExitUsage, while one after it is not looked at.
    for (int i = 1; i < argc; ++i)
    {
        std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h")
        {
            std::fputs(kUsage, stdout);
            std::fputs(("\nBehaviours (\"unplugged\" is for updater-cli --simulate alone):\n" +
                        PedalBehaviourHelp() + "\n")
                           .c_str(),
                       stdout);
            std::fputs(kExitStatus, stdout);
            return -1;
        }
        if (argument == "--version")
        {
            std::printf("pedal-sim %s\n", UPDATER_VERSION);
            return -1;
        }
        std::string_view key = argument;
        std::string value;
        bool hasValue = false;
        // The first '=' splits the argument, so a value may itself contain one: --trace=a=b names
        // the file "a=b". With "--name=" the value is empty but present, and the next argument is
        // not consumed.
        const size_t equals = argument.find('=');
        if (argument.starts_with("--") && equals != std::string_view::npos)
        {
            key = argument.substr(0, equals);
            value = std::string(argument.substr(equals + 1));
            hasValue = true;
        }
        std::string* target = key == "--name"         ? &options.name
                              : key == "--rawmidi"    ? &options.rawmidi
                              : key == "--behaviour"  ? &options.behaviour
                              : key == "--flash-dump" ? &options.flashDump
                              : key == "--trace"      ? &options.trace
                                                      : nullptr;
        // Takes the delay as text, so that it shares the value handling below with the string
        // options. It is declared outside the branch because target points to it until the end of
        // this pass.
        std::string delay;
        if (key == "--restart-delay")
        {
            target = &delay;
        }
        if (target == nullptr)
        {
            std::fprintf(stderr, "pedal-sim: unknown option \"%s\"\nTry 'pedal-sim --help'.\n",
                         argv[i]);
            return kExitUsage;
        }
        if (!hasValue)
        {
            if (i + 1 >= argc)
            {
                std::fprintf(stderr, "pedal-sim: %s needs a value\n", argv[i]);
                return kExitUsage;
            }
            // The next argument is the value whatever it looks like: "--trace --help" writes the
            // trace to a file called "--help".
            value = argv[++i];
        }
        *target = value;
        if (target == &delay)
        {
            const char* end = delay.data() + delay.size();
            // from_chars stops at the first character that does not fit, so "300ms" parses as 300
            // but leaves stop short of end and is refused. "-5" parses whole and falls to the
            // check for negative numbers; a number too large for an int comes back as a failure.
            auto [stop, failure] = std::from_chars(delay.data(), end, options.restartDelayMs);
            if (failure != std::errc() || stop != end || delay.empty() ||
                options.restartDelayMs < 0)
            {
                std::fprintf(stderr, "pedal-sim: bad --restart-delay \"%s\"\n", delay.c_str());
                return kExitUsage;
            }
        }
    }
    // Checked after the loop, when the last --name has won, and also when --rawmidi makes the name
    // unused.
    if (options.name.empty())
    {
        std::fprintf(stderr, "pedal-sim: the name must not be empty\n");
        return kExitUsage;
    }
    return 0;
}

// Sleeps until one of the signals is pending and takes it, so no handler runs. The signals must
// already be blocked in every thread, or their default action would end the process before the
// results are written.
int WaitForSignal(const sigset_t& signals)
{
    int signal = 0;
    while (sigwait(&signals, &signal) != 0)
    {
    }
    return signal;
}

// Tries both files even when the first fails, so that a bad dump path does not cost the trace.
// False if either one failed.
bool WriteResults(const SimulatedPedal& model, const Options& options)
{
    bool written = true;
    if (!options.flashDump.empty() && !model.WriteFlashDump(options.flashDump))
    {
        std::fprintf(stderr, "pedal-sim: cannot write the flash dump to %s\n",
                     options.flashDump.c_str());
        written = false;
    }
    if (!options.trace.empty() && !model.WriteTrace(options.trace))
    {
        std::fprintf(stderr, "pedal-sim: cannot write the trace to %s\n", options.trace.c_str());
        written = false;
    }
    return written;
}
} // namespace

int main(int argc, char** argv)
{
    Options options;
    // Help and version come back as -1, which becomes exit status 0 here.
    if (const int code = ParseArguments(argc, argv, options); code != 0)
    {
        return code < 0 ? 0 : code;
    }
    PedalBehaviour behaviour;
    std::string error;
    if (!ParsePedalBehaviour(options.behaviour, behaviour, error))
    {
        std::fprintf(stderr, "pedal-sim: %s\n", error.c_str());
        return kExitUsage;
    }
    if (behaviour.unplugged)
    {
        std::fputs("pedal-sim: \"unplugged\" is for the in-process ports alone\n", stderr);
        return kExitUsage;
    }

    // Every thread started from here on leaves the two signals to the main thread's sigwait.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // Declared outside the branches because WriteResults reads it after the link and the runner
    // are gone.
    SimulatedPedal model(behaviour);
    const std::chrono::milliseconds answerDelay(behaviour.ackDelayMs);
    const std::chrono::milliseconds restartDelay(options.restartDelayMs);

    if (!options.rawmidi.empty())
    {
        auto link = RawMidiPedalLink::Open(options.rawmidi, error);
        if (!link)
        {
            std::fprintf(stderr, "pedal-sim: %s\n", error.c_str());
            return kExitFailure;
        }
        // Declared after the link, whose reference it holds, so it is destroyed first.
        PedalRunner runner(model, *link, answerDelay, restartDelay);
        link->Start([&runner](const SimulatedPedal::Message& message)
                    { runner.OnMessage(message); },
                    [&runner] { runner.OnReconnected(); });
        std::printf("pedal-sim: ready on %s\n", options.rawmidi.c_str());
        // Standard output is fully buffered when it goes to a pipe or a file; without the flush, a
        // script waiting for the ready line would not see it while the main thread sleeps in
        // WaitForSignal.
        std::fflush(stdout);
        WaitForSignal(signals);
        link->Stop();
        runner.Stop();
    }
    else
    {
        auto link = SeqPedalLink::Open(options.name, error);
        if (!link)
        {
            std::fprintf(stderr, "pedal-sim: %s\n", error.c_str());
            return kExitFailure;
        }
        PedalRunner runner(model, *link, answerDelay, restartDelay);
        // The callback refers to the runner and runs on the link's reading thread, so that thread
        // must end before the runner does.
        link->Start([&runner](const SimulatedPedal::Message& message)
                    { runner.OnMessage(message); });
        std::printf("pedal-sim: ready as sequencer client %d \"%s\"\n", link->Client(),
                    options.name.c_str());
        std::fflush(stdout);
        WaitForSignal(signals);
        // Joins the reading thread first, so that no further OnMessage can reach the runner once
        // it is being stopped.
        link->Stop();
        runner.Stop();
    }
    // Reached after a signal in either branch; the exit status then depends on the files alone.
    return WriteResults(model, options) ? 0 : kExitFailure;
}
