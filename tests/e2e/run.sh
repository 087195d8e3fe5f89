#!/usr/bin/env bash
# Runs the programs against a real kernel's USB-MIDI stack: boots Debian's own kernel under
# qemu with a small initramfs of ours (busybox, the USB gadget and sound modules, our programs
# with their libraries), makes a USB MIDI gadget on a dummy UDC and runs one scenario per boot.
#
# Usage: tests/e2e/run.sh --build-dir DIR [--product NAME] [--scenario NAME|all] [options]
# Exits 0 when every scenario that ran passed (skips allowed), 1 when one failed, 2 when an
# input is missing.
set -euo pipefail

run_started=$(date +%s)
here=$(cd "$(dirname "$0")" && pwd)
all_scenarios=(smoke sequencer update compare restart unplug pair wine-update wine-name)

usage() {
    cat <<EOF
Usage: $0 --build-dir DIR [options]
  --build-dir DIR       the build tree: the programs are looked for there and the work files
                        go into DIR/e2e
  --product NAME        the gadget's USB product string, which becomes the pedal's port name
                        (default "USB Audio Device")
  --scenario NAME|all   one of: ${all_scenarios[*]}; or all (default)
  --updater-cli FILE    the terminal program, carrying the package of --package in place of
                        the pedal's firmware (default: DIR/tests/e2e/updater-cli-synthetic)
  --updater-exe FILE    the same for Windows (a Windows build's
                        tests/e2e/updater-cli-synthetic.exe), for the scenarios under Wine
                        (without it they are skipped)
  --wine FILE           Wine's program loader (default: wine on the PATH)
  --pedal-sim FILE      default: DIR/sim/pedal-sim/pedal-sim
  --alsa-tests FILE     the ALSA back-end's unit tests, run in the machine by the scenario
                        sequencer (default: DIR/tests/unit/alsa/alsa_tests)
  --package FILE        the package that the given updater-cli carries: the pedal's flash
                        must end up holding its regions. Without it the scenarios that run
                        updater-cli are skipped.
  --updater-arg ARG     an argument for every updater-cli run (repeatable)
  --updater-env NAME=VALUE  an environment variable for every updater-cli run (repeatable)
  --mkpackage FILE      reads the package's plan (default: DIR/tools/mkpackage)
  --kernel FILE         a compressed kernel named vmlinuz-VERSION (default: the newest
                        /boot/vmlinuz-*)
  --modules DIR         its modules (default: /lib/modules/VERSION)
  --boot vmlinux|bzimage  start the extracted ELF kernel (default, faster) or the bzImage
  --timeout SECONDS     limit of each boot (default: the scenario's own)
  --smp N               the machine's processors (default 2)
EOF
}

fatal() {
    echo "e2e: $*" >&2
    exit 2
}

build_dir=
product="USB Audio Device"
scenario=all
updater_cli=
updater_exe=
wine=
pedal_sim=
alsa_tests=
package=
mkpackage=
kernel=
modules_dir=
boot=vmlinux
timeout_override=
smp=2
updater_args=()
updater_env=()
while [ $# -gt 0 ]; do
    case $1 in
    --build-dir) build_dir=${2:?}; shift 2 ;;
    --product) product=${2?}; shift 2 ;;
    --scenario) scenario=${2:?}; shift 2 ;;
    --updater-cli) updater_cli=${2:?}; shift 2 ;;
    --updater-exe) updater_exe=${2:?}; shift 2 ;;
    --wine) wine=${2:?}; shift 2 ;;
    --pedal-sim) pedal_sim=${2:?}; shift 2 ;;
    --alsa-tests) alsa_tests=${2:?}; shift 2 ;;
    --package) package=${2:?}; shift 2 ;;
    --mkpackage) mkpackage=${2:?}; shift 2 ;;
    --updater-arg) updater_args+=("${2:?}"); shift 2 ;;
    --updater-env) updater_env+=("${2:?}"); shift 2 ;;
    --kernel) kernel=${2:?}; shift 2 ;;
    --modules) modules_dir=${2:?}; shift 2 ;;
    --boot) boot=${2:?}; shift 2 ;;
    --timeout) timeout_override=${2:?}; shift 2 ;;
    --smp) smp=${2:?}; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
    esac
