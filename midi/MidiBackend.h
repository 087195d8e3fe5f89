#pragma once

// The one place where the program meets an operating system's MIDI services. Devices are
// numbered from 0 separately for input and output, in a stable order; the port classes
// (CDxMidiIn, CDxMidiOut) build the program's behaviour on top of this small interface.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// A buffer lent to an input device, or a message handed to an output device, in the manner
// of a driver's MIDI header.
struct MidiHeader
{
    uint8_t* data = nullptr;
    uint32_t bufferLength = 0;
    uint32_t bytesRecorded = 0;
    uint32_t flags = 0;
};

constexpr uint32_t kMidiHeaderDone = 0x1;

enum class MidiInEvent
{
    ShortData, // param: a short message packed as PackShortMessage does
    LongData,  // param: the MidiHeader* being returned, done flag set
    LongError, // param: the MidiHeader* being returned; the SysEx in it was cut short
};

// A short message as one value: status in bits 0-7, data 1 in bits 8-15, data 2 in bits 16-23,
// bits 24-31 zero. Input callbacks get it so, and output devices take it so.
constexpr uint32_t PackShortMessage(uint8_t status, uint8_t data1, uint8_t data2)
{
    return static_cast<uint32_t>(status) | (static_cast<uint32_t>(data1) << 8) |
           (static_cast<uint32_t>(data2) << 16);
}

// Byte `index` (0: status, 1 and 2: data) of a packed short message.
constexpr uint8_t ShortMessageByte(uint32_t message, int index)
{
    return static_cast<uint8_t>((message >> (8 * index)) & 0xFF);
}

// Told why a call to the operating system's MIDI services failed, as "cannot <operation>: <the
// system's text>", on whichever thread made the call. The program's own texts do not change.
using MidiErrorHandler = std::function<void(const std::string& reason)>;

// The reason as a MidiErrorHandler gets it.
inline std::string CannotText(const std::string& operation, const std::string& systemText)
{
    return "cannot " + operation + ": " + systemText;
}

// Runs on a thread of the back-end, never two at once for one open device.
using MidiInCallback = void (*)(void* instance, MidiInEvent event, uintptr_t param);

class IMidiInputDevice
{
public:
    virtual ~IMidiInputDevice() = default;

    // Lends a buffer; SysEx bytes fill lent buffers in turn, each returned through the callback
    // when it is full, when its message ends, or when the device is reset.
    virtual bool AddBuffer(MidiHeader* header) = 0;
    virtual bool Start() = 0;
    virtual bool Stop() = 0;
    // Stops reception and returns every lent buffer through the callback, before it returns.
    virtual bool Reset() = 0;
    // After Close returns, the callback is not running and is never called again.
    virtual bool Close() = 0;
};

class IMidiOutputDevice
{
public:
    virtual ~IMidiOutputDevice() = default;

    // Sends one whole SysEx message and returns once its bytes have left. False when the
    // device refuses it or has not taken it within `limit`.
    virtual bool SendSysEx(const uint8_t* data, uint32_t length,
                           std::chrono::milliseconds limit) = 0;
    // Sends one short message packed as PackShortMessage does.
    virtual bool SendShort(uint32_t message) = 0;
    // A send under way, and every later one, fails at once; any thread. For a close that
    // cannot wait for a device that stopped taking bytes.
    virtual void Cancel() = 0;
};

class IMidiBackend
{
public:
    virtual ~IMidiBackend() = default;

    virtual uint32_t GetInputCount() = 0;
    virtual uint32_t GetOutputCount() = 0;
    // The device's full name; false when the number names no device.
    virtual bool GetInputName(int device, std::string& name) = 0;
    virtual bool GetOutputName(int device, std::string& name) = 0;

    // Null when the number names no device or the device does not open.
    virtual std::unique_ptr<IMidiInputDevice> OpenInput(int device, MidiInCallback callback,
                                                        void* instance) = 0;
    virtual std::unique_ptr<IMidiOutputDevice> OpenOutput(int device) = 0;

    // Called on a thread of the back-end whenever MIDI devices come or go. Once this returns,
    // the handler it replaced is not running and never runs again, so that whatever that
    // handler uses may go: it waits for a call in progress, except when it is called on the
    // back-end's thread (from a handler or a callback), which cannot wait for itself. A handler
    // must therefore not wait for a thread that may be replacing it.
    virtual void SetDeviceChangeHandler(std::function<void()> handler) = 0;
};

// The back-end of the operating system that this program was built for.
IMidiBackend& SystemMidiBackend();

// How the system's back-end is made, taken at its first use; later changes do nothing.
struct SystemMidiSettings
{
    // Empty: failures are only seen in the results.
    MidiErrorHandler onError;
    // False: a card is sent to through the sequencer, paced, not through its raw MIDI device.
    bool rawOutput = true;
};
void ConfigureSystemMidiBackend(SystemMidiSettings settings);

// A back-end given at once, or one asked for only when first used (SystemMidiBackend), so that
// an object made before the program starts opens nothing of the MIDI system then.
class MidiBackendRef
{
public:
    MidiBackendRef(IMidiBackend& backend) : m_backend(&backend) {}
    MidiBackendRef(IMidiBackend& (*source)()) : m_source(source) {}

    IMidiBackend& Get() const { return m_backend != nullptr ? *m_backend : m_source(); }

private:
    IMidiBackend* m_backend = nullptr;
    IMidiBackend& (*m_source)() = nullptr;
};
