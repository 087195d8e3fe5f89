#!/usr/bin/env bash
# Installs the built Debian packages into a fresh Debian 12 root, made by mmdebstrap from the
# archive that apt uses on this machine, with apt, so that their dependencies come from their own
# Depends; then checks them there as a plain user (in-root.sh) and that removing them leaves
# none of their files. The window's screenshot goes to SHOTS (default build/shots).
#   install-test.sh DEB... [--shots DIRECTORY]
# Runs as root (mmdebstrap's root mode mounts /proc, /sys and /dev for the checks), through
# sudo if need be.
set -euo pipefail
[ "$(id -u)" -eq 0 ] || exec sudo "$0" "$@"
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
shots="$root/build/shots"
debs=()
while [ $# -gt 0 ]; do
    case "$1" in
        --shots) shots=$2; shift 2 ;;
        *.deb) debs+=("$(realpath "$1")"); shift ;;
        *) echo "usage: $0 DEB... [--shots DIRECTORY]" >&2; exit 2 ;;
    esac
done
[ ${#debs[@]} -gt 0 ] || { echo "$0: no packages given" >&2; exit 2; }
mkdir -p "$shots"

# The archive that apt uses here: its source lists.
mirrors=()
for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -s "$list" ] && mirrors+=("$list")
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/debs"
cp "${debs[@]}" "$work/debs/"
cp "$here/in-root.sh" "$work/"
# Every file that the packages bring; none may stay after their removal.
for deb in "${debs[@]}"; do
    dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -n 's|^\./|/|p' | grep -v '/$' || true
done >"$work/files"

started=$SECONDS
mmdebstrap --mode=root --variant=apt --format=null \
    --customize-hook="copy-in $work/debs $work/in-root.sh $work/files /tmp" \
    --customize-hook='chroot "$1" sh /tmp/in-root.sh' \
    --customize-hook="copy-out /tmp/shots $work" \
    bookworm /dev/null "${mirrors[@]}"
cp "$work"/shots/*.png "$shots/"
echo "=== install test took $((SECONDS - started)) s; screenshot: $shots/installed-window.png"
