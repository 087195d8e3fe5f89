#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build, the demo and the tests need and this
# machine lacks. Safe to run again.
set -euo pipefail

packages=(
    g++ cmake ninja-build pkg-config
    clang libclang-rt-14-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    qt6-base-dev libgl-dev libasound2-dev
    xvfb xauth
    debhelper dpkg-dev lintian desktop-file-utils appstream mmdebstrap zip
    g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix googletest wine wine64 wine32:i386
    qemu-system-x86 linux-image-amd64 busybox-static alsa-utils cpio xz-utils locales
)

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
# wine32 comes from Debian's i386 architecture, which the package tool must know first.
dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386
echo "Installing: ${missing[*]}"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
