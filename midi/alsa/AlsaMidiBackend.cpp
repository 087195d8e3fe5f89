#include "midi/alsa/AlsaMidiBackend.h"

#include "midi/DeviceChangeNotifier.h"
#include "midi/SysExAssembler.h"
#include "midi/alsa/AlsaSeq.h"
#include "midi/alsa/SeqDeviceList.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

// Everything lives in State, shared by the back-end, its thread and every open device object,
// so a device object may outlive the back-end: once the back-end is gone its devices refuse
// sends, deliver nothing, and Reset returns the lent buffers on the caller's thread.

namespace
{
using Clock = std::chrono::steady_clock;

// A short message has no limit of its own; it never waits long behind a paced SysEx.
constexpr std::chrono::milliseconds kShortLimit{1000};

bool SameAddress(const snd_seq_addr_t& a, const snd_seq_addr_t& b)
{
    return a.client == b.client && a.port == b.port;
}

bool IsAnnouncement(int type)
{
    switch (type)
    {
    case SND_SEQ_EVENT_CLIENT_START:
    case SND_SEQ_EVENT_CLIENT_EXIT:
    case SND_SEQ_EVENT_CLIENT_CHANGE:
    case SND_SEQ_EVENT_PORT_START:
    case SND_SEQ_EVENT_PORT_EXIT:
    case SND_SEQ_EVENT_PORT_CHANGE:
        return true;
    default:
        return false;
    }
}
} // namespace

struct AlsaMidiBackend::State : std::enable_shared_from_this<AlsaMidiBackend::State>
{
    // One opening of an input device: our port, subscribed to the device's port.
    struct InputConnection
    {
        InputConnection(MidiInCallback callback, void* instance) : assembler(callback, instance) {}

        int port = -1;
        snd_seq_addr_t device{};
        SysExAssembler assembler;
        bool closed = false;  // under State::mutex
        bool removed = false; // under State::mutex
    };

    // One opening of an output device.
    struct OutputConnection
    {
        explicit OutputConnection(const SendPacing& pacing) : pacer(pacing) {}

        int port = -1;
        snd_seq_addr_t device{};
        SendPacer pacer;        // used by the send that holds the wire
        bool closed = false;    // under State::mutex
        bool removed = false;   // under State::mutex
        bool cancelled = false; // under State::mutex
    };

    // What the thread read from the sequencer, copied out of alsa-lib's buffer.
    struct Incoming
    {
        bool announcement = false;
        int type = 0;
        int port = -1;           // ours, for MIDI data
        snd_seq_addr_t source{}; // for MIDI data: the sender; for announcements: the subject
        std::vector<uint8_t> bytes;
    };

    using Job = std::function<void()>;
    struct JobEntry
    {
        Job job;
        bool taken = false;    // under State::mutex
        bool finished = false; // under State::mutex
    };

    explicit State(Options opts) : options(std::move(opts)) {}

    ~State()
    {
        if (seq != nullptr)
        {
            snd_seq_close(seq);
        }
        if (wakeFd >= 0)
        {
            close(wakeFd);
        }
    }

    const Options options;
    snd_seq_t* seq = nullptr;
    int self = -1;
    int announcePort = -1;
    int wakeFd = -1;

    // Every call on `seq`: alsa-lib's handle is not safe for concurrent use.
    std::mutex seqLock;

    std::mutex mutex; // guards everything below
    std::condition_variable progress;
    std::thread thread;
    std::thread::id threadId;
    bool quit = false;
    std::deque<std::shared_ptr<JobEntry>> jobs;
    // The connection whose bytes or buffers the thread is handling right now.
    const InputConnection* busy = nullptr;
    std::map<int, std::shared_ptr<InputConnection>> inputs; // by our port
    std::vector<std::shared_ptr<OutputConnection>> outputs;
    DeviceChangeNotifier changes;
    // One message on the wire at a time, so that pieces of two messages never interleave.
    bool sending = false;

    bool OnThread() const { return std::this_thread::get_id() == threadId; }

