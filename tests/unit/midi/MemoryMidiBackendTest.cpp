/*
 * Tests the in-memory MIDI back-end through the interfaces its callers use. Bytes written to an
 * input are queued, split into messages on the delivery thread and passed to a callback, where the
 * Recorder stores them; long messages travel in buffers the test has lent. Flush is the usual
 * meeting point: after it the test may judge what arrived. Other tests cover device numbering,
 * change reports, stalled and cancelled sends, and closing or removing devices at awkward moments.
 */
#include "midi/memory/MemoryMidiBackend.h"

#include "MidiTestSupport.h"

#include <atomic>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

// What an input device hands back, recorded in order on the delivery thread.
struct Returned
{
    MidiInEvent event;
    // For ShortData the message itself, packed with its first byte lowest; for the other events
    // the address of the MidiHeader being returned.
    uintptr_t param;
    Bytes bytes; // for returned buffers: the recorded bytes
    bool done;
};

// Passed to OpenInput as the callback's instance, so it has to outlive the reception it records.
// The mutex guards the list, which the delivery thread fills and the test empties.
struct Recorder
{
    std::mutex mutex;
    std::vector<Returned> returned;
    std::thread::id thread;
    // Both hooks are set before Start, so the callback reads them without a race against the test
    // thread.
    std::unique_ptr<IMidiInputDevice>* closeFromCallback = nullptr;
    std::function<void()> alsoInCallback;

    static void Callback(void* instance, MidiInEvent event, uintptr_t param)
    {
        auto& self = *static_cast<Recorder*>(instance);
        Returned entry{event, param, {}, false};
        // A short message's param is data, not an address, and must not be read as a header.
        if (event != MidiInEvent::ShortData)
        {
            const auto* header = reinterpret_cast<const MidiHeader*>(param);
            // The bytes are copied now, because the storage belongs to the test and may change
            // once the buffer is back.
            entry.bytes.assign(header->data, header->data + header->bytesRecorded);
            entry.done = (header->flags & kMidiHeaderDone) != 0;
        }
        std::lock_guard<std::mutex> guard(self.mutex);
        // Stored before the hooks run, so the event that closes or removes the device is itself
        // counted.
        self.returned.push_back(entry);
        self.thread = std::this_thread::get_id();
        // The hooks run with the mutex held, and it is not recursive: a hook must not cause
        // another callback into this recorder on the same thread. The tests that set one lend no
        // buffers, so there is none to hand back.
        if (self.closeFromCallback != nullptr)
        {
            (*self.closeFromCallback)->Close();
        }
        if (self.alsoInCallback)
        {
            self.alsoInCallback();
        }
    }

    std::vector<Returned> Take()
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Moving leaves the member empty, so a second Take shows just what arrived since the
        // first.
        return std::move(returned);
    }
};

TEST(MemoryMidiBackend, DevicesAreNumberedInOrderOfAdditionPerDirection)
{
    MemoryMidiBackend backend;
    const auto in1 = backend.AddInputDevice("In A");
    backend.AddOutputDevice("Out A", nullptr);
    backend.AddInputDevice("In B");
    backend.AddInputDevice("In C");
    EXPECT_EQ(backend.GetInputCount(), 3u);
    EXPECT_EQ(backend.GetOutputCount(), 1u);

    // The handle keeps naming its device while indices close up: with In A gone, In B moves from 1
    // to 0, In C from 2 to 1, and index 2 becomes invalid.
    backend.RemoveDevice(in1);
    std::string name;
    ASSERT_TRUE(backend.GetInputName(0, name));
    EXPECT_EQ(name, "In B");
    ASSERT_TRUE(backend.GetInputName(1, name));
    EXPECT_EQ(name, "In C");
    EXPECT_FALSE(backend.GetInputName(2, name));
    EXPECT_FALSE(backend.GetInputName(-1, name));
    EXPECT_EQ(backend.OpenInput(2, &Recorder::Callback, nullptr), nullptr);
    EXPECT_EQ(backend.OpenOutput(1), nullptr);
}

TEST(MemoryMidiBackend, DeviceChangesAreReportedOnTheDeliveryThread)
{
    MemoryMidiBackend backend;
    std::mutex mutex;
    int changes = 0;
    std::thread::id thread;
    backend.SetDeviceChangeHandler(
        [&]
        {
            std::lock_guard<std::mutex> guard(mutex);
            ++changes;
            thread = std::this_thread::get_id();
        });
    const auto in = backend.AddInputDevice("In");
    backend.AddOutputDevice("Out", nullptr);
    backend.RemoveDevice(in);
    backend.RemoveDevice(in); // gone already: no change
    // Flush comes before the lock: the handler needs the same mutex, so flushing with it held
    // would never finish.
    backend.Flush();
    std::lock_guard<std::mutex> guard(mutex);
    // Two additions and one effective removal make three.
    EXPECT_EQ(changes, 3);
    EXPECT_NE(thread, std::this_thread::get_id());
}

