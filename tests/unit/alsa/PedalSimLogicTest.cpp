/*
 * Tests the logic of the simulated pedal with no sequencer: gathering SysEx messages from pieces,
 * and running a pedal model over a link. The gathering cases form a table, each fed piece by piece
 * to one collector. The runner tests pass messages to a PedalRunner, which asks the SimulatedPedal
 * for answers and acts on a RecordingLink. The link notes each send, unplug and plug as text under
 * a mutex, and the tests wait for a total number of events before comparing them.
 */
#include "AlsaTestSupport.h"
#include "midi/alsa/SendPacing.h"
#include "protocol/Messages.h"
#include "sim/PedalRunner.h"
#include "sim/pedal-sim/SysExCollector.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace
{
using std::chrono::milliseconds;

// One row of the table: the pieces in the order they are read, and the whole messages that must
// come out.
struct CollectCase
{
    const char* name;
    std::vector<Bytes> pieces;
    std::vector<Bytes> messages;
    size_t limit = SysExCollector::kDefaultLimit;

    // Found by GoogleTest through the argument's type; a failure then shows the case's name and
    // not the raw bytes of the struct.
    friend void PrintTo(const CollectCase& c, std::ostream* os) { *os << c.name; }
};

class CollectTest : public ::testing::TestWithParam<CollectCase>
{
};

TEST_P(CollectTest, GathersWholeMessages)
{
    const CollectCase& c = GetParam();
    SysExCollector collector(c.limit);
    std::vector<Bytes> messages;
    for (const Bytes& piece : c.pieces)
    {
        // One piece may complete no message, one or several, and an unfinished message carries
        // over to the next piece.
        for (Bytes& message : collector.Feed(piece))
        {
            messages.push_back(std::move(message));
        }
    }
    EXPECT_EQ(messages, c.messages);
}

// Copies each part into a vector of its own, so the cases do not depend on the message that was
// split.
std::vector<Bytes> Pieces(const Bytes& message, uint32_t size)
{
    std::vector<Bytes> pieces;
    for (auto piece : SplitSysEx(message, size))
    {
        pieces.emplace_back(piece.begin(), piece.end());
    }
    return pieces;
}

const Bytes kBlock = SysEx(4700, 1);
const Bytes kReply = SysEx(7, 2);

// The real-time bytes 0xF8 and 0xFE may stand anywhere and vanish without ending a message,
// whereas the status byte 0x90 cuts one short and its data is dropped too. The last case sets a
// limit of 64, so its message of 100 bytes is lost and the reply after it still gets through.
INSTANTIATE_TEST_SUITE_P(
    Pieces, CollectTest,
    ::testing::Values(
        CollectCase{"AWriteBlockFrom256BytePieces", Pieces(kBlock, 256), {kBlock}},
        CollectCase{"OneByteAtATime", Pieces(kReply, 1), {kReply}},
        CollectCase{"TwoInOneRead", {Concat({kReply, kBlock})}, {kReply, kBlock}},
        CollectCase{"RealTimeBytesAreSkipped",
                    {{0xF8, 0xF0, 0x01, 0xFE}, {0x02, 0xF7}},
                    {{0xF0, 0x01, 0x02, 0xF7}}},
        CollectCase{
            "ACutMessageIsDropped", {{0xF0, 0x01, 0x02, 0x90, 0x3C, 0x64}, kReply}, {kReply}},
        CollectCase{"ANewStartDropsTheUnfinished", {{0xF0, 0x01}, kReply}, {kReply}},
        CollectCase{"BytesBeforeAStartAreIgnored", {{0x01, 0x02, 0xF7}, kReply}, {kReply}},
        CollectCase{"OverTheLimitIsDropped", {SysEx(100), kReply}, {kReply}, 64}),
    CaseName());

// Records what the runner does with the ports.
class RecordingLink : public PedalLink
{
public:
    explicit RecordingLink(bool replugs) : m_replugs(replugs) {}

    bool Send(const SimulatedPedal::Message& message) override
    {
        // Notes byte 5, the code in a status answer, or 0 when the message is too short to have
        // one. Note takes the mutex itself, so it must run before the lock below: the mutex is not
        // recursive.
        Note("send " + std::to_string(message.size() > 5 ? message[5] : 0));
        std::lock_guard lock(m_mutex);
        sent.push_back(message);
        return true;
    }
    bool Replugs() const override { return m_replugs; }
    void Unplug() override { Note("unplug"); }
    void Plug() override { Note("plug"); }

    // Counts all events since the link was made, not those since the last wait, so a test raises
    // the number from step to step.
    bool WaitFor(size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20),
                                  [&] { return events.size() >= count; });
    }
    std::vector<std::string> Events()
    {
        std::lock_guard lock(m_mutex);
        return events;
    }

    // Public and read without the lock, so a test must stop the runner before looking at it.
    std::vector<SimulatedPedal::Message> sent;