    // Waits for the wire until the deadline; false when another send still holds it then, or
    // when the connection is cancelled first.
    bool TakeWire(const OutputConnection& connection, Clock::time_point deadline)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!progress.wait_until(lock, deadline,
                                 [&] { return !sending || connection.cancelled; }) ||
            connection.cancelled)
        {
            return false;
        }
        sending = true;
        return true;
    }

    void GiveWire()
    {
        std::lock_guard<std::mutex> guard(mutex);
        sending = false;
        progress.notify_all();
    }

    void Wake() const
    {
        const uint64_t one = 1;
        if (wakeFd >= 0)
        {
            [[maybe_unused]] const ssize_t written = write(wakeFd, &one, sizeof one);
        }
    }

    std::vector<SeqDevice> List(SeqDirection direction)
    {
        std::vector<SeqPortRecord> records;
        {
            std::lock_guard<std::mutex> guard(seqLock);
            records = ListSeqPorts(seq, self, direction);
        }
        return ArrangeDevices(std::move(records));
    }

    bool Find(SeqDirection direction, int device, SeqDevice& found)
    {
        if (seq == nullptr || device < 0)
        {
            return false;
        }
        const std::vector<SeqDevice> devices = List(direction);
        if (static_cast<size_t>(device) >= devices.size())
        {
            return false;
        }
        found = devices[static_cast<size_t>(device)];
        return true;
    }

    // A port of ours that no other client can see as a device or connect to.
    int CreatePort(unsigned int caps)
    {
        std::lock_guard<std::mutex> guard(seqLock);
        return snd_seq_create_simple_port(seq, "updater", caps | SND_SEQ_PORT_CAP_NO_EXPORT,
                                          SND_SEQ_PORT_TYPE_MIDI_GENERIC |
                                              SND_SEQ_PORT_TYPE_APPLICATION);
    }

    void DeletePort(int port)
    {
        std::lock_guard<std::mutex> guard(seqLock);
        snd_seq_delete_simple_port(seq, port);
    }

    bool Start()
    {
        seq = OpenSequencer(options.clientName);
        if (seq == nullptr)
        {
            return false;
        }
        self = snd_seq_client_id(seq);
        wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        announcePort = CreatePort(SND_SEQ_PORT_CAP_WRITE);
        if (self < 0 || wakeFd < 0 || announcePort < 0 ||
            snd_seq_connect_from(seq, announcePort, SND_SEQ_CLIENT_SYSTEM,
                                 SND_SEQ_PORT_SYSTEM_ANNOUNCE) < 0)
        {
            // Without the thread nothing could be delivered: no devices then.
            snd_seq_close(seq);
            seq = nullptr;
            return false;
        }
        std::lock_guard<std::mutex> guard(mutex);
        thread = std::thread([keep = shared_from_this()] { keep->Run(); });
        threadId = thread.get_id();
        return true;
    }

    void Stop()
    {
        std::thread ending;
        {
            std::lock_guard<std::mutex> guard(mutex);
            quit = true;
            ending = std::move(thread);
            progress.notify_all();
        }
        Wake();
        if (!ending.joinable())
        {
            return;
        }
        if (ending.get_id() == std::this_thread::get_id())
        {
            ending.detach(); // the back-end is destroyed from its own handler
        }
        else
        {
            ending.join();
        }
    }

    // Runs the job on the thread, behind what it has read already, and waits for it; at once on
    // the thread itself, or when there is no thread to run it.
    void RunOnThread(Job job)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (OnThread() || quit || !thread.joinable())
        {
            lock.unlock();
            job();
            return;
        }
        auto entry = std::make_shared<JobEntry>();
        entry->job = std::move(job);
        jobs.push_back(entry);
        lock.unlock();
        Wake();
        lock.lock();
        progress.wait(lock, [&] { return entry->finished || (quit && !entry->taken); });
        if (entry->finished)
        {
            return;
        }
        // The thread ended without taking it.
        jobs.erase(std::remove(jobs.begin(), jobs.end(), entry), jobs.end());
        lock.unlock();
        entry->job();
    }

    void RunJobs()
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (!jobs.empty())
        {
            std::shared_ptr<JobEntry> entry = jobs.front();
            jobs.pop_front();
            entry->taken = true;
            lock.unlock();
            entry->job();
            lock.lock();
            entry->finished = true;
            progress.notify_all();
        }
    }

    // Marks the connection as handled, so that a Close elsewhere waits; false when it is closed.
    bool Enter(const std::shared_ptr<InputConnection>& connection, const InputConnection*& previous)
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (connection->closed)
        {
            return false;
        }
        previous = busy;
        busy = connection.get();
        return true;
    }

    void Leave(const InputConnection* previous)
    {
        std::lock_guard<std::mutex> guard(mutex);
        busy = previous;
        progress.notify_all();
    }

    void ResetNow(const std::shared_ptr<InputConnection>& connection)
    {
        const InputConnection* previous = nullptr;
        if (!Enter(connection, previous))
        {
            return;
        }
        connection->assembler.ReturnAll();
        Leave(previous);
    }

    // Everything that has arrived. Without a decoder, short messages are skipped.
    std::vector<Incoming> Read(snd_midi_event_t* decoder)
    {
        std::vector<Incoming> read;
        std::lock_guard<std::mutex> guard(seqLock);
        for (;;)
        {
            snd_seq_event_t* event = nullptr;
            const int result = snd_seq_event_input(seq, &event);
            if (result == -ENOSPC)
            {
                continue; // the kernel dropped events for us; what was lost is lost
            }
            if (result < 0 || event == nullptr)
            {
                break;
            }
            Incoming in;
            if (event->dest.port == announcePort)
            {
                if (!IsAnnouncement(event->type))
                {
                    continue;
                }
                in.announcement = true;
                in.type = event->type;
                in.source = event->data.addr;
            }
            else if (event->type == SND_SEQ_EVENT_SYSEX)
            {
                if ((event->flags & SND_SEQ_EVENT_LENGTH_MASK) != SND_SEQ_EVENT_LENGTH_VARIABLE)
                {
                    continue;
                }
                const auto* data = static_cast<const uint8_t*>(event->data.ext.ptr);
                in.bytes.assign(data, data + event->data.ext.len);
            }
            else if (decoder != nullptr)
            {
                unsigned char buffer[16];
                snd_midi_event_reset_decode(decoder);
                const long length = snd_midi_event_decode(decoder, buffer, sizeof buffer, event);
                if (length <= 0)
                {
                    continue; // not MIDI: a notice of a subscription, for example
                }
                in.bytes.assign(buffer, buffer + length);
            }
            else
            {
                continue;
            }
            if (!in.announcement)
            {
                in.port = event->dest.port;
                in.source = event->source;
            }
            read.push_back(std::move(in));
        }
        return read;
    }

    void Deliver(const Incoming& in)
    {
        std::shared_ptr<InputConnection> connection;
        {
            std::lock_guard<std::mutex> guard(mutex);
            auto it = inputs.find(in.port);
            if (it == inputs.end() || it->second->removed ||
                !SameAddress(it->second->device, in.source))
            {
                return; // only the subscribed device speaks to this port
            }
            connection = it->second;
        }
        const InputConnection* previous = nullptr;
        if (!Enter(connection, previous))
        {
            return;
        }
        connection->assembler.Feed(in.bytes);
        Leave(previous);
    }

    // Marks the open devices at the address as gone. True when any was.
    bool Remove(const snd_seq_addr_t& subject, bool wholeClient)
    {
        auto matches = [&](const snd_seq_addr_t& device)
        { return device.client == subject.client && (wholeClient || device.port == subject.port); };
        bool any = false;
        std::lock_guard<std::mutex> guard(mutex);
        for (auto& [port, connection] : inputs)
        {
            if (matches(connection->device))
            {
                connection->removed = true;
                any = true;
            }
        }
        for (auto& connection : outputs)
        {
            if (matches(connection->device))
            {
                connection->removed = true;
                any = true;
            }
        }
        progress.notify_all(); // a send waiting for room gives up
        return any;
    }

    static bool Lists(const std::vector<SeqDevice>& devices, const snd_seq_addr_t& subject,
                      bool wholeClient)
    {
        return std::any_of(devices.begin(), devices.end(),
                           [&](const SeqDevice& device) {
                               return device.client == subject.client &&
                                      (wholeClient || device.port == subject.port);
                           });
    }

    void Run()
    {
        snd_midi_event_t* decoder = nullptr;
        if (snd_midi_event_new(16, &decoder) < 0)
        {
            decoder = nullptr;
        }
        else
        {
            snd_midi_event_no_status(decoder, 1); // every short message with its status byte
        }
        std::vector<pollfd> fds(1);
        fds[0] = {wakeFd, POLLIN, 0};
        {
            std::lock_guard<std::mutex> guard(seqLock);
            const int count = snd_seq_poll_descriptors_count(seq, POLLIN);
            if (count > 0)
            {
                fds.resize(1 + static_cast<size_t>(count));
                snd_seq_poll_descriptors(seq, fds.data() + 1, static_cast<unsigned int>(count),
                                         POLLIN);
            }
        }

        std::vector<SeqDevice> knownInputs = List(SeqDirection::Input);
        std::vector<SeqDevice> knownOutputs = List(SeqDirection::Output);
        bool pending = false;
        bool departed = false;
        Clock::time_point due{};
        Clock::time_point burst{};

        for (;;)
        {
            int timeout = -1;
            if (pending)
            {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
                timeout = left > 0 ? static_cast<int>(left) : 0;
            }
            poll(fds.data(), fds.size(), timeout);
            if ((fds[0].revents & POLLIN) != 0)
            {
                uint64_t count = 0;
                [[maybe_unused]] const ssize_t got = read(wakeFd, &count, sizeof count);
            }
            {
                std::lock_guard<std::mutex> guard(mutex);
                if (quit)
                {
                    break;
                }
            }

            const std::vector<Incoming> incoming = Read(decoder);
            for (const Incoming& in : incoming)
            {
                if (!in.announcement)
                {
                    Deliver(in);
                    continue;
                }
                if (in.source.client == self)
                {
                    continue; // our own ports come and go with every open
                }
                const bool wholeClient = in.type == SND_SEQ_EVENT_CLIENT_EXIT;
                if (wholeClient || in.type == SND_SEQ_EVENT_PORT_EXIT)
                {
                    const bool wasOpen = Remove(in.source, wholeClient);
                    departed = departed || wasOpen || Lists(knownInputs, in.source, wholeClient) ||
                               Lists(knownOutputs, in.source, wholeClient);
                }
                // Reported once things settle, and at the latest some time into a long burst.
                const Clock::time_point now = Clock::now();
                if (!pending)
                {
                    burst = now;
                }
                pending = true;
                due = std::min(now + options.settle, burst + 10 * options.settle);
            }
            RunJobs();

            if (pending && Clock::now() >= due)
            {
                std::vector<SeqDevice> inputsNow = List(SeqDirection::Input);
                std::vector<SeqDevice> outputsNow = List(SeqDirection::Output);
                const bool changed =
                    departed || inputsNow != knownInputs || outputsNow != knownOutputs;
                knownInputs = std::move(inputsNow);
                knownOutputs = std::move(outputsNow);
                pending = false;
                departed = false;
                if (changed)
                {
                    changes.Notify();
                }
            }
        }
        // Whoever still waits for a job is told there is no thread to run it.
        {
            std::lock_guard<std::mutex> guard(mutex);
            progress.notify_all();
        }
        if (decoder != nullptr)
        {
            snd_midi_event_free(decoder);
        }
    }
};