// The window unsets its handler and then lets go of what the handler posts to: the unset must
// not return while the old handler still runs.
TEST(MemoryMidiBackend, ReplacingTheHandlerWaitsForTheCallInProgress)
{
    using namespace std::chrono_literals;
    MemoryMidiBackend backend;
    std::promise<void> entered;
    std::promise<void> release;
    std::atomic<bool> returned{false};
    backend.SetDeviceChangeHandler(
        [&, held = release.get_future().share()]
        {
            // A promise can be set once, so a second call of this handler would throw. The handler
            // is unset before the next device is added.
            entered.set_value();
            held.wait();
            returned = true;
        });
    backend.AddInputDevice("In");
    ASSERT_EQ(entered.get_future().wait_for(kPatience), std::future_status::ready);

    // The async policy forces a thread of its own; a deferred call would make wait_for report
    // deferred instead of timeout.
    auto unset = std::async(std::launch::async,
                            [&]
                            {
                                backend.SetDeviceChangeHandler(nullptr);
                                return returned.load();
                            });
    // Still blocked after 100 ms, although the handler has been in progress since before the unset
    // began.
    EXPECT_EQ(unset.wait_for(100ms), std::future_status::timeout);
    release.set_value();
    EXPECT_TRUE(unset.get()) << "the unset returned while the handler still ran";

    backend.AddInputDevice("Later"); // reported to nobody
    backend.Flush();
}

TEST(MemoryMidiBackend, AHandlerMayReplaceItselfWithoutWaitingForItself)
{
    MemoryMidiBackend backend;
    std::atomic<int> calls{0};
    backend.SetDeviceChangeHandler(
        [&]
        {
            ++calls;
            // This runs on the delivery thread inside the very call that a replacement normally
            // waits for, so waiting here would deadlock.
            backend.SetDeviceChangeHandler(nullptr);
        });
    backend.AddInputDevice("In");
    backend.AddInputDevice("Other");
    backend.Flush();
    // Two devices are added, but by the second report the handler is gone, whether that report was
    // already queued or not.
    EXPECT_EQ(calls, 1);
}

TEST(MemoryMidiBackend, ACancelledOutputRefusesEverySendFromThenOn)
{
    using namespace std::chrono_literals;
    MemoryMidiBackend backend;
    MessageLog log;
    const auto out = backend.AddOutputDevice("Out", log.Receiver());
    auto cancelled = backend.OpenOutput(0);
    auto other = backend.OpenOutput(0);
    ASSERT_NE(cancelled, nullptr);
    ASSERT_NE(other, nullptr);
    // With the device stalled, the send below is held inside the back-end until something releases
    // it.
    backend.SetStalled(out, true);
    const Bytes message{0xF0, 0x01, 0xF7};

    // -1 means the send has not returned, 0 that it was refused, 1 that it went through.
    std::atomic<int> held{-1};
    std::thread sender([&] { held = cancelled->SendSysEx(message.data(), 3, 60s) ? 1 : 0; });
    // Without this wait, Cancel could come before the send, and the release of a send already held
    // would go untested.
    ASSERT_TRUE(backend.WaitForStalledSend(out, kPatience));
    cancelled->Cancel();
    sender.join();
    EXPECT_EQ(held, 0);

    // The stall is lifted first, so that the refusals below come from the cancellation alone.
    backend.SetStalled(out, false);
    EXPECT_FALSE(cancelled->SendSysEx(message.data(), 3, 60s));
    EXPECT_FALSE(cancelled->SendShort(0x643C90u));
    // Another opening of the same device is not affected.
    EXPECT_TRUE(other->SendSysEx(message.data(), 3, 60s));
    backend.Flush();
    // One entry, from the other opening: neither the interrupted send nor the later refused ones
    // left anything in the log.
    EXPECT_EQ(log.Messages(), std::vector<Bytes>{message});
}

