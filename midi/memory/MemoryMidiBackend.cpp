#include "midi/memory/MemoryMidiBackend.h"

#include <algorithm>
#include <utility>

// Everything here lives in State, which the back-end and every open device object share, so
// a device object may outlive the back-end: once the back-end is gone its devices refuse
// sends, deliver nothing, and Reset returns the lent buffers on the caller's thread (there is
// no delivery thread left to do it).

namespace
{

enum class Direction
{
    Input,
    Output,
};

// Data bytes that follow a status byte outside SysEx; -1 for bytes that start no short message.
int DataLength(uint8_t status)
{
    if (status >= 0x80 && status < 0xF0)
    {
        const uint8_t kind = status & 0xF0;
        return (kind == 0xC0 || kind == 0xD0) ? 1 : 2;
    }
    switch (status)
    {
    case 0xF1:
    case 0xF3:
        return 1;
    case 0xF2:
        return 2;
    case 0xF6:
    case 0xF8:
    case 0xF9:
    case 0xFA:
    case 0xFB:
    case 0xFC:
    case 0xFD:
    case 0xFE:
    case 0xFF:
        return 0;
    default:
        return -1;
    }
}

uint32_t Pack(uint8_t status, uint8_t data1, uint8_t data2)
{
    return static_cast<uint32_t>(status) | (static_cast<uint32_t>(data1) << 8) |
           (static_cast<uint32_t>(data2) << 16);
}

} // namespace

struct MemoryMidiBackend::State : std::enable_shared_from_this<MemoryMidiBackend::State>
{
    class Input;
    class Output;

    struct Device
    {
        DeviceHandle handle = 0;
        Direction direction = Direction::Input;
        std::string name;
        std::shared_ptr<const Receiver> receiver;
        bool stalled = false;
        bool removed = false;
    };

    // One opening of an input device. The parser fields are touched only on the delivery
    // thread; the rest is guarded by State::mutex.
    struct InputConnection
    {
        std::shared_ptr<Device> device;
        MidiInCallback callback = nullptr;
        void* instance = nullptr;
        bool started = false;
        bool closed = false;
        std::deque<MidiHeader*> lent;

        bool inSysEx = false;
        bool filling = false; // the front lent buffer holds bytes of the current SysEx
        uint8_t runningStatus = 0;
        uint8_t status = 0;
        int needed = 0;
        int have = 0;
        uint8_t data[2] = {};
    };

    struct OutputConnection
    {
        std::shared_ptr<Device> device;
        bool closed = false;
    };

    using Job = std::function<void()>;

    std::mutex mutex;
    std::condition_variable wake;     // delivery thread: a job came, or quit
    std::condition_variable progress; // a job ended, a callback ended, a stall changed
    std::thread thread;
    std::thread::id threadId;
    bool quit = false;
    std::deque<Job> jobs;
    uint64_t queued = 0;
    uint64_t done = 0;
    // The connection whose bytes or buffers the delivery thread is handling right now.
    const InputConnection* busy = nullptr;

    DeviceHandle nextHandle = 1;
    std::vector<std::shared_ptr<Device>> inputs;
    std::vector<std::shared_ptr<Device>> outputs;
    std::vector<std::shared_ptr<InputConnection>> connections;
    std::shared_ptr<const std::function<void()>> changeHandler;

    bool OnDeliveryThread() const { return std::this_thread::get_id() == threadId; }

    // Caller holds the mutex. Returns the job's number, for waiting on it.
    uint64_t Enqueue(std::unique_lock<std::mutex>& lock, Job job)
    {
        (void)lock;
        jobs.push_back(std::move(job));
        ++queued;
        if (!thread.joinable() && !quit)
        {
            thread = std::thread([self = shared_from_this()] { self->Deliver(); });
            threadId = thread.get_id();
        }
        wake.notify_one();
        return queued;
    }

