#!/bin/sh
# /init of the test machine: loads the USB-MIDI modules, makes USB MIDI gadgets on dummy UDCs,
# runs the scenario named by "e2e.scenario=" on the kernel command line and prints, on the
# serial console, "E2E-FIGURE:" lines with what it measured and one "E2E-RESULT:" line, then
# powers the machine off. run.sh reads those lines.
export PATH=/usr/bin:/bin:/usr/sbin:/sbin
export HOME=/tmp

conf=/etc/e2e
gadgets=/sys/kernel/config/usb_gadget
scenario=

say() { echo "E2E: $*"; }
figure() { echo "E2E-FIGURE: $*"; }

finish() {
    # $1 PASS, FAIL or SKIP; $2 why
    echo "E2E-RESULT: $scenario $1${2:+ - $2}"
    if [ "$1" = FAIL ]; then
        echo "--- kernel log (last 40 lines)"
        dmesg | tail -n 40
    fi
    sync
    poweroff -f
    sleep 10
}

fail() { finish FAIL "$*"; }

# Sets NOW_CS to the centiseconds since boot, the finest clock busybox offers, without starting
# a process; now_cs prints them.
read_now_cs() {
    read -r up _ </proc/uptime
    NOW_CS=${up%.*}${up#*.}
}
now_cs() {
    read_now_cs
    echo "$NOW_CS"
}

# Prints "SECONDS.HUNDREDTHS" for a span in centiseconds.
seconds() { printf '%d.%02d' $(($1 / 100)) $(($1 % 100)); }

# Waits up to $2 tenths of a second for the shell test "$1" to hold.
wait_for() {
    tries=$2
    while ! eval "$1"; do
        tries=$((tries - 1))
        [ $tries -gt 0 ] || return 1
        usleep 100000
    done
}

mount_all() {
    mount -t proc proc /proc
    mount -t sysfs sysfs /sys
    mount -t devtmpfs devtmpfs /dev
    mount -t tmpfs tmpfs /tmp
    mkdir -p /dev/pts /dev/shm
    mount -t devpts devpts /dev/pts
    mount -t tmpfs tmpfs /dev/shm
}

load_modules() {
    while read -r module; do
        params=
        case $module in
        */dummy_hcd.ko) params="num=2" ;;
        esac
        # shellcheck disable=SC2086
        insmod "$module" $params || fail "cannot load $module"
    done <"$conf/modules"
    grep -q configfs /proc/filesystems || fail "no configfs"
    mount -t configfs configfs /sys/kernel/config || fail "cannot mount configfs"
}

# make_gadget NUMBER: a USB MIDI gadget with one port each way, whose device-side card has
# the id PedalNUMBER and whose product string is the pedal's port name.
make_gadget() {
    g=$gadgets/pedal$1
    mkdir "$g" || return 1
    echo 0x1d6b >"$g/idVendor"
    echo 0x0104 >"$g/idProduct"
    echo 0x0100 >"$g/bcdDevice"
    echo 0x0200 >"$g/bcdUSB"
    mkdir "$g/strings/0x409"
    printf '%s' "$PRODUCT" >"$g/strings/0x409/product"
    printf '%s' "E2E Test" >"$g/strings/0x409/manufacturer"
    printf '%s' "E2E000$1" >"$g/strings/0x409/serialnumber"
    mkdir "$g/functions/midi.usb0"
    echo 1 >"$g/functions/midi.usb0/in_ports"
    echo 1 >"$g/functions/midi.usb0/out_ports"
    echo "Pedal$1" >"$g/functions/midi.usb0/id"
    mkdir "$g/configs/c.1"
    mkdir "$g/configs/c.1/strings/0x409"
    printf '%s' "MIDI" >"$g/configs/c.1/strings/0x409/configuration"
    ln -s "$g/functions/midi.usb0" "$g/configs/c.1/"
}

# bind_gadget NUMBER: plugs gadget NUMBER into dummy_udc.(NUMBER-1).
bind_gadget() { echo "dummy_udc.$(($1 - 1))" >"$gadgets/pedal$1/UDC"; }
unbind_gadget() { echo "" >"$gadgets/pedal$1/UDC"; }

# The device side's card of gadget NUMBER, by its id.
gadget_card() {
    [ -L "/proc/asound/Pedal$1" ] || return 1
    card=$(readlink "/proc/asound/Pedal$1")
    echo "${card#card}"
}

