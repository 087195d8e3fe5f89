#include "midi/MidiBackend.h"

#if defined(UPDATER_HAVE_ALSA)

#include "midi/alsa/AlsaMidiBackend.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
// The send pacing may be tuned from outside for measurements on real devices, e.g.
// UPDATER_ALSA_PACING=piece=256,window=2048,rate=32768.
AlsaMidiBackend::Options SystemOptions()
{
    AlsaMidiBackend::Options options;
    if (const char* text = std::getenv("UPDATER_ALSA_PACING"))
    {
        std::string error;
        if (!ParseSendPacing(text, options.pacing, error))
        {
            std::fprintf(stderr, "UPDATER_ALSA_PACING: %s\n", error.c_str());
        }
    }
    return options;
}
} // namespace

IMidiBackend& SystemMidiBackend()
{
    static AlsaMidiBackend backend(SystemOptions());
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
