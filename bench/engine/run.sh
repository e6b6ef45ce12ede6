#!/usr/bin/env bash
# The job loop (no script, and a script with every hook) against lp, printing small RAW jobs.
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
"$build/bin/engine_bench" "${JOBS:-200}"
