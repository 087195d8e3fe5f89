/*
 * Runs CDxMidiIn against an in-memory back-end, where a test plays the part of the wire. A test
 * opens a port, writes raw bytes to a device, flushes so that the callback has run, then drains
 * the port's two outputs: the queue of SysEx blocks and the ring of short messages. The flush has
 * to come between writing and draining, or the comparison would race with delivery. Parameterised
 * suites feed tables of wire bytes through one body each. The tests at the end check how device
 * names are cut, for the input and the output port alike.
 */
#include "midi/CDxMidiIn.h"

#include "MidiTestSupport.h"
#include "midi/CDxMidiOut.h"
#include "midi/memory/MemoryMidiBackend.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

namespace
{

class MidiInTest : public ::testing::Test
{
protected:
    // Device numbers follow the order of adding, so m_first is number 0 and m_second number 1.
    // Tests that never set m_deviceId open number 0 and therefore write to m_first.
    MidiInTest()
    {
        m_first = m_backend.AddInputDevice("Pedal In 1");
        m_second = m_backend.AddInputDevice("Keyboard");
    }

    // Writes raw bytes to a device and waits until the port's callback has had them.
    void Receive(MemoryMidiBackend::DeviceHandle device, const Bytes& bytes)
    {
        // A failed ASSERT leaves only this helper, and the calling test carries on. Write has to
        // succeed even for a device that no port has open, because some tests write to one after
        // closing.
        ASSERT_TRUE(m_backend.Write(device, bytes));
        m_backend.Flush();
    }

    // Ports are locals of the test bodies, so they are destroyed before the back-end they refer
    // to.
    MemoryMidiBackend m_backend;
    MemoryMidiBackend::DeviceHandle m_first = 0;
    MemoryMidiBackend::DeviceHandle m_second = 0;
};

TEST_F(MidiInTest, OpenOnAnOpenPortKeepsTheDeviceThatIsOpen)
{
    // The wrapper counts the opens that reach the back-end, which tells a second Open that did
    // nothing from one that opened the device again.
    CountingBackend backend(m_backend);
    CDxMidiIn port(backend);
    port.m_deviceId = 0;
    ASSERT_EQ(port.Open(), 1);

    // A new m_deviceId has no effect while the port is open. Open still answers 1, but the count
    // stays at 1 and the port goes on listening to device 0.
    port.m_deviceId = 1;
    EXPECT_EQ(port.Open(), 1);
    EXPECT_EQ(backend.inputOpens, 1);

    // Device 1 is tried first: an empty queue shows that the port did not move, and the message
    // from device 0 then shows that the old connection still works.
    Receive(m_second, kIdentityRequest);
    EXPECT_TRUE(DrainSysEx(port).empty());
    Receive(m_first, kIdentityRequest);
    EXPECT_EQ(DrainSysEx(port), std::vector<Bytes>{kIdentityRequest});
}

TEST_F(MidiInTest, CloseOnAPortThatIsNotOpenReturnsZero)
{
    CDxMidiIn port(m_backend);
    EXPECT_EQ(port.Close(), 0);

    ASSERT_EQ(port.Open(), 1);
    EXPECT_EQ(port.Close(), 1);
    EXPECT_EQ(port.Close(), 0);
    // Closed means closed: nothing arrives any more.
    Receive(m_first, kIdentityRequest);
    EXPECT_TRUE(DrainSysEx(port).empty());
}

TEST_F(MidiInTest, AMissingDeviceFailsTheOpenAndAValidOneOpensAfterwards)
{
    CDxMidiIn port(m_backend);
    // Two devices exist, numbered 0 and 1, so 2 is the first number past the end, 57 lies far
    // beyond it and -1 lies below the range.
    for (int missing : {2, 57, -1})
    {
        port.m_deviceId = missing;
        EXPECT_EQ(port.Open(), 0) << missing;
        EXPECT_EQ(port.Close(), 0) << "a failed open leaves the port closed";
    }
    // The same port object is used again, so this also shows that three failed opens leave nothing
    // behind that would block a good one.
    port.m_deviceId = 1;
    ASSERT_EQ(port.Open(), 1);
    Receive(m_second, kIdentityRequest);
    EXPECT_EQ(DrainSysEx(port), std::vector<Bytes>{kIdentityRequest});
}

// One row of the parser table: the bytes written in one go, and what each of the port's two
// outputs must then hold.
struct ParseCase
{
    const char* name;
    Bytes wire;
    std::vector<Bytes> blocks;
    // Each record has three bytes, filled up with zeros when the message is shorter: F8 is
    // expected as F8 00 00, and C5 07 as C5 07 00.
    std::vector<Bytes> shorts;

