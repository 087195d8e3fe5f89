/*
 * Runs the MIDI backend against the double, which plays the devices and the driver. Input tests
 * send bytes with Arrive and compare what Recorder collected from the backend's callback. Output
 * tests hold, cancel or refuse messages and compare the double's counters with the reasons that
 * the backend gave its error handler. Callbacks may come on other threads, so the collectors lock,
 * and tests wait up to kPatience rather than expect results at once. The last test sends
 * device-change messages to the backend's hidden window.
 */
#include "midi/winmm/WinmmMidiBackend.h"

#include "WinmmDouble.h"
#include "WinmmTestSupport.h"
#include "tests/support/Win32Display.h"

#include <windows.h>
// After windows.h, which it needs.
#include <chrono>
#include <condition_variable>
#include <dbt.h>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// What an input device hands back, in order.
struct Returned
{
    MidiInEvent event;
    Bytes bytes; // a short message's bytes, or a returned buffer's recorded bytes
};

// Collects what an input device hands to its callback. It must outlive the device, which holds a
// plain pointer to it as the instance.
class Recorder
{
public:
    static void Callback(void* instance, MidiInEvent event, uintptr_t param)
    {
        auto& self = *static_cast<Recorder*>(instance);
        Returned entry{event, {}};
        if (event == MidiInEvent::ShortData)
        {
            // Takes three bytes whatever the status, so these tests compare with three-byte
            // messages.
            for (int i = 0; i < 3; ++i)
            {
                entry.bytes.push_back(ShortMessageByte(static_cast<uint32_t>(param), i));
            }
        }
        else
        {
            const auto* header = reinterpret_cast<const MidiHeader*>(param);
            // Copies the bytes out, so that the record does not depend on what later happens to
            // the buffer.
            entry.bytes.assign(header->data, header->data + header->bytesRecorded);
        }
        std::lock_guard guard(self.m_mutex);
        self.m_returned.push_back(std::move(entry));
        self.m_changed.notify_all();
    }

    // Returns what there is once `count` entries have come or the patience has run out. The result
    // can be shorter or longer than asked, so tests check its size before indexing.
    std::vector<Returned> WaitFor(size_t count)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, kPatience, [&] { return m_returned.size() >= count; });
        return m_returned;
    }

    size_t Count()
    {
        std::lock_guard guard(m_mutex);
        return m_returned.size();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Returned> m_returned;
};

// Collects the texts given to the error handler. The handler captures `this`, so this object must
// outlive whoever holds the handler.
class Reasons
{
public:
    MidiErrorHandler Handler()
    {
        return [this](const std::string& reason)
        {
            std::lock_guard guard(m_mutex);
            m_reasons.push_back(reason);
        };
    }

    // Returns a copy and clears nothing; later calls contain the earlier reasons again.
    std::vector<std::string> Taken()
    {
        std::lock_guard guard(m_mutex);
        return m_reasons;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_reasons;
};

class WinmmBackendTest : public ::testing::Test
{
protected:
    WinmmBackendTest()
    {
        // The members are built before this body runs, so the backend already exists when the
        // devices are installed.
        winmm_double::Install({L"Pedal In", L"Other In"}, {L"Pedal Out", L"Other Out"});
    }

