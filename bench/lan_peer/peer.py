#!/usr/bin/env python3
"""What a peer on the local network does to the program, for bench/lan_peer/run.sh.

  peer.py create-jobs URL N           N Create-Jobs, one after the other; prints the answers' statuses
  peer.py get-jobs URL [LIMIT|- [JOBS]]
                                      one Get-Jobs (which-jobs all); prints the reply's size, job count
                                      and time; fails unless it lists JOBS jobs (when given)
  peer.py unread URL N SECONDS        N connections that each send Get-Jobs and never read, held for SECONDS
  peer.py fill-jobs DB N NAME_BYTES   N stored jobs (copies of the newest one) with long names, via "ipp",
                                      completed without an error
  peer.py pdf                         a PDF of one empty page, on standard output
  peer.py print-job URL               one Print-Job of that PDF; prints its answer and how long it took
  peer.py attributes URL N            N Get-Printer-Attributes one after the other; prints each answer's
                                      time and the median and slowest; fails unless all are successful-ok
  peer.py crowd URL FIRST N PER SECONDS
                                      from each of N addresses counted up from FIRST, PER connections
                                      that each send Get-Jobs (which-jobs all) and read nothing, held
                                      for SECONDS
  peer.py crowd-read URL FIRST N PER SECONDS
                                      likewise, connections that read each answer and ask again
  peer.py trickle URL FIRST N PER SECONDS
                                      likewise, connections that state a body of a million bytes and
                                      send one byte of it a second
  peer.py probes BASE SECONDS [FROM]  from the machine (or from address FROM): Get-Printer-Attributes
                                      and Get-Jobs (limit 1) of BASE/printers/Office and GET BASE/api/printers,
                                      one after the other, for SECONDS; each counts when answered
                                      successfully within 1 s (FROM: 2 s); prints the counts and the slowest
  peer.py fill-many DB N              N stored jobs with short names (copies of the newest one, of its
                                      time), completed without an error, in one statement
  peer.py watch PID SECONDS URL       the peak resident memory of PID, and the slowest answer of URL
                                      (asked every 0.2 s), for SECONDS
"""
import http.client
import socket
import sqlite3
import struct
import sys
import threading
import time
import urllib.parse


def attr(tag, name, value):
    value = value.encode() if isinstance(value, str) else value
    return struct.pack(">bH", tag, len(name)) + name.encode() + struct.pack(">H", len(value)) + value


def ipp_request(operation, request_id, printer_uri, extra=b""):
    return (struct.pack(">bbHI", 2, 0, operation, request_id) + b"\x01" +
            attr(0x47, "attributes-charset", "utf-8") + attr(0x48, "attributes-natural-language", "en") +
            attr(0x45, "printer-uri", printer_uri) + extra + b"\x03")


def get_jobs_request(uri, limit=None):
    extra = attr(0x44, "which-jobs", "all")
    if limit is not None:
        extra += attr(0x21, "limit", struct.pack(">i", limit))
    return ipp_request(0x000A, 1, uri, extra)


def post(url, body, timeout=30):
    u = urllib.parse.urlsplit(url)
    c = http.client.HTTPConnection(u.hostname, u.port, timeout=timeout)
    c.request("POST", u.path, body, {"Content-Type": "application/ipp"})
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, data


def ipp_status(data):
    return struct.unpack(">H", data[2:4])[0] if len(data) >= 8 else None


def job_groups(data):
    # Counts job-attributes tags between attributes (good enough for our own encoder's output).
    count, i = 0, 8
    while i < len(data):
        tag = data[i]
        if tag == 0x03:
            break
        if tag < 0x10:
            count += tag == 0x02
            i += 1
            continue
        name_len = struct.unpack(">H", data[i + 1:i + 3])[0]
        value_len = struct.unpack(">H", data[i + 3 + name_len:i + 5 + name_len])[0]
        i += 5 + name_len + value_len
    return count


