#!/usr/bin/env bash
# Builds the whole suite with sanitizers, in a build folder of its own, and runs it.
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
    flags="-fsanitize=thread"
    build="$root/build-tsan"
    ;;
  *)
    echo "usage: scripts/sanitize.sh [address|thread] [ctest arguments...]" >&2
    exit 2
    ;;
esac

"$root/scripts/setup.sh"
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_BENCH=OFF \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags"
fi
cmake --build "$build" -- -j"$(nproc)"

supp="$root/scripts/sanitize"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
cd "$build"
ctest --output-on-failure -j"$(nproc)" --timeout 1800 "$@"
