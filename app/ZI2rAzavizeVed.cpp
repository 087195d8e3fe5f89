/*
 * Numbers the running copies of the program and runs the updater window through the shell.
 * InitInstance first takes a number, held through a lock named after it, and shows the limit
 * message instead of the window when none is free.
 */
#include "app/ZI2rAzavizeVed.h"

#include <cstdio>

ZI2rAzavizeVed theApp;

namespace
{
constexpr char kBaseName[] = "KELO TX-40RV Zuze System v1.20 Updater";
constexpr char kLimitFormat[] =
    "It is forbidden to launch more than %d instance of this application.";
} // namespace

std::string InstanceName(int number)
{
    return NumberedName(kBaseName, number);
}

std::string NumberedName(const std::string& name, int number)
{
    return number == 1 ? name : name + " (" + std::to_string(number) + ")";
}

ZI2rAzavizeVed::ZI2rAzavizeVed(std::string lockDirectory)
    : m_lockDirectory(std::move(lockDirectory))
{
}

int ZI2rAzavizeVed::TakeInstanceNumber()
{
    // Asked for here rather than in the constructor, which for theApp runs before main.
    if (m_lockDirectory.empty())
    {
        m_lockDirectory = DefaultLockDirectory();
    }
    // Stops at the first lock obtained; a later call skips the loop and returns the number already
    // held.
    for (int number = 1; number <= kMaxInstances && m_instanceNumber == 0; ++number)
    {
        if (m_hInstanceMutex.TryAcquire(m_lockDirectory, InstanceName(number)))
        {
            m_instanceNumber = number;
        }
    }
    return m_instanceNumber;
}

bool ZI2rAzavizeVed::InitInstance(IApplicationShell& shell)
{
    if (TakeInstanceNumber() == 0)
    {
        char text[128];
        std::snprintf(text, sizeof text, kLimitFormat, kMaxInstances);
        shell.ShowInstanceLimitMessage(text);
        return false;
    }
    shell.RunDialog();
    return false;
}

bool ZI2rAzavizeVed::InitUncountedInstance(IApplicationShell& shell)
{
    m_instanceNumber = 1;
    shell.RunDialog();
    return false;
}
