#!/usr/bin/env python3
"""Admission probes against one running ServidorKorvanta, as an attacker or a careless client would try it
on loopback. Each prints one line "name<TAB>figure". Used by scripts/probe, which starts the server (a fresh
one per probe, so that its peak memory is the probe's) and the database.

    probes.py PROBE PORT SERVER_PID AUTHORIZATION
    probes.py --env PROBE    the server settings PROBE needs, "NAME=value NAME=value" (often nothing)

A probe that looks at the database afterwards (photos-at-once) or stores rows first (stop-image-reader) runs
psql (PROBE_PSQL, else PostgreSQL 15's) on the database that the PG* variables name (PGHOST, PGPORT, PGUSER,
PGPASSWORD, PGDATABASE); scripts/probe sets them for the bench database. A probe that reads the server's
access lines (poor-links, plain-readers, stop-image-reader) reads the console file PROBE_CONSOLE names
(scripts/probe sets it to the server's), else the file the server's standard error goes to; such a probe
prints a line per client it measured before its figure. A probe that could not take its figure prints
"failed: " and why.
"""
import base64
import errno
import fcntl
import json
import os
import re
import resource
import selectors
import signal
import socket
import struct
import subprocess
import sys
import termios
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


def seconds_until_ended(pid, start, limit):
    """Seconds from `start` (time.monotonic()) until process `pid` has ended (gone, or a zombie its parent
    has not waited for yet), looked at every 50 ms; `limit` when it still runs then."""
    while time.monotonic() - start < limit:
        if server_ended(pid):
            return time.monotonic() - start
        time.sleep(0.05)
    return limit


def stop_slow_readers(port, pid, authorization):
    """Two clients read the uncompressed goods list at 10 KB/s; the server gets SIGTERM after 3 s: seconds
    from SIGTERM until the process has ended (the readers are cut after the stop's drain)."""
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
    start = time.monotonic()
    os.kill(pid, signal.SIGTERM)
    return f"ended {seconds_until_ended(pid, start, 300):.1f} s after SIGTERM"


# --- Fairness between client addresses ---------------------------------------------------------------------
#
# Loopback has the whole of 127.0.0.0/8, so each kind of client below speaks from an address of its own:
# attackers from some, the client whose service is measured from another. The server closes every
# connection after its answer, so each request is a connection of its own.

IP_BIND_ADDRESS_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)
ASK_WAIT = 10  # seconds a measured client waits for its whole answer, as a phone would


def open_from(port, source, timeout=None, receive_buffer=None):
    """A connection to the server from `source`. The local port is chosen at connect time, so that many
    connections from one address never run out of ports to bind. With `receive_buffer`, SO_RCVBUF is set
    before the connection is made, so that the window it offers never grows beyond it (a poor link)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        if receive_buffer is not None:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        s.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
        s.bind((source, 0))
        s.settimeout(timeout)
        s.connect(("127.0.0.1", port))
    except BaseException:
        s.close()
        raise
    return s


def status_of(answer):
    """The status code of an answer (0 when there is none)."""
    parts = answer.split(b" ", 2)
    if len(parts) >= 2 and parts[0].startswith(b"HTTP/") and parts[1].isdigit():
        return int(parts[1])
    return 0


def answer_length(answer):
    """The length of an answer, head and body, from the beginning of it (None when it declares none)."""
    head, sep, _ = answer.partition(b"\r\n\r\n")
    if not sep:
        return None
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return len(head) + 4 + int(value.strip() or 0)
    return None


def is_whole(answer, got=None, tail=None):
    """Whether `answer` holds its whole body (as its Content-Length or last chunk says). A reader that kept
    only the beginning of a long answer gives that as `answer`, and the bytes it got and the last of them as
    `got` and `tail`."""
    if b"\r\n\r\n" not in answer:
        return False
    length = answer_length(answer)
    if length is not None:
        return (len(answer) if got is None else got) >= length
    if b"\r\ntransfer-encoding: chunked" in answer.partition(b"\r\n\r\n")[0].lower():
        return (answer if tail is None else tail).endswith(b"0\r\n\r\n")
    return True  # ended by the close


def exchange(port, source, request, wait=ASK_WAIT):
    """Sends `request` on a new connection from `source` and reads until the server closes it or `wait`
    seconds have passed: (answer, seconds). A failed connection gives an empty answer."""
    start = time.monotonic()
    end = start + wait
    answer = b""
    try:
        s = open_from(port, source, wait)
    except OSError:
        return b"", time.monotonic() - start
    try:
        s.sendall(request)
        while True:
            left = end - time.monotonic()
            if left <= 0:
                break
            s.settimeout(left)
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
    except OSError:
        pass
    finally:
        s.close()
    return answer, time.monotonic() - start


def served(answer):
    return status_of(answer) == 200 and is_whole(answer)


def refused(answer):
    return status_of(answer) == 500 and TOO_MANY in answer


def paced(count, interval, ask):
    """Calls `ask` `count` times, one every `interval` seconds whatever the earlier calls still wait for
    (each on a thread of its own), and returns their results in order."""
    results = [None] * count
    threads = []
    start = time.monotonic()

    def run(i):
        try:
            results[i] = ask(i)
        except Exception as error:  # a fault of the probe itself, reported by the caller
            results[i] = error

    for i in range(count):
        delay = start + i * interval - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        thread = threading.Thread(target=run, args=(i,), daemon=True)
        thread.start()
        threads.append(thread)
    for thread in threads:
        thread.join()
    return results


def server_ended(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True


def share(done, asked):
    return f"{done}/{asked} ({100 * done / asked:.0f}%)" if asked else "0/0"


def per_second(count, seconds):
    rate = count / seconds
    return f"{rate:.1f}" if rate < 10 else f"{rate:.0f}"


def thousands(count):
    return str(count) if count < 10000 else f"{count / 1000:.0f}k"


def first_line(answer):
    return answer.split(b"\r\n", 1)[0].decode("latin-1")[:40] or "no answer"


def why_not_served(answers, ok=served):
    """The commonest outcome of the answers that were not served (not `ok`): a status code, or "none"."""
    outcomes = {}
    for answer in answers:
        if not ok(answer):
            outcome = str(status_of(answer) or "none")
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
    return max(outcomes, key=outcomes.get) if outcomes else ""


class BodyHolders:
    """Uploads with the valid pair that declare a large body and send it slowly, a thread each: holder i
    speaks from `sources[i]`, sends the head `head_of(i)` and then `rate` bytes of its body a second, a tenth
    every 0.1 s, the first tenth opening with `opening` (the start of a JSON body). One asking for
    100-continue (`expects(i)`) waits a second for it before it sends the body anyway, as clients do. A
    holder answered or closed is opened again 0.25 s later; an answer other than the 500 text of the full
    places ends it (`strange`), and so does a connection this machine could not make (`failed`)."""

    def __init__(self, port, sources, head_of, rate, opening, expects=lambda i: False):
        self.port = port
        self.sources = sources
        self.head_of = head_of
        self.tenth = rate // 10
        self.opening = opening + b"x" * (self.tenth - len(opening))
        self.expects = expects
        self.keep_going = threading.Event()
        self.lock = threading.Lock()
        self.held = 0  # heads sent and not yet answered or closed
        self.refused = 0  # answered with the 500 text
        self.strange = None  # the first line of an answer that was neither
        self.failed = None
        self.threads = [threading.Thread(target=self.hold, args=(i,), daemon=True) for i in range(len(sources))]

    def start(self):
        self.keep_going.set()
        for thread in self.threads:
            thread.start()

    def stop(self):
        self.keep_going.clear()
        for thread in self.threads:
            thread.join(5)

    def finish(self, pid):
        """Stops the holders: how many were held at the end, and why the probe failed ("failed: ...", the
        server's end or the holders' own fault) or None."""
        held = self.held
        self.stop()
        if server_ended(pid):
            return held, "failed: the server ended during the probe"
        return held, self.fault()

    def fault(self):
        """Why the holders did not do what they should ("failed: ..."), or None."""
        if self.failed:
            return "failed: " + self.failed
        if self.strange:
            return f"failed: a holder got {self.strange}"
        return None

    def hold(self, i):
        head = self.head_of(i)
        keep_going = self.keep_going
        while keep_going.is_set():
            try:
                s = open_from(self.port, self.sources[i], 5)
            except OSError as error:
                with self.lock:
                    self.failed = f"a holder could not connect: {error.strerror or error}"
                return
            answer = b""
            try:
                s.sendall(head)
                with self.lock:
                    self.held += 1
                body_at = time.monotonic() + (1 if self.expects(i) else 0)
                piece = self.opening
                while keep_going.is_set():
                    s.settimeout(max(0.0, min(0.1, body_at - time.monotonic())) or 0.001)
                    try:
                        chunk = s.recv(4096)
                        if not chunk:
                            break
                        answer += chunk
                        while answer.startswith(b"HTTP/1.1 100"):
                            rest = answer.partition(b"\r\n\r\n")
                            if not rest[1]:
                                break
                            answer = rest[2]
                            body_at = time.monotonic()
                        if status_of(answer) not in (0, 100) and b"\r\n\r\n" in answer:
                            break  # answered
                    except socket.timeout:
                        pass
                    if time.monotonic() >= body_at:
                        s.sendall(piece)
                        piece = b"x" * self.tenth
                        body_at += 0.1
            except OSError:
                pass
            finally:
                s.close()
            with self.lock:
                self.held -= 1
                if not keep_going.is_set():
                    return
                if refused(answer):
                    self.refused += 1
                elif answer:
                    self.strange = first_line(answer)
                    return
            time.sleep(0.25)


def upload_head(authorization, path, length, expect=False):
    """The head of a JSON upload with the valid pair, declaring `length` bytes of body."""
    return (b"POST " + path + b" HTTP/1.1\r\nHost: x\r\nAuthorization: " + authorization +
            b"\r\nContent-Type: application/json\r\nContent-Length: " + str(length).encode() + b"\r\n" +
            (b"Expect: 100-continue\r\n" if expect else b"") + b"\r\n")


def heads_with_credentials(port, pid, authorization):
    """8 uploads from 127.0.0.2 with the valid pair, each declaring a body of 64 MiB less a byte (half of them
    asking for 100-continue) and sending 700 bytes of it a second, reopened 0.25 s after an answer or a
    close; meanwhile 127.0.0.3 asks for GET /v1/fazenda once a second for 30 s: how many were served whole
    within 10 s."""
    holders = BodyHolders(
        port, ["127.0.0.2"] * 8,
        lambda i: upload_head(authorization, b"/v1/aplicacao/sincronizar", 67108863, expect=i % 2 == 0),
        700, b'{"lancamento":"', expects=lambda i: i % 2 == 0)
    holders.start()
    time.sleep(2)  # the heads have arrived and the bodies begun
    ask = (b"GET /v1/fazenda HTTP/1.1\r\nHost: x\r\nAuthorization: " + authorization + b"\r\n\r\n")
    answers = paced(30, 1, lambda i: exchange(port, "127.0.0.3", ask)[0])
    held, failure = holders.finish(pid)
    if failure:
        return failure
    if any(isinstance(a, Exception) for a in answers):
        return f"failed: {next(a for a in answers if isinstance(a, Exception))}"
    done = sum(1 for a in answers if served(a))
    why = why_not_served(answers)
    return f"fazenda {share(done, len(answers))}{' ' + why if why else ''}, {held}/{len(holders.threads)} held, " \
           f"{holders.refused} refused"


def raise_descriptor_limit(needed):
    """Raises this process's descriptor limit to `needed` if the hard limit allows: whether it now does."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= needed:
        return True
    if hard != resource.RLIM_INFINITY and hard < needed:
        return False
    resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))
    return True


