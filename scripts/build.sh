#!/usr/bin/env bash
# Builds one flavour into build/<flavour>: normal, asan (address and undefined behaviour),
# tsan (thread; the core without the Qt program), e2e: the programs for the tests against a
# real kernel, carrying the synthetic package that the normal build made (a test build, never
# for a pedal owner), windows: the Windows programs and tests, cross-compiled with MinGW-w64
# (the tests run under Wine), windows32: the same for 32-bit Windows (the 32-bit programs run on
# 64-bit Windows too), with the synthetic package that the normal build's mkpackage makes, so
# that it builds where no 32-bit program runs, windows-e2e: updater-cli.exe for the tests
# against a real kernel under Wine, carrying the synthetic package like e2e, or fuzz: the
# libFuzzer targets (clang). Warnings are errors in every flavour; the Release type as a
# packager builds it is the Debian packages' build (scripts/build-debs.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-normal}
shift || true
targets=()

strict=(-DUPDATER_WARNINGS_AS_ERRORS=ON)
normal=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "${strict[@]}")
case "$flavour" in
    normal) options=("${normal[@]}") ;;
    asan) options=(-DCMAKE_BUILD_TYPE=Debug -DUPDATER_SANITIZE=address "${strict[@]}") ;;
    tsan)
        options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_SANITIZE=thread -DUPDATER_BUILD_QT=OFF
                 "${strict[@]}")
        ;;
    e2e)
        options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_BUILD_QT=OFF -DUPDATER_BUILD_TESTS=OFF
                 -DUPDATER_TEST_BUILD=ON -DUPDATER_PACKAGE="$root/build/normal/tools/synthetic.pkg"
                 "${strict[@]}")
        targets=(--target updater-cli pedal-sim mkpackage)
        ;;
    windows)
        options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_BUILD_QT=OFF
                 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" "${strict[@]}")
        ;;
    windows32)
        cmake -S "$root" -B "$root/build/normal" -G Ninja "${normal[@]}" >/dev/null
        cmake --build "$root/build/normal" -j"$(nproc)" --target tools/synthetic.pkg
        options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_BUILD_QT=OFF
                 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-i686.cmake"
                 -DUPDATER_SYNTHETIC_PACKAGE="$root/build/normal/tools/synthetic.pkg" "${strict[@]}")
        ;;
    fuzz)
        # Each fuzz test runs 20 s unless the arguments ask for longer (README).
        options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++
                 -DUPDATER_SANITIZE=fuzzer -DUPDATER_BUILD_QT=OFF -DUPDATER_BUILD_TESTS=OFF
                 -DUPDATER_FUZZ_SECONDS=20 "${strict[@]}")
        targets=(--target fuzz_package fuzz_replies fuzz_sysex_assembly)
        ;;
    windows-e2e)
        options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_BUILD_QT=OFF -DUPDATER_BUILD_TESTS=OFF
                 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake"
                 -DUPDATER_TEST_BUILD=ON -DUPDATER_PACKAGE="$root/build/normal/tools/synthetic.pkg"
                 "${strict[@]}")
        targets=(--target updater-cli)
        ;;
    *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac

cmake -S "$root" -B "$root/build/$flavour" -G Ninja "${options[@]}" "$@" >/dev/null
cmake --build "$root/build/$flavour" -j"$(nproc)" "${targets[@]}"
