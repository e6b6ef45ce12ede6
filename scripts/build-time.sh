#!/usr/bin/env bash
# Clean-build time of one commit of this repository on the given cores, without ccache.
#   usage: scripts/build-time.sh COMMIT CORES [EXTRA_CMAKE_ARGS...]   e.g. scripts/build-time.sh HEAD 0,1
#   (REPO=/path/to/repo clones another repository than this one)
# Clones into /tmp/bt-<commit>-<cores>, configures (Ninja, default build type), builds the default
# target with -j<number of cores> under taskset, then prints wall and CPU time of the build and the
# share of the compile/link time (from .ninja_log) that belongs to test targets.
set -euo pipefail
commit=${1:?commit}; cores=${2:?cores}; shift 2
jobs=$(taskset -c "$cores" nproc)
repo=${REPO:-$(cd "$(dirname "$0")/.." && pwd)}
sha=$(git -C "$repo" rev-parse --short "$commit")
dir=/tmp/bt-$sha-${cores//[,-]/_}
rm -rf "$dir"
git clone -q "$repo" "$dir"
git -C "$dir" checkout -q "$sha"
cd "$dir"
bash scripts/setup-deps.sh >/dev/null
export CCACHE_DISABLE=1
cmake -S . -B build -G Ninja "$@" >/dev/null
/usr/bin/time -o build/time.txt -f '%e %U %S' taskset -c "$cores" cmake --build build -j"$jobs" >build/build.log
read -r wall user sys <build/time.txt
python3 - "$dir/build" "$sha" "$cores" "$jobs" "$wall" "$user" "$sys" <<'PY'
import os, re, sys, collections
build, sha, cores, jobs, wall, user, sys_ = sys.argv[1:]
tests = set(os.listdir(os.path.join(build, 'tests'))) if os.path.isdir(os.path.join(build, 'tests')) else set()
entries = {}
with open(os.path.join(build, '.ninja_log')) as f:
    for line in f:
        if line.startswith('#'): continue
        start, end, _, out, _ = line.rstrip('\n').split('\t')
        entries[out] = (int(end) - int(start)) / 1000.0   # last run of each output wins
tot = collections.Counter(); area = collections.Counter(); kind = collections.Counter()
for out, secs in entries.items():
    m = re.search(r'CMakeFiles/([^/]+)\.dir/', out)
    target = m.group(1) if m else os.path.basename(out)
    # Test programs, the object libraries of their files (named <module>_<file>_test), the
    # support libraries and the shared precompiled header.
    is_test = (target in tests or out.startswith('tests/') or re.search(r'_tests?$', target) is not None
               or target in ('zembrit_test_support', 'zembrit_cable_server', 'zembrit_test_pch'))
    tot['test' if is_test else 'product'] += secs
    kind[('test ' if is_test else 'product ') + ('compile' if out.endswith('.o') or out.endswith('.gch') else 'link/other')] += secs
    area[out.split('/')[0] + ('/' + out.split('/')[1] if out.startswith('core/') else '')] += secs
s = tot['test'] + tot['product']
print(f'commit {sha}  cores {cores}  -j{jobs}')
print(f'build wall {float(wall):.0f} s   CPU {float(user)+float(sys_):.0f} s (user {float(user):.0f} + sys {float(sys_):.0f})')
print(f'job time (.ninja_log sum) {s:.0f} s: tests {tot["test"]:.0f} s ({100*tot["test"]/s:.0f} %), product {tot["product"]:.0f} s')
print('  ' + ', '.join(f'{k} {v:.0f} s' for k, v in sorted(kind.items())))
print('slowest areas:', ', '.join(f'{k} {v:.0f}s' for k, v in area.most_common(8)))
PY
