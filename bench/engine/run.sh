#!/usr/bin/env bash
# The job loop (no script, and a script with every hook) against lp, printing small RAW jobs;
# then the loop without a script with the catalogue in write-ahead-log mode and, for comparison,
# in the rollback-journal mode it had before, and the catalogue's flushes per job.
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
exit $status
