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

# A flavour's tests, and the clean-root install, spend most of their time waiting (for pedals,
# timers, Wine, the archive): each runs beside the build that follows it, one at a time, and its
# output follows when it ends.
beside_pid=
beside_what=
beside_log=
finish_beside() {
    [ -n "$beside_pid" ] || return 0
    local result=0
    wait "$beside_pid" || result=$?
    stage "$beside_what ended (exit $result); its output:"
    cat "$beside_log"
    [ "$result" -eq 0 ] || status=1
    beside_pid=
}
# beside WHAT LOG COMMAND...: runs the command in the background, its output into LOG.
beside() {
    finish_beside
    beside_what=$1
    beside_log=$2
    shift 2
    stage "$beside_what, beside what follows ($beside_log)"
    "$@" >"$beside_log" 2>&1 &
    beside_pid=$!
}
# Runs the tests of a built flavour; the Windows ones with a display, for the native window's,
# and their Wine server is ended after them (scripts/wine-run.sh starts one per prefix).
flavour_tests() {
    local flavour=$1
    shift
    local launcher=()
    [[ $flavour != windows* ]] || launcher=(xvfb-run -a)
    cd "$root/build/$flavour" || return 1
    local result=0
    "${launcher[@]}" ctest --output-on-failure --timeout 300 "$@" || result=$?
    if [[ $flavour == windows* ]]; then
        WINEPREFIX="$root/build/$flavour/wineprefix" wineserver -k 2>/dev/null || true
    fi
    return $result
}
start_tests() {
    beside "$1 tests" "$root/build/$1/test-command.log" flavour_tests "$@"
}
built=()
build() {
    stage "$1 build"
    if "$root/scripts/build.sh" "$1"; then
        built+=("$1")
    else
        status=1
        return 1
    fi
}
is_built() { [[ " ${built[*]} " == *" $1 "* ]]; }

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

build normal && start_tests normal -j2
build asan && start_tests asan -j2
build tsan && start_tests tsan -L core -j2
build windows && start_tests windows -j2
# The 32-bit programs build everywhere; their tests need a 32-bit Wine, and a kernel that runs
# 32-bit programs or the emulator that install-deps.sh registered for them.
if build windows32; then
    if "$root/scripts/wine-run.sh" --can-run "$root/build/windows32/tools/mkpackage.exe"; then
        start_tests windows32 -j2
    else
        echo "=== windows32 tests skipped: this machine cannot run them (above)"
    fi
fi

# The Release type as a packager builds it, with Debian's flags (warnings shown, not errors):
# the Debian packages, checked by lintian and the validators, then installed into a clean root.
stage "Debian packages"
if "$root/scripts/build-debs.sh"; then
    mapfile -t debs < <(find "$root/build/deb" -maxdepth 1 -name '*.deb' ! -name '*-dbgsym_*')
    beside "the Debian packages in a clean Debian 12 root" "$root/build/deb/install-test.log" \
        "$root/tests/package/install-test.sh" "${debs[@]}"
else
    status=1
fi

if build fuzz; then
    stage "fuzz tests"
    (flavour_tests fuzz -L fuzz -j2) || status=1
fi
finish_beside

stage "tests against a real kernel's USB-MIDI stack"
# The normal and 64-bit Windows builds made the terminal programs that carry the synthetic
# package for them.
if is_built normal && is_built windows; then
    "$root/tests/e2e/run.sh" --build-dir "$root/build/normal" \
        --package "$root/build/normal/tools/synthetic.pkg" \
        --updater-exe "$root/build/windows/tests/e2e/updater-cli-synthetic.exe" --scenario all ||
        status=1
else
    echo "=== not run: they need the normal and windows builds"
    status=1
fi

if [ $status -eq 0 ]; then
    echo "All test flavours passed ($SECONDS s)."
else
    echo "Some tests failed ($SECONDS s)."
fi
exit $status
