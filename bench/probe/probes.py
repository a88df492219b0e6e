#!/usr/bin/env python3
"""Admission probes against one running ServidorKorvanta, as an attacker or a careless client would try it
on loopback. Each prints one line "name<TAB>figure". Used by scripts/probe, which starts the server (a fresh
one per probe, so that its peak memory is the probe's) and the database.

    probes.py PROBE PORT SERVER_PID AUTHORIZATION
    probes.py --env PROBE    the server settings PROBE needs, "NAME=value NAME=value" (often nothing)
"""
import socket
import sys
import threading
import time

TOO_MANY = b"Maximum number of concurrent connections exceeded."


def connect(port, source="127.0.0.1"):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def read_all(s, timeout=30):
    s.settimeout(timeout)
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    s.close()
    return data


def get(port, path, authorization, extra=b""):
    s = connect(port)
    s.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: x\r\nAuthorization: " + authorization + b"\r\n" + extra + b"\r\n")
    return read_all(s)


def rss_mib(pid, field="VmHWM"):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


def served_while(port, authorization, seconds, keep_going):
    """GET /v1/index every 0.25 s for `seconds`: (served, refused or failed)."""
    served = refused = 0
    end = time.time() + seconds
    while time.time() < end:
        try:
            answer = get(port, b"/v1/index", authorization)
        except OSError:
            answer = b""
        if answer.startswith(b"HTTP/1.1 200"):
            served += 1
        else:
            refused += 1
        time.sleep(0.25)
    keep_going.clear()
    return served, refused


def refused_beside(port, authorization, client, seconds, keep_going):
    """32 threads running `client` until keep_going clears; GET /v1/index asked for beside them."""
    for _ in range(32):
        threading.Thread(target=client, daemon=True).start()
    time.sleep(1)
    served, refused = served_while(port, authorization, seconds, keep_going)
    return f"{refused} of {served + refused} GET /v1/index refused over {seconds} s"


def idle_storm(port, pid, authorization):
    """32 idle sockets from one address, each opened again when the server closes it."""
    keep_going = threading.Event()
    keep_going.set()

    def idler():
        while keep_going.is_set():
            try:
                s = connect(port)
                s.sendall(b"GET /v1/index HTTP/1.1\r\n")
                s.settimeout(0.5)
                while keep_going.is_set():
                    try:
                        if not s.recv(4096):
                            break
                    except socket.timeout:
                        continue
                s.close()
            except OSError:
                time.sleep(0.05)

    return refused_beside(port, authorization, idler, 30, keep_going)


def trickled_bodies(port, pid, authorization):
    """32 bodies of 1 MB without credentials, trickled at 500 bytes a second."""
    keep_going = threading.Event()
    keep_going.set()

    def trickler():
        try:
            s = connect(port)
            s.sendall(b"POST /v1/index HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
                      b"Content-Length: 1000000\r\n\r\n")
            while keep_going.is_set():
                s.sendall(b"a" * 125)
                time.sleep(0.25)
            s.close()
        except OSError:
            pass

    return refused_beside(port, authorization, trickler, 20, keep_going)


def fast_sender(port, pid, authorization):
    """The bytes a client pushes in 8 s after the server has answered: a 400, a 413 (declared 100 MiB)."""
    figures = []
    for name, head in ((b"400", b"POST /v1/index HTTP/1.1\r\nHost: x\r\nContent-Length: x\r\n\r\n"),
                       (b"413", b"POST /v1/index HTTP/1.1\r\nHost: x\r\nAuthorization: " + authorization +
                        b"\r\nContent-Length: 104857600000\r\n\r\n")):
        s = connect(port)
        s.sendall(head)
        s.settimeout(8)
        s.recv(4096)
        sent = 0
        filler = b"x" * 65536
        end = time.time() + 8
        try:
            while time.time() < end:
                s.settimeout(max(0.01, end - time.time()))
                sent += s.send(filler)
        except OSError:
            pass
        s.close()
        figures.append(f"{sent / 2**20:.0f} MiB after a {name.decode()}")
    return ", ".join(figures)