done
[ -n "$build_dir" ] || { usage >&2; exit 2; }
[ -d "$build_dir" ] || fatal "no build directory $build_dir"
build_dir=$(cd "$build_dir" && pwd)

if [ "$scenario" = all ]; then
    scenarios=("${all_scenarios[@]}")
else
    [[ " ${all_scenarios[*]} " == *" $scenario "* ]] || fatal "unknown scenario $scenario"
    scenarios=("$scenario")
fi
case $boot in vmlinux | bzimage) ;; *) fatal "--boot takes vmlinux or bzimage" ;; esac
[ -n "$product" ] || fatal "the product string is empty"
[ ${#product} -le 126 ] || fatal "the product string is longer than a USB string allows"
[[ $product != *$'\n'* ]] || fatal "the product string holds a line break"
if [ "$(printf '%s' "$product" | wc -c)" -gt 31 ]; then
    echo "e2e: warning: the kernel keeps 31 bytes of a card's name, so no sequencer client" \
        "will be named '$product'" >&2
fi

# Each scenario's own limit for one boot, in seconds: generous for software emulation on a
# busy machine, and still an end for a hang.
scenario_limit() {
    if [ -n "$timeout_override" ]; then
        echo "$timeout_override"
        return
    fi
    case $1 in
    smoke) echo 300 ;;
    sequencer | update | restart) echo 900 ;;
    compare) echo 1500 ;;
    unplug) echo 600 ;;
    pair) echo 1200 ;;
    wine-update | wine-name) echo 1800 ;;
    esac
}

# --- inputs

need_command() {
    command -v "$1" >/dev/null || fatal "$1 is missing (Debian package $2)"
}
need_command qemu-system-x86_64 qemu-system-x86
need_command cpio cpio
need_command amidi alsa-utils
need_command aconnect alsa-utils
need_command xz xz-utils
need_command ldd libc-bin
need_command c++ g++
[ -r /usr/include/alsa/asoundlib.h ] || fatal "no alsa/asoundlib.h (Debian package libasound2-dev)"

busybox=/bin/busybox
[ -x "$busybox" ] || fatal "$busybox is missing (Debian package busybox-static)"
if ldd "$busybox" >/dev/null 2>&1; then
    fatal "$busybox is not statically linked (Debian package busybox-static)"
fi

if [ -z "$kernel" ]; then
    kernel=$(find /boot -maxdepth 1 -name 'vmlinuz-*' | sort -V | tail -n 1)
    [ -n "$kernel" ] || fatal "no kernel in /boot (Debian package linux-image-amd64)"
