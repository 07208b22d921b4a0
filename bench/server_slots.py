#!/usr/bin/env python3
"""Connection slots of qorv-server under idle clients: starts the server on
loopback with its caps (MAX_CONNECTIONS in all, PER_CLIENT per address),
has 5 loopback addresses (127.0.0.2 to 127.0.0.6) hold as many idle
connections as the per-address cap allows, opening a new one whenever one
is closed, and meanwhile polls GET /api/v1/health from 127.0.0.1, each poll
on a new connection. Prints the share of polls answered 200 and their
latency (connect to complete answer: median, 99th percentile, worst).

Usage: server_slots.py PROGRAM [SECONDS] [MAX_CONNECTIONS] [PER_CLIENT]
Exit 1 when fewer than 99% of the polls were answered 200."""
import multiprocessing
import os
import re
import selectors
import socket
import subprocess
import sys
import tempfile
import time

ADDRESSES = [f"127.0.0.{i}" for i in range(2, 7)]
POLL_INTERVAL = 0.05
POLL_TIMEOUT = 10.0


def hold(port, per_client, seconds, report):
    """Keeps `per_client` idle connections open from each address until
    `seconds` have passed; reports (opened, closed by the server, most held)."""
    sel = selectors.DefaultSelector()
    held = {a: 0 for a in ADDRESSES}
    opened = closed = most = 0

    def open_one(address):
        nonlocal opened
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.bind((address, 0))
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            return
        sel.register(s, selectors.EVENT_READ, address)
        held[address] += 1
        opened += 1

    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for a in ADDRESSES:
            while held[a] < per_client:
                open_one(a)
        most = max(most, sum(held.values()))
        for key, _ in sel.select(timeout=0.05):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if data:
                continue  # a refusal's answer; its close follows
            sel.unregister(s)
            s.close()
            held[key.data] -= 1
            closed += 1
    for key in list(sel.get_map().values()):
        key.fileobj.close()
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


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    program = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 15.0
    total = int(sys.argv[3]) if len(sys.argv) > 3 else 1024
    per_client = int(sys.argv[4]) if len(sys.argv) > 4 else 256
    work = tempfile.mkdtemp()
    os.makedirs(os.path.join(work, "data"))
    with open(os.path.join(work, "settings.yaml"), "w") as f:
        f.write(f"port: 0\napi_keys: [bench-key-0123456789]\ndata_roots: [\"{work}/data\"]\n"
                f"max_connections: {total}\nmax_connections_per_client: {per_client}\n")
    log = open(os.path.join(work, "log"), "w+")
    server = subprocess.Popen([program, "--config", os.path.join(work, "settings.yaml")], stdout=subprocess.DEVNULL,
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
            print("server did not start")
            return 1

        warm_up = 3.0
        report = multiprocessing.Queue()
        holder = multiprocessing.Process(target=hold, args=(port, per_client, seconds + warm_up + 1, report))
        holder.start()
        time.sleep(warm_up)

        statuses, latencies = [], []
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            status, took = poll(port)
            statuses.append(status)
            latencies.append(took)
            time.sleep(POLL_INTERVAL)
        opened, closed, most = report.get(timeout=seconds + 60)
        holder.join(30)

        ok = sum(1 for s in statuses if s == 200)
        share = 100.0 * ok / len(statuses)
        ordered = sorted(latencies)
        others = {}
        for s in statuses:
            if s != 200:
                others[s] = others.get(s, 0) + 1
        print(f"caps: {total} connections in all, {per_client} per address; "
              f"idle holders from {len(ADDRESSES)} addresses, {seconds:g} s of polling")
        print(f"holders: opened {opened} connections, {closed} closed by the server, at most {most} held at once")
        print(f"/health polls on new connections: {ok} of {len(statuses)} answered 200 ({share:.2f}%)"
              + (f"; others {others}" if others else ""))
        print(f"latency: median {1000 * ordered[len(ordered) // 2]:.1f} ms, "
              f"p99 {1000 * ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]:.1f} ms, "
              f"worst {1000 * ordered[-1]:.1f} ms")
        return 0 if share >= 99.0 else 1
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


if __name__ == "__main__":
    sys.exit(main())
