/*
 * Tests how copies of the program running side by side get their numbers, and where their locks
 * go. A ZI2rAzavizeVed takes the lowest number that is free in a given folder and gives it back
 * when it is destroyed, so several objects in one process stand for several running programs. Each
 * test locks in a temporary folder of its own and does not meet the copies really running on the
 * machine. Outside Windows, a table also checks how ChooseLockDirectory picks between the runtime
 * directory and a private one.
 */
#include "app/ZI2rAzavizeVed.h"
#include "tests/support/WindowHarness.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>

#if defined(_WIN32)
#include <algorithm>
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace
{
// Records what InitInstance asks for instead of opening windows: `ran` tells that the dialog was
// reached, `message` holds the refusal.
struct Shell : IApplicationShell
{
    void ShowInstanceLimitMessage(const std::string& text) override { message = text; }
    void RunDialog() override { ran = true; }
    std::string message;
    bool ran = false;
};

TEST(Instance, NamesAndTitles)
{
    // The first copy has the bare name; numbers in brackets start with the second.
    EXPECT_EQ(InstanceName(1), "KELO TX-40RV Zuze System v1.20 Updater");
    EXPECT_EQ(InstanceName(3), "KELO TX-40RV Zuze System v1.20 Updater (3)");
}

TEST(Instance, TakesTheLowestFreeNumber)
{
    const TempDirectory locks;
    // All three live in one process, so the lock has to conflict between objects and not only
    // between processes. POSIX record locks taken with fcntl belong to the process and would give
    // number 1 three times.
    auto first = std::make_unique<ZI2rAzavizeVed>(locks.Path());
    auto second = std::make_unique<ZI2rAzavizeVed>(locks.Path());
    auto third = std::make_unique<ZI2rAzavizeVed>(locks.Path());
    EXPECT_EQ(first->TakeInstanceNumber(), 1);
    EXPECT_EQ(second->TakeInstanceNumber(), 2);
    EXPECT_EQ(third->TakeInstanceNumber(), 3);
    second.reset(); // that copy ended
    ZI2rAzavizeVed next(locks.Path());
    // Number 3 is still held, so this tells the lowest gap from one above the highest.
    EXPECT_EQ(next.TakeInstanceNumber(), 2);
}

TEST(Instance, TheTwentyFirstCopyShowsTheMessageAndNoWindow)
{
    const TempDirectory locks;
    // Keeps every copy alive, as a destroyed one would free its number for the next.
    std::vector<std::unique_ptr<ZI2rAzavizeVed>> running;
    for (int n = 1; n <= 20; ++n)
    {
        running.push_back(std::make_unique<ZI2rAzavizeVed>(locks.Path()));
        Shell shell;
        // False here also after a run that went well, as the dialog is over when the call returns.
        // So `ran`, and not the result, tells a run from a refusal.
        EXPECT_FALSE(running.back()->InitInstance(shell));
        EXPECT_TRUE(shell.ran);
        EXPECT_EQ(running.back()->GetInstanceNumber(), n);
    }
    ZI2rAzavizeVed extra(locks.Path());
    Shell shell;
    EXPECT_FALSE(extra.InitInstance(shell));
    EXPECT_FALSE(shell.ran);
    EXPECT_EQ(shell.message,
              "It is forbidden to launch more than 20 instance of this application.");
    // 0 stands for no number held.
    EXPECT_EQ(extra.GetInstanceNumber(), 0);

    // Index 6 is the copy with number 7.
    running[6].reset();
    ZI2rAzavizeVed late(locks.Path());
    EXPECT_EQ(late.TakeInstanceNumber(), 7);
}

TEST(Instance, SomethingElseBearingTheNameMakesTheNumberUnusable)
{
    const TempDirectory locks;
#if defined(_WIN32)
    // An object of another kind under the name: the mutex cannot be made.
    std::string name = locks.Path() + "/" + InstanceName(1);
    // In the name of a Windows kernel object a backslash separates namespaces, so the path cannot
    // be used as it is.
    std::replace(name.begin(), name.end(), '\\', '/');
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    ASSERT_NE(event, nullptr);
    ZI2rAzavizeVed copy(locks.Path());
    EXPECT_EQ(copy.TakeInstanceNumber(), 2);
    CloseHandle(event);
#else
    // A directory cannot be opened as a lock file, which rules out number 1.
    std::filesystem::create_directory(locks.Path() + "/" + InstanceName(1) + ".lock");
    // A link is never followed, wherever it points.
    std::ofstream(locks.Path() + "/target").put('x');
    // The target exists and is an ordinary file, so number 2 is refused because of the link and
    // not because opening fails.
    std::filesystem::create_symlink(locks.Path() + "/target",
                                    locks.Path() + "/" + InstanceName(2) + ".lock");
    ZI2rAzavizeVed copy(locks.Path());
    EXPECT_EQ(copy.TakeInstanceNumber(), 3);
#endif
}

#if !defined(_WIN32)
// Where the locks go on Linux.
enum class Runtime
{
    Unset,
    Relative,
    Missing,
    AFile,
    OwnDirectory,
};

// `runtime` says what the runtime directory is like, and `chosen` which directory has to come out.
struct DirectoryCase
{
    const char* name;
    Runtime runtime;
    mode_t privateMode; // of the private directory when it is there already; 0 when it is not
    const char* chosen; // "runtime", "private" or "" for none
};

class LockDirectory : public testing::TestWithParam<DirectoryCase>
{
};

TEST_P(LockDirectory, IsTheRuntimeDirectoryOnlyWhenItIsOneOfOurOwn)
{
    const DirectoryCase& row = GetParam();
    const TempDirectory base;
    const std::string runtime = base.Path() + "/runtime";
    const std::string fallback = base.Path() + "/private";
    // Only two states put something at the path. Missing passes the same path with nothing there.
    if (row.runtime == Runtime::OwnDirectory)
    {
        std::filesystem::create_directory(runtime);
    }
    if (row.runtime == Runtime::AFile)
    {
        std::ofstream(runtime).put('x');
    }
    if (row.privateMode != 0)
    {
        std::filesystem::create_directory(fallback);
        // Set apart from the creation, because the umask would otherwise take bits away from the
        // mode.
        chmod(fallback.c_str(), row.privateMode);
    }
    const char* given = row.runtime == Runtime::Unset      ? nullptr
                        : row.runtime == Runtime::Relative ? "runtime"
                                                           : runtime.c_str();

    const std::string chosen = ChooseLockDirectory(given, fallback);
    // Made into strings first: == on two char pointers would compare addresses.
    const std::string expected = std::string(row.chosen) == "runtime"   ? runtime
                                 : std::string(row.chosen) == "private" ? fallback
                                                                        : "";
    EXPECT_EQ(chosen, expected);
    if (chosen == fallback)
    {
        struct stat status = {};
        ASSERT_EQ(stat(fallback.c_str(), &status), 0);
        // The mask leaves out the file type. The mode must be 0700 whether the directory was just
        // made or there before.
        EXPECT_EQ(status.st_mode & 0777, 0700u);
        // The first copy takes number 1 there.
        ZI2rAzavizeVed first(chosen);
        EXPECT_EQ(first.TakeInstanceNumber(), 1);
    }
}

// The last two rows differ only in the mode: 0700 is taken, but 0755 lets others in, so no
// directory is chosen rather than that one being tightened.
INSTANTIATE_TEST_SUITE_P(
    Table, LockDirectory,
    testing::Values(DirectoryCase{"Unset", Runtime::Unset, 0, "private"},
                    DirectoryCase{"Relative", Runtime::Relative, 0, "private"},
                    DirectoryCase{"Missing", Runtime::Missing, 0, "private"},
                    DirectoryCase{"AFile", Runtime::AFile, 0, "private"},
                    DirectoryCase{"OwnDirectory", Runtime::OwnDirectory, 0, "runtime"},
                    DirectoryCase{"PrivateOneAlreadyThere", Runtime::Missing, 0700, "private"},
                    DirectoryCase{"PrivateOneOpenToOthers", Runtime::Missing, 0755, ""}),
    [](const testing::TestParamInfo<DirectoryCase>& param) { return param.param.name; });
#endif
} // namespace
