#include "tests/support/WindowHarness.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>

namespace
{
struct Outcome
{
    int status;
    std::string out;
    std::string err;
};

std::string ReadFile(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

Outcome RunCli(const std::string& arguments)
{
    const std::string dir = FreshLockDirectory();
    const std::string command = "XDG_RUNTIME_DIR='" + dir + "' '" UPDATER_CLI "' " + arguments +
                                " > '" + dir + "/out' 2> '" + dir + "/err' < /dev/null";
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(dir + "/out"),
            ReadFile(dir + "/err")};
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
    const Outcome outcome = RunCli(row.arguments);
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
                "[1/4] Erasing Flash memory.\n"
                "[2/4] Erasing Flash memory.\n"
                "[3/4] Data transmit  0 / 921600  0%\n"
                "[3/4] Data transmit  94208 / 921600  10%\n"
                "[3/4] Data transmit  184320 / 921600  20%\n"
                "[3/4] Data transmit  278528 / 921600  30%\n"
                "[3/4] Data transmit  368640 / 921600  40%\n"
                "[3/4] Data transmit  462848 / 921600  50%\n"
                "[3/4] Data transmit  552960 / 921600  60%\n"
                "[3/4] Data transmit  647168 / 921600  70%\n"
                "[3/4] Data transmit  737280 / 921600  80%\n"
                "[3/4] Data transmit  831488 / 921600  90%\n"
                "[3/4] Data transmit  921600 / 921600  100%\n"
                "[4/4] Data transmit  0 / 4096  0%\n"
                "[4/4] Data transmit  4096 / 4096  100%\n"
                "Version update completed.\n",
                ""},
        CliCase{"LowBattery", "--simulate=battery-low", 1, "", "Error: Low Battery\n"},
        CliCase{"RefusedVersion", "--simulate=refuse-version", 1, "",
                "Error: Cannot be updated to this version.\n"},
        CliCase{"RestartsAndResumes", "--simulate=restart", 0,
                "Ready for firmware update! Please restart the device.\nWaiting up to 300 s", ""},
        CliCase{"PortsByNameAndNumber", "--simulate --in 'USB Audio Device' --out 0", 0,
                "Version update completed.", ""},
        CliCase{"UnknownPort", "--simulate --in 'No Such Port'", 2, "", "no such MIDI port"},
        CliCase{"PortNumberOutOfRange", "--simulate --out 1", 2, "", "no such MIDI port"},
        CliCase{"UnknownBehaviour", "--simulate=restart,reboot", 2, "", "\"reboot\""},
        CliCase{"UnknownArgument", "--force", 2, "", "unknown argument \"--force\""},
        CliCase{"BadRestartTimeout", "--restart-timeout 0", 2, "", "--restart-timeout"},
        CliCase{"MissingValue", "--in", 2, "", "--in needs a value"},
        CliCase{"NoRealPortsHere", "", 2, "", "Error: Can't open MIDI Out device.\n"},
        CliCase{"ListsTheSimulatedPorts", "--list --simulate", 0,
                "MIDI IN\n  0: USB Audio Device\nMIDI OUT\n  0: USB Audio Device\n", ""},
        CliCase{"Help", "--help", 0, "Usage: updater-cli", ""},
        CliCase{"Version", "--version", 0, "updater-cli 1.0.0", ""}),
    [](const testing::TestParamInfo<CliCase>& param) { return param.param.name; });
// Ctrl-C closes the window as its close box would: the run ends at once, the program says so.
TEST(UpdaterCliSignals, InterruptEndsTheRun)
{
    using namespace std::chrono_literals;
    const std::string dir = FreshLockDirectory();
    const std::string out = dir + "/out";
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT, 0600);
    const std::string env = "XDG_RUNTIME_DIR=" + dir;
    const char* argv[] = {UPDATER_CLI, "--simulate=silent", nullptr};
    const char* envp[] = {env.c_str(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, UPDATER_CLI, &files, nullptr, const_cast<char* const*>(argv),
                          const_cast<char* const*>(envp)),
              0);
    posix_spawn_file_actions_destroy(&files);

    // The silent pedal keeps the run waiting for its identity, 30 s in the program.
    for (int i = 0; i < 200 && ReadFile(out).find("Updater\n") == std::string::npos; ++i)
    {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(kill(pid, SIGINT), 0);
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 400 && ended == 0; ++i)
    {
        ended = waitpid(pid, &status, WNOHANG);
        std::this_thread::sleep_for(50ms);
    }
    if (ended == 0)
    {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "updater-cli did not end on SIGINT";
    }
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    EXPECT_NE(ReadFile(out).find("Interrupted.\n"), std::string::npos) << ReadFile(out);
}
} // namespace
