#!/usr/bin/env bash
# Goal: each case at most 16 ms (one frame at 60 Hz); the Completed filter over 1,000,000 jobs
# at most 50 ms.
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
"$build/bin/ui_state_bench"
