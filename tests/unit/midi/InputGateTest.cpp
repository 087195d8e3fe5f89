#include "midi/InputGate.h"

#include "MidiTestSupport.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace
{

TEST(InputGate, NoCallEntersAClosedGateAndAClosedGateClosesOnce)
{
    InputGate gate;
    EXPECT_TRUE(gate.Enter());
    gate.Leave();
    EXPECT_FALSE(gate.Closed());
    EXPECT_TRUE(gate.Close());
    EXPECT_TRUE(gate.Closed());
    EXPECT_FALSE(gate.Close());
    EXPECT_FALSE(gate.Enter());
    gate.WaitForCalls(); // nothing in flight
}

TEST(InputGate, AClosingCallDoesNotWaitForItself)
{
    InputGate gate;
    ASSERT_TRUE(gate.Enter());
    ASSERT_TRUE(gate.Enter()); // nested on the same opening
    gate.Close();
    gate.WaitForCalls();
    gate.Leave();
    gate.Leave();
}

// Where the other thread is when the gate is closed: inside the gate, possibly with a call
// nested in it on this gate or on the gate of another opening.
struct InFlightCase
{
    std::string name;
    bool nestedHere;
    bool nestedElsewhere;
};

class InputGateInFlight : public ::testing::TestWithParam<InFlightCase>
{
};

TEST_P(InputGateInFlight, CloseWaitsUntilTheOuterCallHasLeft)
{
    const InFlightCase& c = GetParam();
    InputGate gate;
    InputGate other;
    std::atomic<bool> inside{false};
    std::atomic<bool> waiting{false};
    std::atomic<bool> leaving{false};

    std::thread caller(
        [&]
        {
            ASSERT_TRUE(gate.Enter());
            if (c.nestedHere)
            {
                ASSERT_TRUE(gate.Enter());
            }
            if (c.nestedElsewhere)
            {
                ASSERT_TRUE(other.Enter());
            }
            inside = true;
            // Hold the calls until the closer is on its way into the wait.
            while (!waiting)
            {
                std::this_thread::yield();
            }
            if (c.nestedElsewhere)
            {
                other.Leave();
            }
            if (c.nestedHere)
            {
                gate.Leave();
            }
            leaving = true;
            gate.Leave();
        });
    while (!inside)
    {
        std::this_thread::yield();
    }
    gate.Close();
    waiting = true;
    gate.WaitForCalls();
    EXPECT_TRUE(leaving) << "returned while the outer call was still in flight";
    caller.join();
}

INSTANTIATE_TEST_SUITE_P(Calls, InputGateInFlight,
                         ::testing::Values(InFlightCase{"OneCall", false, false},
                                           InFlightCase{"NestedOnTheSameOpening", true, false},
                                           InFlightCase{"NestedOnAnotherOpening", false, true}),
                         CaseName());

} // namespace