    void Deliver()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;)
        {
            wake.wait(lock, [this] { return quit || !jobs.empty(); });
            if (jobs.empty())
            {
                return;
            }
            Job job = std::move(jobs.front());
            jobs.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
            ++done;
            progress.notify_all();
        }
    }

    void ReportChange(std::unique_lock<std::mutex>& lock)
    {
        Enqueue(lock,
                [this]
                {
                    std::shared_ptr<const std::function<void()>> handler;
                    {
                        std::lock_guard<std::mutex> guard(mutex);
                        handler = changeHandler;
                    }
                    if (handler && *handler)
                    {
                        (*handler)();
                    }
                });
    }

    std::shared_ptr<Device> Find(DeviceHandle handle)
    {
        for (auto* list : {&inputs, &outputs})
        {
            for (const auto& device : *list)
            {
                if (device->handle == handle)
                {
                    return device;
                }
            }
        }
        return nullptr;
    }

    // Runs the connection's callback unless it was closed; never under the mutex. On the
    // delivery thread, or on the caller's thread once there is no delivery thread.
    void Call(InputConnection& connection, MidiInEvent event, uintptr_t param)
    {
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (connection.closed)
            {
                return;
            }
        }
        connection.callback(connection.instance, event, param);
    }

    // Marks the connection as handled, so that a Close on another thread waits until the
    // delivery thread has let go of its buffers. False when it is closed already.
    bool Enter(const InputConnection& connection, const InputConnection*& previous)
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (connection.closed)
        {
            return false;
        }
        previous = busy;
        busy = &connection;
        return true;
    }

    void Leave(const InputConnection* previous)
    {
        std::lock_guard<std::mutex> guard(mutex);
        busy = previous;
        progress.notify_all();
    }

    MidiHeader* FrontBuffer(InputConnection& connection)
    {
        std::lock_guard<std::mutex> guard(mutex);
        return connection.lent.empty() ? nullptr : connection.lent.front();
    }

    void ReturnFront(InputConnection& connection, MidiInEvent event)
    {
        MidiHeader* header = nullptr;
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (connection.lent.empty())
            {
                return;
            }
            header = connection.lent.front();
            connection.lent.pop_front();
            header->flags |= kMidiHeaderDone;
        }
        connection.filling = false;
        Call(connection, event, reinterpret_cast<uintptr_t>(header));
    }

    // A SysEx byte goes into the front lent buffer; without one it is lost.
    void StoreSysEx(InputConnection& connection, uint8_t byte)
    {
        MidiHeader* header = FrontBuffer(connection);
        if (header == nullptr)
        {
            return;
        }
        connection.filling = true;
        header->data[header->bytesRecorded++] = byte;
        if (byte == 0xF7 || header->bytesRecorded >= header->bufferLength)
        {
            ReturnFront(connection, MidiInEvent::LongData);
        }
    }

    void ParseByte(InputConnection& connection, uint8_t byte)
    {
        if (byte >= 0xF8)
        {
            Call(connection, MidiInEvent::ShortData, byte);
            return;
        }
        if (connection.inSysEx)
        {
            if (byte < 0x80 || byte == 0xF7)
            {
                connection.inSysEx = byte != 0xF7;
                StoreSysEx(connection, byte);
                return;
            }
            // Another status byte cuts the SysEx short: its buffer comes back with an error.
            // When no buffer holds part of it, the next lent one carries the error.
            connection.inSysEx = false;
            ReturnFront(connection, MidiInEvent::LongError);
            if (!Live(connection))
            {
                return;
            }
        }
        if (byte == 0xF0)
        {
            connection.inSysEx = true;
            connection.runningStatus = 0;
            connection.status = 0;
            StoreSysEx(connection, byte);
            return;
        }
        if (byte >= 0x80)
        {
            const int length = DataLength(byte);
            connection.status = 0;
            connection.runningStatus = byte < 0xF0 ? byte : 0;
            if (length == 0)
            {
                Call(connection, MidiInEvent::ShortData, byte);
            }
            else if (length > 0)
            {
                connection.status = byte;
                connection.needed = length;
                connection.have = 0;
            }
            return;
        }
        if (connection.status == 0)
        {
            if (connection.runningStatus == 0)
            {
                return; // a stray data byte
            }
            connection.status = connection.runningStatus;
            connection.needed = DataLength(connection.status);
            connection.have = 0;
        }
        connection.data[connection.have++] = byte;
        if (connection.have == connection.needed)
        {
            const uint8_t status = connection.status;
            connection.status = 0;
            Call(connection, MidiInEvent::ShortData,
                 Pack(status, connection.data[0], connection.needed == 2 ? connection.data[1] : 0));
        }
    }

    bool Live(const InputConnection& connection)
    {
        std::lock_guard<std::mutex> guard(mutex);
        return connection.started && !connection.closed && !connection.device->removed;
    }

    void ResetNow(InputConnection& connection)
    {
        const InputConnection* previous = nullptr;
        if (!Enter(connection, previous))
        {
            return;
        }
        std::deque<MidiHeader*> lent;
        {
            std::lock_guard<std::mutex> guard(mutex);
            connection.started = false;
            lent.swap(connection.lent);
        }
        connection.inSysEx = false;
        connection.filling = false;
        connection.runningStatus = 0;
        connection.status = 0;
        for (MidiHeader* header : lent)
        {
            header->flags |= kMidiHeaderDone;
            Call(connection, MidiInEvent::LongData, reinterpret_cast<uintptr_t>(header));
        }
        Leave(previous);
    }

    void Feed(const std::shared_ptr<Device>& device, const std::vector<uint8_t>& bytes)
    {
        std::vector<std::shared_ptr<InputConnection>> targets;
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (device->removed)
            {
                return;
            }
            for (const auto& connection : connections)
            {
                if (connection->device == device)
                {
                    targets.push_back(connection);
                }
            }
        }
        for (const auto& connection : targets)
        {
            const InputConnection* previous = nullptr;
            if (!Enter(*connection, previous))
            {
                continue;
            }
            for (uint8_t byte : bytes)
            {
                if (!Live(*connection))
                {
                    break;
                }
                ParseByte(*connection, byte);
            }
            Leave(previous);
        }
    }
};

