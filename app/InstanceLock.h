#pragma once

#include <string>

// A per-user name that one running copy of the program holds, which the operating system
// releases when the process ends: a named mutex on Windows, elsewhere an exclusive lock on a
// file in the user's runtime directory.
class InstanceLock
{
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // False when another copy holds the name, or when no lock can be made there at all. On
    // Windows the directory only keeps the names of a test apart from the program's; the
    // program's own names come with an empty one.
    bool TryAcquire(const std::string& directory, const std::string& name);

private:
#if defined(_WIN32)
    void* m_hMutex = nullptr;
#else
    int m_fd = -1;
#endif
};

#if !defined(_WIN32)
// `runtime` when it names a directory that this user owns, or else `fallback`, made if need be,
// when only this user may use it; empty when neither can be had safely.
std::string ChooseLockDirectory(const char* runtime, const std::string& fallback);
#endif
// The same for $XDG_RUNTIME_DIR and a directory of our own under /tmp. Empty on Windows, whose
// names need none.
std::string DefaultLockDirectory();
