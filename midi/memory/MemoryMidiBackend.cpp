/*
 * Simulates MIDI devices in memory: bytes written to an input reach the connections opened on it,
 * and messages sent to an output reach its receiver. Both travel as tasks on one delivery thread,
 * posted under the state's mutex so that their order is the order in which callers took it. A task
 * holds the mutex only while it looks up its targets and calls them after releasing it. Removal,
 * cancelling, closing and the back-end's end set flags under the mutex and wake the sends that a
 * stall holds.
 */
#include "midi/memory/MemoryMidiBackend.h"

#include "midi/DeliveryThread.h"
#include "midi/DeviceChangeNotifier.h"
#include "midi/InputConnection.h"
#include "midi/InputDevice.h"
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

// The mutex is not recursive. Find expects the caller to hold it, while NameOf, Feed and Forget
// take it themselves and must be called without it.
struct MemoryMidiBackend::State : std::enable_shared_from_this<MemoryMidiBackend::State>
{
    class Output;

    // Shared by the lists, the openings, the output connections and queued tasks, so it stays
    // valid after removal; `removed` tells those holders that it has left the lists.
    struct Device
    {
        DeviceHandle handle = 0;
        Direction direction = Direction::Input;
        std::string name;
        // Shared so that a task can copy the pointer under the mutex and call the receiver without
        // it. Null for an input device.
        std::shared_ptr<const Receiver> receiver;
        bool stalled = false;
        bool removed = false;
        // A count and not a flag, since several connections to one device may be waiting at once.
        int stalledSends = 0; // sends waiting for the stall to end
    };

    // One opening of an input device.
    struct Opening
    {
        std::shared_ptr<Device> device;
        std::shared_ptr<InputConnection> connection;
    };

    // The state of one opened output. Both flags are guarded by the state's mutex and are not
    // cleared once set, so a cancelled connection refuses further sends; another connection to the
    // same device is unaffected.
    struct OutputConnection
    {
        std::shared_ptr<Device> device;
        bool closed = false;
        bool cancelled = false;
    };

    std::shared_ptr<DeliveryThread> delivery = std::make_shared<DeliveryThread>();
    std::shared_ptr<DeviceChangeNotifier> changes = std::make_shared<DeviceChangeNotifier>();

    std::mutex mutex; // guards everything below
    // A send held by a stall waits for the stall to end or for its connection to become unusable;
    // WaitForStalledSend waits for such a send to begin. Both follow the same stall, so they share
    // one condition.
    std::condition_variable stallChanged;
    bool ended = false;
    // Starts at 1 because 0 means "no such device" in OutputHandle. Inputs and outputs draw from
    // the same counter, so a handle identifies one device across both lists.
    DeviceHandle nextHandle = 1;
    std::vector<std::shared_ptr<Device>> inputs;
    std::vector<std::shared_ptr<Device>> outputs;
    std::vector<Opening> openings;

    void ReportChange()
    {
        // Callers hold the mutex here, so the notice is queued instead of given on the spot. The
        // task keeps the notifier alive by its own pointer.
        delivery->Post([changes = changes] { changes->Notify(); });
    }

    // A removed device is in neither list, so its old handle finds nothing.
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