TEST(MemoryMidiBackend, SysExBytesWithoutALentBufferAreLost)
{
    MemoryMidiBackend backend;
    const auto in = backend.AddInputDevice("In");
    Recorder recorder;
    auto device = backend.OpenInput(0, &Recorder::Callback, &recorder);
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(device->Start());
    // No buffer was added, so F0 01 F7 has nowhere to go, yet the note that follows must still be
    // recognised.
    ASSERT_TRUE(backend.Write(in, Bytes{0xF0, 0x01, 0xF7, 0x90, 0x3C, 0x64}));
    backend.Flush();
    const std::vector<Returned> returned = recorder.Take();
    ASSERT_EQ(returned.size(), 1u);
    EXPECT_EQ(returned[0].event, MidiInEvent::ShortData);
    // 0x90, 0x3C and 0x64 are packed lowest byte first: 0x90 + (0x3C << 8) + (0x64 << 16) =
    // 0x643C90.
    EXPECT_EQ(returned[0].param, 0x643C90u);
    EXPECT_NE(recorder.thread, std::this_thread::get_id());
}

TEST(MemoryMidiBackend, BuffersFillInTurnAndResetReturnsTheRest)
{
    MemoryMidiBackend backend;
    const auto in = backend.AddInputDevice("In");
    Recorder recorder;
    auto device = backend.OpenInput(0, &Recorder::Callback, &recorder);
    ASSERT_NE(device, nullptr);
    uint8_t storage[3][4] = {};
    MidiHeader headers[3];
    for (int i = 0; i < 3; ++i)
    {
        headers[i].data = storage[i];
        headers[i].bufferLength = 4;
        // The device keeps the header's address, so header and storage must stay in place until
        // the buffer is returned. Here Reset returns all three before the locals go.
        ASSERT_TRUE(device->AddBuffer(&headers[i]));
    }
    ASSERT_TRUE(device->Start());
    // Six bytes: the first buffer fills, the second holds two when the device is reset.
    ASSERT_TRUE(backend.Write(in, Bytes{0xF0, 0x01, 0x02, 0x03, 0x04, 0x05}));
    // Makes sure the six bytes are in the buffers before the reset; otherwise the split of four,
    // two and none would depend on timing.
    backend.Flush();
    ASSERT_TRUE(device->Reset());

    // There is no Flush after Reset: the buffers must have been handed back by the time it
    // returns.
    const std::vector<Returned> returned = recorder.Take();
    ASSERT_EQ(returned.size(), 3u);
    const Bytes expected[3] = {{0xF0, 0x01, 0x02, 0x03}, {0x04, 0x05}, {}};
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(returned[i].event, MidiInEvent::LongData) << i;
        EXPECT_EQ(returned[i].param, reinterpret_cast<uintptr_t>(&headers[i])) << i;
        EXPECT_EQ(returned[i].bytes, expected[i]) << i;
        EXPECT_TRUE(returned[i].done) << i;
    }
    // Reset stops reception.
    ASSERT_TRUE(backend.Write(in, Bytes{0x90, 0x3C, 0x64}));
    backend.Flush();
    EXPECT_TRUE(recorder.Take().empty());
}

TEST(MemoryMidiBackend, ACutSysExComesBackWithAnError)
{
    MemoryMidiBackend backend;
    const auto in = backend.AddInputDevice("In");
    Recorder recorder;
    auto device = backend.OpenInput(0, &Recorder::Callback, &recorder);
    ASSERT_NE(device, nullptr);
    uint8_t storage[16] = {};
    MidiHeader header;
    header.data = storage;
    header.bufferLength = sizeof storage;
    ASSERT_TRUE(device->AddBuffer(&header));
    ASSERT_TRUE(device->Start());
    // The status byte 0xC0 ends the SysEx before its F7. The buffer returns with three of its
    // sixteen bytes used, and 0xC0 starts a short message of two bytes, packed as 0x05C0.
    ASSERT_TRUE(backend.Write(in, Bytes{0xF0, 0x01, 0x02, 0xC0, 0x05}));
    backend.Flush();

    const std::vector<Returned> returned = recorder.Take();
    ASSERT_EQ(returned.size(), 2u);
    EXPECT_EQ(returned[0].event, MidiInEvent::LongError);
    EXPECT_EQ(returned[0].bytes, (Bytes{0xF0, 0x01, 0x02}));
    EXPECT_EQ(returned[1].event, MidiInEvent::ShortData);
    EXPECT_EQ(returned[1].param, 0x05C0u);
}

