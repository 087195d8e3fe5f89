#!/usr/bin/env bash
# Installs what is missing, builds, and checks the synthetic package as the updater would.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" normal
exec "$root/build/normal/tools/mkpackage/mkpackage" check "$root/build/normal/tools/synthetic.pkg"
