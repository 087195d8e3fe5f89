#include "tests/support/ChildProcess.h"

#include <fstream>
#include <iterator>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace
{
constexpr std::chrono::minutes kRunLimit{1};
}

#if defined(_WIN32)

namespace
{
// One argument as the C runtime's command-line parser reads it back.
std::string QuoteArgument(const std::string& argument)
{
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos)
    {
        return argument;
    }
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (const char c : argument)
    {
        if (c == '\\')
        {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote itself escaped.
        quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(2 * backslashes, '\\');
    return quoted + "\"";
}

HANDLE OpenForChild(const std::string& path)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    if (path.empty())
    {
        return CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, OPEN_EXISTING, 0, nullptr);
    }
    // Shared for writing: Wine's desktop process, started by the first window program of a
    // session, keeps a copy of that program's standard error, and so of a file that a later
    // run of the same test opens again.
    return CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// This process's environment block with the additions first, so that they win over an
// inherited variable of the same name.
std::string EnvironmentBlock(const std::vector<std::string>& additions)
{
    std::string block;
    for (const std::string& variable : additions)
    {
        block += variable;
        block += '\0';
    }
    char* inherited = GetEnvironmentStringsA();
    for (const char* entry = inherited; entry != nullptr && *entry != '\0';
         entry += std::char_traits<char>::length(entry) + 1)
    {
        block += entry;
        block += '\0';
    }
    FreeEnvironmentStringsA(inherited);
    return block + '\0';
}
} // namespace

bool ChildProcess::Start(const std::string& program, const Options& options)
{
    std::string commandLine = QuoteArgument(program);
    for (const std::string& argument : options.arguments)
    {
        commandLine += " " + QuoteArgument(argument);
    }
    std::string environment = EnvironmentBlock(options.environment);

    HANDLE input = OpenForChild({});
    HANDLE output = OpenForChild(options.outPath);
    HANDLE error = OpenForChild(options.errPath);
    const auto closeAll = [&]
    {
        for (HANDLE handle : {input, output, error})
        {
            if (handle != INVALID_HANDLE_VALUE)
            {
                CloseHandle(handle);
            }
        }
    };
    // A window program without its standard error would show its message in a box, and wait.
    if (input == INVALID_HANDLE_VALUE || output == INVALID_HANDLE_VALUE ||
        error == INVALID_HANDLE_VALUE)
    {
        closeAll();
        return false;
    }
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = error;
    PROCESS_INFORMATION process = {};
    // A process group of its own, so that Ctrl-Break reaches it alone.
    const BOOL started =
        CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                       CREATE_NEW_PROCESS_GROUP, environment.data(), nullptr, &startup, &process);
    closeAll();
    if (!started)
    {
        return false;
    }
    CloseHandle(process.hThread);
    m_process = process.hProcess;
    m_processId = process.dwProcessId;
    return true;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds limit)
{
    if (m_process == nullptr ||
        WaitForSingleObject(m_process, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
    {
        return std::nullopt;
    }
    DWORD status = 0;
    GetExitCodeProcess(m_process, &status);
    CloseHandle(m_process);
    m_process = nullptr;
    return static_cast<int>(status);
}

bool ChildProcess::Interrupt()
{
    // Ctrl-C is ignored by a new process group; Ctrl-Break is its Ctrl-C. It travels through
    // the console that the program shares with us, if we have one.
    return m_process != nullptr && GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, m_processId) != 0;
}

void ChildProcess::Kill()
{
    if (m_process != nullptr)
    {
        TerminateProcess(m_process, 1);
        WaitForSingleObject(m_process, INFINITE);
        CloseHandle(m_process);
        m_process = nullptr;
    }
}

#else

bool ChildProcess::Start(const std::string& program, const Options& options)
{
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (!options.outPath.empty())
    {
        posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, options.outPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    if (!options.errPath.empty())
    {
        posix_spawn_file_actions_addopen(&files, STDERR_FILENO, options.errPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& argument : options.arguments)
    {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    // The additions come first: getenv finds the first of a name.
    std::vector<char*> envp;
    for (const std::string& variable : options.environment)
    {
        envp.push_back(const_cast<char*>(variable.c_str()));
    }
    for (char** variable = environ; *variable != nullptr; ++variable)
    {
        envp.push_back(*variable);
    }
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int result =
        posix_spawn(&pid, program.c_str(), &files, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    if (result != 0)
    {
        return false;
    }
    m_pid = pid;
    return true;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (m_pid > 0)
    {
        int status = 0;
        const pid_t ended = waitpid(m_pid, &status, WNOHANG);
        if (ended == m_pid || ended < 0)
        {
            m_pid = -1;
            return ended > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (std::chrono::steady_clock::now() >= deadline)
        {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

bool ChildProcess::Interrupt()
{
    return m_pid > 0 && kill(m_pid, SIGINT) == 0;
}

void ChildProcess::Kill()
{
    if (m_pid > 0)
    {
        kill(m_pid, SIGKILL);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
}

#endif

ChildProcess::~ChildProcess()
{
    Kill();
}

int RunProgram(const std::string& program, const ChildProcess::Options& options)
{
    ChildProcess child;
    if (!child.Start(program, options))
    {
        return -1;
    }
    return child.Wait(kRunLimit).value_or(-1);
}

std::string ReadTextFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::string::size_type at = 0;
    while ((at = text.find("\r\n", at)) != std::string::npos)
    {
        text.erase(at, 1);
    }
    return text;
}
