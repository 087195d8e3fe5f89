#include "midi/winmm/WinmmMidiBackend.h"

#include "midi/DeliveryThread.h"
#include "midi/DeviceChangeNotifier.h"
#include "midi/winmm/WinmmDeviceWatch.h"
#include "midi/winmm/WinmmInput.h"
#include "midi/winmm/WinmmOutput.h"
#include "midi/winmm/WinmmText.h"

#include <utility>

// The parts are shared with the open device objects, so a device object may outlive the
// back-end: once the back-end is gone its inputs deliver nothing.

WinmmMidiBackend::WinmmMidiBackend() : WinmmMidiBackend(Options{}) {}

WinmmMidiBackend::WinmmMidiBackend(Options options)
    : m_errors(std::make_shared<const WinmmErrors>(std::move(options.onError))),
      m_delivery(std::make_shared<DeliveryThread>()),
      m_changes(std::make_shared<DeviceChangeNotifier>()),
      m_watch(std::make_unique<WinmmDeviceWatch>(m_delivery, m_changes, options.settle))
{
    // Without the watch the devices still work; only their changes go unreported.
    m_watch->Start();
}

WinmmMidiBackend::~WinmmMidiBackend()
{
    m_watch->Stop();
    m_delivery->Stop();
}

uint32_t WinmmMidiBackend::GetInputCount()
{
    return midiInGetNumDevs();
}

uint32_t WinmmMidiBackend::GetOutputCount()
{
    return midiOutGetNumDevs();
}

bool WinmmMidiBackend::GetInputName(int device, std::string& name)
{
    MIDIINCAPSW caps = {};
    if (device < 0 ||
        midiInGetDevCapsW(static_cast<UINT_PTR>(device), &caps, sizeof caps) != MMSYSERR_NOERROR)
    {
        return false;
    }
    name = Utf8FromWide(caps.szPname, MAXPNAMELEN);
    return true;
}

bool WinmmMidiBackend::GetOutputName(int device, std::string& name)
{
    MIDIOUTCAPSW caps = {};
    if (device < 0 ||
        midiOutGetDevCapsW(static_cast<UINT_PTR>(device), &caps, sizeof caps) != MMSYSERR_NOERROR)
    {
        return false;
    }
    name = Utf8FromWide(caps.szPname, MAXPNAMELEN);
    return true;
}

std::unique_ptr<IMidiInputDevice> WinmmMidiBackend::OpenInput(int device, MidiInCallback callback,
                                                              void* instance)
{
    // The mapper's number (-1) opens no input: there is no input mapper.
    if (device < 0 || callback == nullptr)
    {
        return nullptr;
    }
    return WinmmInput::Open(static_cast<UINT>(device), callback, instance, m_delivery, m_errors);
}

std::unique_ptr<IMidiOutputDevice> WinmmMidiBackend::OpenOutput(int device)
{
    // -1 is the system's number for its output mapper, which it opens where one exists.
    return WinmmOutput::Open(static_cast<UINT>(device), m_errors);
}

void WinmmMidiBackend::SetDeviceChangeHandler(std::function<void()> handler)
{
    m_changes->Replace(std::move(handler), m_delivery->OnThread());
}
