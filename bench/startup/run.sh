#!/usr/bin/env bash
# Time from exec of the program to the HTTP service answering GET "/api", in a fresh temporary
# home (empty catalogue, no display). Goal: 300 ms. Needs ports 8631 and 12903 free.
set -uo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${RUNS:-5}
for i in $(seq "$runs"); do
  home=$(mktemp -d)
  mkdir -p "$home/run" && chmod 700 "$home/run"
  start=$(date +%s%N)
  ( cd "$home" && exec env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" XDG_CONFIG_HOME="$home/.config" \
      XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home/run" CUPS_SERVER="$home/no-cups" \
      "$build/bin/zembrit" >/dev/null 2>&1 ) &
  pid=$!
  until curl -s -o /dev/null --max-time 1 http://127.0.0.1:8631/api; do
    kill -0 "$pid" 2>/dev/null || { echo "the program ended early"; exit 1; }
    sleep 0.005
  done
  end=$(date +%s%N)
  echo "run $i: exec to GET /api answering: $(( (end - start) / 1000000 )) ms"
  kill -TERM "$pid"; wait "$pid" 2>/dev/null
  rm -rf "$home"
done
