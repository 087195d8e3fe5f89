/*
 * Gives a test a second sequencer client that runs beside the code under test. TestDevice opens
 * the client and its ports, then starts a reader thread that takes events from the kernel and
 * files them under m_mutex; the Wait methods sleep on m_changed until enough have come. The
 * sequencer handle is shared between that thread and the test under m_seqLock, and where both
 * locks are held, m_seqLock is taken first. A test should check Ok() before it uses the device,
 * because a failed open is not reported in any other way.
 */
#pragma once

// What the tests of the sequencer back-end share: whether there is a sequencer at all, waiting
// for something to happen, and a client of the test's own that plays a device.

#include "AlsaTestSupport.h"
#include "midi/MidiBackend.h"
#include "midi/alsa/AlsaSeq.h"
#include "sim/pedal-sim/SysExCollector.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

// Generous: only a broken build ever waits this long.
constexpr std::chrono::seconds kPatience{20};

inline bool HaveSequencer()
{
    // Asks only whether the node exists, not whether this user may open it. Without permission the
    // tests therefore run and fail instead of being skipped.
    return access("/dev/snd/seq", F_OK) == 0;
}

// A macro because GTEST_SKIP returns from the function it stands in: in a helper function it would
// leave only the helper, and the test would go on. Use it in the test's own body, before anything
// that needs the sequencer.
#define SKIP_WITHOUT_SEQUENCER()                                                                   \
    if (!HaveSequencer())                                                                          \
    GTEST_SKIP() << "no /dev/snd/seq here; this runs where there is a sequencer"

