/*
 * Checks the sequencer back-end in two groups: tests that skip themselves when the machine has a
 * sequencer, and tests that skip when it has none. In the second group a TestDevice plays the
 * other client, found by its unique name through IndexOf and then opened by the number that gives.
 * Traffic runs through CDxMidiIn and CDxMidiOut, whose calls return 1 for success and 0 for
 * failure. Notices and messages arrive on other threads, so the tests wait for a condition first
 * and compare exact counts and contents afterwards.
 */
#include "midi/alsa/AlsaMidiBackend.h"

#include "SeqTestSupport.h"
#include "midi/CDxMidiIn.h"
#include "midi/CDxMidiOut.h"

#include <cstring>
#include <future>
#include <string>
#include <vector>

namespace
{
using std::chrono::milliseconds;

// Only the client name is set; the other options keep their defaults. The listing test later
// searches for this name to show that the back-end leaves itself out.
AlsaMidiBackend::Options TestOptions()
{
    AlsaMidiBackend::Options options;
    options.clientName = UniqueName("updater test");
    return options;
}

// Empties the port's queue, oldest block first. Each block is copied before PopSysEx, so the
// result does not depend on the port's pointer afterwards; a null from PeekSysEx ends the loop.
std::vector<Bytes> DrainSysEx(CDxMidiIn& port)
{
    std::vector<Bytes> blocks;
    uint32_t length = 0;
    while (const uint8_t* data = port.PeekSysEx(length))
    {
        blocks.emplace_back(data, data + length);
        port.PopSysEx();
    }
    return blocks;
}

// --- Without sound support, as on a server or in CI.

TEST(AlsaWithoutSound, NoDevicesEveryOpenFailsAndNothingBreaks)
{
    if (HaveSequencer())
    {
        GTEST_SKIP() << "this machine has a sequencer";
    }
    AlsaMidiBackend backend;
    EXPECT_FALSE(backend.Available());
    EXPECT_EQ(backend.ClientNumber(), -1);
    EXPECT_EQ(backend.GetInputCount(), 0u);
    EXPECT_EQ(backend.GetOutputCount(), 0u);
    // Filled beforehand, so that the check below shows a failed lookup leaving the caller's string
    // alone.
    std::string name = "untouched";
    EXPECT_FALSE(backend.GetInputName(0, name));
    EXPECT_FALSE(backend.GetOutputName(0, name));
    EXPECT_EQ(name, "untouched");
    // Zero would be the first device if there were one, -1 is below the range and 5 is beyond it;
    // each must give a null port.
    for (int device : {0, -1, 5})
    {
        EXPECT_EQ(backend.OpenInput(
                      device, [](void*, MidiInEvent, uintptr_t) {}, nullptr),
                  nullptr);
        EXPECT_EQ(backend.OpenOutput(device), nullptr);
    }
    int changes = 0;
    // Setting and clearing a handler must work without a sequencer, and neither may call it.
    backend.SetDeviceChangeHandler([&changes] { ++changes; });
    backend.SetDeviceChangeHandler(nullptr);
    EXPECT_EQ(changes, 0);

    // The port classes over it, as the window uses them.
    CDxMidiIn in(backend);
    EXPECT_EQ(in.GetDeviceCount(), 0u);
    // Starts as "x", so an empty string afterwards proves that GetDeviceName wrote the terminator
    // itself.
    char buffer[CDxMidiIn::kNameBufferSize] = "x";
    in.GetDeviceName(0, buffer);
    EXPECT_STREQ(buffer, "");
    for (int device : {0, -1})
    {
        in.m_deviceId = device;
        EXPECT_EQ(in.Open(), 0);
        // The open before it failed, so there is nothing to close and the close answers 0 as well.
        EXPECT_EQ(in.Close(), 0);
    }
    CDxMidiOut out(backend);
    EXPECT_EQ(out.GetDeviceCount(), 0u);
    EXPECT_EQ(out.Open(0), 0);
    EXPECT_EQ(out.Open(-1), 0);
    Bytes request{0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7};
    MidiHeader header{request.data(), 6, 0, 0};
    // No port is open here, so both kinds of send must return 0.
    EXPECT_EQ(out.SendLongMsg(&header), 0);
    EXPECT_EQ(out.SendShortMsg(0x90, 60, 100), 0);
}

// The reason reaches whoever asks for it; nobody is told by default.
TEST(AlsaWithoutSound, TheErrorHandlerLearnsWhyTheSequencerDidNotOpen)
{
    if (HaveSequencer())
    {
        GTEST_SKIP() << "this machine has a sequencer";
    }
    std::vector<std::string> reasons;
    AlsaMidiBackend::Options options;
    options.onError = [&](const std::string& reason) { reasons.push_back(reason); };
    AlsaMidiBackend backend(options);
    // The handler runs inside the constructor, exactly once. The vector is declared before the
    // back-end because the handler writes to it by reference.
    ASSERT_EQ(reasons.size(), 1u);
    // Finding the prefix at position 0 means the text starts with it; the size check then demands
    // that a reason follows.
    EXPECT_EQ(reasons[0].rfind("cannot open the sequencer: ", 0), 0u) << reasons[0];
    EXPECT_GT(reasons[0].size(), std::string("cannot open the sequencer: ").size());
}

TEST(AlsaWithoutSound, TheSystemBackEndIsTheSequencerAndHasNoDevices)
{
    if (HaveSequencer())
    {
        GTEST_SKIP() << "this machine has a sequencer";
    }
    // The cast of the address gives null, not an exception, if the system's back-end is of another
    // type.
    EXPECT_NE(dynamic_cast<AlsaMidiBackend*>(&SystemMidiBackend()), nullptr);
    EXPECT_EQ(SystemMidiBackend().GetInputCount(), 0u);
    EXPECT_EQ(SystemMidiBackend().GetOutputCount(), 0u);
}

// --- With a sequencer: the tests' own clients play the devices.

TEST(AlsaSequencer, ListsOtherClientsByTheirWholeNamesButNeverItself)
{
    SKIP_WITHOUT_SEQUENCER();
    // Longer than 31 bytes, with characters of three bytes across the 39-byte cut.
    const std::string name =
        UniqueName("USB \xE3\x82\xAA\xE3\x83\xBC\xE3\x83\x87\xE3\x82\xA3\xE3\x82\xAA "
                   "\xE3\x83\x87\xE3\x83\x90\xE3\x82\xA4\xE3\x82\xB9 Pedal Board");
    TestDevice device(name);
    ASSERT_TRUE(device.Ok());
    const AlsaMidiBackend::Options options = TestOptions();
    AlsaMidiBackend backend(options);
    ASSERT_TRUE(backend.Available());

    const int input = IndexOf(backend, true, name);
    const int output = IndexOf(backend, false, name);
    EXPECT_GE(input, 0);
    EXPECT_GE(output, 0);
    // Searched in both directions, since the back-end could list itself as an input or as an
    // output.
    EXPECT_EQ(IndexOf(backend, true, options.clientName), -1);
    EXPECT_EQ(IndexOf(backend, false, options.clientName), -1);
    for (uint32_t i = 0; i < backend.GetInputCount(); ++i)
    {
        std::string listed;
        ASSERT_TRUE(backend.GetInputName(static_cast<int>(i), listed));
        EXPECT_NE(listed, "System");
    }

    // The port shows 39 bytes at most, cut between characters.
    CDxMidiIn port(backend);
    char shown[CDxMidiIn::kNameBufferSize];
    port.GetDeviceName(input, shown);
    const size_t length = std::strlen(shown);
    EXPECT_LE(length, 39u);
    // A character of three bytes that straddles the cut loses at most two bytes that would have
    // fitted, so at least 39 - 2 = 37 remain.
    EXPECT_GE(length, 37u);
    EXPECT_EQ(name.compare(0, length, shown), 0);
    // In UTF-8 a continuation byte has 10 as its top bits, so masking with 0xC0 gives 0x80. The
    // first byte left out must not be one, or a character was split.
    EXPECT_NE(static_cast<unsigned char>(name[length]) & 0xC0, 0x80u);
}

TEST(AlsaSequencer, TwoClientsOfOneNameAreNumberedByClientNumber)
{
    SKIP_WITHOUT_SEQUENCER();
    const std::string name = UniqueName("Twin Pedal");
    TestDevice first(name);
    TestDevice second(name);
    ASSERT_TRUE(first.Ok() && second.Ok());
    AlsaMidiBackend backend(TestOptions());
    const int plain = IndexOf(backend, false, name);
    const int numbered = IndexOf(backend, false, name + " (2)");
    ASSERT_GE(plain, 0);
    ASSERT_GE(numbered, 0);
    // The plain name also comes first in the list, ahead of the one with the number.
    EXPECT_LT(plain, numbered);
    EXPECT_GE(IndexOf(backend, true, name + " (2)"), 0);
    EXPECT_EQ(IndexOf(backend, false, name + " (3)"), -1);

    // The plain name is the lower client number's: a message to it reaches that client.
    CDxMidiOut out(backend);
    ASSERT_EQ(out.Open(plain), 1);
    // SysEx(7, 1) is F0 08 0F 16 1D 24 F7: the data bytes are i * 7 + 1 for i from 1 to 5.
    const Bytes reply = SysEx(7, 1);
    MidiHeader header{const_cast<uint8_t*>(reply.data()), 7, 0, 0};
    ASSERT_EQ(out.SendLongMsg(&header), 1);
    // The order in which the two devices were made is not relied on; their client numbers decide
    // which one must get the message.
    TestDevice& lower = first.Client() < second.Client() ? first : second;
    TestDevice& higher = first.Client() < second.Client() ? second : first;
    ASSERT_TRUE(lower.WaitForMessages(1));
    EXPECT_EQ(lower.Messages(), std::vector<Bytes>{reply});
    EXPECT_TRUE(higher.Messages().empty());
}

// A program's port takes a whole message as one event, unpaced: only a card's bridge needs pieces.
TEST(AlsaSequencer, AProgramGetsEachMessageAsOneEvent)
{
    SKIP_WITHOUT_SEQUENCER();
    const std::string name = UniqueName("Write Pedal");
    TestDevice device(name);
    ASSERT_TRUE(device.Ok());
    AlsaMidiBackend backend(TestOptions());
    CDxMidiOut out(backend);
    ASSERT_EQ(out.Open(IndexOf(backend, false, name)), 1);

    const Bytes block = SysEx(4700, 3);
    const Bytes reply = SysEx(7, 4);
    // The short message between two long ones would show any merging, reordering or leftover from
    // the block before it.
    for (const Bytes* message : {&block, &reply, &block})
    {
        MidiHeader header{const_cast<uint8_t*>(message->data()),
                          static_cast<uint32_t>(message->size()), 0, 0};
        ASSERT_EQ(out.SendLongMsg(&header), 1);
        // The header is new for each message with its flags at 0, so the done flag was set by this
        // very send before it returned.
        EXPECT_NE(header.flags & kMidiHeaderDone, 0u);
    }
    ASSERT_EQ(out.SendShortMsg(0x93, 60, 100), 1);
    ASSERT_TRUE(device.WaitForMessages(3));
    EXPECT_EQ(device.Messages(), (std::vector<Bytes>{block, reply, block}));
    // Messages alone would look the same had a block arrived in parts; the sizes 4700, 7 and 4700
    // show one event for each.
    EXPECT_EQ(device.PieceSizes(), (std::vector<size_t>{block.size(), reply.size(), block.size()}));
    ASSERT_TRUE(device.WaitForNotes(1));
    EXPECT_EQ(device.Notes(), (std::vector<Bytes>{{0x93, 60, 100}}));
}

TEST(AlsaSequencer, ReceivedPiecesBecomeBlocksOf8192AndTheRest)
{
    SKIP_WITHOUT_SEQUENCER();
    const std::string name = UniqueName("Talking Pedal");
    TestDevice device(name);
    ASSERT_TRUE(device.Ok());
    AlsaMidiBackend backend(TestOptions());
    CDxMidiIn in(backend);
    in.m_deviceId = IndexOf(backend, true, name);
    ASSERT_EQ(in.Open(), 1);

    // At 8192 bytes to a block, 10000 bytes become 8192 and a rest of 1808. The reply must not be
    // joined to that rest, which makes three blocks in all.
    const Bytes big = SysEx(10000, 5);
    const Bytes reply = SysEx(7, 6);
    ASSERT_TRUE(device.Send(big));
    // Sent between the two SysEx messages to show that a note neither ends up in a block nor gets
    // lost; it is read from the short messages below.
    ASSERT_TRUE(device.SendNoteOn(2, 64, 90));
    ASSERT_TRUE(device.Send(reply));
    std::vector<Bytes> blocks;
    ASSERT_TRUE(WaitUntil(
        [&]
        {
            // The blocks may arrive over several polls, so each poll adds what it drained to those
            // already gathered.
            for (Bytes& block : DrainSysEx(in))
            {
                blocks.push_back(std::move(block));
            }
            return blocks.size() >= 3;
        }));
    EXPECT_EQ(blocks, (std::vector<Bytes>{Bytes(big.begin(), big.begin() + 8192),
                                          Bytes(big.begin() + 8192, big.end()), reply}));
    uint8_t note[3] = {};
    // Returns the number of bytes read. Channel 2 in the low half of the status byte makes it
    // 0x92.
    EXPECT_EQ(in.ReadShortMsg(note, 3), 3);
    EXPECT_EQ(Bytes(note, note + 3), (Bytes{0x92, 64, 90}));
    EXPECT_EQ(in.Close(), 1);

    // Closed means closed.
    ASSERT_TRUE(device.Send(reply));
    // That nothing arrives cannot be waited for, so the test allows a short time in which a stray
    // block would show.
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_TRUE(DrainSysEx(in).empty());
}

TEST(AlsaSequencer, ADepartureIsReportedOnceAndTheDeviceComesBackUnderItsName)
{
    SKIP_WITHOUT_SEQUENCER();
    const std::string name = UniqueName("Restarting Pedal");
    TestDevice device(name);
    ASSERT_TRUE(device.Ok());
    AlsaMidiBackend backend(TestOptions());
    // Atomic because the handler is called on another thread while the test reads the count.
    std::atomic<int> changes{0};
    backend.SetDeviceChangeHandler([&changes] { ++changes; });

    CDxMidiOut out(backend);
    CDxMidiIn in(backend);
    ASSERT_EQ(out.Open(IndexOf(backend, false, name)), 1);
    in.m_deviceId = IndexOf(backend, true, name);
    ASSERT_EQ(in.Open(), 1);
    // Our own ports coming with the opens are no device change.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(changes.load(), 0);

    device.Unplug(); // two ports go: one change
    ASSERT_TRUE(WaitUntil([&] { return changes.load() >= 1; }));
    // The first notice has been seen; this pause gives a second one, for the other port, time to
    // show up before the count is compared.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(changes.load(), 1);
    EXPECT_EQ(IndexOf(backend, false, name), -1);
    const Bytes reply = SysEx(7, 7);
    MidiHeader header{const_cast<uint8_t*>(reply.data()), 7, 0, 0};
    EXPECT_EQ(out.SendLongMsg(&header), 0) << "the device that was open is gone";

    device.Plug();
    ASSERT_TRUE(WaitUntil([&] { return changes.load() >= 2; }));
    // Looked up again, because the number from before the departure need not still name this
    // device.
    const int output = IndexOf(backend, false, name);
    ASSERT_GE(output, 0);
    // Its old subscriptions are gone: the window opens the ports again.
    out.Close();
    ASSERT_EQ(out.Open(output), 1);
    ASSERT_EQ(out.SendLongMsg(&header), 1);
    ASSERT_TRUE(device.WaitForMessages(1));
    EXPECT_EQ(device.Messages(), std::vector<Bytes>{reply});

    in.Close();
    in.m_deviceId = IndexOf(backend, true, name);
    ASSERT_EQ(in.Open(), 1);
    ASSERT_TRUE(device.Send(reply));
    ASSERT_TRUE(WaitUntil([&] { return !DrainSysEx(in).empty(); }));
}

// A program that stops reading fills its pool in the kernel; a send then waits for room far
// beyond the test's patience, and only the cancel of the close can end it in time.
TEST(AlsaSequencer, CloseCancelsASendThatAFullReceiverHolds)
{
    using namespace std::chrono_literals;
    SKIP_WITHOUT_SEQUENCER();
    const std::string name = UniqueName("Busy Pedal");
    TestDevice device(name);
    ASSERT_TRUE(device.Ok());
    device.StopReading();
    AlsaMidiBackend backend(TestOptions());
    CDxMidiOut out(backend);
    // The 60 seconds are far more than the 10 allowed for the close below, so a send that merely
    // ran out of time cannot make the test pass.
    out.SetSendBound(SendBound{60s, 1000us});
    ASSERT_EQ(out.Open(IndexOf(backend, false, name)), 1);

    const Bytes block = SysEx(4700, 8);
    std::atomic<int> sent{0};
    // Stays at -1 until the loop has ended, so the 0 checked below can only come from a send that
    // returned.
    std::atomic<int> result{-1};
    std::thread sender(
        [&]
        {
            MidiHeader header{const_cast<uint8_t*>(block.data()),
                              static_cast<uint32_t>(block.size()), 0, 0};
            int last = 0;
            // Sends the same block again and again until one fails; that last send is the one the
            // close has to cut short.
            while ((last = out.SendLongMsg(&header)) == 1)
            {
                ++sent;
            }
            result = last;
        });
    // Once there is no room for another block, the sender is held in its send or about to be.
    const bool full = WaitUntil([&] { return !device.HasRoomFor(block.size()); });
    // Closes on a thread of its own, so that the wait below can report a close that takes too
    // long.
    auto closed = std::async(std::launch::async, [&] { return out.Close(); });
    // An expectation and not an assertion: returning early would destroy a thread that has not
    // been joined, which ends the whole program.
    EXPECT_TRUE(full) << "the receiver's pool never filled";
    EXPECT_EQ(closed.wait_for(10s), std::future_status::ready) << "the close waited out the send";
    EXPECT_EQ(closed.get(), 1);
    sender.join();
    EXPECT_EQ(result, 0);
    EXPECT_GE(sent, 1);
}

TEST(AlsaSequencer, ReplacingTheHandlerWaitsForTheCallInProgress)
{
    using namespace std::chrono_literals;
    SKIP_WITHOUT_SEQUENCER();
    AlsaMidiBackend backend(TestOptions());
    std::promise<void> entered;
    // A promise can be fulfilled only once and a second set_value throws, so only the first call
    // of the handler may do it.
    std::atomic<bool> once{false};
    std::promise<void> release;
    std::atomic<bool> returned{false};
    backend.SetDeviceChangeHandler(
        [&, held = release.get_future().share()]
        {
            if (!once.exchange(true))
            {
                entered.set_value();
            }
            held.wait();
            returned = true;
        });
    // The arrival of this device is what makes the back-end call the handler.
    TestDevice device(UniqueName("Arriving Pedal"));
    ASSERT_TRUE(device.Ok());
    ASSERT_EQ(entered.get_future().wait_for(kPatience), std::future_status::ready);

    auto unset = std::async(std::launch::async,
                            [&]
                            {
                                // Must block until the handler has returned. The flag is read
                                // right after it, so a clear that returned too early would yield
                                // false.
                                backend.SetDeviceChangeHandler(nullptr);
                                return returned.load();
                            });
    // The handler is still held here, so the clear must not have finished.
    EXPECT_EQ(unset.wait_for(100ms), std::future_status::timeout);
    release.set_value();
    EXPECT_TRUE(unset.get()) << "the unset returned while the handler still ran";
}

TEST(AlsaSequencer, NumbersThatNameNoDeviceFailTheOpen)
{
    SKIP_WITHOUT_SEQUENCER();
    AlsaMidiBackend backend(TestOptions());
    // Valid numbers run from 0 to the count less one, so the count itself is the first that names
    // no device.
    const int inputs = static_cast<int>(backend.GetInputCount());
    const int outputs = static_cast<int>(backend.GetOutputCount());
    EXPECT_EQ(backend.OpenInput(
                  inputs, [](void*, MidiInEvent, uintptr_t) {}, nullptr),
              nullptr);
    EXPECT_EQ(backend.OpenInput(
                  -1, [](void*, MidiInEvent, uintptr_t) {}, nullptr),
              nullptr);
    EXPECT_EQ(backend.OpenOutput(outputs), nullptr);
    EXPECT_EQ(backend.OpenOutput(-1), nullptr);
    std::string name;
    EXPECT_FALSE(backend.GetOutputName(outputs, name));
}

} // namespace
