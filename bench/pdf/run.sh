#!/usr/bin/env bash
# Renders a 10-page text and vector PDF at 203 and 300 dpi through our binding and with mutool.
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
ZEMBRIT_PDFIUM_PATH="$build/lib/libpdfium.so" "$build/bin/pdf_bench" "${@:2}"
