#!/usr/bin/env python3
"""Opens N keep-alive connections to one URL and has each ask as fast as it
is answered for a fixed time; prints how many answers every connection got.
wrk reports totals only, which hide connections that a server starves.

Usage: server_fairness.py URL KEY CONNECTIONS SECONDS MIN_ANSWERS
Exit 1 when any connection got fewer than MIN_ANSWERS answers."""
import http.client
import os
import sys
import threading
import time
import urllib.parse

sys.dont_write_bytecode = True  # no __pycache__ left beside the scripts
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "lib"))
from command_line import UsageParser  # noqa: E402


def main():
    parser = UsageParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("url")
    parser.add_argument("key")
    parser.add_argument("connections", type=int)
    parser.add_argument("seconds", type=float)
    parser.add_argument("min_answers", type=int)
    args = parser.parse_args()
    url, key, n, seconds, minimum = args.url, args.key, args.connections, args.seconds, args.min_answers
    parts = urllib.parse.urlsplit(url)
    target = parts.path + ("?" + parts.query if parts.query else "")
    counts = [0] * n
    errors = [0] * n
    start = threading.Barrier(n + 1)
    deadline = [0.0]

    def client(i):
        conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=seconds + 5)
        start.wait()
        while time.monotonic() < deadline[0]:
            try:
                conn.request("GET", target, headers={"X-API-Key": key})
                resp = conn.getresponse()
                resp.read()
                if resp.status == 200:
                    counts[i] += 1
                else:
                    errors[i] += 1
            except (OSError, http.client.HTTPException):
                errors[i] += 1
                conn.close()
                conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=seconds + 5)
        conn.close()

    threads = [threading.Thread(target=client, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    deadline[0] = time.monotonic() + seconds
    start.wait()
    for t in threads:
        t.join(seconds + 30)
    ordered = sorted(counts)
    print(f"per-connection answers over {seconds:g} s, {n} connections: min {ordered[0]}, "
          f"median {ordered[n // 2]}, max {ordered[-1]}, total {sum(counts)}, errors {sum(errors)}")
    return 0 if ordered[0] >= minimum else 1


if __name__ == "__main__":
    sys.exit(main())
