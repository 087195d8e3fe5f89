/*
 * Keeps a made-up set of MIDI devices, open handles and timers in one global state and answers the
 * multimedia functions from it. Code under test calls those functions; the test steers them
 * through winmm_double, which feeds bytes to input callbacks, holds or releases output messages
 * and fires timers. Each multimedia function asks Forbidden first and takes g_lock after that, if
 * it takes it at all. MIDI input callbacks run with the lock held, timer callbacks with it
 * released. A test calls Install before it opens anything, since that replaces the whole state.
 */
#include "WinmmDouble.h"

#include "WinmmTestSupport.h"

#include <windows.h>
// After windows.h, which it needs.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <memory>
#include <mmsystem.h>
#include <mutex>
#include <set>
#include <utility>

namespace
{

// One open input. Its address serves as the HMIDIIN, so the object must stay where it is while
// open; the map owns it through a unique_ptr for that reason.
struct InputHandle
{
    unsigned device = 0;
    DWORD_PTR callback = 0;
    DWORD_PTR instance = 0;
    bool started = false;
    // Headers lent with midiInAddBuffer, oldest first. They belong to the caller; the front one is
    // being filled.
    std::deque<MIDIHDR*> lent;
    // True between 0xF0 and 0xF7, so that data bytes of a SysEx split over several deliveries
    // still go to the lent buffers.
    bool inSysEx = false;
};

// One open output, whose address is the HMIDIOUT in the same way.
struct OutputHandle
{
    unsigned device = 0;
    // Long messages taken while holdOutput was set. They keep MHDR_INQUEUE until midiOutReset
    // succeeds, and block unpreparing and closing until then.
    std::vector<MIDIHDR*> held;
};

struct TimerEvent
{
    LPTIMECALLBACK callback = nullptr; // or the event to set
    DWORD_PTR user = 0;
    UINT flags = 0;
};

// Everything that Install resets. Access it with g_lock held.
struct State
{
    std::vector<std::wstring> inputs;
    std::vector<std::wstring> outputs;
    // Runs parallel to outputs, index for index. A removed output stays in outputs, so device
    // numbers and the device count do not shift.
    std::vector<bool> removedOutputs;
    std::map<HMIDIIN, std::unique_ptr<InputHandle>> inputHandles;
    std::map<HMIDIOUT, std::unique_ptr<OutputHandle>> outputHandles;
    // Changes only when a header's MHDR_PREPARED flag does, so preparing the same header twice
    // counts once.
    int preparedInputHeaders = 0;
    bool holdOutput = false;
    // Long messages that completed at once. One that was held is not added here, even after a
    // reset returns it.
    std::vector<std::vector<uint8_t>> sent;
    std::vector<uint32_t> sentShort;
    int refusedOutputResets = 0;
    int outputResets = 0;
    std::map<UINT, TimerEvent> timers;
    // Ids count up from 1, because 0 is what timeSetEvent returns on failure.
    UINT lastTimerId = 0;
    int refusedTimers = 0;
    int requestedPeriods = 0;
    // A multiset, because two threads in FireTimers may run the same periodic timer's callback at
    // once.
    std::multiset<UINT> firingTimers; // whose callbacks run now
};

// Input callbacks run under it too. It is not recursive: a call of ours from inside a callback
// is refused before it would wait for the lock (see Forbidden).
std::mutex g_lock;
// Signalled when a live timer is added or removed and when a timer callback has returned;
// WaitForLiveTimerEvents and timeKillEvent wait on it.
std::condition_variable g_timersChanged;
State g_state;

// The callback that the double runs on this thread now.
enum class Inside
{
    Nothing,
    MidiInput,
    Timer,
};
// Per thread, so that other threads may go on calling multimedia functions while this one is in a
// callback.
thread_local Inside t_inside = Inside::Nothing;

// Marks this thread as inside a callback for the length of a scope. It puts back the earlier value
// rather than Nothing, so that a callback started from within another leaves the outer one's rules
// in force.
class InsideCallback
{
public:
    explicit InsideCallback(Inside inside) : m_outer(std::exchange(t_inside, inside)) {}
    ~InsideCallback() { t_inside = m_outer; }
    InsideCallback(const InsideCallback&) = delete;
    InsideCallback& operator=(const InsideCallback&) = delete;

private:
    const Inside m_outer;
};

// Fails the test when the system would not allow the call here: inside a MIDI input callback
// no multimedia function at all, inside a timer callback only the few that Windows names.
bool Forbidden(const char* function, bool allowedInTimer = false)
{
    // For example, timeKillEvent passes allowedInTimer, so it goes through in a timer callback but
    // is refused in a MIDI input callback.
    if (t_inside == Inside::Nothing || (t_inside == Inside::Timer && allowedInTimer))
    {
        return false;
    }
    ADD_FAILURE() << function << " called from inside "
                  << (t_inside == Inside::Timer ? "a timer callback" : "a MIDI input callback");
    return true;
}

// Runs the client's input callback on the calling thread. The caller holds g_lock, so the callback
// must not call the winmm_double functions, which would lock the same mutex again. Holding it also
// means that midiInClose on another thread cannot finish while a callback runs.
void Call(HMIDIIN handle, InputHandle& input, UINT message, DWORD_PTR param)
{
    auto* proc = reinterpret_cast<void(CALLBACK*)(HMIDIIN, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR)>(
        input.callback);
    InsideCallback inside(Inside::MidiInput);
    proc(handle, message, input.instance, param, 0);
}

// Gives the oldest lent buffer back to the client. The list must not be empty.
void ReturnFront(HMIDIIN handle, InputHandle& input, UINT message)
{
    MIDIHDR* header = input.lent.front();
    // The header leaves the queue and gets its flags before the callback runs, so that the client
    // finds it done and no longer queued.
    input.lent.pop_front();
    header->dwFlags = (header->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
    Call(handle, input, message, reinterpret_cast<DWORD_PTR>(header));
}

// Appends one SysEx byte to the front buffer and returns that buffer at 0xF7 or when it is full.
// With eight-byte buffers, a ten-byte message comes back as eight bytes and then two; without a
// lent buffer the byte is dropped.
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

// Plays the driver: splits the bytes into SysEx bytes for the lent buffers and short messages for
// MIM_DATA, for each started handle of the device. The lock is held throughout, so one delivery
// reaches the callbacks without another mixed into it.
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
            // A real-time byte such as 0xF8 inside a SysEx fails this test, so it goes out as a
            // short message and leaves inSysEx set; the SysEx carries on after it.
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
                // The status goes in the lowest byte, as MIM_DATA packs it: 0x90 0x3C 0x64 becomes
                // 0x00643C90.
                packed |= static_cast<uint32_t>(bytes[i + k]) << (8 * k);
            }
            Call(handle, *input, MIM_DATA, packed);
            i += length;
        }
        // The front buffer goes back with what it has recorded so far, which can be nothing if the
        // last byte just filled the buffer before it.
        if (cut && !input->lent.empty())
        {
            input->inSysEx = false;
            ReturnFront(handle, *input, MIM_LONGERROR);
        }
    }
}

