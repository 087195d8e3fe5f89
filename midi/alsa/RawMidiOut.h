#pragma once

#include <alsa/asoundlib.h>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

// The output substream of a card's raw MIDI device: unlike the sequencer's bridge, it gives
// flow control, since bytes leave only as fast as the device takes them. Kernel 6.1 marks
// buffer space filled before it copies the bytes in, while the card may already send from it:
// a write while output runs can send stale bytes. So the buffer holds a whole message, the
// message goes in one write into an empty, stopped buffer, and a drain stops the output again
// before the next. The handle never blocks: every wait is ours, bounded and abandonable.
class RawMidiOut
{
public:
    using Clock = std::chrono::steady_clock;

    static constexpr size_t kBufferBytes = 65536;

    // The substream behind the sequencer port numbered `port`, named `portName`, of the client of
    // card `card`; null, with `error` telling why and naming the device, when the port stands
    // for no such substream or the substream cannot be opened as needed.
    static std::unique_ptr<RawMidiOut> Open(int card, int port, const std::string& portName,
                                            std::string& error);
    ~RawMidiOut();
    RawMidiOut(const RawMidiOut&) = delete;
    RawMidiOut& operator=(const RawMidiOut&) = delete;

    // Writes the bytes and waits until the device has taken them all; false when it fails, or
    // when the deadline passes or `abandoned` says so first: then what is left is dropped (a
    // device that is gone refuses that, and its handle is then closed apart).
    bool Send(std::span<const uint8_t> bytes, Clock::time_point deadline,
              const std::function<bool()>& abandoned);

private:
    explicit RawMidiOut(snd_rawmidi_t* handle) : m_handle(handle) {}
    // Waits until the output buffer is empty; false as Send.
    bool AwaitEmpty(Clock::time_point deadline, const std::function<bool()>& abandoned);

    snd_rawmidi_t* const m_handle;
    // Bytes are left in the buffer that nothing can send or drop any more.
    bool m_stranded = false;
};

// The raw MIDI device behind a port of a card's sequencer client, in the kernel's numbering of
// those ports: 32 subdevices to a device.
struct RawMidiAddress
{
    int card = -1;
    int device = 0;
    int subdevice = 0;
};
RawMidiAddress RawMidiAddressOf(int card, int port);
// As alsa-lib names it, e.g. "hw:1,0,0".
std::string RawMidiName(const RawMidiAddress& address);
