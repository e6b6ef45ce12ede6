#!/usr/bin/env bash
# A print job read from a request body (small, and with a 1 MB data: URL), written back as JSON and
# as a debug text; a list of printers as JSON; stored preferences read.
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
"$build/bin/records_bench" --benchmark_repetitions=${REPETITIONS:-3} --benchmark_report_aggregates_only=true
