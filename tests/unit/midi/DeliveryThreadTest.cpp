/*
 * Exercises a queue of jobs run by one worker thread: posting, waiting for the queue to empty,
 * running a job synchronously and stopping. Jobs record their number or thread id in locals of the
 * test, which reads them after Flush, RunAndWait or a condition variable has shown that the job
 * ran.
 */
#include "midi/DeliveryThread.h"

#include "MidiTestSupport.h"

#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

TEST(DeliveryThread, RunsJobsInOrderOnAThreadOfItsOwnAndFlushWaitsForThem)
{
    auto delivery = std::make_shared<DeliveryThread>();
    std::mutex mutex;
    std::vector<int> ran;
    std::vector<std::thread::id> threads;
    for (int i = 0; i < 50; ++i)
    {
        // The index is captured by value because the loop moves on before the job runs. The rest
        // is captured by reference, which holds because Flush returns before those locals go.
        ASSERT_TRUE(delivery->Post(
            [&, i]
            {
                std::lock_guard lock(mutex);
                ran.push_back(i);
                threads.push_back(std::this_thread::get_id());
            }));
    }
    delivery->Flush();
    std::lock_guard lock(mutex);
    ASSERT_EQ(ran.size(), 50u);
    for (int i = 0; i < 50; ++i)
    {
        EXPECT_EQ(ran[static_cast<size_t>(i)], i);
        EXPECT_EQ(threads[static_cast<size_t>(i)], threads[0]);
    }
    EXPECT_NE(threads[0], std::this_thread::get_id());
    delivery->Stop();
}

// Where RunAndWait is called from, and on which thread the job then runs.
enum class Caller
{
    AnotherThread,   // behind what is queued, on the delivery thread
    TheThreadItself, // at once, nested
    AfterStop,       // at once, on the caller's thread
};

struct RunAndWaitCase
{
    std::string name;
    Caller caller;
};

class DeliveryRunAndWait : public ::testing::TestWithParam<RunAndWaitCase>
{
};

TEST_P(DeliveryRunAndWait, RunsTheJobBeforeItReturns)
{
    auto delivery = std::make_shared<DeliveryThread>();
    std::thread::id deliveryThread;
    // Learns the worker's id for the comparisons below. The plain variable needs no lock, as it is
    // read after RunAndWait has returned.
    delivery->RunAndWait([&] { deliveryThread = std::this_thread::get_id(); });
    ASSERT_NE(deliveryThread, std::this_thread::get_id());

    std::thread::id ranOn;
    bool ran = false;
    switch (GetParam().caller)
    {
    case Caller::AnotherThread:
        delivery->RunAndWait([&] { ranOn = std::this_thread::get_id(); });
        EXPECT_EQ(ranOn, deliveryThread);
        break;
    case Caller::TheThreadItself:
        delivery->RunAndWait(
            [&]
            {
                // If this inner job were queued instead, the outer one would wait for a job that
                // cannot start until the outer one ends.
                delivery->RunAndWait([&] { ranOn = std::this_thread::get_id(); });
                ran = true;
            });
        EXPECT_TRUE(ran);
        EXPECT_EQ(ranOn, deliveryThread);
        break;
    case Caller::AfterStop:
        delivery->Stop();
        EXPECT_FALSE(delivery->Post([] {})) << "nothing is queued once stopped";
        delivery->RunAndWait([&] { ranOn = std::this_thread::get_id(); });
        EXPECT_EQ(ranOn, std::this_thread::get_id());
        break;
    }
    delivery->Stop();
}

INSTANTIATE_TEST_SUITE_P(Callers, DeliveryRunAndWait,
                         ::testing::Values(RunAndWaitCase{"AnotherThread", Caller::AnotherThread},
                                           RunAndWaitCase{"TheThreadItself",
                                                          Caller::TheThreadItself},
                                           RunAndWaitCase{"AfterStop", Caller::AfterStop}),
                         CaseName());

// The owner destroyed from a callback: Stop on the thread itself lets the thread finish what
// is queued and end by itself, holding its own share.
TEST(DeliveryThread, StoppedFromItsOwnJobFinishesWhatIsQueued)
{
    auto delivery = std::make_shared<DeliveryThread>();
    std::mutex mutex;
    std::condition_variable changed;
    bool lastRan = false;
    // Both jobs are queued before the stop can run.
    std::promise<void> release;
    // Sharing the future makes the closure copyable. The worker stays in this job until the
    // promise is set, which keeps the next two behind it.
    ASSERT_TRUE(delivery->Post([held = release.get_future().share()] { held.wait(); }));
    ASSERT_TRUE(delivery->Post([owner = delivery] { owner->Stop(); }));
    ASSERT_TRUE(delivery->Post(
        [&]
        {
            std::lock_guard lock(mutex);
            lastRan = true;
            // Notifying under the lock keeps the test from waking, returning and destroying the
            // condition variable during this call.
            changed.notify_all();
        }));
    // From here the test holds no share, so it can neither Flush nor Stop and has to wait on the
    // condition variable.
    delivery.reset();
    release.set_value();
    std::unique_lock lock(mutex);
    // The predicate covers a job that ran before the wait began; the time limit turns a lost job
    // into a failure instead of a hang.
    EXPECT_TRUE(changed.wait_for(lock, kPatience, [&] { return lastRan; }));
}

} // namespace
