#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build, the demo and the tests need and this
# machine lacks, and lets it run 32-bit programs where its kernel cannot. Safe to run again.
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

installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}
missing=()
for package in "${packages[@]}"; do
    installed "$package" || missing+=("$package")
done

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if [ ${#missing[@]} -gt 0 ]; then
    # wine32 comes from Debian's i386 architecture, which the package tool must know first.
    dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# 32-bit Wine is a 32-bit Linux program. Where the kernel runs none (its ia32 emulation is off),
# the user-mode emulator runs them, registered with the kernel for 32-bit x86 programs. Bookworm's
# own emulator takes about 50 s to start each Wine program (it scans its page table at every one
# of Wine's address-space probes); the one from bookworm-backports takes a fraction of a second.
wine32_loader=/usr/lib/wine/wine
"$wine32_loader" --version >/dev/null 2>&1 && exit 0
# Without it only the 32-bit Windows tests are skipped (scripts/test.sh says why).
emulate_32bit_programs() {
    local emulator=/usr/bin/qemu-i386 version package=qemu-user binfmt=/proc/sys/fs/binfmt_misc
    version=$(dpkg-query -W -f='${Version}' qemu-user 2>/dev/null || true)
    if [ -z "$version" ] || dpkg --compare-versions "$version" lt 1:8; then
        if [ "$(. /etc/os-release && echo "${VERSION_CODENAME:-}")" = bookworm ]; then
            package=qemu-user/bookworm-backports
            grep -rqs bookworm-backports /etc/apt/sources.list /etc/apt/sources.list.d/ ||
                printf '%s\n' "Types: deb" "URIs: http://deb.debian.org/debian" \
                    "Suites: bookworm-backports" "Components: main" \
                    "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" |
                $sudo tee /etc/apt/sources.list.d/bookworm-backports.sources >/dev/null || return 1
        fi
        echo "Installing: $package"
        $sudo apt-get update -q || return 1
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends \
            "$package" || return 1
    fi
    [ -e "$binfmt/register" ] || $sudo mount -t binfmt_misc binfmt_misc "$binfmt" || return 1
    if [ ! -e "$binfmt/i386-programs" ]; then
        # The ELF header of a 32-bit x86 program or library; F: the kernel opens the emulator
        # now, so that it serves in every mount namespace too.
        local magic='\x7f\x45\x4c\x46\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
        local mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
        echo ":i386-programs:M::$magic:$mask:$emulator:F" | $sudo tee "$binfmt/register" >/dev/null ||
            return 1
    fi
    "$wine32_loader" --version >/dev/null
}
emulate_32bit_programs ||
    echo "install-deps.sh: 32-bit programs do not start here, nor through an emulator (above)" >&2
