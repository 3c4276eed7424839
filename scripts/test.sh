#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs every test.
# Extra arguments go to ctest (e.g. -L unit, -R Encoding).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUORVANE_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
cd "$build"
ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@"
