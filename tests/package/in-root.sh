#!/bin/sh
# Runs inside the fresh root (install-test.sh): installs the packages from /tmp/debs with apt,
# checks the programs as a plain user, takes the window's screenshot into /tmp/shots, removes the
# packages and checks that none of their files (/tmp/files) stayed.
set -eu
export DEBIAN_FRONTEND=noninteractive
step() { echo "=== clean root: $*"; }
fail() { echo "clean root: $*" >&2; exit 1; }

step "install the packages with apt"
apt-get install -y -q --no-install-recommends /tmp/debs/*.deb
for program in /usr/bin/pedal-firmware-updater /usr/bin/pedal-firmware-updater-cli \
    /usr/bin/mkpackage /usr/bin/pedal-sim; do
    if ldd "$program" | grep -q "not found"; then
        ldd "$program"
        fail "$program lacks libraries that its package's Depends should bring"
    fi
done

useradd --create-home owner
as_owner() {
    runuser -u owner -- env HOME=/home/owner XDG_RUNTIME_DIR=/tmp/runtime-owner "$@"
}
install -d -o owner -m 700 /tmp/runtime-owner

step "the terminal program as a plain user"
as_owner pedal-firmware-updater-cli --version
as_owner pedal-firmware-updater-cli --help | grep -q -- "--package FILE" ||
    fail "--help does not name --package"
as_owner pedal-firmware-updater-cli --simulate >/tmp/simulate.out ||
    { cat /tmp/simulate.out; fail "--simulate did not complete"; }
tail -n 1 /tmp/simulate.out
grep -qx "Version update completed." /tmp/simulate.out || fail "--simulate did not say it completed"
# The window's program answers these without a display, and opens no window for them.
as_owner env -u DISPLAY -u WAYLAND_DISPLAY pedal-firmware-updater --version
as_owner env -u DISPLAY -u WAYLAND_DISPLAY pedal-firmware-updater --help >/dev/null
for tool in mkpackage pedal-sim; do
    as_owner "$tool" --version
    as_owner "$tool" --help >/dev/null
done

step "the tools that the checks need (not the packages' dependencies)"
apt-get install -y -q --no-install-recommends man-db xvfb xauth xdotool x11-apps netpbm

step "manual pages"
for page in pedal-firmware-updater pedal-firmware-updater-cli mkpackage pedal-sim; do
    as_owner env MANWIDTH=80 man "$page" 2>&1 >/dev/null | grep . && fail "man $page warns"
    as_owner env MANWIDTH=80 man "$page" | head -n 3
done

step "the window from its desktop entry, under Xvfb"
command=$(sed -n 's/^Exec=//p' /usr/share/applications/org.example.PedalFirmwareUpdater.desktop)
# Xvfb writes its display's number once it takes connections: on a loaded machine that is
# well after it started.
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>/tmp/xvfb.display >/tmp/xvfb.log 2>&1 &
xvfb=$!
waited=0
until [ -s /tmp/xvfb.display ]; do
    kill -0 "$xvfb" 2>/dev/null || { cat /tmp/xvfb.log; fail "Xvfb did not start"; }
    [ "$waited" -lt 600 ] || fail "Xvfb took no connections within 60 s"
    sleep 0.1
    waited=$((waited + 1))
done
display=:$(cat /tmp/xvfb.display)
as_owner env DISPLAY="$display" QT_QPA_PLATFORM=xcb $command >/tmp/window.log 2>&1 &
window=$!
# Waits for the window that carries the updater's title.
id=$(as_owner env DISPLAY="$display" timeout 60 xdotool search --sync --onlyvisible --name "Updater" |
    head -n 1)
[ -n "$id" ] || { cat /tmp/window.log; fail "the window did not appear"; }
title=$(as_owner env DISPLAY="$display" xdotool getwindowname "$id")
echo "window title: $title"
# The window has drawn itself once the pedal's ports were looked for.
sleep 2
mkdir -p /tmp/shots
xwd -root -display "$display" | xwdtopnm 2>/dev/null | pnmtopng >/tmp/shots/installed-window.png
kill "$window" "$xvfb"
wait "$window" "$xvfb" 2>/dev/null || true

step "remove the packages"
apt-get purge -y -q pedal-firmware-updater pedal-firmware-updater-tools
left=0
while read -r file; do
    if [ -e "$file" ]; then
        echo "left behind: $file"
        left=1
    fi
done </tmp/files
[ "$left" -eq 0 ] || fail "removing the packages left files behind"
step "passed"
