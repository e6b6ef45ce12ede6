#!/usr/bin/env bash
# Decode time should grow about linearly with the number of attributes or members.
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
"$build/bin/ipp_bench"