    // Declared before the backend and therefore destroyed after it, which keeps the error handler
    // valid for the backend's whole life.
    Reasons m_reasons;
    WinmmMidiBackend m_backend{{std::chrono::milliseconds(200), m_reasons.Handler()}};
};

struct NameCase
{
    const char* name;
    std::wstring system;
    std::string utf8;
};

template <class Text> Text Repeat(Text first, const Text& piece, int times)
{
    for (int i = 0; i < times; ++i)
    {
        first += piece;
    }
    return first;
}

class WinmmNames : public ::testing::TestWithParam<NameCase>
{
};

TEST_P(WinmmNames, AreTheSystemsNamesInUtf8)
{
    const NameCase& c = GetParam();
    // Installed before the backend is made. The same name serves as input and output, so both
    // paths are tested with one case.
    winmm_double::Install({c.system}, {c.system});
    WinmmMidiBackend backend;
    ASSERT_EQ(backend.GetInputCount(), 1u);
    ASSERT_EQ(backend.GetOutputCount(), 1u);
    std::string input;
    std::string output;
    ASSERT_TRUE(backend.GetInputName(0, input));
    ASSERT_TRUE(backend.GetOutputName(0, output));
    EXPECT_EQ(input, c.utf8);
    EXPECT_EQ(output, c.utf8);
    // With one device, index 1 is just past the end and -1 just before the start.
    EXPECT_FALSE(backend.GetInputName(1, input));
    EXPECT_FALSE(backend.GetOutputName(-1, output));
}

// In the full-length case, one unit for A and 15 pairs of two make 31 units, which become 1 + 15 *
// 4 = 61 bytes of UTF-8. A surrogate without its partner has no UTF-8 form and comes out as
// U+FFFD, the bytes EF BF BD.
INSTANTIATE_TEST_SUITE_P(
    Cases, WinmmNames,
    ::testing::Values(
        NameCase{"Ascii", L"Pedal MIDI 1", "Pedal MIDI 1"},
        NameCase{"Japanese", L"USB \u30AA\u30FC\u30C7\u30A3\u30AA \u30C7\u30D0\u30A4\u30B9",
                 "USB \xE3\x82\xAA\xE3\x83\xBC\xE3\x83\x87\xE3\x82\xA3\xE3\x82\xAA "
                 "\xE3\x83\x87\xE3\x83\x90\xE3\x82\xA4\xE3\x82\xB9"},
        // 31 UTF-16 units, the most a name has: surrogate pairs stay whole characters.
        NameCase{"FullLengthWithPairs", Repeat<std::wstring>(L"A", L"\U0001F3B8", 15),
                 Repeat<std::string>("A", "\xF0\x9F\x8E\xB8", 15)},
        NameCase{"UnpairedSurrogate", std::wstring(L"x") + wchar_t(0xD800) + L"y",
                 "x\xEF\xBF\xBDy"}),
    CaseName());

// An input device with two lent buffers of eight bytes, started.
class WinmmInputTest : public WinmmBackendTest
{
protected:
    void SetUp() override
    {
        m_input = m_backend.OpenInput(0, &Recorder::Callback, &m_recorder);
        ASSERT_NE(m_input, nullptr);
        for (auto& [header, bytes] : m_buffers)
        {
            header.data = bytes;
            header.bufferLength = sizeof bytes;
            ASSERT_TRUE(m_input->AddBuffer(&header));
        }
        ASSERT_TRUE(m_input->Start());
    }

