/*
 * Checks the output side from a single CDxMidiOut port up to the sixteen-slot CDxMidiOutSet,
 * mostly on an in-memory back-end whose devices pass what they receive to a message log. A test
 * opens a port or a set, sends, then flushes the back-end or waits for a message count before it
 * reads the log. Stalling a device holds a send in progress, which is how the time bound and the
 * cancelling close are reached. A second, hand-written back-end emits single bytes to show that
 * the port's lock keeps messages whole. The last test uses the system's own back-end.
 */
#include "midi/CDxMidiOut.h"

#include "MidiTestSupport.h"
#include "midi/CDxMidiOutSet.h"
#include "midi/memory/MemoryMidiBackend.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <ostream>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;

class MidiOutTest : public ::testing::Test
{
protected:
    MidiOutTest()
    {
        // The order of adding gives the numbers: m_first is 0 and m_second is 1.
        m_first = m_backend.AddOutputDevice("Pedal Out 1", m_firstLog.Receiver());
        m_second = m_backend.AddOutputDevice("Synth", m_secondLog.Receiver());
    }

    // Sends one SysEx message through the port as the protocol code does.
    static int SendSysEx(CDxMidiOut& port, Bytes message)
    {
        // The header points into the by-value copy, which lives until the send has returned. That
        // is long enough, because the port does not need the caller's bytes afterwards.
        MidiHeader header;
        header.data = message.data();
        header.bufferLength = static_cast<uint32_t>(message.size());
        return port.SendLongMsg(&header);
    }

    // The logs are declared ahead of the back-end so that they are destroyed after it; the
    // back-end's devices deliver into them through the receivers passed in the constructor.
    MessageLog m_firstLog;
    MessageLog m_secondLog;
    MemoryMidiBackend m_backend;
    MemoryMidiBackend::DeviceHandle m_first = 0;
    MemoryMidiBackend::DeviceHandle m_second = 0;
};

TEST_F(MidiOutTest, OpenWithTheSameNumberKeepsTheConnection)
{
    CountingBackend backend(m_backend);
    CDxMidiOut port(backend);
    // The second Open with the same number must not reach the back-end, so the count stays at 1.
    ASSERT_EQ(port.Open(0), 1);
    EXPECT_EQ(port.Open(0), 1);
    EXPECT_EQ(backend.outputOpens, 1);
}

TEST_F(MidiOutTest, OpenWithAnotherNumberMovesToThatDevice)
{
    CDxMidiOut port(m_backend);
    ASSERT_EQ(port.Open(0), 1);
    // No Close in between: Open with a different number lets go of device 0 by itself. The empty
    // first log shows that nothing went there as well.
    ASSERT_EQ(port.Open(1), 1);
    EXPECT_EQ(SendSysEx(port, kIdentityRequest), 1);
    m_backend.Flush();
    EXPECT_TRUE(m_firstLog.Messages().empty());
    EXPECT_EQ(m_secondLog.Messages(), std::vector<Bytes>{kIdentityRequest});
}

TEST_F(MidiOutTest, AFailedOpenLeavesThePortClosed)
{
    CDxMidiOut port(m_backend);
    // Device 0 is opened first on purpose, because a failed Open must not fall back to the earlier
    // connection. The first pass of the loop loses it, and the later passes start from a closed
    // port.
    ASSERT_EQ(port.Open(0), 1);
    // -1 would be a mapper device; this back-end has none.
    for (int missing : {2, 40, -1})
    {
        EXPECT_EQ(port.Open(missing), 0) << missing;
        EXPECT_EQ(port.Close(), 0) << "the device open before was closed first";
    }
    EXPECT_EQ(port.Open(1), 1);
}

TEST_F(MidiOutTest, EverySendOnAClosedPortFails)
{
    CDxMidiOut port(m_backend);
    EXPECT_EQ(port.Close(), 0);
    EXPECT_EQ(SendSysEx(port, kIdentityRequest), 0);
    EXPECT_EQ(port.SendShortMsg(0x00643C90u), 0);
    EXPECT_EQ(port.SendShortMsg(0x90, 60, 100), 0);

    // The second round shows that a port which has been open and closed again refuses sends just
    // like one that was never opened.
    ASSERT_EQ(port.Open(0), 1);
    ASSERT_EQ(port.Close(), 1);
    EXPECT_EQ(port.Close(), 0);
    EXPECT_EQ(SendSysEx(port, kIdentityRequest), 0);
    EXPECT_EQ(port.SendShortMsg(0x90, 60, 100), 0);
    m_backend.Flush();
    EXPECT_TRUE(m_firstLog.Messages().empty());
}

