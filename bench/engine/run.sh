#!/usr/bin/env bash
# The job loop (no script, and a script with every hook) against lp, printing small RAW jobs;
# then the loop without a script with the catalogue in write-ahead-log mode and, for comparison,
# in the rollback-journal mode it had before, and the catalogue's flushes per job. Last, RAW
# jobs through the whole program (POST /api/print) against `lp -o raw` on the same pinned cores,
# and the program's flushes per job.
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../catalogue_flushes.sh"
jobs=${JOBS:-200}
status=0
"$build/bin/engine_bench" "$jobs" || status=$?
export ENGINE_BENCH_CATALOGUE=1
catalogue_modes "$jobs" "$build/bin/engine_bench" "$jobs"
unset ENGINE_BENCH_CATALOGUE
# The program's ports are fixed: it runs in a network namespace of its own. Program, cupsd and
# lp share the same cores (RAW_BENCH_CORES, default 2-3).
cores=${RAW_BENCH_CORES:-2-3}
in_namespace() { unshare -n bash -c 'ip link set lo up && exec "$@"' _ "$@"; }
in_namespace taskset -c "$cores" "$build/bin/raw_program" "$build/bin/zembrit" "$jobs" 3 || status=1
if command -v strace >/dev/null; then
  in_namespace taskset -c "$cores" "$build/bin/raw_program" --flushes "$build/bin/zembrit" "$jobs" || status=1
fi
exit $status
