#!/usr/bin/env python3
"""Start-up of the programs timed as whole processes: each command is run
RUNS times (after one warm-up run) and the wall time from spawn to exit is
reported as minimum, median and maximum, with whether LibTorch was mapped
into the process (from the loader's own list, LD_DEBUG=libs).

Commands: `qorv --help`, `qorv info CONTAINER`, `qorv export CONTAINER`
of one frame, `qorv-server --help`. CONTAINER defaults to the demo's
output (make demo) and, where that is missing, to a container the program
encodes from tests/data/cbers4_crop in native mode first.

Usage: startup.py BUILD_DIR [--container FILE] [--runs N]
Exit 1 when a command fails."""
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ left beside the scripts
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "lib"))
import children  # noqa: E402
from command_line import UsageParser  # noqa: E402

DEMO = "/tmp/qorv_demo/auto/cbers4_awfi_24.qorv"
TIMEOUT = 120


def run(cmd, env=None):
    started = time.perf_counter()
    try:
        returncode, _, err = children.run(cmd, TIMEOUT, env=env, stdout=subprocess.DEVNULL)
    except OSError as e:
        sys.exit(f"startup: {' '.join(cmd)}: {e}")
    elapsed = time.perf_counter() - started
    if returncode is None:
        sys.exit(f"startup: {' '.join(cmd)}: timed out after {TIMEOUT} seconds")
    if returncode != 0:
        sys.exit(f"startup: {' '.join(cmd)} exited {returncode}: {err.decode()[-500:]}")
    return elapsed, err.decode(errors="replace")


def maps_libtorch(cmd):
    env = dict(os.environ, LD_DEBUG="libs")
    _, err = run(cmd, env)
    return re.search(r"calling init: \S*libtorch", err) is not None


def container_for(build, source_dir, work):
    if os.path.exists(DEMO):
        return DEMO
    out = os.path.join(work, "crop.qorv")
    crop = os.path.join(source_dir, "tests", "data", "cbers4_crop")
    cmd = [os.path.join(build, "qorv"), "auto-encode", crop, out, "--mode", "native_cpu"]
    try:
        returncode, _, err = children.run(cmd, 600, stdout=subprocess.DEVNULL)
    except OSError as e:
        sys.exit(f"startup: cannot encode the container to time: {e}")
    if returncode is None:
        sys.exit("startup: cannot encode the container to time: timed out after 600 seconds")
    if returncode != 0:
        sys.exit(f"startup: {' '.join(cmd)} exited {returncode}: {err.decode(errors='replace')[-500:]}")
    return out


def main():
    ap = UsageParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build")
    ap.add_argument("--container")
    ap.add_argument("--runs", type=int, default=20)
    a = ap.parse_args()
    source_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    qorv = os.path.join(a.build, "qorv")
    server = os.path.join(a.build, "qorv-server")
    with tempfile.TemporaryDirectory() as work:
        container = a.container or container_for(a.build, source_dir, work)
        commands = [
            ("qorv --help", [qorv, "--help"]),
            ("qorv info", [qorv, "info", container]),
            ("qorv export (1 frame)", [qorv, "export", container, os.path.join(work, "tifs"), "--time", "0"]),
            ("qorv-server --help", [server, "--help"]),
        ]
        print(f"container: {container}; {a.runs} runs each (after one warm-up)")
        print(f"{'command':<24}{'min s':>8}{'median s':>10}{'max s':>8}  libtorch")
        for name, cmd in commands:
            run(cmd)
            times = [run(cmd)[0] for _ in range(a.runs)]
            mapped = "mapped" if maps_libtorch(cmd) else "not mapped"
            print(f"{name:<24}{min(times):>8.3f}{statistics.median(times):>10.3f}{max(times):>8.3f}  {mapped}")


if __name__ == "__main__":
    children.run_main(main)
