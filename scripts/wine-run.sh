#!/usr/bin/env bash
# Runs a Windows program under Wine, quietly, in a prefix of the build tree that holds it, so
# that test runs never touch the user's own Wine. The first call prepares the prefix; one
# persistent wineserver then serves every later call of the run.
#   WINEPREFIX=...          another prefix
#   UPDATER_WINE_AUDIO=1    keep Wine's sound drivers (needed for its MIDI devices)
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: wine-run.sh PROGRAM.exe [ARGUMENT...]" >&2; exit 2; }

if [ -z "${WINEPREFIX:-}" ]; then
    dir=$(cd "$(dirname "$1")" && pwd)
    # The build tree's top: the nearest folder upwards that holds CMakeCache.txt.
    while [ "$dir" != / ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir=$(dirname "$dir"); done
    [ "$dir" != / ] || dir=$(cd "$(dirname "$1")" && pwd)
    export WINEPREFIX="$dir/wineprefix"
fi
export WINEDEBUG=${WINEDEBUG:--all}
export WINEARCH=win64
# No desktop integration, no mono/gecko prompts: the prefix serves programs of ours only.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml,winemenubuilder.exe=d}"
if [ "${UPDATER_WINE_AUDIO:-0}" != 1 ]; then
    # Without sound hardware Wine's ALSA and PulseAudio drivers only print complaints.
    WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winealsa.drv,winepulse.drv=d"
fi

wine=$(command -v wine64 || command -v wine || true)
[ -n "$wine" ] || { echo "wine-run.sh: Wine is not installed" >&2; exit 127; }
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)

mkdir -p "$WINEPREFIX"
(
    # One caller at a time prepares the prefix and starts the server; the others wait for it.
    # What starts here runs on after this call: it must not hold the lock or the caller's
    # output open (a build tool would wait for that output to end).
    flock 9
    quietly() { "$@" </dev/null >/dev/null 2>&1 9>&-; }
    if [ ! -f "$WINEPREFIX/.prepared" ]; then
        quietly "$wine" wineboot --init || true
        quietly "$wineserver" --wait || true
        touch "$WINEPREFIX/.prepared"
    fi
    # Kept alive for the whole run; 2 means that it already runs.
    if quietly "$wineserver" -p; then
        quietly "$wine" wineboot || true # Wine's own services, started now and detached
    fi
) 9>"$WINEPREFIX.lock"
exec "$wine" "$@"
