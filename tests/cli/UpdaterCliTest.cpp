#include "app/ZI2rAzavizeVed.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/TextLines.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace
{
using namespace std::chrono_literals;

struct Outcome
{
    int status;
    std::string out;
    std::string err;
};

// Splits a command line at blanks; single quotes keep blanks in an argument.
std::vector<std::string> SplitArguments(const std::string& line)
{
    std::vector<std::string> arguments;
    std::string argument;
    bool quoted = false;
    bool any = false;
    for (const char c : line)
    {
        if (c == '\'')
        {
            quoted = !quoted;
            any = true;
        }
        else if (c == ' ' && !quoted)
        {
            if (any)
            {
                arguments.push_back(argument);
            }
            argument.clear();
            any = false;
        }
        else
        {
            argument += c;
            any = true;
        }
    }
    if (any)
    {
        arguments.push_back(argument);
    }
    return arguments;
}

// The program keeps its locks and its history of runs in the directory given, never in the
// user's own.
ChildProcess::Options CliOptionsIn(const std::string& outputs, const std::string& arguments,
                                   const std::string& directory,
                                   std::vector<std::string> environment = {})
{
    environment.push_back("XDG_RUNTIME_DIR=" + directory);
    environment.push_back("XDG_STATE_HOME=" + directory);
    environment.push_back("LOCALAPPDATA=" + directory);
    return {SplitArguments(arguments), environment, outputs + "/out", outputs + "/err"};
}

Outcome RunCli(const std::string& arguments, const std::string& directory,
               std::vector<std::string> environment = {})
{
    const TempDirectory outputs;
    const int status = RunProgram(
        UPDATER_CLI, CliOptionsIn(outputs.Path(), arguments, directory, std::move(environment)));
    return {status, ReadTextFile(outputs.Path() + "/out"), ReadTextFile(outputs.Path() + "/err")};
}

struct CliCase
{
    const char* name;
    const char* arguments;
    int status;
    const char* inOut; // expected in stdout, if not empty
    const char* inErr; // expected in stderr, if not empty
};

class UpdaterCli : public testing::TestWithParam<CliCase>
{
};

TEST_P(UpdaterCli, EndsAsExpected)
{
    const CliCase& row = GetParam();
    const TempDirectory locks;
    const Outcome outcome = RunCli(row.arguments, locks.Path());
    EXPECT_EQ(outcome.status, row.status) << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find(row.inOut), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.err.find(row.inErr), std::string::npos) << outcome.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, UpdaterCli,
    testing::Values(
        // Off a terminal: every new text once, the transfer at each tenth of the way.
        CliCase{"Completes", "--simulate", 0,
                "KELO TX-40RV Zuze System v1.20 Updater\n"
                "[1/4] Erasing Flash memory. (INFO region)\n"
                "[2/4] Erasing Flash memory. (MAIN region)\n"
                "[3/4] Data transmit  0 / 921600  0% (MAIN region)\n"
                "[3/4] Data transmit  94208 / 921600  10% (MAIN region)\n"
                "[3/4] Data transmit  184320 / 921600  20% (MAIN region)\n"
                "[3/4] Data transmit  278528 / 921600  30% (MAIN region)\n"
                "[3/4] Data transmit  368640 / 921600  40% (MAIN region)\n"
                "[3/4] Data transmit  462848 / 921600  50% (MAIN region)\n"
                "[3/4] Data transmit  552960 / 921600  60% (MAIN region)\n"
                "[3/4] Data transmit  647168 / 921600  70% (MAIN region)\n"
                "[3/4] Data transmit  737280 / 921600  80% (MAIN region)\n"
                "[3/4] Data transmit  831488 / 921600  90% (MAIN region)\n"
                "[3/4] Data transmit  921600 / 921600  100% (MAIN region)\n"
                "[4/4] Data transmit  0 / 4096  0% (INFO region)\n"
                "[4/4] Data transmit  4096 / 4096  100% (INFO region)\n"
                "Finishing the update...\n"
                "Version update completed.\n",
                ""},
        CliCase{"LowBattery", "--simulate=battery-low", 1, "", "Error: Low Battery\n"},
        CliCase{"RefusedVersion", "--simulate=refuse-version", 1, "",
                "Error: Cannot be updated to this version.\n"},
        CliCase{"RestartsAndResumes", "--simulate=restart", 0,
                "Ready for firmware update! Please restart the device.\nWaiting up to 300 s", ""},
        CliCase{"PortsByNameAndNumber", "--simulate --in 'USB Audio Device' --out 0", 0,
                "Version update completed.", ""},
        // Which option and value did not match, and the closest names, case ignored.
        CliCase{"UnknownPort", "--simulate --in 'No Such Port'", 2, "",
                "--in \"No Such Port\": no such MIDI input port.\n"
                "The closest listed: \"USB Audio Device\" (0)."},
        CliCase{"PortNumberOutOfRange", "--simulate --out 1", 2, "",
                "--out \"1\": no such MIDI output port.\nThe closest listed: \"USB Audio Device\" "
                "(0). Give a whole name or the number 0"},
        CliCase{"PortNameInAnotherCase", "--simulate --out 'usb audio DEVICE'", 2, "",
                "--out \"usb audio DEVICE\": no such MIDI output port.\nPort names are compared "
                "exactly; \"USB Audio Device\" (0) differs only in case."},
        CliCase{"PortNameOfNoPort", "--simulate=unplugged --in 'USB Audio Device'", 2, "",
                "--in \"USB Audio Device\": no such MIDI input port.\nNo MIDI input port was "
                "found: connect the pedal by USB"},
        // Without ports the run says why after the window's text.
        CliCase{"NoPortsToOpen", "--simulate=unplugged", 2, "",
                "Error: Can't open MIDI Out device.\nNo MIDI output port was found: connect the "
                "pedal by USB, switch it on, and try again.\n"},
        CliCase{"NoPortsToList", "--list --simulate=unplugged", 0, "MIDI IN\nMIDI OUT\n",
                "No MIDI ports were found: connect the pedal by USB"},
        CliCase{"UnknownBehaviour", "--simulate=restart,reboot", 2, "", "\"reboot\""},
        CliCase{"UnknownBehaviourListsTheValidOnes", "--simulate=bogus", 2, "",
                "\"bogus\"; the behaviours are restart, battery-low, refuse-version, "
                "identity=HEX8, stamp=HEX8, no-stamp, silent, nak-every=N, drop-every=N, "
                "ack-delay=MS, die-after=N, unplugged\n"},
        CliCase{"HelpSaysWhatEachBehaviourDoes", "--help", 0,
                "  battery-low          reports a low battery instead of starting\n", ""},
        CliCase{"NoHistoryYet", "--history", 0, "No runs recorded yet in ", ""},
        CliCase{"UnknownArgument", "--force", 2, "", "unknown argument \"--force\""},
        CliCase{"BadRestartTimeout", "--restart-timeout 0", 2, "", "--restart-timeout"},
        CliCase{"MissingValue", "--in", 2, "", "--in needs a value"},
        CliCase{"PackageFileWithSimulate", "--simulate --package firmware.pkg", 2, "",
                "--package does not go with --simulate"},
        CliCase{"NoRealPortsHere", "", 2, "", "Error: Can't open MIDI Out device.\n"},
        CliCase{"ListsTheSimulatedPorts", "--list --simulate", 0,
                "MIDI IN\n  0: USB Audio Device\nMIDI OUT\n  0: USB Audio Device\n", ""},
        CliCase{"Help", "--help", 0, "Usage: updater-cli", ""},
        CliCase{"Version", "--version", 0, "updater-cli 1.0.0", ""}),
    [](const testing::TestParamInfo<CliCase>& param) { return param.param.name; });