    // googletest finds PrintTo through the argument's type and uses it in failure output. Without
    // it a case would be shown as a dump of its raw bytes.
    friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
};

class MidiInParseTest : public MidiInTest, public ::testing::WithParamInterface<ParseCase>
{
};

// The two outputs are drained one after the other, so the order is checked within the blocks and
// within the short messages, but not between them.
TEST_P(MidiInParseTest, ReceivesBlocksAndShortMessagesFromTheWire)
{
    const ParseCase& c = GetParam();
    CDxMidiIn port(m_backend);
    ASSERT_EQ(port.Open(), 1);
    Receive(m_first, c.wire);
    EXPECT_EQ(DrainSysEx(port), c.blocks);
    EXPECT_EQ(DrainShort(port), c.shorts);
}

// In RunningStatus, 90 3C 64 completes one message; 3E is then a data byte without a status, so 90
// is used again and 3E 00 completes 90 3E 00. In RealTimeInsideSysExDoesNotCutIt, F8 and FE are
// lifted out as short messages and the block closes as F0 01 02 F7. In
// AStatusByteStartsANewShortMessage, the unfinished 90 3C is dropped once B0 arrives.
INSTANTIATE_TEST_SUITE_P(
    Wire, MidiInParseTest,
    ::testing::Values(
        ParseCase{"OneSysEx", kIdentityRequest, {kIdentityRequest}, {}},
        ParseCase{"TwoSysExInOneWrite",
                  {0xF0, 0x01, 0xF7, 0xF0, 0x02, 0x03, 0xF7},
                  {{0xF0, 0x01, 0xF7}, {0xF0, 0x02, 0x03, 0xF7}},
                  {}},
        ParseCase{"RealTimeInsideSysExDoesNotCutIt",
                  {0xF0, 0x01, 0xF8, 0x02, 0xFE, 0xF7},
                  {{0xF0, 0x01, 0x02, 0xF7}},
                  {{0xF8, 0, 0}, {0xFE, 0, 0}}},
        ParseCase{"ShortMessagesAroundSysEx",
                  {0xB0, 0x7B, 0x00, 0xF0, 0x10, 0xF7, 0x80, 0x3C, 0x00},
                  {{0xF0, 0x10, 0xF7}},
                  {{0xB0, 0x7B, 0x00}, {0x80, 0x3C, 0x00}}},
        ParseCase{"RunningStatus",
                  {0x90, 0x3C, 0x64, 0x3E, 0x00},
                  {},
                  {{0x90, 0x3C, 0x64}, {0x90, 0x3E, 0x00}}},
        ParseCase{"TwoByteMessages", {0xC5, 0x07, 0xF3, 0x02}, {}, {{0xC5, 0x07, 0}, {0xF3, 2, 0}}},
        ParseCase{"StrayDataAndEndBytesAreIgnored",
                  {0x01, 0x02, 0xF7, 0xF0, 0x03, 0xF7},
                  {{0xF0, 0x03, 0xF7}},
                  {}},
        ParseCase{"AStatusByteStartsANewShortMessage",
                  {0x90, 0x3C, 0xB0, 0x7B, 0x00},
                  {},
                  {{0xB0, 0x7B, 0x00}}},
        // Running status outlives real-time bytes, but neither a SysEx nor a system-common
        // message: the data bytes after those are dropped, never taken for a repeat.
        ParseCase{"RealTimeKeepsRunningStatus",
                  {0x90, 0x3C, 0x64, 0xF8, 0x3E, 0x00},
                  {},
                  {{0x90, 0x3C, 0x64}, {0xF8, 0, 0}, {0x90, 0x3E, 0x00}}},
        ParseCase{"SysExClearsRunningStatus",
                  {0x90, 0x3C, 0x64, 0xF0, 0x01, 0xF7, 0x3E, 0x00},
                  {{0xF0, 0x01, 0xF7}},
                  {{0x90, 0x3C, 0x64}}},
        ParseCase{"TimeCodeClearsRunningStatus",
                  {0x90, 0x3C, 0x64, 0xF1, 0x12, 0x3E, 0x00},
                  {},
                  {{0x90, 0x3C, 0x64}, {0xF1, 0x12, 0}}},
        ParseCase{"SongPositionClearsRunningStatus",
                  {0x90, 0x3C, 0x64, 0xF2, 0x01, 0x02, 0x3E, 0x00},
                  {},
                  {{0x90, 0x3C, 0x64}, {0xF2, 0x01, 0x02}}},
        ParseCase{"SongSelectClearsRunningStatus",
                  {0x90, 0x3C, 0x64, 0xF3, 0x05, 0x3E, 0x00},
                  {},
                  {{0x90, 0x3C, 0x64}, {0xF3, 0x05, 0}}},
        ParseCase{"TuneRequestClearsRunningStatusAndTakesNoData",
                  {0x90, 0x3C, 0x64, 0xF6, 0x3E, 0x00},
                  {},
                  {{0x90, 0x3C, 0x64}, {0xF6, 0, 0}}},
        ParseCase{"UndefinedF4AndF5ClearRunningStatusAndDropTheirData",
                  {0x90, 0x3C, 0x64, 0xF4, 0x3E, 0x00, 0x90, 0x3C, 0x64, 0xF5, 0x01, 0x02, 0x03},
                  {},
                  {{0x90, 0x3C, 0x64}, {0x90, 0x3C, 0x64}}},
        ParseCase{"AStrayEndClearsRunningStatus",
                  {0x90, 0x3C, 0x64, 0xF7, 0x3E, 0x00},
                  {},
                  {{0x90, 0x3C, 0x64}}}),
    CaseName());

struct SplitCase
{
    const char* name;
    size_t writeSize; // the wire brings the message in pieces of this size

