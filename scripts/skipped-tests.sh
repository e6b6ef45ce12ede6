#!/usr/bin/env bash
# Lists the tests that the last CTest run in BUILD_DIR skipped, each with the reason it gave.
# CTest only says "(Skipped)"; a test's reason is the message of GoogleTest's skip in its output,
# which CTest keeps in Testing/Temporary/LastTest.log.
#
#   scripts/skipped-tests.sh [BUILD_DIR]     # after ctest; prints nothing when nothing was skipped
set -euo pipefail

log="${1:-build}/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0

# A test's part of the log starts with "N/M Test: NAME" and ends with its result ("Test Passed.",
# "Test Failed.", ...). In the output between, GoogleTest writes a skip as
#   path/file.cpp:LINE: Skipped
#   the reason, one or more lines
#   [  SKIPPED ] Suite.Name (N ms)
awk '
  function flush_test() {
    if (name != "" && skipped) {
      if (reason == "") reason = "(no reason given)"
      lines[++count] = "  " name ": " reason (where != "" ? " (" where ")" : "")
    }
    name = ""; skipped = 0; reason = ""; where = ""; in_reason = 0
  }
  /^[0-9]+\/[0-9]+ Test: / { flush_test(); name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); next }
  name == "" { next }
  /^Test Skipped/ { skipped = 1; next }
  /: Skipped$/ { skipped = 1; in_reason = 1; where = $0; sub(/: Skipped$/, "", where); next }
  in_reason && /^\[  SKIPPED \]/ { in_reason = 0; next }
  in_reason {
    line = $0
    sub(/^[ \t]+/, "", line); sub(/[ \t]+$/, "", line)
    if (line != "") reason = reason == "" ? line : reason " " line
    next
  }
  END {
    flush_test()
    if (count == 0) exit 0
    print ""
    print "Skipped tests and their reasons:"
    for (i = 1; i <= count; ++i) print lines[i]
  }
' "$log"
