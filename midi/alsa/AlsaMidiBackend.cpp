/*
 * Ties the sequencer client, the delivery thread, the open inputs and outputs and the watch
 * together behind the back-end interface. Counts, names and opens ask the client anew at each
 * call, so a device index means a position in the list of that moment and may point elsewhere
 * after a change. All of them depend on the watch having started: otherwise counts are zero and
 * opens fail.
 */
#include "midi/alsa/AlsaMidiBackend.h"

#include "midi/DeliveryThread.h"
#include "midi/DeviceChangeNotifier.h"
#include "midi/alsa/AlsaDeviceWatch.h"
#include "midi/alsa/AlsaInput.h"
#include "midi/alsa/AlsaOutput.h"
#include "midi/alsa/SeqClient.h"

#include <utility>

// The parts are shared with the open device objects, so a device object may outlive the
// back-end: once the back-end is gone its devices refuse sends, deliver nothing, and Reset
// returns the lent buffers on the caller's thread.

AlsaMidiBackend::AlsaMidiBackend() : AlsaMidiBackend(Options{}) {}

// The members are initialized in the order of their declaration, which must keep the client, the
// delivery thread and the notifier ahead of the parts built from them.
AlsaMidiBackend::AlsaMidiBackend(Options options)
    : m_client(std::make_shared<SeqClient>(options.clientName, options.onError)),
      m_delivery(std::make_shared<DeliveryThread>()),
      m_changes(std::make_shared<DeviceChangeNotifier>()),
      m_inputs(std::make_shared<AlsaInputs>(m_client, m_delivery)),
      m_outputs(std::make_shared<AlsaOutputs>(m_client, options.pacing, options.rawOutput)),
      m_watch(std::make_shared<AlsaDeviceWatch>(
          AlsaDeviceWatch::Parts{m_client, m_delivery, m_inputs, m_outputs, m_changes},
          options.settle))
{
    // Without the watch nothing could be delivered: no devices then.
    m_available = m_watch->Start();
}

AlsaMidiBackend::~AlsaMidiBackend()
{
    // The order matters: first nothing more is read or posted, then waiting sends are made to
    // fail, and the delivery thread stops last, when the watch can give it no more work.
    m_watch->Stop();
    m_outputs->End();
    m_delivery->Stop();
}

bool AlsaMidiBackend::Available() const
{
    return m_available;
}

int AlsaMidiBackend::ClientNumber() const
{
    return m_available ? m_client->Self() : -1;
}

uint32_t AlsaMidiBackend::GetInputCount()
{
    return m_available ? static_cast<uint32_t>(m_client->List(SeqDirection::Input).size()) : 0;
}

uint32_t AlsaMidiBackend::GetOutputCount()
{
    return m_available ? static_cast<uint32_t>(m_client->List(SeqDirection::Output).size()) : 0;
}

bool AlsaMidiBackend::GetInputName(int device, std::string& name)
{
    return Name(SeqDirection::Input, device, name);
}

bool AlsaMidiBackend::GetOutputName(int device, std::string& name)
{
    return Name(SeqDirection::Output, device, name);
}

bool AlsaMidiBackend::Name(SeqDirection direction, int device, std::string& name)
{
    SeqDevice found;
    if (!m_available || !m_client->Find(direction, device, found))
    {
        return false;
    }
    // Reached only on success; on failure the caller's string is left as it was.
    name = std::move(found.name);
    return true;
}

std::unique_ptr<IMidiInputDevice> AlsaMidiBackend::OpenInput(int device, MidiInCallback callback,
                                                             void* instance)
{
    SeqDevice found;
    if (!m_available || callback == nullptr || !m_client->Find(SeqDirection::Input, device, found))
    {
        return nullptr;
    }
    // The index is already resolved to a client and port number here, so a change in the list no
    // longer alters which device is meant.
    return m_inputs->Open(found, callback, instance);
}

std::unique_ptr<IMidiOutputDevice> AlsaMidiBackend::OpenOutput(int device)
{
    SeqDevice found;
    if (!m_available || !m_client->Find(SeqDirection::Output, device, found))
    {
        return nullptr;
    }
    return m_outputs->Open(found);
}

void AlsaMidiBackend::SetDeviceChangeHandler(std::function<void()> handler)
{
    m_changes->Replace(std::move(handler), m_delivery->OnThread());
}
