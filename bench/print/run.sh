#!/usr/bin/env bash
# Each case in its own process, so that the peak memory figure is that case's alone. Pinned to two
# cores (PRINT_BENCH_CPU), which `lp`'s CUPS filters, started by the bench's own cupsd, share.
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
export ZEMBRIT_PDFIUM_PATH="$build/lib/libpdfium.so"
pin=()
if command -v taskset >/dev/null; then pin=(taskset -c "${PRINT_BENCH_CPU:-2,3}"); fi
"${pin[@]}" "$build/bin/print_bench" pdf-to-cups 10
"${pin[@]}" "$build/bin/print_bench" pdf-to-cups 1
"${pin[@]}" "$build/bin/print_bench" pdf-to-cups 100 3
if [ -r /usr/share/cups/data/default-testpage.pdf ]; then
  "${pin[@]}" "$build/bin/print_bench" pdf-file-to-cups /usr/share/cups/data/default-testpage.pdf 10
fi
# Ten pages of text, made by CUPS' own text filter: ten rounds, as its per-page processor time
# against mutool's is the figure with the narrowest margin.
if command -v cupsfilter >/dev/null; then
  text=$(mktemp -d)
  trap 'rm -rf "$text"' EXIT
  seq 1 600 | sed 's/^/Line of text number /' >"$text/text.txt"
  if cupsfilter -m application/pdf "$text/text.txt" >"$text/text.pdf" 2>/dev/null; then
    "${pin[@]}" "$build/bin/print_bench" pdf-file-to-cups "$text/text.pdf" 1 10
  fi
fi
"$build/bin/print_bench" label-to-zpl
# The real program over two jobs in a fresh home, with its own embedded PDF library (written out
# by the first job), in a network namespace of its own (its ports are fixed).
unshare -n bash -c 'ip link set lo up && exec "$@"' _ \
  "$build/bin/program_memory" "$build/bin/zembrit" embedded
# The usual job through the whole program: after a minute's and ten minutes' idle, and warm,
# against lp of the same file in the same run; program, cupsd and lp pinned to the same two cores.
# PROGRAM_JOBS_GAPS: ROUNDS@SECONDS of idle before each measured job (default: 3@60 1@600).
unshare -n bash -c 'ip link set lo up && exec "$@"' _ \
  "${pin[@]}" "$build/bin/program_jobs" "$build/bin/zembrit" ${PROGRAM_JOBS_GAPS:-3@60 1@600}
