#!/usr/bin/env bash
# Requests per second of GET /api/printers (20 printers) over keep-alive connections, the real
# program against nginx serving the same JSON as a static file in the same run; then POST
# /api/print of a 1 MB document as a data: URL, jobs saved per second.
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

# One client loop each, servers and clients on the same cores, runs interleaved: the service
# with its debug log (the default), with the log at info, and a private cupsd taking the same
# document through IPP Print-Job into a held raw queue.
cores=${HTTP_BENCH_CORES:-2-5}
start_service() {  # DIR LOG-FILTER
  mkdir -p "$1"
  ZEMBRIT_LOG=$2 taskset -c "$cores" "$build/bin/http_bench_server" "$threads" confirm "$1" &
  pids+=($!)
  wait_file "$1/port"
}
start_service "$work/debug" debug
start_service "$work/info" zembrit=info
one_loop() { taskset -c "$cores" wrk -t1 -c1 -d"${seconds}s" -s "$work/print.lua" "http://127.0.0.1:$(cat "$1/port")/api/print" | rps; }
echo "POST /api/print against IPP Print-Job of the same 1 MB PDF, one client loop, cores $cores, ${seconds}s"
for round in 1 2; do
  debug=$(one_loop "$work/debug")
  anchor=$(taskset -c "$cores" "$build/bin/cupsd_accept" "$work/doc.pdf" "$seconds" | awk '{print $2}')
  info=$(one_loop "$work/info")
  echo "  round $round: service (debug log) $debug jobs/s, service (info log) $info jobs/s, cupsd $anchor jobs/s"
  awk -v a="$debug" -v b="$info" -v c="$anchor" \
    'BEGIN { printf "  round '"$round"': ratio to cupsd: %.2f with the debug log, %.2f without (goal >= 1)\n", a / c, b / c }'
done