inline bool WaitUntil(const std::function<bool()>& condition)
{
    // The steady clock is not moved by changes to the system time. The condition is checked before
    // the deadline, so it runs at least once. It runs on the caller's thread without a lock, so it
    // must do its own locking.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= deadline)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The number under which a device of that name is listed, or -1.
inline int IndexOf(IMidiBackend& backend, bool input, const std::string& name)
{
    const uint32_t count = input ? backend.GetInputCount() : backend.GetOutputCount();
    for (uint32_t i = 0; i < count; ++i)
    {
        std::string listed;
        const bool named = input ? backend.GetInputName(static_cast<int>(i), listed)
                                 : backend.GetOutputName(static_cast<int>(i), listed);
        // A lookup that fails, say because the device went away after the count was taken, is
        // passed over. With equal names the lowest number wins.
        if (named && listed == name)
        {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// A device as the back-end sees one: a client of its own with a port to read from and one to
// write to, both subscribable. It records the SysEx pieces and messages and the note-ons that
// reach it.
class TestDevice
{
public:
    explicit TestDevice(const std::string& name) : m_seq(OpenSequencer(name))
    {
        // Wakes the reader out of poll, so that the destructor need not wait for the poll's
        // timeout.
        m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (m_seq != nullptr)
        {
            Plug();
            // Started in the constructor's body, when every member is built. In the initializer
            // list the thread could reach m_mutex and m_changed, declared after m_thread, before
            // they exist.
            m_thread = std::thread([this] { Read(); });
        }
    }

    ~TestDevice()
    {
        // The flag is set before the wake, so the reader finds it set when poll returns. The join
        // comes before the closes, because the reader uses both the handle and m_wake until it
        // ends.
        m_stop = true;
        const uint64_t one = 1;
        // The result is ignored on purpose: if the write fails, the reader still sees m_stop after
        // its timeout of 100 ms.
        [[maybe_unused]] const ssize_t written = write(m_wake, &one, sizeof one);
        if (m_thread.joinable())
        {
            m_thread.join();
        }
        if (m_seq != nullptr)
        {
            snd_seq_close(m_seq);
        }
        close(m_wake);
    }

    // Says whether the ports were made. Unplug leaves both numbers as they were, so this stays
    // true after it.
    bool Ok() const { return m_seq != nullptr && m_readable >= 0 && m_writable >= 0; }
    int Client() const { return snd_seq_client_id(m_seq); }

    // Also called after Unplug, to bring the device back under the same client. The capabilities
    // are seen from the other side: "out" is what others read from, and SUBS_READ is what lets
    // them subscribe to it.
    void Plug()
    {
        std::lock_guard<std::mutex> guard(m_seqLock);
        m_readable = snd_seq_create_simple_port(m_seq, "out",
                                                SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                                SND_SEQ_PORT_TYPE_MIDI_GENERIC);
        m_writable = snd_seq_create_simple_port(
            m_seq, "in", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
            SND_SEQ_PORT_TYPE_MIDI_GENERIC);
    }

    // Deletes the ports only. The client stays open and keeps its number, and the reader goes on.
    void Unplug()
    {
        std::lock_guard<std::mutex> guard(m_seqLock);
        snd_seq_delete_simple_port(m_seq, m_readable);
        snd_seq_delete_simple_port(m_seq, m_writable);
    }

    bool Send(const Bytes& bytes)
    {
        // Sent from the readable port, the one whose subscribers receive what the device says. The
        // lock is handed over and not held here.
        return OutputSysEx(m_seq, m_seqLock, m_readable, bytes, 256,
                           std::chrono::steady_clock::now() + kPatience);
    }

    bool SendNoteOn(uint8_t channel, uint8_t note, uint8_t velocity)
    {
        snd_seq_event_t event = DirectEvent(m_readable);
        event.type = SND_SEQ_EVENT_NOTEON;
        event.data.note.channel = channel;
        event.data.note.note = note;
        event.data.note.velocity = velocity;
        return OutputDirect(m_seq, m_seqLock, event, std::chrono::steady_clock::now() + kPatience);
    }

    bool WaitForMessages(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The count is the total since the device was made, since nothing clears the list; a
        // second wait must ask for the sum. What arrived before the call counts too.
        return m_changed.wait_for(lock, kPatience, [&] { return m_messages.size() >= count; });
    }
    bool WaitForNotes(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kPatience, [&] { return m_notes.size() >= count; });
    }
    // A copy, so the test can look through it without the lock while the reader adds more.
    std::vector<Bytes> Messages()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_messages;
    }
    std::vector<size_t> PieceSizes()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_pieces;
    }
    std::vector<Bytes> Notes()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_notes;
    }

    // Leaves what arrives in the kernel, as a busy program would.
    void StopReading() { m_holding = true; }
    // Whether the kernel still has room for a SysEx event of `bytes` for this device: one cell
    // of its input pool for the event and one for each event's size of its data.
    bool HasRoomFor(size_t bytes)
    {
        snd_seq_client_pool_t* pool = nullptr;
        // A failed query answers true, so false means that the kernel did report too few free
        // cells.
        if (snd_seq_client_pool_malloc(&pool) < 0)
        {
            return true;
        }
        size_t freeCells = 0;
        {
            std::lock_guard<std::mutex> guard(m_seqLock);
            if (snd_seq_get_client_pool(m_seq, pool) < 0)
            {
                snd_seq_client_pool_free(pool);
                return true;
            }
            freeCells = snd_seq_client_pool_get_input_free(pool);
        }
        snd_seq_client_pool_free(pool);
        const size_t cell = sizeof(snd_seq_event_t);
        // Rounds the data up to whole cells. With an event of 28 bytes, 256 bytes need (256 + 27)
        // / 28 = 10 cells, and one more for the event itself makes 11.
        return freeCells >= 1 + (bytes + cell - 1) / cell;
    }

private:
    void Read()
    {
        pollfd fds[2] = {{m_wake, POLLIN, 0}, {}};
        // Counts only the wake descriptor until the sequencer has given its own. Without that one
        // the loop still reads, once per timeout.
        nfds_t count = 1;
        {
            std::lock_guard<std::mutex> guard(m_seqLock);
            if (snd_seq_poll_descriptors(m_seq, &fds[1], 1, POLLIN) == 1)
            {
                count = 2;
            }
        }
        // Lives outside the loop, since a message can be spread over several events and its
        // beginning must be kept until the rest comes.
        SysExCollector collector;
        while (!m_stop)
        {
            // Sleeps instead of polling: unread events would make poll return at once, and the
            // loop would spin.
            if (m_holding)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            // Polls without the lock, so a sending test is not held up. The result does not
            // matter: an event, the wake and the timeout all lead to a try at reading.
            poll(fds, count, 100);
            std::lock_guard<std::mutex> guard(m_seqLock);
            snd_seq_event_t* event = nullptr;
            // Ends when the queue is empty, which needs a handle in non-blocking mode. A blocking
            // one would wait inside the call with m_seqLock held and stop every sender.
            while (snd_seq_event_input(m_seq, &event) >= 0 && event != nullptr)
            {
                std::lock_guard<std::mutex> record(m_mutex);
                if (event->type == SND_SEQ_EVENT_SYSEX)
                {
                    // Points into the library's own buffer, which the next read may overwrite, so
                    // it is used up before the loop goes round.
                    const auto* data = static_cast<const uint8_t*>(event->data.ext.ptr);
                    m_pieces.push_back(event->data.ext.len);
                    for (auto& message : collector.Feed({data, event->data.ext.len}))
                    {
                        m_messages.push_back(std::move(message));
                    }
                }
                else if (event->type == SND_SEQ_EVENT_NOTEON)
                {
                    // Kept as the three bytes of a MIDI message: channel 2, note 60, velocity 100
                    // become 92 3C 64 in hex.
                    m_notes.push_back({static_cast<uint8_t>(0x90 | event->data.note.channel),
                                       event->data.note.note, event->data.note.velocity});
                }
                m_changed.notify_all();
                event = nullptr;
            }
        }
    }

    snd_seq_t* m_seq = nullptr;
    int m_wake = -1;
    std::mutex m_seqLock;
    int m_readable = -1;
    int m_writable = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_holding{false};
    std::thread m_thread;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<size_t> m_pieces;
    std::vector<Bytes> m_messages;
    std::vector<Bytes> m_notes;
};

// A name that no other client on the machine has.
inline std::string UniqueName(const std::string& stem)
{
    // The process number keeps programs apart that run at the same time, and the counter keeps
    // names apart within one. It is atomic, so several threads may ask.
    static std::atomic<int> counter{0};
    return stem + " " + std::to_string(getpid()) + "-" + std::to_string(++counter);
}
