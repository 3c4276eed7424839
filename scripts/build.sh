#!/usr/bin/env bash
# Configures (once) and builds the project into build/ (or $QUORVANE_BUILD_DIR).
# Without arguments it builds everything (program, tests, benchmarks); with target
# names (scripts/build.sh quorvane) only those targets and what they need.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUORVANE_BUILD_DIR:-$root/build}"
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
targets=()
for target in "$@"; do
  targets+=(--target "$target")
done
# QV_JOBS=N shares the machine with other builds.
cmake --build "$build" "${targets[@]}" -- -j"${QV_JOBS:-$(nproc)}"
