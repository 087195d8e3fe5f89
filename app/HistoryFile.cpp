#include "app/HistoryFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
std::string SystemText(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// Makes every missing folder of `path` for this user alone, as the state directory's own are.
void MakeFolders(const std::string& path)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
    {
        mkdir(path.substr(0, slash).c_str(), 0700);
    }
}

// The folder of the file, opened without following a link, when this user alone may change it.
int OpenOwnFolder(const std::string& folder, std::string& reason)
{
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
    {
        reason = SystemText("cannot open " + folder);
        return -1;
    }
    struct stat status = {};
    if (fstat(fd, &status) != 0 || status.st_uid != geteuid() || (status.st_mode & 022) != 0)
    {
        close(fd);
        reason = folder + " is not this user's alone";
        return -1;
    }
    return fd;
}

// The file, never through a link and never waiting for a reader, only when it is this user's
// regular file.
int OpenOwnFile(const std::string& path, int flags, std::string& reason)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
    {
        reason = "not a path of a file in a folder: " + path;
        return -1;
    }
    const std::string folder = path.substr(0, slash);
    if ((flags & O_CREAT) != 0)
    {
        MakeFolders(path);
    }
    const int folderFd = OpenOwnFolder(folder, reason);
    if (folderFd < 0)
    {
        return -1;
    }
    const int fd = openat(folderFd, path.c_str() + slash + 1,
                          flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    const int openError = errno;
    close(folderFd);
    if (fd < 0)
    {
        errno = openError;
        reason = SystemText("cannot open " + path);
        return -1;
    }
    struct stat status = {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid())
    {
        close(fd);
        reason = path + " is not this user's file";
        return -1;
    }
    return fd;
}
} // namespace

std::string DefaultHistoryPath()
{
    // Relative paths are not meant for this, as for every XDG variable.
    const char* state = std::getenv("XDG_STATE_HOME");
    std::string base;
    if (state != nullptr && state[0] == '/')
    {
        base = state;
    }
    else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
    {
        base = std::string(home) + "/.local/state";
    }
    else
    {
        return {};
    }
    return base + "/" + kHistoryFolder + "/" + kHistoryFileName;
}

bool AppendHistoryLine(const std::string& path, const std::string& line, std::string& reason)
{
    const int fd = OpenOwnFile(path, O_WRONLY | O_APPEND | O_CREAT, reason);
    if (fd < 0)
    {
        return false;
    }
    // One write: lines of copies that run side by side do not interleave.
    const ssize_t written = write(fd, line.data(), line.size());
    if (written != static_cast<ssize_t>(line.size()))
    {
        reason = written < 0 ? SystemText("cannot write " + path)
                             : "cannot write " + path + ": the disk is full";
        close(fd);
        return false;
    }
    close(fd);
    return true;
}

bool ReadHistoryFile(const std::string& path, std::string& text, std::string& reason)
{
    text.clear();
    struct stat status = {};
    if (lstat(path.c_str(), &status) != 0 && errno == ENOENT)
    {
        return true; // nothing recorded yet
    }
    const int fd = OpenOwnFile(path, O_RDONLY, reason);
    if (fd < 0)
    {
        return false;
    }
    char buffer[8192];
    ssize_t count = 0;
    while ((count = read(fd, buffer, sizeof buffer)) > 0)
    {
        text.append(buffer, static_cast<size_t>(count));
    }
    const int readError = errno;
    close(fd);
    if (count < 0)
    {
        errno = readError;
        reason = SystemText("cannot read " + path);
        return false;
    }
    return true;
}