# The card that snd-usb-audio made of gadget NUMBER: the one on the USB bus of the gadget's
# dummy host controller.
host_card() {
    bus=
    for dir in /sys/devices/platform/dummy_hcd.$(($1 - 1))/usb*; do
        [ -e "$dir/busnum" ] && bus=$(cat "$dir/busnum")
    done
    [ -n "$bus" ] || return 1
    for usbbus in /proc/asound/card*/usbbus; do
        [ -e "$usbbus" ] || continue
        read -r location <"$usbbus"
        if [ "${location%%/*}" -eq "$bus" ] 2>/dev/null; then
            card=${usbbus%/usbbus}
            echo "${card#/proc/asound/card}"
            return 0
        fi
    done
    return 1
}

# plug NUMBER: makes and binds gadget NUMBER, waits for both of its cards and sets
# GADGET_CARD and HOST_CARD.
plug() {
    [ -d "$gadgets/pedal$1" ] || make_gadget "$1" || fail "cannot make gadget $1"
    start=$(now_cs)
    bind_gadget "$1" || fail "cannot bind gadget $1"
    wait_for "gadget_card $1 >/dev/null && host_card $1 >/dev/null" 100 ||
        fail "the cards of gadget $1 did not appear"
    GADGET_CARD=$(gadget_card "$1")
    HOST_CARD=$(host_card "$1")
    figure "card_appeared_s=$(seconds $(($(now_cs) - start))) (gadget $1: device side card $GADGET_CARD, host side card $HOST_CARD)"
}

# client_listed NAME: true when a sequencer client has exactly this name.
client_listed() { aconnect -l | grep -qF "'$1' [type=kernel"; }

no_overrun() {
    if dmesg | grep -i overrun; then
        fail "the kernel log reports an overrun"
    fi
}

needs_programs() {
    for program in "$@"; do
        command -v "$program" >/dev/null || finish SKIP "needs $(echo "$*" | sed 's/ /, /g')"
    done
}

# --- scenarios

# The path itself, with amidi alone: both cards, the client named after the product string,
# a SysEx each way, and the throughput of a raw send of a stream of update-sized messages.
scenario_smoke() {
    plug 1
    say "amidi -l:"
    amidi -l
    say "aconnect -l:"
    aconnect -l
    client_listed "$PRODUCT" || fail "no sequencer client named '$PRODUCT': $(aconnect -l |
        sed -n "s/^client [0-9]*: '\(.*\)' \[type=kernel.*/'\1'/p" | tr '\n' ' ')"

    message="F0 7E 7F 06 01 F7"
    echo_check "hw:$HOST_CARD,0" "hw:$GADGET_CARD,0" "host to pedal" "$message"
    echo_check "hw:$GADGET_CARD,0" "hw:$HOST_CARD,0" "pedal to host" "$message"

    raw_send_throughput "hw:$HOST_CARD,0" "hw:$GADGET_CARD,0"
    no_overrun
    finish PASS
}

# The ALSA back-end's own tests, which need a sequencer and find none on a build machine: its
# clients, ports, names, events and announcements against the kernel's sequencer, with test
# clients and pedal-sim as the devices.
scenario_sequencer() {
    needs_programs alsa_tests pedal-sim
    PEDAL_SIM_PROGRAM=/usr/bin/pedal-sim alsa_tests >/tmp/alsa-tests.out 2>&1
    status=$?
    cat /tmp/alsa-tests.out
    passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' /tmp/alsa-tests.out)
    skipped=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) test.*/\1/p' /tmp/alsa-tests.out)
    figure "alsa_tests_passed=${passed:-0} (skipped ${skipped:-0}: those of a machine without a sequencer)"
    [ $status -eq 0 ] || fail "alsa_tests failed (exit $status)"
    if grep -q "no /dev/snd/seq here" /tmp/alsa-tests.out; then
        fail "alsa_tests found no sequencer"
    fi
    finish PASS
}

# echo_check FROM TO WHAT HEX: sends HEX with amidi on FROM and expects it on TO.
echo_check() {
    received=/tmp/echo.syx
    rm -f "$received"
    amidi -p "$2" -r "$received" -t 1 &
    receiver=$!
    usleep 300000
    amidi -p "$1" -S "$4" || fail "amidi cannot send on $1"
    wait $receiver
    got=$(od -An -tx1 "$received" 2>/dev/null | tr -s ' \n' ' ' | sed 's/^ //; s/ $//')
    want=$(echo "$4" | tr 'A-F' 'a-f')
    [ "$got" = "$want" ] || fail "$3: sent '$want', received '$got'"
    say "$3: SysEx received intact"
}