TEST_F(MidiOutTest, ASentMessageIsDoneAndArrivesWhole)
{
    CDxMidiOut port(m_backend);
    ASSERT_EQ(port.Open(0), 1);
    Bytes message = MakeSysEx(4100, 3);
    MidiHeader header;
    header.data = message.data();
    header.bufferLength = static_cast<uint32_t>(message.size());
    ASSERT_EQ(port.SendLongMsg(&header), 1);
    // The flag is already set when the call returns, so a caller that looks at the header need not
    // wait for a later notification.
    EXPECT_NE(header.flags & kMidiHeaderDone, 0u);

    // The caller may reuse its buffer at once: the message already left.
    std::fill(message.begin(), message.end(), 0);
    m_backend.Flush();
    // The expected bytes are built again from the same arguments, since message itself now holds
    // zeros.
    EXPECT_EQ(m_firstLog.Messages(), std::vector<Bytes>{MakeSysEx(4100, 3)});
}

TEST_F(MidiOutTest, BothShortFormsSendThePackedMessage)
{
    CDxMidiOut port(m_backend);
    ASSERT_EQ(port.Open(0), 1);
    EXPECT_EQ(port.SendShortMsg(0x90, 60, 100), 1);
    // The packed form carries the status in its lowest byte: 0x00643C90 is 90, 3C, 64, the same
    // message as 0x90, 60, 100 above.
    EXPECT_EQ(port.SendShortMsg(0x00643C90u), 1);
    // Status 0xC2 takes one data byte, so the third argument is left out and two bytes arrive.
    EXPECT_EQ(port.SendShortMsg(0xC2, 5, 0), 1);
    m_backend.Flush();
    EXPECT_EQ(m_firstLog.Messages(),
              (std::vector<Bytes>{{0x90, 0x3C, 0x64}, {0x90, 0x3C, 0x64}, {0xC2, 0x05}}));
}

// Each sender numbers its messages; every message must arrive whole, and each sender's in
// its own order.
TEST_F(MidiOutTest, ConcurrentSendersKeepEveryMessageWhole)
{
    constexpr int kSenders = 4;
    constexpr int kPerSender = 150;
    CDxMidiOut port(m_backend);
    ASSERT_EQ(port.Open(0), 1);

    // Builds the same message from the same pair of numbers each time, so the check can rebuild
    // what was sent. Lengths run from 8 to at most 507 bytes, which leaves room for three
    // numbering bytes between start and end. The index is split into seven-bit halves to stay
    // below 0x80: 149 becomes 0x15 and 1.
    auto makeMessage = [](int sender, int index)
    {
        Bytes message = MakeSysEx(static_cast<size_t>(8 + (index * 37) % 500),
                                  static_cast<uint8_t>(sender * 16 + index));
        message[1] = static_cast<uint8_t>(sender);
        message[2] = static_cast<uint8_t>(index & 0x7F);
        message[3] = static_cast<uint8_t>(index >> 7);
        return message;
    };
    std::vector<std::thread> senders;
    // The threads only count their failures; the verdict is given after the joins, in the test's
    // own thread.
    std::atomic<int> failures{0};
    for (int sender = 0; sender < kSenders; ++sender)
    {
        senders.emplace_back(
            [&, sender]
            {
                for (int index = 0; index < kPerSender; ++index)
                {
                    if (SendSysEx(port, makeMessage(sender, index)) != 1)
                    {
                        ++failures;
                    }
                }
            });
    }
    for (auto& sender : senders)
    {
        sender.join();
    }
    ASSERT_EQ(failures, 0);
    ASSERT_TRUE(m_firstLog.WaitForCount(kSenders * kPerSender));

    // The index expected next from each sender. Messages of different senders may mix in any
    // order, but each sender's own must count up without a gap.
    int next[kSenders] = {};
    for (const Bytes& message : m_firstLog.Messages())
    {
        ASSERT_GE(message.size(), 8u);
        const int sender = message[1];
        // Has to be an ASSERT, since sender is used as an index into next just below.
        ASSERT_LT(sender, kSenders);
        // Puts the halves together again: 0x15 | (1 << 7) is 149.
        const int index = message[2] | (message[3] << 7);
        EXPECT_EQ(index, next[sender]) << "sender " << sender;
        // Comparing with a rebuilt message checks the length and every byte, so a piece of another
        // sender's message would show.
        EXPECT_EQ(message, makeMessage(sender, index));
        next[sender] = index + 1;
    }
}