namespace
{
using State = AlsaMidiBackend::State;

class AlsaInput : public IMidiInputDevice
{
public:
    AlsaInput(std::shared_ptr<State> state, std::shared_ptr<State::InputConnection> connection)
        : m_state(std::move(state)), m_connection(std::move(connection))
    {
    }

    ~AlsaInput() override { Close(); }

    bool AddBuffer(MidiHeader* header) override
    {
        if (Closed())
        {
            return false;
        }
        return m_connection->assembler.Lend(header);
    }

    bool Start() override
    {
        if (Closed())
        {
            return false;
        }
        m_connection->assembler.SetReceiving(true);
        return true;
    }

    bool Stop() override
    {
        if (Closed())
        {
            return false;
        }
        m_connection->assembler.SetReceiving(false);
        return true;
    }

    bool Reset() override
    {
        if (Closed())
        {
            return false;
        }
        auto state = m_state;
        auto connection = m_connection;
        m_state->RunOnThread([state, connection] { state->ResetNow(connection); });
        return true;
    }

    bool Close() override
    {
        {
            std::lock_guard<std::mutex> guard(m_state->mutex);
            if (m_connection->closed)
            {
                return true;
            }
            m_connection->closed = true;
            m_state->inputs.erase(m_connection->port);
        }
        m_connection->assembler.Forget();
        // Deleting the port ends its subscription.
        m_state->DeletePort(m_connection->port);
        std::unique_lock<std::mutex> lock(m_state->mutex);
        if (!m_state->OnThread())
        {
            m_state->progress.wait(lock, [&] { return m_state->busy != m_connection.get(); });
        }
        return true;
    }

private:
    bool Closed()
    {
        std::lock_guard<std::mutex> guard(m_state->mutex);
        return m_connection->closed;
    }

