# Sourced by the http benchmark's scripts: a temporary folder and the servers started into it
# (`pids`), both gone when the script ends; waiting for a file a server writes; wrk's rate; the
# least and the median of a list of ratios. Further folders put in `extra_dirs` go with it.
work=$(mktemp -d)
pids=()
extra_dirs=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work" "${extra_dirs[@]}"
}
trap cleanup EXIT
wait_file() { for _ in $(seq 1200); do [ -s "$1" ] && return 0; sleep 0.05; done; echo "no $1" >&2; return 1; }
rps() { awk '/Requests\/sec/ {print $2}'; }
min_median() { printf '%s\n' "$@" | sort -n | awk '{ r[NR] = $1 } END {
  printf "min %.2f, median %.2f", r[1], (NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2) }'; }
