/*
 * Turns the record of a run into one line of text and appends it to the history file.
 * FormatRunRecord builds the line with small helpers that quote, escape or replace values, so that
 * a value can neither break the line nor pass for another field. Append adds the line end and
 * hands the line to AppendHistoryLine under a mutex. A failure gives at most one warning per
 * object and is not returned to the caller.
 */
#include "app/RunHistory.h"

#include "app/HistoryFile.h"

#include <cstdio>
#include <ctime>

namespace
{
bool NeedsQuotes(const std::string& value)
{
    if (value.empty())
    {
        return true;
    }
    for (const char c : value)
    {
        // Where plain char is signed, the bytes of UTF-8 text from 0x80 up would be negative and
        // count as below a blank without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte == 0x7F || c == '"' || c == '\\' || c == '=')
        {
            return true;
        }
    }
    return false;
}

// Bytes from 0x80 up stay as they are: names and paths are UTF-8.
std::string Quoted(const std::string& value)
{
    if (!NeedsQuotes(value))
    {
        return value;
    }
    std::string quoted = "\"";
    for (const char c : value)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\')
        {
            quoted += '\\';
            quoted += c;
        }
        else if (byte < ' ' || byte == 0x7F)
        {
            // Room for a backslash, an x, two hex digits and the ending zero: a tab becomes \x09.
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            quoted += escape;
        }
        else
        {
            quoted += c;
        }
    }
    return quoted + "\"";
}

std::string UtcTime(std::chrono::system_clock::time_point time)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts = {};
#if defined(_WIN32)
    // The two platform functions take their arguments in opposite order.
    gmtime_s(&parts, &seconds);
#else
    gmtime_r(&seconds, &parts);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::string OrNone(const std::string& value)
{
    return value.empty() ? "none" : Quoted(value);
}
} // namespace

std::string FormatRunRecord(const RunRecord& record)
{
    char duration[32];
    // 83460 ms gives 83.5s.
    std::snprintf(duration, sizeof duration, "%.1fs",
                  static_cast<double>(record.duration.count()) / 1000.0);
    return UtcTime(record.started) + " program=" + Quoted(record.program) +
           " package=" + Quoted(record.package) +
           " package-version=" + OrNone(record.packageVersion) +
           " package-sha256=" + OrNone(record.packageChecksum) + " pedal=" + OrNone(record.pedal) +
           " in=" + Quoted(record.inPort) + " out=" + Quoted(record.outPort) +
           " end=" + Quoted(record.end) + " duration=" + duration;
}

RunHistory::RunHistory(std::string path, Warning warn)
    : m_path(std::move(path)), m_warn(std::move(warn))
{
}

void RunHistory::Append(const RunRecord& record)
{
    const std::string line = FormatRunRecord(record) + "\n";
    std::lock_guard lock(m_mutex);
    std::string reason;
    if (m_path.empty())
    {
        reason = "the environment names no state directory";
    }
    else if (AppendHistoryLine(m_path, line, reason))
    {
        return;
    }
    // The warning runs with m_mutex held, so it must not call Append on the same object.
    if (!m_warned && m_warn)
    {
        m_warn("the history of runs is not kept: " + reason);
    }
    m_warned = true;
}
