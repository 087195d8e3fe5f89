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

std::string DefaultLockDirectory()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/')
    {
        return runtime;
    }
    const std::string own = "/tmp/updater-" + std::to_string(geteuid());
    mkdir(own.c_str(), 0700);
    struct stat status = {};
    if (lstat(own.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != geteuid() || (status.st_mode & 077) != 0)
    {
        return {};
    }
    return own;
}
