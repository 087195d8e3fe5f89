#pragma once

#include "midi/MidiBackend.h"

#include <chrono>
#include <memory>

class DeliveryThread;
class DeviceChangeNotifier;
class WinmmDeviceWatch;
class WinmmErrors;

// MIDI devices as the multimedia services number and name them. Input arrives on the system's
// callback thread and is delivered, like device changes, on one delivery thread of ours.
class WinmmMidiBackend : public IMidiBackend
{
public:
    struct Options
    {
        // Device-change messages within this time of each other are reported as one change.
        std::chrono::milliseconds settle{100};
        // Empty: failures are only seen in the results.
        MidiErrorHandler onError;
    };

    WinmmMidiBackend();
    explicit WinmmMidiBackend(Options options);
    ~WinmmMidiBackend() override;
    WinmmMidiBackend(const WinmmMidiBackend&) = delete;
    WinmmMidiBackend& operator=(const WinmmMidiBackend&) = delete;

    uint32_t GetInputCount() override;
    uint32_t GetOutputCount() override;
    bool GetInputName(int device, std::string& name) override;
    bool GetOutputName(int device, std::string& name) override;
    std::unique_ptr<IMidiInputDevice> OpenInput(int device, MidiInCallback callback,
                                                void* instance) override;
    std::unique_ptr<IMidiOutputDevice> OpenOutput(int device) override;
    void SetDeviceChangeHandler(std::function<void()> handler) override;

private:
    std::shared_ptr<const WinmmErrors> m_errors;
    std::shared_ptr<DeliveryThread> m_delivery;
    std::shared_ptr<DeviceChangeNotifier> m_changes;
    std::unique_ptr<WinmmDeviceWatch> m_watch;
};
