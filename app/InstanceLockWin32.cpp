// The instance names as named mutexes in the session's default namespace.

#include "app/InstanceLock.h"

#include <algorithm>
#include <windows.h>

InstanceLock::~InstanceLock()
{
    if (m_hMutex != nullptr)
    {
        CloseHandle(m_hMutex);
    }
}

bool InstanceLock::TryAcquire(const std::string& directory, const std::string& name)
{
    if (m_hMutex != nullptr)
    {
        return false;
    }
    // A backslash would name a namespace; a test's directory only makes the name its own.
    std::string scoped = directory.empty() ? name : directory + "/" + name;
    std::replace(scoped.begin(), scoped.end(), '\\', '/');
    HANDLE mutex = CreateMutexA(nullptr, TRUE, scoped.c_str());
    if (mutex != nullptr && GetLastError() != ERROR_ALREADY_EXISTS)
    {
        m_hMutex = mutex;
        return true;
    }
    if (mutex != nullptr)
    {
        CloseHandle(mutex);
    }
    return false;
}

std::string DefaultLockDirectory()
{
    return {};
}