// A package file that cannot be used ends the program before the window's logic starts: no
// port is opened, nothing is sent, and the window's first text never comes.
TEST(UpdaterCliPackageFile, RefusedBeforeAnythingIsSent)
{
    const TempDirectory locks;
    const TempDirectory directory;
    const std::pair<std::string, const char*> rows[] = {
        {UPDATER_SYNTHETIC_PACKAGE, "is a synthetic test package"},
        {directory.Path(), "is a directory, not a package file"},
        {directory.Path() + "/none.pkg", "does not exist"},
    };
    for (const auto& [path, error] : rows)
    {
        const Outcome outcome = RunCli("--package '" + path + "'", locks.Path());
        EXPECT_EQ(outcome.status, 2) << path;
        EXPECT_EQ(outcome.out, "") << path;
        EXPECT_NE(outcome.err.find(error), std::string::npos) << outcome.err;
    }
}

#if defined(_WIN32)
// Ctrl-C (Ctrl-Break to a program of its own process group) closes the window as its close box
// would: the run ends at once, the program says so.
TEST(UpdaterCliConsole, CtrlBreakEndsTheRun)
{
    const TempDirectory outputs;
    const TempDirectory locks;
    ChildProcess cli;
    ASSERT_TRUE(
        cli.Start(UPDATER_CLI, CliOptionsIn(outputs.Path(), "--simulate=silent", locks.Path())));
    // The silent pedal keeps the run waiting for its identity, 30 s in the program.
    const std::string out = outputs.Path() + "/out";
    for (int i = 0; i < 400 && ReadTextFile(out).find("Updater\n") == std::string::npos; ++i)
    {
        std::this_thread::sleep_for(50ms);
    }
    if (!cli.Interrupt())
    {
        // Wine without a terminal gives no console that could carry the key to the program.
        GTEST_SKIP() << "no console to carry Ctrl-Break here";
    }
    const std::optional<int> status = cli.Wait(20s);
    ASSERT_TRUE(status.has_value()) << "updater-cli did not end on Ctrl-Break";
    EXPECT_EQ(*status, 130);
    EXPECT_NE(ReadTextFile(out).find("Interrupted.\n"), std::string::npos) << ReadTextFile(out);
}
#else
// How a standard stream of the started program is connected.
enum class Stream
{
    Pipe,       // to the test, which reads it
    ClosedPipe, // to a pipe whose reader has gone
    Closed,     // nothing: the stream is not open
};