    friend void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }
};

class MidiInSplitTest : public MidiInTest, public ::testing::WithParamInterface<SplitCase>
{
};

// The receive buffer holds 8,192 bytes, so a message of 10,000 comes out as blocks of 8,192 and
// 1,808. Only the last block carries the end of the message. The split depends on the buffer
// alone, so the size of the writes must make no difference.
TEST_P(MidiInSplitTest, ALongSysExArrivesAsBlocksOfTheBufferSize)
{
    CDxMidiIn port(m_backend);
    ASSERT_EQ(port.Open(), 1);
    const Bytes message = MakeSysEx(10000);
    // With pieces of 1,000 bytes the loop writes ten times. The three sizes in the table divide
    // 10,000 evenly; the min keeps the range inside the message for a size that does not.
    for (size_t at = 0; at < message.size(); at += GetParam().writeSize)
    {
        const size_t end = std::min(message.size(), at + GetParam().writeSize);
        ASSERT_TRUE(m_backend.Write(m_first, Bytes(message.begin() + static_cast<long>(at),
                                                   message.begin() + static_cast<long>(end))));
    }
    // One flush after the last piece is enough, since the parser has to carry its state from one
    // write to the next anyway.
    m_backend.Flush();

    const std::vector<Bytes> blocks = DrainSysEx(port);
    // This must be an ASSERT: the lines below index both blocks.
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0], Bytes(message.begin(), message.begin() + 8192));
    EXPECT_EQ(blocks[1], Bytes(message.begin() + 8192, message.end()));
    EXPECT_EQ(blocks[1].size(), 1808u);

    // The buffer went back after each block: the next message arrives too.
    Receive(m_first, kIdentityRequest);
    EXPECT_EQ(DrainSysEx(port), std::vector<Bytes>{kIdentityRequest});
}

