#!/usr/bin/env bash
# Builds one flavour into build/<flavour>: normal, asan (address and undefined behaviour) or
# tsan (thread; the core without the Qt program).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-normal}
shift || true

case "$flavour" in
    normal) options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
    asan) options=(-DCMAKE_BUILD_TYPE=Debug -DUPDATER_SANITIZE=address) ;;
    tsan) options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_SANITIZE=thread -DUPDATER_BUILD_QT=OFF) ;;
    *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac

cmake -S "$root" -B "$root/build/$flavour" -G Ninja "${options[@]}" "$@" >/dev/null
cmake --build "$root/build/$flavour" -j"$(nproc)"
