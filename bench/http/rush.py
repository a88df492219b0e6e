#!/usr/bin/env python3
"""Crowds of clients against one running ServidorKorvanta on loopback, as the phones of a farm at shift start.
Used by scripts/bench, which starts the server (a fresh one per case, so that its peak memory is the case's
own) and the database. Prints the figures as lines "name<TAB>value".

    rush.py CASE PORT SERVER_PID AUTHORIZATION [CLIENTS]

Cases:
  rush-gzip    CLIENTS clients (default 32) ask for GET /v1/mercadoria with gzip at once, each with a read
               timeout of 10 s (a read that waits longer for its next bytes fails, as OkHttp's default does):
               how many got the whole answer, when the first byte came, the server's CPU seconds (until it
               is idle again, since a server may go on building lists for clients that gave up).
  rush-plain   the same without compression: how many were served, the server's peak memory.
  eight-lists  eight large lists with gzip at once (the first CLIENTS of them, when fewer), and GET
               /v1/deposito meanwhile (and alone before).
  leave-gzip   8 clients (CLIENTS, when fewer) ask for the gzip goods list and close their sockets after
               1 s: the server's CPU seconds in the 5 s after they left.

Every client reads with the 10 s read timeout and gives up at the latest after CLIENT_LIMIT seconds in all.
"""
import hashlib
import os
import socket
import statistics
import sys
import threading
import time
import zlib

READ_TIMEOUT = 10.0  # seconds a read may wait for the next bytes
CLIENT_LIMIT = 300.0  # seconds a client may take in all
SETTLE_LIMIT = 300.0  # seconds to wait for the server to fall idle after a case
TICKS = os.sysconf("SC_CLK_TCK")

# The eight lists of eight-lists; bench/http/lists.sql makes each of them large.
EIGHT_LISTS = (
    b"/v1/acesso/usuario",
    b"/v1/fazenda",
    b"/v1/lote",
    b"/v1/funcionario",
    b"/v1/estoquedeposito/21",
    b"/v1/regocorrenciaimagens/1000000",
    b"/v1/aplicacao/lancamento",
    b"/v1/aplicacao/itens/0",
)
SMALL_LIST = b"/v1/deposito"


class OverLimit(Exception):
    """The client's time in all ran out."""


