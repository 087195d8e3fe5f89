#pragma once

#include "midi/MidiBackend.h"
#include "midi/alsa/SendPacing.h"
#include "midi/alsa/SeqDeviceList.h"

#include <chrono>
#include <memory>
#include <string>

class AlsaDeviceWatch;
class AlsaInputs;
class AlsaOutputs;
class DeliveryThread;
class DeviceChangeNotifier;
class SeqClient;

// MIDI devices as the ALSA sequencer shows them. Every other client with a port that others may
// subscribe to is a device, named by its client name (identical names numbered, see
// ArrangeDevices); the system client is not. The back-end is a client of its own with one port
// for each open device, subscribed to that device, one thread that reads what arrives and
// watches the system's announcements of clients and ports coming and going, and one that
// delivers it.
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
        // Empty: failures are only seen in the results.
        MidiErrorHandler onError;
        // False: a card is sent to through the sequencer too, paced, as when its raw MIDI
        // device is busy.
        bool rawOutput = true;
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

private:
    bool Name(SeqDirection direction, int device, std::string& name);

    std::shared_ptr<SeqClient> m_client;
    std::shared_ptr<DeliveryThread> m_delivery;
    std::shared_ptr<DeviceChangeNotifier> m_changes;
    std::shared_ptr<AlsaInputs> m_inputs;
    std::shared_ptr<AlsaOutputs> m_outputs;
    std::shared_ptr<AlsaDeviceWatch> m_watch;
    bool m_available = false;
};
