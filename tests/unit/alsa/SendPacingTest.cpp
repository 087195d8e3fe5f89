/*
 * Tests the two halves of paced sending: SplitSysEx cuts a message into pieces, and SendPacer says
 * how long a piece must wait. Time is handed in as a value, so no test sleeps: the caller asks
 * Wait, moves its own clock on by the answer and then reports the piece with Sent. The last test
 * joins both halves and models a device that drains at the paced rate.
 */
#include "midi/alsa/SendPacing.h"

#include "AlsaTestSupport.h"

#include <algorithm>

namespace
{
using Clock = SendPacer::Clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

struct SplitCase
{
    const char* name;
    size_t length;
    uint32_t maxPiece;
    std::vector<size_t> sizes;

    // GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the
    // bytes of the struct.
    friend void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }
};

class SplitTest : public ::testing::TestWithParam<SplitCase>
{
};

TEST_P(SplitTest, CutsIntoConsecutivePiecesThatMakeTheWhole)
{
    const SplitCase& c = GetParam();
    const Bytes message = SysEx(c.length);
    // Cut to exactly c.length bytes, so that the row of length 0 really passes an empty input. The
    // helper must return at least that many.
    const Bytes input(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(c.length));
    const auto pieces = SplitSysEx(input, c.maxPiece);
    std::vector<size_t> sizes;
    Bytes joined;
    for (auto piece : pieces)
    {
        sizes.push_back(piece.size());
        joined.insert(joined.end(), piece.begin(), piece.end());
    }
    // Sizes alone would miss lost or swapped bytes, and the joined bytes alone would miss a wrong
    // cut.
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(joined, input);
}

std::vector<size_t> WriteBlockPieces()
{
    // 18 * 256 = 4608, which leaves 4700 - 4608 = 92 for the last piece.
    std::vector<size_t> sizes(18, 256);
    sizes.push_back(92);
    return sizes;
}

// An exact multiple gives no empty piece at the end, and an empty input gives no piece at all.
INSTANTIATE_TEST_SUITE_P(Lengths, SplitTest,
                         ::testing::Values(SplitCase{"AWriteBlock", 4700, 256, WriteBlockPieces()},
                                           SplitCase{"ExactlyTwoPieces", 512, 256, {256, 256}},
                                           SplitCase{"OneByteOver", 257, 256, {256, 1}},
                                           SplitCase{"AShortReply", 7, 256, {7}},
                                           SplitCase{"Nothing", 0, 256, {}},
                                           SplitCase{"PieceOfZeroMeansOne", 3, 0, {1, 1, 1}}),
                         CaseName());

TEST(Pacer, AWindowGoesAtOnceAndTheRestAtTheRate)
{
    SendPacer pacer({256, 2048, 32768});
    const Clock::time_point start{};
    // Eight pieces of 256 bytes are exactly the window of 2048, so none waits although the clock
    // stands still.
    for (int i = 0; i < 8; ++i)
    {
        EXPECT_EQ(pacer.Wait(start, 256), Clock::duration::zero()) << i;
        pacer.Sent(start, 256);
    }
    // 256 bytes drain in 7.8125 ms at 32,768 bytes a second.
    const auto wait = pacer.Wait(start, 256);
    // The exact value is 7812.5 microseconds; the bounds leave room for rounding either way.
    EXPECT_GE(wait, microseconds(7812));
    EXPECT_LE(wait, microseconds(7813));
    // Wait books nothing, only Sent does. So the 2048 bytes sent at the start are gone after 2048
    // / 32768 s = 62.5 ms, just before the 63 ms asked about below.
    EXPECT_EQ(pacer.Wait(start + wait, 256), Clock::duration::zero());
    // Idle time drains the whole window.
    EXPECT_EQ(pacer.Wait(start + milliseconds(63), 2048), Clock::duration::zero());
}

TEST(Pacer, APieceLargerThanTheWindowWaitsForAnEmptyBuffer)
{
    SendPacer pacer({4096, 1000, 1000});
    const Clock::time_point start{};
    EXPECT_EQ(pacer.Wait(start, 4096), Clock::duration::zero());
    pacer.Sent(start, 4096);
    const auto wait = pacer.Wait(start, 4096);
    // 4096 bytes at 1000 bytes a second take 4.096 s to drain to nothing. Waiting for room inside
    // the window would never end, since 4096 bytes cannot fit into 1000.
    EXPECT_GE(wait, milliseconds(4096));
    EXPECT_LE(wait, milliseconds(4097));
}

TEST(Pacer, RateZeroIsUnpaced)
{
    SendPacer pacer({256, 2048, 0});
    const Clock::time_point start{};
    // 100 pieces are 25,600 bytes, over twelve windows, all at the same instant.
    for (int i = 0; i < 100; ++i)
    {
        EXPECT_EQ(pacer.Wait(start, 256), Clock::duration::zero());
        pacer.Sent(start, 256);
    }
}

// A device that takes bytes at exactly the paced rate never holds more than the window, and the
// send takes no longer than the rate allows beyond the window.
TEST(Pacer, ADeviceAtThePacedRateNeverHoldsMoreThanTheWindow)
{
    const SendPacing pacing{256, 2048, 32768};
    SendPacer pacer(pacing);
    Clock::time_point now{};
    const Clock::time_point start = now;
    double held = 0.0;
    double most = 0.0;
    Clock::time_point last = now;
    for (int message = 0; message < 3; ++message)
    {
        for (auto piece : SplitSysEx(SysEx(4700), pacing.pieceBytes))
        {
            now += pacer.Wait(now, static_cast<uint32_t>(piece.size()));
            // The model drains for the time since the last piece, and not below empty, before it
            // adds the new piece. Adding first would count bytes that have already left.
            held = std::max(0.0, held - std::chrono::duration<double>(now - last).count() *
                                            pacing.bytesPerSecond);
            last = now;
            held += static_cast<double>(piece.size());
            most = std::max(most, held);
            pacer.Sent(now, static_cast<uint32_t>(piece.size()));
        }
    }
    // Half a byte of slack for rounding in the clock and in the doubles.
    EXPECT_LE(most, pacing.windowBytes + 0.5);
    const double seconds = std::chrono::duration<double>(now - start).count();
    // The first window costs no time, and one piece of slack is allowed: (14100 - 2048 + 256) /
    // 32768 is about 0.376 s.
    EXPECT_LE(seconds, (3 * 4700.0 - pacing.windowBytes + 256) / pacing.bytesPerSecond);
}

} // namespace