def server_descriptor_limit(pid):
    with open(f"/proc/{pid}/limits") as limits:
        for line in limits:
            if line.startswith("Max open files"):
                value = line.split()[3]
                return 1 << 62 if value == "unlimited" else int(value)
    return 0


class Flooder:
    """`count` connections without credentials, spread over `sources` ("127.0.1.1"...) or all from one source
    with a PROXY v1 header naming one of `stated` addresses. Every second one of them only idles (sends
    nothing, or only the PROXY header); the others trickle the bytes of a head that never ends, a byte a
    second. Each is opened again at once when the server answers or closes it. All on one thread, with a
    selector."""

    HEAD = b"GET /v1/index HTTP/1.1\r\nHost: x\r\nX-Pad: "

    def __init__(self, port, count, sources, stated=None):
        self.port = port
        self.count = count
        self.sources = sources
        self.stated = stated
        self.selector = selectors.DefaultSelector()
        self.up = 0  # connected at this moment
        self.answers = {}  # "refused" (the 500 text) or "400s"... -> answers the flood got
        self.closed = 0  # closed by the server without an answer
        self.attempts = 0
        self.local_failures = {}  # errno name -> connections this machine could not make
        self.retry = []  # (when, index)
        self.trickling = {}  # socket -> [next byte time, bytes sent]

    def source_of(self, i):
        return self.sources[0] if self.stated else self.sources[i % len(self.sources)]

    def idle(self, i):
        return (i // 50) % 2 == 0  # half of each address's connections

    def open(self, i):
        self.attempts += 1
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
            s.bind((self.source_of(i), 0))
            code = s.connect_ex(("127.0.0.1", self.port))
        except OSError as error:
            code = error.errno
        if code not in (0, errno.EINPROGRESS):
            s.close()
            self.failed_locally(code, i)
            return
        self.selector.register(s, selectors.EVENT_WRITE, (i, False))

    def failed_locally(self, code, i):
        name = errno.errorcode.get(code, str(code))
        self.local_failures[name] = self.local_failures.get(name, 0) + 1
        self.retry.append((time.monotonic() + 0.1, i))

    def drop(self, s, i, was_up):
        self.selector.unregister(s)
        self.trickling.pop(s, None)
        s.close()
        if was_up:
            self.up -= 1
        self.open(i)

    def connected(self, s, i):
        code = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
        if code != 0:
            self.selector.unregister(s)
            s.close()
            if code in (errno.ECONNREFUSED, errno.ETIMEDOUT, errno.ECONNRESET):
                self.closed += 1
                self.retry.append((time.monotonic() + 0.1, i))
            else:
                self.failed_locally(code, i)
            return
        self.up += 1
        self.selector.modify(s, selectors.EVENT_READ, (i, True))
        try:
            if self.stated:
                address = self.stated[i % len(self.stated)]
                s.send(f"PROXY TCP4 {address} 127.0.0.1 {10000 + i} {self.port}\r\n".encode())
            if not self.idle(i):
                self.trickling[s] = [time.monotonic() + (i % 10) / 10, 0]
        except OSError:
            pass  # the read that follows sees what became of it

    def readable(self, s, i):
        try:
            answer = s.recv(4096)
        except BlockingIOError:
            return
        except OSError:
            answer = b""
        if answer:
            outcome = "refused" if refused(answer) else f"{status_of(answer) or 'other'}s"
            self.answers[outcome] = self.answers.get(outcome, 0) + 1
        else:
            self.closed += 1
        self.drop(s, i, True)

    def trickle(self, now):
        for s, state in list(self.trickling.items()):
            if state[0] > now:
                continue
            sent = state[1]
            byte = self.HEAD[sent:sent + 1] or b"a"
            try:
                state[1] += s.send(byte)
            except OSError:
                pass  # the read that follows sees what became of it
            state[0] += 1

    def run(self, until):
        """Keeps the flood up until `until()` is true, calling `sample()` every half second."""
        for i in range(self.count):
            self.open(i)
        next_trickle = time.monotonic()
        while not until():
            for key, events in self.selector.select(0.05):
                i, is_up = key.data
                if is_up:
                    self.readable(key.fileobj, i)
                else:
                    self.connected(key.fileobj, i)
            now = time.monotonic()
            if now >= next_trickle:
                self.trickle(now)
                next_trickle = now + 0.1
            if self.retry and self.retry[0][0] <= now:
                due = [i for when, i in self.retry if when <= now]
                self.retry = [(when, i) for when, i in self.retry if when > now]
                for i in due:
                    self.open(i)

    def close(self):
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()
        self.selector.close()


def flood_with_goal(port, pid, authorization, proxied):
    """2,100 connections without credentials from 50 addresses, 42 each (half idle, half trickling a head),
    each reopened at once when the server answers or closes it; meanwhile a client asks for GET /v1/index
    twice a second for 30 s. With `proxied`, everything comes from 127.0.0.1, each connection opening with
    a PROXY v1 header that names its client (198.51.100.1-50 for the flood, 203.0.113.7 for the client)."""
    count, sources = 2100, 50
    if not raise_descriptor_limit(count + 300):
        return f"failed: descriptor limit {resource.getrlimit(resource.RLIMIT_NOFILE)[0]} < {count + 300}"
    if server_descriptor_limit(pid) < count + 200:
        return f"failed: the server's descriptor limit is {server_descriptor_limit(pid)}"
    if proxied:
        flooder = Flooder(port, count, ["127.0.0.1"], [f"198.51.100.{a}" for a in range(1, sources + 1)])
        goal_source = "127.0.0.1"
    else:
        flooder = Flooder(port, count, [f"127.0.1.{a}" for a in range(1, sources + 1)])
        goal_source = "127.0.0.3"
    ask = b"GET /v1/index HTTP/1.1\r\nHost: x\r\nAuthorization: " + authorization + b"\r\n\r\n"

    def goal_ask(i):
        header = f"PROXY TCP4 203.0.113.7 127.0.0.1 {40000 + i} {port}\r\n".encode() if proxied else b""
        return exchange(port, goal_source, header + ask)[0]

    answers = []
    up_samples = []
    goal_done = threading.Event()

    def goal():
        time.sleep(3)  # the flood is up
        answers.extend(paced(60, 0.5, goal_ask))
        goal_done.set()

    started = time.monotonic()

    def sampled_until_done():
        now = time.monotonic()
        if now - started >= 3 and len(up_samples) < (now - started - 3) * 2:
            up_samples.append(flooder.up)
        return goal_done.is_set()

    goal_thread = threading.Thread(target=goal, daemon=True)
    goal_thread.start()
    try:
        flooder.run(sampled_until_done)
    finally:
        flooder.close()
    goal_thread.join()
    if server_ended(pid):
        return "failed: the server ended during the flood"
    local = sum(flooder.local_failures.values())
    if local * 2 > flooder.attempts:
        worst = max(flooder.local_failures, key=flooder.local_failures.get)
        return f"failed: {local} of {flooder.attempts} flood connects failed here ({worst})"
    if any(isinstance(a, Exception) for a in answers):
        return f"failed: {next(a for a in answers if isinstance(a, Exception))}"
    done = sum(1 for a in answers if served(a))
    why = why_not_served(answers)
    up = sum(up_samples) // max(1, len(up_samples))
    # What the flood got most: refusals, or some other answer (400s from a server that reads no PROXY header).
    most = max(flooder.answers, key=flooder.answers.get, default="refused")
    return (f"index {share(done, len(answers))}{' ' + why if why else ''}, {up} up, "
            f"{thousands(flooder.answers.get(most, 0))} {most}")


def loopback_connection(port_a, port_b, source_b="127.0.0.1"):
    """The kernel's view of the loopback connection between local ports `port_a` (on 127.0.0.1) and `port_b`
    (on `source_b`): for each end still in the table, its port -> (TCP state as /proc/net/tcp codes it, bytes
    in its send queue, bytes in its receive queue)."""
    ends = {}
    a = f"0100007F:{port_a:04X}"
    b = f"{socket.inet_aton(source_b)[::-1].hex().upper()}:{port_b:04X}"  # the table's byte order
    wanted = (f"{a} {b}", f"{b} {a}")
    with open("/proc/net/tcp") as table:
        for line in table:
            if wanted[0] not in line and wanted[1] not in line:
                continue
            fields = line.split()
            transmit, receive = (int(queue, 16) for queue in fields[4].split(":"))
            ends[int(fields[1].split(":")[1], 16)] = (fields[3], transmit, receive)
    return ends


ESTABLISHED = "01"


def server_end_closed(port, mine, got, head, source="127.0.0.1"):
    """What became of the server's end of the loopback connection from local port `mine` on `source`, looked
    at in the kernel's table: None while it is established; once the server has closed it, "early" when the
    reader's `got` bytes and all that still waits in both ends' queues fall short of the length `head`
    declares (the answer was cut), "whole" when they do not, "unknown" when `head` declares no length (or is
    not whole yet)."""
    ends = loopback_connection(port, mine, source)
    server_end = ends.get(port)
    if server_end is not None and server_end[0] == ESTABLISHED:
        return None
    total = answer_length(head)
    if total is None:
        return "unknown"
    queued = (server_end[1] if server_end else 0) + ends.get(mine, ("", 0, 0))[2]
    return "early" if got + queued < total else "whole"


def slow_reader(port, pid, authorization):
    """One client reads the plain goods list at 10 KB/s for 120 s: bytes read, and whether (and when) the
    server cut it before that. A server that gives up on a reader closes its end with the rest of what it
    had written still queued, which the reader would only see after reading that rest: its end leaving the
    established state, with less than the whole answer written, is the cut."""
    rate, seconds = 10000, 120
    try:
        s = open_from(port, "127.0.0.1", 10)
        s.sendall(b"GET /v1/mercadoria HTTP/1.1\r\nHost: x\r\nAuthorization: " + authorization + b"\r\n\r\n")
    except OSError as error:
        return f"failed: could not ask for the list ({error.strerror or error})"
    mine = s.getsockname()[1]
    start = time.monotonic()
    data = b""  # the beginning of the answer, for its head
    got = 0
    ended_at = None  # the reader saw the end (or a reset)
    cut_at = None  # the server closed its end before it had written the whole answer
    tick = start
    ticks = 0
    try:
        while time.monotonic() - start < seconds:
            # A tenth of a second's share at a time, never more: waiting earns nothing.
            allowance = rate // 10
            while allowance > 0:
                s.settimeout(max(0.001, tick + 0.1 - time.monotonic()))
                try:
                    chunk = s.recv(allowance)
                except socket.timeout:
                    break
                if not chunk:
                    ended_at = time.monotonic() - start
                    break
                got += len(chunk)
                allowance -= len(chunk)
                if len(data) < 4096:
                    data += chunk
            if ended_at is not None:
                break
            ticks += 1
            if cut_at is None and ticks % 10 == 0:
                if server_end_closed(port, mine, got, data) in ("early", "unknown"):
                    cut_at = time.monotonic() - start
            tick += 0.1
            time.sleep(max(0.0, tick - time.monotonic()))
    except OSError:
        ended_at = time.monotonic() - start
    finally:
        s.close()
    if got == 0:
        return f"failed: no answer ({'closed' if ended_at is not None else 'nothing'} in {seconds} s)"
    if status_of(data) != 200:
        return f"failed: answered {first_line(data)}"
    total = answer_length(data)
    read = f"{got / 1e6:.2f} MB"
    if total is not None and got >= total:
        return f"{read}: the whole list, in {ended_at or seconds:.0f} s"
    if cut_at is None and ended_at is not None:
        cut_at = ended_at
    if cut_at is not None:
        return f"{read} in {ended_at or seconds:.0f} s, cut at {cut_at:.0f} s"
    return f"{read} in {seconds} s, not cut"


GUESS_USER, GUESS_PASSWORD = 3, "colheita"  # tests/sql/sample.sql, stored with the bench's offset


def sign_in_request(authorization, password=GUESS_PASSWORD, user=GUESS_USER):
    """POST /v1/acesso/efetuarlogin with the valid pair: `user` signs in with `password`."""
    body = f'{{"codusu":{user},"senha":"{password}"}}'.encode()
    return (b"POST /v1/acesso/efetuarlogin HTTP/1.1\r\nHost: x\r\nAuthorization: " + authorization +
            b"\r\nContent-Type: application/json\r\nContent-Length: " + str(len(body)).encode() +
            b"\r\n\r\n" + body)


def signed_in(answer):
    """Whether `answer` is a whole 200 with the sign-in's success text."""
    return served(answer) and b'"SUCESSO"' in answer


def hammer(port, source, request_of, seconds, clients=32):
    """`clients` threads from `source`, each sending `request_of(n)` on a new connection as soon as the last
    one was answered, for `seconds` (the last ones still waiting for their answers): the answers' first 300
    bytes, and the seconds until the last one came."""
    answers = []
    lock = threading.Lock()
    start = time.monotonic()
    end = start + seconds

    def client(c):
        n = c
        mine = []
        while time.monotonic() < end:
            mine.append(exchange(port, source, request_of(n))[0][:300])
            n += clients
        with lock:
            answers.extend(mine)

    threads = [threading.Thread(target=client, args=(c,), daemon=True) for c in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return answers, time.monotonic() - start


def guessing(port, pid, authorization):
    """32 clients from 127.0.0.5 guess Basic pairs for 15 s; then 32 from 127.0.0.7 guess one user's password
    (POST /v1/acesso/efetuarlogin with the right pair) for 15 s, while, 5 s in, that user signs in with the
    right password from 127.0.0.6: answers a second, real verdicts a second, and the user's sign-in."""
    seconds = 15

    def sign_in(password):
        return sign_in_request(authorization, password)

    def wrong_pair(n):
        pair = base64.b64encode(f"bench:guess-{n}".encode())
        return b"GET /v1/index HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " + pair + b"\r\n\r\n"

    # The user's own sign-in, on a quiet server: the data and the offset are right.
    answer, _ = exchange(port, "127.0.0.6", sign_in(GUESS_PASSWORD))
    if b'"SUCESSO"' not in answer:
        return f"failed: the right sign-in got {first_line(answer)}"

    pairs, pair_seconds = hammer(port, "127.0.0.5", wrong_pair, seconds)
    real_pairs = sum(1 for a in pairs if status_of(a) == 401)
    refused_pairs = sum(1 for a in pairs if refused(a))
    if real_pairs + refused_pairs < len(pairs) / 2:
        strange = next(a for a in pairs if status_of(a) != 401 and not refused(a))
        return f"failed: wrong pairs got {first_line(strange)}"

    phone = {}

    def phone_signs_in():
        time.sleep(5)
        phone["answer"], phone["seconds"] = exchange(port, "127.0.0.6", sign_in(GUESS_PASSWORD))

    phone_thread = threading.Thread(target=phone_signs_in, daemon=True)
    phone_thread.start()
    passwords, password_seconds = hammer(port, "127.0.0.7", lambda n: sign_in(f"guess-{n}"), seconds)
    phone_thread.join()
    denied = sum(1 for a in passwords if b'"ACESSO_NEGADO"' in a)
    refused_passwords = sum(1 for a in passwords if refused(a))
    if denied + refused_passwords < len(passwords) / 2:
        strange = next(a for a in passwords if b'"ACESSO_NEGADO"' not in a and not refused(a))
        return f"failed: wrong passwords got {first_line(strange)}"
    if server_ended(pid):
        return "failed: the server ended during the probe"

    # The user's sign-in: "ok", "500" (the refusal text), another status, or "none" (no answer in 10 s).
    answer = phone["answer"]
    if b'"SUCESSO"' in answer:
        verdict = "ok"
    elif refused(answer):
        verdict = "500"
    elif status_of(answer) == 500:
        verdict = "fail"
    else:
        verdict = str(status_of(answer) or "none")
    return (f"pair {per_second(len(pairs), pair_seconds)}->{per_second(real_pairs, pair_seconds)}, "
            f"pwd {per_second(len(passwords), password_seconds)}->{per_second(denied, password_seconds)}/s, "
            f"phone {verdict} {phone['seconds']:.2f}s")


PHONE = "127.0.0.20"  # the phone of declared-bodies


def declared_bodies(port, pid, authorization):
    """8 uploads with the valid pair, one from each of 127.0.0.2 to 127.0.0.9, each declaring a body of 64 MiB
    (POST /v1/acesso/registrarlogacesso, Content-Length 67108864, the largest body allowed) and sending 600
    bytes of it a second, reopened 0.25 s after an answer or a close; meanwhile a phone at 127.0.0.20 asks
    for GET /v1/fazenda and signs in (user 3) once a second each for 30 s: the share of its requests served
    whole within 10 s (the sign-in with its success text)."""
    answer, _ = exchange(port, PHONE, sign_in_request(authorization))
    if not signed_in(answer):
        return f"failed: the right sign-in got {first_line(answer)} on the quiet server"
    holders = BodyHolders(
        port, [f"127.0.0.{a}" for a in range(2, 10)],
        lambda i: upload_head(authorization, b"/v1/acesso/registrarlogacesso", 64 * 2**20), 600,
        b'{"codusu":3,"maquina":"')
    holders.start()
    time.sleep(2)  # the heads have arrived and the bodies begun
    fazenda = b"GET /v1/fazenda HTTP/1.1\r\nHost: x\r\nAuthorization: " + authorization + b"\r\n\r\n"
    sign_in = sign_in_request(authorization)
    asked = {}

    def phone(name, request, delay):
        time.sleep(delay)
        asked[name] = paced(30, 1, lambda i: exchange(port, PHONE, request)[0])

    threads = [threading.Thread(target=phone, args=("fazenda", fazenda, 0), daemon=True),
               threading.Thread(target=phone, args=("sign-in", sign_in, 0.5), daemon=True)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    held, failure = holders.finish(pid)
    if failure:
        return failure
    answers = asked["fazenda"] + asked["sign-in"]
    if any(isinstance(a, Exception) for a in answers):
        return f"failed: {next(a for a in answers if isinstance(a, Exception))}"
    lists = sum(1 for a in asked["fazenda"] if served(a))
    sign_ins = sum(1 for a in asked["sign-in"] if signed_in(a))
    why = why_not_served(asked["fazenda"]) or why_not_served(asked["sign-in"], signed_in)
    return (f"phone {share(lists + sign_ins, len(answers))}{' ' + why if why else ''}: fazenda "
            f"{lists}/{len(asked['fazenda'])}, sign-in {sign_ins}/{len(asked['sign-in'])}; "
            f"{held}/{len(holders.threads)} held, {holders.refused} refused")


class PacedReader(threading.Thread):
    """Sends `request` from `source` on a connection of its own and reads the answer at `rate` bytes a
    second, a tenth of that every 0.1 s, until `stop` is set, the answer ends or `seconds` have passed since
    it asked (None: no bound). `began` is set once the answer's head is in (or the reader has given up);
    `head` keeps the first 4 KiB, `tail` the last bytes, `got` counts bytes, `took` the seconds from asking
    to the end of the reading. With `receive_buffer`, SO_RCVBUF is set before the connection is made (the
    kernel doubles it: `window` is what it took). With `watch`, the reader looks at the server's end twice a
    second (server_end_closed): a close before the whole answer was written ends the reading (`cut_at`),
    a close of an answer of no declared length is noted (`closed_at`) and the reading goes on."""

    def __init__(self, port, source, request, rate, stop, seconds=None, receive_buffer=None, watch=False):
        super().__init__(daemon=True)
        self.port, self.source, self.request, self.rate, self.stop = port, source, request, rate, stop
        self.seconds, self.receive_buffer, self.watch = seconds, receive_buffer, watch
        self.began = threading.Event()
        self.head = b""
        self.tail = b""
        self.got = 0
        self.mine = None  # the local port, which the server's access line names
        self.window = None
        self.took = None
        self.ended = False  # the server closed the connection
        self.reset = False  # the server reset it
        self.cut_at = None  # seconds after asking at which the server's end was seen closed early
        self.closed_at = None  # the same, for an answer whose length was not declared
        self.error = None  # the connection failed here

    def run(self):
        s = None
        asked = None
        try:
            s = open_from(self.port, self.source, 30, self.receive_buffer)
            self.mine = s.getsockname()[1]
            self.window = s.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)
            s.sendall(self.request)
            asked = tick = time.monotonic()
            until = asked + self.seconds if self.seconds is not None else None
            look = asked + 0.5
            while not self.stop.is_set() and not self.ended and (until is None or tick < until):
                allowance = self.rate // 10
                while allowance > 0:
                    s.settimeout(max(0.001, tick + 0.1 - time.monotonic()))
                    try:
                        chunk = s.recv(min(allowance, 65536))
                    except socket.timeout:
                        break
                    if not chunk:
                        self.ended = True
                        break
                    self.got += len(chunk)
                    allowance -= len(chunk)
                    self.tail = (self.tail + chunk)[-16:]
                    if len(self.head) < 4096:
                        self.head += chunk[:4096 - len(self.head)]
                        if b"\r\n\r\n" in self.head:
                            self.began.set()
                if self.watch and not self.ended and time.monotonic() >= look:
                    look += 0.5
                    closed = server_end_closed(self.port, self.mine, self.got, self.head, self.source)
                    if closed == "early":
                        self.cut_at = time.monotonic() - asked
                        break
                    # Whether a close left the answer whole can be told only once its head is in.
                    if closed == "unknown" and b"\r\n\r\n" in self.head and self.closed_at is None:
                        self.closed_at = time.monotonic() - asked
                tick += 0.1
                time.sleep(max(0.0, tick - time.monotonic()))
        except ConnectionResetError:
            self.reset = True
        except OSError as error:
            self.error = error.strerror or str(error)
        finally:
            if asked is not None:
                self.took = time.monotonic() - asked
            if s is not None:
                s.close()
            self.began.set()

    def whole(self):
        """Whether the reader got the whole answer (an answer of no declared length: up to the close)."""
        if answer_length(self.head) is None and b"\r\ntransfer-encoding: chunked" not in self.head.lower():
            return self.ended and b"\r\n\r\n" in self.head
        return is_whole(self.head, self.got, self.tail)

    def served(self):
        return status_of(self.head) == 200 and self.whole()

    def cut(self):
        """Whether the server ended the answer before the reader had it whole (a reset, a close, or its end
        of the connection seen closed while the reader still read)."""
        return not self.whole() and (self.reset or self.ended or self.cut_at is not None or
                                     self.closed_at is not None)

    def ending(self):
        """How the reading ended: "end" (the whole answer), "reset at N s", "closed at N s" (the server
        closed before the whole answer), "open at N s" (the reader stopped first; with the time the server's
        end of a chunked answer was seen closed), or "failed here: ..."."""
        if self.error is not None:
            return f"failed here: {self.error}"
        if self.whole():
            return "end"
        took = f"{self.took:.0f} s" if self.took is not None else "?"
        if self.reset:
            return f"reset at {took}"
        if self.ended or self.cut_at is not None:
            return f"closed at {took}"
        closed = f" (the server's end closed at {self.closed_at:.0f} s)" if self.closed_at is not None else ""
        return f"open at {took}{closed}"


def plain_readers_one_address(port, pid, authorization):
    """Two clients at 127.0.0.2 read the plain goods list (GET /v1/mercadoria without compression, 35 MB) at
    200 KB/s each; once both answers have begun, the same address asks for GET /v1/index and signs in (user
    3) every 10 s, 6 times each (the sign-ins 5 s after the index), and the readers stop when the last one is
    answered (about 65 s; the whole list would take them three minutes): how many of the 12 were served
    whole within 10 s, and what the readers got."""
    source, rate, count, interval = "127.0.0.2", 200_000, 6, 10
    stop = threading.Event()
    ask = b"GET /v1/mercadoria HTTP/1.1\r\nHost: x\r\nAuthorization: " + authorization + b"\r\n\r\n"
    readers = [PacedReader(port, source, ask, rate, stop) for _ in range(2)]
    for reader in readers:
        reader.start()
    began = time.monotonic()
    for reader in readers:
        reader.began.wait(max(0.0, began + 60 - time.monotonic()))
    if not all(reader.began.is_set() for reader in readers):
        stop.set()
        return "failed: a reader's answer had not begun after 60 s"
    if any(reader.error and not reader.head for reader in readers):
        stop.set()
        return f"failed: a reader could not ask ({next(r.error for r in readers if r.error)})"
    time.sleep(1)
    index = b"GET /v1/index HTTP/1.1\r\nHost: x\r\nAuthorization: " + authorization + b"\r\n\r\n"
    sign_in = sign_in_request(authorization)
    asked = {}

    def ask_from_reader_address(name, request, delay):
        time.sleep(delay)
        asked[name] = paced(count, interval, lambda i: exchange(port, source, request)[0])

    threads = [threading.Thread(target=ask_from_reader_address, args=("index", index, 0), daemon=True),
               threading.Thread(target=ask_from_reader_address, args=("sign-in", sign_in, interval / 2),
                                daemon=True)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    stop.set()
    for reader in readers:
        reader.join(5)
    read_for = time.monotonic() - began
    if server_ended(pid):
        return "failed: the server ended during the probe"
    answers = asked["index"] + asked["sign-in"]
    if any(isinstance(a, Exception) for a in answers):
        return f"failed: {next(a for a in answers if isinstance(a, Exception))}"
    pages = sum(1 for a in asked["index"] if served(a))
    sign_ins = sum(1 for a in asked["sign-in"] if signed_in(a))
    why = why_not_served(asked["index"]) or why_not_served(asked["sign-in"], signed_in)
    statuses = "+".join(str(status_of(reader.head) or "none") for reader in readers)
    got = "/".join(f"{reader.got / 1e6:.1f}" for reader in readers)
    return (f"index {pages}/{count}, sign-in {sign_ins}/{count}{' ' + why if why else ''}; readers "
            f"{statuses}, {got} MB in {read_for:.0f} s")


PHOTO_NUMBER = 91000  # the device number every phone of photos-at-once registers its occurrence under
# A 1x1 PNG, as the app sends photos: Base64 text.
PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="


def database(sql):
    """What psql prints for `sql` (unaligned, tuples only) on the probes' database: scripts/probe names it in
    the PG* variables and the psql to run in PROBE_PSQL."""
    if "PGPORT" not in os.environ:
        raise RuntimeError("no database named (PGPORT is not set; scripts/probe sets it)")
    psql = os.environ.get("PROBE_PSQL", "/usr/lib/postgresql/15/bin/psql")
    result = subprocess.run([psql, "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-c", sql],
                            capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        raise RuntimeError(f"psql: {result.stderr.strip().splitlines()[-1] if result.stderr.strip() else 'failed'}")
    return result.stdout.strip()


def upload(authorization, path, members):
    """A JSON upload as the app sends it: every member a JSON text inside a string."""
    body = json.dumps({name: json.dumps(value, ensure_ascii=False) if not isinstance(value, str) else value
                       for name, value in members.items()}, ensure_ascii=False).encode()
    return upload_head(authorization, path, len(body)) + body


def at_once(count, ask, barrier_wait=30):
    """`count` threads, each calling `ask(i)` once all of them are ready (released together by a barrier):
    their results in order, or the exception a thread met."""
    barrier = threading.Barrier(count, timeout=barrier_wait)
    results = [None] * count

    def run(i):
        try:
            barrier.wait()
            results[i] = ask(i)
        except Exception as error:  # a fault of the probe itself, reported by the caller
            results[i] = error

    threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results


def photos_at_once(port, pid, authorization, rounds=3, phones=16):
    """16 phones (127.0.0.30 to 127.0.0.45) each register an occurrence under the same device number 91000
    (POST /v1/ocorrencia/registrar, its `id` 91000, an `obs` naming the probe, the round and the phone); once
    all are stored, the 16 send a photo naming 91000 (POST /v1/ocorrenciaimagens/registrar) at once, released
    together by a barrier. Then psql counts how many of the round's 16 occurrences hold exactly one photo in
    arqregoco_img (each photo must take an occurrence of its own). 3 rounds. Occurrences still under 91000
    before a round (one an earlier run left without its photo) are cleared first, so that no photo lands on
    them, and counted."""
    tag = f"photos-at-once {os.getpid()}.{int(time.time())}"
    sources = [f"127.0.0.{30 + i}" for i in range(phones)]

    def occurrence(round_number, i):
        return {"id": PHOTO_NUMBER, "idtipoco": 1, "tipoco": "Praga", "datoco": "14/03/2022 09:30:00",
                "codnome": "T01", "codlot": 4, "nomlot": "Talhão Cachoeira", "codciclo": 1,
                "obs": f"{tag} round {round_number} phone {i}", "codusu": 3, "imei": "356938035643809",
                "lat": -21.1767, "lng": -47.8208, "numcompeso": 2, "status": "A"}

    photo = upload(authorization, b"/v1/ocorrenciaimagens/registrar",
                   {"ocorrencia": {"idregoco": PHOTO_NUMBER, "descricao": "Folha com pústulas", "imagem": PNG,
                                   "status": "A"}, "ocosinc": "1"})
    figures = []
    cleared = 0
    try:
        for r in range(1, rounds + 1):
            cleared += int(database(f"with cleared as (update arqregoco set idref = 0 where idref = {PHOTO_NUMBER} "
                                    f"returning id) select count(*) from cleared"))
            registered = at_once(phones, lambda i: exchange(port, sources[i], upload(
                authorization, b"/v1/ocorrencia/registrar", {"ocorrencia": occurrence(r, i)}))[0])
            for answer in registered:
                if isinstance(answer, Exception):
                    return f"failed: round {r}: {answer}"
                if not served(answer) or b'"SUCESSO"' not in answer:
                    body = answer.partition(b"\r\n\r\n")[2][:40].decode("latin-1")
                    return f"failed: round {r}: a registration got {first_line(answer)} {body}".rstrip()
            photos = at_once(phones, lambda i: exchange(port, sources[i], photo)[0])
            if any(isinstance(a, Exception) for a in photos):
                return f"failed: round {r}: {next(a for a in photos if isinstance(a, Exception))}"
            stored = sum(1 for a in photos if served(a) and b'"SUCESSO"' in a)
            one, none, more = database(
                "select count(*) filter (where n = 1), count(*) filter (where n = 0), count(*) filter (where n > 1) "
                "from (select (select count(*) from arqregoco_img i where i.idregoco = o.id) as n from arqregoco o "
                f"where o.obs like '{tag} round {r} phone %') counted").split("|")
            extra = []
            if stored < phones:
                extra.append(f"{stored} answered SUCESSO")
            if int(none):
                extra.append(f"{none} without")
            if int(more):
                extra.append(f"{more} with several")
            figures.append(f"{one}/{phones}" + (f" ({', '.join(extra)})" if extra else ""))
    except (RuntimeError, ValueError, subprocess.TimeoutExpired) as error:
        return f"failed: {error}"
    if server_ended(pid):
        return "failed: the server ended during the probe"
    return (f"one photo each: {', '.join(figures)}"
            f"{f'; {cleared} left under {PHOTO_NUMBER} cleared first' if cleared else ''}")


# --- Answers at the readers' pace: poor links, many plain readers, a stop beside an unread answer ----------
#
# These read the server's own account of each answer, its access line (KORVANTA_ACCESS_LOG=1 in PROBE_ENV):
# "access peer=ADDRESS:PORT ... status=200 [outcome=cut|left|stopped] bytes=N [had=N] duration=S", written
# once the answer has ended. A reader's line is the one whose peer is its own address and local port.

ACCESS_FIELD = re.compile(r'(\w+)=("(?:[^"\\]|\\.)*"|\S+)')


def console_log(pid):
    """The server's console file: PROBE_CONSOLE (scripts/probe names the one it keeps), else the file the
    server's standard error goes to; None when there is neither."""
    path = os.environ.get("PROBE_CONSOLE")
    if path:
        return path
    try:
        path = os.readlink(f"/proc/{pid}/fd/2")
    except OSError:
        return None
    return path if os.path.isfile(path) else None


def access_lines(path, peers, wait=10):
    """The access lines in the console file `path` of the given peers ("127.0.0.2:40312"), each as its
    fields, waiting up to `wait` seconds for all of them (an answer's line comes once it has ended): peer ->
    fields, the peers without a line left out."""
    end = time.monotonic() + wait
    while True:
        found = {}
        try:
            with open(path, encoding="latin-1") as console:
                for line in console:
                    if " access " in line:
                        fields = {name: value.strip('"') for name, value in ACCESS_FIELD.findall(line)}
                        if fields.get("peer") in peers:
                            found[fields["peer"]] = fields
        except OSError:
            pass
        if len(found) == len(peers) or time.monotonic() >= end:
            return found
        time.sleep(0.25)


def access_text(fields):
    """An access line in short: "status=200 outcome=cut bytes=N duration=S", or "no line"."""
    if fields is None:
        return "no line"
    return " ".join(f"{name}={fields[name]}" for name in ("status", "outcome", "bytes", "had", "duration")
                    if name in fields)


def server_setting(pid, name, default):
    """The value of the server's environment variable `name` (as a number), else `default`."""
    try:
        with open(f"/proc/{pid}/environ", "rb") as environ:
            for item in environ.read().split(b"\0"):
                if item.startswith(name.encode() + b"="):
                    return float(item.split(b"=", 1)[1])
    except (OSError, ValueError):
        pass
    return default


def list_request(authorization, path=b"/v1/mercadoria", gzip=False):
    """GET `path` with the valid pair, asking for gzip or not."""
    return (b"GET " + path + b" HTTP/1.1\r\nHost: x\r\nAuthorization: " + authorization + b"\r\n" +
            (b"Accept-Encoding: gzip\r\n" if gzip else b"") + b"\r\n")


def rate_text(rate):
    return f"{rate // 1000} KB/s" if rate >= 1000 else f"{rate} B/s"


POOR_LINK_BUFFER = 4096  # SO_RCVBUF of a poor link's reader, set before it connects


def poor_links(port, pid, authorization, seconds=120):
    """The goods list (35 MB plain, 1.9 MB with gzip) read through a 4 KiB receive window by five readers at
    once, each from an address of its own (127.0.0.2 to 127.0.0.6): gzip and plain at 20 KB/s, gzip and
    plain at 2 KB/s, and gzip at 200 B/s, each to the answer's end or for 120 s. For each: the bytes read,
    the seconds, how it ended, and the server's access line for it (printed before the figure). Goal: the 20
    KB/s and 2 KB/s readers are not cut and their lines are true (bytes within the reader's receive buffer of
    what it read; duration within 1 s of the reader's time, for an answer read whole plus the time that
    buffer takes at the reader's rate); the 200 B/s reader is cut (below KORVANTA_BODY_MIN_RATE) and logged
    outcome=cut."""
    console = console_log(pid)
    if console is None:
        return "failed: no console file to read the access lines from (PROBE_CONSOLE is not set)"
    kinds = [(True, 20_000), (False, 20_000), (True, 2_000), (False, 2_000), (True, 200)]
    stop = threading.Event()
    readers = [PacedReader(port, f"127.0.0.{2 + i}", list_request(authorization, gzip=gzip), rate, stop,
                           seconds=seconds, receive_buffer=POOR_LINK_BUFFER, watch=True)
               for i, (gzip, rate) in enumerate(kinds)]
    for reader in readers:
        reader.start()
    for reader in readers:
        reader.join(seconds + 45)
    stop.set()
    if server_ended(pid):
        return "failed: the server ended during the probe"
    for reader in readers:
        if reader.is_alive() or reader.error is not None or reader.took is None:
            return f"failed: the reader from {reader.source} {reader.error or 'did not finish'}"
    lines = access_lines(console, {f"{r.source}:{r.mine}" for r in readers}, wait=15)
    details, figures, met = [], [], 0
    for (gzip, rate), reader in zip(kinds, readers):
        line = lines.get(f"{reader.source}:{reader.mine}")
        name = f"{'gzip' if gzip else 'plain'} {rate_text(rate)}"
        ending = reader.ending()
        status = status_of(reader.head)
        misses = []
        if status != 200:
            misses.append(f"answered {status or 'nothing'}")
        if line is None:
            misses.append("no access line")
        if rate >= 2000:
            if reader.cut():
                misses.append("cut")
            if line is not None:
                if line.get("outcome") == "cut":
                    misses.append("logged cut")
                # What the reader's own receive buffer held is taken in the kernel's count, and an answer
                # that went out whole was done for the server once its last bytes were in that buffer.
                off = int(line.get("bytes", -1)) - reader.got
                late = float(line.get("duration", -1)) - reader.took
                if abs(off) > reader.window:
                    misses.append(f"bytes {off:+d}")
                if abs(late) > 1 + (reader.window / rate if reader.whole() else 0):
                    misses.append(f"duration {late:+.1f} s")
        else:
            if not reader.cut():
                misses.append("not cut")
            if line is not None and line.get("outcome") != "cut":
                misses.append(f"logged {line.get('outcome') or 'whole'}")
        verdict = "ok" if not misses else "MISS " + ", ".join(misses)
        met += not misses
        if line is not None:
            compared = (f" (bytes {int(line.get('bytes', -1)) - reader.got:+d}, duration "
                        f"{float(line.get('duration', -1)) - reader.took:+.1f} s against the reader's)")
        else:
            compared = ""
        if status not in (0, 200):
            text = reader.head.partition(b"\r\n\r\n")[2][:60].decode("latin-1")
            status = f"{status} {text!r}"
        details.append(f"poor-links {name} from {reader.source}:{reader.mine}: {status or 'no answer'}, read "
                       f"{reader.got:,} bytes in {reader.took:.1f} s, {ending}; server: {access_text(line)}"
                       f"{compared}; {verdict}")
        short = ending.split(" (")[0] if status_of(reader.head) in (0, 200) else f"answered {status_of(reader.head)}"
        figures.append(f"{'gz' if gzip else 'pl'}{rate_text(rate).replace(' ', '')} {short}"
                       f"{' ' + line.get('outcome', '') if line is not None and line.get('outcome') else ''}"
                       f" {'ok' if not misses else 'MISS'}")
    for detail in details:
        print(detail, flush=True)
    return f"{met}/{len(readers)} as goal: " + ", ".join(figures)


def reset_peak(pid):
    """Starts the server's peak memory (VmHWM) afresh from its present size (clear_refs 5, as root):
    whether the kernel allowed it."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as clear:
            clear.write("5")
        return True
    except OSError:
        return False


def plain_readers(port, pid, authorization, phones=32, interval=0.5, rate=200_000, limit=240):
    """32 phones, 0.5 s apart, each read the goods list without compression (35 MB) at 200 KB/s, to its end
    (about 175 s; a phone still reading 240 s after it asked counts as not served): once from 32 addresses
    (127.0.0.2 to 127.0.0.33), then from one (127.0.0.2), the server's peak memory taken afresh for each.
    Figure: phones served (200 and the whole list) of 32, and the peak (VmHWM) against the memory budget.
    Goal: 32 of 32 each, the peak under a quarter of the budget."""
    console = console_log(pid)
    budget = server_setting(pid, "KORVANTA_MEMORY_BUDGET", 536870912) / 2**20
    request = list_request(authorization)
    rows = [("32 addresses", [f"127.0.0.{2 + i}" for i in range(phones)]),
            ("one address", ["127.0.0.2"] * phones)]
    figures, misses = [], []
    for name, sources in rows:
        fresh = reset_peak(pid)
        before = rss_mib(pid, "VmRSS")
        stop = threading.Event()
        readers = []
        start = time.monotonic()
        for i, source in enumerate(sources):
            time.sleep(max(0.0, start + i * interval - time.monotonic()))
            reader = PacedReader(port, source, request, rate, stop, seconds=limit)
            reader.start()
            readers.append(reader)
        for reader in readers:
            reader.join(max(1.0, start + len(sources) * interval + limit + 45 - time.monotonic()))
        stop.set()
        if server_ended(pid):
            return "failed: the server ended during the probe"
        peak = rss_mib(pid)
        failed = [r for r in readers if r.error is not None and r.mine is None]
        if failed:
            return f"failed: a phone from {failed[0].source} could not ask ({failed[0].error})"
        served_readers = [r for r in readers if r.served()]
        times = sorted(r.took for r in served_readers)
        lines = access_lines(console, {f"{r.source}:{r.mine}" for r in readers}, wait=10) if console else {}
        logged = {}
        for reader in readers:
            line = lines.get(f"{reader.source}:{reader.mine}")
            key = "no line" if line is None else f"{line.get('status')} {line.get('outcome') or 'whole'}"
            logged[key] = logged.get(key, 0) + 1
        others = {}
        for reader in readers:
            if not reader.served():
                key = f"{status_of(reader.head) or 'no answer'} {reader.ending()}".split(" at ")[0]
                others[key] = others.get(key, 0) + 1
        print(f"plain-readers {name}: served {len(served_readers)}/{len(readers)}"
              f"{f' in {times[0]:.0f}-{times[-1]:.0f} s' if times else ''}"
              f"{'; not served: ' + ', '.join(f'{n} {k}' for k, n in others.items()) if others else ''}; "
              f"server's lines: {', '.join(f'{n} {k}' for k, n in sorted(logged.items()))}; "
              f"peak {peak:.0f} MiB{'' if fresh else ' (since the start: clear_refs refused)'} from {before:.0f} "
              f"MiB at the row's start, of a {budget:.0f} MiB budget", flush=True)
        figures.append(f"{name} {len(served_readers)}/{len(readers)}, peak {peak:.0f} MiB")
        if len(served_readers) < len(readers) or peak >= budget / 4:
            misses.append(name)
        time.sleep(5)  # the last answers' memory goes back before the next row's peak is taken
    goal = f"goal 32/32, < {budget / 4:.0f} MiB"
    return "; ".join(figures) + f" ({goal}{': MISS ' + ', '.join(misses) if misses else ''})"


def stop_image_reader(port, pid, authorization, photos=20):
    """A stop beside a reader that reads nothing of a large photo list: GET /v1/regocorrenciaimagens/0 (every
    photo) is asked once while arqregoco_img is small, so that the server knows its list as small and lets it
    skip the line; then 20 photos of 1 MiB of Base64 text each are stored (psql, marked in descricao), a
    client from 127.0.0.3 asks for the list and reads nothing, and once its first bytes are in that client's
    socket (and a second more) the server gets SIGTERM. Figure: seconds from SIGTERM until the process has
    ended, against the drain (KORVANTA_STOP_DRAIN, 5 s by default) plus a second, and the access line of the
    unread answer. The photos are deleted again at the end."""
    console = console_log(pid)
    drain = server_setting(pid, "KORVANTA_STOP_DRAIN", 5)
    tag = f"stop-image-reader {os.getpid()}.{int(time.time())}"
    request = list_request(authorization, b"/v1/regocorrenciaimagens/0")
    reader = None
    try:
        database("delete from arqregoco_img where descricao like 'stop-image-reader %'")
        answer, _ = exchange(port, "127.0.0.2", request, 30)
        if not served(answer):
            return f"failed: the photo list, still small, got {first_line(answer)}"
        small = len(answer)
        # Base64 of 786,432 bytes: 1,048,576 characters a photo.
        database("insert into arqregoco_img (idregoco, descricao, imagem, status, sincronizarapp) "
                 f"select 0, '{tag}', translate(encode(decode(repeat(md5(i::text), 49152), 'hex'), 'base64'), "
                 f"E'\\n', ''), 'A', 'S' from generate_series(1, {photos}) as i")
        stored = int(database("select coalesce(sum(length(imagem)), 0) from arqregoco_img"))
        reader = open_from(port, "127.0.0.3", 10)
        mine = reader.getsockname()[1]
        reader.sendall(request)
        asked = time.monotonic()
        waiting = 0
        while time.monotonic() - asked < 60 and not server_ended(pid):
            waiting = struct.unpack("i", fcntl.ioctl(reader.fileno(), termios.FIONREAD, b"\0\0\0\0"))[0]
            if waiting:
                break
            time.sleep(0.05)
        if not waiting:
            return "failed: nothing of the answer had come 60 s after asking"
        began = time.monotonic() - asked
        time.sleep(1)  # the server's writes now wait for the reader
        start = time.monotonic()
        os.kill(pid, signal.SIGTERM)
        took = seconds_until_ended(pid, start, 60)
        try:
            reader.settimeout(1)
            head = reader.recv(4096)  # the beginning of the answer, queued here unread
        except OSError:
            head = b""
    except (RuntimeError, ValueError, subprocess.TimeoutExpired) as error:
        return f"failed: {error}"
    except OSError as error:
        return f"failed: {error.strerror or error}"
    finally:
        if reader is not None:
            reader.close()
        try:
            database(f"delete from arqregoco_img where descricao = '{tag}'")
        except (RuntimeError, subprocess.TimeoutExpired) as error:
            print(f"stop-image-reader: the photos were not deleted: {error}", flush=True)
    line = access_lines(console, {f"127.0.0.3:{mine}"}, wait=2).get(f"127.0.0.3:{mine}") if console else None
    print(f"stop-image-reader: the list was {small:,} bytes while small, then {stored:,} bytes of photos; the answer "
          f"({first_line(head)}) began {began:.1f} s after asking, SIGTERM 1 s later; the process ended "
          f"{took:.1f} s after it; server: {access_text(line)}", flush=True)
    within = drain + 1
    if took >= 60:
        return f"still running 60 s after SIGTERM (goal within {within:g} s): MISS"
    return f"ended {took:.1f} s after SIGTERM (goal within {within:g} s{'' if took <= within else ': MISS'})"

PROBES = {
    "idle-storm": idle_storm,
    "trickled-bodies": trickled_bodies,
    "fast-sender": fast_sender,
    "non-reading": lambda port, pid, authorization: non_reading(port, pid, authorization, False),
    "non-reading-gzip": lambda port, pid, authorization: non_reading(port, pid, authorization, True),
    "large-unauthenticated": large_unauthenticated,
    "gzip-lists": gzip_lists,
    "stop-slow-readers": stop_slow_readers,
    "heads-with-credentials": heads_with_credentials,
    "flood": lambda port, pid, authorization: flood_with_goal(port, pid, authorization, False),
    "flood-proxy": lambda port, pid, authorization: flood_with_goal(port, pid, authorization, True),
    "slow-reader": slow_reader,
    "guessing": guessing,
    "declared-bodies": declared_bodies,
    "plain-readers-one-address": plain_readers_one_address,
    "photos-at-once": photos_at_once,
    "poor-links": poor_links,
    "plain-readers": plain_readers,
    "stop-image-reader": stop_image_reader,
}

# The server environment a probe needs beside scripts/probe's, as "KEY=VALUE ..." (scripts/probe starts
# the probe's server with it).
# Settings a probe's server is started with, beside the run's own: "NAME=value" separated by blanks.
PROBE_ENV = {
    "flood-proxy": "KORVANTA_TRUSTED_PROXIES=127.0.0.1",
    # Connections reused, as a deployment that expects a rush runs it: the guesser's best rate.
    "guessing": "KORVANTA_DB_POOL_SIZE=32",
    # Their figures count whose requests were served: the access lines (in the server's console, which
    # scripts/probe keeps) tell what each of the others met.
    "declared-bodies": "KORVANTA_ACCESS_LOG=1",
    "plain-readers-one-address": "KORVANTA_ACCESS_LOG=1",
    "photos-at-once": "KORVANTA_ACCESS_LOG=1",
    # Each reader's figure is set beside the server's own account of its answer, its access line.
    "poor-links": "KORVANTA_ACCESS_LOG=1",
    "plain-readers": "KORVANTA_ACCESS_LOG=1",
    "stop-image-reader": "KORVANTA_ACCESS_LOG=1",
}

if __name__ == "__main__":
    if sys.argv[1] == "--env":
        print(PROBE_ENV.get(sys.argv[2], ""), flush=True)
        sys.exit(0)
    probe, port, pid, authorization = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4].encode()
    print(PROBES[probe](port, pid, authorization), flush=True)