TEST(MemoryMidiBackend, ACallbackMayCloseItsOwnDevice)
{
    MemoryMidiBackend backend;
    const auto in = backend.AddInputDevice("In");
    Recorder recorder;
    auto device = backend.OpenInput(0, &Recorder::Callback, &recorder);
    ASSERT_NE(device, nullptr);
    recorder.closeFromCallback = &device;
    ASSERT_TRUE(device->Start());
    // Two messages in one write: the callback for the first closes the device, so the second must
    // be dropped although it was already queued.
    ASSERT_TRUE(backend.Write(in, Bytes{0x90, 0x3C, 0x64, 0x80, 0x3C, 0x00}));
    backend.Flush();
    EXPECT_EQ(recorder.Take().size(), 1u) << "nothing is delivered after the close";
}

TEST(MemoryMidiBackend, ARemovedInputDeliversNothingMore)
{
    MemoryMidiBackend backend;
    // The delivery thread waits inside the first change report, so that the write below is
    // still queued when the device goes. Declared after the back-end: an early return releases
    // it before the back-end waits for its thread.
    std::promise<void> release;
    backend.SetDeviceChangeHandler([held = release.get_future().share()] { held.wait(); });
    // Adding the device triggers the change report that holds the delivery thread.
    const auto in = backend.AddInputDevice("In");
    Recorder recorder;
    auto device = backend.OpenInput(0, &Recorder::Callback, &recorder);
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(device->Start());
    // The write is accepted because the device still exists; whether it may be delivered is
    // decided later, when the thread gets to it.
    ASSERT_TRUE(backend.Write(in, Bytes{0x90, 0x3C, 0x64}));
    backend.RemoveDevice(in);
    EXPECT_FALSE(backend.Write(in, Bytes{0x80, 0x3C, 0x00}));
    release.set_value();
    backend.Flush();
    EXPECT_TRUE(recorder.Take().empty());
    // Closing still succeeds for a device that has been removed.
    EXPECT_TRUE(device->Close());
}

TEST(MemoryMidiBackend, ADeviceRemovedInsideACallbackDeliversNoMoreOfTheWrite)
{
    MemoryMidiBackend backend;
    const auto in = backend.AddInputDevice("In");
    Recorder recorder;
    recorder.alsoInCallback = [&] { backend.RemoveDevice(in); };
    auto device = backend.OpenInput(0, &Recorder::Callback, &recorder);
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(device->Start());
    // Three messages of three, three and one bytes; the removal happens during the first, so the
    // other two must not reach the recorder.
    ASSERT_TRUE(backend.Write(in, Bytes{0x90, 0x3C, 0x64, 0x80, 0x3C, 0x00, 0xF8}));
    backend.Flush();
    EXPECT_EQ(recorder.Take().size(), 1u) << "the rest of the write is not delivered";
}

// Open devices may outlive the back-end: they then refuse sends and deliver nothing.
TEST(MemoryMidiBackend, DevicesOutliveTheBackEndSafely)
{
    // Declared before the devices, so it is destroyed after them and the callback's instance stays
    // valid throughout.
    Recorder recorder;
    std::unique_ptr<IMidiInputDevice> input;
    std::unique_ptr<IMidiOutputDevice> output;
    uint8_t storage[8] = {};
    MidiHeader header;
    header.data = storage;
    header.bufferLength = sizeof storage;
    {
        MemoryMidiBackend backend;
        const auto in = backend.AddInputDevice("In");
        backend.AddOutputDevice("Out", nullptr);
        input = backend.OpenInput(0, &Recorder::Callback, &recorder);
        output = backend.OpenOutput(0);
        ASSERT_NE(input, nullptr);
        ASSERT_NE(output, nullptr);
        ASSERT_TRUE(input->AddBuffer(&header));
        ASSERT_TRUE(input->Start());
        // There is no Flush: the bytes must reach the lent buffer before the back-end has finished
        // closing down, as the check at the end shows.
        ASSERT_TRUE(backend.Write(in, Bytes{0xF0, 0x01}));
    }
    const Bytes message{0xF0, 0x01, 0xF7};
    EXPECT_FALSE(output->SendSysEx(message.data(), 3, std::chrono::milliseconds(0)));
    EXPECT_FALSE(output->SendShort(0x643C90u));
    // The unfinished SysEx still sits in the lent buffer, and Reset hands it back even without a
    // back-end. Close then has nothing left to return, hence a single entry.
    EXPECT_TRUE(input->Reset());
    EXPECT_TRUE(input->Close());
    const std::vector<Returned> returned = recorder.Take();
    ASSERT_EQ(returned.size(), 1u);
    EXPECT_EQ(returned[0].bytes, (Bytes{0xF0, 0x01}));
}

} // namespace
