#include "midi/CDxMidiOut.h"

#include "midi/DeviceName.h"

#include <string>

CDxMidiOut::CDxMidiOut(MidiBackendRef backend) : m_backend(backend) {}

CDxMidiOut::~CDxMidiOut()
{
    Close();
}

int CDxMidiOut::Open(int device)
{
    std::unique_lock<std::mutex> lock(m_sendLock);
    WaitUntilIdle(lock);
    if (m_hMidiOut != nullptr)
    {
        if (device == m_deviceId)
        {
            return 1;
        }
        m_hMidiOut.reset();
    }
    // Stored before the attempt: after a failure it names the device that failed.
    m_deviceId = device;
    m_hMidiOut = m_backend.Get().OpenOutput(device);
    return m_hMidiOut != nullptr ? 1 : 0;
}

int CDxMidiOut::Close()
{
    std::unique_lock<std::mutex> lock(m_sendLock);
    // A message under way is let finish, as a device that takes bytes finishes it well within
    // the grace; one that stopped taking them is cancelled, with every send after it, rather
    // than holding the close (and the program's exit) for the send bound.
    if (!m_sendEnded.wait_for(lock, kCloseGrace, [this] { return !m_sending; }))
    {
        m_hMidiOut->Cancel();
        WaitUntilIdle(lock);
    }
    if (m_hMidiOut == nullptr)
    {
        return 0;
    }
    m_hMidiOut.reset();
    return 1;
}

void CDxMidiOut::WaitUntilIdle(std::unique_lock<std::mutex>& lock)
{
    m_sendEnded.wait(lock, [this] { return !m_sending; });
}

IMidiOutputDevice* CDxMidiOut::BeginSend(SendBound* bound)
{
    std::unique_lock<std::mutex> lock(m_sendLock);
    WaitUntilIdle(lock);
    if (m_hMidiOut == nullptr)
    {
        return nullptr;
    }
    m_sending = true;
    if (bound != nullptr)
    {
        *bound = m_sendBound;
    }
    return m_hMidiOut.get();
}

void CDxMidiOut::EndSend()
{
    {
        std::lock_guard<std::mutex> guard(m_sendLock);
        m_sending = false;
    }
    m_sendEnded.notify_all();
}

int CDxMidiOut::SendLongMsg(MidiHeader* header)
{
    // The port is held for the whole send, so that messages never interleave and Close waits
    // for a send.
    SendBound bound;
    IMidiOutputDevice* device = BeginSend(&bound);
    if (device == nullptr)
    {
        return 0;
    }
    int result = 0;
    // Bounded: a device that stops taking bytes fails the send instead of hanging the sender.
    if (header != nullptr && header->data != nullptr && header->bufferLength != 0 &&
        device->SendSysEx(header->data, header->bufferLength, bound.For(header->bufferLength)))
    {
        header->flags |= kMidiHeaderDone;
        result = 1;
    }
    EndSend();
    return result;
}

int CDxMidiOut::SendShortMsg(uint32_t message)
{
    IMidiOutputDevice* device = BeginSend(nullptr);
    if (device == nullptr)
    {
        return 0;
    }
    const int result = device->SendShort(message) ? 1 : 0;
    EndSend();
    return result;
}

int CDxMidiOut::SendShortMsg(uint8_t status, uint8_t data1, uint8_t data2)
{
    return SendShortMsg(PackShortMessage(status, data1, data2));
}

void CDxMidiOut::GetDeviceName(int device, char (&name)[kNameBufferSize])
{
    std::string full;
    if (!m_backend.Get().GetOutputName(device, full))
    {
        full.clear();
    }
    CopyDeviceName(full, name, kNameBufferSize);
}

uint32_t CDxMidiOut::GetDeviceCount()
{
    return m_backend.Get().GetOutputCount();
}

void CDxMidiOut::SetSendBound(const SendBound& bound)
{
    std::lock_guard<std::mutex> guard(m_sendLock);
    m_sendBound = bound;
}
