/*
 * Checks how the context reacts to each kind of incoming message: which reply code it stores,
 * whether it wakes a waiting caller, what it answers and what it adds to the read-back buffer. The
 * table test injects one message into a fresh context and runs the interpreter directly. The later
 * tests send from the far end and let a tick or a running timer do the work, covering stored
 * identities, several messages in one tick, idle periods and the buffer's limit.
 */
#include "protocol/SysExCodec.h"
#include "tests/support/ConnectedContext.h"

#include <gtest/gtest.h>
#include <optional>

namespace
{
using Bytes = std::vector<uint8_t>;

// Differs from the codes the table expects (0, 1, 11 and 101), so finding it afterwards means that
// no code was written.
constexpr int32_t kUntouched = 77;

// Builds a data-block message that is correct by default. The optional arguments each spoil one
// part, so that a failing case has a single cause.
Bytes DataBlock(const Bytes& data, std::optional<uint32_t> crc = std::nullopt,
                std::optional<uint32_t> declared = std::nullopt, uint8_t kind = 0x30)
{
    // A declared length changes only the two length bytes; packing and CRC still follow the real
    // data. For six bytes the field is 06 00, while a declared 16383 gives 7F 7F in front of the
    // same seven packed bytes.
    const uint32_t n = declared.value_or(static_cast<uint32_t>(data.size()));
    Bytes message = {0xF0,
                     0x52,
                     0x00,
                     0x6E,
                     0x60,
                     0x04,
                     kind,
                     0x00,
                     0x00,
                     static_cast<uint8_t>(n & 0x7F),
                     static_cast<uint8_t>((n >> 7) & 0x7F)};
    Bytes packed(PackedLength(static_cast<uint32_t>(data.size())));
    Pack7(packed.data(), data.data(), static_cast<uint32_t>(data.size()));
    message.insert(message.end(), packed.begin(), packed.end());
    uint8_t field[5];
    Encode7x5(crc.value_or(Crc32(data.data(), static_cast<uint32_t>(data.size()))), field);
    message.insert(message.end(), field, field + 5);
    message.push_back(0xF7);
    return message;
}

// The fourth byte is the model code, zero here because the context has not been given an identity.
// The byte before F7 is the status.
const Bytes kStatus0 = {0xF0, 0x52, 0x00, 0x00, 0x00, 0x00, 0xF7};
const Bytes kStatus1 = {0xF0, 0x52, 0x00, 0x00, 0x00, 0x01, 0xF7};
const Bytes kZeroIdentityReply = {0xF0, 0x7E, 0x00, 0x06, 0x02, 0x52, 0x00, 0x00,
                                  0x00, 0x00, 0x31, 0x30, 0x30, 0x30, 0xF7};

// One row: the message and the complete reaction to it. An answer of {} is an empty optional,
// meaning that nothing may be sent.
struct DispatchCase
{
    const char* name;
    Bytes message;
    int32_t code; // kUntouched: no code written
    bool event;
    std::optional<Bytes> answer;
    int32_t readBackGrowth = 0;
};

class Dispatch : public testing::TestWithParam<DispatchCase>
{
};

TEST_P(Dispatch, ReactsAsItsRowSays)
{
    const DispatchCase& row = GetParam();
    ConnectedContext c;
    // Set before the message goes in, so that a stored 0, which is a valid code, can be told from
    // no code at all.
    c.context.m_replyCode = kUntouched;
    c.Inject(row.message);
    c.context.InterpretReplies();

    EXPECT_EQ(c.context.m_replyCode.load(), row.code);
    EXPECT_EQ(c.EventSet(), row.event);
    const auto sent = c.farEnd.Received();
    if (row.answer)
    {
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], *row.answer);
    }
    else
    {
        EXPECT_TRUE(sent.empty());
    }
    // The size itself is compared with the growth, which relies on the read-back buffer being
    // empty when the case begins.
    EXPECT_EQ(g_readBackSize.load(), row.readBackGrowth);
    uint32_t length = 0;
    // Messages that are dropped or fail must leave the queue too, or they would be seen again by
    // the next run.
    EXPECT_EQ(c.context.m_midiIn.PeekSysEx(length), nullptr) << "every message is removed";
}

// Every second byte has its top bit set, so the head byte of the packed group matters: it is 0x54.
const Bytes kSixBytes = {0x81, 0x02, 0x83, 0x04, 0x85, 0x06};

