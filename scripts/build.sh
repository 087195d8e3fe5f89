#!/usr/bin/env bash
# Builds one flavour into build/<flavour>: normal, asan (address and undefined behaviour),
# tsan (thread; the core without the Qt program), windows: the Windows programs and tests,
# cross-compiled with MinGW-w64 (the tests run under Wine), windows32: the same for 32-bit
# Windows (the 32-bit programs run on 64-bit Windows too), with the synthetic package that the
# normal build's mkpackage makes, so that it builds where no 32-bit program runs, or fuzz: the
# libFuzzer targets (clang). The normal and windows builds also make the terminal program for the
# tests against a real kernel (tests/e2e). Warnings are errors in every flavour; the Release type
# as a packager builds it is the Debian packages' build (scripts/build-debs.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-normal}
shift || true
targets=()

# The flavours that run tests compile each library's files together, a few at a time: parsing
# the same headers for every file was much of their build time. The packages, the releases and
# the fuzz targets compile each file on its own, so that those builds check every file as it is.
strict=(-DUPDATER_WARNINGS_AS_ERRORS=ON)
tested=("${strict[@]}" -DCMAKE_UNITY_BUILD=ON)
normal=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "${tested[@]}")
case "$flavour" in
    normal) options=("${normal[@]}") ;;
    asan) options=(-DCMAKE_BUILD_TYPE=Debug -DUPDATER_SANITIZE=address "${tested[@]}") ;;
    tsan)
        options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_SANITIZE=thread -DUPDATER_BUILD_QT=OFF
                 "${tested[@]}")
        ;;
    windows)
        options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_BUILD_QT=OFF
                 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" "${tested[@]}")
        ;;
    windows32)
        cmake -S "$root" -B "$root/build/normal" -G Ninja "${normal[@]}" >/dev/null
        cmake --build "$root/build/normal" -j"$(nproc)" --target tools/synthetic.pkg
        options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_BUILD_QT=OFF
                 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-i686.cmake"
                 -DUPDATER_SYNTHETIC_PACKAGE="$root/build/normal/tools/synthetic.pkg" "${tested[@]}")
        ;;
    fuzz)
        # Each fuzz test runs 20 s unless the arguments ask for longer (README).
        options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++
                 -DUPDATER_SANITIZE=fuzzer -DUPDATER_BUILD_QT=OFF -DUPDATER_BUILD_TESTS=OFF
                 -DUPDATER_FUZZ_SECONDS=20 "${strict[@]}")
        targets=(--target fuzz_package fuzz_replies fuzz_sysex_assembly)
        ;;
    *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac

cmake -S "$root" -B "$root/build/$flavour" -G Ninja "${options[@]}" "$@" >/dev/null
cmake --build "$root/build/$flavour" -j"$(nproc)" "${targets[@]}"
