#pragma once

// An update context whose ports are open on an in-process far end, with the program-wide
// protocol state reset.

#include "midi/memory/MemoryMidiBackend.h"
#include "protocol/UpdateContext.h"
#include "tests/support/FarEnd.h"
#include "tests/support/RecordingFeedback.h"
#include "tests/support/TestTimings.h"

#include <cstring>
#include <span>

inline void ResetProtocolGlobals()
{
    std::lock_guard lock(g_sendBufferLock);
    std::memset(g_deviceIdentity, 0, sizeof g_deviceIdentity);
    std::memset(g_identityReply + 6, 0, 4);
    g_bootStamp = FourBytes{};
    g_readBackSize = 0;
}

struct ConnectedContext
{
    explicit ConnectedContext(std::span<const uint8_t> package = {},
                              const UpdateTimings& timings = TestTimings())
        : farEnd(backend), context(backend, feedback, package, timings)
    {
        ResetProtocolGlobals();
        context.m_midiOut.Open(0);
        context.m_midiIn.m_deviceId = 0;
        context.m_midiIn.Open();
    }

    // Delivers what the far end wrote and lets the interpreter handle it, as one tick would.
    void Tick()
    {
        backend.Flush();
        context.InterpretReplies();
    }

    // Queues a block in the input port as its device would, bytes exactly as given (also ones
    // that no device could deliver). The port is closed first so that the block's header is not
    // lent to the device.
    void Inject(const std::vector<uint8_t>& block)
    {
        context.m_midiIn.Close();
        std::vector<uint8_t> bytes = block;
        MidiHeader header;
        header.data = bytes.data();
        header.bufferLength = static_cast<uint32_t>(bytes.size());
        header.bytesRecorded = static_cast<uint32_t>(bytes.size());
        header.flags = kMidiHeaderDone;
        context.m_midiIn.OnMidiInEvent(MidiInEvent::LongData, reinterpret_cast<uintptr_t>(&header));
    }

    bool EventSet() { return context.m_replyEvent->Wait(std::chrono::milliseconds(0)); }

    MemoryMidiBackend backend;
    FarEnd farEnd;
    RecordingFeedback feedback;
    CUpdateContext context;
};
