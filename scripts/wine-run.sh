#!/usr/bin/env bash
# Runs a Windows program under Wine, quietly, in a prefix of the build tree that holds it, so
# that test runs never touch the user's own Wine. The first call prepares the prefix; one
# persistent wineserver then serves every later call of the run.
#   WINEPREFIX=...          another prefix
#   UPDATER_WINE_AUDIO=1    keep Wine's sound drivers (needed for its MIDI devices)
# With --can-run it only tells whether this machine can run the program, and why not.
set -euo pipefail
check_only=
if [ "${1:-}" = --can-run ]; then
    check_only=1
    shift
fi
[ $# -ge 1 ] || { echo "usage: wine-run.sh [--can-run] PROGRAM.exe [ARGUMENT...]" >&2; exit 2; }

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

# Debian's set-ups: with wine64 alone its `wine64` command runs 64-bit programs; with wine32:i386
# beside it `wine64` is gone and `wine` serves both (a win64 prefix then runs 32-bit programs
# too), unless the kernel runs no 32-bit programs (ia32 emulation off): then `wine` fails
# whatever it runs, and 64-bit programs go to the 64-bit loader directly.
wine32_loader=/usr/lib/wine/wine
wine64_loader=/usr/lib/wine/wine64
if "$wine32_loader" --version >/dev/null 2>&1; then
    wine32=1
    wine=$(command -v wine || echo "$wine32_loader")
else
    wine32=
    wine=$(command -v wine64 || true)
    if [ -z "$wine" ] && [ -x "$wine64_loader" ]; then
        wine=$wine64_loader
        export WINELOADER=$wine64_loader
    fi
    [ -n "$wine" ] || wine=$(command -v wine || true)
fi
[ -n "$wine" ] || { echo "wine-run.sh: Wine is not installed" >&2; exit 127; }
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)

# The machine of a PE program: 014c for 32-bit x86, 8664 for x86-64.
machine() {
    local offset
    offset=$(od -An -tu4 -j60 -N4 "$1" 2>/dev/null | tr -d ' ') || return 0
    [ -n "$offset" ] && od -An -tx2 -j$((offset + 4)) -N2 "$1" 2>/dev/null | tr -d ' '
}
if [ -f "$1" ] && [ "$(machine "$1")" = 014c ] && [ -z "$wine32" ]; then
    if [ -e "$wine32_loader" ]; then
        echo "wine-run.sh: $1 is a 32-bit Windows program, and this machine's kernel runs no" \
            "32-bit programs (its ia32 emulation is off or missing), so 32-bit Wine cannot start;" \
            "scripts/install-deps.sh, run as root or with sudo, registers an emulator for them" >&2
    else
        echo "wine-run.sh: $1 is a 32-bit Windows program, and this machine has no 32-bit Wine" \
            "(Debian: dpkg --add-architecture i386, then the package wine32:i386;" \
            "scripts/install-deps.sh does both)" >&2
    fi
    exit 127
fi
[ -z "$check_only" ] || exit 0

mkdir -p "$WINEPREFIX"
(
    # One caller at a time prepares the prefix and starts the server; the others wait for it.
    # What starts here runs on after this call: it must not hold the lock or the caller's
    # output open (a build tool would wait for that output to end).
    flock 9
    quietly() { "$@" </dev/null >/dev/null 2>&1 9>&-; }
    # A prefix made before wine32 was installed has no 32-bit system: its 32-bit programs fail
    # with "could not load kernel32.dll". It is made anew.
    if [ -f "$WINEPREFIX/.prepared" ] && [ -n "$wine32" ] &&
        [ ! -f "$WINEPREFIX/drive_c/windows/syswow64/kernel32.dll" ]; then
        quietly "$wineserver" -k || true
        rm -rf "${WINEPREFIX:?}"/* "${WINEPREFIX:?}"/.[!.]*
    fi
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
