#!/usr/bin/env bash
# Start-up of the program beside a private CUPS scheduler, runs interleaved on the same two pinned
# cores (STARTUP_CORES, default 2,3; the client that waits for the answers runs on
# STARTUP_CLIENT_CORE, default 4; fewer on a smaller machine):
#  - exec of `zembrit` to its first answer on its HTTP port (GET /api, checked: 200 and the
#    service's JSON), in a fresh temporary home (empty catalogue), headless (no DISPLAY); with the
#    CPU time the process had used by then, its RSS and the shared objects it had mapped;
#  - the same again in the same home (the catalogue exists: a user's usual start);
#  - exec of `cupsd -f` (own configuration, loopback port) to its first answer (GET /, checked:
#    200 and an HTML page): the anchor a user would start instead;
#  - `zembrit --help`, exec to exit (its text checked).
# The ratio is taken run by run (program / cupsd of the same round). Goals: median ratio <= 1.5,
# `--help` median <= 40 ms. Runs in a network namespace of its own (the program's ports are fixed
# and other programs on the machine may hold them).
set -uo pipefail
build=$(cd "${1:-build}" && pwd)
if [ -z "${STARTUP_IN_NETNS:-}" ] && unshare -n true 2>/dev/null; then
  exec env STARTUP_IN_NETNS=1 unshare -n bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$build"
fi
# On a machine of fewer cores: the first two for the programs, the client on the next or with them.
cpus=$(nproc)
if [ "$cpus" -ge 5 ]; then cores=2,3 client=4
elif [ "$cpus" -ge 3 ]; then cores=0,1 client=2
elif [ "$cpus" -eq 2 ]; then cores=0,1 client=0,1
else cores=0 client=0
fi
exec taskset -c "${STARTUP_CLIENT_CORE:-$client}" python3 - "$build/bin/zembrit" "${RUNS:-15}" "${STARTUP_CORES:-$cores}" <<'PY'
import os, socket, statistics, subprocess, sys, tempfile, time

program, runs, cores = sys.argv[1], int(sys.argv[2]), sys.argv[3]

