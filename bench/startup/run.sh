#!/usr/bin/env bash
# Start-up of the program beside a private CUPS scheduler, runs interleaved:
#  - exec of `zembrit` to GET /api answering, in a fresh temporary home (empty catalogue, no
#    display), and the number of shared objects mapped at that moment;
#  - exec of `cupsd -f` (own configuration, loopback port) to GET / answering: the anchor a user
#    would start instead;
#  - `zembrit --help`, exec to exit.
# Goals: median exec-to-answer <= 150 ms, `--help` <= 40 ms. Needs ports 8631 and 12903 free.
set -uo pipefail
build=$(cd "${1:-build}" && pwd)
exec python3 - "$build/bin/zembrit" "${RUNS:-10}" <<'PY'
import os, socket, statistics, subprocess, sys, tempfile, time

program, runs = sys.argv[1], int(sys.argv[2])

def answers(port, path):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode())
            return s.recv(16).startswith(b"HTTP/1.")
    except OSError:
        return False

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

def shared_objects(pid):
    with open(f"/proc/{pid}/maps") as f:
        paths = {line.split(maxsplit=5)[5].strip() for line in f if len(line.split(maxsplit=5)) == 6}
    names = [os.path.basename(p) for p in paths if ".so" in os.path.basename(p)]
    # The two big parts that the first answer does not need: the script runtime and Qt.
    late = [part for part, prefix in (("libnode", "libnode"), ("Qt", "libQt6")) if any(n.startswith(prefix) for n in names)]
    return len(names), late

def timed_start(argv, env, port, path, cwd):
    start = time.perf_counter_ns()
    proc = subprocess.Popen(argv, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while not answers(port, path):
        if proc.poll() is not None or time.monotonic() > deadline:
            proc.kill()
            sys.exit(f"{argv[0]} ended or did not answer")
        time.sleep(0.001)
    ms = (time.perf_counter_ns() - start) / 1e6
    objects = shared_objects(proc.pid)
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    return ms, objects

def port_free(address, port):
    with socket.socket() as s:
        try:
            s.bind((address, port))
            return True
        except OSError:
            return False

def program_run():
    # Another program on the fixed ports would answer in our place: wait until both are free.
    deadline = time.monotonic() + 60
    while not (port_free("0.0.0.0", 8631) and port_free("127.0.0.1", 12903)):
        if time.monotonic() > deadline:
            sys.exit("ports 8631/12903 are taken by another program")
        time.sleep(0.05)
    with tempfile.TemporaryDirectory() as home:
        os.mkdir(f"{home}/run", 0o700)
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        env.update(HOME=home, XDG_CONFIG_HOME=f"{home}/.config", XDG_DATA_HOME=f"{home}/.local/share",
                   XDG_RUNTIME_DIR=f"{home}/run", CUPS_SERVER=f"{home}/no-cups")
        return timed_start([program], env, 8631, "/api", home)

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
                           env, port, "/", root)

def help_run():
    start = time.perf_counter_ns()
    subprocess.run([program, "--help"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return (time.perf_counter_ns() - start) / 1e6

ours, theirs, helps, objects = [], [], [], []
for i in range(runs):
    ms, (n, late) = program_run(); ours.append(ms); objects.append(n)
    theirs.append(cupsd_run()[0])
    helps.append(help_run())
    print(f"run {i + 1}: zembrit {ours[-1]:.0f} ms ({n} shared objects mapped{', with ' + ' and '.join(late) if late else ''}), "
          f"cupsd -f {theirs[-1]:.0f} ms, "
          f"zembrit --help {helps[-1]:.0f} ms")

def summary(values):
    return f"{min(values):.0f}/{statistics.median(values):.0f}/{max(values):.0f} ms"
print(f"exec to GET /api answering (min/median/max of {runs}): {summary(ours)}  [goal: median <= 150 ms]")
print(f"exec to GET / answering, private cupsd -f:  {summary(theirs)}")
print(f"zembrit --help, exec to exit:               {summary(helps)}  [goal: median <= 40 ms]")
print(f"shared objects mapped at the first answer:  {statistics.median(objects):.0f}")
PY
