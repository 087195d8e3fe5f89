#!/usr/bin/env bash
# Builds the Debian packages with debhelper and Debian's own compiler flags, in a fresh copy of
# the tree under build/deb/, and checks them: lintian (no error, no warning), the desktop entry
# and the AppStream metainfo. The .deb files (and with --source the source package) stay in
# build/deb/.
#   --package FILE  the firmware package that the programs carry (none without it)
#   --source        build the source package too
#   --committed     copy what is committed (git archive HEAD) rather than the working tree
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
package=
source_too=
committed=
while [ $# -gt 0 ]; do
    case "$1" in
        --package) package=$(realpath "$2"); shift 2 ;;
        --source) source_too=1; shift ;;
        --committed) committed=1; shift ;;
        *) echo "usage: $0 [--package FILE] [--source] [--committed]" >&2; exit 2 ;;
    esac
done

name=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Source)
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
out="$root/build/deb"
tree="$out/$name-$version"
rm -rf "$out"
mkdir -p "$tree"
if [ -n "$committed" ]; then
    git -C "$root" archive HEAD | tar -x -C "$tree"
else
    (cd "$root" && git ls-files -z --cached --others --exclude-standard |
        xargs -0 -I{} sh -c '[ -e "{}" ] && printf "%s\0" "{}"' | cpio -0pdm --quiet "$tree")
fi

mode=(-b)
[ -n "$source_too" ] && mode=()
started=$SECONDS
# -J: as many jobs as processors, through DEB_BUILD_OPTIONS's parallel=, which debhelper obeys.
(cd "$tree" && dpkg-buildpackage -us -uc -J"$(nproc)" "${mode[@]}" ${package:+UPDATER_PACKAGE="$package"})
echo "=== package build took $((SECONDS - started)) s"

started=$SECONDS
echo "=== lintian"
lintian --fail-on error,warning --display-info --info "$out"/*.changes
echo "=== lintian took $((SECONDS - started)) s"

echo "=== desktop entry and AppStream metainfo"
check=$(mktemp -d)
trap 'rm -rf "$check"' EXIT
dpkg-deb -x "$out/${name}_${version}_$(dpkg --print-architecture).deb" "$check"
app_id=org.example.PedalFirmwareUpdater
desktop-file-validate "$check/usr/share/applications/$app_id.desktop"
appstreamcli validate --no-net --no-color "$check/usr/share/metainfo/$app_id.metainfo.xml"
