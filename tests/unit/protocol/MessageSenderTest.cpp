/*
 * Checks the exact bytes the context's send methods put on the wire, and the result they return
 * when a message cannot be sent. Each test gets its own connected context from the fixture, calls
 * a sender, and reads what arrived at the far end.
 */
#include "tests/support/ConnectedContext.h"

#include <gtest/gtest.h>

namespace
{
using Bytes = std::vector<uint8_t>;

class MessageSender : public testing::Test
{
protected:
    Bytes OnlySent()
    {
        // A wrong count is reported but does not stop the test; the empty result for no message
        // keeps back() from being called on an empty list.
        auto sent = c.farEnd.Received();
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? Bytes() : sent.back();
    }

    ConnectedContext c;
};

TEST_F(MessageSender, WriteBlockOfFourBytes)
{
    const uint8_t data[] = {0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(c.context.SendWriteBlock(0x6E, data, 0x1000, 4), 0);
    // Address 0x1000 becomes 00 20 00 00 00, seven bits a byte with the lowest first. The length
    // is 04 00, the 00 before the data holds its top bits, and the CRC 0x49C30432 becomes 32 08 0C
    // 4E 04.
    EXPECT_EQ(OnlySent(),
              (Bytes{0xF0, 0x52, 0x00, 0x6E, 0x02, 0x00, 0x20, 0x00, 0x00, 0x00, 0x04, 0x00,
                     0x00, 0x01, 0x02, 0x03, 0x04, 0x32, 0x08, 0x0C, 0x4E, 0x04, 0xF7}));
}

TEST_F(MessageSender, EmptyWriteBlockCarriesTheCrcOfNothing)
{
    EXPECT_EQ(c.context.SendWriteBlock(0x6E, nullptr, 0x149000, 0), 0);
    EXPECT_EQ(OnlySent(), (Bytes{0xF0, 0x52, 0x00, 0x6E, 0x02, 0x00, 0x20, 0x52, 0x00, 0x00, 0x00,
                                 0x00, 0x7F, 0x7F, 0x7F, 0x7F, 0x0F, 0xF7}));
}

TEST_F(MessageSender, FullChunkTakesItsPackedLength)
{
    Bytes data(4096, 0xC3);
    EXPECT_EQ(c.context.SendWriteBlock(0x6E, data.data(), 0x68000, 4096), 0);
    const Bytes sent = OnlySent();
    // 4096 bytes are 585 groups of seven plus one byte: 585 * 8 + 2 = 4682. The other 18 are head
    // 5, address 5, length 2, CRC 5 and the closing F7.
    ASSERT_EQ(sent.size(), 4682u + 18u);
    EXPECT_EQ(sent.back(), 0xF7);
}

TEST_F(MessageSender, LengthBeyondTheFieldIsRefused)
{
    // The length field has two 7-bit bytes, so 16383 is the most it can hold. One more must fail
    // before anything is sent.
    Bytes data(16384, 0);
    EXPECT_EQ(c.context.SendWriteBlock(0x6E, data.data(), 0, 16384), -1);
    EXPECT_TRUE(c.farEnd.Received().empty());
}

TEST_F(MessageSender, Erase)
{
    EXPECT_EQ(c.context.SendErase(0x6E, 0x68000, 0xE1000), 0);
    EXPECT_EQ(OnlySent(), (Bytes{0xF0, 0x52, 0x00, 0x6E, 0x0A, 0x00, 0x00, 0x1A, 0x00, 0x00, 0x00,
                                 0x20, 0x38, 0x00, 0x00, 0xF7}));
}

TEST_F(MessageSender, CommandsCarryTheModelCode)
{
    {
        // The inner block ends the lock's scope before the sends below.
        std::lock_guard lock(g_sendBufferLock);
        g_deviceIdentity[0] = 0x6E;
    }
    c.context.SendCommand(TypeConnect);
    c.context.SendCommand(TypeStart);
    c.context.SendCommand(TypeFinish);
    c.context.SendStatus(1);
    // The query still goes out although the wait fails, which is why five messages are expected.
    EXPECT_EQ(c.context.CheckVersion(1), -1); // nobody answers within the limit of 0
    const auto sent = c.farEnd.Received();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0], (Bytes{0xF0, 0x52, 0x00, 0x6E, 0x52, 0xF7}));
    EXPECT_EQ(sent[1], (Bytes{0xF0, 0x52, 0x00, 0x6E, 0x01, 0xF7}));
    EXPECT_EQ(sent[2], (Bytes{0xF0, 0x52, 0x00, 0x6E, 0x04, 0xF7}));
    EXPECT_EQ(sent[3], (Bytes{0xF0, 0x52, 0x00, 0x6E, 0x00, 0x01, 0xF7}));
    EXPECT_EQ(sent[4], (Bytes{0xF0, 0x52, 0x00, 0x6E, 0x12, 0x01, 0x00, 0xF7}));
}

TEST_F(MessageSender, BeforeAnyIdentityTheModelCodeIsZero)
{
    c.context.SendStatus(0);
    c.farEnd.Send({0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7});
    c.Tick();
    const auto sent = c.farEnd.Received();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], (Bytes{0xF0, 0x52, 0x00, 0x00, 0x00, 0x00, 0xF7}));
    EXPECT_EQ(sent[1], (Bytes{0xF0, 0x7E, 0x00, 0x06, 0x02, 0x52, 0x00, 0x00, 0x00, 0x00, 0x31,
                              0x30, 0x30, 0x30, 0xF7}));
}

TEST_F(MessageSender, SendOnAClosedPortFails)
{
    c.context.m_midiOut.Close();
    const uint8_t data[] = {1};
    EXPECT_EQ(c.context.SendWriteBlock(0x6E, data, 0, 1), -1);
    EXPECT_EQ(c.context.SendErase(0x6E, 0, 1), -1);
    EXPECT_EQ(c.context.SendSysEx(kIdentityRequest, sizeof kIdentityRequest), -1);
}
} // namespace
