// updater-cli: the update from a terminal, through the same window logic as the desktop program.

#include "app/CV2xUpdatorDlg.h"
#include "app/EventLoop.h"
#include "app/HistoryFile.h"
#include "app/PortDiscovery.h"
#include "app/RunHistory.h"
#include "app/RunRecorder.h"
#include "app/ZI2rAzavizeVed.h"
#include "app/console/CliOptions.h"
#include "app/console/ConsoleView.h"
#include "app/console/PackageFile.h"
#include "app/console/PortHints.h"
#include "app/console/Terminal.h"
#include "midi/CDxMidiIn.h"
#include "midi/CDxMidiOut.h"
#include "midi/CDxMidiOutSet.h"
#include "midi/memory/MemoryMidiBackend.h"
#include "package/PackageBytes.h"
#include "sim/MemoryPedal.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include "app/WideText.h"
#include "app/console/CtrlHandlerWatch.h"
#else
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#endif

namespace
{
constexpr int kCompleted = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
// The shell's convention for a program that a signal ended: 128 and the signal's number.
constexpr int kEndedBySignal = 128;
// The simulated pedal stays away this long when it restarts.
constexpr std::chrono::milliseconds kSimulatedRestart{1000};

// Lists both directions; when there are none, says why. Fails when the system could not be
// asked.
int ListPorts(IMidiBackend& backend, const MidiFailures& failures)
{
    CDxMidiIn in(backend);
    CDxMidiOut out(backend);
    char name[CDxMidiIn::kNameBufferSize];
    std::cout << "MIDI IN\n";
    const uint32_t inputs = in.GetDeviceCount();
    for (uint32_t device = 0; device < in.GetDeviceCount(); ++device)
    {
        in.GetDeviceName(static_cast<int>(device), name);
        std::cout << "  " << device << ": " << name << "\n";
    }
    std::cout << "MIDI OUT\n";
    const uint32_t outputs = out.GetDeviceCount();
    for (uint32_t device = 0; device < out.GetDeviceCount(); ++device)
    {
        out.GetDeviceName(static_cast<int>(device), name);
        std::cout << "  " << device << ": " << name << "\n";
    }
    if (inputs != 0 || outputs != 0)
    {
        return kCompleted;
    }
    std::cout << std::flush;
    std::cerr << NoPortsHint(failures.First()) << std::flush;
    return failures.First().empty() ? kCompleted : kFailed;
}

int PrintHistory()
{
    const std::string path = DefaultHistoryPath();
    std::string text;
    std::string reason;
    if (path.empty())
    {
        std::cerr << "updater-cli: no history of runs: the environment names no state directory"
                  << std::endl;
        return kFailed;
    }
    if (!ReadHistoryFile(path, text, reason))
    {
        std::cerr << "updater-cli: " << reason << std::endl;
        return kFailed;
    }
    std::cout << (text.empty() ? "No runs recorded yet in " + path + ".\n" : text) << std::flush;
    return kCompleted;
}

// Chooses a port as the user named it: its whole name (the last such entry, as the window
// does), or its number in the list.
bool ChoosePort(IUpdaterView& view, Control list, const std::string& wanted)
{
    int chosen = LastPortNamed(view, list, std::span(&wanted, 1));
    int number = -1;
    const char* end = wanted.data() + wanted.size();
    const auto [stop, failure] = std::from_chars(wanted.data(), end, number);
    if (chosen < 0 && failure == std::errc() && stop == end && number >= 0 &&
        number < view.PortCount(list))
    {
        chosen = number;
    }
    if (chosen >= 0)
    {
        view.SelectPort(list, chosen);
    }
    return chosen >= 0;
}

#if !defined(_WIN32)
// Closes the window on SIGINT (Ctrl-C) or SIGTERM, as its close box would; SIGUSR1 ends the
// watch itself.
class SignalWatch
{
public:
    SignalWatch(EventLoop& loop, ConsoleView& view, RunRecorder& recorder)
        : m_thread(
              [&loop, &view, &recorder]
              {
                  sigset_t set = Signals();
                  int signal = 0;
                  while (sigwait(&set, &signal) == 0 && signal != SIGUSR1)
                  {
                      loop.Post(
                          [&loop, &view, &recorder, signal]
                          {
                              const char* text = signal == SIGINT ? "Interrupted." : "Terminated.";
                              view.Abandon(text);
                              recorder.EndRun(text);
                              loop.Quit(kEndedBySignal + signal);
                          });
                  }
              })
    {
    }

