/*
 * Receives MIDI from one multimedia input device and passes its bytes to an InputConnection. Open
 * creates the opening and Begin opens the device, lends it the buffers and starts it. From then on
 * the system calls InputProc, OnMessage copies the bytes into a task for the delivery thread, and
 * that task feeds them and lends a long message's buffer again. End undoes all this; m_mutex and
 * m_ending settle whether a buffer still goes back to the device or stays here.
 */
#include "midi/winmm/WinmmInput.h"

#include "midi/InputDevice.h"
#include "midi/SysExAssembler.h"

#include <utility>
#include <vector>

namespace
{
// Openings whose device would not close: the system may still call them and fill their buffers.
void KeepForever(std::shared_ptr<WinmmInput> input)
{
    static std::mutex mutex;
    static std::vector<std::shared_ptr<WinmmInput>> kept;
    std::lock_guard guard(mutex);
    kept.push_back(std::move(input));
}
} // namespace

std::unique_ptr<IMidiInputDevice> WinmmInput::Open(UINT device, MidiInCallback callback,
                                                   void* instance,
                                                   std::shared_ptr<DeliveryThread> delivery,
                                                   std::shared_ptr<const WinmmErrors> errors)
{
    auto connection = std::make_shared<InputConnection>(callback, instance);
    // Must be owned by a shared_ptr, because OnMessage and End call shared_from_this.
    auto input = std::make_shared<WinmmInput>(delivery, connection, std::move(errors));
    if (!input->Begin(device))
    {
        // Begin may have stopped halfway, with the device open and some buffers lent; End releases
        // just what was reached.
        input->End();
        return nullptr;
    }
    return std::make_unique<InputDevice>(std::move(delivery), std::move(connection),
                                         [input] { input->End(); });
}

WinmmInput::WinmmInput(std::shared_ptr<DeliveryThread> delivery,
                       std::shared_ptr<InputConnection> connection,
                       std::shared_ptr<const WinmmErrors> errors)
    : m_delivery(std::move(delivery)), m_connection(std::move(connection)),
      m_errors(std::move(errors))
{
}

bool WinmmInput::Begin(UINT device)
{
    MMRESULT result = midiInOpen(&m_handle, device, reinterpret_cast<DWORD_PTR>(&InputProc),
                                 reinterpret_cast<DWORD_PTR>(this), CALLBACK_FUNCTION);
    if (result != MMSYSERR_NOERROR)
    {
        // A null handle tells End that there is nothing to undo.
        m_handle = nullptr;
        m_errors->ReportInput("open the input device", result);
        return false;
    }
    for (Buffer& buffer : m_buffers)
    {
        buffer.header.lpData = buffer.bytes.data();
        buffer.header.dwBufferLength = kBufferSize;
        result = midiInPrepareHeader(m_handle, &buffer.header, sizeof buffer.header);
        if (result != MMSYSERR_NOERROR)
        {
            m_errors->ReportInput("prepare an input buffer", result);
            return false;
        }
        // Counted between preparing and lending, so End unprepares exactly the prepared ones: if
        // the third buffer fails to be lent the count is 3, if it fails to be prepared it is 2.
        ++m_prepared;
        result = midiInAddBuffer(m_handle, &buffer.header, sizeof buffer.header);
        if (result != MMSYSERR_NOERROR)
        {
            m_errors->ReportInput("lend an input buffer", result);
            return false;
        }
    }
    // Started only once the buffers are lent, so a long message that arrives at once has somewhere
    // to go.
    result = midiInStart(m_handle);
    if (result != MMSYSERR_NOERROR)
    {
        m_errors->ReportInput("start the input device", result);
        return false;
    }
    return true;
}

void WinmmInput::End()
{
    {
        std::lock_guard guard(m_mutex);
        // Set before the reset. A hand-back already under way finishes first and later ones do
        // nothing; otherwise a buffer could be lent again after the reset and would still be
        // queued when it is unprepared.
        m_ending = true;
    }
    if (m_handle == nullptr)
    {
        return;
    }
    midiInStop(m_handle);
    // Returns every buffer through the callback; their hand-backs now keep them.
    MMRESULT result = midiInReset(m_handle);
    if (result != MMSYSERR_NOERROR)
    {
        m_errors->ReportInput("reset the input device", result);
    }
    // Failures here are reported but do not end the clean-up, so the close is still tried.
    for (size_t i = 0; i < m_prepared; ++i)
    {
        result = midiInUnprepareHeader(m_handle, &m_buffers[i].header, sizeof(MIDIHDR));
        if (result != MMSYSERR_NOERROR)
        {
            m_errors->ReportInput("unprepare an input buffer", result);
        }
    }
    result = midiInClose(m_handle);
    if (result != MMSYSERR_NOERROR)
    {
        m_errors->ReportInput("close the input device", result);
        KeepForever(shared_from_this());
    }
}

void WinmmInput::HandBack(MIDIHDR* header)
{
    // Held across the check and the lending, so End cannot reset or close the device between the
    // two.
    std::lock_guard guard(m_mutex);
    if (m_ending)
    {
        return;
    }
    header->dwBytesRecorded = 0;
    const MMRESULT result = midiInAddBuffer(m_handle, header, sizeof(MIDIHDR));
    if (result != MMSYSERR_NOERROR)
    {
        // There is no second try: this buffer stays unused for the rest of the opening.
        m_errors->ReportInput("lend an input buffer", result);
    }
}

void CALLBACK WinmmInput::InputProc(HMIDIIN, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                                    DWORD_PTR)
{
    reinterpret_cast<WinmmInput*>(instance)->OnMessage(message, param1);
}

void WinmmInput::OnMessage(UINT message, DWORD_PTR param1)
{
    std::vector<uint8_t> bytes;
    MIDIHDR* header = nullptr;
    switch (message)
    {
    case MIM_DATA:
    {
        const auto packed = static_cast<uint32_t>(param1);
        const int dataLength = MidiDataLength(ShortMessageByte(packed, 0));
        // No length is known for this first byte, so the message is dropped.
        if (dataLength < 0)
        {
            return;
        }
        // Counts the status byte as well: a Note On has two data bytes, so i runs 0, 1, 2 and
        // three bytes are copied.
        for (int i = 0; i <= dataLength; ++i)
        {
            bytes.push_back(ShortMessageByte(packed, i));
        }
        break;
    }
    case MIM_LONGDATA:
    case MIM_LONGERROR:
        // An error buffer holds the start of a message that was cut: fed as it is, the message
        // ends in an error at the next status byte, as any cut message does.
        header = reinterpret_cast<MIDIHDR*>(param1);
        // A buffer returned with nothing recorded gives an empty vector, and its task still goes
        // on to HandBack.
        bytes.assign(header->lpData, header->lpData + header->dwBytesRecorded);
        break;
    default:
        return;
    }
    // The task's share of this object keeps the buffer that header points into alive until the
    // task has run, even if the device object is gone by then. For a short message header is null
    // and nothing is handed back.
    m_delivery->Post(
        [self = shared_from_this(), bytes = std::move(bytes), header]
        {
            self->m_connection->Feed(bytes);
            if (header != nullptr)
            {
                self->HandBack(header);
            }
        });
}
