#!/usr/bin/env bash
# Sourced by the run.sh scripts: catalogue_modes COUNT PROGRAM ARGS... runs PROGRAM once with the
# catalogue in the rollback-journal mode it had before (ZEMBRIT_BENCH_JOURNAL=delete) and once in
# its write-ahead-log mode, both on the temporary folder's disk, and prints the program's jobs/s
# line; then, under strace, the fdatasync/fsync calls on the catalogue's files per job.
catalogue_modes() {
  local count=$1
  shift
  local trace
  trace=$(mktemp)
  for journal in delete wal; do
    ZEMBRIT_BENCH_JOURNAL=$journal "$@"
    if command -v strace >/dev/null; then
      ZEMBRIT_BENCH_JOURNAL=$journal strace -f --seccomp-bpf -qq -y -e trace=fdatasync,fsync -o "$trace" "$@" >/dev/null
      local flushes
      flushes=$(grep -c 'zembrit\.db' "$trace" || true)
      awk -v j="$journal" -v f="$flushes" -v n="$count" \
        'BEGIN { printf "  journal %-6s %d catalogue flushes (fdatasync/fsync) = %.1f per job\n", j, f, f / n }'
    fi
  done
  rm -f "$trace"
}
