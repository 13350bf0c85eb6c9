#!/usr/bin/python3
"""Runs a command on a virtual display of its own, which no other X server on the machine can stand in
for and which goes away with the command, however it ends.

  own_display.py [--screen WxHxD] COMMAND [ARGS...]

The Xvfb takes the first display number no other server holds (-displayfd) and listens on no TCP
port, so it needs no authority file that could be left in the temporary directory; it removes its
socket and lock as it ends. The command runs with DISPLAY naming it. The command's exit status is this one's. SIGINT,
SIGTERM or SIGHUP is passed to the command, which gets 5 s to end before SIGKILL; then the server is
ended and this exits 128 + the signal's number. Both die with this process if it is killed outright.
"""

import ctypes
import os
import select
import signal
import subprocess
import sys
import time

START_TIMEOUT = 20.0
GRACE = 5.0

_LIBC = ctypes.CDLL("libc.so.6", use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    _LIBC.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


def _end(proc, signum, grace):
    if proc.poll() is None:
        proc.send_signal(signum)
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def start_server(screen, given_up):
    """(the Xvfb, its display name), or (the Xvfb, None) when it did not start in time or given_up()."""
    read_end, write_end = os.pipe()
    try:
        # A session of its own: a terminal's Ctrl-C reaches the command, which may still need its display
        # while it ends; the server is ended after it.
        server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp",
                                   "-screen", "0", screen], stdin=subprocess.DEVNULL, pass_fds=(write_end,),
                                  start_new_session=True, preexec_fn=_die_with_parent)
    finally:
        os.close(write_end)
    number = b""
    deadline = time.monotonic() + START_TIMEOUT
    with os.fdopen(read_end, "rb", buffering=0) as pipe:
        while not number.endswith(b"\n"):
            if given_up() or time.monotonic() > deadline:
                break
            if not select.select([pipe], [], [], 0.1)[0]:
                continue
            chunk = pipe.read(16)
            if not chunk:
                break
            number += chunk
    if not number.strip().isdigit():
        return server, None
    return server, ":" + number.decode().strip()


def main(argv):
    screen = "1024x768x24"
    if len(argv) >= 2 and argv[0] == "--screen":
        screen, argv = argv[1], argv[2:]
    if not argv:
        print("usage: own_display.py [--screen WxHxD] COMMAND [ARGS...]", file=sys.stderr)
        return 2

    caught = []
    command = None

    def on_signal(signum, _frame):
        caught.append(signum)
        if command is not None and command.poll() is None:
            command.send_signal(signum)

    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, on_signal)

    server, display = start_server(screen, lambda: bool(caught))
    try:
        if caught:
            return 128 + caught[0]
        if display is None:
            print("own_display: Xvfb did not start", file=sys.stderr)
            return 1
        command = subprocess.Popen(argv, env=dict(os.environ, DISPLAY=display), preexec_fn=_die_with_parent)
        if caught:  # a signal that came while the command was being started
            command.send_signal(caught[0])
        given_up_at = None
        while command.poll() is None:
            if caught and given_up_at is None:
                given_up_at = time.monotonic() + GRACE
            if given_up_at is not None and time.monotonic() > given_up_at:
                command.kill()
            try:
                command.wait(0.1)
            except subprocess.TimeoutExpired:
                pass
        if caught:
            return 128 + caught[0]
        status = command.returncode
        return 128 - status if status < 0 else status
    finally:
        if command is not None:
            _end(command, signal.SIGTERM, GRACE)
        _end(server, signal.SIGTERM, GRACE)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