// A back-end whose device puts a message on its wire one byte at a time, unguarded, as a
// driver feeding a slow interface might: only the port's lock keeps messages apart.
class ByteWireBackend : public IMidiBackend
{
public:
    uint32_t GetInputCount() override { return 0; }
    uint32_t GetOutputCount() override { return 1; }
    bool GetInputName(int, std::string&) override { return false; }
    bool GetOutputName(int, std::string& name) override
    {
        name = "Wire";
        return true;
    }
    std::unique_ptr<IMidiInputDevice> OpenInput(int, MidiInCallback, void*) override
    {
        return nullptr;
    }
    std::unique_ptr<IMidiOutputDevice> OpenOutput(int device) override
    {
        return device == 0 ? std::make_unique<Device>(*this) : nullptr;
    }
    void SetDeviceChangeHandler(std::function<void()>) override {}

    // Returns a copy made under the lock, so the caller can walk through it without holding the
    // mutex.
    std::vector<uint8_t> Wire()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_wire;
    }

private:
    class Device : public IMidiOutputDevice
    {
    public:
        // The device keeps a reference to its back-end, so the back-end must outlive any port that
        // has the device open. The test declares it before the port for that reason.
        explicit Device(ByteWireBackend& owner) : m_owner(owner) {}
        bool SendSysEx(const uint8_t* data, uint32_t length, std::chrono::milliseconds) override
        {
            for (uint32_t i = 0; i < length; ++i)
            {
                {
                    // The lock covers one byte at a time. It protects the vector but not the
                    // message: between two bytes another thread can get in, and the yield below
                    // invites it to.
                    std::lock_guard<std::mutex> guard(m_owner.m_mutex);
                    m_owner.m_wire.push_back(data[i]);
                }
                std::this_thread::yield();
            }
            return true;
        }
        bool SendShort(uint32_t) override { return true; }
        // Nothing to cancel: a send on this device never waits for anything but the short vector
        // lock.
        void Cancel() override {}

    private:
        ByteWireBackend& m_owner;
    };

    std::mutex m_mutex;
    std::vector<uint8_t> m_wire;
};

TEST(MidiOutLock, MessagesNeverInterleaveOnTheWire)
{
    constexpr int kSenders = 3;
    constexpr int kPerSender = 40;
    ByteWireBackend backend;
    CDxMidiOut port(backend);
    ASSERT_EQ(port.Open(0), 1);

    std::vector<std::thread> senders;
    for (int sender = 0; sender < kSenders; ++sender)
    {
        senders.emplace_back(
            [&, sender]
            {
                for (int index = 0; index < kPerSender; ++index)
                {
                    // Every byte between start and end is the sender's number, so a foreign byte
                    // inside a message is recognised at once.
                    Bytes message(64, static_cast<uint8_t>(sender));
                    message.front() = 0xF0;
                    message.back() = 0xF7;
                    MidiHeader header;
                    header.data = message.data();
                    header.bufferLength = static_cast<uint32_t>(message.size());
                    port.SendLongMsg(&header);
                }
            });
    }
    for (auto& sender : senders)
    {
        sender.join();
    }

    const Bytes wire = backend.Wire();
    // 3 senders x 40 messages x 64 bytes are 7,680. A send that failed would make the total too
    // small, which is why the threads need not check the result.
    ASSERT_EQ(wire.size(), static_cast<size_t>(kSenders * kPerSender * 64));
    // All messages have the same length, so an uncut wire has a start byte at each multiple of 64
    // and an end byte 63 places further on. The bytes between must all equal the first of them.
    for (size_t at = 0; at < wire.size(); at += 64)
    {
        ASSERT_EQ(wire[at], 0xF0) << at;
        ASSERT_EQ(wire[at + 63], 0xF7) << at;
        for (size_t i = at + 2; i < at + 63; ++i)
        {
            ASSERT_EQ(wire[i], wire[at + 1]) << "message at " << at << " was cut into";
        }
    }
}