def create_jobs(url, n):
    uri = url.replace("http://", "ipp://")
    statuses = {}
    start = time.monotonic()
    for i in range(n):
        try:
            status, data = post(url, ipp_request(0x0005, i + 1, uri))
            key = "http %d ipp 0x%04x" % (status, ipp_status(data) or 0) if data else "http %d empty" % status
        except Exception as e:  # noqa: BLE001
            key = type(e).__name__
        statuses[key] = statuses.get(key, 0) + 1
    print("%d Create-Jobs in %.1f s: %s" % (n, time.monotonic() - start,
                                            ", ".join("%s x%d" % kv for kv in sorted(statuses.items()))))


def get_jobs(url, limit=None, expected=None):
    start = time.monotonic()
    status, data = post(url, get_jobs_request(url.replace("http://", "ipp://"), limit), timeout=600)
    took = time.monotonic() - start
    jobs = job_groups(data)
    print("Get-Jobs%s: http %d, ipp 0x%04x, %d bytes, %d jobs, in %.2f s" % (
        "" if limit is None else " limit %d" % limit, status, ipp_status(data) or 0, len(data), jobs, took))
    if not data or (expected is not None and jobs != expected):
        sys.exit(1)


def unread(url, n, seconds):
    u = urllib.parse.urlsplit(url)
    body = get_jobs_request(url.replace("http://", "ipp://"))
    request = ("POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/ipp\r\nContent-Length: %d\r\n\r\n" %
               (u.path, u.hostname, len(body))).encode() + body
    sockets = []
    for _ in range(n):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        try:
            s.connect((u.hostname, u.port))
            s.sendall(request)
            sockets.append(s)
        except OSError:
            s.close()
    print("%d connections sent Get-Jobs and read nothing" % len(sockets), flush=True)
    time.sleep(seconds)
    refused = busy = 0
    for s in sockets:
        try:
            head = s.recv(4096, socket.MSG_PEEK | socket.MSG_DONTWAIT)
        except OSError:
            continue
        if head.startswith(b"HTTP/1.1 503"):
            refused += 1
        elif head.startswith(b"HTTP/1.1 200") and b"\r\n\r\n" in head:
            body = head.split(b"\r\n\r\n", 1)[1]
            busy += ipp_status(body) == 0x0507
    print("  of them answered 503 (no room for the reply): %d; answered server-error-busy: %d" % (refused, busy))
    for s in sockets:
        s.close()


def fill_jobs(db, n, name_bytes):
    con = sqlite3.connect(db, timeout=30)
    columns = [row[1] for row in con.execute("PRAGMA table_info(print_jobs)") if row[1] != "id"]
    source = con.execute("SELECT id FROM print_jobs ORDER BY id DESC LIMIT 1").fetchone()[0]
    picked = ", ".join("?" if c in ("name", "via", "status", "error") else c for c in columns)
    with con:
        for i in range(n):
            name = ("job %05d " % i) + "n" * (name_bytes - 10)
            con.execute("INSERT INTO print_jobs (%s) SELECT %s FROM print_jobs WHERE id = %d" %
                        (", ".join(columns), picked, source),
                        [{"name": name, "via": "ipp", "status": "completed", "error": None}[c] for c in columns
                         if c in ("name", "via", "status", "error")])
    print("%d jobs stored with names of %d bytes" % (n, name_bytes))


def print_job(url):
    start = time.monotonic()
    try:
        status, data = post(url, ipp_request(0x0002, 1, url.replace("http://", "ipp://")) + one_page_pdf(), timeout=600)
    except Exception as e:  # noqa: BLE001
        print("Print-Job: no answer (%s: %s) after %.1f s" % (type(e).__name__, e, time.monotonic() - start))
        return
    job_id = None
    at = data.find(b"\x21\x00\x06job-id\x00\x04")
    if at >= 0:
        job_id = struct.unpack(">i", data[at + 11:at + 15])[0]
    print("Print-Job: http %d, ipp 0x%04x, job-id %s, after %.1f s" % (status, ipp_status(data) or 0, job_id,
                                                                      time.monotonic() - start))


