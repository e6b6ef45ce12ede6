#!/usr/bin/env bash
# Decode time should grow about linearly with the number of attributes or members: the goal is
# 64,000 at most 4.5 times the time of 16,384 (3.9 would be linear).
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build/bin/ipp_bench" | tee "$out"
awk '$1 ~ /^BM_/ { split($1, p, "/"); t[p[1] "/" p[2]] = $2; names[p[1]] = 1 }
     END { for (n in names) if ((n "/16384") in t && (n "/64000") in t)
             printf "%s: 64000 / 16384 = %.2fx (goal <= 4.5)\n", n, t[n "/64000"] / t[n "/16384"] }' "$out"
