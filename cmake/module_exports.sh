#!/bin/sh
# Writes what the executable must offer the program's modules, from their dynamic symbols:
#   OUT/program_exports.list  a dynamic list of every symbol a module leaves undefined or defines
#                             weakly (inline functions' statics, type information, templates): the
#                             executable exports those it defines, so a module binds to the
#                             executable's copy and there is one of each in the process;
#   OUT/program_imports.ld    EXTERN of the undefined ones that the engine's archives define, so
#                             the executable contains them even where it does not call them.
# Usage: module_exports.sh NM OUT "MODULE FILES" "ARCHIVE FILES"
set -eu
nm=$1 out=$2 modules=$3 archives=$4
mkdir -p "$out"
tmp=$out/.exports.$$
trap 'rm -f "$tmp".*' EXIT
# nm's POSIX form: "name type [value size]"; versioned names lose their "@VERSION".
"$nm" -D --format=posix $modules | awk 'NF >= 2 { sub(/@.*/, "", $1); print $1, $2 }' | sort -u > "$tmp.all"
awk '$2 == "U" { print $1 }' "$tmp.all" | sort -u > "$tmp.undefined"
awk '$2 ~ /^[UWVuwv]$/ { print $1 }' "$tmp.all" | sort -u > "$tmp.exported"
"$nm" -g --defined-only --format=posix $archives 2>/dev/null | awk 'NF >= 2 && $1 !~ /:$/ { print $1 }' | sort -u > "$tmp.core"
comm -12 "$tmp.undefined" "$tmp.core" > "$tmp.imported"
{ echo "{"; sed 's/.*/  "&";/' "$tmp.exported"; echo "};"; } > "$out/program_exports.list"
{ echo "/* Engine functions the program's modules call. */"; sed 's/.*/EXTERN(&)/' "$tmp.imported"; } > "$out/program_imports.ld"
