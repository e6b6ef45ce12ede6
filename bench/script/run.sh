#!/usr/bin/env bash
# Start-up of the script runtime with a TypeScript hook module, and the hook call round trip.
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
# The first start in a process includes Node's once-per-process set-up: measure it in fresh processes.
for run in 1 2 3; do "$build/bin/script_bench" --cold; done
"$build/bin/script_bench"
