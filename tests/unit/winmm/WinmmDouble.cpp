#include "WinmmDouble.h"

#include <windows.h>
// After windows.h, which it needs.
#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mmsystem.h>
#include <mutex>

namespace
{

struct InputHandle
{
    unsigned device = 0;
    DWORD_PTR callback = 0;
    DWORD_PTR instance = 0;
    bool started = false;
    std::deque<MIDIHDR*> lent;
    bool inSysEx = false;
};

struct OutputHandle
{
    unsigned device = 0;
    std::vector<MIDIHDR*> held;
};

struct State
{
    std::vector<std::wstring> inputs;
    std::vector<std::wstring> outputs;
    std::vector<bool> removedOutputs;
    std::map<HMIDIIN, std::unique_ptr<InputHandle>> inputHandles;
    std::map<HMIDIOUT, std::unique_ptr<OutputHandle>> outputHandles;
    int preparedInputHeaders = 0;
    bool holdOutput = false;
    std::vector<std::vector<uint8_t>> sent;
    std::vector<uint32_t> sentShort;
};

// Callbacks run under it too: the code under test calls nothing of ours from its callback.
std::recursive_mutex g_lock;
State g_state;

void Call(HMIDIIN handle, InputHandle& input, UINT message, DWORD_PTR param)
{
    auto* proc = reinterpret_cast<void(CALLBACK*)(HMIDIIN, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR)>(
        input.callback);
    proc(handle, message, input.instance, param, 0);
}

void ReturnFront(HMIDIIN handle, InputHandle& input, UINT message)
{
    MIDIHDR* header = input.lent.front();
    input.lent.pop_front();
    header->dwFlags = (header->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
    Call(handle, input, message, reinterpret_cast<DWORD_PTR>(header));
}

void Store(HMIDIIN handle, InputHandle& input, uint8_t byte)
{
    if (input.lent.empty())
    {
        return;
    }
    MIDIHDR* header = input.lent.front();
    header->lpData[header->dwBytesRecorded++] = static_cast<char>(byte);
    if (byte == 0xF7 || header->dwBytesRecorded == header->dwBufferLength)
    {
        ReturnFront(handle, input, MIM_LONGDATA);
    }
}

void Deliver(unsigned device, std::span<const uint8_t> bytes, bool cut)
{
    std::lock_guard guard(g_lock);
    for (auto& [handle, input] : g_state.inputHandles)
    {
        if (input->device != device || !input->started)
        {
            continue;
        }
        size_t i = 0;
        while (i < bytes.size())
        {
            const uint8_t byte = bytes[i];
            if (byte == 0xF0 || (input->inSysEx && byte < 0x80) || byte == 0xF7)
            {
                input->inSysEx = byte != 0xF7;
                Store(handle, *input, byte);
                ++i;
                continue;
            }
            // A short message: status and the data bytes that follow it.
            const size_t length = byte >= 0xF8 ? 1 : ((byte & 0xE0) == 0xC0 ? 2 : 3);
            uint32_t packed = 0;
            for (size_t k = 0; k < length && i + k < bytes.size(); ++k)
            {
                packed |= static_cast<uint32_t>(bytes[i + k]) << (8 * k);
            }
            Call(handle, *input, MIM_DATA, packed);
            i += length;
        }
        if (cut && !input->lent.empty())
        {
            input->inSysEx = false;
            ReturnFront(handle, *input, MIM_LONGERROR);
        }
    }
}

InputHandle* FindInput(HMIDIIN handle)
{
    const auto it = g_state.inputHandles.find(handle);
    return it == g_state.inputHandles.end() ? nullptr : it->second.get();
}

OutputHandle* FindOutput(HMIDIOUT handle)
{
    const auto it = g_state.outputHandles.find(handle);
    return it == g_state.outputHandles.end() ? nullptr : it->second.get();
}

bool Removed(const OutputHandle& output)
{
    return g_state.removedOutputs[output.device];
}

void CopyName(const std::wstring& name, WCHAR (&target)[MAXPNAMELEN])
{
    const size_t length = std::min<size_t>(name.size(), MAXPNAMELEN - 1);
    std::copy_n(name.begin(), length, target);
    target[length] = L'\0';
}

} // namespace

namespace winmm_double
{

void Install(std::vector<std::wstring> inputs, std::vector<std::wstring> outputs)
{
    std::lock_guard guard(g_lock);
    g_state = State{};
    g_state.removedOutputs.assign(outputs.size(), false);
    g_state.inputs = std::move(inputs);
    g_state.outputs = std::move(outputs);
}

void Arrive(unsigned device, std::span<const uint8_t> bytes)
{
    Deliver(device, bytes, false);
}

void ArriveCut(unsigned device, std::span<const uint8_t> bytes)
{
    Deliver(device, bytes, true);
}

int LentInputBuffers()
{
    std::lock_guard guard(g_lock);
    size_t count = 0;
    for (const auto& [handle, input] : g_state.inputHandles)
    {
        count += input->lent.size();
    }
    return static_cast<int>(count);
}

int PreparedInputHeaders()
{
    std::lock_guard guard(g_lock);
    return g_state.preparedInputHeaders;
}

int OpenInputHandles()
{
    std::lock_guard guard(g_lock);
    return static_cast<int>(g_state.inputHandles.size());
}

void HoldOutput(bool hold)
{
    std::lock_guard guard(g_lock);
    g_state.holdOutput = hold;
}

void RemoveOutput(unsigned device)
{
    std::lock_guard guard(g_lock);
    g_state.removedOutputs[device] = true;
}

int HeldOutputMessages()
{
    std::lock_guard guard(g_lock);
    size_t count = 0;
    for (const auto& [handle, output] : g_state.outputHandles)
    {
        count += output->held.size();
    }
    return static_cast<int>(count);
}

int OpenOutputHandles()
{
    std::lock_guard guard(g_lock);
    return static_cast<int>(g_state.outputHandles.size());
}

std::vector<std::vector<uint8_t>> SentMessages()
{
    std::lock_guard guard(g_lock);
    return g_state.sent;
}

std::vector<uint32_t> SentShortMessages()
{
    std::lock_guard guard(g_lock);
    return g_state.sentShort;
}

} // namespace winmm_double

// The functions themselves, with the system's signatures.

UINT WINAPI midiInGetNumDevs()
{
    std::lock_guard guard(g_lock);
    return static_cast<UINT>(g_state.inputs.size());
}

UINT WINAPI midiOutGetNumDevs()
{
    std::lock_guard guard(g_lock);
    return static_cast<UINT>(g_state.outputs.size());
}

MMRESULT WINAPI midiInGetDevCapsW(UINT_PTR device, LPMIDIINCAPSW caps, UINT size)
{
    std::lock_guard guard(g_lock);
    if (device >= g_state.inputs.size() || size < sizeof(MIDIINCAPSW))
    {
        return MMSYSERR_BADDEVICEID;
    }
    *caps = {};
    CopyName(g_state.inputs[device], caps->szPname);
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiOutGetDevCapsW(UINT_PTR device, LPMIDIOUTCAPSW caps, UINT size)
{
    std::lock_guard guard(g_lock);
    if (device >= g_state.outputs.size() || size < sizeof(MIDIOUTCAPSW))
    {
        return MMSYSERR_BADDEVICEID;
    }
    *caps = {};
    CopyName(g_state.outputs[device], caps->szPname);
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiInGetErrorTextW(MMRESULT result, LPWSTR text, UINT size)
{
    const std::wstring said = L"test error " + std::to_wstring(result);
    if (size <= said.size())
    {
        return MMSYSERR_INVALPARAM;
    }
    std::copy(said.begin(), said.end(), text);
    text[said.size()] = L'\0';
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiOutGetErrorTextW(MMRESULT result, LPWSTR text, UINT size)
{
    return midiInGetErrorTextW(result, text, size);
}

MMRESULT WINAPI midiInOpen(LPHMIDIIN handle, UINT device, DWORD_PTR callback, DWORD_PTR instance,
                           DWORD flags)
{
    std::lock_guard guard(g_lock);
    if (device >= g_state.inputs.size())
    {
        return MMSYSERR_BADDEVICEID;
    }
    if (flags != CALLBACK_FUNCTION || callback == 0)
    {
        return MMSYSERR_INVALFLAG;
    }
    auto input = std::make_unique<InputHandle>();
    input->device = device;
    input->callback = callback;
    input->instance = instance;
    *handle = reinterpret_cast<HMIDIIN>(input.get());
    InputHandle& opened = *input;
    g_state.inputHandles[*handle] = std::move(input);
    Call(*handle, opened, MIM_OPEN, 0);
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiInPrepareHeader(HMIDIIN handle, LPMIDIHDR header, UINT size)
{
    std::lock_guard guard(g_lock);
    if (FindInput(handle) == nullptr || size != sizeof(MIDIHDR))
    {
        return MMSYSERR_INVALHANDLE;
    }
    if ((header->dwFlags & MHDR_PREPARED) == 0)
    {
        header->dwFlags |= MHDR_PREPARED;
        ++g_state.preparedInputHeaders;
    }
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiInUnprepareHeader(HMIDIIN handle, LPMIDIHDR header, UINT)
{
    std::lock_guard guard(g_lock);
    if (FindInput(handle) == nullptr)
    {
        return MMSYSERR_INVALHANDLE;
    }
    if ((header->dwFlags & MHDR_INQUEUE) != 0)
    {
        return MIDIERR_STILLPLAYING;
    }
    if ((header->dwFlags & MHDR_PREPARED) != 0)
    {
        header->dwFlags &= ~MHDR_PREPARED;
        --g_state.preparedInputHeaders;
    }
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiInAddBuffer(HMIDIIN handle, LPMIDIHDR header, UINT)
{
    std::lock_guard guard(g_lock);
    InputHandle* input = FindInput(handle);
    if (input == nullptr)
    {
        return MMSYSERR_INVALHANDLE;
    }
    if ((header->dwFlags & MHDR_PREPARED) == 0)
    {
        return MIDIERR_UNPREPARED;
    }
    header->dwFlags = (header->dwFlags & ~MHDR_DONE) | MHDR_INQUEUE;
    header->dwBytesRecorded = 0;
    input->lent.push_back(header);
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiInStart(HMIDIIN handle)
{
    std::lock_guard guard(g_lock);
    InputHandle* input = FindInput(handle);
    if (input == nullptr)
    {
        return MMSYSERR_INVALHANDLE;
    }
    input->started = true;
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiInStop(HMIDIIN handle)
{
    std::lock_guard guard(g_lock);
    InputHandle* input = FindInput(handle);
    if (input == nullptr)
    {
        return MMSYSERR_INVALHANDLE;
    }
    input->started = false;
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiInReset(HMIDIIN handle)
{
    std::lock_guard guard(g_lock);
    InputHandle* input = FindInput(handle);
    if (input == nullptr)
    {
        return MMSYSERR_INVALHANDLE;
    }
    input->started = false;
    input->inSysEx = false;
    while (!input->lent.empty())
    {
        ReturnFront(handle, *input, MIM_LONGDATA);
    }
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiInClose(HMIDIIN handle)
{
    std::lock_guard guard(g_lock);
    InputHandle* input = FindInput(handle);
    if (input == nullptr)
    {
        return MMSYSERR_INVALHANDLE;
    }
    if (!input->lent.empty())
    {
        return MIDIERR_STILLPLAYING;
    }
    Call(handle, *input, MIM_CLOSE, 0);
    g_state.inputHandles.erase(handle);
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiOutOpen(LPHMIDIOUT handle, UINT device, DWORD_PTR, DWORD_PTR, DWORD flags)
{
    std::lock_guard guard(g_lock);
    // No mapper here.
    if (device >= g_state.outputs.size() || g_state.removedOutputs[device])
    {
        return MMSYSERR_BADDEVICEID;
    }
    if (flags != CALLBACK_NULL)
    {
        return MMSYSERR_INVALFLAG;
    }
    auto output = std::make_unique<OutputHandle>();
    output->device = device;
    *handle = reinterpret_cast<HMIDIOUT>(output.get());
    g_state.outputHandles[*handle] = std::move(output);
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiOutPrepareHeader(HMIDIOUT handle, LPMIDIHDR header, UINT size)
{
    std::lock_guard guard(g_lock);
    OutputHandle* output = FindOutput(handle);
    if (output == nullptr || size != sizeof(MIDIHDR))
    {
        return MMSYSERR_INVALHANDLE;
    }
    if (Removed(*output))
    {
        return MMSYSERR_NODRIVER;
    }
    header->dwFlags |= MHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiOutUnprepareHeader(HMIDIOUT handle, LPMIDIHDR header, UINT)
{
    std::lock_guard guard(g_lock);
    if (FindOutput(handle) == nullptr)
    {
        return MMSYSERR_INVALHANDLE;
    }
    if ((header->dwFlags & MHDR_INQUEUE) != 0)
    {
        return MIDIERR_STILLPLAYING;
    }
    header->dwFlags &= ~MHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiOutLongMsg(HMIDIOUT handle, LPMIDIHDR header, UINT)
{
    std::lock_guard guard(g_lock);
    OutputHandle* output = FindOutput(handle);
    if (output == nullptr)
    {
        return MMSYSERR_INVALHANDLE;
    }
    if ((header->dwFlags & MHDR_PREPARED) == 0)
    {
        return MIDIERR_UNPREPARED;
    }
    if (Removed(*output))
    {
        return MMSYSERR_NODRIVER;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(header->lpData);
    if (g_state.holdOutput)
    {
        header->dwFlags = (header->dwFlags & ~MHDR_DONE) | MHDR_INQUEUE;
        output->held.push_back(header);
        return MMSYSERR_NOERROR;
    }
    g_state.sent.emplace_back(bytes, bytes + header->dwBufferLength);
    header->dwFlags |= MHDR_DONE;
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiOutShortMsg(HMIDIOUT handle, DWORD message)
{
    std::lock_guard guard(g_lock);
    OutputHandle* output = FindOutput(handle);
    if (output == nullptr)
    {
        return MMSYSERR_INVALHANDLE;
    }
    if (Removed(*output))
    {
        return MMSYSERR_NODRIVER;
    }
    g_state.sentShort.push_back(message);
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiOutReset(HMIDIOUT handle)
{
    std::lock_guard guard(g_lock);
    OutputHandle* output = FindOutput(handle);
    if (output == nullptr)
    {
        return MMSYSERR_INVALHANDLE;
    }
    if (Removed(*output))
    {
        return MMSYSERR_NODRIVER;
    }
    for (MIDIHDR* header : output->held)
    {
        header->dwFlags = (header->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
    }
    output->held.clear();
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiOutClose(HMIDIOUT handle)
{
    std::lock_guard guard(g_lock);
    OutputHandle* output = FindOutput(handle);
    if (output == nullptr)
    {
        return MMSYSERR_INVALHANDLE;
    }
    if (!output->held.empty())
    {
        return MIDIERR_STILLPLAYING;
    }
    g_state.outputHandles.erase(handle);
    return MMSYSERR_NOERROR;
}
