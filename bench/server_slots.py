#!/usr/bin/env python3
"""Connection slots of qorv-server under clients that hold sockets: starts
the server on loopback with its caps (MAX_CONNECTIONS in all, PER_CLIENT per
address), has 5 loopback addresses (127.0.0.2 to 127.0.0.6) hold as many
connections as the per-address cap allows, opening a new one whenever one is
closed, and meanwhile polls GET /api/v1/health from 127.0.0.1, each poll on a
new connection. The holders are, one run each:

  idle       connect and send nothing
  get-body   send a whole GET /api/v1/health head with Content-Length: 1000
             and then nothing (no key)
  load-body  the same with POST /api/v1/load (no key)
  pipeline   send 200 pipelined GET /docs at once (no key), read the
             answers and send the next 200 once all are in
  pipeline-unread  send batches of 200 pipelined GET /docs as long as the
             socket takes them, and never read

The pipelining holders open one connection per address more than the total
cap shares out (205 each for 1024), so together they pass it; the others
open as many as the per-address cap allows (--holding sets either).

Prints, per run, the share of polls answered 200, their latency (connect to
complete answer: median, 99th percentile, worst) and how fast the server's
log grew while polling: all lines, and those beyond the polls' own answers.

Usage: server_slots.py PROGRAM [SECONDS] [MAX_CONNECTIONS] [PER_CLIENT]
                       [--holders idle,get-body,load-body,pipeline,pipeline-unread]
                       [--holding N]
Exit 1 when fewer than 99% of the polls of a run were answered 200, or the
log grew faster than its bound: 3 lines per second beyond the polls' own
answers for holders that get no answer, and for the pipelining holders,
whose every request is answered, the server's bound on its access log
(1000 lines per 10 s, plus one of counts) with the connection events'."""
import argparse
import multiprocessing
import os
import re
import select
import selectors
import socket
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ left beside the scripts
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "lib"))
import children  # noqa: E402
from command_line import UsageParser  # noqa: E402

