"""The programs a Python script runs, ended before what they write into
goes. Python ends at SIGTERM or SIGHUP at once (its `finally` and `with`
blocks never run, and the programs it started go on writing into folders
nobody removes), and SIGINT raises KeyboardInterrupt at whatever line the
main thread is on, inside the threading machinery too, while the programs
may run on worker threads.

So `run_main(main)` takes SIGINT, SIGTERM and SIGHUP (a signal the script
was started ignoring, SIGHUP under nohup, stays ignored) on a watcher
thread of its own, which ends every running program's process group
(SIGTERM, which the programs answer by taking away what they made, then
SIGKILL after GRACE_SECONDS) and waits for each. Nothing is raised
asynchronously: the ended programs' `run` raises Stopped, as does any `run`
asked for afterwards, so the script unwinds through its `finally` and
`with` blocks from where it waits on them, and then ends by the signal's
default action, so its exit status says how it ended.

- `run(args, timeout, ...)` runs one program in a process group of its own
  (what it starts goes with it) and answers (returncode, stdout, stderr),
  returncode None when it did not end within `timeout` (the group is ended
  then);
- `start(args, ...)` starts a program the caller waits for and ends itself
  (a server), ended with the others on a signal.
"""
import os
import signal
import subprocess
import threading
import time

GRACE_SECONDS = 20

_lock = threading.Lock()
_running = []
_ended_by = None  # the signal that ended the script, once one came


class Stopped(Exception):
    """A signal ended the script: the program was ended, or not started."""


def _signal_group(process, signum):
    # Once the program was waited for, its number may name another's group.
    if process.poll() is not None:
        return
    try:
        os.killpg(process.pid, signum)
    except ProcessLookupError:
        pass


def _end_group(process):
    """SIGTERM to the group, then SIGKILL once the grace is over; waits."""
    _signal_group(process, signal.SIGTERM)
    try:
        process.wait(timeout=GRACE_SECONDS)
    except subprocess.TimeoutExpired:
        _signal_group(process, signal.SIGKILL)
    process.wait()


def _stop(signum):
    global _ended_by
    with _lock:
        if _ended_by is None:
            _ended_by = signum
        running = list(_running)
    for process in running:
        _signal_group(process, signal.SIGTERM)
    for process in running:
        _end_group(process)


def start(args, **popen_options):
    with _lock:
        if _ended_by is not None:
            raise Stopped(args[0])
        process = subprocess.Popen(args, start_new_session=True, **popen_options)
        _running.append(process)
    return process


def run(args, timeout, env=None, stdout=subprocess.PIPE):
    process = start(args, stdout=stdout, stderr=subprocess.PIPE, env=env)
    try:
        out, err = process.communicate(timeout=timeout)
        returncode = process.returncode
    except subprocess.TimeoutExpired:
        _end_group(process)
        process.communicate()
        out, err, returncode = None, b"", None
    finally:
        with _lock:
            _running.remove(process)
    if _ended_by is not None:
        raise Stopped(args[0])
    return returncode, out or b"", err


def stopped():
    """Whether a signal ended the script: work not begun need not begin."""
    return _ended_by is not None


def _watch(wakeup):
    while True:
        signum = os.read(wakeup, 1)[0]
        _stop(signum)


def run_main(main):
    """main()'s value; ended by SIGINT, SIGTERM or SIGHUP as said above."""
    taken = []
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(signum) in (signal.SIG_DFL, signal.default_int_handler):
            signal.signal(signum, lambda *_: None)  # the wakeup below says it
            taken.append(signum)
    if taken:
        wakeup, notify = os.pipe()
        os.set_blocking(notify, False)
        signal.set_wakeup_fd(notify, warn_on_full_buffer=False)
        # Waits on the pipe for the life of the script; it holds nothing
        # that needs to be let go.
        threading.Thread(target=_watch, args=(wakeup,), daemon=True, name="children-watch").start()
    try:
        return main()
    except Stopped:
        return None
    finally:
        if _ended_by is not None:
            signal.signal(_ended_by, signal.SIG_DFL)
            os.kill(os.getpid(), _ended_by)
            time.sleep(1)  # the signal ends the process before this returns
            os._exit(128 + _ended_by)
