/*
 * Checks the parser for behaviour strings and then the simulated pedal itself, by handing it SysEx
 * messages built byte by byte and looking at the Reaction that Receive() returns. A reaction holds
 * the answers and a restart flag. The pedal keeps its flash, its command counts and a pending
 * restart between calls, so the order of the Receive() calls within a test matters.
 */
#include "sim/SimulatedPedal.h"

#include "protocol/SysExCodec.h"

#include <gtest/gtest.h>

namespace
{
using Message = SimulatedPedal::Message;

TEST(PedalBehaviour, ParsesEveryWord)
{
    PedalBehaviour b;
    std::string error;
    ASSERT_TRUE(ParsePedalBehaviour("restart,battery-low,refuse-version,identity=6E002200,"
                                    "stamp=01020304,no-stamp,silent,nak-every=3,drop-every=4,"
                                    "ack-delay=5,die-after=6,unplugged",
                                    b, error))
        << error;
    EXPECT_TRUE(b.restart && b.batteryLow && b.refuseVersion && b.noStamp && b.silent &&
                b.unplugged);
    // The four bytes are copied into vectors so that their contents are compared, and printed on a
    // mismatch.
    EXPECT_EQ(Message(b.identity, b.identity + 4), (Message{0x6E, 0x00, 0x22, 0x00}));
    EXPECT_EQ(Message(b.stamp, b.stamp + 4), (Message{0x01, 0x02, 0x03, 0x04}));
    EXPECT_EQ(b.nakEvery, 3);
    EXPECT_EQ(b.dropEvery, 4);
    EXPECT_EQ(b.ackDelayMs, 5);
    EXPECT_EQ(b.dieAfter, 6);
}

TEST(PedalBehaviour, RejectsWhatItDoesNotKnowAndNamesIt)
{
    // Besides an unknown word, these cover a value that is no number, too few hex digits, digits
    // that are not hex, a negative number, a value for a word that takes none, even an empty one,
    // and trailing characters after a number. The valid "restart," in front shows that the error
    // names the word at fault and not just the first.
    for (const char* word : {"reboot", "nak-every=x", "identity=6E00", "identity=GG002600",
                             "die-after=-1", "silent=1", "restart=", "ack-delay=5ms"})
    {
        PedalBehaviour b;
        std::string error;
        EXPECT_FALSE(ParsePedalBehaviour(std::string("restart,") + word, b, error)) << word;
        EXPECT_NE(error.find(word), std::string::npos) << error;
    }
    PedalBehaviour b;
    std::string error;
    // An empty string is valid and leaves the defaults in place.
    EXPECT_TRUE(ParsePedalBehaviour("", b, error));
    EXPECT_FALSE(b.restart);
}

// The listed words are exactly those that it takes, and a word that it does not take is answered
// with all of them.
TEST(PedalBehaviour, ListsTheWordsThatItTakes)
{
    std::string error;
    PedalBehaviour b;
    ASSERT_FALSE(ParsePedalBehaviour("bogus", b, error));
    for (const PedalBehaviourWord& listed : PedalBehaviourWords())
    {
        std::string word = listed.word;
        EXPECT_NE(error.find(word), std::string::npos) << word << " missing from: " << error;
        const size_t equals = word.find('=');
        if (equals != std::string::npos)
        {
            // Turns the listed form into a word that can be parsed: a HEX8 placeholder becomes
            // 01020304, any other becomes 3.
            word =
                word.substr(0, equals + 1) + (word.substr(equals + 1) == "HEX8" ? "01020304" : "3");
        }
        std::string wordError;
        EXPECT_TRUE(ParsePedalBehaviour(word, b, wordError)) << wordError;
        EXPECT_NE(std::string(listed.meaning), "") << word;
    }
    // Has to grow with each new word, as does the string in ParsesEveryWord.
    EXPECT_EQ(PedalBehaviourWords().size(), 12u);
}

// Builds a write command: header, address, length, packed data, CRC and end byte. Bytes inside a
// SysEx message must stay below 0x80, hence the five-byte fields, which hold a 32-bit value in
// groups of seven bits, and the packing of the data.
Message WriteBlock(uint32_t address, const Message& data, bool breakCrc = false)
{
    Message m = {0xF0, 0x52, 0x00, 0x6E, 0x02};
    uint8_t field[5];
    Encode7x5(address, field);
    m.insert(m.end(), field, field + 5);
    // The length goes low seven bits first: 5 becomes 05 00, and 4096 becomes 00 20. It counts the
    // data before packing.
    m.push_back(static_cast<uint8_t>(data.size() & 0x7F));
    m.push_back(static_cast<uint8_t>(data.size() >> 7));
    Message packed(PackedLength(static_cast<uint32_t>(data.size())));
    Pack7(packed.data(), data.data(), static_cast<uint32_t>(data.size()));
    m.insert(m.end(), packed.begin(), packed.end());
    // The CRC covers the unpacked data. breakCrc flips its lowest bit, so the message stays
    // well-formed and the checksum is its one defect.
    Encode7x5(Crc32(data.data(), static_cast<uint32_t>(data.size())) ^ (breakCrc ? 1u : 0u), field);
    m.insert(m.end(), field, field + 5);
    m.push_back(0xF7);
    return m;
}

Message Erase(uint32_t address, uint32_t size)
{
    Message m = {0xF0, 0x52, 0x00, 0x6E, 0x0A};
    uint8_t field[5];
    Encode7x5(address, field);
    m.insert(m.end(), field, field + 5);
    Encode7x5(size, field);
    m.insert(m.end(), field, field + 5);
    m.push_back(0xF7);
    return m;
}

// Returns 0xFF when there is no answer. No test here expects that code, so the caller's comparison
// fails too, without reading a missing element.
uint8_t StatusCode(const SimulatedPedal::Reaction& reaction)
{
    EXPECT_EQ(reaction.answers.size(), 1u);
    return reaction.answers.empty() ? 0xFF : reaction.answers[0][5];
}

TEST(SimulatedPedal, FlashAcceptsOnlyWholeWritesToErasedMemory)
{
    SimulatedPedal pedal(PedalBehaviour{}, 0x10000);
    const Message data = {1, 2, 3, 0x80, 0xFF};
    EXPECT_EQ(StatusCode(pedal.Receive(WriteBlock(0x100, data))), 1) << "not erased yet";
    EXPECT_EQ(StatusCode(pedal.Receive(Erase(0, 0x1000))), 0);
    // The refused block must leave the flash untouched, because the same address has to accept the
    // intact block below.
    EXPECT_EQ(StatusCode(pedal.Receive(WriteBlock(0x100, data, true))), 1) << "CRC";
    // Five bytes from 0xFFFE would end at 0x10003, beyond the 0x10000 bytes of flash.
    EXPECT_EQ(StatusCode(pedal.Receive(WriteBlock(0xFFFE, data))), 1) << "past the flash";
    EXPECT_EQ(StatusCode(pedal.Receive(Erase(0xFFFF, 2))), 1) << "past the flash";
    EXPECT_EQ(StatusCode(pedal.Receive(WriteBlock(0x100, data))), 0);
    EXPECT_EQ(StatusCode(pedal.Receive(WriteBlock(0x100, data))), 1) << "written already";
    // Covers 0x103 to 0x105, of which the first two were written above and the last is still
    // erased. The read of 0x105 further down shows that a refused block is not stored in part.
    EXPECT_EQ(StatusCode(pedal.Receive(WriteBlock(0x103, {0xFF, 0x00, 0x00}))), 1)
        << "half written";
    Message truncated = WriteBlock(0x200, data);
    // Index 14 lies in the packed data, which starts at 12 after the header, address and length.
    // The message is now one byte shorter than its length field calls for.
    truncated.erase(truncated.begin() + 14);
    EXPECT_EQ(StatusCode(pedal.Receive(truncated)), 1);

    const auto flash = pedal.Flash();
    EXPECT_EQ(Message(flash.Read(0x100, 5).begin(), flash.Read(0x100, 5).end()), data);
    EXPECT_EQ(flash.Read(0x105, 1)[0], 0xFF);
    // The erase covered 0 to 0xFFF, so the first byte after it keeps its old content.
    EXPECT_EQ(flash.Read(0x1000, 1)[0], FlashMemory::kOldContent);
}

TEST(SimulatedPedal, UnreliableFlashCommandsAreCountedTogether)
{
    PedalBehaviour b;
    b.nakEvery = 2;
    b.dropEvery = 3;
    SimulatedPedal pedal(b, 0x10000);
    std::vector<size_t> answers;
    for (int i = 0; i < 6; ++i)
    {
        answers.push_back(pedal.Receive(Erase(0, 16)).answers.size());
    }
    // Commands 2 and 4 are refused, which still gives one answer; 3 and 6 are dropped. Command 6
    // is due for both, and the drop wins.
    EXPECT_EQ(answers, (std::vector<size_t>{1, 1, 0, 1, 1, 0}));
}

TEST(SimulatedPedal, RestartIsAskedForUntilItHappened)
{
    PedalBehaviour b;
    b.restart = true;
    SimulatedPedal pedal(b);
    const Message start = {0xF0, 0x52, 0x00, 0x6E, 0x01, 0xF7};
    auto first = pedal.Receive(start);
    EXPECT_EQ(StatusCode(first), 11);
    EXPECT_TRUE(first.restart);
    auto again = pedal.Receive(start);
    EXPECT_EQ(StatusCode(again), 11);
    // The code 11 is repeated, but the flag is raised once, until Restarted() reports that the
    // restart took place.
    EXPECT_FALSE(again.restart) << "one restart at a time";
    pedal.Restarted();
    EXPECT_EQ(StatusCode(pedal.Receive(start)), 0);
}

TEST(SimulatedPedal, DiesAfterAndTracesBothWays)
{
    PedalBehaviour b;
    b.dieAfter = 1;
    SimulatedPedal pedal(b);
    const Message request = {0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7};
    EXPECT_EQ(pedal.Receive(request).answers.size(), 1u);
    EXPECT_TRUE(pedal.Receive(request).answers.empty());
    const auto trace = pedal.Trace();
    // The second request is recorded although it gets no answer: two messages in and one out.
    ASSERT_EQ(trace.size(), 3u);
    EXPECT_EQ(trace[0], "in  F0 7E 00 06 01 F7");
    EXPECT_EQ(trace[1], "out F0 7E 00 06 02 52 6E 00 26 00 31 30 30 30 F7");
}
} // namespace
