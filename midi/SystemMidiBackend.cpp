#include "midi/memory/MemoryMidiBackend.h"

// Until the platform back-ends are written, the system has no MIDI devices: its port lists are
// empty and every open fails.
IMidiBackend& SystemMidiBackend()
{
    static MemoryMidiBackend backend;
    return backend;
}
