#pragma once

// The history of runs: one line per update run of any front end, appended to a file of the
// user's own, so that a pedal owner (or whoever helps them) can tell later what was written to
// which pedal and how it ended. Keeping it never delays, fails or changes a run.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

struct RunRecord
{
    std::chrono::system_clock::time_point started;
    std::string program;         // name and version
    std::string package;         // "carried", "synthetic", or the path of a package file
    std::string packageVersion;  // empty when the package has no header
    std::string packageChecksum; // SHA-256, empty when there are no bytes
    std::string pedal;           // the identity that the pedal answered, empty when none
    std::string inPort;
    std::string outPort;
    std::string end; // the text that the run ended with
    std::chrono::milliseconds duration{0};
};

// One line without its line end: the time in UTC, then name=value fields; a value with blanks,
// quotes or control characters is quoted, so that every record stays one line.
std::string FormatRunRecord(const RunRecord& record);

// Appends records to one history file, creating its folder and the file for this user alone.
// It never follows a link at the folder or the file, and uses neither when another user owns
// them. A failure is reported once, through `warn` (which may be empty), and then ignored.
class RunHistory
{
public:
    using Warning = std::function<void(const std::string& text)>;

    RunHistory(std::string path, Warning warn);
    // Any thread; records from several threads and copies each stay whole.
    void Append(const RunRecord& record);
    const std::string& Path() const { return m_path; }

private:
    const std::string m_path;
    const Warning m_warn;
    std::mutex m_mutex;
    bool m_warned = false;
};
