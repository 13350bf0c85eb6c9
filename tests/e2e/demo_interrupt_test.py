#!/usr/bin/python3
"""Ctrl-C or SIGTERM while the main command (scripts/demo) builds or runs its host checks ends it at
once and leaves nothing of the run: no process, nothing in its temporary directory, nothing of its JACK
server in /dev/shm.

Each case runs the command itself from a scratch copy of the project whose set-up does nothing and
whose build is a tiny project of the same targets; its host checks are the real ones (jalv on a JACK
server of the run's own, JUCE's hosting on a display of its own) on the plug-ins already built.

  demo_interrupt_test.py SCRATCH ROUNDTRIP_TOOL LV2_FOLDER PLUGIN_URI PLUGIN_HOST VST3_BUNDLE
"""

import os
import pathlib
import shutil
import signal
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests/support"))

from jack_leftovers import jack_leftovers  # noqa: E402
import terminal_job  # noqa: E402

END_WITHIN = 15.0
ARGS = []

# The targets the command builds. A slow one stands for the plug-in's build: a C file that keeps the
# compiler busy for seconds, with its temporary files in TMPDIR.
TINY_PROJECT = """cmake_minimum_required(VERSION 3.22)
project(tiny C)
enable_testing()
{host_tool}
foreach(t ZovVelomar_VST3 ZovVelomar_LV2 ZovVelomar_Standalone zov_plugin_host zov_jack_roundtrip)
  add_custom_target(${{t}})
endforeach()
add_test(NAME host_jalv_lv2 COMMAND bash {roundtrip} {tool} {lv2} {uri})
add_test(NAME host_juce_vst3 COMMAND /usr/bin/python3 {own_display} {host} vst3 {vst3})
set_tests_properties(host_jalv_lv2 host_juce_vst3 PROPERTIES LABELS host)
"""
SLOW_BUILD = "add_executable(zov-host slow.c)"
QUICK_BUILD = "add_custom_target(zov-host)"


def slow_source(path, functions=20000):
    with open(path, "w") as f:
        for i in range(functions):
            f.write(f"int f{i}(int x) {{ return (x * {i + 7}) ^ (x >> {i % 13}); }}\n")
        f.write("int main(void) { return f1(1) == 0; }\n")


def quoted(path):
    return '"' + str(path) + '"'


class InterruptedDemo(unittest.TestCase):
    def scratch_copy(self, name, slow):
        scratch, tool, lv2, uri, host, vst3 = ARGS
        top = pathlib.Path(scratch) / name
        shutil.rmtree(top, ignore_errors=True)
        (top / "scripts").mkdir(parents=True)
        shutil.copy(ROOT / "scripts/demo", top / "scripts/demo")
        for other in (ROOT / "scripts").iterdir():
            if other.name not in ("demo", "setup"):
                (top / "scripts" / other.name).symlink_to(other)
        (top / "scripts/setup").write_text('echo "setup: nothing to set up here"\n')
        (top / "tests").symlink_to(ROOT / "tests")
        (top / "CMakeLists.txt").write_text(TINY_PROJECT.format(
            host_tool=SLOW_BUILD if slow else QUICK_BUILD, roundtrip=quoted(ROOT / "tests/host/jalv_roundtrip.sh"),
            own_display=quoted(ROOT / "tests/support/own_display.py"), tool=quoted(tool),
            lv2=quoted(lv2), uri=quoted(uri), host=quoted(host), vst3=quoted(vst3)))
        if slow:
            slow_source(top / "slow.c")
        return top

    def run_case(self, name, *, slow, reached, signum, whole_group, stage):
        top = self.scratch_copy(name, slow)
        with tempfile.TemporaryDirectory() as tmp:
            job = terminal_job.Job(["bash", top / "scripts/demo"], env=dict(os.environ, TMPDIR=tmp, ZOV_JOBS="1"))
            seen = {}
            try:
                def at_stage(_line):
                    seen.update(terminal_job.descendants(job.proc.pid))
                    return reached in seen.values()
                self.assertTrue(job.wait_until(at_stage, 120.0), f"never reached {reached}:\n{job.output()}")
                # The round trip names its JACK server after its script's process.
                scripts = [pid for pid in seen if "jalv_roundtrip" in cmdline(pid)]
                job.interrupt(signum, whole_group)
                status, took = job.finish(60.0)
                left = terminal_job.leftovers()
            finally:
                job.end()
            said = job.output()
            self.assertEqual(status, 128 + signum, said)
            self.assertLessEqual(took, END_WITHIN, said)
            self.assertTrue(job.lines and job.lines[-1] == f"interrupted: {signal.Signals(signum).name} while {stage}",
                            said)
            self.assertEqual(left, {}, f"processes of the run left:\n{said}")
            self.assertEqual(os.listdir(tmp), [], f"the run's temporary files left:\n{said}")
            for pid in scripts:
                self.assertEqual(jack_leftovers(f"zov-test-{pid}"), [], said)
            return scripts

    def test_ctrl_c_while_building(self):
        self.run_case("building", slow=True, reached="cc1", signum=signal.SIGINT, whole_group=True,
                      stage="building the plug-ins and the host")

    def test_ctrl_c_during_the_jalv_round_trip(self):
        scripts = self.run_case("jalv", slow=False, reached="zov_jack_roundt", signum=signal.SIGINT,
                                whole_group=True, stage="testing the built plug-ins in real hosts")
        self.assertTrue(scripts, "the round trip's script was not seen")

    def test_sigterm_during_juce_hosting(self):
        self.run_case("juce", slow=False, reached="zov_plugin_host", signum=signal.SIGTERM, whole_group=False,
                      stage="testing the built plug-ins in real hosts")


def cmdline(pid):
    try:
        return pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().decode(errors="replace")
    except OSError:
        return ""


if __name__ == "__main__":
    ARGS[:] = sys.argv[1:7]
    terminal_job.adopt_orphans()
    unittest.main(argv=sys.argv[:1] + sys.argv[7:], verbosity=2)
