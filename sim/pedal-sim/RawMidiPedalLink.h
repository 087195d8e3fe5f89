#pragma once

#include "sim/PedalRunner.h"

#include <alsa/asoundlib.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// The pedal on a raw MIDI device, such as the card of a USB MIDI gadget: what the host sends
// arrives there, and answers written there go to the host. When the device goes away (the host
// unbinds the gadget) the link waits for it to come back and opens it again.
class RawMidiPedalLink : public PedalLink
{
public:
    using Receiver = std::function<void(const SimulatedPedal::Message&)>;
    using Reconnected = std::function<void()>;

    // Null, with the reason, when the device does not open.
    static std::unique_ptr<RawMidiPedalLink> Open(const std::string& device, std::string& error);
    ~RawMidiPedalLink() override;
    RawMidiPedalLink(const RawMidiPedalLink&) = delete;
    RawMidiPedalLink& operator=(const RawMidiPedalLink&) = delete;

    // Reads on a thread of its own: every whole SysEx goes to `receive`, and `reconnected` is
    // called when the device is open again after it went away.
    bool Start(Receiver receive, Reconnected reconnected);
    void Stop();

    // Writes the whole message and waits until the device has taken it.
    bool Send(const SimulatedPedal::Message& message) override;
    bool Replugs() const override { return false; }
    void Unplug() override {}
    void Plug() override {}

private:
    RawMidiPedalLink(std::string device, int wakeFd);
    bool Connect(std::string* error);
    void Disconnect();
    void Read(const Receiver& receive, const Reconnected& reconnected);
    // Waits, the lock held, until the device has taken every byte of the output buffer.
    bool AwaitEmpty(std::chrono::steady_clock::time_point deadline);

    const std::string m_device;
    const int m_wakeFd;

    // The handles, opened and closed by the reading thread; the output is used under the lock.
    std::mutex m_lock;
    snd_rawmidi_t* m_in = nullptr;
    snd_rawmidi_t* m_out = nullptr;

    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
