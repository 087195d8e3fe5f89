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

// `runtime` when it names a directory that this user owns, or else `fallback`, made if need be,
// when only this user may use it; empty when neither can be had safely.
std::string ChooseLockDirectory(const char* runtime, const std::string& fallback);
// The same for $XDG_RUNTIME_DIR and a directory of our own under /tmp.
std::string DefaultLockDirectory();