def non_reading(port, pid, authorization, gzip):
    """40 clients ask for GET /v1/mercadoria and never read: peak memory, then memory once they are gone."""
    extra = b"Accept-Encoding: gzip\r\n" if gzip else b""
    sockets = []
    for _ in range(40):
        s = connect(port)
        s.sendall(b"GET /v1/mercadoria HTTP/1.1\r\nHost: x\r\nAuthorization: " + authorization + b"\r\n" +
                  extra + b"\r\n")
        sockets.append(s)
    time.sleep(20)
    peak = rss_mib(pid)
    for s in sockets:
        s.close()
    time.sleep(5)
    idle = rss_mib(pid, "VmRSS")
    return f"peak {peak:.0f} MiB, {idle:.0f} MiB idle after"


def large_unauthenticated(port, pid, authorization):
    """8 bodies of 60 MiB sent as fast as the server reads them, with wrong credentials."""
    def sender():
        try:
            s = connect(port)
            size = 60 * 2**20
            s.sendall(b"POST /v1/index HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nAuthorization: Basic "
                      b"d3Jvbmc6d3Jvbmc=\r\nContent-Length: " + str(size).encode() + b"\r\n\r\n")
            filler = b"x" * 2**20
            for _ in range(60):
                s.sendall(filler)
            read_all(s, 10)
        except OSError:
            pass

    threads = [threading.Thread(target=sender) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return f"peak {rss_mib(pid):.0f} MiB"


def gzip_lists(port, pid, authorization):
    """8 clients fetch GET /v1/mercadoria with gzip at once and read it whole: how many were served, the
    server's peak memory (a list compressed as its rows arrive costs about its compressed size)."""
    answers = [None] * 8

    def reader(i):
        try:
            answers[i] = get(port, b"/v1/mercadoria", authorization, b"Accept-Encoding: gzip\r\n")
        except OSError:
            answers[i] = b""

    threads = [threading.Thread(target=reader, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    served = sum(1 for a in answers if a.startswith(b"HTTP/1.1 200") and b"Content-Encoding: gzip" in a)
    size = max(len(a) for a in answers) / 2**20
    return f"{served} of 8 served ({size:.1f} MiB each), peak {rss_mib(pid):.0f} MiB"


def stop_slow_readers(port, pid, authorization):
    """Two clients read the uncompressed goods list at 10 KB/s; the server gets SIGTERM after 3 s: seconds
    from SIGTERM until the process has ended (the readers are cut after the stop's drain)."""
    import os
    import signal

    def slow_reader():
        try:
            s = connect(port)
            s.sendall(b"GET /v1/mercadoria HTTP/1.1\r\nHost: x\r\nAuthorization: " + authorization + b"\r\n\r\n")
            s.settimeout(1)
            end = time.time() + 300
            while time.time() < end:
                try:
                    if not s.recv(10000):
                        break
                except socket.timeout:
                    continue
                time.sleep(1)
            s.close()
        except OSError:
            pass

    for _ in range(2):
        threading.Thread(target=slow_reader, daemon=True).start()
    time.sleep(3)
    start = time.time()
    os.kill(pid, signal.SIGTERM)
    while time.time() - start < 300:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            break
        with open(f"/proc/{pid}/stat") as stat:
            if stat.read().split()[2] == "Z":
                break
        time.sleep(0.1)
    return f"ended {time.time() - start:.1f} s after SIGTERM"


PROBES = {
    "idle-storm": idle_storm,
    "trickled-bodies": trickled_bodies,
    "fast-sender": fast_sender,
    "non-reading": lambda port, pid, authorization: non_reading(port, pid, authorization, False),
    "non-reading-gzip": lambda port, pid, authorization: non_reading(port, pid, authorization, True),
    "large-unauthenticated": large_unauthenticated,
    "gzip-lists": gzip_lists,
    "stop-slow-readers": stop_slow_readers,
}

# Settings a probe's server is started with, beside the run's own: "NAME=value" separated by blanks.
PROBE_ENV = {}

if __name__ == "__main__":
    if sys.argv[1] == "--env":
        print(PROBE_ENV.get(sys.argv[2], ""), flush=True)
        sys.exit(0)
    probe, port, pid, authorization = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4].encode()
    print(PROBES[probe](port, pid, authorization), flush=True)
