/*
 * Checks that two threads can send through one context without mixing their messages. A device
 * thread posts status requests at the far end, the timer thread answers them, and the test's own
 * thread sends write blocks meanwhile. Afterwards the received messages are sorted into answers
 * and blocks, and each must match byte for byte.
 */
#include "midi/CDxMTimer.h"
#include "tests/support/ConnectedContext.h"

#include <gtest/gtest.h>
#include <thread>

namespace
{
using Bytes = std::vector<uint8_t>;

Bytes ExpectedWriteBlock(const Bytes& data, uint32_t address)
{
    // Builds the message from the codec functions instead of the sender: five head bytes, address,
    // 14-bit length with the low seven bits first, packed data, CRC of the unpacked data, and the
    // closing F7.
    Bytes message = {0xF0, 0x52, 0x00, 0x6E, 0x02};
    uint8_t field[5];
    Encode7x5(address, field);
    message.insert(message.end(), field, field + 5);
    message.push_back(static_cast<uint8_t>(data.size() & 0x7F));
    message.push_back(static_cast<uint8_t>((data.size() >> 7) & 0x7F));
    Bytes packed(PackedLength(static_cast<uint32_t>(data.size())));
    Pack7(packed.data(), data.data(), static_cast<uint32_t>(data.size()));
    message.insert(message.end(), packed.begin(), packed.end());
    Encode7x5(Crc32(data.data(), static_cast<uint32_t>(data.size())), field);
    message.insert(message.end(), field, field + 5);
    message.push_back(0xF7);
    return message;
}

// The interpreter answers on the timer thread while the worker sends: neither may overwrite the
// other's message in the send buffer, and every message reaches the wire whole.
TEST(ConcurrentSend, AnswersAndWriteBlocksStayWhole)
{
    constexpr int kStatusRequests = 300;
    constexpr int kBlocks = 120;
    ConnectedContext c;
    CDxMTimer timer;
    timer.Start(1, &CUpdateContext::OnReplyTimer, reinterpret_cast<uintptr_t>(&c.context));

    std::thread device(
        [&]
        {
            for (int i = 0; i < kStatusRequests; ++i)
            {
                c.farEnd.Send({0xF0, 0x52, 0x00, 0x6E, 0x01, 0xF7});
            }
        });

    std::vector<Bytes> expected;
    for (int i = 0; i < kBlocks; ++i)
    {
        // Lengths vary from block to block, so leftovers of a longer message would show: block 110
        // has 4071 bytes, block 111 only 12.
        Bytes data(static_cast<size_t>(1 + (i * 37) % 4096));
        for (size_t j = 0; j < data.size(); ++j)
        {
            data[j] = static_cast<uint8_t>(i * 31 + j * 7);
        }
        const uint32_t address = 0x68000u + 4096u * static_cast<uint32_t>(i);
        ASSERT_EQ(c.context.SendWriteBlock(0x6E, data.data(), address,
                                           static_cast<uint32_t>(data.size())),
                  0);
        expected.push_back(ExpectedWriteBlock(data, address));
    }
    device.join();
    // The timer must run until the last answer is out, so it is stopped only after this wait.
    ASSERT_TRUE(c.farEnd.WaitForCount(kStatusRequests + kBlocks));
    timer.Stop();

    const Bytes status = {0xF0, 0x52, 0x00, 0x00, 0x00, 0x00, 0xF7};
    int statuses = 0;
    size_t nextBlock = 0;
    for (const Bytes& message : c.farEnd.Received())
    {
        if (message == status)
        {
            ++statuses;
            continue;
        }
        // Answers may fall anywhere between blocks, but blocks must keep their sending order. A
        // damaged message equals neither kind and fails here or in the next comparison.
        ASSERT_LT(nextBlock, expected.size());
        ASSERT_EQ(message, expected[nextBlock]) << "block " << nextBlock;
        ++nextBlock;
    }
    EXPECT_EQ(statuses, kStatusRequests);
    EXPECT_EQ(nextBlock, expected.size());
}
} // namespace