// Data whose CRC has 7 in its top bits: the closing F7 read as the CRC field's last byte would
// make it match.
const Bytes kCrcEndsInSeven = {0x00, 0x32};

Bytes WithoutLastCrcByte(Bytes message)
{
    // The last byte is F7, so the one before it is the CRC's fifth byte. The message stays
    // properly closed and is just one byte short.
    message.erase(message.end() - 2);
    return message;
}

// A status message's code is stored as it stands, so 0x0B gives 11 and 0x65 gives 101. Types 01,
// 04 and 05 are answered with status 0; 06, 5F, 61, 63, 65 and 7F with status 1; type 02 stores
// code 0, and type 03 does nothing. Type 60 with another marker wakes the waiter without storing a
// code. A data block that fails stores 1, wakes the waiter and leaves the read-back size alone.
INSTANTIATE_TEST_SUITE_P(
    Table, Dispatch,
    testing::Values(
        DispatchCase{"StatusMustRestart", {0xF0, 0x52, 0x00, 0x6E, 0x00, 0x0B, 0xF7}, 11, true, {}},
        DispatchCase{"StatusLowBattery", {0xF0, 0x52, 0x00, 0x6E, 0x00, 0x65, 0xF7}, 101, true, {}},
        DispatchCase{"StatusSuccess", {0xF0, 0x52, 0x00, 0x6E, 0x00, 0x00, 0xF7}, 0, true, {}},
        DispatchCase{"IdentityRequestAnswered",
                     {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7},
                     kUntouched,
                     false,
                     kZeroIdentityReply},
        DispatchCase{"IdentityReply",
                     {0xF0, 0x7E, 0x00, 0x06, 0x02, 0x52, 0x6E, 0x00, 0x26, 0x00, 0x00, 0x00, 0x00,
                      0x00, 0xF7},
                     0,
                     true,
                     {}},
        DispatchCase{"OtherGeneralInformation",
                     {0xF0, 0x7E, 0x00, 0x06, 0x03, 0xF7},
                     kUntouched,
                     false,
                     kStatus1},
        DispatchCase{"UniversalNotGeneralInformation",
                     {0xF0, 0x7E, 0x00, 0x07, 0x01, 0xF7},
                     kUntouched,
                     false,
                     {}},
        DispatchCase{"Type01", {0xF0, 0x52, 0x00, 0x6E, 0x01, 0xF7}, kUntouched, false, kStatus0},
        DispatchCase{"Type04", {0xF0, 0x52, 0x00, 0x6E, 0x04, 0xF7}, kUntouched, false, kStatus0},
        DispatchCase{"Type05", {0xF0, 0x52, 0x00, 0x6E, 0x05, 0xF7}, kUntouched, false, kStatus0},
        DispatchCase{"Type02", {0xF0, 0x52, 0x00, 0x6E, 0x02, 0xF7}, 0, true, {}},
        DispatchCase{"Type03", {0xF0, 0x52, 0x00, 0x6E, 0x03, 0xF7}, kUntouched, false, {}},
        DispatchCase{"Type06", {0xF0, 0x52, 0x00, 0x6E, 0x06, 0xF7}, kUntouched, false, kStatus1},
        DispatchCase{"Type5F", {0xF0, 0x52, 0x00, 0x6E, 0x5F, 0xF7}, kUntouched, false, kStatus1},
        DispatchCase{"Type61", {0xF0, 0x52, 0x00, 0x6E, 0x61, 0xF7}, kUntouched, false, kStatus1},
        DispatchCase{"Type63", {0xF0, 0x52, 0x00, 0x6E, 0x63, 0xF7}, kUntouched, false, kStatus1},
        DispatchCase{"Type65", {0xF0, 0x52, 0x00, 0x6E, 0x65, 0xF7}, kUntouched, false, kStatus1},
        DispatchCase{"Type7F", {0xF0, 0x52, 0x00, 0x6E, 0x7F, 0xF7}, kUntouched, false, kStatus1},
        DispatchCase{
            "Type60OtherMarker", {0xF0, 0x52, 0x00, 0x6E, 0x60, 0x05, 0xF7}, kUntouched, true, {}},
        DispatchCase{"BootStampReply",
                     {0xF0, 0x52, 0x00, 0x6E, 0x64, 0x45, 0x11, 0x22, 0x33, 0x44, 0x00, 0xF7},
                     0,
                     true,
                     {}},
        DispatchCase{
            "OwnBootStampQuery", {0xF0, 0x52, 0x00, 0x6E, 0x64, 0x44, 0xF7}, kUntouched, false, {}},
        DispatchCase{
            "NotStartingWithF0", {0x12, 0x34, 0x00, 0x00, 0x00, 0x00, 0xF7}, kUntouched, false, {}},
        DispatchCase{
            "OtherManufacturer", {0xF0, 0x41, 0x00, 0x6E, 0x00, 0x00, 0xF7}, kUntouched, false, {}},
        DispatchCase{"DataBlockEmpty", DataBlock({}), 0, true, {}},
        DispatchCase{"DataBlockSixBytes", DataBlock(kSixBytes), 0, true, {}, 6},
        DispatchCase{"DataBlockWrongCrc", DataBlock(kSixBytes, 0x1234), 1, true, {}},
        DispatchCase{"DataBlockWrongKind",
                     DataBlock(kSixBytes, std::nullopt, std::nullopt, 0x31),
                     1,
                     true,
                     {}},
        DispatchCase{"DataBlockDeclaredLengthOverruns",
                     DataBlock(kSixBytes, std::nullopt, 16383),
                     1,
                     true,
                     {}},
        // Too short for their kind: dropped, except a Data-block message, which fails.
        DispatchCase{"ShortStatus", {0xF0, 0x52, 0x00, 0x6E, 0x00}, kUntouched, false, {}},
        DispatchCase{"ShortHead", {0xF0, 0x52, 0x00}, kUntouched, false, {}},
        DispatchCase{"ShortUniversal", {0xF0, 0x7E, 0x00, 0x06}, kUntouched, false, {}},
        DispatchCase{"ShortIdentityReply",
                     {0xF0, 0x7E, 0x00, 0x06, 0x02, 0x52, 0x6E, 0xF7},
                     kUntouched,
                     false,
                     {}},
        DispatchCase{"ShortBootStampReply",
                     {0xF0, 0x52, 0x00, 0x6E, 0x64, 0x45, 0x01, 0xF7},
                     kUntouched,
                     false,
                     {}},
        DispatchCase{"ShortDataBlock", {0xF0, 0x52, 0x00, 0x6E, 0x60, 0x04, 0xF7}, 1, true, {}},
        // The closing F7 is not one of the bytes that a kind reads.
        DispatchCase{
            "StatusWithoutCode", {0xF0, 0x52, 0x00, 0x6E, 0x00, 0xF7}, kUntouched, false, {}},
        DispatchCase{
            "DeviceMessageWithoutType", {0xF0, 0x52, 0x00, 0x6E, 0xF7}, kUntouched, false, {}},
        DispatchCase{
            "UniversalWithoutSubId", {0xF0, 0x7E, 0x00, 0x06, 0xF7}, kUntouched, false, {}},
        DispatchCase{
            "Type60WithoutMarker", {0xF0, 0x52, 0x00, 0x6E, 0x60, 0xF7}, kUntouched, false, {}},
        DispatchCase{"IdentityReplyOneByteShort",
                     {0xF0, 0x7E, 0x00, 0x06, 0x02, 0x52, 0x6E, 0x00, 0x26, 0xF7},
                     kUntouched,
                     false,
                     {}},
        DispatchCase{"BootStampReplyOneByteShort",
                     {0xF0, 0x52, 0x00, 0x6E, 0x64, 0x45, 0x11, 0x22, 0x33, 0xF7},
                     kUntouched,
                     false,
                     {}},
        DispatchCase{"DataBlockWithoutLastCrcByte",
                     WithoutLastCrcByte(DataBlock(kCrcEndsInSeven)),
                     1,
                     true,
                     {}}),
    [](const testing::TestParamInfo<DispatchCase>& param) { return param.param.name; });

