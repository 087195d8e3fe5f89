/*
 * Keeps the history of runs in a file through Win32 calls, with paths widened on the way in and
 * texts narrowed on the way out. Appending and reading share one opener, which turns away links
 * and folders and leaves the handle for its caller to close. Causes of failure travel in the
 * thread's last-error value, so it is saved before a later call can overwrite it.
 */
#include "app/HistoryFile.h"
#include "app/WideText.h"

#include <windows.h>

namespace
{
std::string SystemText(const std::string& what, DWORD error)
{
    wchar_t* text = nullptr;
    // The system allocates the buffer and stores its address in text, hence the cast and the
    // LocalFree below. Inserts are ignored because no arguments are given for them. If no message
    // is found, text stays null and the number is shown, as in "error 5".
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                       FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string reason =
        what + ": " + (text != nullptr ? Narrow(text) : "error " + std::to_string(error));
    LocalFree(text);
    // System messages end in a line break, which would split the reason.
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r'))
    {
        reason.pop_back();
    }
    return reason;
}

bool IsLink(const std::wstring& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // The value for a failed query has all bits set, so without the first test a missing path
    // would count as a link.
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The file, never through a link (a reparse point) at it or at its folder.
HANDLE OpenOwnFile(const std::string& path, DWORD access, DWORD disposition, std::string& reason)
{
    const std::wstring wide = Widen(path);
    const size_t slash = wide.find_last_of(L"\\/");
    if (slash == std::wstring::npos)
    {
        reason = "not a path of a file in a folder: " + path;
        return INVALID_HANDLE_VALUE;
    }
    const std::wstring folder = wide.substr(0, slash);
    if (disposition == OPEN_ALWAYS)
    {
        // Every missing folder on the way, the last one too.
        for (size_t separator = folder.find_first_of(L"\\/", 3); separator != std::wstring::npos;
             separator = folder.find_first_of(L"\\/", separator + 1))
        {
            CreateDirectoryW(folder.substr(0, separator).c_str(), nullptr);
        }
        CreateDirectoryW(folder.c_str(), nullptr);
    }
    if (IsLink(folder))
    {
        reason = Narrow(folder) + " is a link";
        return INVALID_HANDLE_VALUE;
    }
    // The reparse flag opens a link itself instead of its target, so that the check below can see
    // it. Sharing lets other copies read and append meanwhile.
    const HANDLE file =
        CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
    {
        const DWORD error = GetLastError();
        reason = SystemText("cannot open " + path, error);
        SetLastError(error); // for a reader that takes a missing file as an empty one
        return file;
    }
    BY_HANDLE_FILE_INFORMATION information = {};
    // Asks the open handle, not the path, so the answer holds for the very file that will be used.
    if (!GetFileInformationByHandle(file, &information) ||
        (information.dwFileAttributes &
         (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0)
    {
        CloseHandle(file);
        reason = path + " is not a plain file";
        return INVALID_HANDLE_VALUE;
    }
    return file;
}
} // namespace

std::string DefaultHistoryPath()
{
    const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
    if (local == nullptr || local[0] == L'\0')
    {
        return {};
    }
    return Narrow(local) + "\\" + kHistoryFolder + "\\" + kHistoryFileName;
}

bool AppendHistoryLine(const std::string& path, const std::string& line, std::string& reason)
{
    const HANDLE file = OpenOwnFile(path, FILE_APPEND_DATA, OPEN_ALWAYS, reason);
    if (file == INVALID_HANDLE_VALUE)
    {
        return false;
    }
    // One write with append access: lines of copies that run side by side do not interleave.
    DWORD written = 0;
    const BOOL wrote =
        WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    // Saved before CloseHandle, which may change it.
    const DWORD error = GetLastError();
    CloseHandle(file);
    if (!wrote || written != line.size())
    {
        reason = SystemText("cannot write " + path, error);
        return false;
    }
    return true;
}

bool ReadHistoryFile(const std::string& path, std::string& text, std::string& reason)
{
    text.clear();
    const HANDLE file = OpenOwnFile(path, GENERIC_READ, OPEN_EXISTING, reason);
    if (file == INVALID_HANDLE_VALUE)
    {
        const DWORD error = GetLastError();
        // A missing file or folder is a success with empty text, although reason has been filled
        // by then; it counts only when the result is false.
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    }
    char buffer[8192];
    DWORD count = 0;
    BOOL read = FALSE;
    // At the end of the file ReadFile succeeds with a count of 0, so a FALSE after the loop is a
    // real error.
    while ((read = ReadFile(file, buffer, sizeof buffer, &count, nullptr)) && count > 0)
    {
        text.append(buffer, count);
    }
    const DWORD error = GetLastError();
    CloseHandle(file);
    if (!read)
    {
        reason = SystemText("cannot read " + path, error);
        return false;
    }
    return true;
}
