#include "app/ZI2rAzavizeVed.h"
#include "tests/support/WindowHarness.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>

namespace
{
struct Shell : IApplicationShell
{
    void ShowInstanceLimitMessage(const std::string& text) override { message = text; }
    void RunDialog() override { ran = true; }
    std::string message;
    bool ran = false;
};

TEST(Instance, NamesAndTitles)
{
    EXPECT_EQ(InstanceName(1), "KELO TX-40RV Zuze System v1.20 Updater");
    EXPECT_EQ(InstanceName(3), "KELO TX-40RV Zuze System v1.20 Updater (3)");
}

TEST(Instance, TakesTheLowestFreeNumber)
{
    const std::string locks = FreshLockDirectory();
    auto first = std::make_unique<ZI2rAzavizeVed>(locks);
    auto second = std::make_unique<ZI2rAzavizeVed>(locks);
    auto third = std::make_unique<ZI2rAzavizeVed>(locks);
    EXPECT_EQ(first->TakeInstanceNumber(), 1);
    EXPECT_EQ(second->TakeInstanceNumber(), 2);
    EXPECT_EQ(third->TakeInstanceNumber(), 3);
    second.reset(); // that copy ended
    ZI2rAzavizeVed next(locks);
    EXPECT_EQ(next.TakeInstanceNumber(), 2);
}

TEST(Instance, TheTwentyFirstCopyShowsTheMessageAndNoWindow)
{
    const std::string locks = FreshLockDirectory();
    std::vector<std::unique_ptr<ZI2rAzavizeVed>> running;
    for (int n = 1; n <= 20; ++n)
    {
        running.push_back(std::make_unique<ZI2rAzavizeVed>(locks));
        Shell shell;
        EXPECT_FALSE(running.back()->InitInstance(shell));
        EXPECT_TRUE(shell.ran);
        EXPECT_EQ(running.back()->GetInstanceNumber(), n);
    }
    ZI2rAzavizeVed extra(locks);
    Shell shell;
    EXPECT_FALSE(extra.InitInstance(shell));
    EXPECT_FALSE(shell.ran);
    EXPECT_EQ(shell.message,
              "It is forbidden to launch more than 20 instance of this application.");
    EXPECT_EQ(extra.GetInstanceNumber(), 0);

    running[6].reset();
    ZI2rAzavizeVed late(locks);
    EXPECT_EQ(late.TakeInstanceNumber(), 7);
}

TEST(Instance, SomethingElseBearingTheNameMakesTheNumberUnusable)
{
    const std::string locks = FreshLockDirectory();
    std::filesystem::create_directory(locks + "/" + InstanceName(1) + ".lock");
    // A link is never followed, wherever it points.
    std::ofstream(locks + "/target").put('x');
    std::filesystem::create_symlink(locks + "/target", locks + "/" + InstanceName(2) + ".lock");
    ZI2rAzavizeVed copy(locks);
    EXPECT_EQ(copy.TakeInstanceNumber(), 3);
}
} // namespace