TEST_F(MidiOutTest, AStalledDeviceFailsTheSendWithinItsBoundAndCloseDoesNotHang)
{
    CDxMidiOut port(m_backend);
    // A short bound keeps the test quick, since the send below is meant to use it up. It is set
    // before the port is opened.
    port.SetSendBound(SendBound{20ms, 0us});
    ASSERT_EQ(port.Open(0), 1);
    m_backend.SetStalled(m_first, true);

    MidiHeader header;
    Bytes message = kIdentityRequest;
    header.data = message.data();
    header.bufferLength = static_cast<uint32_t>(message.size());
    EXPECT_EQ(port.SendLongMsg(&header), 0);
    // The flag stays clear on failure, so the header agrees with the result of 0.
    EXPECT_EQ(header.flags & kMidiHeaderDone, 0u);
    // The result 1 shows that the failed send left the port open.
    EXPECT_EQ(port.Close(), 1);

    m_backend.SetStalled(m_first, false);
    ASSERT_EQ(port.Open(0), 1);
    EXPECT_EQ(SendSysEx(port, kIdentityRequest), 1);
    m_backend.Flush();
    // Exactly one message: the one that timed out must not slip out late once the stall is over.
    EXPECT_EQ(m_firstLog.Messages(), std::vector<Bytes>{kIdentityRequest});
}

TEST_F(MidiOutTest, ASendWaitsOutAStallThatEndsWithinTheBound)
{
    CDxMidiOut port(m_backend);
    port.SetSendBound(
        SendBound{std::chrono::duration_cast<std::chrono::milliseconds>(kPatience), 0us});
    ASSERT_EQ(port.Open(0), 1);
    m_backend.SetStalled(m_first, true);

    // Starts at -1, a value no send returns here, so a thread that never stored its result would
    // be noticed.
    std::atomic<int> result{-1};
    std::thread sender([&] { result = SendSysEx(port, kIdentityRequest); });
    // The stall may end before or after the sender reaches the device. Either way the send has to
    // succeed, so the two threads need no further coordination.
    m_backend.SetStalled(m_first, false);
    sender.join();
    EXPECT_EQ(result, 1);
    ASSERT_TRUE(m_firstLog.WaitForCount(1));
}

// The bound is far beyond the test's patience: only the cancel can end the send in time.
TEST_F(MidiOutTest, CloseCancelsASendThatAStalledDeviceHolds)
{
    CDxMidiOut port(m_backend);
    port.SetSendBound(SendBound{60s, 1000us});
    ASSERT_EQ(port.Open(0), 1);
    m_backend.SetStalled(m_first, true);

    std::atomic<int> held{-1};
    std::atomic<int> queued{-1};
    std::thread sender([&] { held = SendSysEx(port, MakeSysEx(4700, 1)); });
    // Close must not start until the send is inside the device. If it came first, the send would
    // fail merely because the port was closed, and nothing would be cancelled.
    ASSERT_TRUE(m_backend.WaitForStalledSend(m_first, kPatience));
    // Another sender waits for the port behind the held one, as the timer thread would.
    std::thread second([&] { queued = port.SendShortMsg(0xB0, 123, 0); });

    // The launch policy forces a thread of its own. A deferred call would only run in get(), and
    // wait_for could never report it ready.
    auto closed = std::async(std::launch::async, [&] { return port.Close(); });
    // Ten seconds is far less than the send bound of sixty, so a close that waits for the bound is
    // caught, while a slow machine still has plenty of time.
    const bool prompt = closed.wait_for(10s) == std::future_status::ready;
    if (!prompt)
    {
        // Without this, the get and the joins below would block until the bound ran out.
        m_backend.SetStalled(m_first, false); // so that the test can end
    }
    EXPECT_TRUE(prompt) << "the close waited out the send bound";
    EXPECT_EQ(closed.get(), 1);
    sender.join();
    second.join();
    EXPECT_EQ(held, 0);
    // The short message fails too: when its turn comes, the port it was waiting for is being
    // closed or already is.
    EXPECT_EQ(queued, 0);

    // The stall is lifted before looking at the log, so that a message still waiting in the device
    // would have its chance to appear.
    m_backend.SetStalled(m_first, false);
    m_backend.Flush();
    EXPECT_TRUE(m_firstLog.Messages().empty()) << "the cancelled message never left";
    // The cancel ended that opening only.
    ASSERT_EQ(port.Open(0), 1);
    EXPECT_EQ(SendSysEx(port, kIdentityRequest), 1);
    ASSERT_TRUE(m_firstLog.WaitForCount(1));
    EXPECT_EQ(m_firstLog.Messages(), std::vector<Bytes>{kIdentityRequest});
}

