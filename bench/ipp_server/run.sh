#!/usr/bin/env bash
# Goal: our Get-Printer-Attributes rate at least that of ippeveprinter (ratio >= 1).
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
"$build/bin/ipp_server_bench"
