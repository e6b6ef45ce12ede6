#!/usr/bin/env bash
# Jobs taken in per second, from "jobs" frames on the wire to the print queue.
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
"$build/bin/cloud_intake_bench" 1000
