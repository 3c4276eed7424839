#!/usr/bin/env bash
# Builds and runs one benchmark (scripts/bench.sh NAME) or all of them. Every
# benchmark prints its figures as lines "figure: value unit".
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUORVANE_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh" >&2
"$root/scripts/setup.sh" bench-packages.txt >&2
"$root/scripts/build.sh" >&2
if [[ $# -gt 0 ]]; then
  exec "$build/bench/bench_$1" "${@:2}"
fi
for program in "$build"/bench/bench_*; do
  echo "== $(basename "$program")"
  "$program"
done
