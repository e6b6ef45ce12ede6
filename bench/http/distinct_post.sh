#!/usr/bin/env bash
# POST /api/print with a distinct 1 MB document each time (each job's blob is new, as for real
# users), the service with its default log level (debug), against a private cupsd taking the
# same bytes through IPP Print-Job; servers and clients pinned to the same two cores, one client
# loop at a time, rounds interleaved (the order alternates). Each round also gives the CPU time
# the service and cupsd spent per job. Then the flushes (fsync and fdatasync calls) the service
# makes per job, from a run under strace.
#
#   distinct_post.sh [BUILD [BEFORE-BUILD]]
# With BEFORE-BUILD (a copy of another build's folder, with its bin/), that build's service runs
# in the same rounds, so that before and after are read beside the same cupsd.
# HTTP_BENCH_CORES (default 2,3), HTTP_BENCH_POST_ROUNDS (6), HTTP_BENCH_POST_SECONDS (4),
# HTTP_BENCH_THREADS (2).
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
before_build=${2:-}
[ -n "$before_build" ] && before_build=$(cd "$before_build" && pwd)
threads=${HTTP_BENCH_THREADS:-2}
cores=${HTTP_BENCH_CORES:-2,3}
rounds=${HTTP_BENCH_POST_ROUNDS:-6}
seconds=${HTTP_BENCH_POST_SECONDS:-4}
source "$(dirname "$0")/common.sh"

# 1 MB of random bytes behind a PDF header, as a file (for cupsd) and as the JSON body of a base64
# data: URL (about 1.4 MB; post_loop makes its document distinct for every request).
python3 - "$work/doc.pdf" "$work/body.json" <<'PY'
import base64, os, sys
data = b"%PDF-1.4\n" + os.urandom((1 << 20) - 9)
open(sys.argv[1], "wb").write(data)
doc = "data:application/pdf;base64," + base64.b64encode(data).decode()
open(sys.argv[2], "w").write('{"printer_name":"Printer 101","name":"bench","document":{"url":"%s"}}' % doc)
PY

start_service() {  # BUILD DIR: the service with the default log level; prints its pid
  mkdir -p "$2"
  env -u ZEMBRIT_LOG taskset -c "$cores" "$1/bin/http_bench_server" "$threads" confirm "$2" >/dev/null &
  pids+=($!)
  wait_file "$2/port"
}
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
tick=$(getconf CLK_TCK)
# One round of a service: "JOBS/S CPU-MS-PER-JOB".
service_round() {  # DIR PID
  local t0 t1 out
  t0=$(cpu_ticks "$2")
  out=$(taskset -c "$cores" "$build/bin/post_loop" "$(cat "$1/port")" "$seconds" "$work/body.json")
  t1=$(cpu_ticks "$2")
  awk -v o="$out" -v a="$t0" -v b="$t1" -v t="$tick" 'BEGIN {
    split(o, f, /[ (]+/); printf "%s %.2f", f[2], (b - a) * 1000 / t / f[3] }'
}
# One round of cupsd: "JOBS/S CPU-MS-PER-JOB".
cupsd_round() { taskset -c "$cores" "$build/bin/cupsd_accept" "$work/doc.pdf" "$seconds" | awk '{ print $2, $NF }'; }

start_service "$build" "$work/after"
after_pid=${pids[-1]}
if [ -n "$before_build" ]; then
  start_service "$before_build" "$work/before"
  before_pid=${pids[-1]}
fi
echo "POST /api/print with a distinct 1 MB document each time (debug log) against IPP Print-Job of the same"
echo "  bytes, one client loop, cores $cores, ${seconds}s a run, $rounds rounds interleaved"
ratios=()
before_ratios=()
for round in $(seq "$rounds"); do
  before=""
  if [ $((round % 2)) -eq 1 ]; then
    after=$(service_round "$work/after" "$after_pid")
    anchor=$(cupsd_round)
    [ -n "$before_build" ] && before=$(service_round "$work/before" "$before_pid")
  else
    [ -n "$before_build" ] && before=$(service_round "$work/before" "$before_pid")
    anchor=$(cupsd_round)
    after=$(service_round "$work/after" "$after_pid")
  fi
  read -r a_rate a_cpu <<<"$after"
  read -r c_rate c_cpu <<<"$anchor"
  ratio=$(awk -v a="$a_rate" -v c="$c_rate" 'BEGIN { printf "%.2f", a / c }')
  ratios+=("$ratio")
  line="  round $round: service $a_rate jobs/s ($a_cpu ms CPU a job)"
  if [ -n "$before" ]; then
    read -r b_rate b_cpu <<<"$before"
    before_ratio=$(awk -v b="$b_rate" -v c="$c_rate" 'BEGIN { printf "%.2f", b / c }')
    before_ratios+=("$before_ratio")
    line+=", before $b_rate jobs/s ($b_cpu ms)"
  fi
  line+=", cupsd $c_rate jobs/s ($c_cpu ms); ratio $ratio"
  [ -n "$before" ] && line+=", before $before_ratio"
  echo "$line"
done
echo "  ratio to cupsd with distinct documents: $(min_median "${ratios[@]}") (goal: median >= 0.8)"
[ -n "$before_build" ] && echo "  the before build's ratio to cupsd: $(min_median "${before_ratios[@]}")"

if command -v strace >/dev/null; then
  job_rows() { find "$1" -name zembrit.db -exec sqlite3 {} "select count(*) from print_jobs" \; 2>/dev/null | head -1; }
  rows_before=$(job_rows "$work/after")
  strace -f -qq -p "$after_pid" -e trace=fsync,fdatasync -o "$work/flushes.txt" &
  tracer=$!
  sleep 1
  taskset -c "$cores" "$build/bin/post_loop" "$(cat "$work/after/port")" 2 "$work/body.json" >/dev/null
  sleep 0.5
  kill -INT "$tracer" 2>/dev/null || true
  wait "$tracer" 2>/dev/null || true
  rows_after=$(job_rows "$work/after")
  flushes=$(grep -cE '^[0-9]+ +(fsync|fdatasync)\(' "$work/flushes.txt" || true)
  awk -v f="$flushes" -v n=$((rows_after - rows_before)) \
    'BEGIN { if (n > 0) printf "  flushes per job (fsync + fdatasync, distinct documents): %.2f (%d in %d jobs)\n", f / n, f, n }'
fi
