#include "midi/CDxMidiOutSet.h"
#include "midi/MidiBackend.h"

CDxMidiOutSet g_midiOutSet(&SystemMidiBackend);

#if defined(UPDATER_HAVE_ALSA)

#include "midi/alsa/AlsaMidiBackend.h"

// With the constant send pacing: nothing about the program is configured from outside.
IMidiBackend& SystemMidiBackend()
{
    static AlsaMidiBackend backend;
    return backend;
}

#else

#include "midi/memory/MemoryMidiBackend.h"

// Built without a platform back-end, the system has no MIDI devices: its port lists are empty
// and every open fails.
IMidiBackend& SystemMidiBackend()
{
    static MemoryMidiBackend backend;
    return backend;
}

#endif
