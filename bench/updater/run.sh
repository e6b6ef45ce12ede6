#!/usr/bin/env bash
# Download throughput of the updater (100 MiB from loopback).
set -euo pipefail
"${1:-build}/bin/updater_bench"
