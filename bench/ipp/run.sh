#!/usr/bin/env bash
# Decode time should grow about linearly with the number of attributes or members: the goal is
# 64,000 at most 4.5 times the time of 16,384 (3.9 would be linear). The benchmark checks each
# decoded message before timing it and prints the ratios against the goal; it fails when one
# misses. Pin it to two cores for steady figures: taskset -c 2,3 bench/ipp/run.sh
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
shift || true
"$build/bin/ipp_bench" "$@"
