#!/usr/bin/env bash
# Makes dist/ from the committed tree: the Debian packages (built by debhelper, checked by
# lintian and the validators) and the source package, a zip of the Windows programs for each
# architecture, and SHA256SUMS over all of it; then lists what it made with sizes.
#   scripts/release.sh [--package FILE]
# FILE is the firmware package that the programs carry; without it they carry none and can
# only update with updater-cli --package.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
package=
case "${1:-}" in
    --package) package=$(realpath "$2") ;;
    "") ;;
    *) echo "usage: $0 [--package FILE]" >&2; exit 2 ;;
esac
if [ -n "$(git -C "$root" status --porcelain --untracked-files=normal)" ]; then
    echo "release.sh: the tree has changes that are not committed; a release is made from a clean tree" >&2
    exit 2
fi

dist="$root/dist"
rm -rf "$dist"
mkdir -p "$dist"
name=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Source)
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)

"$root/scripts/build-debs.sh" --committed --source ${package:+--package "$package"}
# The debug symbols stay out: a pedal owner has no use for them.
find "$root/build/deb" -maxdepth 1 \( -name '*.deb' ! -name '*-dbgsym_*' -o -name '*.dsc' -o -name '*.tar.*' \) \
    -exec cp -t "$dist/" {} +

# The Windows programs: the Release type, from a copy of the committed tree, only the three
# programs, stripped.
windows_tree="$root/build/release-windows/source"
rm -rf "$root/build/release-windows"
mkdir -p "$windows_tree"
git -C "$root" archive HEAD | tar -x -C "$windows_tree"
if [ -n "$package" ]; then
    carried="the firmware package $(basename "$package")"
else
    carried="no firmware package: update with updater-cli.exe --package FILE"
fi
# The synthetic package for updater-cli.exe --simulate, as the Debian build's mkpackage made it:
# the builds need no Windows program run under Wine.
synthetic="$root/build/deb/$name-$version/obj-$(dpkg-architecture -q DEB_HOST_MULTIARCH)/tools/synthetic.pkg"
for arch in x86_64 i686; do
    build="$root/build/release-windows/$arch"
    cmake -S "$windows_tree" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$windows_tree/cmake/mingw-w64-$arch.cmake" \
        -DUPDATER_BUILD_TESTS=OFF -DUPDATER_PACKAGE="$package" \
        -DUPDATER_SYNTHETIC_PACKAGE="$synthetic" >/dev/null
    cmake --build "$build" -j2 --target updater updater-cli mkpackage

    folder="$name-$version-windows-$arch"
    staging="$root/build/release-windows/$folder"
    mkdir -p "$staging"
    cp "$build/app/win32/updater.exe" "$build/app/console/updater-cli.exe" \
        "$build/tools/mkpackage.exe" "$staging/"
    "$arch-w64-mingw32-strip" "$staging"/*.exe
    sed 's/$/\r/' "$root/LICENSE" >"$staging/LICENSE"
    sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s|@CARRIED@|$carried|" -e 's/$/\r/' \
        "$root/packaging/windows/README.txt" >"$staging/README.txt"
    (cd "$root/build/release-windows" && zip -q -r -X "$dist/$folder.zip" "$folder")
done

(cd "$dist" && sha256sum -- * >SHA256SUMS)
echo "=== dist/"
(cd "$dist" && find . -maxdepth 1 -type f -printf '%12s bytes  %f\n' | sort -k3)