# raw_send_throughput FROM TO: amidi sends the stream on FROM in one write, as fast as the path
# takes it; midi-receive takes it on TO and times it from its first byte to its last.
raw_send_throughput() {
    stream=$conf/stream.syx
    received=/tmp/stream-received.syx
    size=$(wc -c <"$stream")
    rm -f "$received" "$received.ready"
    midi-receive "$2" "$received" "$size" 3000 >/tmp/receive.out &
    receiver=$!
    wait_for "[ -e $received.ready ]" 100 || fail "midi-receive did not open $2"
    start=$(now_cs)
    timeout 300 amidi -p "$1" -s "$stream" || fail "amidi -s failed"
    span=$(($(now_cs) - start))
    wait $receiver || fail "midi-receive failed: $(cat /tmp/receive.out)"
    read -r report </tmp/receive.out
    bytes=${report#bytes=}
    bytes=${bytes%% *}
    span_us=${report#*span_us=}
    span_us=${span_us%% *}
    [ "$span_us" -gt 0 ] || span_us=1
    if cmp -s "$stream" "$received"; then
        intact=intact
    else
        intact="NOT intact: $(cmp -l "$stream" "$received" | wc -l) bytes differ, the first at $(cmp "$stream" "$received" | sed -n "s/.*char \([0-9]*\).*/\1/p")"
    fi
    figure "amidi_raw_send_bytes_per_s=$((bytes * 1000000 / span_us)) ($bytes of $size bytes received in $((span_us / 1000)) ms; amidi returned after $(seconds $span) s; $report; $intact)"
}

# --- the programs

needs_package() {
    [ -s "$conf/package.bin" ] ||
        finish SKIP "needs the package that updater-cli carries (run.sh --package)"
}

# start_pedal NUMBER [BEHAVIOUR]: pedal-sim on the device side of gadget NUMBER, by the card's
# id, which stays the same when the gadget is bound again.
start_pedal() { launch_pedal "$1" "${2:-}" --rawmidi "hw:Pedal$1,0"; }

# start_seq_pedal NAME: pedal-sim 1 as a sequencer client named NAME, which gets whole SysEx
# events, as a software client does.
start_seq_pedal() { launch_pedal 1 "" --name "$1"; }

# launch_pedal NUMBER BEHAVIOUR LINK...: pedal-sim NUMBER on the link that the arguments name.
launch_pedal() {
    number=$1
    behaviour=$2
    shift 2
    rm -f "/tmp/flash$number.bin" "/tmp/trace$number.txt"
    pedal-sim "$@" --flash-dump "/tmp/flash$number.bin" --trace "/tmp/trace$number.txt" \
        ${behaviour:+--behaviour "$behaviour"} >"/tmp/pedal$number.out" 2>&1 &
    echo $! >"/tmp/pedal$number.pid"
    wait_for "grep -q 'pedal-sim: ready' /tmp/pedal$number.out" 100 ||
        fail "pedal-sim $number did not start: $(cat "/tmp/pedal$number.out")"
}

# stop_pedal NUMBER: ends pedal-sim as a user would, which writes its flash dump.
stop_pedal() {
    read -r pid <"/tmp/pedal$1.pid"
    kill -TERM "$pid" 2>/dev/null
    wait_for "! kill -0 $pid 2>/dev/null" 100 || {
        kill -KILL "$pid"
        fail "pedal-sim $1 did not end on SIGTERM"
    }
    wait "$pid"
    pedal_status=$?
    sed "s/^/pedal-sim $1| /" "/tmp/pedal$1.out"
    [ $pedal_status -eq 0 ] || fail "pedal-sim $1 exited with $pedal_status"
}

# run_updater NUMBER: updater-cli as copy NUMBER, its output in /tmp/updaterNUMBER.out. With
# the pedal's usual name it chooses the ports by itself (copy 2 takes "NAME (2)"); any other
# product string is named on the command line.
run_updater() {
    # shellcheck disable=SC2086
    if [ "$PRODUCT" = "USB Audio Device" ]; then
        env $UPDATER_ENV timeout "$UPDATER_LIMIT" updater-cli $UPDATER_ARGS \
            >"/tmp/updater$1.out" 2>&1
    else
        port=$PRODUCT
        [ "$1" -eq 1 ] || port="$PRODUCT ($1)"
        env $UPDATER_ENV timeout "$UPDATER_LIMIT" updater-cli $UPDATER_ARGS \
            --in "$port" --out "$port" \
            >"/tmp/updater$1.out" 2>&1
    fi
}

show_updater() { sed "s/^/updater-cli $1| /" "/tmp/updater$1.out"; }

updater_completed() {
    [ "$2" -eq 0 ] || fail "updater-cli $1 exited with $2"
    grep -qx "Version update completed." "/tmp/updater$1.out" ||
        fail "updater-cli $1 did not say \"Version update completed.\""
}

# check_flash NUMBER: every region that the update writes holds the package's bytes.
check_flash() {
    dump=/tmp/flash$1.bin
    [ -s "$dump" ] || fail "pedal-sim $1 left no flash dump"
    while read -r address offset length; do
        tail -c +$((offset + 1)) "$conf/package.bin" | head -c "$length" >/tmp/want.bin
        tail -c +$((address + 1)) "$dump" | head -c "$length" >/tmp/got.bin
        cmp -s /tmp/want.bin /tmp/got.bin ||
            fail "pedal $1: the $length bytes of flash at $address differ from the package"
    done <"$REGIONS"
    say "pedal $1: the flash holds the package's regions"
}

# read_rx NUMBER: sets RX to the bytes that the device side of gadget NUMBER has received, as
# the kernel counts them (0 while its card is away), without starting a process; rx_bytes
# prints them.
read_rx() {
    RX=0
    [ -r "/proc/asound/Pedal$1/midi0" ] || return 0
    while read -r word1 word2 _ value; do
        [ "$word1 $word2" != "Rx bytes" ] || RX=$value
    done <"/proc/asound/Pedal$1/midi0"
}
rx_bytes() {
    read_rx "$1"
    echo "$RX"
}

rx_at_least() { [ "$(rx_bytes "$1")" -ge "$2" ] 2>/dev/null; }

# start_sampler NUMBER: writes "CENTISECONDS BYTES" of gadget NUMBER's received bytes to
# /tmp/rxNUMBER.log every tenth of a second. It starts no process per sample (each would take
# the emulated processors from the update that it measures): it waits on a pipe that nobody
# writes.
start_sampler() {
    : >"/tmp/rx$1.log"
    rm -f "/tmp/rx$1.tick"
    mkfifo "/tmp/rx$1.tick"
    (
        exec 9<>"/tmp/rx$1.tick"
        while :; do
            read_now_cs
            read_rx "$1"
            echo "$NOW_CS $RX" >>"/tmp/rx$1.log"
            read -r -t 0.1 -u 9 _
        done
    ) &
    sampler_pid=$!
}

# The rate of the bulk of the transfer: from a tenth to nine tenths of the bytes received since
# the first sample (the gadget's counter also holds what earlier runs of the boot sent).
transfer_rate() {
    awk 'NR == 1 { base = $2 + 0 }
        { t[NR] = $1; b[NR] = $2 - base; if (b[NR] > total) total = b[NR] }
        END {
            for (i = 1; i <= NR; i++) {
                if (!t1 && b[i] >= total / 10) { t1 = t[i]; b1 = b[i] }
                if (!t2 && b[i] >= total * 9 / 10) { t2 = t[i]; b2 = b[i] }
            }
            if (t2 > t1) printf "%d (%d bytes from %d%% to %d%% of the %d received in %.2f s)\n",
                (b2 - b1) * 100 / (t2 - t1), b2 - b1, b1 * 100 / total, b2 * 100 / total, total,
                (t2 - t1) / 100
            else print "0 (too few samples)"
        }' "$1"
}

# --- Wine

WINE_ROOT=/wine

# make_wine_root [NAME=VALUE...]: makes the root that Wine runs in, and IN_WINE, which runs a
# command there in Wine's environment with these variables. The host's /usr and the Wine prefix
# arrive read-only over virtio-9p, /etc comes from the initramfs, /tmp is a tmpfs of its own,
# and the prefix is made writable by an overlay whose changes stay in this machine's memory.
make_wine_root() {
    while read -r module; do
        insmod "$module" || fail "cannot load $module"
    done <"$conf/wine-modules"
    r=$WINE_ROOT
    mkdir -p "$r" /tmp/prefix-shared /tmp/prefix-changes /tmp/prefix-work
    mount -t tmpfs -o mode=755 tmpfs "$r"
    mkdir -p "$r/usr" "$r/etc" "$r/proc" "$r/sys" "$r/dev" "$r/tmp" "$r/prefix" "$r/e2e"
    # The shares do not change while the machine runs, so their files may be cached.
    options=trans=virtio,version=9p2000.L,cache=loose,msize=262144,ro
    mount -t 9p -o "$options" usr "$r/usr" || fail "cannot mount the host's /usr"
    mount -t 9p -o "$options" prefix /tmp/prefix-shared || fail "cannot mount the Wine prefix"
    layers=lowerdir=/tmp/prefix-shared,upperdir=/tmp/prefix-changes,workdir=/tmp/prefix-work
    mount -t overlay -o "$layers" overlay "$r/prefix" || fail "cannot make the Wine prefix writable"
    for dir in bin sbin lib lib64; do
        ln -s "usr/$dir" "$r/$dir"
    done
    cp -a "$conf/wine-etc/." "$r/etc/"
    mount -t proc proc "$r/proc"
    mount -t sysfs sysfs "$r/sys"
    mount -o rbind /dev "$r/dev"
    mount -t tmpfs -o mode=1777 tmpfs "$r/tmp"
    cp "$conf/updater-cli.exe" "$r/e2e/updater-cli.exe"
    cp -a "$conf/locale" "$r/e2e/locale"
    WINE=$(cat "$conf/wine")
    WINESERVER=$(cat "$conf/wineserver")
    # UTF-8 unless the caller says otherwise: Wine decodes the sequencer's names in the
    # locale's character set.
    IN_WINE="chroot $r /usr/bin/env -i PATH=/usr/bin:/bin HOME=/tmp USER=root LANG=C.UTF-8"
    IN_WINE="$IN_WINE WINEPREFIX=/prefix WINEDEBUG=-all $* $UPDATER_ENV"
}

# version_run: how long updater-cli.exe --version takes under Wine, in centiseconds, in SPAN.
# Only a measure: what fails here fails again, and is shown, in the runs that follow.
version_run() {
    start=$(now_cs)
    $IN_WINE "$WINE" /e2e/updater-cli.exe --version >/tmp/wine-version.out 2>&1 ||
        say "updater-cli.exe --version under Wine ended with $?: $(cat /tmp/wine-version.out)"
    SPAN=$(($(now_cs) - start))
}

# start_wine [NAME=VALUE...]: makes Wine's root, starts a wineserver that stays for the whole
# scenario, and measures how long updater-cli.exe takes to start and end, first while Wine
# starts its services, then again; shows the MIDI ports that it sees in /tmp/wine-list.out.
start_wine() {
    make_wine_root "$@"
    start=$(now_cs)
    $IN_WINE "$WINESERVER" -p || fail "cannot start the wineserver"
    server=$(($(now_cs) - start))
    version_run
    first=$SPAN
    version_run
    figure "wine_start_s=$(seconds "$first") (updater-cli.exe --version, the first run under Wine; again: $(seconds "$SPAN") s; the wineserver started in $(seconds "$server") s)"
    $IN_WINE "$WINE" /e2e/updater-cli.exe --list 2>&1 | tr -d '\r' >/tmp/wine-list.out
    say "the MIDI ports under Wine:"
    cat /tmp/wine-list.out
}

# run_wine_updater: updater-cli.exe under Wine as copy 1, its output in /tmp/updater1.out with
# Windows' line ends made Linux's. Wine's ALSA MIDI driver now and then crashes while a process
# that used it ends (SIGSEGV, status 139, as with a bare WinMM program that lists the devices
# and returns); after a completed update that is told, and not counted against the updater.
run_wine_updater() {
    # shellcheck disable=SC2086
    timeout "$UPDATER_LIMIT" $IN_WINE "$WINE" /e2e/updater-cli.exe $UPDATER_ARGS \
        >/tmp/updater1.crlf 2>&1
    wine_status=$?
    tr -d '\r' </tmp/updater1.crlf >/tmp/updater1.out
    if [ $wine_status -eq 139 ] && grep -qx "Version update completed." /tmp/updater1.out; then
        figure "wine_exit_status=139 (Wine crashed while updater-cli.exe ended, after the update)"
        wine_status=0
    fi
    return $wine_status
}

# --- scenarios with the programs

# A whole update: exit 0, the completion text, the package in the pedal's flash, no overrun.
scenario_update() {
    needs_programs updater-cli pedal-sim
    needs_package
    plug 1
    update_through updater
    no_overrun
    finish PASS
}

# update_through PATH [ARGS...]: one whole update of a fresh pedal 1 with updater-cli ARGS: exit
# 0, the completion text, the package in the pedal's flash; figures named after PATH.
update_through() {
    path=$1
    shift
    start_pedal 1
    start_sampler 1
    rx_before=$(rx_bytes 1)
    start=$(now_cs)
    common_args=$UPDATER_ARGS
    UPDATER_ARGS="$UPDATER_ARGS $*"
    run_updater 1
    status=$?
    UPDATER_ARGS=$common_args
    span=$(($(now_cs) - start))
    kill "$sampler_pid"
    show_updater 1
    stop_pedal 1
    updater_completed 1 $status
    check_flash 1
    figure "${path}_run_s=$(seconds $span) ($(($(rx_bytes 1) - rx_before)) bytes received by the pedal)"
    figure "${path}_write_bytes_per_s=$(transfer_rate /tmp/rx1.log)"
}

# The same update through the card's raw MIDI device and through the sequencer, paced, in one
# boot, beside amidi's raw send of a stream shaped like it: both flashes exact.
scenario_compare() {
    needs_programs updater-cli pedal-sim
    needs_package
    plug 1
    raw_send_throughput "hw:$HOST_CARD,0" "hw:$GADGET_CARD,0"
    update_through raw --verbose
    if grep -q "raw MIDI" /tmp/updater1.out; then
        fail "updater-cli did not send through the raw MIDI device"
    fi
    update_through sequencer --sequencer-output
    no_overrun
    finish PASS
}

# The pedal answers Start with 11; once updater-cli says so, the gadget is unplugged and
# plugged again, and updater-cli resumes by itself and completes.
scenario_restart() {
    needs_programs updater-cli pedal-sim
    needs_package
    plug 1
    start_pedal 1 restart
    start=$(now_cs)
    run_updater 1 &
    updater=$!
    wait_for "grep -q 'Ready for firmware update! Please restart the device.' /tmp/updater1.out" \
        1200 || { show_updater 1; fail "updater-cli never asked for a restart"; }
    say "updater-cli asks for a restart: unplugging the gadget"
    unbind_gadget 1 || fail "cannot unbind the gadget"
    wait_for "! host_card 1 >/dev/null" 100 || fail "the host side card stayed after unbinding"
    usleep 500000
    plug 1
    wait $updater
    status=$?
    span=$(($(now_cs) - start))
    show_updater 1
    stop_pedal 1
    updater_completed 1 $status
    check_flash 1
    no_overrun
    figure "restart_run_s=$(seconds $span) (with the 5 s pause before resuming)"
    finish PASS
}

# The gadget is unplugged in the middle of the writes: updater-cli reports the error and ends
# with status 1 within its time limits.
scenario_unplug() {
    needs_programs updater-cli pedal-sim
    needs_package
    plug 1
    start_pedal 1
    run_updater 1 &
    updater=$!
    wait_for "rx_at_least 1 $UNPLUG_AFTER_BYTES" 3000 ||
        { show_updater 1; fail "the pedal never received $UNPLUG_AFTER_BYTES bytes"; }
    unplugged=$(now_cs)
    say "the pedal has received $(rx_bytes 1) bytes: unplugging the gadget"
    unbind_gadget 1 || fail "cannot unbind the gadget"
    wait $updater
    status=$?
    span=$(($(now_cs) - unplugged))
    show_updater 1
    stop_pedal 1
    [ $status -eq 1 ] || fail "updater-cli exited with $status, not 1"
    grep -qE "Time out error|Transfer error occurred\." /tmp/updater1.out ||
        fail "updater-cli did not report a time out or a transfer error"
    # Pulled out in the middle of a message, the gadget leaves bytes in the host's raw MIDI
    # buffer that nothing can send or drop: closing must not wait for the kernel to give up.
    if dmesg | grep -q "rawmidi drain error"; then
        fail "updater-cli waited for the kernel's drain of what the gone device left"
    fi
    figure "unplug_to_exit_s=$(seconds $span)"
    finish PASS
}

# Two identical pedals on two dummy UDCs and two copies of updater-cli: each copy updates a
# pedal of its own, so both flashes end up holding the package.
scenario_pair() {
    needs_programs updater-cli pedal-sim
    needs_package
    plug 1
    plug 2
    say "aconnect -l:"
    aconnect -l
    start_pedal 1
    start_pedal 2
    start=$(now_cs)
    run_updater 1 &
    first=$!
    # The second copy starts once the first holds instance number 1.
    wait_for "[ -s /tmp/updater1.out ]" 300
    run_updater 2 &
    second=$!
    wait $first
    status1=$?
    wait $second
    status2=$?
    span=$(($(now_cs) - start))
    show_updater 1
    show_updater 2
    stop_pedal 1
    stop_pedal 2
    updater_completed 1 $status1
    updater_completed 2 $status2
    check_flash 1
    check_flash 2
    no_overrun
    figure "pair_run_s=$(seconds $span) (pedal 1 received $(rx_bytes 1) bytes, pedal 2 $(rx_bytes 2))"
    finish PASS
}

# --- scenarios under Wine

# A whole update by updater-cli.exe under Wine, whose WinMM lists the sequencer's ports as MIDI
# devices, against pedal-sim as a sequencer client under the pedal's usual name, which
# updater-cli.exe finds by itself: exit 0, the completion text, the package in the flash.
scenario_wine_update() {
    needs_package
    start_seq_pedal "USB Audio Device"
    start_wine
    start=$(now_cs)
    run_wine_updater
    status=$?
    span=$(($(now_cs) - start))
    show_updater 1
    stop_pedal 1
    updater_completed 1 $status
    check_flash 1
    figure "wine_updater_run_s=$(seconds $span) (the whole update under Wine)"
    finish PASS
}

# updater-cli.exe finds the pedal by the first name of its table, "USB オーディオ デバイス",
# and updates it. Wine keeps 31 bytes of a sequencer port's name and decodes them in the
# locale's character set, so the 32 bytes of the name in UTF-8 would arrive cut: here Wine runs
# in a Japanese EUC-JP locale, and pedal-sim names itself in EUC-JP (23 bytes), which Wine
# turns into the same UTF-16 name as a pedal's driver reports.
scenario_wine_name() {
    needs_package
    start_seq_pedal "$(cat "$conf/first-name.euc-jp")"
    start_wine LOCPATH=/e2e/locale LC_CTYPE=ja_JP.EUC-JP
    grep -qx "  [0-9]*: USB オーディオ デバイス" /tmp/wine-list.out ||
        fail "Wine does not list \"USB オーディオ デバイス\""
    run_wine_updater
    status=$?
    show_updater 1
    stop_pedal 1
    updater_completed 1 $status
    check_flash 1
    finish PASS
}

# --- main

mount_all
read -r cmdline </proc/cmdline
for word in $cmdline; do
    case $word in
    e2e.scenario=*) scenario=${word#e2e.scenario=} ;;
    esac
done
[ -n "$scenario" ] || { scenario=none; fail "no e2e.scenario= on the kernel command line"; }
PRODUCT=$(cat "$conf/product")
UPDATER_ARGS=$(cat "$conf/updater-args" 2>/dev/null)
UPDATER_ENV=$(cat "$conf/updater-env" 2>/dev/null)
UPDATER_LIMIT=600
UNPLUG_AFTER_BYTES=300000
REGIONS=$conf/regions
if [ ! -s "$REGIONS" ]; then
    # The synthetic package's writes: MAIN, then INFO.
    REGIONS=/tmp/regions
    printf '%s\n' "425984 4864 921600" "1347584 512 4096" >"$REGIONS"
fi
mkdir -m 700 /tmp/runtime
export XDG_RUNTIME_DIR=/tmp/runtime
say "scenario $scenario, product '$PRODUCT', kernel $(uname -r), booted in $(seconds "$(now_cs)") s"
load_modules
say "modules loaded at $(seconds "$(now_cs)") s"

case $scenario in
smoke | sequencer | update | compare | restart | unplug | pair) "scenario_$scenario" ;;
wine-update | wine-name) "scenario_$(echo "$scenario" | tr - _)" ;;
*) fail "unknown scenario" ;;
esac
fail "the scenario ended without a result"
