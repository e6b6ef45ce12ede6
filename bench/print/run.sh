#!/usr/bin/env bash
# Each case in its own process, so that the peak memory figure is that case's alone.
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
export ZEMBRIT_PDFIUM_PATH="$build/lib/libpdfium.so"
"$build/bin/print_bench" pdf-to-cups
"$build/bin/print_bench" label-to-zpl
