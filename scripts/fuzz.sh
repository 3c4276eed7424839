#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (installed here on demand, since the
# ordinary build and CI do not need it) and runs the decoder fuzzer.
#   scripts/fuzz.sh [seconds]   (default 60)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-fuzz"
seconds="${1:-60}"
"$root/scripts/setup.sh"
if ! command -v clang++-19 >/dev/null; then
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends clang-19 libclang-rt-19-dev
fi
if [[ ! -f "$build/build.ninja" ]]; then
  CC=clang-19 CXX=clang++-19 cmake -S "$root" -B "$build" -G Ninja -DQUORVANE_FUZZ=ON \
    -DQUORVANE_BENCH=OFF
fi
cmake --build "$build" --target decode_fuzz
mkdir -p "$build/corpus"
"$build/tests/fuzz/decode_fuzz" -max_total_time="$seconds" -max_len=4096 "$build/corpus"
