"""A command run as a terminal runs a job, for tests of how a command takes Ctrl-C and SIGTERM.

The job gets a session and process group of its own, as a shell gives a foreground job, so that a
signal to its group is what a terminal's Ctrl-C sends. This process becomes a subreaper: whatever the
job starts and leaves behind is re-parented here instead of to init, so `leftovers` finds it however it
was started.
"""

import ctypes
import os
import queue
import signal
import subprocess
import threading
import time

_LIBC = ctypes.CDLL("libc.so.6", use_errno=True)
_PR_SET_CHILD_SUBREAPER = 36


def adopt_orphans():
    if _LIBC.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def living_children(of=None):
    """{pid: command name} of the processes whose parent is `of` (this process), zombies left out."""
    of = os.getpid() if of is None else of
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1 : stat.rindex(")")]
        state, parent = stat[stat.rindex(")") + 2 :].split()[:2]
        if int(parent) == of and state != "Z":
            found[int(entry)] = name
    return found


def descendants(of):
    """{pid: command name} of every living process below `of`."""
    found, queue_ = {}, [of]
    while queue_:
        children = living_children(queue_.pop())
        found.update(children)
        queue_.extend(children)
    return found


class Job:
    def __init__(self, cmd, env=None):
        self.started = time.monotonic()
        self.proc = subprocess.Popen([str(c) for c in cmd], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, text=True, errors="replace", env=env,
                                     start_new_session=True)
        self.lines = []
        self._queue = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))
            self._queue.put(line.rstrip("\n"))
        self._queue.put(None)

    def wait_until(self, ready, timeout):
        """Waits until ready(line) holds for a line of the job's output (or, for ready(None), at any
        moment); False when the job ended or the time ran out first."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self._queue.get(timeout=0.05)
            except queue.Empty:
                line = ""
            if line is None:
                return False
            if ready(line or None):
                return True
        return False

    def interrupt(self, signum, whole_group):
        """Ctrl-C as a terminal sends it (the whole foreground group), or a signal to the job alone."""
        self.signalled = time.monotonic()
        if whole_group:
            os.killpg(self.proc.pid, signum)
        else:
            self.proc.send_signal(signum)

    def finish(self, timeout):
        """(exit status, seconds from the signal to the exit), or (None, ...) when it did not end in time;
        a job still running is then killed with its group."""
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
            status = None
        took = time.monotonic() - getattr(self, "signalled", self.started)
        self._reader.join(5.0)  # a process the job left behind may hold its output open
        if not self._reader.is_alive():
            self.proc.stdout.close()
        return status, took

    def end(self):
        """Ends a job the test gave up on: SIGTERM to its group, SIGKILL 10 s later."""
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.finish(10.0)

    def output(self):
        return "\n".join(self.lines)


def leftovers(besides=(), settle=1.0):
    """What is still running of what this process started, besides the given pids: a process that is
    on its way out (SIGKILL sent as its parent died) gets `settle` seconds to go."""
    deadline = time.monotonic() + settle
    while True:
        left = {pid: name for pid, name in living_children().items() if pid not in besides}
        if not left or time.monotonic() > deadline:
            return left
        time.sleep(0.1)
