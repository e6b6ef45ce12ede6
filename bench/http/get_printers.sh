#!/usr/bin/env bash
# Requests per second of GET /api/printers (20 printers) over keep-alive connections: the real
# program (its log at the default level, as users run it) against nginx serving the same bytes
# as a static file, in the same run. Both servers on the same cores with the same number of
# workers (nginx's worker_processes = the program's connection threads), wrk on other cores,
# rounds interleaved. Uses the program's fixed ports: run.sh starts it in a network namespace
# of its own.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
workers=2  # the program serves its connections on two threads
server_cores=${HTTP_BENCH_SERVER_CORES:-2,3}
client_cores=${HTTP_BENCH_CLIENT_CORES:-4,5}
connections=${HTTP_BENCH_CONNECTIONS:-32}
seconds=${HTTP_BENCH_SECONDS:-5}
rounds=${HTTP_BENCH_ROUNDS:-6}
source "$(dirname "$0")/common.sh"
# CPU time (user + system, clock ticks) of a process and its children so far.
ticks() { local t=0; for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo "$t"; }
# One wrk run against URL; prints "REQ/S CPU-MS-PER-1000-REQUESTS" of the processes given.
load() {
  local url=$1; shift
  local before out after
  before=$(ticks "$@")
  out=$(taskset -c "$client_cores" wrk -t2 -c"$connections" -d"${seconds}s" "$url")
  after=$(ticks "$@")
  local requests rate
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  rate=$(rps <<<"$out")
  awk -v r="$rate" -v n="$requests" -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%s %.1f", r, t * 1000 / hz / n * 1000 }'
}

mkdir -p "$work/program"
"$build/bin/program_server" "$build/bin/zembrit" "$work/program" &
pids+=($!)
wait_file "$work/program/port"
ours_url="http://127.0.0.1:$(cat "$work/program/port")/api/printers"
# Every thread of the program (and those it starts later) on the servers' cores.
taskset -a -p -c "$server_cores" "$(cat "$work/program/pid")" >/dev/null

# nginx's workers run as another user (nobody, when started as root) and cannot enter the private
# temporary folder: the file they serve lies in a folder of its own that anyone may read.
static=$(mktemp -d)
extra_dirs+=("$static")
chmod 755 "$static"
mkdir -p "$work/nginx" "$static/api"
cp "$work/program/printers.json" "$static/api/printers"
chmod 644 "$static/api/printers"
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes $workers;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $static;
    location /api/printers { default_type application/json; add_header access-control-allow-origin "*"; }
  }
}
CONF
taskset -c "$server_cores" nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)
nginx_url="http://127.0.0.1:$nginx_port/api/printers"
for _ in $(seq 100); do curl -s -o /dev/null "$nginx_url" && break; sleep 0.05; done
# Both servers must answer 200 with the same JSON: a rate measured against an error page (or an
# error of our own) compares nothing.
same_reply() {  # NAME URL
  local status
  status=$(curl -s -o "$work/reply" -w '%{http_code}' "$2") || status=000
  if [ "$status" != 200 ] || ! cmp -s "$work/reply" "$work/program/printers.json"; then
    echo "get_printers: $1 answered $status, not the printers' JSON:" >&2
    head -c 300 "$work/reply" >&2 || true
    echo >&2
    exit 1
  fi
}
same_reply program "$ours_url"
same_reply nginx "$nginx_url"

echo "GET /api/printers, 20 printers, the program (default log level) against nginx, $workers workers each on cores $server_cores,"
echo "  wrk -t2 -c$connections on cores $client_cores, ${seconds}s a run, $rounds rounds interleaved"
program_pid=$(cat "$work/program/pid")
nginx_pids=$(pgrep -d ' ' nginx -P "$(cat "$work/nginx/nginx.pid")")
echo "  (cpu: milliseconds of CPU time, user + system, per 1000 requests, of the server's processes)"
ratios=()
for round in $(seq "$rounds"); do
  # The order alternates, so neither side always runs on a machine warmed by the other.
  if [ $((round % 2)) -eq 1 ]; then
    read -r ours ours_cpu <<<"$(load "$ours_url" "$program_pid")"
    read -r theirs theirs_cpu <<<"$(load "$nginx_url" $nginx_pids)"
  else
    read -r theirs theirs_cpu <<<"$(load "$nginx_url" $nginx_pids)"
    read -r ours ours_cpu <<<"$(load "$ours_url" "$program_pid")"
  fi
  ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')
  ratios+=("$ratio")
  echo "  round $round: program $ours req/s (cpu $ours_cpu), nginx $theirs req/s (cpu $theirs_cpu), ratio $ratio"
done
echo "  ratio $(min_median "${ratios[@]}") (goal >= 0.9)"
