#include "midi/CDxMidiOut.h"

#include "midi/DeviceName.h"

#include <string>

CDxMidiOut::CDxMidiOut(IMidiBackend& backend) : m_backend(backend) {}

CDxMidiOut::~CDxMidiOut()
{
    Close();
}

int CDxMidiOut::Open(int device)
{
    std::lock_guard<std::mutex> guard(m_sendLock);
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
    m_hMidiOut = m_backend.OpenOutput(device);
    return m_hMidiOut != nullptr ? 1 : 0;
}

int CDxMidiOut::Close()
{
    std::lock_guard<std::mutex> guard(m_sendLock);
    if (m_hMidiOut == nullptr)
    {
        return 0;
    }
    m_hMidiOut.reset();
    return 1;
}

int CDxMidiOut::SendLongMsg(MidiHeader* header)
{
    // Held for the whole send, so that messages never interleave and Close waits for a send.
    std::lock_guard<std::mutex> guard(m_sendLock);
    if (m_hMidiOut == nullptr)
    {
        return 0;
    }
    if (header == nullptr || header->data == nullptr || header->bufferLength == 0)
    {
        return 0;
    }
    // Bounded: a device that stops taking bytes fails the send instead of hanging the sender.
    if (!m_hMidiOut->SendSysEx(header->data, header->bufferLength,
                               m_sendBound.For(header->bufferLength)))
    {
        return 0;
    }
    header->flags |= kMidiHeaderDone;
    return 1;
}

int CDxMidiOut::SendShortMsg(uint32_t message)
{
    std::lock_guard<std::mutex> guard(m_sendLock);
    if (m_hMidiOut == nullptr)
    {
        return 0;
    }
    return m_hMidiOut->SendShort(message) ? 1 : 0;
}

int CDxMidiOut::SendShortMsg(uint8_t status, uint8_t data1, uint8_t data2)
{
    return SendShortMsg(static_cast<uint32_t>(status) | (static_cast<uint32_t>(data1) << 8) |
                        (static_cast<uint32_t>(data2) << 16));
}

void CDxMidiOut::GetDeviceName(int device, char (&name)[kNameBufferSize])
{
    std::string full;
    if (!m_backend.GetOutputName(device, full))
    {
        full.clear();
    }
    CopyDeviceName(full, name, kNameBufferSize);
}

uint32_t CDxMidiOut::GetDeviceCount()
{
    return m_backend.GetOutputCount();
}

void CDxMidiOut::SetSendBound(const SendBound& bound)
{
    std::lock_guard<std::mutex> guard(m_sendLock);
    m_sendBound = bound;
}