    std::shared_ptr<State> m_state;
    std::shared_ptr<State::InputConnection> m_connection;
};

// The wire for the length of one send.
struct Wire
{
    Wire(State& owner, const State::OutputConnection& connection, Clock::time_point deadline)
        : state(owner), taken(owner.TakeWire(connection, deadline))
    {
    }
    ~Wire()
    {
        if (taken)
        {
            state.GiveWire();
        }
    }
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    State& state;
    const bool taken;
};

class AlsaOutput : public IMidiOutputDevice
{
public:
    AlsaOutput(std::shared_ptr<State> state, std::shared_ptr<State::OutputConnection> connection)
        : m_state(std::move(state)), m_connection(std::move(connection))
    {
    }

    ~AlsaOutput() override
    {
        {
            std::lock_guard<std::mutex> guard(m_state->mutex);
            m_connection->closed = true;
            auto& list = m_state->outputs;
            list.erase(std::remove(list.begin(), list.end(), m_connection), list.end());
        }
        m_state->DeletePort(m_connection->port);
    }

    void Cancel() override
    {
        std::lock_guard<std::mutex> guard(m_state->mutex);
        m_connection->cancelled = true;
        m_state->progress.notify_all(); // a send waiting for the wire or pacing gives up
    }

    bool SendSysEx(const uint8_t* data, uint32_t length, std::chrono::milliseconds limit) override
    {
        if (data == nullptr || length == 0)
        {
            return false;
        }
        const auto deadline = Clock::now() + limit;
        Wire wire(*m_state, *m_connection, deadline);
        if (!wire.taken)
        {
            return false;
        }
        SendPacer& pacer = m_connection->pacer;
        for (std::span<const uint8_t> piece : SplitSysEx({data, length}, pacer.Pacing().pieceBytes))
        {
            if (!Pace(static_cast<uint32_t>(piece.size()), deadline))
            {
                return false;
            }
            snd_seq_event_t event = DirectEvent(m_connection->port);
            event.type = SND_SEQ_EVENT_SYSEX;
            event.flags = SND_SEQ_EVENT_LENGTH_VARIABLE;
            event.data.ext.len = static_cast<unsigned int>(piece.size());
            event.data.ext.ptr = const_cast<uint8_t*>(piece.data()); // only read
            if (!Usable() ||
                !OutputDirect(m_state->seq, m_state->seqLock, event, deadline, Abandoned()))
            {
                return false;
            }
            pacer.Sent(Clock::now(), static_cast<uint32_t>(piece.size()));
        }
        return true;
    }

