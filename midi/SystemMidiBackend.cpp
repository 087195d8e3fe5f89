#include "midi/CDxMidiOutSet.h"
#include "midi/MidiBackend.h"

#include <utility>

CDxMidiOutSet g_midiOutSet(&SystemMidiBackend);

namespace
{
SystemMidiSettings& Settings()
{
    static SystemMidiSettings settings;
    return settings;
}
} // namespace

void ConfigureSystemMidiBackend(SystemMidiSettings settings)
{
    Settings() = std::move(settings);
}

#if defined(UPDATER_HAVE_ALSA)

#include "midi/alsa/AlsaMidiBackend.h"

// With the constant send pacing: a program chooses only how it hears of failures and, for a
// comparison, the sequencer's path to a card.
IMidiBackend& SystemMidiBackend()
{
    static AlsaMidiBackend backend(
        []
        {
            AlsaMidiBackend::Options options;
            options.onError = Settings().onError;
            options.rawOutput = Settings().rawOutput;
            return options;
        }());
    return backend;
}

#elif defined(_WIN32)

#include "midi/winmm/WinmmMidiBackend.h"

IMidiBackend& SystemMidiBackend()
{
    static WinmmMidiBackend backend;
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