class MemoryMidiBackend::State::Input : public IMidiInputDevice
{
public:
    Input(std::shared_ptr<State> state, std::shared_ptr<State::InputConnection> connection)
        : m_state(std::move(state)), m_connection(std::move(connection))
    {
    }

    ~Input() override { Close(); }

    bool AddBuffer(MidiHeader* header) override
    {
        if (header == nullptr || header->data == nullptr || header->bufferLength == 0)
        {
            return false;
        }
        std::lock_guard<std::mutex> guard(m_state->mutex);
        if (m_connection->closed)
        {
            return false;
        }
        header->bytesRecorded = 0;
        header->flags &= ~kMidiHeaderDone;
        m_connection->lent.push_back(header);
        return true;
    }

    bool Start() override
    {
        std::lock_guard<std::mutex> guard(m_state->mutex);
        if (m_connection->closed)
        {
            return false;
        }
        m_connection->started = true;
        return true;
    }

    // Bytes that arrive while stopped are lost; lent buffers stay lent.
    bool Stop() override
    {
        std::lock_guard<std::mutex> guard(m_state->mutex);
        if (m_connection->closed)
        {
            return false;
        }
        m_connection->started = false;
        return true;
    }

    bool Reset() override
    {
        std::unique_lock<std::mutex> lock(m_state->mutex);
        if (m_connection->closed)
        {
            return false;
        }
        if (m_state->OnDeliveryThread() || m_state->quit)
        {
            lock.unlock();
            m_state->ResetNow(*m_connection);
            return true;
        }
        // Behind everything already written, as a driver would finish what it holds first.
        const uint64_t job =
            m_state->Enqueue(lock, [state = m_state.get(), connection = m_connection]
                             { state->ResetNow(*connection); });
        m_state->progress.wait(lock, [&] { return m_state->done >= job; });
        return true;
    }

    // Buffers still lent are forgotten, never touched again.
    bool Close() override
    {
        std::unique_lock<std::mutex> lock(m_state->mutex);
        if (m_connection->closed)
        {
            return true;
        }
        m_connection->closed = true;
        m_connection->lent.clear();
        auto& list = m_state->connections;
        list.erase(std::remove(list.begin(), list.end(), m_connection), list.end());
        if (!m_state->OnDeliveryThread())
        {
            m_state->progress.wait(lock, [&] { return m_state->busy != m_connection.get(); });
        }
        return true;
    }

private:
    std::shared_ptr<State> m_state;
    std::shared_ptr<State::InputConnection> m_connection;
};

