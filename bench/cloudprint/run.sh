#!/usr/bin/env bash
# Jobs taken in per second, from "jobs" frames on the wire to the print queue, with the catalogue
# in write-ahead-log mode and, for comparison, in the rollback-journal mode it had before; and
# the catalogue's flushes per job.
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../catalogue_flushes.sh"
count=${JOBS:-1000}
catalogue_modes "$count" "$build/bin/cloud_intake_bench" "$count"