    // The list comes by reference and is read only once the mutex is held; `name` is left alone
    // when the index is out of range.
    bool NameOf(const std::vector<std::shared_ptr<Device>>& list, int device, std::string& name)
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (device < 0 || static_cast<size_t>(device) >= list.size())
        {
            return false;
        }
        name = list[static_cast<size_t>(device)]->name;
        return true;
    }

    void Feed(const std::shared_ptr<Device>& device, const std::vector<uint8_t>& bytes)
    {
        // The targets are copied so that the connections are fed without the mutex; a callback
        // that used the back-end would deadlock otherwise. The copies also keep a connection alive
        // if it is forgotten meanwhile. Openings are looked up at delivery, so one made after the
        // write but before this task still gets the bytes.
        std::vector<std::shared_ptr<InputConnection>> targets;
        {
            std::lock_guard<std::mutex> guard(mutex);
            for (const auto& opening : openings)
            {
                if (opening.device == device)
                {
                    targets.push_back(opening.connection);
                }
            }
        }
        for (const auto& connection : targets)
        {
            connection->Feed(bytes);
        }
    }

    void Forget(const InputConnection* connection)
    {
        std::lock_guard<std::mutex> guard(mutex);
        std::erase_if(openings, [&](const Opening& opening)
                      { return opening.connection.get() == connection; });
    }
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
        m_state->stallChanged.notify_all();
    }

    void Cancel() override
    {
        std::lock_guard<std::mutex> guard(m_state->mutex);
        m_connection.cancelled = true;
        m_state->stallChanged.notify_all(); // a send held by a stall gives up
    }

    bool SendSysEx(const uint8_t* data, uint32_t length, std::chrono::milliseconds limit) override
    {
        if (data == nullptr || length == 0)
        {
            return false;
        }
        // Copied because delivery happens later, when the caller's buffer may be gone.
        std::vector<uint8_t> message(data, data + length);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock<std::mutex> lock(m_state->mutex);
        auto& device = *m_connection.device;
        // Without a stall the message is accepted at once, whatever the limit. If the connection
        // is already unusable the wait is skipped and the test below refuses.
        bool taken = !device.stalled;
        if (!taken && Usable())
        {
            ++device.stalledSends;
            // Wakes WaitForStalledSend, which watches the count just raised.
            m_state->stallChanged.notify_all();
            // The wait releases the mutex, so that SetStalled, Cancel or RemoveDevice can get in.
            // It returns the condition's value: false means the limit passed with the stall still
            // on.
            taken = m_state->stallChanged.wait_until(lock, deadline,
                                                     [&] { return !device.stalled || !Usable(); });
            --device.stalledSends;
        }
        // The wait also ends with true when the connection became unusable, so that must be
        // checked again.
        if (!taken || !Usable())
        {
            return false;
        }
        Send(std::move(message));
        return true;
    }

    bool SendShort(uint32_t message) override
    {
        const uint8_t status = ShortMessageByte(message, 0);
        const int length = MidiDataLength(status);
        // A negative length marks a status that cannot go out as a short message. Otherwise it
        // counts the data bytes after the status: a length of 2 gives a message of three bytes.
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
        // The stall is not consulted: only SendSysEx is held by it.
        if (!Usable())
        {
            return false;
        }
        Send(std::move(bytes));
        return true;
    }