// Looks the handle up by value without dereferencing it, so a null, closed or stale handle gives
// nullptr instead of a bad access. The caller holds g_lock.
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

// Cuts a name to the 31 characters that fit beside the terminator in a MAXPNAMELEN array of 32.
void CopyName(const std::wstring& name, WCHAR (&target)[MAXPNAMELEN])
{
    const size_t length = std::min<size_t>(name.size(), MAXPNAMELEN - 1);
    std::copy_n(name.begin(), length, target);
    target[length] = L'\0';
}

} // namespace

namespace winmm_double
{

// Handles opened before this are destroyed, and using them afterwards gives MMSYSERR_INVALHANDLE.
// Do not call it while FireTimers is running a callback, because that callback's entry in
// firingTimers would vanish.
void Install(std::vector<std::wstring> inputs, std::vector<std::wstring> outputs)
{
    std::lock_guard guard(g_lock);
    g_state = State{};
    // Reads the size before outputs is moved from below.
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

// The index must be that of an installed output; it is not checked. Opening, preparing, sending
// and resetting then fail, while unpreparing and closing do not look at the removal.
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

void RefuseOutputResets(int count)
{
    std::lock_guard guard(g_lock);
    g_state.refusedOutputResets = count;
}

int OutputResets()
{
    std::lock_guard guard(g_lock);
    return g_state.outputResets;
}

// Works through a copy of the live timers, so a callback may set or kill timers without upsetting
// the loop. A timer set by a callback waits for the next call, and one killed before its turn is
// skipped but still counted in the result.
int FireTimers()
{
    std::unique_lock lock(g_lock);
    const std::map<UINT, TimerEvent> due = g_state.timers;
    for (const auto& [id, event] : due)
    {
        if (!g_state.timers.contains(id))
        {
            continue; // killed by a callback before it
        }
        // A one-shot timer leaves the map before it fires, so its own callback already finds it
        // gone.
        if ((event.flags & TIME_PERIODIC) == 0)
        {
            g_state.timers.erase(id);
            g_timersChanged.notify_all();
        }
        if ((event.flags & TIME_CALLBACK_EVENT_SET) != 0)
        {
            SetEvent(reinterpret_cast<HANDLE>(event.callback));
            continue;
        }
        g_state.firingTimers.insert(id);
        // The callback may call timeSetEvent, timeKillEvent and the two send functions, which take
        // g_lock themselves, so it must be free here. The id in firingTimers tells other threads
        // that the callback still runs.
        lock.unlock();
        {
            InsideCallback inside(Inside::Timer);
            event.callback(id, 0, event.user, 0, 0);
        }
        lock.lock();
        // Erases one entry through an iterator; erasing by id would also drop the entry of another
        // thread that fires the same timer.
        g_state.firingTimers.erase(g_state.firingTimers.find(id));
        g_timersChanged.notify_all();
    }
    return static_cast<int>(due.size());
}

// For three periods with one periodic and one one-shot event timer live, the first round sets both
// events and the next two only the periodic one's: 4 in all. Timers with a callback function are
// passed over.
int CatchUp(int periods)
{
    std::lock_guard guard(g_lock);
    int sets = 0;
    for (int period = 0; period < periods; ++period)
    {
        for (auto it = g_state.timers.begin(); it != g_state.timers.end();)
        {
            const TimerEvent event = it->second;
            if ((event.flags & TIME_CALLBACK_EVENT_SET) == 0)
            {
                ++it;
                continue;
            }
            SetEvent(reinterpret_cast<HANDLE>(event.callback));
            ++sets;
            it = (event.flags & TIME_PERIODIC) != 0 ? std::next(it) : g_state.timers.erase(it);
        }
    }
    // One notification is enough, since a waiter could not have looked at the map while the lock
    // was held.
    g_timersChanged.notify_all();
    return sets;
}

int LiveTimerEvents()
{
    std::lock_guard guard(g_lock);
    return static_cast<int>(g_state.timers.size());
}

// Waits for exactly `count`, not at least that many. Returns false if the number still differs
// when kPatience runs out.
bool WaitForLiveTimerEvents(int count)
{
    std::unique_lock lock(g_lock);
    return g_timersChanged.wait_for(
        lock, kPatience, [&] { return static_cast<int>(g_state.timers.size()) == count; });
}

void RefuseTimers(int count)
{
    std::lock_guard guard(g_lock);
    g_state.refusedTimers = count;
}

int RequestedPeriods()
{
    std::lock_guard guard(g_lock);
    return g_state.requestedPeriods;
}

} // namespace winmm_double

// The functions themselves, with the system's signatures.

UINT WINAPI midiInGetNumDevs()
{
    if (Forbidden(__func__))
    {
        return 0;
    }
    std::lock_guard guard(g_lock);
    return static_cast<UINT>(g_state.inputs.size());
}

UINT WINAPI midiOutGetNumDevs()
{
    if (Forbidden(__func__))
    {
        return 0;
    }
    std::lock_guard guard(g_lock);
    return static_cast<UINT>(g_state.outputs.size());
}

MMRESULT WINAPI midiInGetDevCapsW(UINT_PTR device, LPMIDIINCAPSW caps, UINT size)
{
    if (Forbidden(__func__))
    {
        return MMSYSERR_ERROR;
    }
    std::lock_guard guard(g_lock);
    // A structure size that is too small gets the same error as an unknown device. The index is
    // unsigned, so -1 is out of range as well.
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
    if (Forbidden(__func__))
    {
        return MMSYSERR_ERROR;
    }
    std::lock_guard guard(g_lock);
    if (device >= g_state.outputs.size() || size < sizeof(MIDIOUTCAPSW))
    {
        return MMSYSERR_BADDEVICEID;
    }
    *caps = {};
    CopyName(g_state.outputs[device], caps->szPname);
    return MMSYSERR_NOERROR;
}

// Makes a text with the error number in it, so that a test can tell which error was reported:
// result 2 gives "test error 2".
MMRESULT WINAPI midiInGetErrorTextW(MMRESULT result, LPWSTR text, UINT size)
{
    if (Forbidden(__func__))
    {
        return MMSYSERR_ERROR;
    }
    const std::wstring said = L"test error " + std::to_wstring(result);
    // The terminator needs a place too: the 12 characters of "test error 2" need a size of at
    // least 13.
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
    // Checked here as well, so that a failure names this function and not the input one it passes
    // on to.
    if (Forbidden(__func__))
    {
        return MMSYSERR_ERROR;
    }
    return midiInGetErrorTextW(result, text, size);
}

MMRESULT WINAPI midiInOpen(LPHMIDIIN handle, UINT device, DWORD_PTR callback, DWORD_PTR instance,
                           DWORD flags)
{
    if (Forbidden(__func__))
    {
        return MMSYSERR_ERROR;
    }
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
    // Taken before the unique_ptr moves into the map; the object itself stays put, so the
    // reference remains good.
    InputHandle& opened = *input;
    g_state.inputHandles[*handle] = std::move(input);
    // The handle is stored and registered before MIM_OPEN, which arrives before midiInOpen
    // returns.
    Call(*handle, opened, MIM_OPEN, 0);
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiInPrepareHeader(HMIDIIN handle, LPMIDIHDR header, UINT size)
{
    if (Forbidden(__func__))
    {
        return MMSYSERR_ERROR;
    }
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
    if (Forbidden(__func__))
    {
        return MMSYSERR_ERROR;
    }
    std::lock_guard guard(g_lock);
    if (FindInput(handle) == nullptr)
    {
        return MMSYSERR_INVALHANDLE;
    }
    // A buffer that is still lent cannot be unprepared; midiInReset has to return it first.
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
    if (Forbidden(__func__))
    {
        return MMSYSERR_ERROR;
    }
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
    // Store writes at this offset, so a buffer lent again starts from the beginning.
    header->dwBytesRecorded = 0;
    input->lent.push_back(header);
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiInStart(HMIDIIN handle)
{
    if (Forbidden(__func__))
    {
        return MMSYSERR_ERROR;
    }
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
    if (Forbidden(__func__))
    {
        return MMSYSERR_ERROR;
    }
    std::lock_guard guard(g_lock);
    InputHandle* input = FindInput(handle);
    if (input == nullptr)
    {
        return MMSYSERR_INVALHANDLE;
    }
    // Lent buffers stay lent after a stop; midiInReset is what returns them early.
    input->started = false;
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiInReset(HMIDIIN handle)
{
    if (Forbidden(__func__))
    {
        return MMSYSERR_ERROR;
    }
    std::lock_guard guard(g_lock);
    InputHandle* input = FindInput(handle);
    if (input == nullptr)
    {
        return MMSYSERR_INVALHANDLE;
    }
    // Returns each lent buffer in the order it was added, as MIM_LONGDATA with whatever it
    // recorded, 0 bytes if it was untouched. Afterwards the input is stopped, and midiInClose can
    // succeed.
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
    if (Forbidden(__func__))
    {
        return MMSYSERR_ERROR;
    }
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
    // MIM_CLOSE comes before the erase, which destroys the InputHandle that the call reads.
    Call(handle, *input, MIM_CLOSE, 0);
    g_state.inputHandles.erase(handle);
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiOutOpen(LPHMIDIOUT handle, UINT device, DWORD_PTR, DWORD_PTR, DWORD flags)
{
    if (Forbidden(__func__))
    {
        return MMSYSERR_ERROR;
    }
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
    if (Forbidden(__func__))
    {
        return MMSYSERR_ERROR;
    }
    std::lock_guard guard(g_lock);
    OutputHandle* output = FindOutput(handle);
    // The handle is checked before the header is touched, so a null header together with an
    // unknown handle is refused and not read.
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
    if (Forbidden(__func__))
    {
        return MMSYSERR_ERROR;
    }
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

// Either finishes the message at once, recording a copy of its bytes, or keeps the header queued
// while output is held. A held header and its data belong to the double until a reset, so the
// caller must keep them alive.
MMRESULT WINAPI midiOutLongMsg(HMIDIOUT handle, LPMIDIHDR header, UINT)
{
    if (Forbidden(__func__, true))
    {
        return MMSYSERR_ERROR;
    }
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
    if (Forbidden(__func__, true))
    {
        return MMSYSERR_ERROR;
    }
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
    if (Forbidden(__func__))
    {
        return MMSYSERR_ERROR;
    }
    std::lock_guard guard(g_lock);
    OutputHandle* output = FindOutput(handle);
    if (output == nullptr)
    {
        return MMSYSERR_INVALHANDLE;
    }
    // Counted before the checks below, so that refused resets and those of a removed output are
    // included. Removal is tested first and does not use up a refusal.
    ++g_state.outputResets;
    if (Removed(*output))
    {
        return MMSYSERR_NODRIVER;
    }
    if (g_state.refusedOutputResets > 0)
    {
        --g_state.refusedOutputResets;
        return MMSYSERR_ERROR;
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
    if (Forbidden(__func__))
    {
        return MMSYSERR_ERROR;
    }
    std::lock_guard guard(g_lock);
    OutputHandle* output = FindOutput(handle);
    if (output == nullptr)
    {
        return MMSYSERR_INVALHANDLE;
    }
    // Held messages block the close, also on a removed output, whose resets fail; such a handle
    // stays open until the next Install.
    if (!output->held.empty())
    {
        return MIDIERR_STILLPLAYING;
    }
    g_state.outputHandles.erase(handle);
    return MMSYSERR_NOERROR;
}

// Reports periods from 1 to 1000000 ms and reads no shared state, hence no lock.
MMRESULT WINAPI timeGetDevCaps(LPTIMECAPS caps, UINT size)
{
    if (Forbidden(__func__))
    {
        return TIMERR_NOCANDO;
    }
    if (size != sizeof(TIMECAPS))
    {
        return TIMERR_NOCANDO;
    }
    *caps = {1, 1000000};
    return TIMERR_NOERROR;
}

MMRESULT WINAPI timeBeginPeriod(UINT)
{
    if (Forbidden(__func__))
    {
        return TIMERR_NOCANDO;
    }
    std::lock_guard guard(g_lock);
    ++g_state.requestedPeriods;
    return TIMERR_NOERROR;
}

// Pairs calls by number alone, not by period. One end too many fails the test.
MMRESULT WINAPI timeEndPeriod(UINT)
{
    if (Forbidden(__func__))
    {
        return TIMERR_NOCANDO;
    }
    std::lock_guard guard(g_lock);
    if (g_state.requestedPeriods == 0)
    {
        ADD_FAILURE() << "timeEndPeriod without timeBeginPeriod";
        return TIMERR_NOCANDO;
    }
    --g_state.requestedPeriods;
    return TIMERR_NOERROR;
}

// Delay and resolution are ignored, because timers go off when the test calls FireTimers or
// CatchUp, not with time.
MMRESULT WINAPI timeSetEvent(UINT, UINT, LPTIMECALLBACK callback, DWORD_PTR user, UINT flags)
{
    if (Forbidden(__func__, true))
    {
        return 0;
    }
    std::lock_guard guard(g_lock);
    if (g_state.refusedTimers > 0)
    {
        --g_state.refusedTimers;
        return 0;
    }
    const UINT id = ++g_state.lastTimerId;
    g_state.timers[id] = {callback, user, flags};
    g_timersChanged.notify_all();
    return id;
}

MMRESULT WINAPI timeKillEvent(UINT id)
{
    if (Forbidden(__func__, true))
    {
        return MMSYSERR_ERROR;
    }
    std::unique_lock lock(g_lock);
    const auto it = g_state.timers.find(id);
    if (it == g_state.timers.end())
    {
        return MMSYSERR_INVALPARAM;
    }
    // Read before the erase, which invalidates the iterator.
    const bool synchronous = (it->second.flags & TIME_KILL_SYNCHRONOUS) != 0;
    g_state.timers.erase(it);
    g_timersChanged.notify_all();
    // Synchronous: waits for a callback that runs on another thread; one of its own may kill it.
    if (synchronous && t_inside != Inside::Timer)
    {
        g_timersChanged.wait(lock, [&] { return !g_state.firingTimers.contains(id); });
    }
    return TIMERR_NOERROR;
}
