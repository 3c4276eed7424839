#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (installed here on demand, since the ordinary build
# and CI do not need it) in build-fuzz/, and runs each target in turn.
#   scripts/fuzz.sh [seconds per target] [target ...]   (default 60 s, every target)
# Each target keeps its corpus in build-fuzz/corpus/<target>; a crash leaves its input in
# build-fuzz/findings/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUORVANE_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${1:-60}"
shift || true
targets=("$@")
[[ ${#targets[@]} -eq 0 ]] && targets=(decode_fuzz datagram_fuzz tunnel_fuzz peer_close_fuzz
  strict_json_fuzz config_fuzz update_fuzz clipboard_offer_fuzz png_fuzz bmp_fuzz
  broker_message_fuzz broker_peer_fuzz wake_fuzz system_host_settings_fuzz uri_list_fuzz
  login_frame_fuzz)

"$root/scripts/setup.sh"
if ! command -v clang++-19 >/dev/null; then
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends clang-19 libclang-rt-19-dev
fi
if [[ ! -f "$build/build.ninja" ]]; then
  CC=clang-19 CXX=clang++-19 cmake -S "$root" -B "$build" -G Ninja -DQUORVANE_FUZZ=ON \
    -DQUORVANE_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
jobs="${QUORVANE_FUZZ_JOBS:-$(nproc)}"
cmake --build "$build" --target quorvane_fuzz -- -j"$jobs"

mkdir -p "$build/findings"
for target in "${targets[@]}"; do
  mkdir -p "$build/corpus/$target"
  echo "== $target: ${seconds} s"
  "$build/tests/fuzz/$target" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$build/findings/$target-" "$build/corpus/$target"
done
