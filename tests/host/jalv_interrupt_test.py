#!/usr/bin/python3
"""The jalv round trip (jalv_roundtrip.sh) never passes once interrupted: Ctrl-C from a terminal or
SIGTERM while the round trip runs ends it within 10 s with exit status 128 + the signal's number, one
line "interrupted: ...", and nothing it started left: no process (JACK server, jalv, the round-trip
tool), nothing in its temporary directory, nothing directly in /tmp (jalv makes a folder there whatever
TMPDIR says), and nothing of its JACK server in /dev/shm (its files, or its place in the machine's JACK
registry, which a server that does not shut down keeps for good).

It runs in a mount namespace of its own whose /tmp is the machine's but for what is made directly in it
(tests/support/private_tmp.py), so that what the round trip leaves there is told apart from what other
runs on the machine make meanwhile.

  jalv_interrupt_test.py ROUNDTRIP_TOOL LV2_FOLDER PLUGIN_URI
"""

import os
import pathlib
import signal
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests/support"))

from jack_leftovers import jack_leftovers  # noqa: E402
import private_tmp  # noqa: E402
import terminal_job  # noqa: E402

SCRIPT = ROOT / "tests/host/jalv_roundtrip.sh"
END_WITHIN = 10.0
ARGS = []


class InterruptedRoundTrip(unittest.TestCase):
    def test_signals(self):
        tool = pathlib.Path(ARGS[0]).name[:15]  # the kernel keeps 15 characters of a command's name
        cases = [
            # name, signal, to the terminal's whole group (Ctrl-C) or to the script alone
            ("Ctrl-C", signal.SIGINT, True),
            ("SIGTERM", signal.SIGTERM, False),
        ]
        for name, signum, whole_group in cases:
            made_before = set(private_tmp.made())
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                job = terminal_job.Job(["bash", SCRIPT] + ARGS, env=dict(os.environ, TMPDIR=tmp))
                try:
                    tool_runs = lambda _line: tool in terminal_job.descendants(job.proc.pid).values()
                    started = job.wait_until(tool_runs, 30.0)
                    self.assertTrue(started, f"the round trip never started:\n{job.output()}")
                    job.interrupt(signum, whole_group)
                    status, took = job.finish(30.0)
                finally:
                    job.end()
                said = job.output()
                self.assertEqual(status, 128 + signum, said)
                self.assertLessEqual(took, END_WITHIN, said)
                self.assertTrue(job.lines and job.lines[-1].startswith("interrupted: "), said)
                self.assertEqual(terminal_job.leftovers(), {}, said)
                self.assertEqual(os.listdir(tmp), [], said)
                made = set(private_tmp.made()) - made_before - {pathlib.Path(tmp).name}
                self.assertEqual(sorted(made), [], f"left directly in /tmp:\n{said}")
                # The script names its JACK server after its own process.
                self.assertEqual(jack_leftovers(f"zov-test-{job.proc.pid}"), [], said)


if __name__ == "__main__":
    private_tmp.rerun_in_own_namespaces("ZOV_JALV_INTERRUPT_CHILD")
    ARGS[:] = sys.argv[1:4]
    # Ended itself (a run of the host checks interrupted), it still ends the round trip it started,
    # which runs in a session of its own: the finally clauses run on the way out.
    signal.signal(signal.SIGTERM, lambda signum, _frame: sys.exit(128 + signum))
    terminal_job.adopt_orphans()
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