    ~SignalWatch()
    {
        pthread_kill(m_thread.native_handle(), SIGUSR1);
        m_thread.join();
    }

    // Blocked in every thread, so that only the watch receives them.
    static sigset_t Signals()
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGUSR1);
        return set;
    }

private:
    std::thread m_thread;
};
#endif

#if !defined(_WIN32)
// A run is never ended by what surrounds it: a reader that went away (a closed pipe) or a
// terminal that went away (SIGHUP) only cost the output, which is dropped. (On Windows a
// closed pipe only fails the write.)
void IgnoreLostSurroundings()
{
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
}

// A closed standard stream would hand its number to the next file that we open, a lock file or
// a MIDI device, and our texts would be written into it.
void KeepStandardStreamsOpen()
{
    for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream)
    {
        if (fcntl(stream, F_GETFD) == -1 && errno == EBADF)
        {
            // The lowest free number: this stream's.
            open("/dev/null", O_RDWR);
        }
    }
}
#endif

class ConsoleShell : public IApplicationShell
{
public:
    ConsoleShell(const CliOptions& options, const Terminal& terminal, IMidiBackend& backend,
                 PackageSource package, const MidiFailures& failures)
        : m_options(options), m_terminal(terminal), m_backend(backend),
          m_package(std::move(package)), m_failures(failures)
    {
    }

    void ShowInstanceLimitMessage(const std::string& text) override
    {
        std::cerr << "updater-cli: " << text << std::endl;
        m_exitCode = kFailed;
    }

    void RunDialog() override
    {
        EventLoop loop;
        ConsoleView view(loop, std::cout, std::cerr,
                         {m_terminal.LiveLineKind(), [this] { return m_terminal.Columns(); }});
        RunHistory history(DefaultHistoryPath(), [](const std::string& text)
                           { std::cerr << "updater-cli: " << text << std::endl; });
        PortHintView hints(view, std::cerr, m_failures);
        RunRecorder recorder(hints, history, "updater-cli", m_package);
        CV2xUpdatorDlg window(m_backend, recorder, theApp, m_package.bytes);
        recorder.Watch(window);
        window.OnInitDialog();
        for (const auto& [list, wanted, direction] :
             {std::tuple{Control::InPortList, &m_options.in, &kInPorts},
              std::tuple{Control::OutPortList, &m_options.out, &kOutPorts}})
        {
            if (*wanted && !ChoosePort(view, list, **wanted))
            {
                std::cerr << "updater-cli: "
                          << UnmatchedPortHint(*direction, **wanted, PortNames(view, list),
                                               m_failures.First())
                          << std::flush;
                m_exitCode = kUsage;
                return;
            }
        }

        EventLoop::TimerId restartLimit = 0;
        view.SetPortErrorHandler([&] { loop.Quit(kUsage); });
        // A run that resumes in time decides by itself.
        view.SetRunStartedHandler([&] { loop.Cancel(restartLimit); });
        view.SetRunEndedHandler(
            [&](RunEnd end)
            {
                if (end != RunEnd::AwaitingRestart)
                {
                    loop.Quit(end == RunEnd::Completed ? kCompleted : kFailed);
                    return;
                }
                view.Say("Waiting up to " + std::to_string(m_options.restartTimeoutSeconds) +
                         " s for the pedal to restart...");
                restartLimit =
                    loop.PostDelayed(std::chrono::seconds(m_options.restartTimeoutSeconds),
                                     [&]
                                     {
                                         std::cerr << "Error: the pedal did not come back in time."
                                                   << std::endl;
                                         recorder.EndRun("the pedal did not come back in time");
                                         loop.Quit(kFailed);
                                     });
            });

#if defined(_WIN32)
        CtrlHandlerWatch interrupts(
            [&](bool closing)
            {
                loop.Post(
                    [&, closing]
                    {
                        const char* text = closing ? "The console is closing." : "Interrupted.";
                        view.Abandon(text);
                        recorder.EndRun(text);
                        loop.Quit(kEndedBySignal + SIGINT);
                    });
            });
#else
        SignalWatch signals(loop, view, recorder);
#endif
        window.OnExecute();
        m_exitCode = loop.Run();
        window.OnDestroy();
    }

