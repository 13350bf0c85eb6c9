#!/usr/bin/python3
"""The jalv round trip (jalv_roundtrip.sh) neither suffers from nor touches the machine's JACK state in
/dev/shm: it passes beside a registry left full by servers killed outright, and beside a metadata
database that hangs whoever opens it (as one whose lock a killed process held does), and leaves either
as it found it. Where namespaces are refused, a full registry fails it at once with one line that names
the registry and the servers it holds, not a hang or a later symptom, and beside a hung database a
SIGTERM still ends it in time.

  jack_machine_state_test.py ROUNDTRIP_TOOL LV2_FOLDER PLUGIN_URI

It runs in mount and IPC namespaces of its own whose private /dev/shm stands for the machine's: the machine's
own JACK state is never touched.
"""

import contextlib
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests/support"))

import terminal_job  # noqa: E402

SCRIPT = ROOT / "tests/host/jalv_roundtrip.sh"
SHM = pathlib.Path("/dev/shm")
ARGS = []
REGISTRY_PLACES = 8  # JACK's registry holds this many servers
LEFT_BEHIND = [f"left-behind-{i}" for i in range(REGISTRY_PLACES)]
END_WITHIN = 10.0  # an interrupted round trip ends within this many seconds


def start_and_kill(name):
    env = dict(os.environ, JACK_NO_START_SERVER="1", JACK_DEFAULT_SERVER=name)
    server = subprocess.Popen(["jackd", "--no-realtime", "-n", name, "-d", "dummy", "-r", "48000", "-p", "4096"],
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10.0
    while time.monotonic() < deadline and server.poll() is None:
        if subprocess.run(["jack_lsp"], env=env, capture_output=True, timeout=5).returncode == 0:
            break
        time.sleep(0.1)
    server.kill()
    server.wait()


def fill_registry():
    for name in LEFT_BEHIND:
        start_and_kill(name)


def hang_metadata_database():
    # Reading the database's first region file blocks for good, as waiting on a dead holder's lock does.
    database = SHM / f"jack_db-{os.getuid()}"
    database.mkdir()
    os.mkfifo(database / "__db.001")


def snapshot():
    """Every entry under /dev/shm with its type and size, and the registry's bytes."""
    entries = {}
    for path in sorted(SHM.rglob("*")):
        info = path.lstat()
        entries[str(path)] = (info.st_mode, info.st_size)
    registry = SHM / "jack-shm-registry"
    return entries, registry.read_bytes() if registry.exists() else None


def empty_shm():
    for path in SHM.iterdir():
        if path.is_dir() and not path.is_symlink():
            shutil.rmtree(path)
        else:
            path.unlink()


@contextlib.contextmanager
def namespaces_refused():
    """An environment in which every unshare fails, as where user namespaces are not allowed."""
    with tempfile.TemporaryDirectory() as stubs:
        refusing = pathlib.Path(stubs, "unshare")
        refusing.write_text("#!/bin/sh\necho 'unshare: operation not permitted' >&2\nexit 1\n")
        refusing.chmod(0o755)
        yield dict(os.environ, PATH=f"{stubs}:{os.environ['PATH']}")


def registered(server):
    registry = SHM / "jack-shm-registry"
    return registry.exists() and f":{server}:".encode() in registry.read_bytes()


def round_trip(env=None):
    started = time.monotonic()
    run = subprocess.run(["bash", SCRIPT, *ARGS], capture_output=True, text=True, timeout=60, env=env)
    return run.returncode, run.stdout + run.stderr, time.monotonic() - started


class MachineJackState(unittest.TestCase):
    def tearDown(self):
        empty_shm()

    def test_the_round_trip_passes_beside_it_and_leaves_it_as_it_was(self):
        states = [
            ("a full registry", fill_registry),
            ("a metadata database that hangs whoever opens it", hang_metadata_database),
        ]
        for name, make in states:
            with self.subTest(name):
                try:
                    make()
                    before = snapshot()
                    status, said, _ = round_trip()
                    self.assertEqual(status, 0, said)
                    self.assertEqual(snapshot(), before, said)
                finally:
                    empty_shm()

    def test_without_namespaces_a_full_registry_is_named_at_once(self):
        fill_registry()
        with namespaces_refused() as env:
            status, said, took = round_trip(env)
        self.assertEqual(status, 1, said)
        first = said.splitlines()[0] if said else ""
        self.assertTrue(first.startswith("failed: the machine's JACK registry (/dev/shm/jack-shm-registry) is full"),
                        said)
        for name in LEFT_BEHIND:
            self.assertIn(name, first)
        self.assertLess(took, 30.0, said)  # at once, not after waiting out a server that cannot start

    def test_without_namespaces_sigterm_beside_a_hung_database_ends_in_time(self):
        # The run's server hangs opening the database after taking its registry place, so the way out
        # neither stops it nor gets an answer from the server it starts again to give the place back.
        hang_metadata_database()
        with namespaces_refused() as env:
            job = terminal_job.Job(["bash", SCRIPT, *ARGS], env=env)
            try:
                server_waits = lambda _line: registered(f"zov-test-{job.proc.pid}")
                self.assertTrue(job.wait_until(server_waits, 10.0), job.output())
                job.interrupt(signal.SIGTERM, whole_group=False)
                status, took = job.finish(90.0)
            finally:
                job.end()
        said = job.output()
        print(f"ended {took:.1f} s after the signal")
        self.assertEqual(status, 128 + signal.SIGTERM, said)
        self.assertLessEqual(took, END_WITHIN, said)
        self.assertEqual(terminal_job.leftovers(), {}, said)


def in_own_namespace():
    if os.environ.get("ZOV_JACK_MACHINE_CHILD"):
        return
    flags = ["-m", "-i"] if os.getuid() == 0 else ["-r", "-m", "-i"]
    script = 'mount -t tmpfs tmpfs /dev/shm && exec "$@"'
    env = dict(os.environ, ZOV_JACK_MACHINE_CHILD="1")
    sys.exit(subprocess.call(["unshare", *flags, "--", "sh", "-c", script, "sh", sys.executable, *sys.argv], env=env))


if __name__ == "__main__":
    in_own_namespace()
    terminal_job.adopt_orphans()
    ARGS[:] = sys.argv[1:4]
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