ADDRESSES = [f"127.0.0.{i}" for i in range(2, 7)]
POLL_INTERVAL = 0.05
POLL_TIMEOUT = 10.0
MIN_SHARE = 99.0
MAX_OTHER_LINES_PER_SECOND = 3.0
HOLDER_HEADS = {
    "idle": None,
    "get-body": b"GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n",
    "load-body": (b"POST /api/v1/load HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  b"Content-Length: 1000\r\n\r\n"),
}
PIPELINE_DEPTH = 200
PIPELINE_BATCH = b"GET /docs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" * PIPELINE_DEPTH
PIPELINING = {"pipeline": True, "pipeline-unread": False}  # kind: reads its answers
KINDS = list(HOLDER_HEADS) + list(PIPELINING)
# The server's bounds on its log: answers (access log) and connection events,
# each so many lines per interval plus one line of counts.
ACCESS_LINES_PER_SECOND = (1000 + 1) / 10.0
EVENT_LINES_PER_SECOND = (10 + 1) / 10.0
POLL_LINE = re.compile(r"GET /api/v1/health 200 ")
ANSWER_START = b"HTTP/1.1 "


def connect_from(address, port):
    """A non-blocking socket from `address` connecting to the server, or
    None when the connection cannot even be started."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    s.bind((address, 0))
    try:
        s.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    except OSError:
        s.close()
        return None
    return s


def hold(port, per_client, seconds, head, report):
    """Keeps `per_client` connections open from each address until `seconds`
    have passed, each sending `head` (if any) once connected; reports
    (opened, closed by the server, most held)."""
    sel = selectors.DefaultSelector()
    held = {a: 0 for a in ADDRESSES}
    opened = closed = most = 0

    def open_one(address):
        nonlocal opened
        s = connect_from(address, port)
        if s is None:
            return
        sel.register(s, selectors.EVENT_WRITE if head else selectors.EVENT_READ, address)
        held[address] += 1
        opened += 1

    def drop(s, address):
        nonlocal closed
        sel.unregister(s)
        s.close()
        held[address] -= 1
        closed += 1

    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for a in ADDRESSES:
            while held[a] < per_client:
                open_one(a)
        most = max(most, sum(held.values()))
        for key, events in sel.select(timeout=0.05):
            s = key.fileobj
            if events & selectors.EVENT_WRITE:
                try:
                    s.send(head)  # fits the socket buffer whole
                    sel.modify(s, selectors.EVENT_READ, key.data)
                except OSError:
                    drop(s, key.data)
                continue
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if data:
                continue  # a refusal's answer or "100 Continue"; a close follows or not
            drop(s, key.data)
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    report.put((opened, closed, most))


def hold_pipelining(port, per_address, seconds, read_answers, report):
    """Keeps `per_address` connections open from each address until
    `seconds` have passed, each pipelining PIPELINE_DEPTH GET /docs; with
    `read_answers` it reads them and sends the next batch once all are in,
    else it sends batch after batch while the socket takes them, never
    reads and only watches for the server's close. Reports
    (opened, closed by the server, most held)."""
    poller = select.poll()
    conns = {}  # fd: [socket, address, bytes still to send, answers awaited, tail of what was read]
    held = {a: 0 for a in ADDRESSES}
    opened = closed = most = 0
    watch_close = select.POLLRDHUP | select.POLLERR | select.POLLHUP

    def open_one(address):
        nonlocal opened
        s = connect_from(address, port)
        if s is None:
            return
        conns[s.fileno()] = [s, address, PIPELINE_BATCH, PIPELINE_DEPTH, b""]
        poller.register(s, select.POLLOUT | watch_close)
        held[address] += 1
        opened += 1

    def drop(fd):
        nonlocal closed
        s, address = conns.pop(fd)[:2]
        poller.unregister(fd)
        s.close()
        held[address] -= 1
        closed += 1

    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for a in ADDRESSES:
            while held[a] < per_address:
                open_one(a)
        most = max(most, sum(held.values()))
        for fd, events in poller.poll(50):
            c = conns.get(fd)
            if c is None:
                continue
            s = c[0]
            if events & select.POLLOUT and c[2]:
                try:
                    c[2] = c[2][s.send(c[2]):]
                except BlockingIOError:
                    pass
                except OSError:
                    drop(fd)
                    continue
                if not c[2]:
                    if read_answers:
                        poller.modify(fd, select.POLLIN | watch_close)
                    else:
                        c[2] = PIPELINE_BATCH
                continue
            if not read_answers or not events & select.POLLIN:
                if events & watch_close:
                    drop(fd)
                continue
            try:
                data = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                drop(fd)
                continue
            seen = c[4] + data
            c[3] -= seen.count(ANSWER_START)
            c[4] = seen[-(len(ANSWER_START) - 1):]
            if c[3] <= 0:
                c[2], c[3] = PIPELINE_BATCH, PIPELINE_DEPTH
                poller.modify(fd, select.POLLOUT | select.POLLIN | watch_close)
    for c in conns.values():
        c[0].close()
    report.put((opened, closed, most))


def poll(port):
    """One GET /api/v1/health on a new connection: (status, seconds)."""
    t0 = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=POLL_TIMEOUT) as s:
            s.sendall(b"GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            answer = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
    except OSError:
        return 0, time.monotonic() - t0
    m = re.match(rb"HTTP/1\.1 (\d{3}) ", answer)
    return (int(m.group(1)) if m else 0), time.monotonic() - t0


def log_lines(path):
    with open(path, "r", errors="replace") as f:
        return f.read().splitlines()


def run(program, holders, seconds, total, per_client, holding):
    """One server, one kind of holder, `holding` connections from each
    address: the measured figures as a dict, or None when the server did
    not start."""
    work = tempfile.mkdtemp()
    os.makedirs(os.path.join(work, "data"))
    with open(os.path.join(work, "settings.yaml"), "w") as f:
        f.write(f"port: 0\napi_keys: [bench-key-0123456789]\ndata_roots: [\"{work}/data\"]\n"
                f"max_connections: {total}\nmax_connections_per_client: {per_client}\n")
    log_path = os.path.join(work, "log")
    log = open(log_path, "w+")
    server = children.start([program, "--config", os.path.join(work, "settings.yaml")], stdout=subprocess.DEVNULL,
                            stderr=log)
    holder = None
    try:
        port = None
        for _ in range(100):
            log.seek(0)
            m = re.search(r"listening on http://127\.0\.0\.1:(\d+)", log.read())
            if m:
                port = int(m.group(1))
                break
            time.sleep(0.1)
        if port is None:
            return None

        warm_up = 3.0
        report = multiprocessing.Queue()
        if holders in PIPELINING:
            holder = multiprocessing.Process(target=hold_pipelining,
                                             args=(port, holding, seconds + warm_up + 1, PIPELINING[holders], report))
        else:
            holder = multiprocessing.Process(target=hold, args=(port, holding, seconds + warm_up + 1,
                                                                HOLDER_HEADS[holders], report))
        holder.start()
        time.sleep(warm_up)

        lines_before = len(log_lines(log_path))
        statuses, latencies = [], []
        t0 = time.monotonic()
        end = t0 + seconds
        while time.monotonic() < end:
            status, took = poll(port)
            statuses.append(status)
            latencies.append(took)
            time.sleep(POLL_INTERVAL)
        polled = time.monotonic() - t0
        grown = log_lines(log_path)[lines_before:]
        opened, closed, most = report.get(timeout=seconds + 60)
        holder.join(30)
        own = sum(1 for line in grown if POLL_LINE.search(line))
        return {"statuses": statuses, "latencies": sorted(latencies), "opened": opened, "closed": closed,
                "most": most, "polled": polled, "lines": len(grown), "own_lines": own}
    finally:
        if holder is not None and holder.is_alive():
            holder.terminate()
            holder.join(10)
        server.terminate()
        try:
            server.wait(60)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        log.close()
        subprocess.run(["rm", "-rf", work], check=False)


def main():
    parser = UsageParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program")
    parser.add_argument("seconds", nargs="?", type=float, default=15.0)
    parser.add_argument("max_connections", nargs="?", type=int, default=1024)
    parser.add_argument("per_client", nargs="?", type=int, default=256)
    parser.add_argument("--holders", default=",".join(KINDS),
                        help="comma-separated kinds of holder, one run each (default: all)")
    parser.add_argument("--holding", type=int, default=0,
                        help="connections held from each address (default: see above)")
    args = parser.parse_args()
    kinds = [k for k in args.holders.split(",") if k]
    unknown = [k for k in kinds if k not in KINDS]
    if unknown or not kinds:
        parser.error(f"unknown holder kind(s): {', '.join(unknown)}; choose from {', '.join(KINDS)}")

    print(f"caps: {args.max_connections} connections in all, {args.per_client} per address; "
          f"holders from {len(ADDRESSES)} addresses, {args.seconds:g} s of polling per run")
    failed = False
    for kind in kinds:
        holding = args.holding or (min(args.per_client, args.max_connections // len(ADDRESSES) + 1)
                                   if kind in PIPELINING else args.per_client)
        r = run(args.program, kind, args.seconds, args.max_connections, args.per_client, holding)
        if r is None:
            print(f"[{kind}] server did not start")
            return 1
        statuses, ordered = r["statuses"], r["latencies"]
        ok = sum(1 for s in statuses if s == 200)
        share = 100.0 * ok / len(statuses)
        others = {}
        for s in statuses:
            if s != 200:
                others[s] = others.get(s, 0) + 1
        rate = r["lines"] / r["polled"]
        other_rate = (r["lines"] - r["own_lines"]) / r["polled"]
        print(f"[{kind}] holders: {holding} per address; opened {r['opened']} connections, {r['closed']} closed by the server, "
              f"at most {r['most']} held at once")
        print(f"[{kind}] /health polls on new connections: {ok} of {len(statuses)} answered 200 ({share:.2f}%)"
              + (f"; others {others}" if others else ""))
        print(f"[{kind}] latency: median {1000 * ordered[len(ordered) // 2]:.1f} ms, "
              f"p99 {1000 * ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]:.1f} ms, "
              f"worst {1000 * ordered[-1]:.1f} ms")
        print(f"[{kind}] log: {r['lines']} lines in {r['polled']:.1f} s ({rate:.1f}/s), "
              f"{r['lines'] - r['own_lines']} beyond the polls' own answers ({other_rate:.2f}/s)")
        if kind in PIPELINING:
            grew_too_fast = rate > ACCESS_LINES_PER_SECOND + EVENT_LINES_PER_SECOND
        else:
            grew_too_fast = other_rate > MAX_OTHER_LINES_PER_SECOND
        failed |= share < MIN_SHARE or grew_too_fast
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(children.run_main(main))