    int ExitCode() const
    {
        return m_exitCode;
    }

private:
    const CliOptions& m_options;
    const Terminal& m_terminal;
    IMidiBackend& m_backend;
    const PackageSource m_package;
    const MidiFailures& m_failures;
    int m_exitCode = kFailed;
};
} // namespace

int main(int argc, char** argv)
{
    const Terminal terminal;
#if !defined(_WIN32)
    KeepStandardStreamsOpen();
    IgnoreLostSurroundings();
#endif
    const char* const* args = argv;
#if defined(_WIN32)
    // argv holds the arguments in the ANSI code page, which cannot write every port name.
    const std::vector<std::string> arguments = ProgramArguments();
    std::vector<const char*> unicodeArgs;
    for (const std::string& argument : arguments)
    {
        unicodeArgs.push_back(argument.c_str());
    }
    if (!unicodeArgs.empty())
    {
        argc = static_cast<int>(unicodeArgs.size());
        args = unicodeArgs.data();
    }
#endif
    CliOptions options;
    std::string error;
    if (!ParseCliOptions(argc, args, options, error))
    {
        std::cerr << "updater-cli: " << error << "\nTry updater-cli --help." << std::endl;
        return kUsage;
    }
    if (options.mode == CliOptions::Mode::Help)
    {
        std::cout << CliUsage();
        return 0;
    }
    if (options.mode == CliOptions::Mode::Version)
    {
        std::cout << "updater-cli " << UPDATER_VERSION << std::endl;
        return 0;
    }
    if (options.mode == CliOptions::Mode::History)
    {
        return PrintHistory();
    }
    PedalBehaviour behaviour;
    if (options.simulate && !ParsePedalBehaviour(options.behaviour, behaviour, error))
    {
        std::cerr << "updater-cli: " << error << std::endl;
        return kUsage;
    }

    // Read and shown before anything is sent: a file that cannot be used ends here.
    std::vector<uint8_t> packageFile;
    if (options.packageFile && options.mode == CliOptions::Mode::Update)
    {
        if (!LoadPackageFile(*options.packageFile, packageFile, error))
        {
            std::cerr << "updater-cli: " << error << std::endl;
            return kUsage;
        }
        std::cout << DescribePackageFile(*options.packageFile, packageFile) << std::flush;
    }

#if !defined(_WIN32)
    sigset_t signals = SignalWatch::Signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
#endif

    // The synthetic package goes only to the simulated pedal, on ports of its own.
    std::unique_ptr<MemoryMidiBackend> simulatedPorts;
    std::unique_ptr<MemoryPedal> simulatedPedal;
    IMidiBackend* backend = nullptr;
    PackageSource package;
    // Outlives the system's back-end, which may still report while it goes.
    static MidiFailures failures;
    if (options.simulate)
    {
        simulatedPorts = std::make_unique<MemoryMidiBackend>();
        simulatedPedal = std::make_unique<MemoryPedal>(
            *simulatedPorts, behaviour, MemoryPedal::kDefaultName, kSimulatedRestart);
        backend = simulatedPorts.get();
        package = {"synthetic", SyntheticPackage()};
    }
    else
    {
        SystemMidiSettings settings;
        settings.rawOutput = !options.sequencerOutput;
        // Kept for the hints; told at once with --verbose.
        settings.onError = [verbose = options.verbose](const std::string& reason)
        {
            failures.Add(reason);
            if (verbose)
            {
                static std::mutex lock;
                std::lock_guard guard(lock);
                std::cerr << "updater-cli: " << reason << std::endl;
            }
        };
        ConfigureSystemMidiBackend(std::move(settings));
        backend = &SystemMidiBackend();
        // The file's bytes take the carried package's place in the run.
        package = options.packageFile
                      ? PackageSource{*options.packageFile, std::span<const uint8_t>(packageFile)}
                      : PackageSource{"carried", CarriedPackage()};
        // The program's port set takes its count of output devices at start-up; it opens none.
        g_midiOutSet.GetDeviceCount();
    }

    if (options.mode == CliOptions::Mode::List)
    {
        return ListPorts(*backend, failures);
    }
    ConsoleShell shell(options, terminal, *backend, package, failures);
    if (options.simulate)
    {
        theApp.InitUncountedInstance(shell);
    }
    else
    {
        theApp.InitInstance(shell);
    }
    return shell.ExitCode();
}