def cpu_seconds(pid):
    """utime + stime of the process, in seconds."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def settle(pid, cpu_start):
    """Waits until the server is idle (under 0.05 CPU seconds in a second), at most SETTLE_LIMIT seconds:
    a server may go on building lists for clients that gave up. Returns the CPU seconds since cpu_start and
    the seconds waited."""
    start = time.monotonic()
    last = cpu_seconds(pid)
    while time.monotonic() - start < SETTLE_LIMIT:
        time.sleep(1)
        now = cpu_seconds(pid)
        if now - last < 0.05:
            break
        last = now
    return now - cpu_start, time.monotonic() - start


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class Fetch:
    """One GET on its own connection: the head, the body (kept or only counted), when the first byte came and
    what went wrong, if anything."""

    def __init__(self, port, path, authorization, gzip, keep_body):
        self.port, self.path, self.authorization = port, path, authorization
        self.gzip, self.keep_body = gzip, keep_body
        self.status = None
        self.headers = {}
        self.body = bytearray()
        self.body_bytes = 0
        self.first_byte = None  # seconds from the request's start
        self.total = None
        self.error = None  # why the answer is not whole, or None
        self.sock = None

    def head(self):
        extra = b"Accept-Encoding: gzip\r\n" if self.gzip else b""
        return (b"GET " + self.path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + self.authorization +
                b"\r\n" + extra + b"Connection: close\r\n\r\n")

    def open(self):
        self.start = time.monotonic()
        self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=READ_TIMEOUT)
        self.sock.sendall(self.head())

    def recv(self, buffer, deadline):
        if time.monotonic() > deadline:
            raise OverLimit()
        n = self.sock.recv_into(buffer)
        if n and self.first_byte is None:
            self.first_byte = time.monotonic() - self.start
        return n

    def recv_waiting(self, buffer, deadline, stop_after):
        """recv, waiting through the short timeouts of a client that leaves at `deadline`."""
        while True:
            try:
                return self.recv(buffer, deadline)
            except socket.timeout:
                if stop_after is not None and time.monotonic() < deadline:
                    continue
                raise

    def run(self, stop_after=None):
        """Reads the whole answer; with stop_after, closes the socket after that many seconds instead."""
        buffer = bytearray(1 << 16)
        view = memoryview(buffer)
        deadline = time.monotonic() + CLIENT_LIMIT
        try:
            self.open()
            if stop_after is not None:
                deadline = self.start + stop_after
                self.sock.settimeout(0.05)
            raw = bytearray()
            while b"\r\n\r\n" not in raw:
                n = self.recv_waiting(buffer, deadline, stop_after)
                if not n:
                    raise ConnectionError("closed before the head was whole")
                raw += view[:n]
            head, _, rest = bytes(raw).partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            self.status = int(lines[0].split()[1])
            for line in lines[1:]:
                name, _, value = line.partition(":")
                self.headers[name.strip().lower()] = value.strip()
            if self.headers.get("transfer-encoding", "").lower() == "chunked":
                raise ValueError("chunked answer (this driver expects a Content-Length)")
            length = int(self.headers.get("content-length", "-1"))
            self.take(rest)
            while length < 0 or self.body_bytes < length:
                n = self.recv_waiting(buffer, deadline, stop_after)
                if not n:
                    break
                self.take(view[:n])
            if length >= 0 and self.body_bytes != length:
                raise ConnectionError(f"{self.body_bytes} of {length} body bytes")
            self.total = time.monotonic() - self.start
        except socket.timeout:
            self.error = "read timeout" if stop_after is None else "left"
        except OverLimit:
            self.error = "left" if stop_after is not None else f"over {CLIENT_LIMIT:.0f} s in all"
        except (OSError, ValueError, IndexError) as error:
            self.error = f"{type(error).__name__}: {error}"
        finally:
            if self.sock is not None:
                self.sock.close()

    def take(self, data):
        self.body_bytes += len(data)
        if self.keep_body:
            self.body += data

    def whole(self):
        return self.error is None and self.status == 200


def crowd(fetches, **run_arguments):
    threads = [threading.Thread(target=f.run, kwargs=run_arguments) for f in fetches]
    for t in threads:
        t.start()
    return threads


def percentile(values, p):
    """The p-th percentile by the nearest rank."""
    ordered = sorted(values)
    rank = max(1, -(-len(ordered) * p // 100))
    return ordered[int(rank) - 1]


def failures(fetches):
    """What went wrong, counted: "read timeout x 12, status 500 x 3"."""
    kinds = {}
    for f in fetches:
        if f.whole():
            continue
        kind = f.error if f.error else f"status {f.status}"
        kinds[kind] = kinds.get(kind, 0) + 1
    return ", ".join(f"{k} x {n}" for k, n in sorted(kinds.items())) or "none"


def check_gzip(fetches):
    """Marks as failed the answers whose body is no whole gzip stream of a JSON array; each distinct body is
    decompressed once, after the clock."""
    verdicts = {}
    for f in fetches:
        if not f.whole():
            continue
        if f.headers.get("content-encoding") != "gzip":
            f.error = "not gzip"
            continue
        digest = hashlib.sha256(f.body).digest()
        if digest not in verdicts:
            try:
                d = zlib.decompressobj(16 + zlib.MAX_WBITS)
                text = d.decompress(bytes(f.body)) + d.flush()
                verdicts[digest] = (None if d.eof and text.startswith(b"[") and text.endswith(b"]")
                                    else "gzip body not a whole JSON array", len(text))
            except zlib.error as error:
                verdicts[digest] = (f"gzip error: {error}", 0)
        f.error, f.json_bytes = verdicts[digest]


def emit(name, value):
    print(f"{name}\t{value}", flush=True)


def rush(port, pid, authorization, clients, gzip):
    fetches = [Fetch(port, b"/v1/mercadoria", authorization, gzip, keep_body=gzip) for _ in range(clients)]
    cpu_before = cpu_seconds(pid)
    own_before = os.times()
    start = time.monotonic()
    for t in crowd(fetches):
        t.join()
    elapsed = time.monotonic() - start
    own = os.times()
    own_cpu = own.user + own.system - own_before.user - own_before.system
    cpu_clients = cpu_seconds(pid) - cpu_before
    cpu, settled = settle(pid, cpu_before)
    if gzip:
        check_gzip(fetches)
    else:
        for f in fetches:
            if f.whole() and not (f.body_bytes > 0 and f.headers.get("content-type", "").startswith("application/json")):
                f.error = "not a JSON answer"
    served = sum(f.whole() for f in fetches)
    first = [f.first_byte for f in fetches if f.first_byte is not None]
    emit("served", served)
    emit("clients", clients)
    emit("first_byte_count", len(first))
    emit("first_byte_p50", f"{percentile(first, 50):.2f}" if first else "-")
    emit("first_byte_p95", f"{percentile(first, 95):.2f}" if first else "-")
    emit("cpu", f"{cpu:.2f}")
    emit("cpu_clients", f"{cpu_clients:.2f}")
    emit("settled", f"{settled:.0f}")
    emit("driver_cpu", f"{own_cpu:.2f}")
    emit("elapsed", f"{elapsed:.1f}")
    emit("failures", failures(fetches))
    emit("body_bytes", max((f.body_bytes for f in fetches if f.whole()), default=0))
    emit("json_bytes", max((getattr(f, "json_bytes", 0) for f in fetches), default=0))
    emit("hwm_kib", status_kib(pid, "VmHWM"))


def timed_small(port, authorization):
    f = Fetch(port, SMALL_LIST, authorization, gzip=True, keep_body=False)
    f.run()
    return f


def eight_lists(port, pid, authorization, clients):
    # The small list alone first: its usual time (and the server learns that it is small).
    alone = [timed_small(port, authorization) for _ in range(6)][1:]
    if not all(f.whole() for f in alone):
        emit("small_alone_failures", failures(alone))
    fetches = [Fetch(port, path, authorization, gzip=True, keep_body=True) for path in EIGHT_LISTS[:clients]]
    cpu_before = cpu_seconds(pid)
    start = time.monotonic()
    threads = crowd(fetches)
    meanwhile = []
    time.sleep(0.25)
    while any(t.is_alive() for t in threads) and len(meanwhile) < 200:
        meanwhile.append(timed_small(port, authorization))
        time.sleep(0.25)
    for t in threads:
        t.join()
    elapsed = time.monotonic() - start
    cpu, _ = settle(pid, cpu_before)
    check_gzip(fetches)
    emit("served", sum(f.whole() for f in fetches))
    emit("clients", len(fetches))
    emit("elapsed", f"{elapsed:.1f}")
    emit("cpu", f"{cpu:.2f}")
    emit("failures", failures(fetches))
    emit("lists", "; ".join(
        f"{f.path.decode()} {getattr(f, 'json_bytes', 0) / 2**20:.1f} MiB JSON, "
        + (f"{f.total:.1f} s" if f.whole() else (f.error or f"status {f.status}")) for f in fetches))
    emit("small_alone", f"{statistics.median(f.total for f in alone if f.whole()):.4f}"
         if any(f.whole() for f in alone) else "-")
    timed = [f.total for f in meanwhile if f.whole()]
    emit("small_count", len(meanwhile))
    emit("small_served", len(timed))
    emit("small_median", f"{statistics.median(timed):.4f}" if timed else "-")
    emit("small_max", f"{max(timed):.4f}" if timed else "-")
    emit("small_failures", failures(meanwhile))
    emit("hwm_kib", status_kib(pid, "VmHWM"))


def leave_gzip(port, pid, authorization, clients):
    fetches = [Fetch(port, b"/v1/mercadoria", authorization, gzip=True, keep_body=False) for _ in range(clients)]
    cpu_start = cpu_seconds(pid)
    for t in crowd(fetches, stop_after=1.0):
        t.join()
    cpu_left = cpu_seconds(pid)
    time.sleep(5)
    cpu_after = cpu_seconds(pid)
    emit("cpu_while", f"{cpu_left - cpu_start:.2f}")
    emit("cpu_after", f"{cpu_after - cpu_left:.2f}")
    emit("answered", sum(f.whole() for f in fetches))
    emit("clients", clients)
    emit("failures", failures(fetches))


if __name__ == "__main__":
    case, port, pid, authorization = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4].encode()
    clients = int(sys.argv[5]) if len(sys.argv) > 5 else 32
    if case == "rush-gzip":
        rush(port, pid, authorization, clients, gzip=True)
    elif case == "rush-plain":
        rush(port, pid, authorization, clients, gzip=False)
    elif case == "eight-lists":
        eight_lists(port, pid, authorization, min(clients, 8))
    elif case == "leave-gzip":
        leave_gzip(port, pid, authorization, min(clients, 8))
    else:
        sys.exit(f"rush.py: unknown case {case}")