INSTANTIATE_TEST_SUITE_P(Pieces, MidiInSplitTest,
                         ::testing::Values(SplitCase{"Whole", 10000}, SplitCase{"ByThousand", 1000},
                                           SplitCase{"ByteByByte", 1}),
                         CaseName());

// The ring has 32 places. Message 33 (i = 32) lands in place 0 on top of the first, and the write
// index becomes 33 mod 32 = 1. The reader then sees one record, and messages 1 to 31 are lost to
// it although their places were not overwritten.
TEST_F(MidiInTest, TheThirtyThirdUnreadShortMessageOverwritesTheFirst)
{
    CDxMidiIn port(m_backend);
    ASSERT_EQ(port.Open(), 1);
    Bytes wire;
    // The counter doubles as the note number, which identifies each message. It stops at 32, well
    // below 0x80, so it is always a valid data byte.
    for (uint8_t i = 0; i < 33; ++i)
    {
        wire.insert(wire.end(), {0x90, i, 0x40});
    }
    Receive(m_first, wire);

    // The write index is 1 and the read index 0: the ring holds one record, the 33rd message.
    EXPECT_EQ(DrainShort(port), (std::vector<Bytes>{{0x90, 32, 0x40}}));
}

TEST_F(MidiInTest, ReadShortMsgCopiesNoMoreThanTheDestinationHolds)
{
    CDxMidiIn port(m_backend);
    ASSERT_EQ(port.Open(), 1);
    Receive(m_first, {0x90, 0x3C, 0x64, 0x80, 0x3C, 0x00});

    // The filler 0xAA occurs in neither message, so a byte written past the given size would show.
    uint8_t destination[3] = {0xAA, 0xAA, 0xAA};
    // A short read still uses up the whole record: the third byte, 0x64, is gone, and the next
    // call returns the second message rather than the remainder of the first.
    EXPECT_EQ(port.ReadShortMsg(destination, 2), 2);
    EXPECT_EQ(Bytes(destination, destination + 3), (Bytes{0x90, 0x3C, 0xAA}));
    EXPECT_EQ(port.ReadShortMsg(destination, 3), 3);
    EXPECT_EQ(Bytes(destination, destination + 3), (Bytes{0x80, 0x3C, 0x00}));
    EXPECT_EQ(port.ReadShortMsg(destination, 3), 0);
}

TEST_F(MidiInTest, BlocksQueuedBeforeCloseStayUntilTakenOrDestroyed)
{
    // The port lives on the heap so that the test can destroy it at a chosen moment, while blocks
    // are still queued.
    auto port = std::make_unique<CDxMidiIn>(m_backend);
    ASSERT_EQ(port->Open(), 1);
    const Bytes second = MakeSysEx(300, 5);
    Bytes wire = kIdentityRequest;
    wire.insert(wire.end(), second.begin(), second.end());
    wire.insert(wire.end(), kIdentityRequest.begin(), kIdentityRequest.end());
    Receive(m_first, wire);
    ASSERT_EQ(port->Close(), 1);

    uint32_t length = 0;
    // Peek hands out a pointer to the block at the head and leaves it queued. The bytes are
    // compared before the pop, and after it both pointer and length have to be fetched again.
    const uint8_t* data = port->PeekSysEx(length);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(Bytes(data, data + length), kIdentityRequest);
    // The result is 0 although a block was removed, the same as on an empty queue, so it cannot
    // serve to tell the two apart.
    EXPECT_EQ(port->PopSysEx(), 0);
    data = port->PeekSysEx(length);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(Bytes(data, data + length), second);
    // Two blocks are still queued: destroying the port frees them (the leak checker watches).
    port.reset();
}

