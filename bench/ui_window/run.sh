#!/usr/bin/env bash
# Exec to the first painted frame of the main window under Xvfb, over a database of 100 jobs
# (goal: 1 s), five runs; then the task table benchmark (goal: 16 ms each).
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
host="$build/bin/zembrit_window_host"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Qt's runtime folder too: without XDG_RUNTIME_DIR it makes and leaves $TMPDIR/runtime-$USER.
mkdir -m 700 "$work/run"
export HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/run"
"$host" --dir "$work/w" --seed-only --jobs 100 --printers
for run in 1 2 3 4 5; do
  rm -f "$work/ready"
  xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
    start=$(date +%s%3N)
    "$0" --dir "$1/w" --ready "$1/ready" >/dev/null 2>&1 & pid=$!
    for i in $(seq 200); do [ -f "$1/ready" ] && break; sleep 0.05; done
    kill $pid; wait $pid 2>/dev/null
    painted=$(awk "/first_frame_epoch_ms/ {print \$2}" "$1/ready")
    echo "run: exec to first frame $((painted - start)) ms"' "$host" "$work"
done
"$build/bin/ui_table_bench"