fi
[ -r "$kernel" ] || fatal "cannot read the kernel $kernel"
kernel_version=${kernel##*/vmlinuz-}
[ -n "$modules_dir" ] || modules_dir=/lib/modules/$kernel_version
[ -r "$modules_dir/modules.dep" ] ||
    fatal "no $modules_dir/modules.dep for the kernel $kernel (Debian package linux-image-amd64)"
[ -r /usr/share/alsa/alsa.conf ] || fatal "no /usr/share/alsa/alsa.conf (Debian package libasound2)"

find_program() {
    local given=$1 default=$2
    if [ -n "$given" ]; then
        [ -x "$given" ] || fatal "$given is not an executable file"
        echo "$given"
    elif [ -x "$default" ]; then
        echo "$default"
    fi
}
updater_cli=$(find_program "$updater_cli" "$build_dir/tests/e2e/updater-cli-synthetic")
pedal_sim=$(find_program "$pedal_sim" "$build_dir/sim/pedal-sim/pedal-sim")
alsa_tests=$(find_program "$alsa_tests" "$build_dir/tests/unit/alsa/alsa_tests")
mkpackage=$(find_program "$mkpackage" "$build_dir/tools/mkpackage")
[ -z "$package" ] || [ -r "$package" ] || fatal "cannot read the package $package"
[ -z "$updater_exe" ] || [ -r "$updater_exe" ] || fatal "cannot read $updater_exe"
if [ -n "$wine" ]; then
    [ -x "$wine" ] || fatal "$wine is not an executable file"
else
    # With wine32:i386 beside wine64, Debian's `wine` starts the 32-bit loader, which a kernel
    # without ia32 emulation cannot run: the 64-bit loader then serves this 64-bit program.
    if /usr/lib/wine/wine --version >/dev/null 2>&1; then
        wine=$(command -v wine || true)
    else
        wine=$(command -v wine64 || true)
        [ -n "$wine" ] || [ ! -x /usr/lib/wine/wine64 ] || wine=/usr/lib/wine/wine64
    fi
fi
# Wine runs in the machine from the host's /usr, so it has to live there.
if [ -n "$wine" ]; then
    wine=$(readlink -f "$wine")
    [[ $wine == /usr/* ]] || fatal "Wine ($wine) is not under /usr"
fi

# Why a scenario cannot run here, if it cannot: the programs' scenarios need the programs and
# the package that the updater carries; `sequencer` needs the ALSA tests and pedal-sim.
missing_input() {
    [ "$1" != smoke ] || return 0
    local missing=()
    if [ "$1" = sequencer ]; then
        [ -n "$alsa_tests" ] || missing+=("alsa_tests (--alsa-tests)")
    elif [[ $1 == wine-* ]]; then
        [ -n "$wine" ] || missing+=("wine (Debian package wine)")
        [ -n "$updater_exe" ] || missing+=("updater-cli.exe (--updater-exe)")
    else
        [ -n "$updater_cli" ] || missing+=(updater-cli)
    fi
    [ -n "$pedal_sim" ] || missing+=(pedal-sim)
    [ "$1" = sequencer ] || [ -n "$package" ] ||
        missing+=("the package that the updater carries (--package)")
    if [ ${#missing[@]} -gt 0 ]; then
        local IFS=/
        echo "needs ${missing[*]}"
    fi
}

# Whether a scenario under Wine is selected and can run.
wine_runs=
for name in "${scenarios[@]}"; do
    if [[ $name == wine-* ]] && [ -z "$(missing_input "$name")" ]; then
        wine_runs=1
    fi
done

# What does not change between runs is kept in the cache; each selection of scenarios has a
# work folder of its own, so that runs of different scenarios may go on side by side.
cache=$build_dir/e2e/cache
work=$build_dir/e2e/$scenario
root=$work/root
mkdir -p "$cache" "$work/logs"

# Makes FILE with the command that follows, through a file of this process's own, so that a
# run beside this one never sees it half written.
make_file() {
    local file=$1
    shift
    "$@" "$file.$$" && mv "$file.$$" "$file"
}

# --- the kernel

if [ "$boot" = vmlinux ]; then
    boot_kernel=$cache/vmlinux-$kernel_version
    if [ ! -s "$boot_kernel" ] || [ "$kernel" -nt "$boot_kernel" ]; then
        if ! make_file "$boot_kernel" "$here/extract-vmlinux.sh" "$kernel" >/dev/null; then
            rm -f "$boot_kernel.$$"
            echo "e2e: cannot extract vmlinux; starting the bzImage instead" >&2
            boot_kernel=$kernel
        fi
    fi
else
    boot_kernel=$kernel
fi

# --- the initramfs

rm -rf "$root"
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,lib,lib64,proc,sys,dev,tmp,etc/e2e,root}

cp "$busybox" "$root/bin/busybox"
"$busybox" --list-full | while read -r applet; do
    [ -e "$root/$applet" ] || ln -s /bin/busybox "$root/$applet"
done

# The kernel's modules that the machine loads, as modules.dep of the kernel's own version names
# them.
declare -A module_path=() module_deps=() module_added=()
while IFS= read -r line; do
    path=${line%%:*}
    name=${path##*/}
    name=${name%%.ko*}
    name=${name//-/_}
    module_path[$name]=$path
    module_deps[$name]=${line#*:}
done <"$modules_dir/modules.dep"
add_module() {
    local name=${1//-/_} dep dep_name
    [ -z "${module_added[$name]:-}" ] || return 0
    [ -n "${module_path[$name]:-}" ] || fatal "no module $1 in $modules_dir"
    module_added[$name]=1
    for dep in ${module_deps[$name]}; do
        dep_name=${dep##*/}
        add_module "${dep_name%%.ko*}"
    done
    module_order+=("${module_path[$name]}")
}
vm_modules=/lib/modules/$kernel_version
# list_modules FILE MODULE...: copies the modules, each after the modules it needs, into the
# initramfs and names them in FILE in loading order, less those that an earlier list names.
list_modules() {
    local list=$1 module path
    shift
    module_order=()
    for module in "$@"; do
        add_module "$module"
    done
    : >"$list"
    for path in "${module_order[@]}"; do
        mkdir -p "$root/$vm_modules/$(dirname "$path")"
        case $path in
        *.ko) cp "$modules_dir/$path" "$root/$vm_modules/$path" ;;
        *.ko.xz) xz -dc "$modules_dir/$path" >"$root/$vm_modules/${path%.xz}"; path=${path%.xz} ;;
        *.ko.zst) zstd -dcq "$modules_dir/$path" >"$root/$vm_modules/${path%.zst}"; path=${path%.zst} ;;
        *) fatal "cannot load the compressed module $path" ;;
        esac
        echo "$vm_modules/$path" >>"$list"
    done
}
list_modules "$root/etc/e2e/modules" configfs libcomposite dummy_hcd usb_f_midi snd_usb_audio \
    snd_rawmidi snd_seq_device snd_seq snd_seq_midi
# Wine's scenarios see the host's /usr and Wine's prefix over virtio-9p, the prefix made
# writable with overlayfs.
list_modules "$root/etc/e2e/wine-modules" virtio_pci 9pnet_virtio 9p overlay

# Programs with the libraries and the loader that ldd names, at the same paths.
add_program() {
    local program=$1 name=${2:-${1##*/}} library
    # Without debug information the initramfs is smaller and unpacks sooner.
    strip --strip-debug -o "$root/usr/bin/$name" "$program" 2>/dev/null ||
        cp "$program" "$root/usr/bin/$name"
    while read -r library; do
        [ -e "$root/$library" ] && continue
        mkdir -p "$root/$(dirname "$library")"
        cp -L "$library" "$root/$library"
    done < <(ldd "$program" | sed -n 's/.*=> \(\/[^ ]*\) .*/\1/p; s/^[[:space:]]*\(\/[^ ]*\) (.*/\1/p')
}
add_program "$(command -v amidi)"
add_program "$(command -v aconnect)"
build_receiver() {
    c++ -std=c++20 -O2 -Wall -Wextra -Wpedantic -Wshadow -Wold-style-cast -Werror \
        -o "$1" "$here/midi-receive.cpp" -lasound
}
receiver=$cache/midi-receive
if [ ! -x "$receiver" ] || [ "$here/midi-receive.cpp" -nt "$receiver" ]; then
    make_file "$receiver" build_receiver || fatal "cannot build midi-receive"
fi
add_program "$receiver"
[ -z "$updater_cli" ] || add_program "$updater_cli" updater-cli
[ -z "$pedal_sim" ] || add_program "$pedal_sim" pedal-sim
[ -z "$alsa_tests" ] || add_program "$alsa_tests" alsa_tests

# The alsa-lib configuration, without the use-case and topology files that MIDI never reads.
mkdir -p "$root/usr/share"
cp -a /usr/share/alsa "$root/usr/share/alsa"
rm -rf "$root/usr/share/alsa/ucm" "$root/usr/share/alsa/ucm2" "$root/usr/share/alsa/topology"

printf '%s\n' "$product" >"$root/etc/e2e/product"
for argument in "${updater_args[@]}"; do
    [[ $argument != *[[:space:]]* ]] || fatal "an --updater-arg holds a space: $argument"
done
echo "${updater_args[*]}" >"$root/etc/e2e/updater-args"
: >"$root/etc/e2e/updater-env"
for assignment in "${updater_env[@]}"; do
    [[ $assignment =~ ^[A-Za-z_][A-Za-z0-9_]*=[^[:space:]]*$ ]] ||
        fatal "not NAME=VALUE without spaces: $assignment"
    printf '%s\n' "$assignment" >>"$root/etc/e2e/updater-env"
done

# A stream shaped like the updater's writes: as many SysEx messages of 4,700 bytes (a
# Write-block command with 4,096 bytes of data) as the synthetic package has blocks.
make_stream() {
    local _
    for _ in $(seq 226); do
        printf '\xf0'
        head -c 4698 /dev/urandom | tr '\200-\377' '\000-\177'
        printf '\xf7'
    done >"$1"
}
stream=$cache/stream.syx
[ -s "$stream" ] || make_file "$stream" make_stream
cp "$stream" "$root/etc/e2e/stream.syx"

# The flash regions that the update writes, as "ADDRESS OFFSET LENGTH" (decimal) of the
# flash dump and of the package, from the package's plan.
if [ -n "$package" ]; then
    cp "$package" "$root/etc/e2e/package.bin"
    if [ -n "$mkpackage" ]; then
        "$mkpackage" check "$package" |
            while read -r _ _ kind _ address _ offset length; do
                if [ "$kind" = write ]; then echo "$((address)) $offset $length"; fi
            done >"$root/etc/e2e/regions"
    fi
fi

# --- Wine, for the scenarios that run updater-cli.exe

# The machine runs Wine from the host's /usr, shared read-only over virtio-9p, in a root of its
# own that init.sh makes. The initramfs brings that root's /etc and updater-cli.exe; the Wine
# prefix is made here, once for each Wine version, and shared read-only too: Wine's ALSA driver
# chosen, whose MIDI devices are the sequencer's ports, and its null display driver, as the
# machine has no display.
wine_prefix=$cache/wine-prefix
make_wine_prefix() {
    local prefix=$1
    mkdir "$prefix"
    (
        export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
        # The bare 64-bit loader starts Wine's own programs through itself, not through `wine`.
        [[ $wine != */lib/wine/wine64 ]] || export WINELOADER=$wine
        unset DISPLAY WAYLAND_DISPLAY
        "$wine" wineboot --init &&
            "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Audio /d alsa /f &&
            "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f &&
            "$wineserver" -w &&
            echo "$wine_version" >"$prefix/e2e-wine-version"
    ) >"$work/logs/wine-prefix.log" 2>&1
}
if [ -n "$wine_runs" ]; then
    wineserver=$(dirname "$wine")/wineserver
    [ -x "$wineserver" ] || fatal "no wineserver beside $wine"
    wine_version=$(WINEDEBUG=-all "$wine" --version)
    if [ "$(cat "$wine_prefix/e2e-wine-version" 2>/dev/null)" != "$wine_version" ]; then
        echo "e2e: making a Wine prefix for $wine_version"
        rm -rf "$wine_prefix" "$wine_prefix.$$"
        make_file "$wine_prefix" make_wine_prefix ||
            fatal "cannot make the Wine prefix (see $work/logs/wine-prefix.log)"
    fi
    wine_etc=$root/etc/e2e/wine-etc
    mkdir -p "$wine_etc"
    cp -a /etc/ld.so.cache /etc/ld.so.conf /etc/ld.so.conf.d /etc/fonts "$wine_etc/"
    echo "root:x:0:0:root:/tmp:/bin/sh" >"$wine_etc/passwd"
    echo "root:x:0:" >"$wine_etc/group"
    cp "$updater_exe" "$root/etc/e2e/updater-cli.exe"
    # The pedal's first name in EUC-JP and a Japanese EUC-JP locale, in which Wine decodes it.
    printf '%s' "USB オーディオ デバイス" | iconv -f UTF-8 -t EUC-JP \
        >"$root/etc/e2e/first-name.euc-jp"
    [ -r /usr/share/i18n/locales/ja_JP ] ||
        fatal "no Japanese locale source (Debian package locales)"
    mkdir -p "$root/etc/e2e/locale"
    localedef -i ja_JP -f EUC-JP "$root/etc/e2e/locale/ja_JP.EUC-JP" ||
        fatal "cannot make a Japanese EUC-JP locale"
    echo "$wine" >"$root/etc/e2e/wine"
    readlink -f "$wineserver" >"$root/etc/e2e/wineserver"
fi

cp "$here/init.sh" "$root/init"
chmod 755 "$root/init"

initramfs=$work/initramfs.cpio
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) >"$initramfs"

echo "e2e: kernel $kernel_version ($boot), initramfs $(($(stat -c %s "$initramfs") / 1024)) KiB," \
    "product '$product'"
echo "e2e: updater-cli: ${updater_cli:-none}; pedal-sim: ${pedal_sim:-none};" \
    "package: ${package:-none}"
echo "e2e: updater-cli.exe: ${updater_exe:-none}; wine: ${wine:-none}"
echo "e2e: alsa_tests: ${alsa_tests:-none}"

# --- the scenarios

rm -f "$work"/logs/*.log
passed=0
failed=0
skipped=0
for name in "${scenarios[@]}"; do
    log=$work/logs/$name.log
    why=$(missing_input "$name")
    if [ -n "$why" ]; then
        echo "SKIP: $name: $why"
        skipped=$((skipped + 1))
        continue
    fi
    limit=$(scenario_limit "$name")
    machine=(-cpu max -m 512M)
    if [[ $name == wine-* ]]; then
        # Wine returns to its Windows code with IRETQ, whose stack reads this qemu's software
        # emulation takes for kernel accesses to user memory, which SMAP forbids.
        machine=(-cpu max,smap=off -m 1536M
            -virtfs "local,path=/usr,mount_tag=usr,security_model=none,readonly=on"
            -virtfs "local,path=$wine_prefix,mount_tag=prefix,security_model=none,readonly=on")
    fi
    started=$(date +%s%N)
    status=0
    timeout --kill-after=10 "$limit" qemu-system-x86_64 \
        -machine pc -accel tcg -smp "$smp" "${machine[@]}" \
        -nographic -no-reboot -nodefaults -serial stdio \
        -kernel "$boot_kernel" -initrd "$initramfs" \
        -append "console=ttyS0 panic=-1 quiet e2e.scenario=$name" \
        </dev/null >"$log" 2>&1 || status=$?
    elapsed=$(( ($(date +%s%N) - started) / 100000000 ))
    elapsed=$((elapsed / 10)).$((elapsed % 10))
    tr -d '\r' <"$log" >"$log.tmp" && mv "$log.tmp" "$log"

    result=$(sed -n 's/.*E2E-RESULT: //p' "$log" | tail -n 1)
    if [ $status -eq 124 ] || [ $status -eq 137 ]; then
        verdict=FAIL
        why="no result within ${limit} s"
    elif [ -z "$result" ]; then
        verdict=FAIL
        why="the machine stopped without a result (qemu status $status)"
    else
        result=${result#"$name "}
        verdict=${result%% *}
        why=${result#"$verdict"}
        why=${why# - }
    fi
    case $verdict in
    PASS) passed=$((passed + 1)) ;;
    SKIP) skipped=$((skipped + 1)) ;;
    *) verdict=FAIL; failed=$((failed + 1)) ;;
    esac
    echo "$verdict: $name (${elapsed} s)${why:+: $why}"
    sed -n 's/.*E2E-FIGURE: /    /p' "$log"
    if [ "$verdict" = FAIL ]; then
        echo "--- console of $name ($log)"
        tail -n 80 "$log"
        echo "---"
    fi
done

# The two throughputs side by side: amidi's raw send of a stream shaped like the update, and
# updater-cli's writes during an update.
for figure in amidi_raw_send_bytes_per_s updater_write_bytes_per_s raw_write_bytes_per_s \
    sequencer_write_bytes_per_s; do
    line=$(sed -n "s/.*E2E-FIGURE: $figure=//p" "$work"/logs/*.log 2>/dev/null | tail -n 1)
    [ -z "$line" ] || echo "e2e: throughput: ${figure%_bytes_per_s} ${line%% *} bytes/s (${line#* (}"
done
echo "e2e: total $(($(date +%s) - run_started)) s"
echo "e2e: $passed passed, $failed failed, $skipped skipped"
[ $failed -eq 0 ]
