#!/usr/bin/env bash
# What the machine's own IPP clients wait while others load the shared printer (see setup.sh):
# the time of a Get-Printer-Attributes from 127.0.0.1 to the shared printer "Office"
#  - while a peer on the network holds 300 connections that each sent Get-Jobs over 5,000 jobs
#    with long names and read nothing (sent 2 s before), and
#  - while one IPP Print-Job waits for room on the print queue (45 jobs through POST /api/print
#    fill it behind a job whose hook holds it).
# Goal, in both: every answer successful-ok within 1 s, the median of 5 within 100 ms.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
# The hook holds every job in "prepare" while this file exists (from the second scenario on).
hold=$(mktemp -u)
script=$(mktemp --suffix=.ts)
cat > "$script" <<TS
const fs = process.getBuiltinModule("fs");
export default {
  async prepare() {
    while (fs.existsSync("$hold")) await new Promise((done) => setTimeout(done, 100));
  },
};
TS
export LAN_PEER_SCRIPT=$script
source "$here/setup.sh"
local_url=http://127.0.0.1:8631/printers/Office
# The anchor: the description answers successful-ok before anything is timed.
in_ns "${peer[@]}" attributes "$local_url" 1 | sed 's/^/  anchor: /'

echo "== a peer's 300 unread Get-Jobs over 5,000 jobs with long names"
in_ns "${peer[@]}" print-job "$local_url" | sed 's/^/  /'
"${peer[@]}" fill-jobs "$db" 5000 1280 | sed 's/^/  /'
in_ns "${peer[@]}" attributes "$local_url" 5 | sed 's/^/  idle: /'
sent=$work/unread.out
in_peer "${peer[@]}" unread "$ipp_url" 300 20 > "$sent" &
unread=$!
wait_for grep -q "read nothing" "$sent"
sleep 2
in_ns "${peer[@]}" attributes "$local_url" 5 | sed 's/^/  burst: /' || echo "  burst: FAILED"
wait "$unread"
sed 's/^/  /' "$sent"

echo "== one IPP Print-Job waiting for room on the print queue"
touch "$hold"
doc="data:application/pdf;base64,$("${peer[@]}" pdf | base64 -w0)"
body=$work/job.json
printf '{"name":"api job","printer_name":"Office","document":{"url":"%s"}}' "$doc" > "$body"
rows_at_least() { [ "$(sqlite3 "$db" "select count(*) from print_jobs")" -ge "$1" ]; }
before=$(sqlite3 "$db" "select count(*) from print_jobs")
posts=()
for _ in $(seq 45); do
  in_ns curl -s -o /dev/null --max-time 600 -H 'Content-Type: application/json' --data-binary "@$body" \
    http://127.0.0.1:8631/api/print &
  posts+=($!)
done
wait_for rows_at_least $((before + 45))
in_ns "${peer[@]}" print-job "$local_url" > "$work/print.out" &
printing=$!
wait_for rows_at_least $((before + 46))
sleep 0.5
echo "  IPP Print-Job still waiting for room: $(kill -0 "$printing" 2>/dev/null && echo yes || echo no)"
in_ns "${peer[@]}" attributes "$local_url" 5 | sed 's/^/  waiting Print-Job: /' || echo "  waiting Print-Job: FAILED"
rm -f "$hold"
wait "$printing" || true
sed 's/^/  /' "$work/print.out"
for p in "${posts[@]}"; do wait "$p" || true; done
rm -f "$script"
