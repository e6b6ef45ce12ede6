#!/usr/bin/env bash
# A peer on the local network against the real program (see setup.sh).
# Goals:
#  - 600 Create-Jobs from the peer leave no job in the spooler, and the user's own job through
#    POST /api/print afterwards prints (the spooler holds 500 jobs at most);
#  - 600 connections from the peer that send Get-Jobs over 5,000 jobs with long names (a reply of
#    about 6.5 MB) and never read keep the program within its idle memory + 256 MiB, while
#    127.0.0.1 is answered; Get-Jobs with "limit" 10 lists 10 jobs.
# latency.sh times this machine's own Get-Printer-Attributes under a peer's burst and behind a
# Print-Job that waits for room on the print queue; crowd.sh this machine's own requests while
# one host with 200 addresses crowds the program, and another peer's while bodies trickle in;
# listing.sh (run last) a Get-Jobs of 100,000 and of 1,000,000 stored jobs.
# The namespaces are named $LAN_PEER_NETNS and $LAN_PEER_NETNS-lan (default zb-lanpeer);
# LAN_PEER_PROGRAM names another program to run, LAN_PEER_KEEP_LOG a file to keep its log in.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/setup.sh"

print_job() {  # the user's own job through the API; prints its final status and how long it took
  local doc
  doc="data:application/pdf;base64,$("${peer[@]}" pdf | base64 -w0)"
  local start=$SECONDS id status=""
  id=$(in_ns curl -sf --max-time 120 -H 'Content-Type: application/json' \
       -d "{\"name\":\"user job\",\"printer_name\":\"Office\",\"document\":{\"url\":\"$doc\"}}" \
       http://127.0.0.1:8631/api/print | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
  for _ in $(seq 1800); do
    status=$(sqlite3 "$db" "select status || ' ' || coalesce(error, '') from print_jobs where id = $id")
    case "$status" in completed*|failed*) break ;; esac
    sleep 0.1
  done
  echo "  the user's job $id through POST /api/print: $status (after $((SECONDS - start)) s)"
}

echo "== 600 Create-Jobs from the peer at $ipp_url"
echo "  jobs in the spooler before: $(active_jobs)"
in_peer "${peer[@]}" create-jobs "$ipp_url" 600 | sed 's/^/  /'
echo "  jobs in the spooler after: $(active_jobs)"
echo "  lp on the machine: $(lp -d Office -o raw /etc/hostname 2>&1)"
print_job

echo "== 600 connections from the peer that send Get-Jobs over 5,000 jobs and read nothing"
"${peer[@]}" fill-jobs "$db" 5000 1280 | sed 's/^/  /'
in_peer "${peer[@]}" get-jobs "$ipp_url" | sed 's/^/  /'
in_peer "${peer[@]}" get-jobs "$ipp_url" 10 | sed 's/^/  /'
echo "  idle resident memory: $("${peer[@]}" rss "$program_pid") MiB"
in_peer "${peer[@]}" unread "$ipp_url" 600 45 | sed 's/^/  /' &
unread=$!
in_ns "${peer[@]}" watch "$program_pid" 50 http://127.0.0.1:8631/api | sed 's/^/  /'
wait "$unread"
echo "  resident memory after: $("${peer[@]}" rss "$program_pid") MiB"
kill -0 "$program_pid" && echo "  the program is still running"
LAN_PEER_NETNS=$ns-latency bash "$here/latency.sh" "$build"
LAN_PEER_NETNS=$ns-crowd bash "$here/crowd.sh" "$build"
LAN_PEER_NETNS=$ns-listing bash "$here/listing.sh" "$build"