TEST_F(MidiOutTest, CloseLetsASendThatEndsWithinTheGraceFinish)
{
    CDxMidiOut port(m_backend);
    port.SetSendBound(SendBound{60s, 1000us});
    ASSERT_EQ(port.Open(0), 1);
    m_backend.SetStalled(m_first, true);

    const Bytes block = MakeSysEx(4700, 2);
    std::atomic<int> result{-1};
    std::thread sender([&] { result = SendSysEx(port, block); });
    ASSERT_TRUE(m_backend.WaitForStalledSend(m_first, kPatience));
    // Close runs in the test's own thread and waits there for the send, so the stall has to end
    // from another one. The 100 ms delay lets Close begin while the message is still held.
    std::thread device(
        [&]
        {
            std::this_thread::sleep_for(100ms);
            m_backend.SetStalled(m_first, false);
        });
    EXPECT_EQ(port.Close(), 1);
    sender.join();
    device.join();
    // Had the close cancelled at once, the result would be 0, as in the test before; here the send
    // ends soon enough to be counted as delivered.
    EXPECT_EQ(result, 1) << "the close cut a message that was leaving";
    ASSERT_TRUE(m_firstLog.WaitForCount(1));
    EXPECT_EQ(m_firstLog.Messages(), std::vector<Bytes>{block});
}

TEST_F(MidiOutTest, ARemovedDeviceRefusesSends)
{
    CDxMidiOut port(m_backend);
    ASSERT_EQ(port.Open(0), 1);
    // The port still has the device open when it disappears. Sends then fail, but the port counts
    // as open until it is closed, so Close returns 1.
    m_backend.RemoveDevice(m_first);
    EXPECT_EQ(SendSysEx(port, kIdentityRequest), 0);
    EXPECT_EQ(port.SendShortMsg(0x90, 60, 100), 0);
    EXPECT_EQ(port.Close(), 1);
    // Numbers are positions in the list: the second device is now number 0.
    ASSERT_EQ(port.Open(0), 1);
    EXPECT_EQ(SendSysEx(port, kIdentityRequest), 1);
    ASSERT_TRUE(m_secondLog.WaitForCount(1));
}

class MidiOutSetTest : public MidiOutTest
{
protected:
    // The back-end belongs to the base fixture, so it exists with both devices before the set is
    // built and outlives it.
    MidiOutSetTest() : m_set(m_backend) {}
    CDxMidiOutSet m_set;
};

TEST_F(MidiOutSetTest, ANewSetHasSixteenUnusedSlotsAndCountsDevicesOnce)
{
    EXPECT_EQ(m_set.GetPortCount(), 16);
    EXPECT_EQ(m_set.GetDeviceCount(), 2u);
    // A device added later does not change the count, which is taken once and kept.
    m_backend.AddOutputDevice("Late", nullptr);
    EXPECT_EQ(m_set.GetDeviceCount(), 2u);
    // Every slot is unused: sends fail, nothing opens.
    EXPECT_EQ(m_set.SendShortMsg(0, 0x90, 60, 100), 0);
    // Unused slots are passed over and are not failures, so opening a set without any assigned
    // slot succeeds.
    EXPECT_EQ(m_set.OpenAll(), 1);
    EXPECT_EQ(m_set.SendShortMsg(0, 0x90, 60, 100), 0);
    EXPECT_EQ(m_set.CloseAll(), 1);
}

