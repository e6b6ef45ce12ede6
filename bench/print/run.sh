#!/usr/bin/env bash
# Each case in its own process, so that the peak memory figure is that case's alone.
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
export ZEMBRIT_PDFIUM_PATH="$build/lib/libpdfium.so"
"$build/bin/print_bench" pdf-to-cups
"$build/bin/print_bench" label-to-zpl
# The real program over two jobs in a fresh home, with its own embedded PDF library (written out
# by the first job), in a network namespace of its own (its ports are fixed).
unshare -n bash -c 'ip link set lo up && exec "$@"' _ \
  "$build/bin/program_memory" "$build/bin/zembrit" embedded