private:
    void Note(std::string event)
    {
        std::lock_guard lock(m_mutex);
        events.push_back(std::move(event));
        m_changed.notify_all();
    }

    const bool m_replugs;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> events;
};

// The type stands at index 4 and the code at index 5, the positions that the interceptor and the
// link read.
SimulatedPedal::Message Start()
{
    return {0xF0, kManufacturerId, 0x00, 0x6E, TypeStart, 0x00, 0xF7};
}

PedalBehaviour Behaviour(const char* text)
{
    PedalBehaviour behaviour;
    std::string error;
    EXPECT_TRUE(ParsePedalBehaviour(text, behaviour, error)) << error;
    return behaviour;
}

TEST(PedalRunner, ARestartTakesThePortsAwayAfterTheAnswerAndBringsThemBack)
{
    SimulatedPedal model(Behaviour("restart"));
    RecordingLink link(true);
    PedalRunner runner(model, link, milliseconds(0), milliseconds(5));
    runner.OnMessage(Start());
    // The three events are the answer, the unplug and the plug, in that order.
    ASSERT_TRUE(link.WaitFor(3));
    EXPECT_EQ(link.Events(), (std::vector<std::string>{"send " + std::to_string(ReplyMustRestart),
                                                       "unplug", "plug"}));
    EXPECT_EQ(model.Restarts(), 1);

    // Back in its update mode, the pedal accepts the Start command.
    runner.OnMessage(Start());
    ASSERT_TRUE(link.WaitFor(4));
    EXPECT_EQ(link.Events().back(), "send 0");
}

TEST(PedalRunner, AGadgetHasRestartedWhenItsHostBringsItBack)
{
    SimulatedPedal model(Behaviour("restart"));
    // This link does not replug itself, so the runner notes no unplug or plug and the restart is
    // complete only with OnReconnected.
    RecordingLink link(false);
    PedalRunner runner(model, link, milliseconds(0), milliseconds(5));

    runner.OnReconnected(); // a reconnection that no restart asked for changes nothing
    runner.OnMessage(Start());
    ASSERT_TRUE(link.WaitFor(1));
    runner.OnReconnected();
    // Exactly one, although OnReconnected was called twice: the first call came before any restart
    // was asked for.
    EXPECT_EQ(model.Restarts(), 1);
    runner.OnMessage(Start());
    ASSERT_TRUE(link.WaitFor(2));
    EXPECT_EQ(link.Events(),
              (std::vector<std::string>{"send " + std::to_string(ReplyMustRestart), "send 0"}));
}

TEST(PedalRunner, AnInterceptorAnswersInThePedalsPlace)
{
    SimulatedPedal model(Behaviour(""));
    RecordingLink link(true);
    PedalRunner runner(model, link, milliseconds(0), milliseconds(5));
    // Returning true keeps the message from the model, and the answers added, if any, are sent in
    // order. Returning false would hand it on.
    runner.SetInterceptor(
        [](const SimulatedPedal::Message& message, std::vector<SimulatedPedal::Message>& answers)
        {
            if (message[1] == 0x7E)
            {
                return true; // swallowed: no answer at all
            }
            if (message[4] != TypeStart)
            {
                return false;
            }
            for (uint8_t code : {7, 9})
            {
                answers.push_back({0xF0, kManufacturerId, 0x00, 0x6E, TypeStatus, code, 0xF7});
            }
            return true;
        });
    runner.OnMessage({0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7});
    runner.OnMessage(Start());
    runner.SetInterceptor(nullptr);
    runner.OnMessage(Start());
    // The identity request adds nothing, the first Start gives 7 and 9, and the second, after the
    // interceptor is removed, gives the model's 0.
    ASSERT_TRUE(link.WaitFor(3));
    EXPECT_EQ(link.Events(), (std::vector<std::string>{"send 7", "send 9", "send 0"}));
    // Only the last message reached the model.
    const auto trace = model.Trace();
    EXPECT_EQ(std::count_if(trace.begin(), trace.end(),
                            [](const std::string& line) { return line.starts_with("in "); }),
              1);
}

TEST(PedalRunner, AnswersWaitForTheAckDelay)
{
    SimulatedPedal model(Behaviour("ack-delay=30"));
    RecordingLink link(true);
    PedalRunner runner(model, link, milliseconds(30), milliseconds(5));
    // Taken before the message goes in, so the measured time cannot come out shorter than the
    // delay.
    const auto start = std::chrono::steady_clock::now();
    runner.OnMessage({0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7});
    ASSERT_TRUE(link.WaitFor(1));
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(30));
    runner.Stop();
    ASSERT_EQ(link.sent.size(), 1u);
    EXPECT_EQ(link.sent[0][4], kIdentityReplyId);
}

} // namespace