private:
    // Reads flags that other threads set, so the caller must hold the state's mutex.
    bool Usable() const
    {
        return !m_connection.closed && !m_connection.cancelled && !m_connection.device->removed &&
               !m_state->ended;
    }

    // Called under the state's mutex, so that messages arrive in the order the sends took it.
    void Send(std::vector<uint8_t> message)
    {
        // The task holds the state and the device itself and does not refer to this object, so a
        // message already accepted is still delivered after the output is closed or cancelled. It
        // is mutable so that the bytes can be moved on to the receiver.
        m_state->delivery->Post(
            [state = m_state, device = m_connection.device, bytes = std::move(message)]() mutable
            {
                std::shared_ptr<const MemoryMidiBackend::Receiver> receiver;
                {
                    std::lock_guard<std::mutex> guard(state->mutex);
                    // Removal does reach messages still in the queue: they are dropped here.
                    if (device->removed)
                    {
                        return;
                    }
                    receiver = device->receiver;
                }
                // A device added with an empty receiver accepts messages and discards them.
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
    {
        // The scope ends before Stop: tasks still queued need this mutex, and stopping the thread
        // while holding it could deadlock.
        std::lock_guard<std::mutex> guard(m_state->mutex);
        m_state->ended = true;
        m_state->stallChanged.notify_all();
    }
    // The delivery thread finishes what was queued, then ends.
    m_state->delivery->Stop();
}

MemoryMidiBackend::DeviceHandle MemoryMidiBackend::AddInputDevice(std::string name)
{
    std::unique_lock<std::mutex> lock(m_state->mutex);
    auto device = std::make_shared<State::Device>();
    device->handle = m_state->nextHandle++;
    device->direction = Direction::Input;
    device->name = std::move(name);
    // The device's number is its position in the list, so a new one takes the next free number.
    m_state->inputs.push_back(device);
    m_state->ReportChange();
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
    m_state->ReportChange();
    return device->handle;
}

void MemoryMidiBackend::RemoveDevice(DeviceHandle handle)
{
    std::unique_lock<std::mutex> lock(m_state->mutex);
    // This copy of the pointer keeps the device alive after it is erased from its list.
    auto device = m_state->Find(handle);
    if (!device)
    {
        return;
    }
    // The flag is set before the wake below, so a held send finds itself unusable when it gets the
    // mutex.
    device->removed = true;
    for (const auto& opening : m_state->openings)
    {
        if (opening.device == device)
        {
            // The opening stays in the list; Forget takes it out.
            opening.connection->MarkRemoved();
        }
    }
    auto& list = device->direction == Direction::Input ? m_state->inputs : m_state->outputs;
    // Devices behind it move down one number, while their handles stay the same.
    list.erase(std::remove(list.begin(), list.end(), device), list.end());
    m_state->stallChanged.notify_all(); // a send waiting on the stalled device gives up
    m_state->ReportChange();
}

bool MemoryMidiBackend::Write(DeviceHandle inputDevice, std::span<const uint8_t> bytes)
{
    std::unique_lock<std::mutex> lock(m_state->mutex);
    auto device = m_state->Find(inputDevice);
    if (!device || device->direction != Direction::Input)
    {
        return false;
    }
    // The bytes are copied because the span's storage belongs to the caller. Posting under the
    // mutex keeps concurrent writes in one order. True means queued, even when nothing has the
    // device open.
    m_state->delivery->Post(
        [state = m_state, device, copy = std::vector<uint8_t>(bytes.begin(), bytes.end())]
        { state->Feed(device, copy); });
    return true;
}

void MemoryMidiBackend::SetStalled(DeviceHandle outputDevice, bool stalled)
{
    std::lock_guard<std::mutex> guard(m_state->mutex);
    auto device = m_state->Find(outputDevice);
    // An unknown handle or an input's handle is ignored. Messages accepted before the stall are
    // still delivered.
    if (device && device->direction == Direction::Output)
    {
        device->stalled = stalled;
        m_state->stallChanged.notify_all();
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
    // Returns at once if a send is already held. The local pointer keeps the device valid should
    // it be removed during the wait.
    return m_state->stallChanged.wait_for(lock, limit, [&] { return device->stalledSends > 0; });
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
    // Called without the mutex, which the queued tasks need in order to finish.
    m_state->delivery->Flush();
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
    // Only a reference is formed here; NameOf takes the mutex before reading the list.
    return m_state->NameOf(m_state->inputs, device, name);
}

bool MemoryMidiBackend::GetOutputName(int device, std::string& name)
{
    return m_state->NameOf(m_state->outputs, device, name);
}

std::unique_ptr<IMidiInputDevice> MemoryMidiBackend::OpenInput(int device, MidiInCallback callback,
                                                               void* instance)
{
    std::lock_guard<std::mutex> guard(m_state->mutex);
    if (callback == nullptr || device < 0 || static_cast<size_t>(device) >= m_state->inputs.size())
    {
        return nullptr;
    }
    // Each opening gets a connection of its own, so a device opened twice delivers its bytes to
    // both.
    auto connection = std::make_shared<InputConnection>(callback, instance);
    m_state->openings.push_back({m_state->inputs[static_cast<size_t>(device)], connection});
    // The raw pointer serves only to recognise the opening and is not dereferenced. Forget takes
    // the mutex, so this function must not run while it is held.
    return std::make_unique<InputDevice>(m_state->delivery, connection,
                                         [state = m_state, opened = connection.get()]
                                         { state->Forget(opened); });
}

std::unique_ptr<IMidiOutputDevice> MemoryMidiBackend::OpenOutput(int device)
{
    std::lock_guard<std::mutex> guard(m_state->mutex);
    if (device < 0 || static_cast<size_t>(device) >= m_state->outputs.size())
    {
        return nullptr;
    }
    // Outputs opened on one device share its stall and removal, but each has its own closed and
    // cancelled flags.
    return std::make_unique<State::Output>(m_state, m_state->outputs[static_cast<size_t>(device)]);
}

void MemoryMidiBackend::SetDeviceChangeHandler(std::function<void()> handler)
{
    // The handler runs on the delivery thread and may itself call this, so Replace is told whether
    // that is the case.
    m_state->changes->Replace(std::move(handler), m_state->delivery->OnThread());
}