    bool SendShort(uint32_t message) override
    {
        uint8_t bytes[3] = {ShortMessageByte(message, 0),
                            static_cast<uint8_t>(ShortMessageByte(message, 1) & 0x7F),
                            static_cast<uint8_t>(ShortMessageByte(message, 2) & 0x7F)};
        const int length = MidiDataLength(bytes[0]);
        if (length < 0)
        {
            return false;
        }
        snd_seq_event_t event = DirectEvent(m_connection->port);
        snd_midi_event_t* encoder = nullptr;
        if (snd_midi_event_new(16, &encoder) < 0)
        {
            return false;
        }
        const long used = snd_midi_event_encode(encoder, bytes, length + 1, &event);
        snd_midi_event_free(encoder);
        if (used != length + 1 || event.type == SND_SEQ_EVENT_NONE)
        {
            return false;
        }
        // The encoder fills in the kind and the data; the addressing is ours.
        const snd_seq_event_t addressed = DirectEvent(m_connection->port);
        event.queue = addressed.queue;
        event.source = addressed.source;
        event.dest = addressed.dest;

        const auto deadline = Clock::now() + kShortLimit;
        Wire wire(*m_state, *m_connection, deadline);
        if (!wire.taken || !Pace(static_cast<uint32_t>(length + 1), deadline) || !Usable() ||
            !OutputDirect(m_state->seq, m_state->seqLock, event, deadline, Abandoned()))
        {
            return false;
        }
        m_connection->pacer.Sent(Clock::now(), static_cast<uint32_t>(length + 1));
        return true;
    }

private:
    bool Usable()
    {
        std::lock_guard<std::mutex> guard(m_state->mutex);
        return UsableLocked();
    }

    bool UsableLocked() const
    {
        return !m_connection->closed && !m_connection->removed && !m_connection->cancelled &&
               !m_state->quit;
    }

    // Ends a wait for room in the kernel once the send can no longer go anywhere.
    std::function<bool()> Abandoned()
    {
        return [this] { return !Usable(); };
    }

    // Waits until the bytes may go without overrunning the device's buffer; false when the
    // device went away or the wait would pass the deadline.
    bool Pace(uint32_t bytes, Clock::time_point deadline)
    {
        const Clock::time_point now = Clock::now();
        const Clock::duration wait = m_connection->pacer.Wait(now, bytes);
        if (wait <= Clock::duration::zero())
        {
            return Usable();
        }
        if (now + wait > deadline)
        {
            return false;
        }
        std::unique_lock<std::mutex> lock(m_state->mutex);
        m_state->progress.wait_for(lock, wait, [&] { return !UsableLocked(); });
        return UsableLocked();
    }

