#pragma once

#include <string>

// A per-user name that one running copy of the program holds: an exclusive lock on a file in
// the user's runtime directory, which the operating system releases when the process ends.
class InstanceLock
{
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // False when another copy holds the name, or when no lock can be made there at all.
    bool TryAcquire(const std::string& directory, const std::string& name);

private:
    int m_fd = -1;
};

// $XDG_RUNTIME_DIR, or else a directory of our own under /tmp that only this user may use;
// empty when neither can be had safely.
std::string DefaultLockDirectory();
