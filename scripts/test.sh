#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs every test.
# Extra arguments go to ctest (e.g. -L unit, -R Encoding).
# Where it may (root, namespaces), the tests run with a /tmp of their own, and the run fails when
# they leave anything in it; and with loopback as their only network, so that nothing a test
# sends can leave the machine (the built-in server addresses may lie on this machine's own
# network). X servers, PulseAudio and D-Bus the tests start themselves work there as anywhere.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUORVANE_BUILD_DIR:-$root/build}"

run_tests() {
  cd "$build"
  ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@"
}

if [[ "${QUORVANE_PRIVATE_TMP:-}" == 1 ]]; then
  # Inside the namespaces: loopback up, and a fresh /tmp, set up as on a desktop system.
  ip link set lo up
  # The old /tmp stays reachable through a descriptor, so that a checkout or build folder
  # that lives there can be shown again at its own path inside the fresh one.
  exec {old_tmp}</tmp
  if mount -t tmpfs -o mode=1777 quorvane-tests /tmp; then
    mkdir -m 1777 /tmp/.X11-unix
    for kept in "$root" "$build"; do
      [[ "$kept" == /tmp/* ]] || continue
      [[ "$kept" != "$root" && "$kept" == "$root"/* ]] && continue
      mkdir -p "$kept"
      # --no-canonicalize: the kernel, not mount(8), follows the descriptor's link; resolved
      # as text it would name the fresh /tmp.
      mount --no-canonicalize --bind "/proc/self/fd/$old_tmp/${kept#/tmp/}" "$kept"
    done
    exec {old_tmp}<&-
    # -xdev: what the tests and ctest write in a kept folder is not left in /tmp.
    before="$(cd /tmp && find . -xdev | sort)"
    status=0
    run_tests "$@" || status=$?
    # A test process's temporary folder is removed by its watcher just after it ends.
    for _ in $(seq 100); do
      after="$(cd /tmp && find . -xdev | sort)"
      [[ "$after" == "$before" ]] && break
      sleep 0.1
    done
    if [[ "$after" != "$before" ]]; then
      echo "The tests left these in /tmp:" >&2
      comm -13 <(echo "$before") <(echo "$after") | head -50 >&2
      status=1
    fi
    exit "$status"
  fi
  run_tests "$@"
  exit
fi

"$root/scripts/setup.sh"
"$root/scripts/build.sh"
if [[ $(id -u) -eq 0 ]] && unshare --mount --net --propagation private true 2>/dev/null; then
  QUORVANE_PRIVATE_TMP=1 exec unshare --mount --net --propagation private bash "$0" "$@"
fi
run_tests "$@"
