#include "midi/memory/MemoryMidiBackend.h"

#include "midi/DeviceChangeNotifier.h"
#include "midi/SysExAssembler.h"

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
        int stalledSends = 0; // sends waiting for the stall to end
    };

    // One opening of an input device. The assembler is fed on the delivery thread only (or on
    // the caller's thread once there is no delivery thread).
    struct InputConnection
    {
        InputConnection(std::shared_ptr<Device> opened, MidiInCallback callback, void* instance)
            : device(std::move(opened)), assembler(callback, instance)
        {
        }

        std::shared_ptr<Device> device;
        SysExAssembler assembler;
        bool closed = false; // under State::mutex
    };

    struct OutputConnection
    {
        std::shared_ptr<Device> device;
        bool closed = false;
        bool cancelled = false;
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
    DeviceChangeNotifier changes;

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
        Enqueue(lock, [this] { changes.Notify(); });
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

    void ResetNow(InputConnection& connection)
    {
        const InputConnection* previous = nullptr;
        if (!Enter(connection, previous))
        {
            return;
        }
        connection.assembler.ReturnAll();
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
            connection->assembler.Feed(bytes);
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
        std::lock_guard<std::mutex> guard(m_state->mutex);
        if (m_connection->closed)
        {
            return false;
        }
        return m_connection->assembler.Lend(header);
    }

    bool Start() override
    {
        std::lock_guard<std::mutex> guard(m_state->mutex);
        if (m_connection->closed)
        {
            return false;
        }
        // A removed device stays silent, whatever its opener does.
        m_connection->assembler.SetReceiving(!m_connection->device->removed);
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
        m_connection->assembler.SetReceiving(false);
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
        m_connection->assembler.Forget();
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

    void Cancel() override
    {
        std::lock_guard<std::mutex> guard(m_state->mutex);
        m_connection.cancelled = true;
        m_state->progress.notify_all(); // a send held by a stall gives up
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
        auto& device = *m_connection.device;
        bool taken = !device.stalled;
        if (!taken && Usable())
        {
            ++device.stalledSends;
            m_state->progress.notify_all();
            taken = m_state->progress.wait_until(lock, deadline,
                                                 [&] { return !device.stalled || !Usable(); });
            --device.stalledSends;
        }
        if (!taken || !Usable())
        {
            return false;
        }
        Send(lock, std::move(message));
        return true;
    }

    bool SendShort(uint32_t message) override
    {
        const uint8_t status = ShortMessageByte(message, 0);
        const int length = MidiDataLength(status);
        if (length < 0)
        {
            return false;
        }
        std::vector<uint8_t> bytes{status};
        for (int i = 1; i <= length; ++i)
        {
            bytes.push_back(ShortMessageByte(message, i));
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
        return !m_connection.closed && !m_connection.cancelled && !m_connection.device->removed &&
               !m_state->quit;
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
    for (const auto& connection : m_state->connections)
    {
        if (connection->device == device)
        {
            connection->assembler.SetReceiving(false); // not even the rest of a write
        }
    }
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

bool MemoryMidiBackend::WaitForStalledSend(DeviceHandle outputDevice,
                                           std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(m_state->mutex);
    auto device = m_state->Find(outputDevice);
    if (!device || device->direction != Direction::Output)
    {
        return false;
    }
    return m_state->progress.wait_for(lock, limit, [&] { return device->stalledSends > 0; });
}

MemoryMidiBackend::DeviceHandle MemoryMidiBackend::OutputHandle(int device)
{
    std::lock_guard<std::mutex> guard(m_state->mutex);
    if (device < 0 || static_cast<size_t>(device) >= m_state->outputs.size())
    {
        return 0;
    }
    return m_state->outputs[static_cast<size_t>(device)]->handle;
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
    auto connection = std::make_shared<State::InputConnection>(
        m_state->inputs[static_cast<size_t>(device)], callback, instance);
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
    bool onOwnThread = false;
    {
        std::lock_guard<std::mutex> guard(m_state->mutex);
        onOwnThread = m_state->OnDeliveryThread();
    }
    m_state->changes.Replace(std::move(handler), onOwnThread);
}