TEST_F(MidiOutSetTest, OpenAllStopsAtTheFirstFailure)
{
    CountingBackend backend(m_backend);
    CDxMidiOutSet set(backend);
    set.SetDeviceId(0, 0);
    set.SetDeviceId(3, 9); // no such device
    set.SetDeviceId(5, 1);
    EXPECT_EQ(set.OpenAll(), 0);
    // Slots are opened in ascending order: slot 0 succeeds, slot 3 fails, slot 5 is never tried.
    // The failed attempt is counted as well, hence 2.
    EXPECT_EQ(backend.outputOpens, 2);
    // A failure does not undo the earlier opens; slot 0 stays usable until CloseAll.
    EXPECT_EQ(set.SendShortMsg(0, 0xB0, 123, 0), 1);
    EXPECT_EQ(set.SendShortMsg(5, 0xB0, 123, 0), 0) << "later slots are left as they were";
    EXPECT_EQ(set.CloseAll(), 1);
    EXPECT_EQ(set.SendShortMsg(0, 0xB0, 123, 0), 0);
}

struct OutsideSlot
{
    const char* name;
    int slot;

    friend void PrintTo(const OutsideSlot& c, std::ostream* os) { *os << c.name; }
};

class OutsideSlotTest : public MidiOutSetTest, public ::testing::WithParamInterface<OutsideSlot>
{
};

// A slot outside 0 to 15 names no port: every operation on it is refused and changes nothing.
TEST_P(OutsideSlotTest, IsRefusedAndChangesNothing)
{
    const int slot = GetParam().slot;
    ASSERT_EQ(m_set.GetDeviceCount(), 2u);
    EXPECT_EQ(m_set.SetDeviceId(slot, 0), 0);
    // The slot number comes back here just as it does for a valid slot, so the result does not
    // reveal that the call was refused.
    EXPECT_EQ(m_set.SetMuted(slot, 1), slot);
    EXPECT_EQ(m_set.GetDeviceCount(), 2u);
    EXPECT_EQ(m_set.OpenAll(), 1);

    Bytes message = kIdentityRequest;
    MidiHeader header;
    header.data = message.data();
    header.bufferLength = static_cast<uint32_t>(message.size());
    EXPECT_EQ(m_set.SendLongMsg(slot, &header), 0);
    EXPECT_EQ(m_set.SendShortMsg(slot, 0x00643C90u), 0);
    EXPECT_EQ(m_set.SendShortMsg(slot, 0x80, 60, 0), 0);
    // Channel 16 asks for all channels, and the call returns nothing, so only the empty log below
    // can show that it was refused.
    m_set.AllNotesOff(slot, 16);
    // The buffer starts with text to show that a refused slot still writes an empty string, so a
    // caller never reads stale characters.
    char name[CDxMidiOut::kNameBufferSize] = "unchanged";
    m_set.GetDeviceName(slot, 0, name);
    EXPECT_STREQ(name, "");

    m_backend.Flush();
    EXPECT_TRUE(m_firstLog.Messages().empty());
    // The set's own slots are still unused and unmuted.
    EXPECT_EQ(m_set.SendShortMsg(0, 0x90, 60, 100), 0);
    EXPECT_EQ(m_set.SendShortMsg(15, 0x90, 60, 100), 0);
}

INSTANTIATE_TEST_SUITE_P(Slots, OutsideSlotTest,
                         ::testing::Values(OutsideSlot{"JustBelowTheFirst", -1},
                                           OutsideSlot{"JustPastTheLast", 16},
                                           OutsideSlot{"FarPastTheLast", 1000}),
                         CaseName());

struct NotesOffCase
{
    const char* name;
    // 0 to 15 selects one channel; 16 and above selects all of them.
    int channel;
    int muted;
    std::vector<Bytes> expected;