def answer(port, path):
    """The whole answer to one GET, or None while nothing listens."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode())
            data = b""
            while chunk := s.recv(65536):
                data += chunk
            return data
    except OSError:
        return None

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

def cpu_ms(pid):
    """CPU time of every thread of the process so far (scheduler's nanoseconds)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total / 1e6

def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0

def shared_objects(pid):
    with open(f"/proc/{pid}/maps") as f:
        paths = {line.split(maxsplit=5)[5].strip() for line in f if len(line.split(maxsplit=5)) == 6}
    return sum(1 for p in paths if ".so" in os.path.basename(p))

def timed_start(argv, env, port, path, cwd, check):
    # The program's own process is the one timed: taskset execs it in place.
    start = time.perf_counter_ns()
    proc = subprocess.Popen(["taskset", "-c", cores] + argv, env=env, cwd=cwd,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while (reply := answer(port, path)) is None:
        if proc.poll() is not None or time.monotonic() > deadline:
            proc.kill()
            sys.exit(f"{argv[0]} ended or did not answer")
        time.sleep(0.0002)
    ms = (time.perf_counter_ns() - start) / 1e6
    figures = (cpu_ms(proc.pid), rss_mib(proc.pid), shared_objects(proc.pid))
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    if not check(reply):
        sys.exit(f"{argv[0]} answered GET {path} with {reply[:200]!r}")
    return (ms,) + figures

def program_ok(reply):
    return reply.startswith(b"HTTP/1.1 200") and b'"status":"ok"' in reply

def cupsd_ok(reply):
    return reply.startswith(b"HTTP/1.1 200") and b"<HTML" in reply.upper()

def port_free(address, port):
    # As the program binds them: a connection of the last round in TIME_WAIT does not count.
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((address, port))
            return True
        except OSError:
            return False

def wait_for_ports():
    # Another program on the fixed ports would answer in our place: wait until both are free.
    deadline = time.monotonic() + 60
    while not (port_free("0.0.0.0", 8631) and port_free("127.0.0.1", 12903)):
        if time.monotonic() > deadline:
            sys.exit("ports 8631/12903 are taken by another program")
        time.sleep(0.05)

def program_run():
    wait_for_ports()
    with tempfile.TemporaryDirectory() as home:
        os.mkdir(f"{home}/run", 0o700)
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        env.update(HOME=home, XDG_CONFIG_HOME=f"{home}/.config", XDG_DATA_HOME=f"{home}/.local/share",
                   XDG_RUNTIME_DIR=f"{home}/run", CUPS_SERVER=f"{home}/no-cups")
        first = timed_start([program], env, 8631, "/api", home, program_ok)
        wait_for_ports()
        # The same home again: the catalogue and folders exist (a user's usual start).
        return first, timed_start([program], env, 8631, "/api", home, program_ok)

def cupsd_run():
    with tempfile.TemporaryDirectory() as root:
        for d in ("etc", "log", "cache", "state", "spool/tmp"):
            os.makedirs(f"{root}/{d}")
        os.symlink("/usr/lib/cups", f"{root}/bin")
        port = free_port()
        with open(f"{root}/etc/cups-files.conf", "w") as f:
            f.write(f"ServerRoot {root}/etc\nAccessLog {root}/log/access_log\nErrorLog {root}/log/error_log\n"
                    f"PageLog {root}/log/page_log\nCacheDir {root}/cache\nStateDir {root}/state\n"
                    f"RequestRoot {root}/spool\nTempDir {root}/spool/tmp\nServerBin {root}/bin\n"
                    "DataDir /usr/share/cups\nSandboxing Relaxed\n")
        with open(f"{root}/etc/cupsd.conf", "w") as f:
            f.write(f"Listen 127.0.0.1:{port}\nListen {root}/cups.sock\nBrowsing Off\nWebInterface No\n"
                    "DefaultAuthType None\n<Location />\n  Order allow,deny\n  Allow all\n</Location>\n")
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={root}/no-bus")
        return timed_start(["cupsd", "-f", "-c", f"{root}/etc/cupsd.conf", "-s", f"{root}/etc/cups-files.conf"],
                           env, port, "/", root, cupsd_ok)

def help_run():
    start = time.perf_counter_ns()
    out = subprocess.run(["taskset", "-c", cores, program, "--help"], capture_output=True)
    ms = (time.perf_counter_ns() - start) / 1e6
    if out.returncode != 0 or b"Usage:" not in out.stdout:
        sys.exit(f"zembrit --help: exit {out.returncode}, {out.stdout[:200]!r}")
    return ms

ours, theirs, ratios, helps, cpus, rss, objects, cups_cpu, cups_rss = [], [], [], [], [], [], [], [], []
again, again_cpu, again_ratios = [], [], []
print(f"pinned to cores {cores}, {runs} rounds: program (new home, then the same home again), cupsd -f, --help in turn")
for i in range(runs):
    (ms, cpu, mem, n), (ams, acpu, _, _) = program_run()
    cms, ccpu, cmem, _ = cupsd_run()
    ours.append(ms); cpus.append(cpu); rss.append(mem); objects.append(n)
    again.append(ams); again_cpu.append(acpu); again_ratios.append(ams / cms)
    theirs.append(cms); cups_cpu.append(ccpu); cups_rss.append(cmem); ratios.append(ms / cms)
    helps.append(help_run())
    print(f"run {i + 1}: zembrit {ms:.1f} ms (CPU {cpu:.1f} ms, RSS {mem:.1f} MiB, {n} shared objects), "
          f"again {ams:.1f} ms (CPU {acpu:.1f} ms), cupsd -f {cms:.1f} ms (CPU {ccpu:.1f} ms), "
          f"ratio {ms / cms:.2f}, zembrit --help {helps[-1]:.1f} ms")

def mmm(values, unit="ms", digits=1):
    return f"{min(values):.{digits}f}/{statistics.median(values):.{digits}f}/{max(values):.{digits}f} {unit}".rstrip()
print(f"exec to first answer, zembrit GET /api (min/median/max of {runs}): {mmm(ours)}; CPU {mmm(cpus)}; RSS {mmm(rss, 'MiB')}")
print(f"exec to first answer, cupsd -f GET /:                         {mmm(theirs)}; CPU {mmm(cups_cpu)}; RSS {mmm(cups_rss, 'MiB')}")
print(f"exec to first answer, zembrit again, same home: {mmm(again)}; CPU {mmm(again_cpu)}")
print(f"start-up, zembrit / cupsd -f (run by run):    {mmm(ratios, 'x', 2)}  [goal: median <= 1.5x]")
print(f"start-up again, zembrit / cupsd -f:           {mmm(again_ratios, 'x', 2)}")
print(f"zembrit --help, exec to exit:                 {mmm(helps)}  [goal: median <= 40 ms]")
print(f"shared objects mapped at the first answer:    {statistics.median(objects):.0f}")
PY
