#pragma once

#include "midi/MidiBackend.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

// In-process MIDI devices: a test or the simulated pedal adds named devices, writes the bytes
// that the program receives and gets the messages that the program sends. Everything reaches
// the other side on the back-end's own delivery thread, as a driver's callbacks would.
class MemoryMidiBackend : public IMidiBackend
{
public:
    using DeviceHandle = uint64_t;
    // Gets each whole message that the program sent to an output device (SysEx from 0xF0 to
    // 0xF7, or a short message of 1 to 3 bytes), on the delivery thread.
    using Receiver = std::function<void(std::vector<uint8_t> message)>;

    MemoryMidiBackend();
    ~MemoryMidiBackend() override;
    MemoryMidiBackend(const MemoryMidiBackend&) = delete;
    MemoryMidiBackend& operator=(const MemoryMidiBackend&) = delete;

    // The far end's side. Adding and removing devices reports a device change.
    DeviceHandle AddInputDevice(std::string name);
    DeviceHandle AddOutputDevice(std::string name, Receiver receiver);
    void RemoveDevice(DeviceHandle device);
    // Raw MIDI bytes that the program's open inputs of this device receive, in order.
    bool Write(DeviceHandle inputDevice, std::span<const uint8_t> bytes);
    // While stalled, sends to the output device do not complete (a device that takes no bytes).
    void SetStalled(DeviceHandle outputDevice, bool stalled);
    // True once a send to the output device is held by its stall; false when none is within
    // the limit.
    bool WaitForStalledSend(DeviceHandle outputDevice, std::chrono::milliseconds limit);
    // The handle of output device number `device` as OpenOutput numbers them; 0 when none.
    DeviceHandle OutputHandle(int device);
    // Returns when everything written or sent so far has been delivered.
    void Flush();

    uint32_t GetInputCount() override;
    uint32_t GetOutputCount() override;
    bool GetInputName(int device, std::string& name) override;
    bool GetOutputName(int device, std::string& name) override;
    std::unique_ptr<IMidiInputDevice> OpenInput(int device, MidiInCallback callback,
                                                void* instance) override;
    std::unique_ptr<IMidiOutputDevice> OpenOutput(int device) override;
    void SetDeviceChangeHandler(std::function<void()> handler) override;

private:
    struct State;
    std::shared_ptr<State> m_state;
};
