#!/usr/bin/python3
"""Set-up (scripts/setup) waits for another package install that holds the package manager's locks, as
when two runs start together on a fresh machine: it goes on once the locks are free, and after a bounded
wait it fails with one line naming the lock and the process that holds it.

It runs in a mount namespace of its own (tests/support/private_tmp.py), where files of the test's own stand in for the package
manager's lock files, and with stand-ins for dpkg-query (one package missing), apt-get and sudo on PATH
(apt-get records when it ran): the machine's packages and locks are never touched.
"""

import os
import pathlib
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests/support"))

import private_tmp  # noqa: E402

SETUP = ROOT / "scripts/setup"
LOCKS = ["/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/lock", "/var/lib/apt/lists/lock",
         "/var/cache/apt/archives/lock"]
STUBS = {
    "dpkg-query": '#!/bin/sh\ncase "$*" in *jalv*) echo "deinstall ok config-files" ;; '
                  '*) echo "install ok installed" ;; esac\n',
    "apt-get": '#!/bin/sh\necho "$(date +%s.%N) $*" >> "$ZOV_TEST_APT_RECORD"\n',
    "sudo": '#!/bin/sh\nexec "$@"\n',
}
HOLDER = """import fcntl, os, sys, time
fd = os.open(sys.argv[2], os.O_RDWR)
fcntl.lockf(fd, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(float(sys.argv[1]))
print(time.time(), flush=True)  # the lock goes with the process, right after
"""

def stand_in_for_the_locks(folder):
    for lock in LOCKS:
        if not os.path.exists(lock):
            continue  # a machine where it was never made: nobody holds it
        stand_in = pathlib.Path(folder, lock.strip("/").replace("/", "_"))
        stand_in.touch()
        private_tmp.mount(str(stand_in), lock)


class PackageLocks(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        stubs = pathlib.Path(self.folder.name, "bin")
        stubs.mkdir()
        for name, text in STUBS.items():
            (stubs / name).write_text(text)
            (stubs / name).chmod(0o755)
        self.record = pathlib.Path(self.folder.name, "apt-get.log")
        self.env = dict(os.environ, PATH=f"{stubs}:{os.environ['PATH']}", ZOV_TEST_APT_RECORD=str(self.record))

    def hold(self, lock, seconds):
        holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(seconds), lock], stdout=subprocess.PIPE,
                                  text=True)
        self.addCleanup(lambda: (holder.kill(), holder.wait(), holder.stdout.close()))
        self.assertEqual(holder.stdout.readline().strip(), "held")
        return holder

    def set_up(self, wait):
        started = time.monotonic()
        run = subprocess.run(["bash", SETUP], env=dict(self.env, ZOV_SETUP_LOCK_WAIT=str(wait)),
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
        return run.returncode, run.stdout, time.monotonic() - started

    def test_waits_for_a_holder_that_lets_go(self):
        for lock in ("/var/lib/dpkg/lock-frontend", "/var/lib/apt/lists/lock"):
            with self.subTest(lock):
                self.record.unlink(missing_ok=True)
                holder = self.hold(lock, 2.0)
                status, said, _ = self.set_up(wait=60)
                released = float(holder.stdout.readline())
                self.assertEqual(status, 0, said)
                self.assertIn(f"{lock} held by process {holder.pid} ", said)
                runs = self.record.read_text().splitlines()
                self.assertEqual(len(runs), 2, said)  # update, then install
                self.assertGreater(float(runs[0].split()[0]), released, f"apt-get ran while the lock was held:\n{said}")

    def test_names_a_holder_that_outlasts_the_wait(self):
        holder = self.hold("/var/lib/dpkg/lock-frontend", 60.0)
        status, said, took = self.set_up(wait=2)
        self.assertEqual(status, 1, said)
        last = said.splitlines()[-1] if said else ""
        self.assertTrue(last.startswith("failed: another package install"), said)
        self.assertIn(f"/var/lib/dpkg/lock-frontend held by process {holder.pid} ({sys.executable} -c", last)
        self.assertFalse(self.record.exists(), said)
        self.assertLess(took, 30.0, said)  # bounded, not a wait for good


if __name__ == "__main__":
    private_tmp.rerun_in_own_namespaces("ZOV_SETUP_LOCK_CHILD")
    with tempfile.TemporaryDirectory() as locks:
        stand_in_for_the_locks(locks)
        result = unittest.main(argv=sys.argv, verbosity=2, exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)
