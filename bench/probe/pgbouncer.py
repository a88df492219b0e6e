#!/usr/bin/env python3
"""Postings beside lists through PgBouncer: 64 clients for 30 s against one running ServidorKorvanta whose
database port is PgBouncer's (transaction pooling, a small pool). 58 of them loop GET /v1/fazenda, 6 loop
POST /v1/aplicacao/sincronizar with a posting of 10 items and 5 plots; each request on a connection of its
own, as the app makes them. Then the closes PgBouncer logged for query_wait_timeout: a client that waited
for a server connection longer than that. Used by scripts/probe, which starts PgBouncer and the server.

    pgbouncer.py PORT AUTHORIZATION PGBOUNCER_LOG

Prints one line: lists served and failed, postings stored and failed (the error text, or no whole answer),
the closes, and the requests turned away because 32 were in progress (they are tried again). When nothing
at all succeeded, or PgBouncer's log cannot be read, it prints why on stderr and exits with status 1.
"""
import json
import socket
import sys
import threading
import time

LIST_CLIENTS = 58
POSTING_CLIENTS = 6
SECONDS = 30
ANSWER_TIMEOUT = 60  # a request without its whole answer by then counts as not answered
TOO_MANY = b"Maximum number of concurrent connections exceeded."
SUCESSO = b'{"mensagem":"SUCESSO"}'
ERRO = b'{"mensagem":"ERRO"}'
CLOSE = "closing because: query_wait_timeout"


def posting_body():
    """The posting of scripts/bench (write_upload_bodies): members holding JSON texts, the device's forms."""
    lancamento = {"NUMCOMPESO": 1, "IMEI": "351234567890123", "TIPLAN": 1, "DATLAN": "15/03/2023",
                  "HORLAN": "07:30", "CODCICLO": 1, "CODFUN": "0042", "NOMFUN": "José Antônio", "CODBEM": 8,
                  "NOMBEM": "Pulverizador Jacto", "ANOTACAO": "Aplicação preventiva", "TIPTALHAO": "T",
                  "status": "N"}
    itens = [{"CODPRODID": i, "QTDPRO": 12.5 + i, "CODDEP": 1, "NOMDEP": "Depósito Central",
              "ANOTACAO": f"Dose recomendada nº {i}", "CODETAPA": 2, "QTDHA": 3.25, "QTDPORHA": 1.5,
              "SITLAN": "A", "status": "N"} for i in range(1, 11)]
    talhoes = [{"CODNOME": f"T0{i}", "QTD": 10 * i, "status": "N"} for i in range(1, 6)]
    return json.dumps({"lancamento": json.dumps(lancamento, ensure_ascii=False),
                       "itens": json.dumps(itens, ensure_ascii=False),
                       "talhoes": json.dumps(talhoes, ensure_ascii=False)}, ensure_ascii=False).encode()


def exchange(port, request):
    """Sends `request` on a new connection and reads until the server closes it: (status, head, body), status
    0 when no whole answer came (refused, reset, cut short, or not within ANSWER_TIMEOUT)."""
    deadline = time.monotonic() + ANSWER_TIMEOUT
    data = b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=ANSWER_TIMEOUT) as s:
            s.sendall(request)
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    return 0, b"", b"no whole answer within %d s" % ANSWER_TIMEOUT
                s.settimeout(left)
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
    except OSError as error:
        return 0, b"", str(error).encode()
    head, separator, body = data.partition(b"\r\n\r\n")
    parts = head.split(b" ", 2)
    if not separator or len(parts) < 2 or not parts[1].isdigit():
        return 0, head, b"no answer head: " + data[:100]
    lower = head.lower()
    if b"\r\ntransfer-encoding: chunked" in lower:
        if not body.endswith(b"0\r\n\r\n"):
            return 0, head, b"chunked answer cut short"
    else:
        for line in lower.split(b"\r\n"):
            if line.startswith(b"content-length:") and int(line.split(b":", 1)[1]) != len(body):
                return 0, head, b"answer cut short"
    return int(parts[1]), head, body


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}
        self.first_failure = None

    def add(self, name, answer=None):
        with self.lock:
            self.counts[name] = self.counts.get(name, 0) + 1
            if answer is not None and self.first_failure is None:
                status, _, body = answer
                self.first_failure = f"{name}: status {status}, {body[:120]!r}"

    def __getitem__(self, name):
        return self.counts.get(name, 0)


def client(port, request, success, kind, tally, end):
    while time.monotonic() < end:
        answer = exchange(port, request)
        status, _, body = answer
        if status == 500 and TOO_MANY in body:
            tally.add("turned away")
            time.sleep(0.1)  # as the app, which tries again a little later
        elif status == 200 and success(body):
            tally.add(kind + " ok")
        elif kind == "posting" and status == 200 and body == ERRO:
            tally.add("posting erro", answer)
        elif status == 0:
            tally.add(kind + " unanswered", answer)
        else:
            tally.add(kind + " other", answer)


def main():
    port, authorization, log_path = int(sys.argv[1]), sys.argv[2].encode(), sys.argv[3]
    head = b"Host: 127.0.0.1\r\nAuthorization: " + authorization + b"\r\nConnection: close\r\n"
    list_request = b"GET /v1/fazenda HTTP/1.1\r\n" + head + b"\r\n"
    body = posting_body()
    posting_request = (b"POST /v1/aplicacao/sincronizar HTTP/1.1\r\n" + head +
                       b"Content-Type: application/json\r\nContent-Length: " + str(len(body)).encode() +
                       b"\r\n\r\n" + body)

    tally = Tally()
    end = time.monotonic() + SECONDS
    threads = [threading.Thread(target=client, daemon=True,
                                args=(port, list_request, lambda b: b.lstrip().startswith(b"["), "list",
                                      tally, end))
               for _ in range(LIST_CLIENTS)]
    threads += [threading.Thread(target=client, daemon=True,
                                 args=(port, posting_request, lambda b: b == SUCESSO, "posting", tally, end))
                for _ in range(POSTING_CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(end - time.monotonic() + ANSWER_TIMEOUT + 30)
    stuck = sum(1 for t in threads if t.is_alive())  # never without ANSWER_TIMEOUT failing; kept honest anyway

    try:
        with open(log_path, encoding="utf-8", errors="replace") as log:
            closes = sum(1 for line in log if CLOSE in line)
    except OSError as error:
        print(f"PgBouncer's log could not be read: {error}", file=sys.stderr)
        return 1

    lists_failed = tally["list unanswered"] + tally["list other"]
    postings_failed = tally["posting erro"] + tally["posting unanswered"] + tally["posting other"]
    if tally["list ok"] == 0 and tally["posting ok"] == 0:
        print(f"no list served and no posting stored; first failure: {tally.first_failure}", file=sys.stderr)
        return 1
    detail = f"{tally['posting erro']} ERRO, {tally['posting unanswered']} not answered"
    if tally["posting other"]:
        detail += f", {tally['posting other']} other"
    line = (f"lists {tally['list ok']} served, {lists_failed} failed; postings {tally['posting ok']} stored, "
            f"{postings_failed} failed ({detail}); {closes} query_wait_timeout closes; "
            f"{tally['turned away']} turned away at 32 in progress")
    if stuck:
        line += f"; {stuck} clients still waiting at the end"
    print(line, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