class MemoryMidiBackend::State::Output : public IMidiOutputDevice
{
public:
    Output(std::shared_ptr<State> state, std::shared_ptr<State::Device> device)
        : m_state(std::move(state))
    {
        m_connection.device = std::move(device);
    }

    ~Output() override
    {
        std::lock_guard<std::mutex> guard(m_state->mutex);
        m_connection.closed = true;
        m_state->progress.notify_all();
    }

    bool SendSysEx(const uint8_t* data, uint32_t length, std::chrono::milliseconds limit) override
    {
        if (data == nullptr || length == 0)
        {
            return false;
        }
        std::vector<uint8_t> message(data, data + length);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock<std::mutex> lock(m_state->mutex);
        const auto& device = *m_connection.device;
        const bool taken = m_state->progress.wait_until(
            lock, deadline, [&] { return !device.stalled || !Usable(); });
        if (!taken || !Usable())
        {
            return false;
        }
        Send(lock, std::move(message));
        return true;
    }

    bool SendShort(uint32_t message) override
    {
        const auto status = static_cast<uint8_t>(message & 0xFF);
        const int length = DataLength(status);
        if (length < 0)
        {
            return false;
        }
        std::vector<uint8_t> bytes{status};
        for (int i = 0; i < length; ++i)
        {
            bytes.push_back(static_cast<uint8_t>((message >> (8 * (i + 1))) & 0xFF));
        }
        std::unique_lock<std::mutex> lock(m_state->mutex);
        if (!Usable())
        {
            return false;
        }
        Send(lock, std::move(bytes));
        return true;
    }

private:
    bool Usable() const
    {
        return !m_connection.closed && !m_connection.device->removed && !m_state->quit;
    }

    void Send(std::unique_lock<std::mutex>& lock, std::vector<uint8_t> message)
    {
        m_state->Enqueue(lock,
                         [state = m_state.get(), device = m_connection.device,
                          bytes = std::move(message)]() mutable
                         {
                             std::shared_ptr<const MemoryMidiBackend::Receiver> receiver;
                             {
                                 std::lock_guard<std::mutex> guard(state->mutex);
                                 if (device->removed)
                                 {
                                     return;
                                 }
                                 receiver = device->receiver;
                             }
                             if (receiver && *receiver)
                             {
                                 (*receiver)(std::move(bytes));
                             }
                         });
    }

    std::shared_ptr<State> m_state;
    State::OutputConnection m_connection;
};

MemoryMidiBackend::MemoryMidiBackend() : m_state(std::make_shared<State>()) {}

MemoryMidiBackend::~MemoryMidiBackend()
{
    std::thread thread;
    {
        std::lock_guard<std::mutex> guard(m_state->mutex);
        m_state->quit = true;
        thread = std::move(m_state->thread);
        m_state->wake.notify_all();
        m_state->progress.notify_all();
    }
    if (!thread.joinable())
    {
        return;
    }
    // The delivery thread finishes what was queued, then ends.
    if (thread.get_id() == std::this_thread::get_id())
    {
        thread.detach();
    }
    else
    {
        thread.join();
    }
}

MemoryMidiBackend::DeviceHandle MemoryMidiBackend::AddInputDevice(std::string name)
{
    std::unique_lock<std::mutex> lock(m_state->mutex);
    auto device = std::make_shared<State::Device>();
    device->handle = m_state->nextHandle++;
    device->direction = Direction::Input;
    device->name = std::move(name);
    m_state->inputs.push_back(device);
    m_state->ReportChange(lock);
    return device->handle;
}

MemoryMidiBackend::DeviceHandle MemoryMidiBackend::AddOutputDevice(std::string name,
                                                                   Receiver receiver)
{
    std::unique_lock<std::mutex> lock(m_state->mutex);
    auto device = std::make_shared<State::Device>();
    device->handle = m_state->nextHandle++;
    device->direction = Direction::Output;
    device->name = std::move(name);
    device->receiver = std::make_shared<const Receiver>(std::move(receiver));
    m_state->outputs.push_back(device);
    m_state->ReportChange(lock);
    return device->handle;
}