def attributes(url, n):
    times, statuses = [], []
    for i in range(n):
        start = time.monotonic()
        try:
            status, data = post(url, ipp_request(0x000B, i + 1, url.replace("http://", "ipp://")), timeout=60)
            statuses.append(ipp_status(data) if status == 200 else None)
        except Exception:  # noqa: BLE001
            statuses.append(None)
        times.append(time.monotonic() - start)
        time.sleep(0.1)
    ordered = sorted(times)
    print("Get-Printer-Attributes x%d: %s; median %.1f ms, slowest %.1f ms; %d successful-ok" %
          (n, " ".join("%.1f" % (t * 1000) for t in times), ordered[len(ordered) // 2] * 1000, ordered[-1] * 1000,
           statuses.count(0)))
    if statuses.count(0) != n:
        sys.exit(1)


def one_page_pdf():
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>"]
    out, offsets = b"%PDF-1.4\n", []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return out


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def watch(pid, seconds, url):
    peak, slowest, failures, start = 0, 0.0, 0, time.monotonic()
    u = urllib.parse.urlsplit(url)
    while time.monotonic() - start < seconds:
        peak = max(peak, rss_kib(pid))
        t = time.monotonic()
        try:
            c = http.client.HTTPConnection(u.hostname, u.port, timeout=5)
            c.request("GET", u.path)
            ok = c.getresponse().status == 200
            c.close()
        except Exception:  # noqa: BLE001
            ok = False
        failures += not ok
        slowest = max(slowest, time.monotonic() - t)
        time.sleep(0.2)
    print("peak resident memory %.0f MiB; %s slowest %.1f ms, %d failed" % (peak / 1024, url, slowest * 1000,
                                                                            failures))


def addresses(first, n):
    base = struct.unpack(">I", socket.inet_aton(first))[0]
    return [socket.inet_ntoa(struct.pack(">I", base + i)) for i in range(n)]


def hold_connections(url, first, n, per, seconds, request, trickle):
    u = urllib.parse.urlsplit(url)
    sockets = []
    for source in addresses(first, n):
        for _ in range(per):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            try:
                s.bind((source, 0))
                s.connect((u.hostname, u.port))
                s.sendall(request)
                s.setblocking(False)
                sockets.append(s)
            except OSError:
                s.close()
    print("%d connections from %d addresses sent their request" % (len(sockets), n), flush=True)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        time.sleep(1)
        if trickle:
            for s in sockets:
                try:
                    s.send(b"b")
                except OSError:
                    pass
    closed = 0
    for s in sockets:
        try:
            closed += s.recv(1, socket.MSG_PEEK) == b""
        except OSError as e:
            closed += not isinstance(e, BlockingIOError)
        s.close()
    print("  closed by the program meanwhile: %d" % closed)


def crowd(url, first, n, per, seconds):
    u = urllib.parse.urlsplit(url)
    body = get_jobs_request(url.replace("http://", "ipp://"))
    request = ("POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/ipp\r\nContent-Length: %d\r\n\r\n" %
               (u.path, u.hostname, len(body))).encode() + body
    hold_connections(url, first, n, per, seconds, request, False)


def crowd_read(url, first, n, per, seconds):
    u = urllib.parse.urlsplit(url)
    body = get_jobs_request(url.replace("http://", "ipp://"))
    end = time.monotonic() + seconds
    answers = {}
    lock = threading.Lock()

    def reader(source):
        c = None
        while time.monotonic() < end:
            try:
                if c is None:
                    c = SourceConnection(u.hostname, u.port, source, 60)
                c.request("POST", u.path, body, {"Content-Type": "application/ipp"})
                r = c.getresponse()
                data = r.read()
                key = "http %d ipp 0x%04x" % (r.status, ipp_status(data) or 0)
            except Exception as e:  # noqa: BLE001
                key = type(e).__name__
                c = None
            with lock:
                answers[key] = answers.get(key, 0) + 1
    threads = [threading.Thread(target=reader, args=(source,), daemon=True)
               for source in addresses(first, n) for _ in range(per)]
    for t in threads:
        t.start()
    print("%d connections from %d addresses sent their request" % (len(threads), n), flush=True)
    for t in threads:
        t.join(max(0.0, end - time.monotonic()) + 70)
    print("  answers: " + ", ".join("%s x%d" % kv for kv in sorted(answers.items())))


def trickle(url, first, n, per, seconds):
    u = urllib.parse.urlsplit(url)
    request = ("POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/ipp\r\nContent-Length: 1000000\r\n\r\n" %
               (u.path, u.hostname)).encode()
    hold_connections(url, first, n, per, seconds, request, True)


class SourceConnection(http.client.HTTPConnection):
    def __init__(self, host, port, source, timeout):
        super().__init__(host, port, timeout=timeout, source_address=(source, 0) if source else None)


def probes(base, seconds, source=None):
    u = urllib.parse.urlsplit(base)
    printer = base + "/printers/Office"
    uri = printer.replace("http://", "ipp://")
    bound = 2.0 if source else 1.0
    kinds = [("Get-Printer-Attributes", "POST", "/printers/Office", ipp_request(0x000B, 1, uri)),
             ("Get-Jobs limit 1", "POST", "/printers/Office", get_jobs_request(uri, 1)),
             ("GET /api/printers", "GET", "/api/printers", None)]
    if source:
        kinds = kinds[:1]
    counts = {k[0]: [0, 0, 0.0] for k in kinds}  # asked, answered in time, slowest
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for name, method, path, body in kinds:
            start = time.monotonic()
            good = False
            try:
                c = SourceConnection(u.hostname, u.port, source, 5)
                c.request(method, path, body, {"Content-Type": "application/ipp"} if body else {})
                r = c.getresponse()
                data = r.read()
                c.close()
                good = r.status == 200 and (body is None or (len(data) >= 8 and ipp_status(data) == 0))
            except Exception:  # noqa: BLE001
                pass
            took = time.monotonic() - start
            entry = counts[name]
            entry[0] += 1
            entry[1] += good and took <= bound
            entry[2] = max(entry[2], took)
        time.sleep(0.2)
    for name, (asked, in_time, slowest) in counts.items():
        print("%s%s: %d of %d answered successfully within %.0f s, slowest %.0f ms" %
              ("from %s: " % source if source else "", name, in_time, asked, bound, slowest * 1000))


def fill_many(db, n):
    con = sqlite3.connect(db, timeout=30)
    columns = [row[1] for row in con.execute("PRAGMA table_info(print_jobs)") if row[1] != "id"]
    source = con.execute("SELECT id FROM print_jobs ORDER BY id DESC LIMIT 1").fetchone()[0]
    picked = ", ".join({"name": "'job ' || x", "via": "'ipp'", "status": "'completed'", "error": "NULL"}.get(c, c)
                       for c in columns)
    with con:
        con.execute("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < %d) "
                    "INSERT INTO print_jobs (%s) SELECT %s FROM c, print_jobs WHERE id = %d" %
                    (n, ", ".join(columns), picked, source))
    print("%d jobs stored" % n)


if __name__ == "__main__":
    command, args = sys.argv[1], sys.argv[2:]
    if command == "create-jobs":
        create_jobs(args[0], int(args[1]))
    elif command == "get-jobs":
        get_jobs(args[0], int(args[1]) if len(args) > 1 and args[1] != "-" else None,
                 int(args[2]) if len(args) > 2 else None)
    elif command == "unread":
        unread(args[0], int(args[1]), float(args[2]))
    elif command == "fill-jobs":
        fill_jobs(args[0], int(args[1]), int(args[2]))
    elif command == "crowd":
        crowd(args[0], args[1], int(args[2]), int(args[3]), float(args[4]))
    elif command == "crowd-read":
        crowd_read(args[0], args[1], int(args[2]), int(args[3]), float(args[4]))
    elif command == "trickle":
        trickle(args[0], args[1], int(args[2]), int(args[3]), float(args[4]))
    elif command == "probes":
        probes(args[0], float(args[1]), args[2] if len(args) > 2 else None)
    elif command == "fill-many":
        fill_many(args[0], int(args[1]))
    elif command == "watch":
        watch(int(args[0]), float(args[1]), args[2])
    elif command == "print-job":
        print_job(args[0])
    elif command == "attributes":
        attributes(args[0], int(args[1]))
    elif command == "pdf":
        sys.stdout.buffer.write(one_page_pdf())
    elif command == "rss":
        print(rss_kib(int(args[0])) // 1024)
    else:
        sys.exit(__doc__)