// Proves the premise of the table's last row. The fifth CRC byte carries only the top four bits,
// and the low four bits of F7 are 7. If this data's CRC began with another digit, that row would
// fail on the CRC alone and no longer show that the closing byte is left out.
TEST(ReplyInterpreter, CrcOfTheCutDataBlockWouldMatchWithTheClosingByte)
{
    EXPECT_EQ(Crc32(kCrcEndsInSeven.data(), 2) >> 28, 0xF7u & 0x0F);
}

// The identity is the four bytes after 52 in the reply, and the boot stamp the four bytes after 64
// 45. The identity goes to the context, the stamp to a global.
TEST(ReplyInterpreter, StoresIdentityAndBootStamp)
{
    ConnectedContext c;
    c.farEnd.Send(
        {0xF0, 0x7E, 0x00, 0x06, 0x02, 0x52, 0x6E, 0x00, 0x26, 0x00, 0x31, 0x30, 0x30, 0x30, 0xF7});
    c.farEnd.Send({0xF0, 0x52, 0x00, 0x6E, 0x64, 0x45, 0x11, 0x22, 0x33, 0x44, 0x00, 0xF7});
    // One tick has to handle both queued messages.
    c.Tick();
    EXPECT_EQ(c.context.m_deviceIdentity.load(), (FourBytes{0x6E, 0x00, 0x26, 0x00}));
    EXPECT_EQ(g_bootStamp.load(), (FourBytes{0x11, 0x22, 0x33, 0x44}));
}

