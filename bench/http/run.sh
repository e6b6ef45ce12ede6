#!/usr/bin/env bash
# Requests per second of GET /api/printers (20 printers) over keep-alive connections, the real
# program against nginx serving the same JSON as a static file in the same run; then POST
# /api/print of a 1 MB document as a data: URL, jobs saved per second; then distinct documents
# (distinct_post.sh). Cores: the GET part's server and client on HTTP_BENCH_SERVER_CORES and
# HTTP_BENCH_CLIENT_CORES (2,3 and 4,5); the POST parts on HTTP_BENCH_CORES (2-5), the distinct
# documents' on HTTP_BENCH_DISTINCT_CORES, else HTTP_BENCH_CORES, else 2,3.
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
threads=${HTTP_BENCH_THREADS:-2}
seconds=${HTTP_BENCH_SECONDS:-10}
source "$(dirname "$0")/common.sh"

# GET /api/printers: the real program against nginx serving the same bytes (get_printers.sh), in a
# network namespace of its own, since the program's ports are fixed.
unshare -n bash -c 'ip link set lo up && exec "$@"' _ bash "$(dirname "$0")/get_printers.sh" "$build"

mkdir -p "$work/service"
"$build/bin/http_bench_server" "$threads" confirm "$work/service" &
pids+=($!)
wait_file "$work/service/port"
svc_port=$(cat "$work/service/port")

# 1 MB of random bytes behind a PDF header, as a file (for cupsd) and as a base64 data: URL
# (about 1.4 MB of JSON, for the service).
python3 - "$work/doc.pdf" "$work/print.lua" <<'PY2'
import base64, os, sys
data = b"%PDF-1.4\n" + os.urandom((1 << 20) - 9)
open(sys.argv[1], "wb").write(data)
doc = "data:application/pdf;base64," + base64.b64encode(data).decode()
body = '{"printer_name":"Printer 101","name":"bench","document":{"url":"%s"}}' % doc
with open(sys.argv[2], "w") as f:
    f.write('wrk.method = "POST"\nwrk.headers["Content-Type"] = "application/json"\n')
    f.write('wrk.body = [[%s]]\n' % body)
PY2
echo "POST /api/print, 1 MB data: URL document, confirm mode (saved, not queued), 4 connections, ${seconds}s"
saved=$(wrk -t2 -c4 -d"${seconds}s" -s "$work/print.lua" "http://127.0.0.1:$svc_port/api/print" | rps)
rows=$(sqlite3 "$work/service/zembrit.db" "select count(*) from print_jobs" 2>/dev/null \
       || find "$work/service" -name zembrit.db -exec sqlite3 {} "select count(*) from print_jobs" \;)
echo "  jobs saved: $saved per second ($rows rows)"

# One client loop each, servers and clients on the same cores, rounds interleaved (the order
# alternates): the service with its debug log (the default), with the log at info, and a private
# cupsd taking the same document through IPP Print-Job into a held raw queue (at most 400 jobs a
# round: cupsd keeps 500). The disk's speed drifts from minute to minute, so the goal is read on
# the median of the rounds.
cores=${HTTP_BENCH_CORES:-2-5}
post_rounds=${HTTP_BENCH_POST_ROUNDS:-6}
post_seconds=${HTTP_BENCH_POST_SECONDS:-4}
start_service() {  # DIR LOG-FILTER
  mkdir -p "$1"
  ZEMBRIT_LOG=$2 taskset -c "$cores" "$build/bin/http_bench_server" "$threads" confirm "$1" &
  pids+=($!)
  wait_file "$1/port"
}
start_service "$work/debug" debug
start_service "$work/info" zembrit=info
one_loop() { taskset -c "$cores" wrk -t1 -c1 -d"${post_seconds}s" -s "$work/print.lua" "http://127.0.0.1:$(cat "$1/port")/api/print" | rps; }
cupsd_loop() { taskset -c "$cores" "$build/bin/cupsd_accept" "$work/doc.pdf" "$post_seconds" | awk '{print $2}'; }
echo "POST /api/print against IPP Print-Job of the same 1 MB PDF, one client loop, cores $cores,"
echo "  ${post_seconds}s a run, $post_rounds rounds interleaved"
debug_ratios=()
info_ratios=()
for round in $(seq "$post_rounds"); do
  if [ $((round % 2)) -eq 1 ]; then
    debug=$(one_loop "$work/debug"); anchor=$(cupsd_loop); info=$(one_loop "$work/info")
  else
    info=$(one_loop "$work/info"); anchor=$(cupsd_loop); debug=$(one_loop "$work/debug")
  fi
  read -r debug_ratio info_ratio <<<"$(awk -v a="$debug" -v b="$info" -v c="$anchor" 'BEGIN { printf "%.2f %.2f", a / c, b / c }')"
  debug_ratios+=("$debug_ratio")
  info_ratios+=("$info_ratio")
  echo "  round $round: service (debug log) $debug jobs/s, service (info log) $info jobs/s, cupsd $anchor jobs/s;" \
       "ratios $debug_ratio and $info_ratio"
done
echo "  ratio to cupsd with the debug log: $(min_median "${debug_ratios[@]}"); without: $(min_median "${info_ratios[@]}") (goal: median >= 1)"

# The same with a different document every time, the service at its default log level
# (distinct_post.sh; HTTP_BENCH_BEFORE names another build to run in the same rounds), on the
# cores HTTP_BENCH_DISTINCT_CORES names, else those HTTP_BENCH_CORES names, else two (2,3).
distinct_cores=${HTTP_BENCH_DISTINCT_CORES:-${HTTP_BENCH_CORES:-2,3}}
HTTP_BENCH_CORES=$distinct_cores bash "$(dirname "$0")/distinct_post.sh" "$build" ${HTTP_BENCH_BEFORE:-}
