#!/usr/bin/python3
"""Ctrl-C or SIGTERM while the main command (scripts/demo) builds, runs its host checks or hands over to
the session's run ends it at once, with one line "interrupted: ..." naming the stage, and leaves nothing
of the run: no process, nothing in its temporary directory, nothing new directly in /tmp (the compiler's
files, jalv's folder), nothing of its JACK server in /dev/shm.

Each case runs the command itself from a scratch copy of the project whose set-up does nothing. Its
build is the project's own (with no compiler cache, so that it really compiles) or a tiny project of
the same targets; its host checks are the real ones (jalv on a JACK server of the run's own, JUCE's
hosting on a display of its own) on the plug-ins already built, or one that passes at once.

It runs in a mount namespace of its own whose /tmp is the machine's but for what is made directly in it
(tests/support/private_tmp.py), so that what the run leaves there is told apart from what other runs on
the machine make meanwhile.

  demo_interrupt_test.py SCRATCH ROUNDTRIP_TOOL LV2_FOLDER PLUGIN_URI PLUGIN_HOST VST3_BUNDLE ZOV_HOST
"""

import os
import pathlib
import shutil
import signal
import sys
import tempfile
import time
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests/support"))

from jack_leftovers import jack_leftovers  # noqa: E402
import private_tmp  # noqa: E402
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
{host_tests}
"""
REAL_HOST_TESTS = """add_test(NAME host_jalv_lv2 COMMAND bash {roundtrip} {tool} {lv2} {uri})
add_test(NAME host_juce_vst3 COMMAND /usr/bin/python3 {own_display} {host} vst3 {vst3})
set_tests_properties(host_jalv_lv2 host_juce_vst3 PROPERTIES LABELS host)"""
QUICK_HOST_TESTS = """add_test(NAME host_quick COMMAND true)
set_tests_properties(host_quick PROPERTIES LABELS host)"""
SLOW_BUILD = "add_executable(zov-host slow.c)"
QUICK_BUILD = "add_custom_target(zov-host)"
# What of the checkout the project's own build needs.
SOURCES = ("CMakeLists.txt", "cmake", "plugin", "benchmarks")


def slow_source(path, functions=20000):
    with open(path, "w") as f:
        for i in range(functions):
            f.write(f"int f{i}(int x) {{ return (x * {i + 7}) ^ (x >> {i % 13}); }}\n")
        f.write("int main(void) { return f1(1) == 0; }\n")


def quoted(path):
    return '"' + str(path) + '"'


class InterruptedDemo(unittest.TestCase):
    def scratch_copy(self, name, build, host_checks="real"):
        """build: "real" (the project's own), "slow" or "quick"; host_checks: "real" or "quick"."""
        scratch, tool, lv2, uri, host, vst3, zov_host = ARGS
        top = pathlib.Path(scratch) / name
        shutil.rmtree(top, ignore_errors=True)
        (top / "scripts").mkdir(parents=True)
        shutil.copy(ROOT / "scripts/demo", top / "scripts/demo")
        for other in (ROOT / "scripts").iterdir():
            if other.name not in ("demo", "setup"):
                (top / "scripts" / other.name).symlink_to(other)
        (top / "scripts/setup").write_text('echo "setup: nothing to set up here"\n')
        (top / "tests").symlink_to(ROOT / "tests")
        if build == "real":
            for source in SOURCES:
                (top / source).symlink_to(ROOT / source)
            return top
        host_tests = QUICK_HOST_TESTS if host_checks == "quick" else REAL_HOST_TESTS.format(
            roundtrip=quoted(ROOT / "tests/host/jalv_roundtrip.sh"), own_display=quoted(ROOT / "tests/support/own_display.py"),
            tool=quoted(tool), lv2=quoted(lv2), uri=quoted(uri), host=quoted(host), vst3=quoted(vst3))
        (top / "CMakeLists.txt").write_text(TINY_PROJECT.format(
            host_tool=SLOW_BUILD if build == "slow" else QUICK_BUILD, host_tests=host_tests))
        if build == "slow":
            slow_source(top / "slow.c")
        # The session's run that follows the host checks starts the headless host built here.
        (top / "build/tests/e2e").mkdir(parents=True)
        (top / "build/tests/e2e/zov-host").symlink_to(zov_host)
        return top

    def run_case(self, name, *, build="quick", host_checks="real", reached, signum, whole_group, stage, env=(),
                 after=0.0):
        """Runs the command until reached (a command's name among its processes, or a function of its
        lines) is seen, waits `after` seconds more, signals it and checks what it left; returns the round
        trip scripts that were seen running."""
        top = self.scratch_copy(name, build, host_checks)
        made_before = set(private_tmp.made())
        with tempfile.TemporaryDirectory() as tmp:
            job = terminal_job.Job(["bash", top / "scripts/demo"],
                                   env=dict(os.environ, TMPDIR=tmp, ZOV_JOBS="1", **dict(env)))
            seen = {}
            try:
                def at_stage(line):
                    seen.update(terminal_job.descendants(job.proc.pid))
                    return reached(line) if callable(reached) else reached in seen.values()
                self.assertTrue(job.wait_until(at_stage, 180.0), f"never reached {reached}:\n{job.output()}")
                # The round trip names its JACK server after its script's process.
                scripts = [pid for pid in seen if "jalv_roundtrip" in cmdline(pid)]
                time.sleep(after)
                job.interrupt(signum, whole_group)
                status, took = job.finish(60.0)
                left = terminal_job.leftovers()
            finally:
                job.end()
            said = job.output()
            self.assertEqual(status, 128 + signum, said)
            self.assertLessEqual(took, END_WITHIN, said)
            last = job.lines[-1] if job.lines else ""
            self.assertEqual(len([line for line in job.lines if line.startswith("interrupted: ")]), 1, said)
            if callable(stage):
                self.assertTrue(stage(last), said)
            else:
                self.assertEqual(last, f"interrupted: {signal.Signals(signum).name} while {stage}", said)
            self.assertEqual(left, {}, f"processes of the run left:\n{said}")
            self.assertEqual(os.listdir(tmp), [], f"the run's temporary files left:\n{said}")
        # X servers share one socket directory in /tmp, made by the first and left for the next.
        made = sorted(set(private_tmp.made()) - made_before - {".X11-unix"})
        self.assertEqual(made, [], f"the run left these directly in /tmp:\n{said}")
        for pid in scripts:
            self.assertEqual(jack_leftovers(f"zov-test-{pid}"), [], said)
        return scripts

    def test_ctrl_c_while_building(self):
        self.run_case("building", build="slow", reached="cc1", signum=signal.SIGINT, whole_group=True,
                      stage="building the plug-ins and the host")

    def test_ctrl_c_while_building_the_plug_ins_with_no_compiler_cache(self):
        # The project's own build, compiling for real: a few seconds in, the compiler's temporary files
        # (assembler output of tens of MB) are being written.
        self.run_case("real-build", build="real", reached="cc1plus", after=4.0, signum=signal.SIGINT,
                      whole_group=True, stage="building the plug-ins and the host", env={"CCACHE_DISABLE": "1"})

    def test_sigterm_while_building_the_plug_ins_with_no_compiler_cache(self):
        self.run_case("real-build-term", build="real", reached="cc1plus", after=4.0, signum=signal.SIGTERM,
                      whole_group=False, stage="building the plug-ins and the host", env={"CCACHE_DISABLE": "1"})

    def test_ctrl_c_during_the_jalv_round_trip(self):
        scripts = self.run_case("jalv", reached="zov_jack_roundt", signum=signal.SIGINT,
                                whole_group=True, stage="testing the built plug-ins in real hosts")
        self.assertTrue(scripts, "the round trip's script was not seen")

    def test_sigterm_during_juce_hosting(self):
        self.run_case("juce", reached="zov_plugin_host", signum=signal.SIGTERM, whole_group=False,
                      stage="testing the built plug-ins in real hosts")

    def test_a_signal_as_the_host_checks_end(self):
        # Between the checks' end and the session's run taking over its own signals (the command starts
        # it, it starts Python), the signal must neither go unreported nor name the checks, which passed.
        def named_after_the_checks(last):
            print(f"{after:.2f} s after the checks' last line: {last}")
            return (last.startswith("interrupted: ") and " while " in last
                    and "while testing the built plug-ins" not in last)
        for step in range(16):
            after = step * 0.02
            signum, whole_group = (signal.SIGINT, True) if step % 2 == 0 else (signal.SIGTERM, False)
            with self.subTest(after=after, signal=signum.name):
                self.run_case("checks-end", host_checks="quick", reached=lambda line: "tests passed" in (line or ""),
                              after=after, signum=signum, whole_group=whole_group, stage=named_after_the_checks)


def cmdline(pid):
    try:
        return pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().decode(errors="replace")
    except OSError:
        return ""


if __name__ == "__main__":
    private_tmp.rerun_in_own_namespaces("ZOV_DEMO_INTERRUPT_CHILD")
    ARGS[:] = sys.argv[1:8]
    terminal_job.adopt_orphans()
    unittest.main(argv=sys.argv[:1] + sys.argv[8:], verbosity=2)