// updater-cli started as a user starts it, with a lock directory of its own, while the test
// watches its output.
class RunningCli
{
public:
    RunningCli(const std::vector<std::string>& arguments, Stream out, Stream err)
    {
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        m_out = Connect(files, STDOUT_FILENO, out);
        m_err = Connect(files, STDERR_FILENO, err);

        std::vector<char*> argv{const_cast<char*>(UPDATER_CLI)};
        for (const std::string& argument : arguments)
        {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        std::string runtime = "XDG_RUNTIME_DIR=" + m_locks.Path();
        std::string state = "XDG_STATE_HOME=" + m_state.Path();
        char* envp[] = {runtime.data(), state.data(), nullptr};
        if (posix_spawn(&m_pid, UPDATER_CLI, &files, nullptr, argv.data(), envp) != 0)
        {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&files);
        for (const int end : m_childEnds)
        {
            close(end);
        }
    }

    ~RunningCli()
    {
        if (m_pid > 0)
        {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        CloseOutput();
        CloseEnd(m_err);
    }

    RunningCli(const RunningCli&) = delete;
    RunningCli& operator=(const RunningCli&) = delete;

    bool Started() const { return m_pid > 0; }
    const std::string& LockDirectory() const { return m_locks.Path(); }
    const std::string& Out() const { return m_outText; }
    const std::string& Err() const { return m_errText; }

    // Reads the standard output until it holds `text`; false when it ends first or the limit
    // passes.
    bool WaitForOutput(const std::string& text)
    {
        const auto limit = std::chrono::steady_clock::now() + kLimit;
        while (m_outText.find(text) == std::string::npos)
        {
            if (m_out < 0 || std::chrono::steady_clock::now() > limit)
            {
                return false;
            }
            Read();
        }
        return true;
    }

    // The reader of the standard output goes away, as `head` does after its lines.
    void CloseOutput() { CloseEnd(m_out); }

    void Signal(int signal) { kill(m_pid, signal); }

    // Reads what comes until the program ends; "exit N", "signal N", or "hung" when it does
    // not end in time.
    std::string Wait()
    {
        const auto limit = std::chrono::steady_clock::now() + kLimit;
        int status = 0;
        while (waitpid(m_pid, &status, WNOHANG) == 0)
        {
            if (std::chrono::steady_clock::now() > limit)
            {
                return "hung";
            }
            Read();
        }
        m_pid = -1;
        // Its ends are closed now: what is left is read to the end.
        while (m_out >= 0 || m_err >= 0)
        {
            Read();
        }
        return WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                 : "signal " + std::to_string(WTERMSIG(status));
    }

private:
    static constexpr std::chrono::seconds kLimit{60};
    static constexpr int kReadWaitMs = 20;

    // The test's end of the stream, or -1.
    int Connect(posix_spawn_file_actions_t& files, int stream, Stream how)
    {
        if (how == Stream::Closed)
        {
            posix_spawn_file_actions_addclose(&files, stream);
            return -1;
        }
        int ends[2] = {-1, -1};
        if (pipe2(ends, O_CLOEXEC) != 0)
        {
            return -1;
        }
        posix_spawn_file_actions_adddup2(&files, ends[1], stream);
        m_childEnds.push_back(ends[1]);
        if (how == Stream::ClosedPipe)
        {
            close(ends[0]);
            return -1;
        }
        return ends[0];
    }

    // Waits a moment for either stream and appends what came.
    void Read()
    {
        pollfd ends[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
        if (poll(ends, 2, kReadWaitMs) <= 0)
        {
            return;
        }
        for (auto [end, text] : {std::pair{&m_out, &m_outText}, std::pair{&m_err, &m_errText}})
        {
            const pollfd& ready = ends[end == &m_out ? 0 : 1];
            if (*end < 0 || ready.revents == 0)
            {
                continue;
            }
            char buffer[4096];
            const ssize_t count = read(*end, buffer, sizeof buffer);
            if (count <= 0)
            {
                CloseEnd(*end);
                continue;
            }
            text->append(buffer, static_cast<size_t>(count));
        }
    }

    static void CloseEnd(int& end)
    {
        if (end >= 0)
        {
            close(end);
            end = -1;
        }
    }

    TempDirectory m_locks;
    TempDirectory m_state; // for the history of runs
    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
    std::vector<int> m_childEnds;
    std::string m_outText;
    std::string m_errText;
};

constexpr char kUnderWay[] = "Erasing Flash memory.";
constexpr char kIncompleteWarning[] =
    "The pedal's firmware is incomplete now: run the update again with "
    "the pedal connected to complete it.\n";

// What surrounds a run, and what it does to it: the run goes on to its end unless it is
// closed on purpose, as the window's close box would.
struct SurroundingsCase
{
    const char* name;
    const char* behaviour;
    Stream err;
    bool readerLeavesMidRun; // the standard output's reader goes away once the run is under way
    int signal;              // sent once the run is under way; 0 for none
    const char* status;
    const char* inOut; // expected in what was read of stdout, if not empty
    const char* inErr = "";
};

class UpdaterCliSurroundings : public testing::TestWithParam<SurroundingsCase>
{
};

TEST_P(UpdaterCliSurroundings, EndTheRunOnlyWhenAskedTo)
{
    const SurroundingsCase& row = GetParam();
    RunningCli cli({std::string("--simulate=") + row.behaviour}, Stream::Pipe, row.err);
    ASSERT_TRUE(cli.Started());
    if (row.readerLeavesMidRun || row.signal != 0)
    {
        ASSERT_TRUE(cli.WaitForOutput(kUnderWay)) << cli.Out();
    }
    if (row.readerLeavesMidRun)
    {
        cli.CloseOutput();
    }
    if (row.signal != 0)
    {
        cli.Signal(row.signal);
    }
    EXPECT_EQ(cli.Wait(), row.status) << cli.Out() << cli.Err();
    EXPECT_NE(cli.Out().find(row.inOut), std::string::npos) << cli.Out();
    EXPECT_NE(cli.Err().find(row.inErr), std::string::npos) << cli.Err();
}

// A slowed pedal keeps the run under way for a few seconds after its first erase.
INSTANTIATE_TEST_SUITE_P(
    Table, UpdaterCliSurroundings,
    testing::Values(SurroundingsCase{"OutputReaderLeaves", "ack-delay=10", Stream::Pipe, true, 0,
                                     "exit 0", ""},
                    SurroundingsCase{"ErrorReaderGone", "battery-low", Stream::ClosedPipe, false, 0,
                                     "exit 1", ""},
                    SurroundingsCase{"TerminalHangsUp", "ack-delay=10", Stream::Pipe, false, SIGHUP,
                                     "exit 0", "Version update completed.\n"},
                    SurroundingsCase{"CtrlC", "ack-delay=10", Stream::Pipe, false, SIGINT,
                                     "exit 130", "Interrupted.\n", kIncompleteWarning},
                    SurroundingsCase{"Terminated", "ack-delay=10", Stream::Pipe, false, SIGTERM,
                                     "exit 143", "Terminated.\n", kIncompleteWarning}),
    [](const testing::TestParamInfo<SurroundingsCase>& param) { return param.param.name; });

// When the MIDI system cannot be asked for its ports (here: ALSA without its configuration), the
// program says so with the system's reason: --list fails, and a run explains its port error.
TEST(UpdaterCliHints, MidiSystemThatCannotBeAskedSaysWhy)
{
    struct Case
    {
        const char* arguments;
        int status;
        const char* inErr;
    };
    for (const Case& row :
         {Case{"--list", 1,
               "No MIDI ports: the MIDI system could not be asked for them.\n"
               "The MIDI system said: cannot open the sequencer: "},
          Case{"", 2,
               "Error: Can't open MIDI Out device.\nNo MIDI output port was found: connect the "
               "pedal by USB, switch it on, and try again.\nThe MIDI system said: cannot open the "
               "sequencer: "}})
    {
        const TempDirectory locks;
        const Outcome outcome = RunCli(row.arguments, locks.Path(),
                                       {"ALSA_CONFIG_PATH=" + locks.Path() + "/none.conf"});
        EXPECT_EQ(outcome.status, row.status) << row.arguments << outcome.err;
        EXPECT_NE(outcome.err.find(row.inErr), std::string::npos) << outcome.err;
    }
}

// updater-cli on a pseudo-terminal of a given width, which the test may change mid-run as a
// user resizing the window would.
struct TerminalRun
{
    std::string status;
    std::string output;
};

TerminalRun RunOnTerminal(unsigned short columns, unsigned short resizeTo, const char* term,
                          const std::string& behaviour)
{
    TerminalRun run;
    int master = -1;
    int slave = -1;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    termios raw{};
    cfmakeraw(&raw); // what the program writes arrives as it was written
    if (openpty(&master, &slave, nullptr, &raw, &size) != 0)
    {
        run.status = "no pseudo-terminal";
        return run;
    }
    const TempDirectory locks;
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&files, slave, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&files, slave, STDERR_FILENO);
    posix_spawn_file_actions_addclose(&files, master);
    std::vector<std::string> environment{"XDG_RUNTIME_DIR=" + locks.Path()};
    if (term != nullptr)
    {
        environment.push_back(std::string("TERM=") + term);
    }
    std::vector<char*> envp;
    for (std::string& entry : environment)
    {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string simulate = "--simulate=" + behaviour;
    char* argv[] = {const_cast<char*>(UPDATER_CLI), simulate.data(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, UPDATER_CLI, &files, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&files);
    close(slave);
    if (spawned != 0)
    {
        close(master);
        run.status = "not started";
        return run;
    }
    bool resized = resizeTo == 0;
    const auto limit = std::chrono::steady_clock::now() + 60s;
    for (;;)
    {
        pollfd ready{master, POLLIN, 0};
        if (poll(&ready, 1, 50) > 0)
        {
            char buffer[4096];
            const ssize_t count = read(master, buffer, sizeof buffer);
            if (count <= 0)
            {
                break; // the program and every copy of the terminal's end have gone
            }
            run.output.append(buffer, static_cast<size_t>(count));
        }
        if (!resized && run.output.find("[3/4]") != std::string::npos)
        {
            size.ws_col = resizeTo;
            ioctl(master, TIOCSWINSZ, &size);
            resized = true;
        }
        if (std::chrono::steady_clock::now() > limit)
        {
            kill(pid, SIGKILL);
        }
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status)) : "killed";
    return run;
}

// The texts that follow a carriage return: what the live line drew, each time.
std::vector<std::string> LiveLines(const std::string& output)
{
    std::vector<std::string> lines;
    size_t at = output.find('\r');
    while (at != std::string::npos)
    {
        const size_t end = output.find_first_of("\r\n", at + 1);
        std::string line = output.substr(at + 1, end == std::string::npos ? end : end - at - 1);
        for (size_t erase = line.find("\033[K"); erase != std::string::npos;
             erase = line.find("\033[K"))
        {
            line.erase(erase, 3);
        }
        lines.push_back(line);
        at = end != std::string::npos && output[end] == '\r' ? end : output.find('\r', end);
    }
    return lines;
}

struct WidthCase
{
    const char* name;
    unsigned short columns;
    unsigned short resizeTo; // once the transfer of MAIN is under way; 0 keeps the width
    const char* term;        // nullptr: TERM unset
    bool escapes;            // the terminal takes escape codes
};

class UpdaterCliWidth : public testing::TestWithParam<WidthCase>
{
};

// The live line fits the terminal as it is at each redraw and never wraps; its step and
// percentage stay in sight.
TEST_P(UpdaterCliWidth, LiveLineFitsTheTerminal)
{
    const WidthCase& row = GetParam();
    const TerminalRun run = RunOnTerminal(row.columns, row.resizeTo, row.term, "ack-delay=10");
    ASSERT_EQ(run.status, "exit 0") << run.output;
    EXPECT_NE(run.output.find("Version update completed.\n"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find('\033') != std::string::npos, row.escapes) << run.output;

    const size_t last = row.resizeTo == 0 ? row.columns : row.resizeTo;
    const size_t widest = std::max<size_t>(row.columns, last);
    int lastRegionPercentages = 0;
    for (const std::string& line : LiveLines(run.output))
    {
        EXPECT_LT(line.size(), widest) << "wraps: \"" << line << "\"";
        if (line.find("[4/4]") != std::string::npos)
        {
            EXPECT_LT(line.size(), last) << "after the resize: \"" << line << "\"";
            lastRegionPercentages += line.find('%') != std::string::npos;
        }
    }
    EXPECT_GT(lastRegionPercentages, 0) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Table, UpdaterCliWidth,
                         testing::Values(WidthCase{"Columns120", 120, 0, "xterm", true},
                                         WidthCase{"Columns40", 40, 0, "xterm", true},
                                         WidthCase{"Columns20", 20, 0, "xterm", true},
                                         WidthCase{"ShrinksFrom80To20", 80, 20, "xterm", true},
                                         WidthCase{"ShrinksFrom120To50", 120, 50, "xterm", true},
                                         WidthCase{"GrowsFrom30To100", 30, 100, "xterm", true},
                                         WidthCase{"DumbTerminal", 60, 0, "dumb", false},
                                         WidthCase{"NoTermSet", 40, 25, nullptr, false}),
                         [](const testing::TestParamInfo<WidthCase>& param)
                         { return param.param.name; });

// Without its standard streams the program writes its texts into nothing of its own, such as
// the lock file (or a MIDI device) that would take their numbers.
TEST(UpdaterCliStreams, NotOpenWritesIntoNothingElse)
{
    RunningCli cli({}, Stream::Closed, Stream::Closed);
    ASSERT_TRUE(cli.Started());
    EXPECT_EQ(cli.Wait(), "exit 2");
    for (const auto& file : std::filesystem::directory_iterator(cli.LockDirectory()))
    {
        EXPECT_EQ(ReadTextFile(file.path().string()), "") << file.path();
    }
}

TEST(UpdaterCliSimulated, LeavesNumberOneToARealCopy)
{
    RunningCli demo({"--simulate=ack-delay=10"}, Stream::Pipe, Stream::Pipe);
    ASSERT_TRUE(demo.WaitForOutput(kUnderWay)) << demo.Out();
    ZI2rAzavizeVed real(demo.LockDirectory());
    EXPECT_EQ(real.TakeInstanceNumber(), 1);
    EXPECT_EQ(demo.Wait(), "exit 0") << demo.Err();
}
#endif

// Every run leaves one line: when, which program, which package, which pedal on which ports,
// how it ended and how long it took; --history prints them as they were written.
TEST(UpdaterCliHistory, EveryRunLeavesALineThatHistoryPrints)
{
    struct Run
    {
        const char* arguments;
        int status;
        const char* pedal;
        const char* ports;
        const char* end;
    };
    const char* const pedalPorts = "in=\"USB Audio Device\" out=\"USB Audio Device\"";
    const Run runs[] = {
        {"--simulate", 0, "6E002600", pedalPorts, "Version update completed."},
        {"--simulate=battery-low", 1, "6E002600", pedalPorts, "Low Battery"},
        {"--simulate=unplugged", 2, "none", "in=\"\" out=\"\"", "Can't open MIDI Out device."}};
    const TempDirectory state;
    for (const Run& run : runs)
    {
        const Outcome outcome = RunCli(run.arguments, state.Path());
        EXPECT_EQ(outcome.status, run.status) << run.arguments << outcome.err;
        EXPECT_EQ(outcome.err.find("history"), std::string::npos) << outcome.err;
    }
    const Outcome history = RunCli("--history", state.Path());
    EXPECT_EQ(history.status, 0) << history.err;
    EXPECT_EQ(ReadTextFile(state.Path() + "/pedal-firmware-updater/history.log"), history.out);
    const std::vector<std::string> lines = Lines(history.out);
    ASSERT_EQ(lines.size(), std::size(runs)) << history.out;
    for (size_t i = 0; i < lines.size(); ++i)
    {
        const std::regex expected(
            "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ program=\"updater-cli 1\\.0\\.0\" "
            "package=synthetic package-version=\\d+ package-sha256=[0-9a-f]{64} pedal=" +
            std::string(runs[i].pedal) + " " + runs[i].ports + " end=\"" +
            std::regex_replace(runs[i].end, std::regex("[.]"), "\\.") + "\" duration=\\d+\\.\\ds");
        EXPECT_TRUE(std::regex_match(lines[i], expected)) << lines[i];
    }
}

// A history that cannot be kept costs one warning; the run goes on and ends as it would.
TEST(UpdaterCliHistory, UnwritablePlaceWarnsOnceAndTheRunCompletes)
{
    const TempDirectory locks;
    // A file where the state directory should be: nobody can make a folder in it, root neither.
    const std::string blocker = locks.Path() + "/blocker";
    std::ofstream(blocker) << "not a folder";
    const Outcome outcome = RunCli("--simulate", locks.Path(),
                                   {"XDG_STATE_HOME=" + blocker, "LOCALAPPDATA=" + blocker});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NE(outcome.out.find("Version update completed.\n"), std::string::npos) << outcome.out;
    const std::vector<std::string> lines = Lines(outcome.err);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.rfind("updater-cli: the history of runs is not kept: ",
                                                  0) == 0;
                            }),
              1)
        << outcome.err;
    EXPECT_EQ(ReadTextFile(blocker), "not a folder");
}

// The demo runs on ports of its own: whatever copies run, it neither needs a number nor takes
// one from a real copy.
TEST(UpdaterCliSimulated, RunsBesideAnotherCopy)
{
    const TempDirectory locks;
    ZI2rAzavizeVed other(locks.Path());
    ASSERT_EQ(other.TakeInstanceNumber(), 1);
    const Outcome outcome = RunCli("--simulate", locks.Path());
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_EQ(outcome.out.rfind("KELO TX-40RV Zuze System v1.20 Updater\n", 0), 0u) << outcome.out;
}

} // namespace
