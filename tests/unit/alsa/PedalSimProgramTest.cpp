// pedal-sim as a program: its command line everywhere, its answers where there is a sequencer.

#include "SeqTestSupport.h"
#include "midi/CDxMidiIn.h"
#include "midi/CDxMidiOut.h"
#include "midi/alsa/AlsaMidiBackend.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>

#if defined(PEDAL_SIM_PROGRAM)

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child gets
// the same environment.
extern char** environ;

namespace
{
using std::chrono::milliseconds;

// Where the test machine of the real-kernel tests puts pedal-sim; the build's own elsewhere.
const char* PedalSimPath()
{
    // The variable has the same name as the macro and wins over it; set but empty, it counts as
    // not given.
    const char* given = std::getenv("PEDAL_SIM_PROGRAM");
    return given != nullptr && *given != '\0' ? given : PEDAL_SIM_PROGRAM;
}

// pedal-sim running with its output going to a file.
class Program
{
public:
    explicit Program(std::vector<std::string> arguments)
        : m_output(::testing::TempDir() + UniqueName("pedal-sim-output"))
    {
        // The program's own path becomes argv[0]. It goes in before the pointers are taken,
        // because they refer to the strings in this vector and a later insertion could invalidate
        // them.
        arguments.insert(arguments.begin(), PedalSimPath());
        std::vector<char*> argv;
        for (std::string& argument : arguments)
        {
            argv.push_back(argument.data());
        }
        // A null pointer must end the list, as for any exec call.
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, m_output.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Sends standard error to the same file, so that Output shows usage texts and error
        // messages alike.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&m_pid, PedalSimPath(), &actions, nullptr, argv.data(), environ) != 0)
        {
            // Marks a failed start; Running then answers false and the destructor has nothing to
            // kill.
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }

    ~Program()
    {
        // A program already waited for must not be signalled: its process number may belong to
        // another by now. One that is still there is killed and reaped, so no zombie stays behind.
        if (m_pid > 0 && !m_ended)
        {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        std::remove(m_output.c_str());
    }

    // Tells whether the start succeeded; it remains true after the program has ended.
    bool Running() const { return m_pid > 0; }

    // The exit code, or -1 when it did not end in time or ended by a signal.
    int Wait()
    {
        int status = 0;
        // With WNOHANG the call returns 0 while the program still runs, so this polls until it has
        // ended or patience runs out.
        const bool ended = WaitUntil([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; });
        m_ended = ended;
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    int Terminate()
    {
        // The signal can be handled, so a program that shuts down in order gives its own exit
        // code; one killed by the signal gives -1.
        kill(m_pid, SIGTERM);
        return Wait();
    }

    std::string Output() const
    {
        std::ifstream file(m_output);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

private:
    std::string m_output;
    pid_t m_pid = -1;
    bool m_ended = false;
};

std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(PedalSimProgram, HelpAndMistakes)
{
    struct Case
    {
        std::vector<std::string> arguments;
        int code;
        const char* says;
    };
    // Each row gives the arguments, the exit code and a text the output must contain. Mistakes end
    // with 2 and name the culprit: of "restart,reboot" only "reboot" is quoted.
    const Case cases[] = {
        {{"--help"}, 0, "Usage: pedal-sim"},
        {{"--behaviour", "restart,reboot"}, 2, "\"reboot\""},
        {{"--behaviour=ack-delay=soon"}, 2, "\"ack-delay=soon\""},
        {{"--colour", "red"}, 2, "\"--colour\""},
        {{"--restart-delay", "-5"}, 2, "--restart-delay"},
        {{"--name"}, 2, "--name needs a value"},
    };
    for (const Case& c : cases)
    {
        Program program(c.arguments);
        ASSERT_TRUE(program.Running());
        // The wait comes before the output is read, so the file is complete by then.
        EXPECT_EQ(program.Wait(), c.code) << c.arguments[0];
        EXPECT_NE(program.Output().find(c.says), std::string::npos) << program.Output();
    }
}

TEST(PedalSimProgram, WithoutASequencerItSaysSoAndFails)
{
    if (HaveSequencer())
    {
        GTEST_SKIP() << "this machine has a sequencer";
    }
    Program program({"--name", "Nowhere"});
    ASSERT_TRUE(program.Running());
    EXPECT_EQ(program.Wait(), 1);
    EXPECT_NE(program.Output().find("sequencer"), std::string::npos) << program.Output();
}

// The updater's side: the system's ports over the sequencer back-end.
class Updater
{
public:
    Updater() : m_in(m_backend), m_out(m_backend) {}

    // Waits until the name is listed in both directions, since the two ports of a device need not
    // appear together. It can be called again after a restart.
    bool Open(const std::string& name)
    {
        if (!WaitUntil(
                [&] {
                    return IndexOf(m_backend, true, name) >= 0 &&
                           IndexOf(m_backend, false, name) >= 0;
                }))
        {
            return false;
        }
        // Ports from an earlier Open may still be held, and their subscriptions went with the
        // device, so both are closed before the new numbers are used.
        m_in.Close();
        m_out.Close();
        m_in.m_deviceId = IndexOf(m_backend, true, name);
        // The input is opened only if the output was; both must succeed.
        return m_out.Open(IndexOf(m_backend, false, name)) == 1 && m_in.Open() == 1;
    }

    // Sends and waits for the next SysEx answer.
    Bytes Ask(Bytes message)
    {
        MidiHeader header{message.data(), static_cast<uint32_t>(message.size()), 0, 0};
        if (m_out.SendLongMsg(&header) != 1)
        {
            // An empty answer stands for a failed send as well as for no reply in time, so callers
            // check the size before they index into it.
            return {};
        }
        Bytes answer;
        WaitUntil(
            [&]
            {
                uint32_t length = 0;
                const uint8_t* data = m_in.PeekSysEx(length);
                if (data == nullptr)
                {
                    return false;
                }
                // Copied before the pop, and only one block is taken; a further one would stay
                // queued for the next Ask.
                answer.assign(data, data + length);
                m_in.PopSysEx();
                return true;
            });
        return answer;
    }

    AlsaMidiBackend& Backend() { return m_backend; }

private:
    // Declared before the two ports that refer to it, so it is built first and destroyed last.
    AlsaMidiBackend m_backend{
        AlsaMidiBackend::Options{UniqueName("updater test"), {}, {}, {}, true}};
    CDxMidiIn m_in;
    CDxMidiOut m_out;
};

const Bytes kIdentityRequest{0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7};
// Written out as bytes, so these tests do not lean on the protocol's own constants.
const Bytes kStart{0xF0, 0x52, 0x00, 0x6E, 0x01, 0x00, 0xF7};

TEST(PedalSimProgram, AnswersOnTheSequencerAndLeavesItsFilesOnSigterm)
{
    SKIP_WITHOUT_SEQUENCER();
    const std::string name = UniqueName("USB Audio Device");
    const std::string trace = ::testing::TempDir() + UniqueName("pedal-trace");
    const std::string dump = ::testing::TempDir() + UniqueName("pedal-flash");
    Program program({"--name", name, "--trace", trace, "--flash-dump", dump});
    ASSERT_TRUE(program.Running());
    Updater updater;
    ASSERT_TRUE(updater.Open(name)) << program.Output();

    const Bytes reply = updater.Ask(kIdentityRequest);
    // The size is asserted first because the bytes at 1 and 4 are read next. There 0x7E marks a
    // universal message and 0x02 an identity reply, where the request had 0x01.
    ASSERT_EQ(reply.size(), 15u);
    EXPECT_EQ(reply[1], 0x7E);
    EXPECT_EQ(reply[4], 0x02);

    // Waits for the exit, so the trace and the dump are complete when they are read below.
    EXPECT_EQ(program.Terminate(), 0) << program.Output();
    EXPECT_NE(program.Output().find("ready"), std::string::npos);
    EXPECT_NE(ReadFile(trace).find("in  F0 7E 00 06 01 F7"), std::string::npos);
    // No block was ever written, yet the dump has its full 2097152 bytes.
    EXPECT_EQ(ReadFile(dump).size(), 2u * 1024 * 1024);
    std::remove(trace.c_str());
    std::remove(dump.c_str());
}

TEST(PedalSimProgram, ARestartTakesItsPortsAwayAndBringsThemBack)
{
    SKIP_WITHOUT_SEQUENCER();
    const std::string name = UniqueName("USB Audio Device");
    // Half a second without ports is long enough for the polling below to see the name missing.
    Program program({"--name", name, "--behaviour", "restart", "--restart-delay", "500"});
    ASSERT_TRUE(program.Running());
    Updater updater;
    std::atomic<int> changes{0};
    updater.Backend().SetDeviceChangeHandler([&changes] { ++changes; });
    ASSERT_TRUE(updater.Open(name)) << program.Output();
    // The notice of its arrival may still come.
    std::this_thread::sleep_for(milliseconds(300));
    // The arrival may or may not have been reported by now, so the later check compares with this
    // count and not with a fixed number.
    const int before = changes.load();

    const Bytes mustRestart = updater.Ask(kStart);
    ASSERT_EQ(mustRestart.size(), 7u);
    // The first Start is answered with code 11 and sets off the restart; the same command after
    // the return gets 0.
    EXPECT_EQ(mustRestart[5], 11);
    // The absence must be seen before Open is called again, or Open could find the old ports still
    // listed and not wait for the new ones.
    ASSERT_TRUE(WaitUntil([&] { return IndexOf(updater.Backend(), false, name) < 0; }));
    ASSERT_TRUE(WaitUntil([&] { return changes.load() > before; }));
    ASSERT_TRUE(updater.Open(name)); // waits for its return
    const Bytes accepted = updater.Ask(kStart);
    ASSERT_EQ(accepted.size(), 7u);
    EXPECT_EQ(accepted[5], 0);
    EXPECT_EQ(program.Terminate(), 0);
}

} // namespace

#endif
