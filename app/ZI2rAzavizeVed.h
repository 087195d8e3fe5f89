#pragma once

#include "app/InstanceLock.h"

#include <string>

constexpr int kMaxInstances = 20;

// A name as copy `number` knows it: the plain name for 1, else the name, a blank and (n).
std::string NumberedName(const std::string& name, int number);
// This copy's window title and lock name.
std::string InstanceName(int number);

// What a front end does for the application object.
class IApplicationShell
{
public:
    virtual ~IApplicationShell() = default;
    // The instance-limit message, with the warning icon where there is one.
    virtual void ShowInstanceLimitMessage(const std::string& text) = 0;
    // Makes the updater window and runs it until it closes.
    virtual void RunDialog() = 0;
};

// The application object: gives this running copy the lowest free number from 1 to 20 and
// runs the updater window.
class ZI2rAzavizeVed
{
public:
    // Without a directory the locks go where DefaultLockDirectory says, once a number is taken.
    explicit ZI2rAzavizeVed(std::string lockDirectory = {});

    // Always false: the program ends when it returns.
    bool InitInstance(IApplicationShell& shell);
    // As InitInstance, for a copy that works on in-process ports only: it neither takes nor
    // holds a number of the running copies, and names itself and its ports as the first does.
    bool InitUncountedInstance(IApplicationShell& shell);
    int GetInstanceNumber() const { return m_instanceNumber; }
    // Takes the lowest number that no running copy holds; 0 when all are held.
    int TakeInstanceNumber();

private:
    std::string m_lockDirectory;
    InstanceLock m_hInstanceMutex;
    int m_instanceNumber = 0;
};

extern ZI2rAzavizeVed theApp;
