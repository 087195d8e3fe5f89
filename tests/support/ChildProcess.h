#pragma once

// Runs a program of ours as a user would, with its standard output and error in files and
// nothing on its input: posix_spawn, or CreateProcess on Windows.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

class ChildProcess
{
public:
    struct Options
    {
        std::vector<std::string> arguments;
        // NAME=value, added to this process's environment.
        std::vector<std::string> environment;
        std::string outPath;
        std::string errPath;
    };

    ChildProcess() = default;
    // Kills the program if it still runs.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Start(const std::string& program, const Options& options);
    // The exit status, or nothing when the program has not ended within `limit`.
    std::optional<int> Wait(std::chrono::milliseconds limit);
    // As Ctrl-C in its terminal: SIGINT, or Ctrl-Break to its own console process group.
    bool Interrupt();

private:
    void Kill();

#if defined(_WIN32)
    void* m_process = nullptr;
    unsigned long m_processId = 0;
#else
    int m_pid = -1;
#endif
};

// Runs the program to its end (a broken one is killed after a minute): its status, or -1.
int RunProgram(const std::string& program, const ChildProcess::Options& options);

// The text of a file, with Windows line ends read as "\n".
std::string ReadTextFile(const std::string& path);
