# Sourced by the scripts of this folder, with $build and $here set: the program, a private cupsd
# (also on 127.0.0.1:631, where the program's queues have their IPP address) and the peer in
# network namespaces of their own, the peer linked to the program's by a veth pair. Leaves
# $ipp_url (the shared printer "Office" as the peer reaches it), $db, $home, $work, $program_pid
# and the helpers in_ns, in_peer, peer, wait_for. With $LAN_PEER_SCRIPT set, that file is the
# program's hook script; $LAN_PEER_MODE is the job handling mode (silent when unset).
program=${LAN_PEER_PROGRAM:-$build/bin/zembrit}
ns=${LAN_PEER_NETNS:-zb-lanpeer}
peer_ns=$ns-lan
work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  ip netns del "$peer_ns" 2>/dev/null || true
  if [ -n "${LAN_PEER_KEEP_LOG:-}" ]; then cp "$work/program.err" "$LAN_PEER_KEEP_LOG" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
in_ns() { ip netns exec "$ns" "$@"; }
in_peer() { ip netns exec "$peer_ns" "$@"; }
peer=(python3 "$here/peer.py")
wait_for() { for _ in $(seq 600); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done; echo "gave up waiting for: $*" >&2; return 1; }

ip netns add "$ns"
ip netns add "$peer_ns"
in_ns ip link set lo up
in_peer ip link set lo up
ip -n "$ns" link add zlp-srv type veth peer name zlp-peer netns "$peer_ns"
in_ns ip addr add 169.254.79.1/24 dev zlp-srv
in_ns ip link set zlp-srv up
in_peer ip addr add 169.254.79.2/24 dev zlp-peer
in_peer ip link set zlp-peer up

# The spooler, with its defaults (500 jobs at most, job history kept).
cups=$work/cups
mkdir -p "$cups"/{etc,log,cache,state,spool/tmp,bin/backend,out}
for d in filter cgi-bin daemon driver monitor notifier; do
  [ -e "/usr/lib/cups/$d" ] && ln -s "/usr/lib/cups/$d" "$cups/bin/$d"
done
cat > "$cups/bin/backend/capture" <<'SH'
#!/bin/sh
if [ $# -eq 0 ]; then echo 'direct capture "Unknown" "Capture"'; exit 0; fi
dir="${DEVICE_URI#capture:}"
if [ $# -ge 6 ]; then cat "$6" > "$dir/job-$1.prn"; else cat > "$dir/job-$1.prn"; fi
SH
chmod 700 "$cups/bin/backend/capture"
cat > "$cups/etc/cups-files.conf" <<CONF
ServerRoot $cups/etc
AccessLog $cups/log/access_log
ErrorLog $cups/log/error_log
PageLog $cups/log/page_log
CacheDir $cups/cache
StateDir $cups/state
RequestRoot $cups/spool
TempDir $cups/spool/tmp
ServerBin $cups/bin
DataDir /usr/share/cups
FileDevice No
Sandboxing Relaxed
CONF
cat > "$cups/etc/cupsd.conf" <<CONF
Listen 127.0.0.1:631
Listen $cups/cups.sock
LogLevel warn
Browsing Off
DefaultAuthType None
WebInterface No
JobRetryLimit 0
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF
# Started without a shell function in between, so that $! is the scheduler itself.
ip netns exec "$ns" cupsd -f -c "$cups/etc/cupsd.conf" -s "$cups/etc/cups-files.conf" &
pids+=($!)
export CUPS_SERVER=$cups/cups.sock
wait_for test -S "$CUPS_SERVER"
wait_for lpstat -r
lpadmin -p Office -E -v "capture:$cups/out" -o printer-is-shared=true 2>/dev/null
active_jobs() { lpstat -W not-completed -o Office 2>/dev/null | wc -l; }

# The program in a fresh home, jobs printed at once (silent).
home=$work/home
mkdir -p "$home/.config/zembrit/Desktop/config" "$home/run"
chmod 700 "$home/run"
if [ -n "${LAN_PEER_SCRIPT:-}" ]; then
  mkdir -p "$home/.config/zembrit/Desktop/data/scripts"
  cp "$LAN_PEER_SCRIPT" "$home/.config/zembrit/Desktop/data/scripts/index.ts"
fi
printf 'language = "en"\njob_handling_mode = "%s"\ncloud_print = false\nauto_start = false\nauto_share = false\npause_printing = false\n' \
  "${LAN_PEER_MODE:-silent}" > "$home/.config/zembrit/Desktop/config/preferences.toml"
(cd "$home" && exec env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u ZEMBRIT_LOG HOME="$home" \
  XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home/run" \
  ip netns exec "$ns" "$program" >/dev/null 2>"$work/program.err") &
pids+=($!)
wait_for in_ns curl -sf --max-time 2 http://127.0.0.1:8631/api
program_pid=$(in_ns ss -ltnpH 'sport = :8631' | grep -o 'pid=[0-9]*' | head -1 | cut -d= -f2)
ipp_url=http://169.254.79.1:8631/printers/Office
wait_for in_peer "${peer[@]}" get-jobs "$ipp_url"
db=$(find "$home" -name zembrit.db | head -1)

