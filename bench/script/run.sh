#!/usr/bin/env bash
# Start-up of the script runtime with a TypeScript hook module, and the hook call round trip.
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
# The first start in a process includes Node's once-per-process set-up: measure it in fresh processes.
for run in 1 2 3; do "$build/bin/script_bench" --cold; done
"$build/bin/script_bench"
# A 100 MB document (above what the script heap holds as a list: the hook gets no data) and a
# 12 MB one (given to the hook as a byte list) through a "prepare" hook that reads its data.
"$build/bin/script_document_bench" 100
"$build/bin/script_document_bench" 12
# Hooks stopped at the busy limit in two endless tick chains, each followed by an ordinary hook.
"$build/bin/script_stopped_hook_bench" 20 1000