TEST_F(MidiInTest, PopOnAnEmptyQueueDoesNothing)
{
    CDxMidiIn port(m_backend);
    // The length starts at 99 to show that Peek sets it to 0 itself when there is nothing to
    // return.
    uint32_t length = 99;
    EXPECT_EQ(port.PeekSysEx(length), nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(port.PopSysEx(), 0);
}

struct CutCase
{
    const char* name;
    Bytes wire;
    // Blocks that were already complete when the cut came: 0 if the message broke off in a
    // part-filled buffer, 1 if a full buffer had gone out before.
    size_t blocksBeforeTheCut;

    friend void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }
};

class MidiInCutTest : public MidiInTest, public ::testing::WithParamInterface<CutCase>
{
};

// After a cut no SysEx is queued any more, not even a complete one: in ByANewSysEx both F0 03 F7
// and the identity request that follows are missing. Short messages take another path and keep
// arriving.
TEST_P(MidiInCutTest, AnIncompleteSysExStopsSysExUntilTheNextOpen)
{
    CDxMidiIn port(m_backend);
    ASSERT_EQ(port.Open(), 1);
    Receive(m_first, GetParam().wire);
    Receive(m_first, kIdentityRequest);
    Receive(m_first, {0x90, 0x3C, 0x64});
    EXPECT_EQ(DrainSysEx(port).size(), GetParam().blocksBeforeTheCut);
    // Only the last record is compared, because the status byte that made the cut may have started
    // a short message of its own, which comes earlier in the list.
    EXPECT_EQ(DrainShort(port).back(), (Bytes{0x90, 0x3C, 0x64})) << "short messages still arrive";

    // The close is needed: Open on a port that is already open changes nothing and so would not
    // restart SysEx reception.
    ASSERT_EQ(port.Close(), 1);
    ASSERT_EQ(port.Open(), 1);
    Receive(m_first, kIdentityRequest);
    EXPECT_EQ(DrainSysEx(port), std::vector<Bytes>{kIdentityRequest});
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, MidiInCutTest,
    ::testing::Values(CutCase{"ByANewSysEx", {0xF0, 0x01, 0x02, 0xF0, 0x03, 0xF7}, 0},
                      CutCase{"ByAChannelMessage", {0xF0, 0x01, 0x02, 0xB0, 0x7B, 0x00}, 0},
                      CutCase{"RightAfterAFullBuffer",
                              []
                              {
                                  // The first 8,192 bytes fill the buffer exactly and go out as a
                                  // block. Byte 8,193 becomes the status 0x90, so the cut falls
                                  // where the next buffer is still empty.
                                  Bytes wire = MakeSysEx(8193);
                                  wire.back() = 0x90; // 8,192 bytes, then a status byte
                                  wire.insert(wire.end(), {0x3C, 0x00});
                                  return wire;
                              }(),
                              1}),
    CaseName());

struct ReturnedBufferCase
{
    const char* name;
    MidiInEvent event;
    uint32_t flags;
    uint32_t bytesRecorded;
    bool queued;

    friend void PrintTo(const ReturnedBufferCase& c, std::ostream* os) { *os << c.name; }
};

class MidiInReturnedBufferTest : public MidiInTest,
                                 public ::testing::WithParamInterface<ReturnedBufferCase>
{
};