// The reply code is a single value and the event a single flag, not a queue. The second status
// overwrites 1 with 0x0B, so the first wait returns 11 and uses up the event; the second wait then
// finds nothing within its limit of 0.
TEST(ReplyInterpreter, TwoAnswersInOneTickWakeOneWaitWithTheSecondCode)
{
    ConnectedContext c;
    c.farEnd.Send({0xF0, 0x52, 0x00, 0x6E, 0x00, 0x01, 0xF7});
    c.farEnd.Send({0xF0, 0x52, 0x00, 0x6E, 0x00, 0x0B, 0xF7});
    c.Tick();
    EXPECT_EQ(c.context.AwaitReply(PedalWait::Identity, std::chrono::milliseconds(0)), 11);
    EXPECT_EQ(c.context.AwaitReply(PedalWait::Identity, std::chrono::milliseconds(0)),
              std::nullopt);
}

// Requests are answered without a caller waiting for a reply, and the answers leave in the order
// in which the requests came.
TEST(ReplyInterpreter, AnswersWhileNoRunWaits)
{
    ConnectedContext c;
    c.farEnd.Send({0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7});
    c.farEnd.Send({0xF0, 0x52, 0x00, 0x6E, 0x01, 0xF7});
    c.Tick();
    const auto sent = c.farEnd.Received();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], kZeroIdentityReply);
    EXPECT_EQ(sent[1], kStatus0);
}

// The interpreter's timer rests when nothing is queued and no run is on; each message that
// arrives then must still be answered, also one after the rest began.
TEST(ReplyInterpreter, AnIdleInterpreterAnswersEveryArrivingMessage)
{
    ConnectedContext c;
    CDxMTimer timer;
    ASSERT_NE(c.context.StartInterpreter(timer, 1), 0u);
    for (size_t answered = 1; answered <= 3; ++answered)
    {
        c.farEnd.Send({0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7});
        // Waiting for each answer before the next request leaves the queue empty in between, which
        // gives the timer the chance to rest. The count is cumulative, so round 2 waits for two
        // messages in total.
        ASSERT_TRUE(c.farEnd.WaitForCount(answered)) << "message " << answered;
    }
    timer.Stop();
    EXPECT_EQ(c.farEnd.Received().back(), kZeroIdentityReply);
}

TEST(ReplyInterpreter, ReadBackNeverWritesPastItsCapacity)
{
    ConnectedContext c;
    // With room for three bytes, a correct block of six must be refused whole: the code is 1 and
    // the size does not move, so no part of the block counts as stored.
    g_readBackSize = static_cast<int32_t>(kReadBackCapacity - 3);
    c.farEnd.Send(DataBlock(kSixBytes));
    c.Tick();
    EXPECT_EQ(c.context.m_replyCode.load(), 1);
    EXPECT_EQ(g_readBackSize.load(), static_cast<int32_t>(kReadBackCapacity - 3));

    // The boundary case: six bytes fit exactly, so the block is accepted and the size ends equal
    // to the capacity.
    g_readBackSize = static_cast<int32_t>(kReadBackCapacity - 6);
    c.farEnd.Send(DataBlock(kSixBytes));
    c.Tick();
    EXPECT_EQ(c.context.m_replyCode.load(), 0);
    EXPECT_EQ(g_readBackSize.load(), static_cast<int32_t>(kReadBackCapacity));
    // The bytes must lie at the old size, which puts them in the last six places of the buffer.
    EXPECT_EQ(Bytes(g_readBack + kReadBackCapacity - 6, g_readBack + kReadBackCapacity), kSixBytes);
}
} // namespace
