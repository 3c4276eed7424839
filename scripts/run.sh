#!/usr/bin/env bash
# Builds quorvane (only the program and what it needs: no tests, no benchmarks) and runs
# it with the given arguments. Without a DISPLAY a private Xvfb is started for the run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUORVANE_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" quorvane >&2
if [[ -z "${DISPLAY:-}" ]]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$build/src/quorvane" "$@"
fi
exec "$build/src/quorvane" "$@"
