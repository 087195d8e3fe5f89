#include "app/InstanceLock.h"

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

InstanceLock::~InstanceLock()
{
    if (m_fd >= 0)
    {
        close(m_fd);
    }
}

bool InstanceLock::TryAcquire(const std::string& directory, const std::string& name)
{
    if (directory.empty() || m_fd >= 0)
    {
        return false;
    }
    const std::string path = directory + "/" + name + ".lock";
    // Never through a link: another user's link must not make us create or lock their file.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        return false;
    }
    struct stat status = {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid() ||
        flock(fd, LOCK_EX | LOCK_NB) != 0)
    {
        close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

std::string ChooseLockDirectory(const char* runtime, const std::string& fallback)
{
    // A runtime directory that is missing or not ours would refuse every lock, and the first
    // copy would be told that 20 are running.
    struct stat status = {};
    if (runtime != nullptr && runtime[0] == '/' && stat(runtime, &status) == 0 &&
        S_ISDIR(status.st_mode) && status.st_uid == geteuid())
    {
        return runtime;
    }
    mkdir(fallback.c_str(), 0700);
    if (lstat(fallback.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != geteuid() || (status.st_mode & 077) != 0)
    {
        return {};
    }
    return fallback;
}

std::string DefaultLockDirectory()
{
    return ChooseLockDirectory(std::getenv("XDG_RUNTIME_DIR"),
                               "/tmp/updater-" + std::to_string(geteuid()));
}
