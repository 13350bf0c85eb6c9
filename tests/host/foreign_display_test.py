#!/usr/bin/python3
"""The host checks stand alone on a machine with other X servers: the LV2 check under jalv and JUCE's
own hosting of the VST3 and the LV2 pass while an unrelated Xvfb on :0, the display a process with no
DISPLAY opens, is started and killed again and again during them.

  foreign_display_test.py ROUNDTRIP_TOOL LV2_FOLDER PLUGIN_URI PLUGIN_HOST VST3_BUNDLE

It runs in mount and network namespaces of its own, where the X servers' sockets and locks under /tmp
are its own and the rest of /tmp is the machine's, so that :0 there is its own to start and kill
whatever displays the machine has (X servers keep their sockets and locks under /tmp and their abstract
sockets in the network namespace), and the checkout, the build and the temporary directory stay
reachable wherever they are.
"""

import os
import pathlib
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests/support"))

import private_tmp  # noqa: E402

ROUNDTRIP = ROOT / "tests/host/jalv_roundtrip.sh"
OWN_DISPLAY = ROOT / "tests/support/own_display.py"
ARGS = []
CHECK_TIMEOUT = 90.0


def answers():
    """Whether an X server listens on :0 (its abstract socket, which goes with the server)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
        try:
            probe.connect("\0/tmp/.X11-unix/X0")
            return True
        except OSError:
            return False


class UnrelatedDisplay(threading.Thread):
    """Xvfb on :0, started, held for a moment and killed, over and over until told to stop. Records
    when each one was killed."""

    def __init__(self):
        super().__init__(daemon=True)
        self.kills = []
        self.stopping = threading.Event()
        self.up = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            server = subprocess.Popen(["Xvfb", ":0", "-nolisten", "tcp"], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 10.0
            while not answers() and time.monotonic() < deadline:
                if server.poll() is not None:
                    break
                time.sleep(0.02)
            if server.poll() is None:
                self.up.set()
                self.stopping.wait(0.7)
            server.kill()
            server.wait()
            self.kills.append(time.monotonic())
            # A killed server leaves its socket and lock behind; the next one takes them over.
            time.sleep(0.1)


class ForeignDisplay(unittest.TestCase):
    def test_host_checks_pass_while_display_zero_comes_and_goes(self):
        tool, lv2, uri, host, vst3 = ARGS
        checks = {
            "jalv (LV2)": ["bash", ROUNDTRIP, tool, lv2, uri],
            "JUCE host (VST3)": [sys.executable, OWN_DISPLAY, host, "vst3", vst3],
            "JUCE host (LV2)": [sys.executable, OWN_DISPLAY, host, "lv2", lv2, uri],
        }
        # As a process started with no DISPLAY: the checks must choose their display themselves.
        env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        unrelated = UnrelatedDisplay()
        unrelated.start()
        self.assertTrue(unrelated.up.wait(15.0), "the unrelated Xvfb on :0 never started")
        # A check quicker than the display's round is run again until the display was killed during
        # one of its runs; every run must pass.
        runs, results = {}, {}  # name: (started, log, process); name: (status, output, runs, kills)
        counts = dict.fromkeys(checks, 0)
        logs = tempfile.TemporaryDirectory()

        def start(name):
            log = open(pathlib.Path(logs.name, f"{len(counts)}-{counts[name]}.log"), "w+")
            counts[name] += 1
            runs[name] = (time.monotonic(), log, subprocess.Popen([str(c) for c in checks[name]], env=env,
                                                                  stdout=log, stderr=subprocess.STDOUT))

        try:
            for name in checks:
                start(name)
            deadline = time.monotonic() + CHECK_TIMEOUT
            while len(results) < len(checks) and time.monotonic() < deadline:
                for name, (started, log, proc) in list(runs.items()):
                    if name in results or proc.poll() is None:
                        continue
                    ended = time.monotonic()
                    log.seek(0)
                    said = log.read()
                    log.close()
                    kills = [t for t in unrelated.kills if started < t < ended]
                    if proc.returncode != 0 or kills:
                        results[name] = (proc.returncode, said, counts[name], len(kills))
                    else:
                        start(name)
                time.sleep(0.05)
        finally:
            unrelated.stopping.set()
            unrelated.join(15.0)
            for _, log, proc in runs.values():
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
                log.close()
            logs.cleanup()

        for name in checks:
            with self.subTest(name):
                # The unrelated display must have gone away while the check ran, or this shows nothing.
                self.assertIn(name, results, f"{name} was not seen through a kill of the unrelated display within "
                                             f"{CHECK_TIMEOUT} s ({counts[name]} runs)")
                status, said, count, kills = results[name]
                self.assertEqual(status, 0, f"{name} failed:\n{said}")
                print(f"{name}: the unrelated Xvfb on :0 was killed {kills} times during its run {count}")


# What makes :0 an X server's: its socket directory, its lock and the lock's draft.
X_SERVER_FILES = [".X11-unix", ".X*-lock", ".tX*-lock"]


if __name__ == "__main__":
    private_tmp.rerun_in_own_namespaces("ZOV_FOREIGN_DISPLAY_CHILD", ["-n"], leave_out=X_SERVER_FILES)
    ARGS[:] = sys.argv[1:6]
    unittest.main(argv=sys.argv[:1] + sys.argv[6:], verbosity=2)