    friend void PrintTo(const NotesOffCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<Bytes> EveryChannelNotesOff()
{
    std::vector<Bytes> messages;
    for (uint8_t channel = 0; channel < 16; ++channel)
    {
        // The cast is needed because the OR yields an int, which braces would not narrow to a
        // byte. Channel 0 gives B0 and channel 15 gives BF, in the order in which the set must
        // send them.
        messages.push_back({static_cast<uint8_t>(0xB0 | channel), 123, 0});
    }
    return messages;
}

class AllNotesOffTest : public MidiOutSetTest, public ::testing::WithParamInterface<NotesOffCase>
{
};

TEST_P(AllNotesOffTest, SendsTheControllerToTheChannels)
{
    const NotesOffCase& c = GetParam();
    m_set.SetDeviceId(7, 0);
    m_set.SetMuted(7, c.muted);
    ASSERT_EQ(m_set.OpenAll(), 1);
    m_set.AllNotesOff(7, c.channel);
    m_backend.Flush();
    EXPECT_EQ(m_firstLog.Messages(), c.expected);
}

// For channel 3 the status is B0 | 3 = B3, followed by controller 123 with value 0. The last row
// mutes the slot and still expects the message, because notes left sounding have to be stopped
// there as well.
INSTANTIATE_TEST_SUITE_P(
    Channels, AllNotesOffTest,
    ::testing::Values(NotesOffCase{"Channel3", 3, 0, {{0xB3, 123, 0}}},
                      NotesOffCase{"Channel0", 0, 0, {{0xB0, 123, 0}}},
                      NotesOffCase{"Channel16MeansAll", 16, 0, EveryChannelNotesOff()},
                      NotesOffCase{"Channel40MeansAll", 40, 0, EveryChannelNotesOff()},
                      NotesOffCase{"MuteIsNotConsulted", 15, 1, {{0xBF, 123, 0}}}),
    CaseName());

// One row of the mute table. open tells whether the set is opened before sending, result is what
// each send returns, and arrives tells whether the device gets the messages.
struct MuteCase
{
    const char* name;
    int muted;
    bool open;
    int result;
    bool arrives;

    friend void PrintTo(const MuteCase& c, std::ostream* os) { *os << c.name; }
};

class MuteTest : public MidiOutSetTest, public ::testing::WithParamInterface<MuteCase>
{
};

// A muted slot reports success without sending, and does so even when closed, since the mute is
// looked at before the port. The value must be exactly 1: with 2 the slot sends normally, and
// fails when closed.
TEST_P(MuteTest, OnlyExactlyOneMutesASlot)
{
    const MuteCase& c = GetParam();
    m_set.SetDeviceId(2, 0);
    EXPECT_EQ(m_set.SetMuted(2, c.muted), 2);
    if (c.open)
    {
        ASSERT_EQ(m_set.OpenAll(), 1);
    }
    Bytes message = kIdentityRequest;
    MidiHeader header;
    header.data = message.data();
    header.bufferLength = static_cast<uint32_t>(message.size());
    EXPECT_EQ(m_set.SendLongMsg(2, &header), c.result);
    EXPECT_EQ(m_set.SendShortMsg(2, 0x00643C90u), c.result);
    EXPECT_EQ(m_set.SendShortMsg(2, 0x80, 60, 0), c.result);
    m_backend.Flush();
    // Three messages, one for each of the sends above: the long one and both short forms.
    EXPECT_EQ(m_firstLog.Messages().size(), c.arrives ? 3u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Values, MuteTest,
                         ::testing::Values(MuteCase{"NotMuted", 0, true, 1, true},
                                           MuteCase{"Muted", 1, true, 1, false},
                                           MuteCase{"MutedAndClosed", 1, false, 1, false},
                                           MuteCase{"TwoDoesNotMute", 2, true, 1, true},
                                           MuteCase{"TwoAndClosed", 2, false, 0, false}),
                         CaseName());

// The global set counts the system's output devices once, at start-up; the system has no
// mapper device, so -1 opens nothing.
TEST(SystemMidi, TheGlobalSetCountsTheSystemsOutputs)
{
    EXPECT_EQ(g_midiOutSet.GetPortCount(), 16);
    // The stored count is compared with a fresh one, so this holds as long as no output device
    // comes or goes between program start and this test.
    EXPECT_EQ(g_midiOutSet.GetDeviceCount(), SystemMidiBackend().GetOutputCount());
    CDxMidiOut port(SystemMidiBackend());
    EXPECT_EQ(port.Open(-1), 0);
}

} // namespace