void MemoryMidiBackend::RemoveDevice(DeviceHandle handle)
{
    std::unique_lock<std::mutex> lock(m_state->mutex);
    auto device = m_state->Find(handle);
    if (!device)
    {
        return;
    }
    device->removed = true;
    auto& list = device->direction == Direction::Input ? m_state->inputs : m_state->outputs;
    list.erase(std::remove(list.begin(), list.end(), device), list.end());
    m_state->progress.notify_all(); // a send waiting on the stalled device gives up
    m_state->ReportChange(lock);
}

bool MemoryMidiBackend::Write(DeviceHandle inputDevice, std::span<const uint8_t> bytes)
{
    std::unique_lock<std::mutex> lock(m_state->mutex);
    auto device = m_state->Find(inputDevice);
    if (!device || device->direction != Direction::Input)
    {
        return false;
    }
    m_state->Enqueue(lock, [state = m_state.get(), device,
                            copy = std::vector<uint8_t>(bytes.begin(), bytes.end())]
                     { state->Feed(device, copy); });
    return true;
}

void MemoryMidiBackend::SetStalled(DeviceHandle outputDevice, bool stalled)
{
    std::lock_guard<std::mutex> guard(m_state->mutex);
    auto device = m_state->Find(outputDevice);
    if (device && device->direction == Direction::Output)
    {
        device->stalled = stalled;
        m_state->progress.notify_all();
    }
}

void MemoryMidiBackend::Flush()
{
    std::unique_lock<std::mutex> lock(m_state->mutex);
    if (m_state->OnDeliveryThread())
    {
        return; // a callback cannot wait for itself
    }
    const uint64_t target = m_state->queued;
    m_state->progress.wait(lock, [&] { return m_state->done >= target; });
}

uint32_t MemoryMidiBackend::GetInputCount()
{
    std::lock_guard<std::mutex> guard(m_state->mutex);
    return static_cast<uint32_t>(m_state->inputs.size());
}

uint32_t MemoryMidiBackend::GetOutputCount()
{
    std::lock_guard<std::mutex> guard(m_state->mutex);
    return static_cast<uint32_t>(m_state->outputs.size());
}

bool MemoryMidiBackend::GetInputName(int device, std::string& name)
{
    std::lock_guard<std::mutex> guard(m_state->mutex);
    if (device < 0 || static_cast<size_t>(device) >= m_state->inputs.size())
    {
        return false;
    }
    name = m_state->inputs[static_cast<size_t>(device)]->name;
    return true;
}

bool MemoryMidiBackend::GetOutputName(int device, std::string& name)
{
    std::lock_guard<std::mutex> guard(m_state->mutex);
    if (device < 0 || static_cast<size_t>(device) >= m_state->outputs.size())
    {
        return false;
    }
    name = m_state->outputs[static_cast<size_t>(device)]->name;
    return true;
}

std::unique_ptr<IMidiInputDevice> MemoryMidiBackend::OpenInput(int device, MidiInCallback callback,
                                                               void* instance)
{
    std::lock_guard<std::mutex> guard(m_state->mutex);
    if (callback == nullptr || device < 0 || static_cast<size_t>(device) >= m_state->inputs.size())
    {
        return nullptr;
    }
    auto connection = std::make_shared<State::InputConnection>();
    connection->device = m_state->inputs[static_cast<size_t>(device)];
    connection->callback = callback;
    connection->instance = instance;
    m_state->connections.push_back(connection);
    return std::make_unique<State::Input>(m_state, std::move(connection));
}

std::unique_ptr<IMidiOutputDevice> MemoryMidiBackend::OpenOutput(int device)
{
    std::lock_guard<std::mutex> guard(m_state->mutex);
    if (device < 0 || static_cast<size_t>(device) >= m_state->outputs.size())
    {
        return nullptr;
    }
    return std::make_unique<State::Output>(m_state, m_state->outputs[static_cast<size_t>(device)]);
}

void MemoryMidiBackend::SetDeviceChangeHandler(std::function<void()> handler)
{
    std::lock_guard<std::mutex> guard(m_state->mutex);
    m_state->changeHandler = std::make_shared<const std::function<void()>>(std::move(handler));
}