    // Members are destroyed in reverse order, so m_input goes first, while the recorder and the
    // buffers that it uses still exist.
    Recorder m_recorder;
    struct Buffer
    {
        MidiHeader header;
        uint8_t bytes[8];
    };
    Buffer m_buffers[2] = {};
    std::unique_ptr<IMidiInputDevice> m_input;
};

TEST_F(WinmmInputTest, DeliversWhatArrivesInOrder)
{
    const Bytes first = {0xF0, 0x41, 0x10, 0xF7};
    const Bytes note = {0x90, 0x3C, 0x64};
    const Bytes second = {0xF0, 0x41, 0x11, 0x12, 0xF7};
    winmm_double::Arrive(0, first);
    winmm_double::Arrive(0, note);
    winmm_double::Arrive(0, second);
    // No handle is open on device 1, so the double delivers this to nobody; it would show up as a
    // fourth entry otherwise.
    winmm_double::Arrive(1, note); // another device: not ours

    const std::vector<Returned> returned = m_recorder.WaitFor(3);
    ASSERT_EQ(returned.size(), 3u);
    EXPECT_EQ(returned[0].event, MidiInEvent::LongData);
    EXPECT_EQ(returned[0].bytes, first);
    EXPECT_EQ(returned[1].event, MidiInEvent::ShortData);
    EXPECT_EQ(returned[1].bytes, note);
    EXPECT_EQ(returned[2].event, MidiInEvent::LongData);
    EXPECT_EQ(returned[2].bytes, second);
    EXPECT_TRUE(m_reasons.Taken().empty());
}

// Longer than a buffer of the system's: pieces from several of its buffers make one message.
TEST_F(WinmmInputTest, AMessageLongerThanTheSystemsBufferArrivesWhole)
{
    // 9002 bytes in all: 0xF0, 8999 times 0x55, and 0xF7. The two lent buffers take 16 of them, so
    // the test sees the first 16 bytes in two pieces of eight.
    Bytes message = {0xF0};
    message.resize(9000, 0x55);
    message.push_back(0xF7);
    winmm_double::Arrive(0, message);
    const std::vector<Returned> returned = m_recorder.WaitFor(2);
    ASSERT_GE(returned.size(), 2u);
    EXPECT_EQ(returned[0].bytes, Bytes(message.begin(), message.begin() + 8));
    EXPECT_EQ(returned[1].bytes, Bytes(message.begin() + 8, message.begin() + 16));
}

TEST_F(WinmmInputTest, ACutMessageEndsInAnError)
{
    winmm_double::ArriveCut(0, Bytes{0xF0, 0x41, 0x10});
    // The second message shows that the cut one does not spill over: it starts afresh in the other
    // lent buffer.
    winmm_double::Arrive(0, Bytes{0xF0, 0x42, 0xF7});
    const std::vector<Returned> returned = m_recorder.WaitFor(2);
    ASSERT_EQ(returned.size(), 2u);
    EXPECT_EQ(returned[0].event, MidiInEvent::LongError);
    EXPECT_EQ(returned[0].bytes, (Bytes{0xF0, 0x41, 0x10}));
    EXPECT_EQ(returned[1].event, MidiInEvent::LongData);
    EXPECT_EQ(returned[1].bytes, (Bytes{0xF0, 0x42, 0xF7}));
}

TEST_F(WinmmInputTest, ResetReturnsEveryLentBuffer)
{
    ASSERT_TRUE(m_input->Reset());
    const std::vector<Returned> returned = m_recorder.WaitFor(2);
    ASSERT_EQ(returned.size(), 2u);
    for (const Returned& buffer : returned)
    {
        // Nothing had arrived, so both buffers come back as ordinary long data with no bytes in
        // them.
        EXPECT_EQ(buffer.event, MidiInEvent::LongData);
        EXPECT_TRUE(buffer.bytes.empty());
    }
}

// The system's buffers are returned, unprepared and the device closed, though it held them all.
TEST_F(WinmmInputTest, CloseWithBuffersOutstandingGivesEverythingBack)
{
    // Makes sure that the system does hold buffers, without which the zeros below would prove
    // nothing.
    EXPECT_GT(winmm_double::LentInputBuffers(), 0);
    ASSERT_TRUE(m_input->Close());
    EXPECT_EQ(winmm_double::LentInputBuffers(), 0);
    EXPECT_EQ(winmm_double::PreparedInputHeaders(), 0);
    EXPECT_EQ(winmm_double::OpenInputHandles(), 0);
    EXPECT_TRUE(m_reasons.Taken().empty());
}

// Closes the device while another thread keeps delivering notes. The double goes on being fed
// after the close, so a late callback would raise the count.
TEST_F(WinmmInputTest, NoCallbackRunsAfterCloseReturns)
{
    std::atomic<bool> stop{false};
    auto driver = std::async(std::launch::async,
                             [&]
                             {
                                 const Bytes note = {0x90, 0x3C, 0x64};
                                 while (!stop)
                                 {
                                     winmm_double::Arrive(0, note);
                                 }
                             });
    // Waits until notes are really flowing, so that the close meets a busy driver.
    m_recorder.WaitFor(5);
    ASSERT_TRUE(m_input->Close());
    const size_t count = m_recorder.Count();
    std::this_thread::sleep_for(30ms); // proves an absence only
    EXPECT_EQ(m_recorder.Count(), count);
    stop = true;
    driver.get();
}

TEST_F(WinmmBackendTest, AnInputThatDoesNotExistDoesNotOpenAndSaysWhy)
{
    Recorder recorder;
    EXPECT_EQ(m_backend.OpenInput(2, &Recorder::Callback, &recorder), nullptr);
    EXPECT_EQ(m_backend.OpenInput(-1, &Recorder::Callback, &recorder), nullptr);
    EXPECT_EQ(m_backend.OpenOutput(2), nullptr);
    EXPECT_EQ(m_backend.OpenOutput(-1), nullptr) << "the test's system has no mapper";
    const std::vector<std::string> reasons = m_reasons.Taken();
    // Four opens fail but three reasons are told. The second is already an output's, so the two
    // refused inputs give one between them. The 2 in the texts is MMSYSERR_BADDEVICEID, put there
    // by the double's error text function.
    ASSERT_EQ(reasons.size(), 3u);
    EXPECT_EQ(reasons[0], "cannot open the input device: test error 2");
    EXPECT_EQ(reasons[1], "cannot open the output device: test error 2");
}

TEST_F(WinmmBackendTest, OutputSendsMessagesWholeAndShortMessagesPacked)
{
    auto output = m_backend.OpenOutput(0);
    ASSERT_NE(output, nullptr);
    const Bytes message = {0xF0, 0x41, 0x10, 0x42, 0xF7};
    EXPECT_TRUE(output->SendSysEx(message.data(), static_cast<uint32_t>(message.size()), 1s));
    EXPECT_TRUE(output->SendShort(PackShortMessage(0x90, 60, 100)));
    EXPECT_EQ(winmm_double::SentMessages(), std::vector<Bytes>{message});
    // Status in the lowest byte, then the data: 60 is 0x3C and 100 is 0x64, hence 0x00643C90.
    EXPECT_EQ(winmm_double::SentShortMessages(), std::vector<uint32_t>{0x00643C90u});
    output.reset();
    EXPECT_EQ(winmm_double::OpenOutputHandles(), 0);
}

// One way for a send to stall, with what must be seen after the send and after the close.
struct StalledCase
{
    const char* name;
    bool removeDevice;  // the device goes while the message is held
    bool cancel;        // a close cancels the send
    int refusedResets;  // resets that the driver refuses before it lets go of the message
    const char* reason; // what the error handler is told of the send, or empty
    bool kept;          // the system still holds the message after the send
    std::vector<std::string> closeReasons; // what it is told when the device closes
};

class WinmmStalledSend : public WinmmBackendTest, public ::testing::WithParamInterface<StalledCase>
{
};

// A message that the device never takes: the send fails within its bound, or at the cancel,
// and the system gives the message back, or keeps it when the device is gone or refuses the
// reset. The close resets what is still held, so that the device is given back whenever the
// system lets go of the message, and says why when it cannot.
TEST_P(WinmmStalledSend, FailsAndTheCloseLeavesNothingWithTheSystem)
{
    const StalledCase& c = GetParam();
    auto output = m_backend.OpenOutput(0);
    ASSERT_NE(output, nullptr);
    winmm_double::HoldOutput(true);
    winmm_double::RefuseOutputResets(c.refusedResets);
    const Bytes message = {0xF0, 0x41, 0x10, 0xF7};
    // When the cancel is under test the limit is the full patience, so that the time limit does
    // not end the send first. Otherwise 50 ms lets it run out quickly.
    const auto limit = c.cancel ? std::chrono::milliseconds(kPatience) : 50ms;
    auto send = std::async(std::launch::async,
                           [&] {
                               return output->SendSysEx(
                                   message.data(), static_cast<uint32_t>(message.size()), limit);
                           });
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    // Waits until the double holds the message, so that the removal or the cancel meets a send in
    // progress and not one yet to start.
    while (winmm_double::HeldOutputMessages() == 0 && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::yield();
    }
    if (c.removeDevice)
    {
        winmm_double::RemoveOutput(0);
    }
    if (c.cancel)
    {
        output->Cancel();
    }
    ASSERT_EQ(send.wait_for(kPatience), std::future_status::ready);
    EXPECT_FALSE(send.get());
    EXPECT_EQ(winmm_double::HeldOutputMessages(), c.kept ? 1 : 0);
    std::vector<std::string> reasons = m_reasons.Taken();
    if (*c.reason == '\0')
    {
        EXPECT_TRUE(reasons.empty());
    }
    else
    {
        ASSERT_FALSE(reasons.empty());
        EXPECT_EQ(reasons[0], c.reason);
    }
    if (!c.removeDevice)
    {
        // Affects new messages only: one that the refused reset left behind stays held, and this
        // send must succeed beside it. After a cancel it must fail instead.
        winmm_double::HoldOutput(false);
        EXPECT_EQ(output->SendSysEx(message.data(), 4, 1s), !c.cancel)
            << "a cancelled device sends nothing more";
    }

    // Counted again after the second send, so that the comparison below sees just the reasons
    // given while closing.
    const size_t sendReasons = m_reasons.Taken().size();
    const int resetsBefore = winmm_double::OutputResets();
    output.reset();
    reasons = m_reasons.Taken();
    EXPECT_EQ(std::vector<std::string>(reasons.begin() + static_cast<ptrdiff_t>(sendReasons),
                                       reasons.end()),
              c.closeReasons);
    EXPECT_EQ(winmm_double::OutputResets() - resetsBefore, c.kept ? 1 : 0)
        << "only a held message calls for a reset";
    // The device closes exactly in the cases where closing gives no reason; otherwise the one
    // handle and the one message stay with the double.
    const bool released = c.closeReasons.empty();
    EXPECT_EQ(winmm_double::OpenOutputHandles(), released ? 0 : 1);
    EXPECT_EQ(winmm_double::HeldOutputMessages(), released ? 0 : 1);
}

// The numbers are the double's results: 1 is MMSYSERR_ERROR from a refused reset, 6 is
// MMSYSERR_NODRIVER from a removed device, and 65 is MIDIERR_STILLPLAYING from closing with a
// message held. In ResetRefusedOnce the send uses up the single refusal, so the reset at the close
// succeeds and the device closes without a reason.
INSTANTIATE_TEST_SUITE_P(
    Cases, WinmmStalledSend,
    ::testing::Values(
        StalledCase{"TimesOut", false, false, 0, "", false, {}},
        StalledCase{"Cancelled", false, true, 0, "", false, {}},
        StalledCase{
            "ResetRefusedOnce", false, false, 1, "cannot cancel a message: test error 1", true, {}},
        StalledCase{"DeviceRemoved",
                    true,
                    false,
                    0,
                    "cannot cancel a message: test error 6",
                    true,
                    {"cannot reset the output device: test error 6",
                     "cannot close the output device: test error 65"}}),
    CaseName());

// Adds a top-level window of our process and of the watch's class to the list in `found`.
BOOL CALLBACK CollectWatchWindow(HWND window, LPARAM found)
{
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    // The process is checked as well as the class, since another test process on the same desktop
    // may have such a window. The name must match the class that the backend registers.
    if (process == GetCurrentProcessId() && std::wstring(name) == L"UpdaterMidiDeviceWatch")
    {
        reinterpret_cast<std::vector<HWND>*>(found)->push_back(window);
    }
    // TRUE keeps the enumeration going, so a second window would be found and fail the test's
    // count of one.
    return TRUE;
}

// Our process's top-level windows of the watch's class: a message-only window is not one.
std::vector<HWND> WatchWindows()
{
    std::vector<HWND> windows;
    EnumWindows(&CollectWatchWindow, reinterpret_cast<LPARAM>(&windows));
    return windows;
}

// The handler works on this function's locals, so it is taken away again before they go out of
// scope.
TEST_F(WinmmBackendTest, ABurstOfDeviceChangesIsReportedOnce)
{
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    m_backend.SetDeviceChangeHandler(
        [&]
        {
            std::lock_guard guard(mutex);
            ++calls;
            changed.notify_all();
        });
    const std::vector<HWND> windows = WatchWindows();
    // Skips only where windows cannot be made at all. If they can and none was found, the
    // assertion below fails.
    if (windows.empty() && !CanMakeWindows())
    {
        GTEST_SKIP() << "no window can be made here (Wine without a display)";
    }
    ASSERT_EQ(windows.size(), 1u);
    for (int i = 0; i < 3; ++i)
    {
        // SendMessageW returns after the window has handled the message, so all three changes are
        // in before the wait starts.
        SendMessageW(windows[0], WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
    }
    SendMessageW(windows[0], WM_DEVICECHANGE, DBT_QUERYCHANGECONFIG, 0); // not a change
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return calls > 0; }));
    // The handler needs this mutex; holding it during the sleep would block a second call and hide
    // it from the count.
    lock.unlock();
    // Longer than the 200 ms that the fixture hands to the backend.
    std::this_thread::sleep_for(300ms); // proves an absence only
    lock.lock();
    EXPECT_EQ(calls, 1);
    lock.unlock();
    m_backend.SetDeviceChangeHandler(nullptr);
}

} // namespace
