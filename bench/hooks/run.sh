#!/usr/bin/env bash
# Work a hook leaves behind, through the whole program: ROUNDS rounds (default 50) of each kind,
# every next job must complete. Each kind runs in a network namespace of its own (the program's
# ports are fixed), the three that wait for the 30 s busy limit side by side (about 26 minutes),
# the others one after another.
set -uo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
rounds=${HOOK_LEFTOVERS_ROUNDS:-50}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
one() {
  unshare -n bash -c 'ip link set lo up && exec "$@"' _ "$build/bin/hook_leftovers" "$build/bin/zembrit" "$1" "$rounds" \
    >"$out/$1.txt" 2>&1
}
pids=()
for kind in stop-throw stop-exit stop-spin; do
  one "$kind" &
  pids+=($!)
done
status=0
for kind in late-throw kill chdir big; do one "$kind" || status=1; done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
for kind in late-throw stop-throw stop-exit stop-spin kill chdir big; do cat "$out/$kind.txt"; done
exit $status
