#!/usr/bin/env bash
# Extracts the uncompressed kernel (an ELF vmlinux) from a compressed bzImage, so that qemu can
# start it through its PVH entry and skip the slow decompression under software emulation.
# Usage: extract-vmlinux.sh BZIMAGE OUTPUT
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 BZIMAGE OUTPUT" >&2
    exit 2
fi
image=$1
output=$2
[ -r "$image" ] || { echo "extract-vmlinux: cannot read $image" >&2; exit 1; }

is_elf() {
    [ "$(head -c 4 "$1" | od -An -tx1 | tr -d ' \n')" = "7f454c46" ]
}

# Magic bytes of each compressor the kernel may be packed with, and the command that unpacks
# one stream from standard input and ignores whatever follows it.
formats=(
    'xz|\xfd\x37\x7a\x58\x5a\x00|xz -dc --single-stream'
    'zstd|\x28\xb5\x2f\xfd|zstd -dcq'
    'gzip|\x1f\x8b\x08|gzip -dcq'
    'lzma|\x5d\x00\x00\x00|xz -dc --format=lzma --single-stream'
    'bzip2|\x42\x5a\x68|bzip2 -dcq'
    'lz4|\x02\x21\x4c\x18|lz4 -dcq'
)

partial="$output.partial"
for format in "${formats[@]}"; do
    IFS='|' read -r name magic command <<<"$format"
    tool=${command%% *}
    command -v "$tool" >/dev/null || continue
    # Every place where the magic appears is a candidate; the payload is the first one that
    # unpacks to an ELF file.
    while IFS=: read -r offset _; do
        tail -c +"$((offset + 1))" "$image" | $command >"$partial" 2>/dev/null || true
        if [ -s "$partial" ] && is_elf "$partial"; then
            mv "$partial" "$output"
            echo "extract-vmlinux: $name payload at offset $offset"
            exit 0
        fi
    done < <(LC_ALL=C grep -aobP "$magic" "$image" || true)
done
rm -f "$partial"
echo "extract-vmlinux: no compressed ELF kernel found in $image" >&2
exit 1
