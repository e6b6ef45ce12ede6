#!/usr/bin/env bash
# One host on the local network with many addresses against the real program (see setup.sh).
# Goals:
#  - while 200 addresses (one `ip addr add` each) hold 17 connections each that send Get-Jobs over
#    5,080 jobs with long names (about 6.4 MB an answer) and read nothing, every one of this
#    machine's own Get-Printer-Attributes, Get-Jobs (limit 1) and GET /api/printers is answered
#    successfully within 1 s, and the program stays within its idle memory + 256 MiB; likewise
#    while 2 connections of each address read their answers and ask again;
#  - while 4 addresses hold 1,024 connections each that trickle request bodies, another address of
#    the network is answered within 2 s.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
ulimit -n "$(ulimit -Hn)"
source "$here/setup.sh"
# While the host's 200 addresses run `peer.py COMMAND` with the given connections for SECONDS
# (17 per address for "crowd", 2 for "crowd-read"): this machine's own requests for 30 s, and the
# program's peak memory.
crowded() {
  local command=$1 seconds=$2 sent=$work/$1.out per=17
  [ "$command" = crowd ] || per=2
  in_peer "${peer[@]}" "$command" "$ipp_url" 169.254.79.10 200 "$per" "$seconds" > "$sent" &
  local crowd=$!
  wait_for grep -q "sent their request" "$sent"
  in_ns "${peer[@]}" watch "$program_pid" 30 http://127.0.0.1:8631/api | sed 's/^/  /' &
  local watching=$!
  in_ns "${peer[@]}" probes http://127.0.0.1:8631 30 | sed 's/^/  /'
  wait "$watching"
  wait "$crowd"
  sed 's/^/  /' "$sent"
  echo "  resident memory after: $("${peer[@]}" rss "$program_pid") MiB"
}
# The host's addresses beside its first one.
in_peer python3 - <<'PY'
import subprocess
for i in range(10, 215):
    subprocess.run(["ip", "addr", "add", "169.254.79.%d/24" % i, "dev", "zlp-peer"], check=True)
PY
# The anchor: the machine's own requests are answered before anything is timed.
in_ns "${peer[@]}" probes http://127.0.0.1:8631 1 | sed 's/^/  anchor: /'

echo "== 200 addresses x 17 unread Get-Jobs over 5,080 jobs with long names"
in_ns "${peer[@]}" print-job http://127.0.0.1:8631/printers/Office | sed "s/^/  /"
"${peer[@]}" fill-jobs "$db" 5080 1280 | sed 's/^/  /'
in_peer "${peer[@]}" get-jobs "$ipp_url" | sed 's/^/  /'
echo "  idle resident memory: $("${peer[@]}" rss "$program_pid") MiB"
crowded crowd 40

echo "== 200 addresses x 2 connections that read their Get-Jobs answers and ask again"
crowded crowd-read 30

echo "== 4 addresses x 1,024 connections trickling bodies"
sent=$work/trickle.out
in_peer "${peer[@]}" trickle "$ipp_url" 169.254.79.10 4 1024 20 > "$sent" &
trickling=$!
wait_for grep -q "sent their request" "$sent"
sleep 1
in_peer "${peer[@]}" probes http://169.254.79.1:8631 10 169.254.79.100 | sed 's/^/  /'
in_ns "${peer[@]}" probes http://127.0.0.1:8631 5 | sed 's/^/  /'
wait "$trickling"
sed 's/^/  /' "$sent"
kill -0 "$program_pid" && echo "  the program is still running"
