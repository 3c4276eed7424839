#!/usr/bin/env bash
# Builds the suite with sanitizers (all of it, or the targets in QV_TARGETS), in a build folder
# of its own, and runs it.
#   scripts/sanitize.sh [address|thread] [ctest arguments...]
#     address (default): AddressSanitizer + UndefinedBehaviorSanitizer, in build-asan/
#     thread:            ThreadSanitizer, in build-tsan/
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mode="${1:-address}"
(($# > 0)) && shift
case "$mode" in
  address)
    flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
    build="$root/build-asan"
    ;;
  thread)
    # ThreadSanitizer does not model fences: asio's fenced blocks would only
    # trip gcc's -Wtsan (an error here); the queues behind them lock anyway.
    flags="-fsanitize=thread -DASIO_DISABLE_FENCED_BLOCK"
    build="$root/build-tsan"
    ;;
  *)
    echo "usage: scripts/sanitize.sh [address|thread] [ctest arguments...]" >&2
    exit 2
    ;;
esac

# Jobs for the build and for the tests (QV_JOBS=N to share the machine).
jobs="${QV_JOBS:-$(nproc)}"
# The targets to build (QV_TARGETS="test_desktop ..." for the tests at hand); all by default.
targets=()
for target in ${QV_TARGETS:-}; do
  targets+=(--target "$target")
done

"$root/scripts/setup.sh"
# Configured every time, so that a change of the flags above reaches the build.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_BENCH=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$build" "${targets[@]}" -- -j"$jobs"

# Every test program reads the suppressions as it starts, also one a test runs as another user,
# who may not reach this checkout (one in root's home): they are read from a copy anybody may.
supp="$(mktemp -d /tmp/quorvane-sanitize.XXXXXX)"
trap 'rm -rf -- "$supp"' EXIT
cp "$root"/scripts/sanitize/*.supp "$supp"/
chmod 755 "$supp"
chmod 644 "$supp"/*.supp
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp"
cd "$build"
run=()
if [[ "$mode" == thread ]]; then
  # gcc 12's ThreadSanitizer expects the narrow address layout of older
  # kernels; with a high vm.mmap_rnd_bits its programs can die at start with
  # "unexpected memory mapping". Without address randomisation (inherited by
  # every child the tests start) the layout is the one it expects.
  if setarch "$(uname -m)" -R true 2>/dev/null; then
    run=(setarch "$(uname -m)" -R)
  else
    echo "sanitize: cannot turn off address randomisation; TSan may fail to map memory" >&2
  fi
fi
# As with the test command: where it may (root), loopback is the tests' only network, so that
# nothing they send can leave the machine.
if [[ $(id -u) -eq 0 ]] && unshare --net true 2>/dev/null; then
  run=(unshare --net -- bash -c 'ip link set lo up && exec "$@"' loopback-only "${run[@]}")
fi
"${run[@]}" ctest --output-on-failure -j"$jobs" --timeout 1800 "$@"
