#!/usr/bin/env bash
# Renders a generated 10-page text and vector PDF and the real PDFs found on this machine at 203
# and 300 dpi through our binding and with mutool.
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
documents=()
for candidate in \
    /usr/share/doc/libtasn1-doc/libtasn1.pdf \
    /usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf \
    /usr/share/cups/data/default-testpage.pdf \
    /usr/share/cups/data/form_english.pdf \
    /usr/share/cups/data/form_russian.pdf; do
  if [ -r "$candidate" ]; then
    documents+=("$candidate")
  else
    echo "skipped (not on this machine): $candidate"
  fi
done
# Both sides run pinned to the same two cores (mutool inherits them), so that they are measured alike.
pin=()
if command -v taskset >/dev/null; then pin=(taskset -c "${PDF_BENCH_CPU:-2,3}"); fi
ZEMBRIT_PDFIUM_PATH="$build/lib/libpdfium.so" "${pin[@]}" "$build/bin/pdf_bench" "${documents[@]}" "${@:2}"