// The event is handed straight to the port's handler, with the header's address as the parameter.
// The port is never opened, so this header is the only one it sees.
TEST_P(MidiInReturnedBufferTest, OnlyADoneBufferWithBytesIsQueued)
{
    const ReturnedBufferCase& c = GetParam();
    CDxMidiIn port(m_backend);
    // Five bytes form the message and three are filler. The queued block must have the length in
    // bytesRecorded, 5, and not that of the buffer, 8.
    uint8_t bytes[8] = {0xF0, 0x01, 0x02, 0x03, 0xF7, 0x55, 0x55, 0x55};
    MidiHeader header;
    header.data = bytes;
    header.bufferLength = sizeof bytes;
    header.bytesRecorded = c.bytesRecorded;
    header.flags = c.flags;
    port.OnMidiInEvent(c.event, reinterpret_cast<uintptr_t>(&header));

    const std::vector<Bytes> blocks = DrainSysEx(port);
    if (c.queued)
    {
        EXPECT_EQ(blocks, std::vector<Bytes>{Bytes(bytes, bytes + c.bytesRecorded)});
    }
    else
    {
        EXPECT_TRUE(blocks.empty());
    }
}

// A buffer is queued only if the event is LongData, the done flag is set and the byte count is not
// zero. Each of the last three rows breaks exactly one of these conditions.
INSTANTIATE_TEST_SUITE_P(
    Returns, MidiInReturnedBufferTest,
    ::testing::Values(
        ReturnedBufferCase{"DoneWithBytes", MidiInEvent::LongData, kMidiHeaderDone, 5, true},
        ReturnedBufferCase{"DoneButEmpty", MidiInEvent::LongData, kMidiHeaderDone, 0, false},
        ReturnedBufferCase{"NotDone", MidiInEvent::LongData, 0, 5, false},
        ReturnedBufferCase{"LongError", MidiInEvent::LongError, kMidiHeaderDone, 5, false}),
    CaseName());

// No bytes arrive between Open and Close, so whatever the close hands back must not show up as a
// block of length zero.
TEST_F(MidiInTest, ClosingWithAnEmptyBufferQueuesNothing)
{
    CDxMidiIn port(m_backend);
    ASSERT_EQ(port.Open(), 1);
    ASSERT_EQ(port.Close(), 1);
    EXPECT_TRUE(DrainSysEx(port).empty());
}

// A port whose callback is held up: Close must not return (and free the buffer) before the
// callback has finished with it.
TEST_F(MidiInTest, CloseWaitsForACallbackInProgress)
{
    // State shared by the test and the callback, guarded by the mutex. The device is opened
    // directly and not through CDxMidiIn, so that the test can supply a callback that blocks. The
    // callback sets entered, waits for release and sets finished last.
    struct Held
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool release = false;
        bool finished = false;
    } held;
    auto callback = [](void* instance, MidiInEvent, uintptr_t)
    {
        auto& h = *static_cast<Held*>(instance);
        std::unique_lock<std::mutex> lock(h.mutex);
        h.entered = true;
        h.changed.notify_all();
        // Waiting gives up the mutex, which lets the test take it and set release.
        h.changed.wait(lock, [&] { return h.release; });
        h.finished = true;
    };
    auto device = m_backend.OpenInput(0, callback, &held);
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(device->Start());
    // Receive would not do here: its flush waits for the callback, and the callback waits for a
    // release that comes later in this same thread.
    ASSERT_TRUE(m_backend.Write(m_first, Bytes{0x90, 0x3C, 0x64}));
    {
        std::unique_lock<std::mutex> lock(held.mutex);
        ASSERT_TRUE(held.changed.wait_for(lock, kPatience, [&] { return held.entered; }));
    }

    std::atomic<bool> finishedWhenClosed{false};
    // Close blocks while the callback runs, so it needs a thread of its own; this one has to stay
    // free to give the release. Reading finished directly after Close shows whether Close returned
    // too early.
    std::thread closer(
        [&]
        {
            device->Close();
            std::lock_guard<std::mutex> guard(held.mutex);
            finishedWhenClosed = held.finished;
        });
    {
        std::lock_guard<std::mutex> guard(held.mutex);
        held.release = true;
        held.changed.notify_all();
    }
    closer.join();
    EXPECT_TRUE(finishedWhenClosed);
}

struct NameCase
{
    const char* name;
    std::string deviceName;
    std::string expected;

    friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }
};

class DeviceNameTest : public ::testing::TestWithParam<NameCase>
{
};

// Both ports cut a long name the same way: at most 39 bytes, never inside a character.
TEST_P(DeviceNameTest, NamesAreCutAtACharacterBoundary)
{
    const NameCase& c = GetParam();
    MemoryMidiBackend backend;
    backend.AddInputDevice(c.deviceName);
    backend.AddOutputDevice(c.deviceName, nullptr);

    CDxMidiIn in(backend);
    char inName[CDxMidiIn::kNameBufferSize];
    // Filled with a visible character so that the terminating zero has to come from GetDeviceName
    // and not from memory that happened to be zero. The name is looked up on a port that was never
    // opened.
    std::memset(inName, 'x', sizeof inName);
    in.GetDeviceName(0, inName);
    EXPECT_EQ(std::string(inName), c.expected);

    CDxMidiOut out(backend);
    char outName[CDxMidiOut::kNameBufferSize];
    std::memset(outName, 'x', sizeof outName);
    out.GetDeviceName(0, outName);
    EXPECT_EQ(std::string(outName), c.expected);
}

const std::string k38(38, 'a');
const std::string k39(39, 'a');

// The limit is 39 bytes. 38 letters and a two-byte character make 40; cutting at 39 would leave
// half a character, so all of it goes and 38 bytes remain. With 37 letters the same character ends
// exactly at 39 and stays. 35 letters and a four-byte character also make 39, so only the z after
// them is dropped.
INSTANTIATE_TEST_SUITE_P(
    Names, DeviceNameTest,
    ::testing::Values(NameCase{"Short", "Pedal In 3", "Pedal In 3"}, NameCase{"Empty", "", ""},
                      NameCase{"Exactly39", k39, k39}, NameCase{"Ascii40", k39 + "b", k39},
                      NameCase{"TwoByteCharSplit", k38 + "\xC3\xA9", k38},
                      NameCase{"TwoByteCharAtTheEnd", std::string(37, 'a') + "\xC3\xA9",
                               std::string(37, 'a') + "\xC3\xA9"},
                      NameCase{"ThreeByteCharSplit", k38 + "\xE2\x82\xAC", k38},
                      NameCase{"FourByteCharSplit", std::string(36, 'a') + "\xF0\x9F\x8E\xB8",
                               std::string(36, 'a')},
                      NameCase{"FourByteCharFits", std::string(35, 'a') + "\xF0\x9F\x8E\xB8z",
                               std::string(35, 'a') + "\xF0\x9F\x8E\xB8"},
                      NameCase{"AllMultiByte",
                               []
                               {
                                   std::string s;
                                   // Twenty characters of two bytes make 40. Byte 39 would be the
                                   // first half of the last one, so 19 characters, 38 bytes, are
                                   // expected.
                                   for (int i = 0; i < 20; ++i)
                                   {
                                       s += "\xC3\xBC";
                                   }
                                   return s;
                               }(),
                               []
                               {
                                   std::string s;
                                   for (int i = 0; i < 19; ++i)
                                   {
                                       s += "\xC3\xBC";
                                   }
                                   return s;
                               }()}),
    CaseName());

TEST(DeviceNameUnknown, AMissingDeviceHasAnEmptyName)
{
    MemoryMidiBackend backend;
    backend.AddInputDevice("Pedal In 1");
    CDxMidiIn in(backend);
    char name[CDxMidiIn::kNameBufferSize];
    std::memset(name, 'x', sizeof name);
    in.GetDeviceName(1, name);
    EXPECT_STREQ(name, "");
    CDxMidiOut out(backend);
    // Refilled because the first lookup left an empty string, which would let the second check
    // pass without the output port writing anything. No output device exists, so number 0 is
    // already missing.
    std::memset(name, 'x', sizeof name);
    out.GetDeviceName(0, name);
    EXPECT_STREQ(name, "");
}

} // namespace
