#!/usr/bin/env bash
# Installs what is missing, builds, and updates the simulated pedal, its restart included.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" normal
exec "$root/build/normal/app/console/updater-cli" --simulate=restart
