#!/usr/bin/env bash
# A listing of a large catalogue against the real program (see setup.sh): the time of an IPP
# Get-Jobs which-jobs=all from this machine with 100,000 and then 1,000,000 stored jobs, the
# program's peak memory during each and its memory a few seconds after each.
# Goals: at 1,000,000 jobs within 10x the 100,000-job time and below idle + 256 MiB at the peak;
# 5 s after each listing within idle + 64 MiB.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/setup.sh"
local_url=http://127.0.0.1:8631/printers/Office
in_ns "${peer[@]}" print-job "$local_url" | sed "s/^/  /"
stored() { sqlite3 "$db" "select count(*) from print_jobs"; }
# The program's processor time so far (user and system), in clock ticks: on a loaded machine
# the wall time of a listing varies more than the work it took.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$program_pid/stat"; }
# The anchor: a listing of what is stored now lists every job.
in_ns "${peer[@]}" get-jobs "$local_url" - "$(stored)" | sed 's/^/  anchor: /'
idle=$("${peer[@]}" rss "$program_pid")
echo "  idle resident memory: $idle MiB"
listing() {
  "${peer[@]}" fill-many "$db" "$1" | sed 's/^/  /'
  local n
  n=$(stored)
  echo "== $n stored jobs"
  for round in 1 2 3; do
    echo 5 > "/proc/$program_pid/clear_refs"  # the peak from now on
    local cpu
    cpu=$(cpu_ticks)
    in_ns "${peer[@]}" get-jobs "$local_url" - "$n" | sed "s/^/  $round: /"
    echo "  $round: the program's processor time $(( $(cpu_ticks) - cpu )) ticks of 1/$(getconf CLK_TCK) s"
    echo "  $round: peak resident memory $(($(awk '/VmHWM/ {print $2}' "/proc/$program_pid/status") / 1024)) MiB"
    sleep 5
    echo "  $round: resident memory 5 s after: $("${peer[@]}" rss "$program_pid") MiB (idle $idle)"
  done
}
listing 99999
listing 900000
