#!/usr/bin/env bash
# Installs what is missing, builds every flavour and runs every test: the normal build, the
# address and undefined-behaviour sanitizers, the thread sanitizer on the core, the 64-bit and
# 32-bit Windows programs with their tests under Wine, each fuzz target for a short time, the
# Debian packages (the Release type as a packager builds it) with lintian, the validators and an
# install test in a clean root, and the real-kernel tests.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" || exit 1

status=0
# Each stage's heading says when it began, so that a slow run shows where its time went.
stage() { echo "=== $* (at $SECONDS s)"; }
# Runs the tests of a built flavour; the Windows ones with a display, for the native window's.
run_tests() {
    local flavour=$1
    shift
    local launcher=()
    [[ $flavour != windows* ]] || launcher=(xvfb-run -a)
    stage "$flavour tests"
    (cd "$root/build/$flavour" && "${launcher[@]}" ctest --output-on-failure --timeout 300 "$@") ||
        status=1
}
run() {
    local flavour=$1
    shift
    stage "$flavour build"
    "$root/scripts/build.sh" "$flavour" || { status=1; return; }
    run_tests "$flavour" "$@"
}

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

run normal -j2
run asan -j2
run tsan -L core -j2
# One Wine server serves each Windows run (scripts/wine-run.sh starts it); it ends after it.
run windows -j2
WINEPREFIX="$root/build/windows/wineprefix" wineserver -k 2>/dev/null || true
# The 32-bit programs build everywhere; their tests need a 32-bit Wine, and a kernel that runs
# 32-bit programs or the emulator that install-deps.sh registered for them.
stage "windows32 build"
if "$root/scripts/build.sh" windows32; then
    if "$root/scripts/wine-run.sh" --can-run "$root/build/windows32/tools/mkpackage.exe"; then
        run_tests windows32 -j2
        WINEPREFIX="$root/build/windows32/wineprefix" wineserver -k 2>/dev/null || true
    else
        echo "=== windows32 tests skipped: this machine cannot run them (above)"
    fi
else
    status=1
fi
run fuzz -L fuzz -j2

# The Release type as a packager builds it, with Debian's flags (warnings shown, not errors):
# the Debian packages, checked by lintian and the validators, then installed into a clean root.
stage "Debian packages"
if "$root/scripts/build-debs.sh"; then
    stage "Debian packages in a clean Debian 12 root"
    mapfile -t debs < <(find "$root/build/deb" -maxdepth 1 -name '*.deb' ! -name '*-dbgsym_*')
    "$root/tests/package/install-test.sh" "${debs[@]}" || status=1
else
    status=1
fi

stage "tests against a real kernel's USB-MIDI stack"
windows_e2e_built=
"$root/scripts/build.sh" windows-e2e && windows_e2e_built=1
# The build makes the synthetic package under Wine, whose server would stay.
WINEPREFIX="$root/build/windows-e2e/wineprefix" wineserver -k 2>/dev/null || true
if "$root/scripts/build.sh" e2e && [ -n "$windows_e2e_built" ]; then
    "$root/tests/e2e/run.sh" --build-dir "$root/build/e2e" \
        --package "$root/build/normal/tools/synthetic.pkg" \
        --alsa-tests "$root/build/normal/tests/unit/alsa/alsa_tests" \
        --updater-exe "$root/build/windows-e2e/app/console/updater-cli.exe" --scenario all ||
        status=1
else
    status=1
fi

if [ $status -eq 0 ]; then
    echo "All test flavours passed ($SECONDS s)."
else
    echo "Some tests failed ($SECONDS s)."
fi
exit $status
