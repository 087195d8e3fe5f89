#!/usr/bin/env bash
# Builds one flavour into build/<flavour>: normal, asan (address and undefined behaviour),
# tsan (thread; the core without the Qt program), or e2e: the programs for the tests against a
# real kernel, carrying the synthetic package that the normal build made (a test build, never
# for a pedal owner).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-normal}
shift || true
targets=()

case "$flavour" in
    normal) options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
    asan) options=(-DCMAKE_BUILD_TYPE=Debug -DUPDATER_SANITIZE=address) ;;
    tsan) options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_SANITIZE=thread -DUPDATER_BUILD_QT=OFF) ;;
    e2e)
        options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_BUILD_QT=OFF -DUPDATER_BUILD_TESTS=OFF
                 -DUPDATER_TEST_BUILD=ON -DUPDATER_PACKAGE="$root/build/normal/tools/synthetic.pkg")
        targets=(--target updater-cli pedal-sim mkpackage)
        ;;
    *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac

cmake -S "$root" -B "$root/build/$flavour" -G Ninja "${options[@]}" "$@" >/dev/null
cmake --build "$root/build/$flavour" -j"$(nproc)" "${targets[@]}"
