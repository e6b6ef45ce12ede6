#!/usr/bin/env bash
# Installs every system dependency of the build and the test suite on a Debian 12 machine.
# Safe to run again: it only installs what is missing.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git lld
  libboost1.81-dev libssl-dev openssl libcurl4-openssl-dev curl
  nlohmann-json3-dev libtomlplusplus-dev libcli11-dev libfmt-dev
  libsqlite3-dev sqlite3
  libcups2-dev cups cups-client cups-bsd cups-ipp-utils cups-filters
  libmupdf-dev libmujs-dev libgumbo-dev libjbig2dec0-dev libharfbuzz-dev mupdf-tools
  libqpdf-dev qpdf libvips-dev libmagic-dev libicu-dev
  libavahi-client-dev avahi-daemon avahi-utils dbus iproute2
  libhowardhinnant-date-dev
  qt6-base-dev qt6-svg-dev libgl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  rsync xvfb xauth imagemagick libglib2.0-bin python3 xdg-utils
  wrk strace locales
  libuv1-dev node-acorn node-cjs-module-lexer node-undici
  # The window's tests close it through a window manager (openbox, driven by xdotool, its start
  # seen with xprop from x11-utils); the program's own Chinese texts need a font that has their
  # glyphs.
  openbox xdotool x11-utils fonts-wqy-microhei
  # The cloud client is tested against Rails' own Action Cable server, run standalone in puma.
  ruby ruby-actioncable puma
)

# Node.js and npm install the locked npm packages below. Debian's nodejs brings libnode108, the
# library the build embeds; a machine that has another Node with npm keeps it.
command -v npm >/dev/null || PACKAGES+=(nodejs npm)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup-deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# nginx is only the benchmarks' yardstick, and they start it with a configuration of their own: it
# is installed with service starts refused (a policy-rc.d for the time of the install) and its
# service disabled, so it neither serves its default site on port 80 now nor starts at boot. An
# nginx that is already installed stays as it is.
if ! dpkg-query -W -f='${Status}' nginx-light 2>/dev/null | grep -q "install ok installed"; then
  echo "setup-deps: installing nginx-light (for the benchmarks; its service stays off)"
  policy=/usr/sbin/policy-rc.d
  restore_policy() {
    $SUDO rm -f "$policy"
    if [ -e "$policy.setup-deps-saved" ]; then $SUDO mv "$policy.setup-deps-saved" "$policy"; fi
  }
  if [ -e "$policy" ]; then $SUDO mv "$policy" "$policy.setup-deps-saved"; fi
  trap restore_policy EXIT
  printf '#!/bin/sh\n# setup-deps: no service starts while nginx-light is installed.\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  [ ${#missing[@]} -gt 0 ] || $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends nginx-light
  restore_policy
  trap - EXIT
  if command -v systemctl >/dev/null; then
    $SUDO systemctl disable --quiet nginx.service
  elif command -v update-rc.d >/dev/null; then
    $SUDO update-rc.d nginx disable
  fi
fi

# Node.js 18 as an embeddable library (libnode108 + libnode-dev). Where apt can install the two
# packages without removing anything they are installed normally; a machine whose own Node
# package conflicts with libnode108 (a Node 20 that provides nodejs-legacy) gets the two .deb
# files unpacked into /opt/libnode instead, and its Node stays as it is. CMake looks in
# /opt/libnode first, then in the system.
LIBNODE_ROOT=/opt/libnode
libnode_installed() {
  dpkg-query -W -f='${Status}' libnode-dev 2>/dev/null | grep -q "install ok installed" &&
    dpkg-query -W -f='${Status}' libnode108 2>/dev/null | grep -q "install ok installed"
}
libnode_unpacked() {
  [ -e "$LIBNODE_ROOT/usr/lib/x86_64-linux-gnu/libnode.so.108" ] && [ -d "$LIBNODE_ROOT/usr/include/node" ]
}
libnode_installs_cleanly() {
  local plan
  plan=$(apt-get install -s -qq --no-install-recommends libnode108 libnode-dev 2>/dev/null) || return 1
  ! grep -q '^Remv ' <<<"$plan"
}
if ! libnode_unpacked && ! libnode_installed; then
  if libnode_installs_cleanly || { $SUDO apt-get update -qq && libnode_installs_cleanly; }; then
    echo "setup-deps: installing libnode108 libnode-dev"
    $SUDO apt-get install -y -qq --no-install-recommends libnode108 libnode-dev
  else
    echo "setup-deps: unpacking libnode into $LIBNODE_ROOT (the installed Node conflicts with libnode108)"
    work=$(mktemp -d)
    chmod 755 "$work"
    ( cd "$work" && { apt-get download libnode108 libnode-dev >/dev/null 2>&1 || { $SUDO apt-get update -qq && apt-get download libnode108 libnode-dev; }; } )
    $SUDO mkdir -p "$LIBNODE_ROOT"
    for deb in "$work"/*.deb; do $SUDO dpkg-deb -x "$deb" "$LIBNODE_ROOT"; done
    rm -rf "$work"
    so=$(ls "$LIBNODE_ROOT"/usr/lib/x86_64-linux-gnu/libnode.so.108* | head -n1)
    [ -e "$LIBNODE_ROOT/usr/lib/x86_64-linux-gnu/libnode.so" ] || $SUDO ln -s "$(basename "$so")" "$LIBNODE_ROOT/usr/lib/x86_64-linux-gnu/libnode.so"
  fi
fi

# npm packages the build bundles, each from its folder's lock file: the TypeScript transpiler of
# the script runtime (core/js) and the window's icon set (ui/icons). npm records what it installed
# in node_modules/.package-lock.json; when that matches the lock file there is nothing to do.
root_dir="$(cd "$(dirname "$0")/.." && pwd)"
npm_installed() {
  node -e '
    const fs = require("fs");
    const want = JSON.parse(fs.readFileSync(process.argv[1] + "/package-lock.json")).packages;
    const have = JSON.parse(fs.readFileSync(process.argv[1] + "/node_modules/.package-lock.json")).packages;
    delete want[""];
    const same = Object.keys(want).length === Object.keys(have).length &&
      Object.entries(want).every(([k, v]) => have[k] && have[k].version === v.version && have[k].integrity === v.integrity);
    process.exit(same ? 0 : 1);' "$1" 2>/dev/null
}
for npm_dir in "$root_dir/core/js" "$root_dir/ui/icons"; do
  if ! npm_installed "$npm_dir"; then
    command -v npm >/dev/null || { echo "setup-deps: npm is needed to install ${npm_dir#$root_dir/}" >&2; exit 1; }
    echo "setup-deps: installing ${npm_dir#$root_dir/} packages"
    ( cd "$npm_dir" && npm ci --no-audit --no-fund --loglevel=error )
  fi
done

echo "setup-deps: done"