    std::shared_ptr<State> m_state;
    std::shared_ptr<State::OutputConnection> m_connection;
};
} // namespace

AlsaMidiBackend::AlsaMidiBackend() : AlsaMidiBackend(Options{}) {}

AlsaMidiBackend::AlsaMidiBackend(Options options)
    : m_state(std::make_shared<State>(std::move(options)))
{
    m_state->Start();
}

AlsaMidiBackend::~AlsaMidiBackend()
{
    m_state->Stop();
}

bool AlsaMidiBackend::Available() const
{
    return m_state->seq != nullptr;
}

int AlsaMidiBackend::ClientNumber() const
{
    return m_state->seq != nullptr ? m_state->self : -1;
}

uint32_t AlsaMidiBackend::GetInputCount()
{
    if (m_state->seq == nullptr)
    {
        return 0;
    }
    return static_cast<uint32_t>(m_state->List(SeqDirection::Input).size());
}

uint32_t AlsaMidiBackend::GetOutputCount()
{
    if (m_state->seq == nullptr)
    {
        return 0;
    }
    return static_cast<uint32_t>(m_state->List(SeqDirection::Output).size());
}

bool AlsaMidiBackend::GetInputName(int device, std::string& name)
{
    SeqDevice found;
    if (!m_state->Find(SeqDirection::Input, device, found))
    {
        return false;
    }
    name = std::move(found.name);
    return true;
}

bool AlsaMidiBackend::GetOutputName(int device, std::string& name)
{
    SeqDevice found;
    if (!m_state->Find(SeqDirection::Output, device, found))
    {
        return false;
    }
    name = std::move(found.name);
    return true;
}

std::unique_ptr<IMidiInputDevice> AlsaMidiBackend::OpenInput(int device, MidiInCallback callback,
                                                             void* instance)
{
    SeqDevice found;
    if (callback == nullptr || !m_state->Find(SeqDirection::Input, device, found))
    {
        return nullptr;
    }
    auto connection = std::make_shared<State::InputConnection>(callback, instance);
    connection->device.client = static_cast<unsigned char>(found.client);
    connection->device.port = static_cast<unsigned char>(found.port);
    connection->port = m_state->CreatePort(SND_SEQ_PORT_CAP_WRITE);
    if (connection->port < 0)
    {
        return nullptr;
    }
    {
        // Known before the subscription exists, so that a departure is never missed.
        std::lock_guard<std::mutex> guard(m_state->mutex);
        m_state->inputs[connection->port] = connection;
    }
    int connected = 0;
    {
        std::lock_guard<std::mutex> guard(m_state->seqLock);
        connected = snd_seq_connect_from(m_state->seq, connection->port, found.client, found.port);
    }
    auto input = std::make_unique<AlsaInput>(m_state, connection);
    if (connected < 0)
    {
        return nullptr; // the input's destruction takes the port back
    }
    return input;
}

std::unique_ptr<IMidiOutputDevice> AlsaMidiBackend::OpenOutput(int device)
{
    SeqDevice found;
    if (!m_state->Find(SeqDirection::Output, device, found))
    {
        return nullptr;
    }
    auto connection = std::make_shared<State::OutputConnection>(m_state->options.pacing);
    connection->device.client = static_cast<unsigned char>(found.client);
    connection->device.port = static_cast<unsigned char>(found.port);
    connection->port = m_state->CreatePort(SND_SEQ_PORT_CAP_READ);
    if (connection->port < 0)
    {
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(m_state->mutex);
        m_state->outputs.push_back(connection);
    }
    int connected = 0;
    {
        std::lock_guard<std::mutex> guard(m_state->seqLock);
        connected = snd_seq_connect_to(m_state->seq, connection->port, found.client, found.port);
    }
    auto output = std::make_unique<AlsaOutput>(m_state, connection);
    if (connected < 0)
    {
        return nullptr;
    }
    return output;
}

void AlsaMidiBackend::SetDeviceChangeHandler(std::function<void()> handler)
{
    bool onOwnThread = false;
    {
        std::lock_guard<std::mutex> guard(m_state->mutex);
        onOwnThread = m_state->OnThread();
    }
    m_state->changes.Replace(std::move(handler), onOwnThread);
}
