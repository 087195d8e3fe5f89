#pragma once

#include "midi/MidiBackend.h"
#include "midi/alsa/SendPacing.h"

#include <chrono>
#include <memory>
#include <string>

// MIDI devices as the ALSA sequencer shows them. Every other client with a port that others may
// subscribe to is a device, named by its client name (identical names numbered, see
// ArrangeDevices); the system client is not. The back-end is a client of its own with one port
// for each open device, subscribed to that device, and one thread that delivers what arrives
// and watches the system's announcements of clients and ports coming and going.
// Without a sequencer (no sound support) there are no devices and every open fails.
class AlsaMidiBackend : public IMidiBackend
{
public:
    struct Options
    {
        std::string clientName = "updater";
        // The program always sends at the default pacing; tests vary it.
        SendPacing pacing;
        // Announcements within this time of each other are reported as one device change.
        std::chrono::milliseconds settle{100};
    };

    AlsaMidiBackend();
    explicit AlsaMidiBackend(Options options);
    ~AlsaMidiBackend() override;
    AlsaMidiBackend(const AlsaMidiBackend&) = delete;
    AlsaMidiBackend& operator=(const AlsaMidiBackend&) = delete;

    // False when there is no sequencer to talk to.
    bool Available() const;
    // Our own client number, -1 without a sequencer.
    int ClientNumber() const;

    uint32_t GetInputCount() override;
    uint32_t GetOutputCount() override;
    bool GetInputName(int device, std::string& name) override;
    bool GetOutputName(int device, std::string& name) override;
    std::unique_ptr<IMidiInputDevice> OpenInput(int device, MidiInCallback callback,
                                                void* instance) override;
    std::unique_ptr<IMidiOutputDevice> OpenOutput(int device) override;
    void SetDeviceChangeHandler(std::function<void()> handler) override;

    struct State;

private:
    std::shared_ptr<State> m_state;
};
